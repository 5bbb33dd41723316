#pragma once

// Where the runner learns of control lines and of a request to stop, and how
// it waits between polls without missing either.

#include <chrono>
#include <optional>
#include <string>

namespace kivhost {

class Inbox {
public:
    virtual ~Inbox() = default;
    // The next complete control line, if one has arrived. Never blocks.
    virtual std::optional<std::string> next_line() = 0;
    // Blocks until a control line is ready, a stop is asked for, or the time
    // has passed, whichever comes first.
    virtual void wait(std::chrono::milliseconds time) = 0;
    virtual bool stop_requested() = 0;
};

// Cuts what arrives on a file descriptor into control lines: a line ends at
// LF, a CR before it is dropped, and at the end of input a last line without
// a line end still counts. Never blocks.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next complete line, after reading what the descriptor has ready.
    std::optional<std::string> next_line();

    // True while a complete line waits to be taken.
    bool has_line() const { return pending_.find('\n') != std::string::npos; }
    // False once the input has ended (or there is none).
    bool open() const { return open_; }
    int fd() const { return fd_; }

private:
    void drain();
    std::optional<std::string> take_line();

    int fd_;
    std::string pending_;  // bytes read but not yet a whole line
    bool open_ = true;
};

// Control lines from standard input; SIGINT and SIGTERM ask for a stop,
// SIGHUP is ignored.
// One per process: it owns the signal handlers while it lives.
class ConsoleInbox final : public Inbox {
public:
    ConsoleInbox();
    ~ConsoleInbox() override;
    ConsoleInbox(const ConsoleInbox&) = delete;
    ConsoleInbox& operator=(const ConsoleInbox&) = delete;

    std::optional<std::string> next_line() override;
    void wait(std::chrono::milliseconds time) override;
    bool stop_requested() override;
    // Ends a wait() early; safe from any thread.
    void wake();

private:
    LineReader input_;
};

}  // namespace kivhost
