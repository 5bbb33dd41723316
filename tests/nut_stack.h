#pragma once

// Debian's NUT on loopback for a test: dummy-ups on a definition file, upsd
// on a free port of 127.0.0.1, upsmon with a shutdown command that writes a
// file, all with their configuration and state in the test's own folder.
// Each program runs in a process group of its own (upsmon forks a helper)
// and the group is stopped by its id at the end.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installed_tool.h"
#include "local_port.h"
#include "temp_dir.h"

#ifndef NUT_DRIVER_DIR
#define NUT_DRIVER_DIR "/lib/nut"
#endif
#ifndef NUT_UPSC
#define NUT_UPSC "/usr/bin/upsc"
#endif

namespace nuttest {

using Clock = std::chrono::steady_clock;

constexpr const char* kUps = "string1";
constexpr auto kPollStep = std::chrono::milliseconds(50);

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `argv` with `env` added to the environment; its exit status and what it
// wrote to standard output and error, in `output`.
inline int run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string& output) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    output.clear();
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A NUT program in a process group of its own, its output in `log`.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log)
        : log_(log) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
            }
            for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (pid_ > 0) setpgid(pid_, pid_);  // either side may run first
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Whether the program has ended by itself (it is reaped then).
    bool ended() {
        if (pid_ <= 0) return true;
        return waitpid(pid_, nullptr, WNOHANG) == pid_ ? (stop(), true) : false;
    }
    // SIGTERM to its group, then SIGKILL to what is left after 2 s; every
    // process of the group reaped (the test is their subreaper, see Stack).
    void stop() {
        if (pid_ <= 0) return;
        const pid_t group = pid_;
        kill(-group, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < deadline && kill(-group, 0) == 0) {
            while (waitpid(-group, nullptr, WNOHANG) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(-group, SIGKILL);
        while (waitpid(-group, nullptr, 0) > 0) {
        }
        pid_ = -1;
    }
    std::string log() const { return slurp(log_); }

private:
    pid_t pid_ = -1;
    std::string log_;
};

// Waits for `done` until the deadline, looking every 50 ms.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds within) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(kPollStep);
    }
    return done();
}

// The programs this stack runs; each missing one has failed the test
// (unless KIV_SKIP_MISSING_TOOLS=1), with `why` saying which.
inline bool nut_installed(std::string& why) {
    for (const std::string& program : {std::string(NUT_DRIVER_DIR) + "/dummy-ups",
                                      std::string(NUT_DRIVER_DIR) + "/upsd",
                                      std::string(NUT_DRIVER_DIR) + "/upsmon", std::string(NUT_UPSC)}) {
        if (!kivtest::installed_tool(program, why)) return false;
    }
    return true;
}

class Stack {
public:
    // The configuration for one UPS, kUps, read by dummy-ups from `dev_file`
    // (absolute), served on a free port of 127.0.0.1.
    Stack(const testdir::TempDir& dir, std::string dev_file) : dir_(dir), dev_file_(std::move(dev_file)) {
        // upsmon's helper outlives its parent for a moment; reaped here, not
        // left a zombie whose pid upsmon's next start takes for a running one.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        {
            int fd_port = 0;
            const int fd = fakes::bind_local_port(fd_port);
            port_ = fd_port;
            ::close(fd);  // upsd binds it next
        }
        ::mkdir(dir_.path("state").c_str(), 0770);
        dir_.write("ups.conf", std::string("[") + kUps + "]\n  driver = dummy-ups\n  port = " + dev_file_ +
                                   "\n  pollinterval = 1\n  desc = \"test string\"\n");
        dir_.write("upsd.conf", "LISTEN 127.0.0.1 " + std::to_string(port_) + "\n");
        dir_.write("upsd.users", "[monitor]\n  password = test-only\n  upsmon primary\n");
        ::chmod(dir_.path("upsd.users").c_str(), 0600);
        // Polled every second, declared dead after 3 s without an answer,
        // no waiting before the shutdown command.
        dir_.write("upsmon.conf", "MONITOR " + ups() + " 1 monitor test-only primary\n"
                                  "MINSUPPLIES 1\n"
                                  "SHUTDOWNCMD \"/bin/sh -c 'echo fired >> " + shutdown_file() + "'\"\n"
                                  "NOTIFYCMD \"/bin/sh -c 'echo $NOTIFYTYPE >> " + dir_.path("notified") + "'\"\n"
                                  "NOTIFYFLAG ONBATT EXEC\nNOTIFYFLAG LOWBATT EXEC\nNOTIFYFLAG COMMBAD EXEC\n"
                                  "NOTIFYFLAG FSD EXEC\n"
                                  "POLLFREQ 1\nPOLLFREQALERT 1\nDEADTIME 3\nFINALDELAY 0\nHOSTSYNC 1\n"
                                  "POWERDOWNFLAG " + dir_.path("killpower") + "\n");
        ::chmod(dir_.path("upsmon.conf").c_str(), 0600);
        env_ = {"NUT_CONFPATH=" + dir_.path(""), "NUT_STATEPATH=" + dir_.path("state"),
                "NUT_ALTPIDPATH=" + dir_.path("state"), "NUT_QUIET_INIT_SSL=true"};
    }

    std::string ups() const { return std::string(kUps) + "@127.0.0.1:" + std::to_string(port_); }
    std::string shutdown_file() const { return dir_.path("shutdown-fired"); }
    std::string notified() const { return slurp(dir_.path("notified")); }

    // dummy-ups, once its socket is there; false (and the test failed) if not.
    bool start_driver() {
        driver_ = std::make_unique<Program>(
            std::vector<std::string>{std::string(NUT_DRIVER_DIR) + "/dummy-ups", "-a", kUps, "-u", "root", "-F"},
            env_, dir_.path("driver.log"));
        const std::string socket = dir_.path("state") + "/dummy-ups-" + kUps;
        if (eventually([&] { return ::access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(10))) return true;
        ADD_FAILURE() << "dummy-ups did not start: " << driver_->log();
        return false;
    }
    // upsd, once upsc reads through it the status the driver took from the
    // file (not the WAIT of a driver still starting).
    bool start_server() {
        server_ = std::make_unique<Program>(
            std::vector<std::string>{std::string(NUT_DRIVER_DIR) + "/upsd", "-u", "root", "-F"}, env_,
            dir_.path("upsd.log"));
        if (eventually([&] { return upsc_ok("ups.status") && upsc("ups.status") != "WAIT"; },
                       std::chrono::seconds(10))) {
            return true;
        }
        ADD_FAILURE() << "upsd does not serve " << ups() << ": " << upsc("ups.status") << "\nupsd: "
                      << server_->log() << "\ndummy-ups: " << driver_->log();
        return false;
    }
    // upsmon, once it has logged in to upsd (upsc -c lists it).
    bool start_monitor() {
        monitor_ = std::make_unique<Program>(
            std::vector<std::string>{std::string(NUT_DRIVER_DIR) + "/upsmon", "-D", "-D", "-F", "-u", "root"},
            env_, dir_.path("upsmon.log"));
        std::string out;
        if (eventually([&] { return run({NUT_UPSC, "-c", ups()}, env_, out) == 0 && out.find("127.0.0.1") != std::string::npos; },
                       std::chrono::seconds(10))) {
            return true;
        }
        ADD_FAILURE() << "upsmon did not log in: " << monitor_->log();
        return false;
    }
    bool driver_ended() { return !driver_ || driver_->ended(); }
    std::string monitor_log() const { return monitor_ ? monitor_->log() : ""; }
    std::string logs() const {
        return "\ndummy-ups: " + (driver_ ? driver_->log() : "") + "\nupsd: " + (server_ ? server_->log() : "") +
               "\nupsmon: " + monitor_log();
    }

    // What `upsc UPS VARIABLE` prints (its value, or its error), without the
    // line its TLS set-up adds.
    std::string upsc(const std::string& variable) const {
        std::string out;
        run({NUT_UPSC, ups(), variable}, env_, out);
        std::istringstream lines(out);
        std::string kept;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Init SSL") != std::string::npos) continue;
            if (!kept.empty()) kept += '\n';
            kept += line;
        }
        return kept;
    }
    bool upsc_ok(const std::string& variable) const {
        std::string out;
        return run({NUT_UPSC, ups(), variable}, env_, out) == 0;
    }
    // Whether upsc shows `value` for `variable` within 10 s.
    bool shows(const std::string& variable, const std::string& value) const {
        return eventually([&] { return upsc(variable) == value; }, std::chrono::seconds(10));
    }

    ~Stack() {
        // upsmon first: it must not see the others go.
        monitor_.reset();
        server_.reset();
        driver_.reset();
    }

private:
    const testdir::TempDir& dir_;
    std::string dev_file_;
    int port_ = 0;
    std::vector<std::string> env_;
    std::unique_ptr<Program> driver_, server_, monitor_;
};

}  // namespace nuttest
