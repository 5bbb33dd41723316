#include "line/bus.h"

#include <modbus.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <stdexcept>

namespace kivhost {

namespace {

constexpr int kMaxUnicastSlave = 247;  // libmodbus refuses higher RTU addresses

}  // namespace

Exchange classify(const ModbusRequest& request, const uint8_t* frame, std::size_t length) {
    Exchange e;
    static_cast<rtu::Judgement&>(e) = rtu::judge_answer(request, frame, length);
    if (frame != nullptr) e.frame.assign(frame, frame + length);
    return e;
}

struct RtuBus::Context {
    modbus_t* modbus = nullptr;
    ~Context() {
        if (modbus != nullptr) {
            modbus_close(modbus);
            modbus_free(modbus);
        }
    }
};

RtuBus::RtuBus(const SerialSettings& s) : ctx_(std::make_unique<Context>()), port_(s.port) {
    const std::string where = "cannot open serial port " + s.port + ": ";
    ctx_->modbus = modbus_new_rtu(s.port.c_str(), s.baud, s.parity, s.data_bits, s.stop_bits);
    if (ctx_->modbus == nullptr) throw std::runtime_error(where + std::strerror(errno));
    if (modbus_connect(ctx_->modbus) == -1) {
        throw std::runtime_error(where + modbus_strerror(errno));
    }
    const uint32_t ms = static_cast<uint32_t>(s.response_timeout_ms);
    modbus_set_response_timeout(ctx_->modbus, ms / 1000, (ms % 1000) * 1000);
}

RtuBus::~RtuBus() = default;

Exchange RtuBus::exchange(const ModbusRequest& request) {
    modbus_t* ctx = ctx_->modbus;
    // A late answer to an earlier request must never pass for this one.
    modbus_flush(ctx);

    Exchange e;
    if (request.slave < 0 || request.slave > kMaxUnicastSlave ||
        modbus_set_slave(ctx, request.slave) == -1) {
        e.detail = "slave address " + std::to_string(request.slave) +
                   " is outside 0.." + std::to_string(kMaxUnicastSlave) + "; not sent";
        return e;
    }
    // libmodbus appends the CRC itself.
    const rtu::Frame frame = rtu::request_frame(request);
    if (modbus_send_raw_request(ctx, frame.data(), static_cast<int>(frame.size() - 2)) == -1) {
        e.detail = "serial port " + port_ + ": send failed: " + modbus_strerror(errno);
        e.line_lost = true;
        return e;
    }

    uint8_t answer[MODBUS_RTU_MAX_ADU_LENGTH];
    const int rc = modbus_receive_confirmation(ctx, answer);
    if (rc > 0) return classify(request, answer, static_cast<std::size_t>(rc));
    if (rc == 0) {
        // libmodbus drops a frame addressed from another slave before its CRC check.
        e.outcome = Outcome::kOtherSlave;
        e.detail = "frame from slave " + std::to_string(answer[0]);
        return e;
    }
    const int error = errno;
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

Exchange ReopeningBus::exchange(const ModbusRequest& request) {
    if (!line_) {
        Exchange e;
        e.detail = reason_;
        e.line_lost = true;
        return e;
    }
    Exchange e = line_->exchange(request);
    if (e.line_lost) {
        line_.reset();  // closes the port; it is opened anew
        reason_ = e.detail;
        wait_ = kFirstRetry;
        schedule(Clock::now());
    }
    return e;
}

bool ReopeningBus::reopen(Clock::time_point now) {
    if (line_) return true;
    try {
        line_ = opener_();
        reason_.clear();
        wait_ = kFirstRetry;
        return true;
    } catch (const std::exception& e) {
        reason_ = e.what();
        schedule(now);
        return false;
    }
}

void ReopeningBus::schedule(Clock::time_point now) {
    retry_at_ = now + wait_;
    wait_ = std::min(wait_ * 2, kLongestRetry);
}

}  // namespace kivhost
