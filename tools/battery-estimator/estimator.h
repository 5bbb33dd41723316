#pragma once

// One estimator of what a battery string has left, fed the records as they
// come, used alike by the runner (live) and by balancer-history (replayed
// over stored discharges). It opens no port, file or socket.
//
// Its figures are computed in named steps that a test can call one by one:
// the state (state_step), the coulomb count (coulomb_step), the rating's view
// of the time left (peukert_runtime_s), the cells' own view near the knee
// (voltage_runtime_s) and their blend (blend_runtime_s). A figure that cannot
// be made is empty, never 0, and every figure says how it was made.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rating.h"

namespace battery_estimator {

// One record as the estimator sees it.
struct Sample {
    std::int64_t t_ms = 0;                 // monotonic or effective time, milliseconds
    std::int64_t wall_ms = 0;              // wall clock, for the "since" and "about" times shown
    std::vector<std::uint16_t> cell_mv;    // position i is cell i + 1; 0: no reading
    std::optional<double> current_a;       // positive discharging; none: no current module or no reading
    std::optional<double> temperature_c;   // the cells' median, else ambient; none: 25 degC assumed
};

// On float means full: the group held at float with the current settled for
// Settings::full_hold_s.
enum class State { unknown, on_float, discharging, recharging };
// The state's name in JSON, metrics and NUT-facing code: "unknown",
// "on_float", "discharging", "recharging".
const char* state_name(State state);

enum class Method {
    coulomb_voltage,     // "coulomb+voltage"
    voltage_only,        // "voltage only"
    rating_only,         // "rating only"
    unknown_no_current,  // "unknown: no current module"
    unknown_no_rating,   // "unknown: no rating"
    unknown,             // "unknown": not discharging, no reading yet, ...
};
const char* method_text(Method method);

struct Estimate {
    State state = State::unknown;
    std::string rule;                       // why this state, in words
    std::optional<std::int64_t> since_ms;   // wall clock of the state's start
    std::optional<std::int64_t> full_since_ms;  // on float: full since then (wall)

    std::optional<double> charge_pct;       // 0..100
    Method charge_method = Method::unknown;
    // Recharging: the percentage of the discharge's Ah put back so far.
    std::optional<double> recharged_pct;

    std::optional<double> runtime_s;        // to end_v x the cells that answer
    std::optional<std::int64_t> runtime_end_ms;  // wall clock when it is reached
    std::optional<int> first_cell;          // 1-based: the cell to reach end_v first
    std::optional<double> first_cell_runtime_s;
    Method runtime_method = Method::unknown;
    std::optional<double> assumed_current_a;  // the rate the runtime assumes

    bool low = false;                       // discharging and runtime below --runtime-low-s
};

class Estimator {
public:
    explicit Estimator(const Settings& settings);

    // Takes the next record; returns the estimate after it.
    const Estimate& add(const Sample& sample);
    const Estimate& estimate() const { return estimate_; }
    const Settings& settings() const { return settings_; }

private:
    Settings settings_;
    Estimate estimate_;
    // The coulomb count, the state's timers, the voltage view's history: as
    // the implementation needs them.
};

// --- the named steps ---------------------------------------------------

// Seconds a string rated `rating` lasts from full at a steady `current_a`,
// at 25 degC (Peukert from the rated point).
std::optional<double> peukert_runtime_s(const Rating& rating, double current_a);

// The capacity, in Ah, the string gives to end_v at `current_a` and `temperature_c`.
std::optional<double> capacity_at_rate_ah(const Rating& rating, double current_a,
                                          std::optional<double> temperature_c);

}  // namespace battery_estimator
