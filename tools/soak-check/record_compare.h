#pragma once

// Comparing a record the device published or stored with the one it must
// hold, field by field, in words an operator reads.

#include <functional>
#include <optional>
#include <string>

#include "balancer/record.h"
#include "settings.h"

namespace soak {

// Compared per record: data id, three fields of every cell position, group
// voltage, current and the two ambient temperatures.
constexpr long kFieldsPerRecord = 1 + 3 * kMaxCells + 1 + 3;

// A record from the runner's "publish" event (hex, two digits a byte);
// nothing unless it is exactly one record.
std::optional<OrvexBatteryBalancer160_Data_t> record_from_hex(const std::string& hex);

// Calls `mismatch` with one line for each field of `got` that differs from
// `want`, each line starting with `where`.
void compare_records(const OrvexBatteryBalancer160_Data_t& got,
                     const OrvexBatteryBalancer160_Data_t& want, const std::string& where,
                     const Settings& settings, const std::function<void(const std::string&)>& mismatch);

}  // namespace soak
