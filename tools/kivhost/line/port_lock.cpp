#include "line/port_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kivhost {

namespace {

// Descriptors a guard closes one by one where close_range is missing (an
// older kernel, an emulator): more than a runner ever holds open.
constexpr int kGuardCloseUpTo = 4096;

// In a freshly forked child of a process that may have other threads: only
// async-signal-safe calls. Closes every descriptor but `a` and `b` (a < b).
void close_all_but(int a, int b) {
    const auto close_range_between = [](unsigned first, unsigned last) {
        if (first > last) return;
        if (syscall(SYS_close_range, first, last, 0) == 0) return;
        for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(kGuardCloseUpTo); ++fd) {
            close(static_cast<int>(fd));
        }
    };
    if (a > 0) close_range_between(0, static_cast<unsigned>(a) - 1);
    close_range_between(static_cast<unsigned>(a) + 1, static_cast<unsigned>(b) - 1);
    close_range_between(static_cast<unsigned>(b) + 1, ~0U);
}

// The guard: holds the terminal until its parent is gone (the pipe reads end
// of file), gives up the lock, clears the exclusive flag and ends. Stop
// signals meant for the service reach it too, and must not end it before that.
//
// The lock goes first. The guard shares the lock's open file, so the lock
// would otherwise outlive the flag until the guard exits: a master opening
// the port in that moment would find it open, its lock held, and take it for
// another master's (exit 4). Given up in this order, a master that comes
// between the two finds the flag with no live holder and tries again.
//
// It watches the runner's process itself (a pidfd) as well as the pipe: a
// child the runner forked and that has not exec'd yet holds the pipe's other
// end, and would keep the flag set for as long as it lives. And it leaves the
// runner's process group, so a kill of the group (kill -KILL -PGID, an OOM
// group kill) does not take it down with the runner; a kill of the whole
// control group (systemd's final kill) still does (docs/runner.md).
[[noreturn]] void guard_terminal(int tty, int parent_gone, pid_t runner) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &ignore, nullptr);
    close_all_but(std::min(tty, parent_gone), std::max(tty, parent_gone));
    setsid();
    int runner_fd = -1;
#ifdef SYS_pidfd_open
    runner_fd = static_cast<int>(syscall(SYS_pidfd_open, runner, 0));
#endif
    if (runner_fd < 0 && errno == ESRCH) runner_fd = -2;  // already gone
    while (runner_fd != -2) {
        pollfd watch[2] = {{parent_gone, POLLIN, 0}, {runner_fd, POLLIN, 0}};
        const int n = poll(watch, runner_fd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (runner_fd >= 0 && watch[1].revents != 0) break;
        if (watch[0].revents != 0) {
            char byte;
            const ssize_t r = read(parent_gone, &byte, 1);
            if (r < 0 && errno == EINTR) continue;
            break;
        }
    }
    flock(tty, LOCK_UN);
    ioctl(tty, TIOCNXCL);
    _exit(0);
}

}  // namespace

bool process_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::string DeviceIdentity::device_numbers() const {
    return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

std::optional<pid_t> lock_holder(const std::string& port) {
    struct stat st {};
    if (stat(port.c_str(), &st) != 0) return std::nullopt;
    std::ifstream locks("/proc/locks");
    std::string line;
    // "3: FLOCK  ADVISORY  WRITE 1234 00:19:6 0 EOF"; the device of the file
    // system in hexadecimal, the inode in decimal. Waiters are "3: -> FLOCK ...".
    while (std::getline(locks, line)) {
        char kind[16] = {}, mode[16] = {}, access[16] = {};
        int pid = 0;
        unsigned int dev_major = 0, dev_minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %d %x:%x:%lu", kind, mode, access, &pid,
                        &dev_major, &dev_minor, &inode) != 7) {
            continue;
        }
        if (std::strcmp(kind, "FLOCK") != 0) continue;
        if (dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) && inode == st.st_ino) {
            return static_cast<pid_t>(pid);
        }
    }
    return std::nullopt;
}

std::string port_busy_message(const std::string& port) {
    const auto pid = lock_holder(port);
    if (pid) {
        return "serial port " + port + " is in use by another master (process " +
               std::to_string(*pid) + ")";
    }
    return "serial port " + port + " is in use by another program (held for exclusive use)";
}

PortLock::PortLock(const std::string& port) : port_(port) {
    fd_ = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        // EBUSY: TIOCEXCL is set on the terminal. Only a live holder of the
        // lock makes it another master's.
        if (error == EBUSY) {
            const auto holder = lock_holder(port);
            if (holder && process_alive(*holder)) throw PortBusy(port_busy_message(port));
            throw PortLeftExclusive(
                "serial port " + port +
                " is held for exclusive use, but no live process holds its lock (left so by a "
                "master that ended, or set by another program)");
        }
        throw std::runtime_error("cannot open serial port " + port + ": " + std::strerror(error));
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK) throw PortBusy(port_busy_message(port));
        throw std::runtime_error("cannot lock serial port " + port + ": " + std::strerror(error));
    }
    struct stat st {};
    if (fstat(fd_, &st) == 0) identity_ = DeviceIdentity{st.st_rdev, st.st_dev, st.st_ino};
}

PortLock::~PortLock() {
    if (fd_ < 0) return;
    // The flag lives as long as the terminal is open anywhere (a simulator
    // holds its side open): cleared here, the next master can open it.
    if (exclusive_) ioctl(fd_, TIOCNXCL);
    if (guard_ > 0) {
        // The guard shares the lock's open file: it must be gone before the
        // port counts as given up.
        close(guard_pipe_);
        while (waitpid(guard_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(fd_);  // drops the lock
}

void PortLock::make_exclusive() {
    // Not a terminal (a test's plain file): nothing to make exclusive.
    exclusive_ = ioctl(fd_, TIOCEXCL) == 0;
    if (!exclusive_ || guard_ > 0) return;
    start_guard();
}

std::optional<GuardReplaced> PortLock::replace_dead_guard() {
    if (guard_ <= 0) return std::nullopt;
    int status = 0;
    if (waitpid(guard_, &status, WNOHANG) != guard_) return std::nullopt;
    GuardReplaced replaced{port_, guard_, -1};
    close(guard_pipe_);
    guard_ = -1;
    guard_pipe_ = -1;
    // The flag may have been cleared as the guard went: set again.
    exclusive_ = ioctl(fd_, TIOCEXCL) == 0;
    if (exclusive_) start_guard();
    replaced.started = guard_;
    return replaced;
}

void PortLock::start_guard() {
    const pid_t runner = getpid();
    int pipe_fds[2];
    // Without a guard the flag is still cleared on every ordinary end.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) guard_terminal(fd_, pipe_fds[0], runner);
    close(pipe_fds[0]);
    if (pid < 0) {
        close(pipe_fds[1]);
        return;
    }
    // Out of the runner's process group before this returns: the guard's own
    // setsid may not have run yet when a group kill comes. Whichever of the
    // two comes first, the other fails harmlessly.
    setpgid(pid, pid);
    guard_ = pid;
    guard_pipe_ = pipe_fds[1];
}

}  // namespace kivhost
