#include "modbus/rtu.h"

namespace kiv::rtu {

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

void append_crc(Frame& frame) {
    const uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

bool crc_ok(const uint8_t* frame, std::size_t length) {
    if (length < kMinFrameBytes) return false;
    const uint16_t crc = crc16(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

namespace {

void put16(Frame& f, int v) {
    f.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    f.push_back(static_cast<uint8_t>(v & 0xFF));
}

int get16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

Frame four_field(int slave, int function, int a, int b) {
    Frame f{static_cast<uint8_t>(slave), static_cast<uint8_t>(function)};
    put16(f, a);
    put16(f, b);
    append_crc(f);
    return f;
}

}  // namespace

Frame read_request(int slave, int start_register, int count) {
    return four_field(slave, kFnReadHoldingRegisters, start_register, count);
}

Frame write_request(int slave, int reg, int value) {
    return four_field(slave, kFnWriteSingleRegister, reg, value);
}

Frame read_answer(int slave, const std::vector<uint16_t>& registers) {
    Frame f{static_cast<uint8_t>(slave), kFnReadHoldingRegisters,
            static_cast<uint8_t>(registers.size() * 2)};
    for (uint16_t r : registers) put16(f, r);
    append_crc(f);
    return f;
}

Frame write_echo(int slave, int reg, int value) { return write_request(slave, reg, value); }

Frame exception_answer(int slave, int function, int exception_code) {
    Frame f{static_cast<uint8_t>(slave), static_cast<uint8_t>(function | kExceptionFlag),
            static_cast<uint8_t>(exception_code)};
    append_crc(f);
    return f;
}

std::optional<std::size_t> request_length(const uint8_t* frame, std::size_t have) {
    if (have < 2) return std::nullopt;
    switch (frame[1]) {
        case kFnReadHoldingRegisters:
        case kFnWriteSingleRegister:
            return 8;  // address, function, two 16-bit fields, CRC
        default:
            return std::nullopt;
    }
}

std::optional<Request> parse_request(const uint8_t* frame, std::size_t length) {
    if (length != 8 || !crc_ok(frame, length)) return std::nullopt;
    if (frame[1] != kFnReadHoldingRegisters && frame[1] != kFnWriteSingleRegister) {
        return std::nullopt;
    }
    return Request{frame[0], frame[1], get16(frame + 2), get16(frame + 4)};
}

}  // namespace kiv::rtu
