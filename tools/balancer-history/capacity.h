#pragma once

// A discharge read as a capacity test, as stationary lead-acid practice
// does it (IEEE 450 for vented cells, IEEE 1188 for VRLA): the minutes to
// the end voltage per cell at the rated current, against the rated minutes,
// corrected to 25 degC.
//
// Time-adjusted (rated time of an hour or more):
//     capacity % = Ta / (Ts x Kt) x 100
// with Ta the minutes to the end voltage, Ts the rated minutes and Kt the
// time-adjusted factor at the temperature at the start of the discharge
// (below 1 in the cold: a cold string is expected to run for less time).
// Rate-adjusted (rated time under an hour): the current, not the time, is
// corrected; the discharge must have run at the rated current / Kt, Kt the
// rate-adjusted factor (above 1 in the cold), and capacity % = Ta / Ts x 100.
// Both tables are battery_estimator's (temperature_factors.h), which the
// live estimator also uses.
// An outage is no test at a set current: only a discharge whose mean current
// to the end voltage lies within kRateTolerance of the current the method
// asks for is judged.

#include <optional>
#include <string>

#include "discharges.h"
#include "temperature_factors.h"

namespace balancer_history {

// Below this a string is to be replaced (IEEE 450, IEEE 1188).
constexpr double kCapacityReplacePct = 80.0;
// The mean current may differ this much (a fraction) from the one the method asks for.
constexpr double kRateTolerance = 0.10;
// Shorter than this the time-adjusted method is not used (rate-adjusted instead).
constexpr double kTimeAdjustedLeastMinutes = 60.0;

struct CapacityRating {
    double ah = 0.0;        // --rated-ah
    double minutes = 0.0;   // --rated-minutes: to `end_v` at the rated current
    double end_v = 0.0;     // --end-v, per cell

    double current_a() const { return ah * 60.0 / minutes; }
};

enum class CapacityMethod { time_adjusted, rate_adjusted };

struct CapacityResult {
    CapacityMethod method = CapacityMethod::time_adjusted;
    std::optional<double> minutes_to_end_v;  // Ta, when the string reached it
    std::optional<double> pct;               // rounded to 0.1, as judged
    bool at_least = false;                   // ended before the end voltage: pct is a floor
    double kt = 1.0;
    std::optional<float> temperature_c;      // at the start; nothing: 25 degC assumed
    bool temperature_outside_table = false;  // beyond the published points: Kt extended
    double mean_current_a = 0.0;             // to the end voltage, or over the discharge
    // "ok", "replace (below 80 %)", "too short to judge", "not at the rated current", ...
    std::string verdict;
    bool replace = false;
};

// Kt of `method` at `celsius`.
battery_estimator::TemperatureFactor capacity_temperature_factor(CapacityMethod method, double celsius);

CapacityResult judge_capacity(const Discharge& discharge, const CapacityRating& rating);

const char* capacity_method_text(CapacityMethod method);

}  // namespace balancer_history
