/*
 * Works out the rated current from a rating and checks the settings, returning the first problem
 * found as one line of text. The check runs in a fixed order: a partial rating, then capacity and
 * minutes, the end voltage, the Peukert exponent, the low-runtime threshold and the full hold.
 */
#include "rating.h"

#include <cmath>
#include <sstream>

namespace battery_estimator {
namespace {

// Sanity bounds on settings, past which a figure is a typing error, not a
// battery: Peukert exponents of lead-acid lie near 1.05 to 1.5.
constexpr double kLeastPeukert = 1.0;
constexpr double kMostPeukert = 1.8;
// A lead-acid cell's end voltage lies well under any float level; with no
// float level set, this is the highest end voltage accepted.
constexpr double kMostEndVPerCell = 2.1;
constexpr double kLeastEndVPerCell = 0.9;
constexpr double kMostRuntimeLowS = 24.0 * 3600.0;

// Default stream formatting, six significant digits, so 2.4 prints as "2.4" and a NaN or infinity
// prints as the stream writes it.
std::string number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

}  // namespace

std::optional<double> Rating::rated_current_a() const {
    // Worked example: 100 Ah over 600 minutes gives 100 x 60 / 600 = 10 A; zero or negative
    // minutes give none.
    if (!rated_ah || !rated_minutes || *rated_minutes <= 0.0) return std::nullopt;
    return *rated_ah * 60.0 / *rated_minutes;
}

std::optional<std::string> check(const Settings& s) {
    const Rating& r = s.rating;
    // A rating is optional, but once any of its three parts is given all three are required; with
    // none given this block is skipped.
    const bool any = r.rated_ah || r.rated_minutes || r.end_v;
    if (any) {
        if (!r.rated_ah) return std::string("--rated-ah is missing: the rating needs --rated-ah, --rated-minutes and --end-v");
        if (!r.rated_minutes) return std::string("--rated-minutes is missing: the rating needs --rated-ah, --rated-minutes and --end-v");
        if (!r.end_v) return std::string("--end-v is missing: the rating needs --rated-ah, --rated-minutes and --end-v");
    }
    // Written as a negated test so that a NaN, which fails every comparison, is caught here too.
    if (r.rated_ah && !(std::isfinite(*r.rated_ah) && *r.rated_ah > 0.0)) {
        return "--rated-ah " + number(*r.rated_ah) + " must be above 0";
    }
    if (r.rated_minutes && !(std::isfinite(*r.rated_minutes) && *r.rated_minutes > 0.0)) {
        return "--rated-minutes " + number(*r.rated_minutes) + " must be above 0";
    }
    if (r.end_v) {
        const double e = *r.end_v;
        if (!std::isfinite(e) || e < kLeastEndVPerCell) {
            return "--end-v " + number(e) + " is no lead-acid end voltage per cell (" + number(kLeastEndVPerCell) +
                   " V or more)";
        }
        // The end voltage must lie below the float level per cell: 54.6 V over 24 cells is 2.275
        // V, so 1.75 passes and 2.3 fails, and an equal value also fails.
        if (s.float_v && s.cells > 0) {
            const double float_per_cell = *s.float_v / s.cells;
            if (e >= float_per_cell) {
                return "--end-v " + number(e) + " is above the float voltage per cell (" + number(float_per_cell) + " V)";
            }
        } else if (e > kMostEndVPerCell) {
            return "--end-v " + number(e) + " is above any float voltage per cell (over " + number(kMostEndVPerCell) +
                   " V)";
        }
    }
    if (!std::isfinite(r.peukert) || r.peukert < kLeastPeukert || r.peukert > kMostPeukert) {
        return "--peukert " + number(r.peukert) + " lies outside " + number(kLeastPeukert) + " to " +
               number(kMostPeukert);
    }
    if (!std::isfinite(r.runtime_low_s) || r.runtime_low_s < 0.0 || r.runtime_low_s > kMostRuntimeLowS) {
        return "--runtime-low-s " + number(r.runtime_low_s) + " lies outside 0 to " + number(kMostRuntimeLowS);
    }
    if (s.full_hold_s <= 0) return "the full hold " + std::to_string(s.full_hold_s) + " s must be above 0";
    return std::nullopt;
}

}  // namespace battery_estimator
