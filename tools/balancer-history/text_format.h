#pragma once

// Small pieces of text shared by the health, discharge and report writers:
// times, durations, fixed-point numbers, JSON strings and optional values.

#include <cstdint>
#include <optional>
#include <string>

namespace balancer_history {

// "2026-05-01T09:30:00" (local time, no zone).
std::string iso_seconds(std::int64_t seconds);
// "\"2026-05-01T09:30:00\"" or "null".
std::string json_time(const std::optional<std::int64_t>& seconds);
// The inverse of iso_seconds; nothing if `text` is not such a time.
std::optional<std::int64_t> parse_json_time(const std::string& text);

// "1:02:03" (hours unbounded).
std::string duration_text(std::int64_t seconds);

// `value` with `decimals` places ("-0.0" printed as "0.0").
std::string fixed(double value, int decimals);
// `value` with `most` places, trailing zeros dropped down to `least` places
// (a resistance median: 0.207, 0.2075).
std::string trimmed(double value, int most, int least);
// A resistance as shown (raw / 1000) or a median of such: 0.207, 0.2075;
// `none` without one.
std::string resistance_text(const std::optional<float>& value, const char* none);
// The same with a sign always ("+25.0").
std::string signed_fixed(double value, int decimals);

// A JSON string literal: quotes, backslashes and control characters
// escaped, bytes that are not UTF-8 replaced by '?'.
std::string json_string(const std::string& raw);

// A JSON number with `decimals` places, or null.
template <typename T>
std::string json_fixed(const std::optional<T>& value, int decimals) {
    return value ? fixed(static_cast<double>(*value), decimals) : std::string("null");
}

}  // namespace balancer_history
