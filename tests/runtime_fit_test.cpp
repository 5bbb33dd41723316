// The runtime fit on discharges made from a known rating: it finds the
// exponent and the capacity that made them, keeps the base's exponent when
// the rates cannot tell it, and says how badly a string that follows no
// single exponent fits.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fit.h"

namespace {

using battery_estimator::FitDischarge;
using battery_estimator::Rating;
using battery_estimator::fit_runtime;

// Minutes to the end voltage from full at `current_a`, for a string of
// `ah` in `minutes` with exponent `k`.
double peukert_minutes(double ah, double minutes, double k, double current_a) {
    return minutes * std::pow(ah * 60.0 / minutes / current_a, k);
}

std::vector<FitDischarge> made(double ah, double minutes, double k, const std::vector<double>& currents) {
    std::vector<FitDischarge> out;
    for (const double a : currents) out.push_back({a, peukert_minutes(ah, minutes, k, a), std::nullopt});
    return out;
}

Rating base(double minutes) {
    Rating r;
    r.rated_ah = 120.0;
    r.rated_minutes = minutes;
    r.end_v = 1.75;
    r.peukert = 1.15;
    return r;
}

TEST(RuntimeFit, FindsTheRatingThatMadeTheDischarges) {
    struct Case {
        const char* name;
        std::vector<FitDischarge> discharges;
        double rated_minutes;
        double ah, peukert;  // expected (ah 0: not checked)
        double rms_least_pct, rms_most_pct;
        int used;
    } cases[] = {
        {"three rates of a 100 Ah, k 1.3 string", made(100, 180, 1.3, {20, 40, 80}), 180, 100, 1.3, 0, 1e-6, 3},
        {"the fit is stated at the base's rated time", made(100, 180, 1.3, {20, 80}), 60,
         100.0 / 3.0 * std::pow(3.0, 1 / 1.3), 1.3, 0, 1e-6, 2},  // the current that lasts 60 min
        {"one discharge: the base's exponent, the capacity that explains it",
         made(90, 180, 1.3, {30}), 180, 90, 1.15, 0, 1e-6, 1},
        {"rates too close to tell an exponent: the base's",
         made(100, 180, 1.3, {33.3, 33.3 * 1.1}), 180, 0, 1.15, 0.5, 1.0, 2},
        {"an exponent beyond lead-acid's is held at the edge and fits worse",
         made(100, 180, 2.2, {20, 40, 80}), 180, 0, 1.6, 10, 100, 3},
        {"a discharge without a current or a time is left out",
         {{0, 100, std::nullopt}, {std::numeric_limits<double>::quiet_NaN(), 50, std::nullopt},
          {30, -3, std::nullopt}, {100.0 / 3.0, 180, std::nullopt}},
         180, 100, 1.15, 0, 1e-6, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fit = fit_runtime(c.discharges, base(c.rated_minutes));
        ASSERT_TRUE(fit.has_value());
        EXPECT_EQ(fit->discharges, c.used);
        EXPECT_NEAR(fit->peukert, c.peukert, 1e-6);
        EXPECT_DOUBLE_EQ(fit->rated_minutes, c.rated_minutes);
        if (c.ah > 0) {
            EXPECT_NEAR(fit->rated_ah, c.ah, 1e-6 * c.ah);
        }
        EXPECT_GE(fit->rms_error_pct, c.rms_least_pct);
        EXPECT_LE(fit->rms_error_pct, c.rms_most_pct);
    }
}

TEST(RuntimeFit, AFitThatPredictsEachDischargeWithinItsError) {
    // The exponent grows with the rate, as real cells' does: no single one
    // fits, and the error says how far off the best is.
    std::vector<FitDischarge> d;
    for (const double a : {15.0, 30.0, 60.0}) {
        d.push_back({a, peukert_minutes(100, 180, 1.1 + 0.003 * a, a), std::nullopt});
    }
    const auto fit = fit_runtime(d, base(180));
    ASSERT_TRUE(fit.has_value());
    EXPECT_GT(fit->peukert, 1.1);
    EXPECT_LT(fit->peukert, 1.3);
    double worst = 0;
    for (const FitDischarge& x : d) {
        const double predicted = peukert_minutes(fit->rated_ah, fit->rated_minutes, fit->peukert, x.mean_current_a);
        worst = std::max(worst, std::fabs(predicted / x.minutes_to_end_v - 1) * 100);
    }
    EXPECT_GT(fit->rms_error_pct, 0.1);
    EXPECT_LE(fit->rms_error_pct, worst + 1e-9);
}

TEST(RuntimeFit, NothingToFitGivesNothing) {
    EXPECT_FALSE(fit_runtime({}, base(180)).has_value());
    EXPECT_FALSE(fit_runtime({{0, 0, std::nullopt}}, base(180)).has_value());
}

}  // namespace
