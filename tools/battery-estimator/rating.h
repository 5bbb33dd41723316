#pragma once

// The string's rating and the estimator's settings: the same names on the
// runner's and balancer-history's command lines (--rated-ah, --rated-minutes,
// --end-v, --peukert, --runtime-low-s), per device in a fleet.

#include <cstdint>
#include <optional>
#include <string>

namespace battery_estimator {

// Peukert exponent when none is given: a typical figure for stationary
// lead-acid cells (1.1 to 1.3 in makers' data).
constexpr double kDefaultPeukert = 1.2;
// Below this many seconds to the string's end voltage the state is low battery.
constexpr double kDefaultRuntimeLowS = 300.0;
// "Full": the group at float with the current settled for this long.
constexpr std::int64_t kDefaultFullHoldS = 2 * 60 * 60;

struct Rating {
    std::optional<double> rated_ah;       // --rated-ah: capacity at the rated time
    std::optional<double> rated_minutes;  // --rated-minutes: to end_v at the rated current
    std::optional<double> end_v;          // --end-v: volts per cell where a UPS cuts off
    double peukert = kDefaultPeukert;     // --peukert
    double runtime_low_s = kDefaultRuntimeLowS;  // --runtime-low-s

    // The current that empties the string to end_v in rated_minutes.
    std::optional<double> rated_current_a() const;
    bool complete() const { return rated_ah && rated_minutes && end_v; }
};

struct Settings {
    Rating rating;
    int cells = 0;                        // the positions expected ("number")
    float discharge_v = 0.0f;             // group volts, the plug-in's discharge level (0: off)
    std::optional<float> float_v;         // group float volts; else learned from the rest before a discharge
    std::int64_t full_hold_s = kDefaultFullHoldS;
    bool current_signed = false;          // two's complement, positive discharging
};

// Empty when the settings can be used; otherwise one line naming the setting
// that is wrong ("--rated-ah must be above 0", "--end-v 2.4 is above the float
// voltage per cell ...").
std::optional<std::string> check(const Settings& settings);

}  // namespace battery_estimator
