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

// Control lines from standard input; SIGINT and SIGTERM ask for a stop.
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

private:
    // Reads what standard input has ready, without blocking.
    void drain_input();
    std::optional<std::string> take_line();

    std::string pending_;  // bytes read but not yet a whole line
    bool input_open_ = true;
};

}  // namespace kivhost
