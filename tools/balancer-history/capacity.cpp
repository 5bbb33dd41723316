/*
 * Reads one discharge as a capacity test against a rating and returns its verdict. The rated
 * minutes choose the time- or rate-adjusted method, and the start temperature gives Kt from the
 * matching table. The time and Ah up to the end voltage, or over the whole discharge, give the
 * mean current. A discharge not from full, with missing records, at the wrong current or too short
 * stops with a "not judged" verdict. Any other gets a percentage of rated time and an ok or
 * replace verdict.
 */
#include "capacity.h"

#include <cmath>

#include "temperature_factors.h"
#include "text_format.h"

namespace balancer_history {
namespace {

constexpr double kSecondsPerMinute = 60.0;

// The verdict is taken on the rounded figure: 79.96 % becomes 80.0 % and passes the 80 % limit.
double round_tenth(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

battery_estimator::TemperatureFactor capacity_temperature_factor(CapacityMethod method, double celsius) {
    return method == CapacityMethod::rate_adjusted ? battery_estimator::rate_adjusted_factor(celsius)
                                                   : battery_estimator::time_adjusted_factor(celsius);
}

const char* capacity_method_text(CapacityMethod method) {
    return method == CapacityMethod::time_adjusted ? "time-adjusted" : "rate-adjusted";
}

CapacityResult judge_capacity(const Discharge& d, const CapacityRating& rating) {
    CapacityResult r;
    r.temperature_c = d.start_temperature_c;
    // The method follows the rated time, not the measured one: a 60-minute or longer rating is
    // always time-adjusted.
    r.method = rating.minutes >= kTimeAdjustedLeastMinutes ? CapacityMethod::time_adjusted
                                                           : CapacityMethod::rate_adjusted;
    const battery_estimator::TemperatureFactor factor =
        capacity_temperature_factor(r.method, r.temperature_c.value_or(battery_estimator::kFactorReferenceC));
    r.kt = factor.factor;
    r.temperature_outside_table = factor.extrapolated;
    // Time runs to the end voltage when the string reached it, else over the whole discharge, and
    // the Ah used for the mean current follows the same choice.
    const std::int64_t to = d.end_v_at ? d.since_start_s(*d.end_v_at) : d.duration_s();
    const double minutes = static_cast<double>(to) / kSecondsPerMinute;
    const double ah = d.end_v_at ? d.ah_to_end_v : d.ah;
    // Ah × 3600 / s: 50 Ah over 18000 s gives 10 A; a zero time gives 0 A rather than a division
    // by zero.
    r.mean_current_a = to > 0 ? ah * kSecondsPerMinute * 60.0 / static_cast<double>(to) : 0.0;
    if (d.end_v_at) r.minutes_to_end_v = minutes;

    // A test is from full and measured whole: a missing start or a bridged
    // gap gives a time that is not the string's (its Ah is still shown,
    // the gap's part said to be estimated).
    if (!d.not_from_full.empty()) {
        r.verdict = "not judged: " + d.not_from_full;
        return r;
    }
    if (!d.gaps.empty()) {
        std::int64_t missing = 0;
        for (const DischargeGap& g : d.gaps) missing += g.to - g.from;
        r.verdict = "not judged: " + duration_text(missing) + " of records missing inside it (bridged, " +
                    fixed(d.estimated_ah(), 1) + " Ah estimated)";
        return r;
    }
    // Rate-adjusted: a cold string is tested at a lower current, the rated one ÷ Kt.
    const double wanted_a = rating.current_a() / (r.method == CapacityMethod::rate_adjusted ? r.kt : 1.0);
    if (std::fabs(r.mean_current_a - wanted_a) > kRateTolerance * wanted_a) {
        r.verdict = "not judged: " + fixed(r.mean_current_a, 1) + " A, not the " + fixed(wanted_a, 1) +
                    " A the test asks for";
        return r;
    }
    // Only a discharge that never reached the end voltage can be too short; one that reached it
    // early goes on to a low percentage.
    if (!d.end_v_at && minutes < kTimeAdjustedLeastMinutes) {
        r.verdict = "too short to judge: ended before the end voltage after " + fixed(minutes, 1) + " min";
        return r;
    }
    // Time-adjusted: rated 480 min at Kt 0.9 expects 432 min, so 400 min gives 92.6 %.
    // Rate-adjusted leaves Ts at the rated minutes.
    const double ts = rating.minutes * (r.method == CapacityMethod::time_adjusted ? r.kt : 1.0);
    r.pct = round_tenth(minutes / ts * 100.0);
    // Without the end voltage the time is a floor: a result under 80 % may only be short, so it is
    // not judged, while one at 80 % or more is already ok.
    r.at_least = !d.end_v_at;
    if (*r.pct >= kCapacityReplacePct) {
        r.verdict = r.at_least ? "ok (ended before the end voltage)" : "ok";
    } else if (r.at_least) {
        r.verdict = "not judged: ended before the end voltage, at least " + fixed(*r.pct, 1) + " %";
    } else {
        r.verdict = "replace: below " + fixed(kCapacityReplacePct, 0) + " % of rated";
        r.replace = true;
    }
    return r;
}

}  // namespace balancer_history
