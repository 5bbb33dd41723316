#include "services/inbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace kivhost {

namespace {

// The handler may only touch these: a flag and the write end of a pipe whose
// read end wakes a waiting poll().
std::atomic<bool> g_stop{false};
int g_wake_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    g_stop.store(true);
    const int saved = errno;
    const char byte = 1;
    if (g_wake_pipe[1] >= 0) {
        [[maybe_unused]] ssize_t n = write(g_wake_pipe[1], &byte, 1);
    }
    errno = saved;
}

constexpr std::size_t kReadChunk = 4096;  // bytes per read of standard input

}  // namespace

ConsoleInbox::ConsoleInbox() : input_(STDIN_FILENO) {
    if (pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) == -1) {
        throw std::runtime_error("cannot create the wake-up pipe");
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a signal cuts a wait short
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A report receiver that closes early must not end the run.
    signal(SIGPIPE, SIG_IGN);
    // Nothing is re-read while running (the web configuration included: a
    // restart reads it), and a hang-up must not end the monitoring: by
    // default it would, with a status a service manager takes for clean.
    signal(SIGHUP, SIG_IGN);
}

ConsoleInbox::~ConsoleInbox() {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    close(g_wake_pipe[0]);
    close(g_wake_pipe[1]);
    g_wake_pipe[0] = g_wake_pipe[1] = -1;
}

bool ConsoleInbox::stop_requested() { return g_stop.load(); }

void ConsoleInbox::wake() {
    const char byte = 0;
    [[maybe_unused]] ssize_t n = write(g_wake_pipe[1], &byte, 1);
}

void LineReader::drain() {
    while (open_) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, 0);
        if (ready <= 0) return;
        if (p.revents & POLLNVAL) {
            open_ = false;  // no input at all
            return;
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buffer[kReadChunk];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open_ = false;  // end of input: keep running without control lines
            return;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> LineReader::take_line() {
    const std::size_t end = pending_.find('\n');
    if (end == std::string::npos) {
        if (open_ || pending_.empty()) return std::nullopt;
        std::string last;  // a last line without its line end
        last.swap(pending_);
        return last;
    }
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> LineReader::next_line() {
    drain();
    return take_line();
}

std::optional<std::string> ConsoleInbox::next_line() { return input_.next_line(); }

void ConsoleInbox::wait(std::chrono::milliseconds time) {
    if (g_stop.load() || input_.has_line()) return;
    pollfd fds[2] = {{g_wake_pipe[0], POLLIN, 0}, {input_.fd(), POLLIN, 0}};
    const nfds_t count = input_.open() ? 2 : 1;
    const int ms = time.count() < 0 ? 0 : static_cast<int>(time.count());
    poll(fds, count, ms);
    if (fds[0].revents & POLLIN) {
        char drain[64];
        while (read(g_wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
}

}  // namespace kivhost
