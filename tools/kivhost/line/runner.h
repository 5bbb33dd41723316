#pragma once

// Drives one Modbus device as the host does: one exchange on the line at a
// time, RefreshStatus when a request went unanswered or when the device has
// nothing left to send and the polling interval has passed, and control
// requests only between those steps. Several devices each get a Runner of
// their own; nothing here is shared between them.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "balancer_view/balancer_view.h"
#include "host/contract/sp_modbus.h"
#include "host/seams.h"
#include "line/bus.h"
#include "services/call_tracker.h"
#include "services/clocks.h"
#include "services/events.h"
#include "services/inbox.h"

namespace kivhost {

// Holds the one request the device asked for and that is not on the line yet.
// The line is half-duplex: a newer request (a control request interrupting a
// round) supersedes the one still waiting.
class QueueingTransport final : public kiv::ModbusTransport {
public:
    void send(const ModbusRequest& request) override { queued_ = request; }
    bool has_request() const { return queued_.has_value(); }
    std::optional<ModbusRequest> take() {
        auto r = queued_;
        queued_.reset();
        return r;
    }

private:
    std::optional<ModbusRequest> queued_;
};

struct RunLimits {
    std::optional<long> rounds;                    // stop once this many rounds were published
    std::optional<std::chrono::milliseconds> time;  // stop once this long has passed
};

// When a run ends: it counts the rounds it hears of and watches the time.
class StopRule final : public EventSink {
public:
    using Clock = std::chrono::steady_clock;

    StopRule(RunLimits limits, Clock::time_point started) : limits_(limits), started_(started) {}

    void on_event(const Event& event) override {
        if (std::holds_alternative<event::Round>(event.body)) ++rounds_;
    }

    bool reached(Clock::time_point now) const {
        if (limits_.rounds && rounds_ >= *limits_.rounds) return true;
        return limits_.time && now - started_ >= *limits_.time;
    }

    // How long until the time limit, if there is one (never below zero).
    std::optional<std::chrono::milliseconds> time_left(Clock::time_point now) const;

    long rounds() const { return rounds_; }

private:
    RunLimits limits_;
    Clock::time_point started_;
    long rounds_ = 0;
};

// A control line's first blank-separated word and what follows the blanks
// after it (empty when nothing does); nullopt for a blank line.
struct FirstWord {
    std::string word;
    std::string rest;
};
std::optional<FirstWord> split_first_word(const std::string& line);

// Parses "CODE [PAYLOAD]". nullopt when CODE is not a decimal integer.
struct ControlLine {
    int code = 0;
    std::string payload;
};
std::optional<ControlLine> parse_control_line(const std::string& line);

class Runner {
public:
    using Clock = std::chrono::steady_clock;

    struct Parts {
        SPModbus& device;
        ModbusBus& bus;
        Inbox& inbox;
        kiv::HostObserver& host;     // attached to the device while the runner lives
        Emitter& events;             // the device's events
        const BalancerView& view;    // what control outputs mean
        StopRule& stop;
    };

    // Attaches itself to the device as its transport and `host` as its
    // observer; detaches both when destroyed. `now` is the clock the interval
    // is measured on (the stop rule's too); time passes in inbox.wait().
    Runner(Parts parts, std::chrono::milliseconds interval,
           std::function<Clock::time_point()> now = Clock::now);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Polls until the stop rule holds or a stop is asked for. A step of the
    // wall clock between two steps of the loop is told as a clock_step event.
    void run();

    // Marks each call into the device in `calls` (none when null).
    void track_calls(CallTracker* calls) { calls_ = calls; }

    // Hands one control request to the device and reports it. The device's
    // requests that it queues go on the line at the next step of run().
    event::Control control(int code, const std::string& payload);

private:
    enum class Step {
        kRefresh,   // call RefreshStatus: a round begins, or the device learns of a time-out
        kExchange,  // put the queued request on the line and wait for its answer
        kIdle,      // nothing to send: wait out the polling interval
    };

    bool should_stop();
    void take_control_lines();
    Step refresh();
    Step exchange();
    Step idle();
    Step reopen();  // the line is down: wait for its next try, or try it

    Parts p_;
    QueueingTransport transport_;
    std::chrono::milliseconds interval_;
    std::function<Clock::time_point()> now_;
    std::optional<Clock::time_point> idle_until_;
    bool line_reported_down_ = false;
    CallTracker* calls_ = nullptr;
    ClockStepWatch clock_watch_;
};

}  // namespace kivhost
