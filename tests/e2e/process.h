#pragma once

// A child process for the end-to-end tests: its standard input to write to,
// its standard output read line by line against a deadline, its standard
// error collected. Stopped by its process id.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

class Process {
public:
    explicit Process(const std::vector<std::string>& argv) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            // A bare name is looked up on PATH (mbpoll, say); a path is run as it is.
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Process() {
        stop();
        for (int fd : {stdin_, stdout_, stderr_}) {
            if (fd >= 0) close(fd);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void write_line(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] ssize_t n = write(stdin_, text.data(), text.size());
    }
    void close_input() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }

    // The next line of standard output, or nullopt at the deadline or the end.
    std::optional<std::string> read_line(Clock::time_point deadline) {
        while (true) {
            const auto end = out_buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = out_buffer_.substr(0, end);
                out_buffer_.erase(0, end + 1);
                return line;
            }
            if (out_closed_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
            if (fds[1].revents) drain(stderr_, err_text_, nullptr);
            if (fds[0].revents) drain(stdout_, out_buffer_, &out_closed_);
        }
    }

    // Reads lines until one satisfies `want`; every line read is kept in lines().
    std::optional<std::string> read_until(const std::function<bool(const std::string&)>& want,
                                          Clock::time_point deadline) {
        while (auto line = read_line(deadline)) {
            lines_.push_back(*line);
            if (want(*line)) return line;
        }
        return std::nullopt;
    }

    // Waits for the process to end by itself; its exit status, or nullopt.
    std::optional<int> wait_exit(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            drain_nonblocking();
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                drain_nonblocking();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    void signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }

    // Asks the process to end with SIGTERM; its exit status, or nullopt if it
    // has not ended by the deadline.
    std::optional<int> terminate(Clock::time_point deadline) {
        if (pid_ <= 0) return std::nullopt;
        kill(pid_, SIGTERM);
        return wait_exit(deadline);
    }

    // SIGTERM, then SIGKILL if it has not ended within two seconds.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!wait_exit(Clock::now() + std::chrono::seconds(2)) && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    const std::vector<std::string>& lines() const { return lines_; }
    // Everything the process wrote to standard error so far.
    const std::string& err_text() {
        drain_nonblocking();
        return err_text_;
    }

private:
    static void drain(int fd, std::string& into, bool* closed) {
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
        } else if (closed != nullptr) {
            *closed = true;
        }
    }
    void drain_nonblocking() {
        pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
        while (poll(fds, 2, 0) > 0) {
            bool any = false;
            if (fds[1].revents & POLLIN) {
                drain(stderr_, err_text_, nullptr);
                any = true;
            }
            if ((fds[0].revents & POLLIN) && !out_closed_) {
                drain(stdout_, out_buffer_, &out_closed_);
                any = true;
            }
            if (!any) break;
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string out_buffer_, err_text_;
    bool out_closed_ = false;
    std::vector<std::string> lines_;
};

// The children of process `parent`, from /proc.
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // gone meanwhile
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + name_end + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            out.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return out;
}

}  // namespace e2e
