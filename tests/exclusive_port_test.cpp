// A terminal's exclusive use (TIOCEXCL) after its master is gone, on a real
// pseudo-terminal whose other side stays open as a simulator keeps it. Only a
// process without CAP_SYS_ADMIN is refused by the flag, so each master here
// runs in a child process as such a user (nobody, when the test runs as
// root).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "line/port_lock.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
// Safety net for the guard to clear the flag once its master is killed.
constexpr auto kGuardNet = 10s;

// Exit statuses of the children.
constexpr int kOpened = 0, kBusy = 1, kLeftExclusive = 2, kOtherError = 3, kNoPrivilegeDrop = 90;

// A pseudo-terminal whose controlling side the test holds open.
struct Pty {
    int master = -1;
    std::string slave;

    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        slave = name;
        if (geteuid() == 0 && chown(name, kNobody, kNobody) != 0) ADD_FAILURE() << "chown";
    }
    ~Pty() {
        if (master >= 0) close(master);
    }
};

// Runs `body` in a child process without CAP_SYS_ADMIN; its exit status
// (128 + the signal when killed).
int unprivileged(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                               setresuid(kNobody, kNobody, kNobody) != 0)) {
            _exit(kNoPrivilegeDrop);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One try at the port as a master takes it.
int take(const std::string& port, const std::string& busy_must_say = "") {
    try {
        kivhost::PortLock lock(port);
        return kOpened;
    } catch (const kivhost::PortBusy& e) {
        return std::string(e.what()).find(busy_must_say) != std::string::npos ? kBusy : kOtherError;
    } catch (const kivhost::PortLeftExclusive&) {
        return kLeftExclusive;
    } catch (const std::exception&) {
        return kOtherError;
    }
}

}  // namespace

// Killed with SIGKILL right after making the terminal exclusive, a master
// leaves it to its guard, which clears the flag: the next master opens it.
TEST(ExclusivePort, MasterKilledLeavesThePortToTheNext) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    const int killed = unprivileged([&] {
        auto* lock = new kivhost::PortLock(pty.slave);  // never destroyed
        lock->make_exclusive();
        const int probe = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (probe >= 0 || errno != EBUSY) return kOtherError;  // the flag holds while it lives
        raise(SIGKILL);
        return kOtherError;
    });
    ASSERT_EQ(killed, 128 + SIGKILL);
    const int next = unprivileged([&] {
        const auto until = std::chrono::steady_clock::now() + kGuardNet;
        int result = take(pty.slave);
        while (result == kLeftExclusive && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);  // the guard has not run yet
            result = take(pty.slave);
        }
        return result;
    });
    EXPECT_EQ(next, kOpened);
}

// However the master dies, its guard clears the flag: with a child it forked
// still alive (holding the guard's pipe), with its whole process group
// killed at once, and after its first guard was killed alone.
TEST(ExclusivePort, TheFlagIsClearedWhateverDiesWithTheMaster) {
    struct Case {
        const char* name;
        // In the master once its port is exclusive; ends by killing it.
        std::function<int(kivhost::PortLock&)> die;
    };
    const Case cases[] = {
        {"a forked child outlives the master",
         [](kivhost::PortLock&) {
             if (fork() == 0) {
                 // Not the test's output: ctest would wait for it to close.
                 const int null = open("/dev/null", O_WRONLY);
                 dup2(null, STDOUT_FILENO);
                 dup2(null, STDERR_FILENO);
                 sleep(30);  // holds the guard's pipe, as a child before exec does
                 _exit(0);
             }
             raise(SIGKILL);
             return kOtherError;
         }},
        {"the master's process group is killed",
         [](kivhost::PortLock&) {
             kill(-getpgrp(), SIGKILL);
             return kOtherError;
         }},
        {"the guard is killed alone, then the master",
         [](kivhost::PortLock& lock) {
             const pid_t first = lock.guard();
             if (first <= 0 || kill(first, SIGKILL) != 0) return kOtherError;
             const auto until = std::chrono::steady_clock::now() + kGuardNet;
             std::optional<kivhost::GuardReplaced> next;
             while (!(next = lock.replace_dead_guard()) && std::chrono::steady_clock::now() < until) {
                 std::this_thread::sleep_for(10ms);
             }
             if (!next || next->dead != first || next->started <= 0 || next->started == first) {
                 return kOtherError;
             }
             raise(SIGKILL);
             return kOtherError;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_FALSE(pty.slave.empty());
        const int killed = unprivileged([&] {
            setpgid(0, 0);  // a group of its own, so a group kill reaches no test
            auto* lock = new kivhost::PortLock(pty.slave);  // never destroyed
            lock->make_exclusive();
            return c.die(*lock);
        });
        ASSERT_EQ(killed, 128 + SIGKILL);
        const int next = unprivileged([&] {
            const auto until = std::chrono::steady_clock::now() + kGuardNet;
            int result = take(pty.slave);
            while (result == kLeftExclusive && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(10ms);
                result = take(pty.slave);
            }
            return result;
        });
        EXPECT_EQ(next, kOpened);
    }
}

// A live master holding the lock is another master's port (the runner's
// exit 4); a flag set by a program that holds no lock, and died, is not.
TEST(ExclusivePort, OnlyALiveHolderOfTheLockMakesThePortBusy) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int status = unprivileged([&] {
            kivhost::PortLock lock(pty.slave);
            lock.make_exclusive();
            const char byte = 1;
            if (write(ready[1], &byte, 1) != 1) return kOtherError;
            char wait_for;
            return read(release[0], &wait_for, 1) >= 0 ? kOpened : kOtherError;
        });
        _exit(status);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // The holder is the grandchild; the message names whoever took the lock.
    EXPECT_EQ(unprivileged([&] { return take(pty.slave, "is in use by another master (process "); }),
              kBusy);
    ASSERT_EQ(write(release[1], &byte, 1), 1);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kOpened);
    EXPECT_EQ(unprivileged([&] { return take(pty.slave); }), kOpened) << "given up whole";

    // A program that sets the flag without the lock and is killed: no guard
    // clears it, and no master holds the port.
    const int killed = unprivileged([&] {
        const int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || ioctl(fd, TIOCEXCL) != 0) return kOtherError;
        raise(SIGKILL);
        return kOtherError;
    });
    ASSERT_EQ(killed, 128 + SIGKILL);
    EXPECT_EQ(unprivileged([&] { return take(pty.slave); }), kLeftExclusive);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}
