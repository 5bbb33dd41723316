#pragma once

// Each reading of the balancer record in SI units, converted the way the
// device converts it: the raw integer to a single-precision float, then one
// float division. Every consumer (threshold checks, value dump, runner, page,
// metrics, history tool) reads the record through these, so a displayed,
// checked and dumped value cannot drift apart.

#include <charconv>
#include <cstddef>
#include <cstdint>

#include "balancer/record.h"

namespace record_view {

// ---- one raw field to its unit ----

inline float volts_from_millivolts(uint32_t millivolts) {
    return static_cast<float>(millivolts) / kMillivoltsPerVolt;
}

inline float amps_from_milliamps(uint16_t milliamps) {
    return static_cast<float>(milliamps) / kMilliampsPerAmp;
}

inline float resistance_from_raw(uint16_t raw) {
    return static_cast<float>(raw) / kResistanceRawPerShown;
}

inline float degrees_from_tenths(uint16_t tenths) {
    return static_cast<float>(tenths) / kTenthsPerDegree;
}

// A cell temperature as the threshold checks read it: two's complement, so
// 0xFFF6 is -1.0 degC. The value dump reads the same bits differently:
// dump_cell_temperature_degrees below.
inline float checked_cell_temperature_degrees(int16_t raw) {
    return static_cast<float>(raw) / kTenthsPerDegree;
}

// A cell temperature as the value dump reads it: bit 15 the sign, bits 0-14
// the magnitude, so 0x8032 is -5.0 degC and 0x8000 is -0. The threshold
// checks read two's complement: checked_cell_temperature_degrees above.
inline float dump_cell_temperature_degrees(int16_t raw) {
    constexpr uint16_t kSignBit = 0x8000;
    constexpr uint16_t kMagnitudeBits = 0x7FFF;
    const uint16_t bits = static_cast<uint16_t>(raw);
    const float sign = (bits & kSignBit) ? -1.0f : 1.0f;
    // Multiplied as floats so that a magnitude of 0 with the sign bit set reads -0.
    return sign * static_cast<float>(bits & kMagnitudeBits) / kTenthsPerDegree;
}

// ---- the record's readings; cell positions are 0 .. kMaxCells-1 ----

inline float group_voltage_volts(const OrvexBatteryBalancer160_Data_t& r) {
    return volts_from_millivolts(r.group_voltage);
}

// The current is unsigned: 0xFFFF is 65.535 A, never negative.
inline float current_amps(const OrvexBatteryBalancer160_Data_t& r) {
    return amps_from_milliamps(r.current);
}

inline float ambient_temp1_degrees(const OrvexBatteryBalancer160_Data_t& r) {
    return degrees_from_tenths(r.ambient_temp1);
}

inline float ambient_temp2_degrees(const OrvexBatteryBalancer160_Data_t& r) {
    return degrees_from_tenths(r.ambient_temp2);
}

inline float cell_voltage_volts(const OrvexBatteryBalancer160_Data_t& r, int position) {
    return volts_from_millivolts(r.cell_voltage[position]);
}

inline float cell_resistance(const OrvexBatteryBalancer160_Data_t& r, int position) {
    return resistance_from_raw(r.cell_resistance[position]);
}

// Threshold checks' reading (two's complement); see dump_cell_temperature_degrees.
inline float checked_cell_temperature_degrees(const OrvexBatteryBalancer160_Data_t& r,
                                              int position) {
    return checked_cell_temperature_degrees(r.cell_temperature[position]);
}

// Value dump's reading (sign and magnitude); see checked_cell_temperature_degrees.
inline float dump_cell_temperature_degrees(const OrvexBatteryBalancer160_Data_t& r,
                                           int position) {
    return dump_cell_temperature_degrees(r.cell_temperature[position]);
}

// ---- the update time ----

// "2024-3-5 9:7:2": every field in plain decimal, no leading zeros.
constexpr std::size_t kUpdateTimeTextMax = 25;  // 65535-255-255 255:255:255

// Writes the update time at `out`, which has room for kUpdateTimeTextMax
// chars; returns the end of the text (no terminator).
inline char* write_update_time(char* out, const TTime& t) {
    char* const end = out + kUpdateTimeTextMax;
    const unsigned fields[] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    const char separators[] = {'-', '-', ' ', ':', ':'};
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0) *out++ = separators[i - 1];
        out = std::to_chars(out, end, fields[i]).ptr;
    }
    return out;
}

}  // namespace record_view
