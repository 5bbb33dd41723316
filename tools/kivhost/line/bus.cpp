/*
 * Carries Modbus RTU exchanges over a serial port through libmodbus. RtuBus takes the port's lock,
 * opens the line and sends each request after a flush. It then either lets libmodbus receive the
 * answer (exchange) or reads raw bytes itself with poll and read (probe), and both hand the bytes
 * to classify. Failures of the port itself set line_lost. ReopeningBus wraps an opener of such
 * lines: on a lost line it drops the line, keeps the reason and schedules retries with doubling
 * waits. Its reopen() notes when the port now names another device file, and both notices are
 * handed out once through the take_ methods.
 */
#include "line/bus.h"

#include <modbus.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kivhost {

namespace {

constexpr int kMaxUnicastSlave = 247;  // libmodbus refuses higher RTU addresses

// A probe may read several such chunks before the answer is whole.
constexpr std::size_t kReadChunkBytes = 256;

// True once `bytes` hold as many bytes as their own header announces.
bool announced_length_reached(const rtu::Frame& bytes) {
    const auto announced = rtu::answer_length(bytes.data(), bytes.size());
    return announced && bytes.size() >= *announced;
}

}  // namespace

Exchange classify(const ModbusRequest& request, const uint8_t* frame, std::size_t length) {
    Exchange e;
    // The judgement fills the Exchange's base part; a null frame leaves `frame` empty.
    static_cast<rtu::Judgement&>(e) = rtu::judge_answer(request, frame, length);
    if (frame != nullptr) e.frame.assign(frame, frame + length);
    return e;
}

// Owning the modbus_t here closes and frees it even when the constructor throws after
// modbus_new_rtu, since ctx_ is already constructed.
struct RtuBus::Context {
    modbus_t* modbus = nullptr;
    ~Context() {
        if (modbus != nullptr) {
            modbus_close(modbus);
            modbus_free(modbus);
        }
    }
};

// lock_ is declared before ctx_, so the lock is taken before the line opens and released only
// after the line is closed.
RtuBus::RtuBus(const SerialSettings& s)
    : lock_(std::make_unique<PortLock>(s.port)),
      ctx_(std::make_unique<Context>()),
      port_(s.port),
      response_timeout_ms_(s.response_timeout_ms) {
    const std::string where = "cannot open serial port " + s.port + ": ";
    ctx_->modbus = modbus_new_rtu(s.port.c_str(), s.baud, s.parity, s.data_bits, s.stop_bits);
    // modbus_new_rtu returns null and sets errno on settings it rejects.
    if (ctx_->modbus == nullptr) throw std::runtime_error(where + std::strerror(errno));
    if (modbus_connect(ctx_->modbus) == -1) {
        throw std::runtime_error(where + modbus_strerror(errno));
    }
    set_response_timeout(std::chrono::milliseconds(s.response_timeout_ms));
    lock_->make_exclusive();
}

void RtuBus::set_response_timeout(std::chrono::milliseconds timeout) {
    // The time-out is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    response_timeout_ms_ = static_cast<int>(timeout.count());
    const uint32_t ms = static_cast<uint32_t>(response_timeout_ms_);
    modbus_set_response_timeout(ctx_->modbus, ms / 1000, (ms % 1000) * 1000);
}

RtuBus::~RtuBus() = default;

// The port by the name it was opened with, and the identity its lock found.
std::optional<LineDevice> RtuBus::device() const { return LineDevice{port_, lock_->identity()}; }

std::optional<GuardReplaced> RtuBus::take_guard_replaced() {
    // Hands the notice out once; a second call gives nullopt.
    return std::exchange(guard_replaced_, std::nullopt);
}

bool RtuBus::send(const ModbusRequest& request, Exchange& e) {
    modbus_t* ctx = ctx_->modbus;
    // A late answer to an earlier request must never pass for this one.
    modbus_flush(ctx);

    // The range admits 0, the broadcast address. A refused address returns without line_lost, so a
    // ReopeningBus keeps the line open.
    if (request.slave < 0 || request.slave > kMaxUnicastSlave ||
        modbus_set_slave(ctx, request.slave) == -1) {
        e.detail = "slave address " + std::to_string(request.slave) +
                   " is outside 0.." + std::to_string(kMaxUnicastSlave) + "; not sent";
        return false;
    }
    // libmodbus appends the CRC itself.
    const rtu::Frame frame = rtu::request_frame(request);
    // request_frame includes its CRC and libmodbus adds its own, so the last two bytes are left
    // off: an 8-byte read request sends 6.
    if (modbus_send_raw_request(ctx, frame.data(), static_cast<int>(frame.size() - 2)) == -1) {
        e.detail = "serial port " + port_ + ": send failed: " + modbus_strerror(errno);
        e.line_lost = true;
        return false;
    }
    return true;
}

Exchange RtuBus::exchange(const ModbusRequest& request) {
    // A guard killed on its own would leave the flag set at the runner's end.
    if (auto replaced = lock_->replace_dead_guard()) guard_replaced_ = std::move(replaced);
    modbus_t* ctx = ctx_->modbus;
    Exchange e;
    if (!send(request, e)) return e;

    uint8_t answer[MODBUS_RTU_MAX_ADU_LENGTH];
    const int rc = modbus_receive_confirmation(ctx, answer);
    // A positive rc is the length of the answer libmodbus accepted, judged against the request.
    if (rc > 0) return classify(request, answer, static_cast<std::size_t>(rc));
    if (rc == 0) {
        // libmodbus drops a frame addressed from another slave before its CRC check.
        e.outcome = Outcome::kOtherSlave;
        e.detail = "frame from slave " + std::to_string(answer[0]);
        return e;
    }
    const int error = errno;
    // A time-out leaves the outcome at its default and the line up.
    if (error == ETIMEDOUT) {
        e.detail = "no answer within the response time-out";
    } else if (error == EMBBADCRC) {
        e.outcome = Outcome::kBadCrc;
        e.detail = "CRC does not match";
    } else if (error < MODBUS_ENOBASE) {
        // Not a judgement of a frame but the port failing: the adapter is
        // gone, or the other end of the terminal has closed.
        e.detail = "serial port " + port_ + ": " + modbus_strerror(error);
        e.line_lost = true;
    } else {
        e.outcome = Outcome::kMalformed;
        e.detail = modbus_strerror(error);
    }
    return e;
}

Exchange RtuBus::probe(const ModbusRequest& request, std::chrono::milliseconds quiet) {
    using std::chrono::milliseconds;
    Exchange e;
    if (!send(request, e)) return e;
    const int fd = modbus_get_socket(ctx_->modbus);
    // A lost line discards any bytes already read.
    auto lost = [&](const std::string& why) {
        Exchange out;
        out.detail = "serial port " + port_ + ": " + why;
        out.line_lost = true;
        return out;
    };

    rtu::Frame bytes;
    // The first byte may take the whole response time-out; after each chunk the deadline becomes
    // now plus `quiet`. With 500 ms and 20 ms, silence ends after 500 ms, a pause between bytes
    // after 20 ms.
    auto until = Clock::now() + milliseconds(response_timeout_ms_);
    // The loop also ends once the bytes exceed MODBUS_RTU_MAX_ADU_LENGTH.
    while (bytes.size() <= MODBUS_RTU_MAX_ADU_LENGTH) {
        // Rounding up makes 0.4 ms left a 1 ms poll rather than 0; a past deadline is clamped to 0
        // below, so poll returns at once.
        const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::max(left, milliseconds(0)).count()));
        if (r < 0) {
            // The retry recomputes the time left, so an interruption does not extend the deadline.
            if (errno == EINTR) continue;
            return lost(std::strerror(errno));
        }
        if (r == 0) break;  // quiet: no (further) byte in time
        // Readiness without POLLIN means a hang-up or an error on the descriptor.
        if (!(p.revents & POLLIN)) return lost("the line hung up");
        uint8_t chunk[kReadChunkBytes];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return lost(std::strerror(errno));
        }
        // read returning 0 is end of file: the other end closed.
        if (n == 0) return lost("the line hung up");
        bytes.insert(bytes.end(), chunk, chunk + n);
        // A whole announced frame ends the read without waiting out the quiet period.
        if (announced_length_reached(bytes)) break;
        until = Clock::now() + quiet;
    }
    // Only complete silence reads as no answer; any byte at all goes to classify.
    if (bytes.empty()) {
        e.detail = "no answer within the response time-out";
        return e;
    }
    return classify(request, bytes.data(), bytes.size());
}

Exchange ReopeningBus::exchange(const ModbusRequest& request) {
    // While down, each exchange reports the last reason as a lost line without touching the port.
    if (!line_) {
        Exchange e;
        e.detail = reason_;
        e.line_lost = true;
        return e;
    }
    Exchange e = line_->exchange(request);
    // Taken before a lost line is reset, so a notice from this same exchange survives.
    if (auto replaced = line_->take_guard_replaced()) guard_replaced_ = std::move(replaced);
    if (e.line_lost) {
        line_.reset();  // closes the port; it is opened anew
        reason_ = e.detail;
        // A fresh loss restarts the waits: the first retry is due 1 s from now and the next wait
        // is 2 s.
        wait_ = kFirstRetry;
        schedule(Clock::now());
    }
    return e;
}

bool ReopeningBus::reopen(Clock::time_point now) {
    if (line_) return true;
    try {
        // The opener throws on failure, landing in the handlers below.
        line_ = opener_();
        reason_.clear();
        left_exclusive_ = false;
        wait_ = kFirstRetry;
        if (const auto now_on = line_->device()) {
            // The first opening only records the identity. A later one behind another file reports
            // a change, and a line with no device file neither updates nor reports.
            if (known_ && *known_ != now_on->identity) {
                change_ = DeviceChange{now_on->port, *known_, now_on->identity};
            }
            known_ = now_on->identity;
        }
        return true;
    } catch (const PortLeftExclusive& e) {
        reason_ = e.what();
        left_exclusive_ = true;
        schedule(now);
        return false;
    } catch (const std::exception& e) {
        reason_ = e.what();
        left_exclusive_ = false;
        schedule(now);
        return false;
    }
}

std::optional<DeviceChange> ReopeningBus::take_device_change() {
    // Moving leaves change_ engaged, so it is reset explicitly to report the change once.
    auto change = std::move(change_);
    change_.reset();
    return change;
}

std::optional<GuardReplaced> ReopeningBus::take_guard_replaced() {
    return std::exchange(guard_replaced_, std::nullopt);
}

void ReopeningBus::schedule(Clock::time_point now) {
    // With wait_ at 32 s, the retry is due in 32 s and the next wait is min(64 s, 60 s) = 60 s.
    retry_at_ = now + wait_;
    wait_ = std::min(wait_ * 2, kLongestRetry);
}

}  // namespace kivhost
