#pragma once

// One Modbus exchange at a time on the half-duplex line: a request goes out,
// and whatever comes back within the response time-out is judged against it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/seams.h"
#include "modbus/rtu.h"
#include "modbus/serial_line.h"

namespace kivhost {

using kiv::ModbusRequest;
namespace rtu = kiv::rtu;
using rtu::Outcome;
using rtu::SerialSettings;

// What came back for one request: the judgement and the frame it was made on.
struct Exchange : rtu::Judgement {
    rtu::Frame frame;  // the received frame, CRC included (empty on silence)
    bool line_lost = false;  // the port itself failed (adapter gone, peer closed)

    // The registers of an answer: the read registers, or a write's echoed value.
    std::vector<uint16_t> registers(const ModbusRequest& request) const {
        return rtu::answer_registers(request, frame.data(), frame.size());
    }
};

// Judges a received frame (CRC included) against the request it follows.
Exchange classify(const ModbusRequest& request, const uint8_t* frame, std::size_t length);

class ModbusBus {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~ModbusBus() = default;
    // Puts the request on the line, after discarding anything left there,
    // and waits for its answer up to the response time-out.
    virtual Exchange exchange(const ModbusRequest& request) = 0;

    // A line that can be lost and opened again says so here; the runner then
    // holds the device's request until the line is back. These defaults are
    // a line that is always there.
    virtual bool line_up() const { return true; }
    // While down: when to try the port again.
    virtual Clock::time_point retry_at() const { return {}; }
    // Tries to open the port; true once open. On failure, reason() tells why
    // and retry_at() when the next try is due.
    virtual bool reopen(Clock::time_point) { return true; }
    virtual std::string reason() const { return {}; }
};

// Keeps a serial line open: a port that cannot be opened, or whose line
// breaks, is tried again after 1 s, then after twice the previous wait, up
// to 60 s; a successful opening starts the waits at 1 s again.
class ReopeningBus final : public ModbusBus {
public:
    // Opens the port or throws std::runtime_error with a one-line reason.
    using Opener = std::function<std::unique_ptr<ModbusBus>()>;

    static constexpr std::chrono::milliseconds kFirstRetry{1000};
    static constexpr std::chrono::milliseconds kLongestRetry{60000};

    // The port is not opened here: the first reopen() does it.
    explicit ReopeningBus(Opener opener) : opener_(std::move(opener)) {}

    Exchange exchange(const ModbusRequest& request) override;
    bool line_up() const override { return line_ != nullptr; }
    Clock::time_point retry_at() const override { return retry_at_; }
    bool reopen(Clock::time_point now) override;
    std::string reason() const override { return reason_; }

    // The wait before the next try, once the current one fails.
    std::chrono::milliseconds next_wait() const { return wait_; }

private:
    void schedule(Clock::time_point now);

    Opener opener_;
    std::unique_ptr<ModbusBus> line_;
    std::string reason_;
    Clock::time_point retry_at_{};
    std::chrono::milliseconds wait_ = kFirstRetry;
};

// The serial line through libmodbus's RTU backend.
class RtuBus final : public ModbusBus {
public:
    // Opens and configures the port. Throws std::runtime_error with a
    // one-line reason when the port cannot be opened.
    explicit RtuBus(const SerialSettings& settings);
    ~RtuBus() override;
    RtuBus(const RtuBus&) = delete;
    RtuBus& operator=(const RtuBus&) = delete;

    Exchange exchange(const ModbusRequest& request) override;

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
    std::string port_;
};

}  // namespace kivhost
