#pragma once

// One Modbus exchange at a time on the half-duplex line: a request goes out,
// and whatever comes back within the response time-out is judged against it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "line/port_lock.h"
#include "modbus/rtu.h"
#include "modbus/serial_line.h"

namespace kivhost {

namespace rtu = kiv::rtu;
using ModbusRequest = rtu::Request;  // kiv::ModbusRequest, without the host's headers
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

// The device file a line was opened on, by the name it was opened by.
struct LineDevice {
    std::string port;
    DeviceIdentity identity;
};

// A port opened again after a loss that now names another device file.
struct DeviceChange {
    std::string port;
    DeviceIdentity before, after;
};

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
    // The device file the line is open on; nullopt when it is not a file.
    virtual std::optional<LineDevice> device() const { return std::nullopt; }
    // Once, after a reopen() that found another device file behind the port.
    virtual std::optional<DeviceChange> take_device_change() { return std::nullopt; }
    // Once, after an exchange that found the port's guard dead and replaced it.
    virtual std::optional<GuardReplaced> take_guard_replaced() { return std::nullopt; }
};

// Keeps a serial line open: a port that cannot be opened, or whose line
// breaks, is tried again after 1 s, then after twice the previous wait, up
// to 60 s; a successful opening starts the waits at 1 s again. The device
// file of the first opening is remembered: an opening that finds another one
// behind the same name is told once by take_device_change().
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
    // The last try failed only because the terminal was left exclusive with
    // no live master holding its lock (PortLeftExclusive): worth waiting for.
    bool left_exclusive() const { return left_exclusive_; }
    std::optional<LineDevice> device() const override {
        return line_ ? line_->device() : std::nullopt;
    }
    std::optional<DeviceChange> take_device_change() override;
    std::optional<GuardReplaced> take_guard_replaced() override;

    // The wait before the next try, once the current one fails.
    std::chrono::milliseconds next_wait() const { return wait_; }

private:
    void schedule(Clock::time_point now);

    Opener opener_;
    std::unique_ptr<ModbusBus> line_;
    std::string reason_;
    bool left_exclusive_ = false;
    Clock::time_point retry_at_{};
    std::chrono::milliseconds wait_ = kFirstRetry;
    std::optional<DeviceIdentity> known_;  // the last opening's device file
    std::optional<DeviceChange> change_;
    std::optional<GuardReplaced> guard_replaced_;  // kept across a line lost in the same exchange
};

// The serial line through libmodbus's RTU backend, held for this master
// alone (port_lock.h).
class RtuBus final : public ModbusBus {
public:
    // Takes the port's lock, then opens and configures the line, so a master
    // that is refused never touches the line's settings. Throws PortBusy when
    // another master holds the port, std::runtime_error with a one-line
    // reason when it cannot be opened.
    explicit RtuBus(const SerialSettings& settings);
    ~RtuBus() override;
    RtuBus(const RtuBus&) = delete;
    RtuBus& operator=(const RtuBus&) = delete;

    Exchange exchange(const ModbusRequest& request) override;
    std::optional<LineDevice> device() const override;
    std::optional<GuardReplaced> take_guard_replaced() override;

    // Sends like exchange(), but reads the answer itself instead of through
    // libmodbus, keeping every byte that arrives: from the first byte within
    // the response time-out until the frame its header announces is whole,
    // or until the line has been quiet for `quiet`. Bytes that make no
    // answer (two modules answering at once, a module at another rate) are
    // judged as a damaged frame, never as silence, and are in `frame`.
    Exchange probe(const ModbusRequest& request, std::chrono::milliseconds quiet);

    // The response time-out of the exchanges and probes that follow.
    void set_response_timeout(std::chrono::milliseconds timeout);

private:
    // Flushes the line and sends the request; false, with `e` saying why,
    // when it was not sent.
    bool send(const ModbusRequest& request, Exchange& e);

    struct Context;
    std::unique_ptr<PortLock> lock_;
    std::optional<GuardReplaced> guard_replaced_;
    std::unique_ptr<Context> ctx_;
    std::string port_;
    int response_timeout_ms_ = 0;
};

}  // namespace kivhost
