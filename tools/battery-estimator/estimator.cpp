#include "estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "temperature_factors.h"

namespace battery_estimator {
namespace {

constexpr double kSecondsPerHour = 3600.0;
// Currents are judged against the string's size: a discharge starts above
// C/100 (1 A on a 100 Ah string), float has settled below it. Without a
// rating, 1 A.
constexpr double kStartFractionOfAh = 0.01;
constexpr double kSettledFractionOfAh = 0.01;
constexpr double kUnratedStartA = 1.0;
// Below this share of the rated current a discharge's current "reads 0":
// the UPS cut off, or the sensor failed.
constexpr double kZeroShareOfRatedCurrent = 0.02;
// The float band: the group's mean per cell within this of its float level.
constexpr double kFloatBandV = 0.03;
// A lead-acid cell at rest or on float stands above this; lower is no float
// level to learn from.
constexpr double kRestCellLeastV = 2.10;
// The float level assumed per cell until one is set or learned (VRLA makers
// give 2.23 to 2.30 V).
constexpr double kAssumedFloatCellV = 2.25;
// With neither a discharge level nor a current, this far below float per
// cell is a discharge.
constexpr double kVoltageDischargeDropV = 0.05;
// A discharge is over when the group is back within this of float per cell:
// a charger, not a lighter load, lifts it there.
constexpr double kRechargeBelowFloatV = 0.08;
// Of the Ah a recharge puts in, this share refills the string (lead-acid
// needs 105 to 115 % back).
constexpr double kRechargeEfficiency = 0.9;
// The learned float level follows the rest voltage this much per record.
constexpr double kFloatLearnWeight = 0.05;
// A longer silence between records is not counted through.
constexpr double kLongestCountedGapS = 900.0;
// The voltage view looks back this share of the time the rating gives from
// full at the present current (a knee lasts a share of the discharge, not a
// fixed time), within these bounds; without a current, kTrendWindowS.
constexpr double kTrendWindowShare = 1.0 / 30.0;
constexpr double kLeastTrendWindowS = 60.0;
constexpr double kMostTrendWindowS = 600.0;
constexpr double kTrendWindowS = 300.0;
constexpr double kLeastTrendSpanS = 60.0;
constexpr std::size_t kLeastTrendPoints = 3;
// A load step larger than this share, or a jump up of the cells' mean by
// this much per cell, restarts the voltage view: the old fall no longer holds.
constexpr double kLoadStepShare = 0.15;
constexpr double kJumpUpV = 0.015;
// A fall that would take longer than this to reach end_v is no forecast.
constexpr double kLongestForecastS = 48.0 * kSecondsPerHour;
// The steepening of the fall is read only from windows that each fell at
// least this much (a few steps of the cells' millivolt readings), and taken
// as at most this growth a window.
constexpr double kLeastGrowthDropV = 0.004;
constexpr double kMostGrowth = 3.0;
// A dive is read only from falls that each grew, over a window, by at least
// this much drop (the readings' steps and noise are a millivolt or two).
constexpr double kLeastDiveGrowthDropV = 0.002;
// ...from windows of at least this many readings each (a round of a few
// seconds), the earliest seen over at least this share of its width.
constexpr double kLeastDivePoints = 40;
constexpr double kEarliestWindowSeen = 0.8;
// The voltages take over within this far above end_v per cell (the knee of
// a lead-acid cell at 1- to 10-hour rates).
constexpr double kKneeAboveEndV = 0.10;
// The voltages' own forecast is trusted the more the nearer the end it
// sees: carried on from a few windows it is good for a few windows ahead.
constexpr double kVoltageTrustedWindows = 4.0;
constexpr double kVoltageIgnoredWindows = 12.0;
// A cell's share of the string's time left, as its own fall sets it.
constexpr double kLeastCellShare = 0.3;
// The 20-hour rate: lower currents count as it (Peukert has no floor).
constexpr double kSlowestRateHours = 20.0;
constexpr double kMvPerV = 1000.0;

std::string fixed(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string hours_text(double seconds) {
    if (seconds >= kSecondsPerHour && std::fmod(seconds, kSecondsPerHour) == 0.0) {
        return fixed(seconds / kSecondsPerHour, 0) + " h";
    }
    return fixed(seconds / 60.0, 0) + " min";
}

struct Mean {
    double volts = 0.0;
    int answered = 0;
};

Mean mean_cell(const std::vector<std::uint16_t>& cell_mv) {
    Mean m;
    double sum = 0.0;
    for (std::uint16_t mv : cell_mv) {
        if (mv == 0) continue;
        sum += mv;
        ++m.answered;
    }
    if (m.answered > 0) m.volts = sum / m.answered / kMvPerV;
    return m;
}

// Least-squares slope of (t, v) in volts per second; none with too few points
// or too short a span.
struct SlopeSums {
    double n = 0, st = 0, sv = 0, stt = 0, stv = 0, t_first = 0, t_last = 0;
    void add(double t, double v) {
        if (n == 0) t_first = t;
        t_last = t;
        n += 1;
        st += t;
        sv += v;
        stt += t * t;
        stv += t * v;
    }
    std::optional<double> slope(double least_span_s) const {
        if (n < kLeastTrendPoints || t_last - t_first < least_span_s) return std::nullopt;
        const double d = n * stt - st * st;
        if (d <= 0.0) return std::nullopt;
        return (n * stv - st * sv) / d;
    }
};

// A cell whose acid is running out falls ever faster, towards a dive: its
// fall is its plateau's steady fall `a` plus b / (T - t), which grows faster
// than by a steady factor. When the growth of the fall grew from the earliest
// window to the latest, read a, b and T off the three windows' falls (the
// steady part drops out of their differences) and give the seconds until
// `left_v` more has gone; none when the windows show no such speeding growth.
std::optional<double> dive_runtime_s(const VoltageTrend& trend, double left_v) {
    if (!trend.earliest_slope_v_per_s || !trend.earlier_slope_v_per_s || !trend.slope_v_per_s) return std::nullopt;
    const double w1 = trend.window_s;           // earlier to latest middle
    const double w2 = trend.earliest_window_s;  // earliest to earlier middle
    const double f3 = -*trend.slope_v_per_s;
    const double f2 = -*trend.earlier_slope_v_per_s;
    const double f1 = -*trend.earliest_slope_v_per_s;
    if (!(w1 > 0.0) || !(w2 > 0.0) || !(f1 > 0.0) || f1 * w2 < kLeastGrowthDropV) return std::nullopt;
    if (!(std::log(f3 / f2) > std::log(f2 / f1))) return std::nullopt;  // a steady or slowing growth
    const double d2 = f3 - f2;
    const double d1 = f2 - f1;
    if (d1 * w2 < kLeastDiveGrowthDropV || d2 * w1 < kLeastDiveGrowthDropV) return std::nullopt;
    // d2 / d1 = w1 (u + w1 + w2) / (w2 u), u: seconds from the latest
    // window's middle to T.
    const double ratio = d2 / d1;
    if (!(ratio * w2 > w1)) return std::nullopt;
    const double u = w1 * (w1 + w2) / (ratio * w2 - w1);
    const double b = d2 * u * (u + w1) / w1;
    const double a = std::max(0.0, f3 - b / u);
    const double u_now = u - trend.slope_age_s;
    if (!(u_now > 0.0)) return std::nullopt;
    // The drop over the next tau seconds, a tau + b ln(u_now / (u_now - tau)),
    // grows without bound towards u_now: bisect for the drop left.
    double lo = 0.0;
    double hi = u_now;
    for (int k = 0; k < 50; ++k) {
        const double mid = 0.5 * (lo + hi);
        const double drop = a * mid + b * std::log(u_now / (u_now - mid));
        (drop < left_v ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

}  // namespace

const char* state_name(State state) {
    switch (state) {
    case State::on_float: return "on_float";
    case State::discharging: return "discharging";
    case State::recharging: return "recharging";
    case State::unknown: break;
    }
    return "unknown";
}

const char* method_text(Method method) {
    switch (method) {
    case Method::coulomb_voltage: return "coulomb+voltage";
    case Method::voltage_only: return "voltage only";
    case Method::rating_only: return "rating only";
    case Method::unknown_no_current: return "unknown: no current module";
    case Method::unknown_no_rating: return "unknown: no rating";
    case Method::unknown: break;
    }
    return "unknown";
}

std::optional<double> peukert_runtime_s(const Rating& rating, double current_a) {
    const std::optional<double> rated_a = rating.rated_current_a();
    if (!rated_a || !rating.rated_ah || !(current_a > 0.0) || *rated_a <= 0.0) return std::nullopt;
    const double slowest_a = std::min(*rated_a, *rating.rated_ah / kSlowestRateHours);
    const double i = std::max(current_a, slowest_a);
    return *rating.rated_minutes * 60.0 * std::pow(*rated_a / i, rating.peukert);
}

std::optional<double> capacity_at_rate_ah(const Rating& rating, double current_a,
                                          std::optional<double> temperature_c) {
    const std::optional<double> rated_a = rating.rated_current_a();
    if (!rated_a || !rating.rated_ah || !(current_a > 0.0)) return std::nullopt;
    const double slowest_a = std::min(*rated_a, *rating.rated_ah / kSlowestRateHours);
    const double i = std::max(current_a, slowest_a);
    const std::optional<double> t = peukert_runtime_s(rating, i);
    if (!t) return std::nullopt;
    return i * *t / kSecondsPerHour * time_adjusted_factor(temperature_c.value_or(kFactorReferenceC)).factor;
}

std::optional<double> voltage_runtime_s(const VoltageTrend& trend, double end_v) {
    const double left_v = trend.volts - end_v;
    if (left_v <= 0.0) return 0.0;
    if (!trend.slope_v_per_s || *trend.slope_v_per_s >= 0.0) return std::nullopt;
    const double fall = -*trend.slope_v_per_s;
    const double linear_s = left_v / fall;
    if (linear_s > kLongestForecastS) return std::nullopt;  // too flat to forecast from
    if (!trend.earlier_slope_v_per_s || *trend.earlier_slope_v_per_s >= 0.0 || trend.window_s <= 0.0) {
        return linear_s;
    }
    // The fall grew by `growth` over one window: carried on as exp(t / c),
    // the drop left is fall * c * (exp(tau / c) - 1).
    // A fall too small to tell from the readings' steps says nothing of its growth.
    const double earlier_fall = -*trend.earlier_slope_v_per_s;
    if (earlier_fall * trend.window_s < kLeastGrowthDropV) return linear_s;
    const double growth = std::min(fall / earlier_fall, kMostGrowth);
    if (growth <= 1.0 + 1e-6) return linear_s;
    const double c = trend.window_s / std::log(growth);
    const double fall_now = fall * std::exp(trend.slope_age_s / c);
    const double steady_growth_s = c * std::log1p(left_v / (fall_now * c));
    if (const std::optional<double> dive_s = dive_runtime_s(trend, left_v)) {
        return std::min(*dive_s, steady_growth_s);
    }
    return steady_growth_s;
}

double knee_weight(double volts_per_cell, double end_v) {
    return std::clamp((kKneeAboveEndV - (volts_per_cell - end_v)) / kKneeAboveEndV, 0.0, 1.0);
}

double horizon_weight(std::optional<double> voltage_s, double window_s) {
    if (!voltage_s || !(window_s > 0.0)) return 0.0;
    const double trusted_s = kVoltageTrustedWindows * window_s;
    const double ignored_s = kVoltageIgnoredWindows * window_s;
    return std::clamp((ignored_s - *voltage_s) / (ignored_s - trusted_s), 0.0, 1.0);
}

std::optional<double> blend_runtime_s(std::optional<double> rating_s, std::optional<double> voltage_s,
                                      double weight) {
    if (!voltage_s) return rating_s;
    if (!rating_s) return voltage_s;
    const double w = std::clamp(weight, 0.0, 1.0);
    return (1.0 - w) * *rating_s + w * *voltage_s;
}

std::optional<double> group_volts(const Sample& sample, int cells) {
    if (sample.group_v) return sample.group_v;
    const Mean m = mean_cell(sample.cell_mv);
    if (m.answered == 0) return std::nullopt;
    const int n = cells > 0 ? cells : static_cast<int>(sample.cell_mv.size());
    return m.volts * n;
}

Estimator::Estimator(const Settings& settings) : settings_(settings) {}

std::optional<double> Estimator::float_v_per_cell() const {
    if (settings_.float_v && settings_.cells > 0) return *settings_.float_v / settings_.cells;
    return learned_float_v_;
}

std::optional<double> Estimator::used_fraction() const {
    if (!count_known_) return std::nullopt;
    return used_fraction_;
}

double Estimator::settled_current_a() const {
    const auto& ah = settings_.rating.rated_ah;
    return ah && *ah > 0.0 ? *ah * kSettledFractionOfAh : kUnratedStartA;
}

double Estimator::discharge_current_a() const {
    const auto& ah = settings_.rating.rated_ah;
    return ah && *ah > 0.0 ? *ah * kStartFractionOfAh : kUnratedStartA;
}

void Estimator::enter(State state, const Sample& sample, std::string rule) {
    if (estimate_.state == State::discharging && state != State::discharging) {
        ah_out_at_discharge_end_ = ah_out_;
        ah_back_ = 0.0;
    }
    if (state == State::discharging) {
        history_.clear();
        trend_current_a_.reset();
    }
    if (state != State::on_float) estimate_.full_since_ms.reset();
    estimate_.state = state;
    estimate_.since_ms = sample.wall_ms;
    estimate_.rule = std::move(rule);
}

void Estimator::state_step(const Sample& sample) {
    const Mean m = mean_cell(sample.cell_mv);
    if (m.answered == 0) return;  // nothing seen: the state stands
    const double v = m.volts;
    const std::optional<double> group = group_volts(sample, settings_.cells);
    const std::optional<double>& i = sample.current_a;
    const double float_v = float_v_per_cell().value_or(kAssumedFloatCellV);
    const bool in_band = std::fabs(v - float_v) <= kFloatBandV;
    const bool settled = !i || std::fabs(*i) <= settled_current_a();

    std::string discharge_rule;
    if (settings_.discharge_v > 0.0f && group && *group < settings_.discharge_v) {
        discharge_rule = "the group at " + fixed(*group, 2) + " V is below the discharge level " +
                         fixed(settings_.discharge_v, 2) + " V";
    } else if (i && *i > discharge_current_a() && (settings_.current_signed || v < float_v - kFloatBandV)) {
        discharge_rule = fixed(*i, 1) + " A out of the string" +
                         (settings_.current_signed ? std::string() : " with the cells below float");
    } else if (!i && settings_.discharge_v <= 0.0f && v < float_v - kVoltageDischargeDropV) {
        discharge_rule = "the cells at " + fixed(v, 3) + " V each, " + fixed((float_v - v) * kMvPerV, 0) +
                         " mV below float";
    }

    // Float held with the current settled: the hold's timer.
    if (in_band && settled && estimate_.state != State::discharging && discharge_rule.empty()) {
        if (!float_held_since_t_) {
            float_held_since_t_ = sample.t_ms;
            float_held_since_wall_ = sample.wall_ms;
        }
    } else {
        float_held_since_t_.reset();
        float_held_since_wall_.reset();
    }
    if (!settings_.float_v && estimate_.state != State::discharging && estimate_.state != State::recharging &&
        discharge_rule.empty() && v >= kRestCellLeastV && settled) {
        learned_float_v_ = learned_float_v_ ? *learned_float_v_ + kFloatLearnWeight * (v - *learned_float_v_) : v;
    }

    switch (estimate_.state) {
    case State::unknown:
    case State::on_float:
    case State::recharging:
        if (!discharge_rule.empty()) {
            // Counted from full: after on_float, or from a string that stood
            // at float until the discharge (a float not yet held full_hold_s
            // is near enough full to count from; the rule says so).
            std::string rule = "discharging: " + discharge_rule;
            if (estimate_.state == State::on_float) {
                count_known_ = true;
            } else if (estimate_.state == State::unknown && previous_) {
                const Mean before = mean_cell(previous_->cell_mv);
                if (before.answered > 0 && std::fabs(before.volts - float_v) <= kFloatBandV) {
                    count_known_ = true;
                    ah_out_ = 0.0;
                    used_fraction_ = 0.0;
                    rule += "; counted as from full: the string stood at float before it";
                }
            }
            discharge_low_v_ = v;
            enter(State::discharging, sample, std::move(rule));
            return;
        }
        if (estimate_.state != State::on_float && float_held_since_t_ &&
            sample.t_ms - *float_held_since_t_ >= settings_.full_hold_s * 1000) {
            count_known_ = true;
            ah_out_ = 0.0;
            used_fraction_ = 0.0;
            enter(State::on_float, sample,
                  "full: at float (" + fixed(float_v, 3) + " V a cell) with the current settled for " +
                      hours_text(static_cast<double>(settings_.full_hold_s)));
            estimate_.full_since_ms = sample.wall_ms;
        }
        return;
    case State::discharging:
        discharge_low_v_ = std::min(discharge_low_v_, v);
        if (settings_.current_signed && i && *i < -discharge_current_a()) {
            enter(State::recharging, sample, "recharging: " + fixed(-*i, 1) + " A into the string");
        } else if (v >= float_v - kRechargeBelowFloatV &&
                   !(settings_.discharge_v > 0.0f && group && *group < settings_.discharge_v)) {
            enter(State::recharging, sample,
                  "recharging: the cells back at " + fixed(v, 3) + " V each, up from " + fixed(discharge_low_v_, 3) +
                      " V, near float");
        }
        return;
    }
}

void Estimator::coulomb_step(const Sample& sample, double dt_s) {
    if (!(dt_s > 0.0) || dt_s > kLongestCountedGapS || !sample.current_a) return;
    const double i = *sample.current_a;
    const Rating& r = settings_.rating;
    if (estimate_.state == State::discharging && i > 0.0) {
        ah_out_ += i * dt_s / kSecondsPerHour;
        const std::optional<double> t = peukert_runtime_s(r, i);
        if (t) {
            const double kt = time_adjusted_factor(sample.temperature_c.value_or(kFactorReferenceC)).factor;
            used_fraction_ += dt_s / (*t * kt);
        }
    } else if (estimate_.state == State::recharging) {
        const double in_a = settings_.current_signed ? -i : std::fabs(i);
        if (in_a <= 0.0) return;
        const double ah_in = in_a * dt_s / kSecondsPerHour * kRechargeEfficiency;
        ah_back_ += ah_in;
        ah_out_ = std::max(0.0, ah_out_ - ah_in);
        if (r.rated_ah && *r.rated_ah > 0.0) {
            const double kt = time_adjusted_factor(sample.temperature_c.value_or(kFactorReferenceC)).factor;
            used_fraction_ = std::max(0.0, used_fraction_ - ah_in / (*r.rated_ah * kt));
        }
    }
}

void Estimator::voltage_step(const Sample& sample) {
    if (estimate_.state != State::discharging) {
        history_.clear();
        return;
    }
    const Mean m = mean_cell(sample.cell_mv);
    if (m.answered == 0) return;
    const std::optional<double>& i = sample.current_a;
    bool restart = false;
    if (i && trend_current_a_ && *trend_current_a_ > 0.0 &&
        std::fabs(*i - *trend_current_a_) > kLoadStepShare * *trend_current_a_) {
        restart = true;
    }
    if (!history_.empty() && m.volts - history_.back().mean_v > kJumpUpV) restart = true;
    if (restart) history_.clear();
    if (i && (restart || !trend_current_a_)) {
        trend_current_a_ = *i;
        trend_window_s_ = kTrendWindowS;
        if (const std::optional<double> full_s = peukert_runtime_s(settings_.rating, *i)) {
            trend_window_s_ = std::clamp(*full_s * kTrendWindowShare, kLeastTrendWindowS, kMostTrendWindowS);
        }
    }
    history_.push_back(Snapshot{sample.t_ms, m.volts, sample.cell_mv});
    const double keep_ms = (3.0 * trend_window_s_ + kLeastTrendSpanS) * 1000.0;
    while (history_.size() > 1 && static_cast<double>(sample.t_ms - history_.front().t_ms) > keep_ms) {
        history_.pop_front();
    }
}

VoltageTrend Estimator::trend_of(int cell, double wanted_window_s) const {
    VoltageTrend trend;
    if (history_.empty()) return trend;
    const std::int64_t now = history_.back().t_ms;
    auto volts_at = [cell](const Snapshot& s) -> std::optional<double> {
        if (cell < 0) return s.mean_v;
        if (static_cast<std::size_t>(cell) >= s.cell_mv.size() || s.cell_mv[cell] == 0) return std::nullopt;
        return s.cell_mv[cell] / kMvPerV;
    };
    const std::optional<double> latest = volts_at(history_.back());
    if (!latest) return trend;
    trend.volts = *latest;
    const double span_s = static_cast<double>(now - history_.front().t_ms) / 1000.0;
    // Two windows when there is room for both, else one over what there is.
    const double window_s = span_s >= 2.0 * kLeastTrendSpanS ? std::min(wanted_window_s, span_s / 2.0) : span_s;
    SlopeSums recent, earlier, earliest;
    for (const Snapshot& s : history_) {
        const std::optional<double> v = volts_at(s);
        if (!v) continue;
        const double age_s = static_cast<double>(now - s.t_ms) / 1000.0;
        const double t = -age_s;
        if (age_s <= window_s) {
            recent.add(t, *v);
        } else if (age_s <= 2.0 * window_s) {
            earlier.add(t, *v);
        } else if (age_s <= 3.0 * window_s) {
            earliest.add(t, *v);
        }
    }
    trend.slope_v_per_s = recent.slope(std::min(kLeastTrendSpanS, window_s * 0.5));
    trend.earlier_slope_v_per_s = earlier.slope(std::min(kLeastTrendSpanS, window_s * 0.5));
    if (trend.earlier_slope_v_per_s) {
        trend.window_s = (recent.st / recent.n) - (earlier.st / earlier.n);
        trend.slope_age_s = -recent.st / recent.n;
        // The third window, for a dive: one cell's only (the cells' mean
        // blends dives that come at different times, which is no dive of
        // its own), seen nearly whole, and every window with readings
        // enough that their millivolt steps average out of the differences.
        if (cell >= 0 && std::min({recent.n, earlier.n, earliest.n}) >= kLeastDivePoints) {
            trend.earliest_slope_v_per_s = earliest.slope(kEarliestWindowSeen * window_s);
        }
        if (trend.earliest_slope_v_per_s) trend.earliest_window_s = (earlier.st / earlier.n) - (earliest.st / earliest.n);
    }
    return trend;
}

std::optional<double> Estimator::forecast_s(int cell, double end_v, VoltageTrend* trend) const {
    *trend = trend_of(cell, trend_window_s_);
    const std::optional<double> wide_s = voltage_runtime_s(*trend, end_v);
    if (!wide_s || *wide_s >= kVoltageTrustedWindows * trend_window_s_) return wide_s;
    // Near the end the latest minutes say more of a steepening fall: the
    // windows narrow to a quarter of the time seen left.
    const double narrow_window_s = std::max(*wide_s / kVoltageTrustedWindows, kLeastTrendWindowS);
    if (narrow_window_s >= trend_window_s_) return wide_s;
    const std::optional<double> narrow_s = voltage_runtime_s(trend_of(cell, narrow_window_s), end_v);
    // Both bound the time from above (the fall only steepens): the sooner stands.
    return narrow_s ? std::min(*narrow_s, *wide_s) : *wide_s;
}

void Estimator::figures_step(const Sample& sample) {
    Estimate& e = estimate_;
    e.as_of_ms = sample.wall_ms;
    e.charge_pct.reset();
    e.recharged_pct.reset();
    e.runtime_s.reset();
    e.runtime_end_ms.reset();
    e.first_cell.reset();
    e.first_cell_runtime_s.reset();
    e.assumed_current_a.reset();
    e.low = false;
    e.note.clear();
    e.runtime_method = Method::unknown;

    const Rating& r = settings_.rating;
    const std::optional<double>& i = sample.current_a;
    const double kt = time_adjusted_factor(sample.temperature_c.value_or(kFactorReferenceC)).factor;

    // Charge: the coulomb count from full, on the rate-corrected capacity.
    if (!r.complete()) {
        e.charge_method = Method::unknown_no_rating;
    } else if (!i) {
        e.charge_method = Method::unknown_no_current;
    } else if (!count_known_) {
        e.charge_method = Method::unknown;
        e.note = "no full seen to count from";
    } else {
        e.charge_method = Method::coulomb_voltage;
        e.charge_pct = e.state == State::on_float ? 100.0 : std::clamp(100.0 * (1.0 - used_fraction_), 0.0, 100.0);
    }
    if (e.state == State::recharging && ah_out_at_discharge_end_ > 0.0) {
        e.recharged_pct = std::min(100.0, 100.0 * ah_back_ / ah_out_at_discharge_end_);
    }

    if (e.state != State::discharging) return;
    if (!r.complete()) {
        e.runtime_method = Method::unknown_no_rating;
        return;
    }
    const double end_v = *r.end_v;
    const Mean m = mean_cell(sample.cell_mv);
    if (m.answered == 0) return;

    const std::optional<double> rated_a = r.rated_current_a();
    const bool zero_current = i && rated_a && *i < kZeroShareOfRatedCurrent * *rated_a;
    std::optional<double> full_s;  // from full at this rate and temperature
    if (i && !zero_current) {
        if (const std::optional<double> t = peukert_runtime_s(r, *i)) full_s = *t * kt;
    }
    std::optional<double> rating_s;
    if (full_s && count_known_) rating_s = std::max(0.0, 1.0 - used_fraction_) * *full_s;

    VoltageTrend string_trend;
    const std::optional<double> voltage_s = forecast_s(-1, end_v, &string_trend);
    double w = std::max(knee_weight(m.volts, end_v), horizon_weight(voltage_s, trend_window_s_));

    // Which views count: with no current only the voltages near the knee; a
    // current reading 0 while the cells fall leaves the voltages alone.
    bool use_rating = false;
    bool use_voltage = false;
    if (!i) {
        use_voltage = w > 0.0 && voltage_s;
        e.runtime_method = use_voltage ? Method::voltage_only : Method::unknown_no_current;
    } else if (zero_current) {
        use_voltage = voltage_s.has_value();
        e.runtime_method = use_voltage ? Method::voltage_only : Method::unknown;
        e.note = "the current reads " + fixed(*i, 1) + " A while the cells fall: the runtime is the voltages' alone";
    } else if (rating_s) {
        use_rating = true;
        use_voltage = w > 0.0 && voltage_s;
        e.runtime_method = use_voltage ? Method::coulomb_voltage : Method::rating_only;
    } else if (voltage_s && w > 0.0) {
        use_voltage = true;
        e.runtime_method = Method::voltage_only;
    }
    if (use_rating) {
        e.runtime_s = use_voltage ? blend_runtime_s(rating_s, voltage_s, w) : rating_s;
        // A fall carried on as it steepens so far still bounds the time from
        // above (a lead-acid cell's fall only steepens under a steady load):
        // a rating that promises more is wrong, whatever the knee's weight.
        if (voltage_s && *voltage_s < *e.runtime_s) {
            e.runtime_s = voltage_s;
            e.runtime_method = Method::coulomb_voltage;
            use_voltage = true;
            w = 1.0;
        }
        e.assumed_current_a = i;
        if (use_voltage && e.charge_pct && full_s && *full_s > 0.0) {
            const double voltage_pct = std::clamp(100.0 * *voltage_s / *full_s, 0.0, 100.0);
            e.charge_pct = (1.0 - w) * *e.charge_pct + w * voltage_pct;
        }
    } else if (use_voltage) {
        e.runtime_s = voltage_s;
    }
    if (!e.runtime_s) return;

    // The first cell: each cell's own fall scales the rating's view of it,
    // and near its knee its voltages take over.
    double string_linear_s = 0.0;  // 0: the string is not falling
    if (string_trend.slope_v_per_s && *string_trend.slope_v_per_s < 0.0) {
        string_linear_s = (m.volts - end_v) / -*string_trend.slope_v_per_s;
    }
    double best_s = std::numeric_limits<double>::infinity();
    int best_cell = -1;
    for (std::size_t c = 0; c < sample.cell_mv.size(); ++c) {
        if (sample.cell_mv[c] == 0) continue;
        VoltageTrend t;
        const std::optional<double> cell_voltage_s = forecast_s(static_cast<int>(c), end_v, &t);
        const double cell_v = sample.cell_mv[c] / kMvPerV;
        std::optional<double> cell_s;
        if (use_rating) {
            double share = 1.0;
            if (string_linear_s > 0.0 && t.slope_v_per_s && *t.slope_v_per_s < 0.0) {
                share = std::clamp((cell_v - end_v) / -*t.slope_v_per_s / string_linear_s, kLeastCellShare, 1.0);
            }
            cell_s = blend_runtime_s(*rating_s * share, cell_voltage_s,
                                     std::max(knee_weight(cell_v, end_v), horizon_weight(cell_voltage_s, trend_window_s_)));
            if (cell_voltage_s) cell_s = std::min(*cell_s, *cell_voltage_s);
        } else if (cell_voltage_s && (zero_current || knee_weight(cell_v, end_v) > 0.0)) {
            cell_s = cell_voltage_s;
        }
        if (cell_v <= end_v) cell_s = 0.0;
        if (cell_s && *cell_s < best_s) {
            best_s = *cell_s;
            best_cell = static_cast<int>(c);
        }
    }
    if (best_cell >= 0) {
        e.first_cell = best_cell + 1;
        e.first_cell_runtime_s = std::min(best_s, *e.runtime_s);
    }
    e.runtime_end_ms = sample.wall_ms + static_cast<std::int64_t>(std::llround(*e.runtime_s * 1000.0));
    e.low = *e.runtime_s < r.runtime_low_s;
}

const Estimate& Estimator::add(const Sample& sample) {
    const double dt_s = previous_ ? static_cast<double>(sample.t_ms - previous_->t_ms) / 1000.0 : 0.0;
    if (dt_s < 0.0) {
        // Time stepped back: nothing is counted over it, the trend and the
        // float hold start again from here.
        history_.clear();
        if (float_held_since_t_) float_held_since_t_ = sample.t_ms;
    }
    state_step(sample);
    coulomb_step(sample, dt_s);
    voltage_step(sample);
    figures_step(sample);
    previous_ = sample;
    return estimate_;
}

}  // namespace battery_estimator
