#pragma once

// Drives one Modbus device as the host does: one exchange on the line at a
// time, RefreshStatus when a request went unanswered or when the device has
// nothing left to send and the polling interval has passed, and control
// requests only between those steps.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "bus.h"
#include "host/seams.h"
#include "host/contract/sp_modbus.h"
#include "inbox.h"
#include "reporter.h"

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

// Parses "CODE [PAYLOAD]". nullopt when CODE is not a decimal integer.
struct ControlLine {
    int code = 0;
    std::string payload;
};
std::optional<ControlLine> parse_control_line(const std::string& line);

class Runner {
public:
    using Clock = std::chrono::steady_clock;

    // Attaches itself to the device as its transport and reporter as its
    // observer; detaches both when destroyed. `now` is the clock the interval
    // and the time limit are measured on; time passes in inbox.wait().
    Runner(SPModbus& device, ModbusBus& bus, Inbox& inbox, Reporter& reporter,
           std::chrono::milliseconds interval, RunLimits limits,
           std::function<Clock::time_point()> now = Clock::now);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Polls until a limit is reached or a stop is asked for.
    void run();

    // Hands one control request to the device and reports it. The device's
    // requests that it queues go on the line at the next step of run().
    ControlResult control(int code, const std::string& payload);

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

    SPModbus& device_;
    ModbusBus& bus_;
    Inbox& inbox_;
    Reporter& reporter_;
    QueueingTransport transport_;
    std::chrono::milliseconds interval_;
    RunLimits limits_;
    std::function<Clock::time_point()> now_;
    Clock::time_point started_;
    std::optional<Clock::time_point> idle_until_;
};

}  // namespace kivhost
