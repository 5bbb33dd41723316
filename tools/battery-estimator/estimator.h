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
//
// "Full", for every user of this library: the state is on_float, reached
// when the string has held its float voltage with the current settled for
// Settings::full_hold_s after a recharge (or from the start). A reading is
// "on float after full" when the estimate after it says on_float; a
// discharge ends that, and full_since_ms says from when it held again.

#include <cstdint>
#include <deque>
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
    std::optional<double> group_v;         // the group voltage read; none: the cells' sum is used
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
    // What the methods leave unsaid ("the current reads 0 A while the cells
    // fall: the runtime is the voltages' alone"); empty when nothing.
    std::string note;
    std::optional<std::int64_t> as_of_ms;   // wall clock of the record the estimate was made from
};

// --- the named steps ---------------------------------------------------

// Seconds a string rated `rating` lasts from full at a steady `current_a`,
// at 25 degC (Peukert from the rated point); none without a complete rating
// or a current above 0.
std::optional<double> peukert_runtime_s(const Rating& rating, double current_a);

// The capacity, in Ah, the string gives to end_v at `current_a` and
// `temperature_c` (none: 25 degC), scaled by the time-adjusted temperature
// factor. Currents below the 20-hour rate count as that rate.
std::optional<double> capacity_at_rate_ah(const Rating& rating, double current_a,
                                          std::optional<double> temperature_c);

// A voltage's recent course: its fall per second over the latest window and
// over the window before it (negative when falling).
struct VoltageTrend {
    double volts = 0.0;                 // now
    std::optional<double> slope_v_per_s;       // latest window
    std::optional<double> earlier_slope_v_per_s;  // the window before
    double window_s = 0.0;              // between the two windows' middles
    double slope_age_s = 0.0;           // how long ago the latest window's middle was
    // The window before the earlier one, as far back again: with it the
    // growth of the fall is seen to speed up or not. Filled for one cell's
    // trend only, from windows of 40 readings or more.
    std::optional<double> earliest_slope_v_per_s{};
    double earliest_window_s = 0.0;     // between its middle and the earlier window's
};

// Seconds until a voltage following `trend` reaches `end_v`: the latest fall
// brought forward to now and carried on, growing by the factor it grew from
// the earlier window to the latest (a knee steepens). When the growth itself
// grew from the earliest window on (by 2 mV a window or more), the fall is
// also carried on as a steady part plus a dive, a + b / (T - t), with a, b
// and T read off the three windows, and the sooner end stands. None when it
// is not falling; 0 at or below end_v.
std::optional<double> voltage_runtime_s(const VoltageTrend& trend, double end_v);

// How much the voltages are trusted against the rating, 0..1, from how near
// a cell at `volts_per_cell` is to `end_v`: 0 on the plateau, 1 at end_v.
// The larger of this and horizon_weight is used.
double knee_weight(double volts_per_cell, double end_v);

// How much the voltages' forecast `voltage_s` is trusted, 0..1: fully when
// it sees the end within 4 of its trend windows of `window_s`, not at all
// beyond 12.
double horizon_weight(std::optional<double> voltage_s, double window_s);

// The time left from the rating's and the voltages' views: the voltages take
// over by `weight` (0..1). Either may be none.
std::optional<double> blend_runtime_s(std::optional<double> rating_s, std::optional<double> voltage_s,
                                      double weight);

// The string's group voltage from the cells' voltages when none was read:
// the mean of the cells that answer times the cells expected.
std::optional<double> group_volts(const Sample& sample, int cells);

class Estimator {
public:
    explicit Estimator(const Settings& settings);

    // Takes the next record; returns the estimate after it. Times are taken
    // as given (effective time when replayed): a step back counts nothing
    // over it and restarts the trend and the float hold.
    const Estimate& add(const Sample& sample);
    const Estimate& estimate() const { return estimate_; }
    const Settings& settings() const { return settings_; }

    // The steps add() runs, in its order, public so a test can drive one.
    // Decides the state from the record (and the one before it).
    void state_step(const Sample& sample);
    // Counts the Ah out and back since full over the time since the last
    // record, at the present rate and temperature.
    void coulomb_step(const Sample& sample, double dt_s);
    // Updates the cells' voltage trends; restarts them on a step in the load.
    void voltage_step(const Sample& sample);
    // Makes the charge and runtime figures from the steps above.
    void figures_step(const Sample& sample);

    // Ah out since the last full (less what a recharge put back).
    double ah_out() const { return ah_out_; }
    // The fraction of the rate-corrected capacity used since full (0: full).
    std::optional<double> used_fraction() const;
    // The group float level per cell in use: the setting, else learned.
    std::optional<double> float_v_per_cell() const;

private:
    struct Snapshot {
        std::int64_t t_ms;
        double mean_v;
        std::vector<std::uint16_t> cell_mv;
    };
    void enter(State state, const Sample& sample, std::string rule);
    VoltageTrend trend_of(int cell, double window_s) const;  // cell -1: the answering cells' mean
    // The voltage view of `cell` (-1: the mean), with windows narrowed to a
    // quarter of the time it sees left when that is nearer than 4 windows;
    // the sooner of the two forecasts.
    std::optional<double> forecast_s(int cell, double end_v, VoltageTrend* trend) const;
    double settled_current_a() const;
    double discharge_current_a() const;

    Settings settings_;
    Estimate estimate_;

    std::optional<Sample> previous_;
    // The state's timers.
    std::optional<std::int64_t> float_held_since_t_;  // effective ms
    std::optional<std::int64_t> float_held_since_wall_;
    std::optional<double> learned_float_v_;  // per cell
    double discharge_low_v_ = 0.0;           // per cell, the discharge's lowest mean
    // The coulomb count.
    bool count_known_ = false;  // a full (or a float start) to count from
    double ah_out_ = 0.0;
    double used_fraction_ = 0.0;
    double ah_out_at_discharge_end_ = 0.0;
    double ah_back_ = 0.0;
    // The voltage view.
    std::deque<Snapshot> history_;
    std::optional<double> trend_current_a_;
    double trend_window_s_ = 300.0;  // set with the current the trend follows
};

}  // namespace battery_estimator
