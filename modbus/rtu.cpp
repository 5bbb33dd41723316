/*
 * Builds and checks Modbus RTU frames for two functions, reading holding registers (3) and writing
 * one register (6). Builders lay out the fields with put16 and end every frame with append_crc,
 * which makes the CRC over all bytes already pushed. request_length and answer_length tell a
 * reader how many bytes make a whole frame. parse_request decodes a request on the slave side.
 * judge_answer decides whether bytes received answer a pending Request, and answer_registers then
 * takes the values from a frame judged kAnswer; no state is shared between calls.
 */
#include "modbus/rtu.h"

#include <algorithm>

namespace kiv::rtu {

// A read keeps value at 0 and a write keeps count at 0, so Request::field picks the one that goes
// on the wire.
Request read_registers(int slave, int start_register, int count) {
    return Request{slave, kFnReadHoldingRegisters, start_register, count, 0};
}

Request write_register(int slave, int reg, int value) {
    return Request{slave, kFnWriteSingleRegister, reg, 0, value};
}

// Only the low 16 bits are written, high byte first; for example 0x12345 gives the bytes 0x23,
// 0x45.
void put16(Frame& f, int v) {
    f.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    f.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Bitwise reflected CRC: each byte is XORed into the low end, then eight right shifts follow, each
// XORing 0xA001 in when the bit shifted out was 1. An empty input returns 0xFFFF unchanged.
uint16_t crc16(const uint8_t* data, std::size_t length) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// The CRC covers every byte already in the frame, so this must be the last step after all fields.
// It goes low byte first, the opposite order to put16.
void append_crc(Frame& frame) {
    const uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

// Below four bytes there is no address and function ahead of a CRC, so the check refuses the frame
// before it would index before the start.
bool crc_ok(const uint8_t* frame, std::size_t length) {
    if (length < kMinFrameBytes) return false;
    const uint16_t crc = crc16(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

// Every request is kRequestBytes long: address, function, register, second field, CRC. Slave and
// function are cut to one byte each.
Frame request_frame(const Request& r) {
    Frame f{static_cast<uint8_t>(r.slave), static_cast<uint8_t>(r.function)};
    put16(f, r.reg);
    put16(f, r.field());
    append_crc(f);
    return f;
}

Frame read_request(int slave, int start_register, int count) {
    return request_frame(read_registers(slave, start_register, count));
}

Frame write_request(int slave, int reg, int value) {
    return request_frame(write_register(slave, reg, value));
}

// Layout is address, function 3, byte count (two per register), each register big-endian, then
// CRC; two registers give 3 + 4 + 2 = 9 bytes.
Frame read_answer(int slave, const std::vector<uint16_t>& registers) {
    Frame f{static_cast<uint8_t>(slave), kFnReadHoldingRegisters,
            static_cast<uint8_t>(registers.size() * 2)};
    for (uint16_t r : registers) put16(f, r);
    append_crc(f);
    return f;
}

// A write is answered by an exact copy of its request, so the request builder serves as the echo.
Frame write_echo(int slave, int reg, int value) { return write_request(slave, reg, value); }

// The function is sent back with kExceptionFlag set, followed by one code byte and the CRC: 5
// bytes in all.
Frame exception_answer(int slave, int function, int exception_code) {
    Frame f{static_cast<uint8_t>(slave), static_cast<uint8_t>(function | kExceptionFlag),
            static_cast<uint8_t>(exception_code)};
    append_crc(f);
    return f;
}

// The function byte alone fixes the length, because both functions spoken here use 8-byte
// requests.
std::optional<std::size_t> request_length(const uint8_t* frame, std::size_t have) {
    if (have < 2) return std::nullopt;
    switch (frame[1]) {
        case kFnReadHoldingRegisters:
        case kFnWriteSingleRegister:
            return kRequestBytes;
        default:
            return std::nullopt;
    }
}

// A read answer's length depends on its byte count in frame[2], so it needs three bytes; a byte
// count of 4 gives 9. The exception flag is tested first, so 0x83 or 0x86 gives 5 whatever
// follows.
std::optional<std::size_t> answer_length(const uint8_t* frame, std::size_t have) {
    constexpr std::size_t kExceptionBytes = 5;  // address, function, code, CRC
    constexpr std::size_t kReadOverheadBytes = 5;  // address, function, byte count, CRC
    if (have < 2) return std::nullopt;
    const int function = frame[1];
    if (function & kExceptionFlag) return kExceptionBytes;
    if (function == kFnReadHoldingRegisters) {
        if (have < 3) return std::nullopt;
        return kReadOverheadBytes + frame[2];
    }
    if (function == kFnWriteSingleRegister) return kRequestBytes;
    return std::nullopt;
}

std::optional<Request> parse_request(const uint8_t* frame, std::size_t length) {
    // Only an exact 8-byte frame with a matching CRC is accepted, and the two 16-bit fields are
    // read big-endian.
    if (length != kRequestBytes || !crc_ok(frame, length)) return std::nullopt;
    switch (frame[1]) {
        case kFnReadHoldingRegisters: return read_registers(frame[0], get16(frame + 2), get16(frame + 4));
        case kFnWriteSingleRegister: return write_register(frame[0], get16(frame + 2), get16(frame + 4));
        default: return std::nullopt;
    }
}

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::kAnswer: return "answer";
        case Outcome::kSilence: return "no answer";
        case Outcome::kException: return "exception";
        case Outcome::kBadCrc: return "bad CRC";
        case Outcome::kOtherSlave: return "other slave";
        case Outcome::kMalformed: return "malformed";
    }
    // Reached only for an Outcome value outside the listed enumerators.
    return "?";
}

namespace {

Judgement refused(Outcome outcome, std::string detail) {
    Judgement j;
    j.outcome = outcome;
    j.detail = std::move(detail);
    return j;
}

}  // namespace

// Checks run in a fixed order (length, CRC, slave, exception, function, layout), and the first one
// that fails decides the outcome and its detail.
Judgement judge_answer(const Request& request, const uint8_t* frame, std::size_t length) {
    if (frame != nullptr) {
        // What follows a whole answer is the line's, not the answer's: the
        // runner's libmodbus never reads it, and flushes it before the next request.
        if (const auto announced = answer_length(frame, length)) length = std::min(length, *announced);
    }
    // The length reported is the one after trimming to the announced length.
    if (frame == nullptr || length < kMinFrameBytes) {
        return refused(Outcome::kMalformed,
                       "short frame of " + std::to_string(length) + " bytes");
    }
    if (!crc_ok(frame, length)) return refused(Outcome::kBadCrc, "CRC does not match");
    // The slave is compared by its low byte, as the request put it on the wire.
    if (frame[0] != (request.slave & 0xFF)) {
        return refused(Outcome::kOtherSlave, "frame from slave " + std::to_string(frame[0]));
    }
    const int function = frame[1];
    // An exception counts only when it carries the request's own function with the flag set; any
    // other function falls through to the mismatch below.
    if (function == (request.function | kExceptionFlag)) {
        Judgement j = refused(Outcome::kException, "");
        // A 4-byte exception frame has no code byte, so the code is reported as 0.
        j.exception = length >= 5 ? frame[2] : 0;
        j.detail = "exception code " + std::to_string(j.exception);
        return j;
    }
    if (function != request.function) {
        return refused(Outcome::kMalformed, "function " + std::to_string(function) +
                                                " answers function " +
                                                std::to_string(request.function));
    }
    // A read of 2 registers needs byte count 4 and exactly 9 bytes. A request for more than 125
    // registers is refused even when the answer agrees with it.
    if (request.function == kFnReadHoldingRegisters) {
        const std::size_t byte_count = frame[2];
        if (byte_count != 2u * static_cast<std::size_t>(request.count) ||
            length != 5 + byte_count || request.count > kMaxReadRegisters) {
            return refused(Outcome::kMalformed, std::to_string(byte_count / 2) +
                                                    " registers for a read of " +
                                                    std::to_string(request.count));
        }
    } else if (length != kRequestBytes || get16(frame + 2) != request.reg) {
        // A write answer must be 8 bytes and name the same register. Its value is not compared.
        return refused(Outcome::kMalformed,
                       "not the echo of a write to register " + std::to_string(request.reg));
    }
    return Judgement{Outcome::kAnswer, 0, ""};
}

// Meant for frames already judged kAnswer; register i is read only while 5 + 2i < length, so a
// 9-byte frame yields at most two registers.
std::vector<uint16_t> answer_registers(const Request& request, const uint8_t* frame,
                                       std::size_t length) {
    std::vector<uint16_t> out;
    if (request.function == kFnReadHoldingRegisters) {
        // A frame shorter than 3 bytes has no byte count, so the result is empty.
        const std::size_t count = length >= 3 ? frame[2] / 2u : 0;
        for (std::size_t i = 0; i < count && 5 + 2 * i < length; ++i) {
            out.push_back(static_cast<uint16_t>(get16(frame + 3 + 2 * i)));
        }
    } else if (length >= 6) {
        // A write echo carries its value in bytes 4 and 5.
        out.push_back(static_cast<uint16_t>(get16(frame + 4)));
    }
    return out;
}

}  // namespace kiv::rtu
