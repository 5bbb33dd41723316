#pragma once

// What the battery estimator is fed from a device's live state: only the
// readings that are current. A cell module silent now is no reading (0 mV),
// and a current/temperature module silent now is no current, never 0 A.

#include <optional>

#include "estimator.h"
#include "services/clocks.h"
#include "web/live_state.h"

namespace kivhost {

// The string's current from the last record, in amperes, positive
// discharging when the module's current is two's complement (the device's
// "current_signed"), its magnitude otherwise; none without a reading of the
// current/temperature module now.
std::optional<double> string_current_a(const DeviceState& state);

// The median of the cells' temperatures that are current, else the mean of
// the current/temperature module's two ambient sensors; none without either.
std::optional<double> string_temperature_c(const DeviceState& state);

// The last record as the estimator takes it, published at `at`: the
// monotonic clock for its time (ages), the wall clock for what it shows.
battery_estimator::Sample battery_sample(const DeviceState& state, const Instant& at);

}  // namespace kivhost
