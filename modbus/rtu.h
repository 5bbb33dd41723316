#pragma once

// Modbus RTU framing: the one place that knows the frame layout and the CRC.
// Used by the host's master, the module-chain simulator and the tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kiv::rtu {

using Frame = std::vector<uint8_t>;

constexpr int kFnReadHoldingRegisters = 3;
constexpr int kFnWriteSingleRegister = 6;
constexpr uint8_t kExceptionFlag = 0x80;
constexpr std::size_t kMinFrameBytes = 4;  // address, function, CRC

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial 0xFFFF).
uint16_t crc16(const uint8_t* data, std::size_t length);

// Appends the CRC, low byte first, as it goes on the wire.
void append_crc(Frame& frame);

// True when the last two bytes are the CRC of the ones before them.
bool crc_ok(const uint8_t* frame, std::size_t length);

Frame read_request(int slave, int start_register, int count);
Frame write_request(int slave, int reg, int value);
Frame read_answer(int slave, const std::vector<uint16_t>& registers);
Frame write_echo(int slave, int reg, int value);
Frame exception_answer(int slave, int function, int exception_code);

// A request as a slave sees it.
struct Request {
    int slave = 0;
    int function = 0;
    int reg = 0;
    int count_or_value = 0;
};

// Length of a request frame (functions 3 and 6) once its first two bytes are
// known; nullopt for a function this chain does not speak.
std::optional<std::size_t> request_length(const uint8_t* frame, std::size_t have);

// Parses a whole request frame; nullopt when its CRC or layout is wrong.
std::optional<Request> parse_request(const uint8_t* frame, std::size_t length);

}  // namespace kiv::rtu
