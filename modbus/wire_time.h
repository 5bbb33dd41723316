#pragma once

// How long characters take on a serial line: one calculation for the
// simulator's pacing and the runner's expected round time.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "modbus/serial_line.h"

namespace kiv::rtu {

// Start, 8 data, parity or a second stop, stop: what RTU asks of a line.
constexpr int kRtuBitsPerCharacter = 11;

// A character's bits as the line is set: start, data, parity if any, stop.
constexpr int bits_per_character(int data_bits, char parity, int stop_bits) {
    return 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits;
}

inline int bits_per_character(const SerialSettings& s) {
    return bits_per_character(s.data_bits, s.parity, s.stop_bits);
}

// Time `characters` take at `baud`, cut to whole microseconds; 0 for a rate
// that is not above 0.
inline std::chrono::microseconds wire_time(std::size_t characters, int baud,
                                           int bits = kRtuBitsPerCharacter) {
    if (baud <= 0) return std::chrono::microseconds(0);
    return std::chrono::microseconds(static_cast<int64_t>(characters) * bits * 1'000'000 / baud);
}

}  // namespace kiv::rtu
