#pragma once

// Calendar arithmetic on the records' update times: local clock readings
// with no zone and no leap seconds, counted in seconds from 1970-01-01
// 00:00:00 of the same clock (proleptic Gregorian calendar).

#include <cstdint>
#include <optional>
#include <string>

#include "balancer/record.h"

namespace balancer_history {

// Nothing if a field is out of range (month 0, hour 24, 30 February, ...).
std::optional<std::int64_t> local_seconds(const TTime& t);

// The calendar time `seconds` stands for.
TTime civil_from_seconds(std::int64_t seconds);

// "2024-05-01 09:30:00".
std::string timestamp_text(std::int64_t seconds);

}  // namespace balancer_history
