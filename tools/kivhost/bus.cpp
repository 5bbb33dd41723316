/*
 * Talks Modbus RTU on one serial line through libmodbus and judges what comes back. RtuBus owns
 * the libmodbus context: its constructor opens it, and Context's destructor releases it. exchange
 * flushes the line, sends a six-byte request it builds itself, waits for one answer and passes it
 * to classify. classify tests length, CRC, slave address and function in that order, so the first
 * failing test decides the outcome. answer_registers then takes the register values out of a frame
 * judged an answer, and outcome_name and is_standard_baud are plain lookups.
 */
#include "bus.h"

#include <modbus.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kivhost {

namespace {

constexpr int kMaxUnicastSlave = 247;  // libmodbus refuses higher RTU addresses

// Reads a big-endian 16-bit field, the Modbus byte order: bytes 0x01 0x2C give 300.
int get16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// Builds a non-answer Exchange that keeps a copy of the received bytes, so a caller can show what
// actually arrived.
Exchange not_an_answer(Outcome outcome, const uint8_t* frame, std::size_t length,
                       std::string detail) {
    Exchange e;
    e.outcome = outcome;
    e.frame.assign(frame, frame + length);
    e.detail = std::move(detail);
    return e;
}

}  // namespace

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::kAnswer: return "answer";
        case Outcome::kSilence: return "no answer";
        case Outcome::kException: return "exception";
        case Outcome::kBadCrc: return "bad CRC";
        case Outcome::kOtherSlave: return "other slave";
        case Outcome::kMalformed: return "malformed";
    }
    // Reached only for a value outside the enumerators, since every case above returns.
    return "?";
}

bool is_standard_baud(int baud) {
    for (int b : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600}) {
        if (baud == b) return true;
    }
    return false;
}

// The CRC is tested before the address, so line noise is reported as a bad CRC and not as a frame
// from another slave.
Exchange classify(const ModbusRequest& request, const uint8_t* frame, std::size_t length) {
    if (frame == nullptr || length < rtu::kMinFrameBytes) {
        // A null frame is recorded with zero bytes so nothing is copied from it, while the detail
        // still names the length given.
        return not_an_answer(Outcome::kMalformed, frame, frame ? length : 0,
                             "short frame of " + std::to_string(length) + " bytes");
    }
    if (!rtu::crc_ok(frame, length)) {
        return not_an_answer(Outcome::kBadCrc, frame, length, "CRC does not match");
    }
    // Only the low byte of the request's slave is compared, because the wire carries one address
    // byte.
    if (frame[0] != (request.slave & 0xFF)) {
        return not_an_answer(Outcome::kOtherSlave, frame, length,
                             "frame from slave " + std::to_string(frame[0]));
    }
    const int function = frame[1];
    // An exception reply carries the request's function with the exception flag set, then one code
    // byte. Slave, function, code and two CRC bytes make 5, hence the length test before the code
    // is read.
    if (function == (request.function | rtu::kExceptionFlag)) {
        Exchange e = not_an_answer(Outcome::kException, frame, length, "");
        e.exception = length >= 5 ? frame[2] : 0;
        e.detail = "exception code " + std::to_string(e.exception);
        return e;
    }
    if (function != request.function) {
        return not_an_answer(Outcome::kMalformed, frame, length,
                             "function " + std::to_string(function) + " answers function " +
                                 std::to_string(request.function));
    }
    // A read answer is slave, function, byte count, the data and two CRC bytes. For a read of 2
    // registers the count must be 4 and the frame 9 bytes long.
    if (request.function == rtu::kFnReadHoldingRegisters) {
        const std::size_t byte_count = frame[2];
        if (byte_count != 2u * static_cast<std::size_t>(request.count) ||
            length != 5 + byte_count) {
            return not_an_answer(Outcome::kMalformed, frame, length,
                                 std::to_string(byte_count / 2) + " registers for a read of " +
                                     std::to_string(request.count));
        }
    } else if (length != 8 || get16(frame + 2) != request.reg) {
        // Any other function is judged as a single write, whose echo is 8 bytes (slave, function,
        // register, value, CRC). Of these fields, only the register is compared.
        return not_an_answer(Outcome::kMalformed, frame, length,
                             "not the echo of a write to register " +
                                 std::to_string(request.reg));
    }
    Exchange e;
    e.outcome = Outcome::kAnswer;
    e.frame.assign(frame, frame + length);
    return e;
}

std::vector<uint16_t> answer_registers(const ModbusRequest& request, const rtu::Frame& frame) {
    std::vector<uint16_t> out;
    if (request.function == rtu::kFnReadHoldingRegisters) {
        // The byte count at offset 2 gives the register count, and the loop also stops at the
        // frame's end, so a truncated frame yields fewer registers instead of a read past it. For
        // a 9-byte frame with count 4, i = 0 reads bytes 3-4 and i = 1 reads bytes 5-6.
        const std::size_t count = frame.size() >= 3 ? frame[2] / 2u : 0;
        for (std::size_t i = 0; i < count && 5 + 2 * i < frame.size(); ++i) {
            out.push_back(static_cast<uint16_t>(get16(frame.data() + 3 + 2 * i)));
        }
    } else if (frame.size() >= 6) {
        // A write's echo holds the written value at offsets 4 and 5.
        out.push_back(static_cast<uint16_t>(get16(frame.data() + 4)));
    }
    return out;
}

// Closing and freeing here also covers a constructor that throws after modbus_new_rtu: ctx_ is
// already constructed, so its destructor still runs.
struct RtuBus::Context {
    modbus_t* modbus = nullptr;
    ~Context() {
        if (modbus != nullptr) {
            modbus_close(modbus);
            modbus_free(modbus);
        }
    }
};

RtuBus::RtuBus(const SerialSettings& s) : ctx_(std::make_unique<Context>()) {
    const std::string where = "cannot open serial port " + s.port + ": ";
    ctx_->modbus = modbus_new_rtu(s.port.c_str(), s.baud, s.parity, s.data_bits, s.stop_bits);
    if (ctx_->modbus == nullptr) throw std::runtime_error(where + std::strerror(errno));
    if (modbus_connect(ctx_->modbus) == -1) {
        throw std::runtime_error(where + modbus_strerror(errno));
    }
    const uint32_t ms = static_cast<uint32_t>(s.response_timeout_ms);
    // libmodbus takes the time-out as seconds plus microseconds, so 1500 ms gives 1 s and 500000
    // us.
    modbus_set_response_timeout(ctx_->modbus, ms / 1000, (ms % 1000) * 1000);
}

RtuBus::~RtuBus() = default;

Exchange RtuBus::exchange(const ModbusRequest& request) {
    modbus_t* ctx = ctx_->modbus;
    // A late answer to an earlier request must never pass for this one.
    modbus_flush(ctx);

    Exchange e;
    // The range is tested before modbus_set_slave so the detail can name the limit. Such a request
    // is never sent, and the outcome stays at Exchange's default.
    if (request.slave < 0 || request.slave > kMaxUnicastSlave ||
        modbus_set_slave(ctx, request.slave) == -1) {
        e.detail = "slave address " + std::to_string(request.slave) +
                   " is outside 0.." + std::to_string(kMaxUnicastSlave) + "; not sent";
        return e;
    }
    // The second 16-bit field is the register count for a read and the value for a write.
    // libmodbus appends the CRC to these six bytes.
    const int field = request.function == rtu::kFnReadHoldingRegisters ? request.count
                                                                       : request.value;
    const uint8_t raw[] = {static_cast<uint8_t>(request.slave),
                           static_cast<uint8_t>(request.function),
                           static_cast<uint8_t>((request.reg >> 8) & 0xFF),
                           static_cast<uint8_t>(request.reg & 0xFF),
                           static_cast<uint8_t>((field >> 8) & 0xFF),
                           static_cast<uint8_t>(field & 0xFF)};
    if (modbus_send_raw_request(ctx, raw, sizeof raw) == -1) {
        e.detail = std::string("send failed: ") + modbus_strerror(errno);
        return e;
    }

    // Sized for the largest RTU frame libmodbus accepts.
    uint8_t answer[MODBUS_RTU_MAX_ADU_LENGTH];
    const int rc = modbus_receive_confirmation(ctx, answer);
    if (rc > 0) return classify(request, answer, static_cast<std::size_t>(rc));
    if (rc == 0) {
        // libmodbus drops a frame addressed from another slave before its CRC check.
        e.outcome = Outcome::kOtherSlave;
        e.detail = "frame from slave " + std::to_string(answer[0]);
        return e;
    }
    // errno is saved at once, since building the strings below could change it.
    const int error = errno;
    // A time-out sets only the detail and leaves the default outcome.
    if (error == ETIMEDOUT) {
        e.detail = "no answer within the response time-out";
    } else if (error == EMBBADCRC) {
        e.outcome = Outcome::kBadCrc;
        e.detail = "CRC does not match";
    } else {
        e.outcome = Outcome::kMalformed;
        e.detail = modbus_strerror(error);
    }
    return e;
}

}  // namespace kivhost
