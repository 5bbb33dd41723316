// The battery estimator, step by step and fed whole outages: the state and
// its rules, the coulomb count, Peukert, the voltages taking over at the
// knee, a load shed, and what it says when it cannot know.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "estimator.h"
#include "temperature_factors.h"

namespace battery_estimator {
namespace {

// Four cells a string: float_v below is kCells × 2.27 V, and every cell list these tests build has
// this length.
constexpr int kCells = 4;
// Rounds 20 s apart: 180 rounds are an hour, 90 half an hour.
constexpr std::int64_t kRoundMs = 20'000;
// Wall time starts far from t_ms, which starts at 0, so a check such as since_ms shows which clock
// a figure was stamped with.
constexpr std::int64_t kWallStartMs = 1'780'000'000'000;
// 2270 mV a cell equals float_v / kCells, so hold_float sits exactly at float.
constexpr std::uint16_t kFloatMv = 2270;

// 100 Ah over 600 min makes 10 A the rated current, with a runtime of 36000 s at that current.
// Float must be held for full_hold_s, 3600 s, before the string counts as full.
Settings rated_settings() {
    Settings s;
    s.rating.rated_ah = 100.0;
    s.rating.rated_minutes = 600.0;  // 10 A for 10 h
    s.rating.end_v = 1.75;
    s.cells = kCells;
    s.float_v = kCells * 2.27f;
    s.current_signed = true;
    s.full_hold_s = 3600;
    return s;
}

// A lead-acid cell under load at depth `x` (of what it truly gives at this
// rate): a slow plateau, then the knee, at 1.75 V when x reaches 1.
std::uint16_t loaded_mv(double x) {
    // At x = 0 this gives 2050 mV, at x = 0.5 about 2000 mV (the x^10 term adds only 0.2 mV), and
    // at x = 1 exactly 2.05 - 0.10 - 0.20 = 1.75 V. The tenth power keeps the fall nearly linear
    // until late, then bends it down.
    return static_cast<std::uint16_t>(std::lround(1000.0 * (2.05 - 0.10 * x - 0.20 * std::pow(x, 10.0))));
}

// Feeds records one round apart and keeps the time.
struct Feed {
    explicit Feed(const Settings& s) : estimator(s) {}
    // The sample is stamped before t_ms advances, so the first sample is at 0. wall_ms stays
    // kWallStartMs + t_ms unless a test moves t_ms itself.
    const Estimate& add(std::vector<std::uint16_t> cells, std::optional<double> current_a) {
        Sample s;
        s.t_ms = t_ms;
        s.wall_ms = kWallStartMs + t_ms;
        s.cell_mv = std::move(cells);
        s.current_a = current_a;
        t_ms += round_ms;
        return estimator.add(s);
    }
    // Rounds at float with `current_a` for `seconds`.
    const Estimate& hold_float(double seconds, std::optional<double> current_a = 0.2) {
        // The loop is inclusive: 1800 s gives 91 samples spanning 1800 s, and 3700 s clears the
        // 3600 s hold.
        for (double done = 0; done <= seconds; done += round_ms / 1000.0) add(std::vector<std::uint16_t>(kCells, kFloatMv), current_a);
        return estimator.estimate();
    }
    Estimator estimator;
    std::int64_t t_ms = 0;
    // A test may change round_ms before feeding; later samples then step by the new value.
    std::int64_t round_ms = kRoundMs;
};

TEST(BatteryEstimator, StatesFollowAnOutageFromFullThroughRechargeBackToFull) {
    Feed f(rated_settings());
    // Counting the first sample, the two holds that follow span 0 to 3640 s: unknown after 1820 s,
    // full only once past the 3600 s hold.
    EXPECT_EQ(f.add(std::vector<std::uint16_t>(kCells, kFloatMv), 0.2).state, State::unknown);
    f.hold_float(1800);
    EXPECT_EQ(f.estimator.estimate().state, State::unknown) << "float held half the hold is not yet full";
    const Estimate& full = f.hold_float(1800);
    EXPECT_EQ(full.state, State::on_float);
    EXPECT_NE(full.rule.find("full: at float"), std::string::npos) << full.rule;
    ASSERT_TRUE(full.full_since_ms);
    EXPECT_EQ(*full.charge_pct, 100.0);

    // The outage is stamped with the wall time of its first discharging sample, read from f.t_ms
    // before add advances it.
    const std::int64_t outage_wall = kWallStartMs + f.t_ms;
    const Estimate& out = f.add(std::vector<std::uint16_t>(kCells, 2040), 20.0);
    EXPECT_EQ(out.state, State::discharging);
    EXPECT_EQ(out.since_ms, outage_wall);
    EXPECT_FALSE(out.full_since_ms);
    EXPECT_NE(out.rule.find("20.0 A out of the string"), std::string::npos) << out.rule;
    // After the first outage sample, 180 more rounds at 20 A are 3600 s × 20 A = 20 Ah.
    for (int k = 0; k < 180; ++k) f.add(std::vector<std::uint16_t>(kCells, 2000), 20.0);  // an hour
    EXPECT_NEAR(f.estimator.ah_out(), 20.0, 0.2);

    const Estimate& back = f.add(std::vector<std::uint16_t>(kCells, 2350), -20.0);
    EXPECT_EQ(back.state, State::recharging);
    EXPECT_NE(back.rule.find("20.0 A into the string"), std::string::npos) << back.rule;
    for (int k = 0; k < 90; ++k) f.add(std::vector<std::uint16_t>(kCells, 2350), -20.0);  // half an hour
    ASSERT_TRUE(f.estimator.estimate().recharged_pct);
    EXPECT_NEAR(*f.estimator.estimate().recharged_pct, 45.0, 1.0);  // 10 Ah in, 90 % of it refills
    EXPECT_FALSE(f.estimator.estimate().runtime_s);

    // At float with the charge current still tailing: not full until it settles.
    f.hold_float(3700, -3.0);
    EXPECT_EQ(f.estimator.estimate().state, State::recharging);
    // With 3 A still flowing in, the state stays recharging past the hold. At 0.3 A it turns full,
    // and the coulomb count restarts at 0 Ah.
    EXPECT_EQ(f.hold_float(3700, -0.3).state, State::on_float);
    EXPECT_EQ(f.estimator.ah_out(), 0.0);
}

// Without a sign a charger's current reads like a load's: the cells back near
// float tell a recharge from a load shed, which lifts them only a little.
TEST(BatteryEstimator, WithAnUnsignedCurrentARechargeIsTheCellsBackNearFloat) {
    Settings s = rated_settings();
    s.current_signed = false;
    Feed f(s);
    f.hold_float(3700);
    // 40 A with cells at 1.99 V, well below float: without a sign, this current is taken as a
    // load.
    for (int k = 0; k < 30; ++k) f.add(std::vector<std::uint16_t>(kCells, 1990), 40.0);
    EXPECT_EQ(f.estimator.estimate().state, State::discharging);
    EXPECT_NE(f.estimator.estimate().rule.find("with the cells below float"), std::string::npos);
    // The cells rise to 2.03 V as the load falls to 10 A; they are still far below float, so the
    // state stays discharging.
    for (int k = 0; k < 30; ++k) f.add(std::vector<std::uint16_t>(kCells, 2030), 10.0);
    EXPECT_EQ(f.estimator.estimate().state, State::discharging) << "a load shed is no recharge";
    const double out = f.estimator.ah_out();
    // At 2.33 V a cell, near float, the same unsigned current is taken as charge. The rule quotes
    // the 1.990 V it rose from.
    const Estimate& back = f.add(std::vector<std::uint16_t>(kCells, 2330), 15.0);
    EXPECT_EQ(back.state, State::recharging);
    EXPECT_NE(back.rule.find("up from 1.990 V"), std::string::npos) << back.rule;
    for (int k = 0; k < 30; ++k) f.add(std::vector<std::uint16_t>(kCells, 2330), 15.0);
    EXPECT_LT(f.estimator.ah_out(), out) << "the charger's current counts back in";
}

TEST(BatteryEstimator, DischargeStartsBelowTheLevelWithoutACurrentModule) {
    Settings s = rated_settings();
    // 8.6 V / 4 cells is 2.15 V a cell; cells at 2.10 V make 8.4 V, below that level.
    s.discharge_v = 8.6f;  // 2.15 V a cell
    Feed f(s);
    // With no current at all, float is still recognised, but no percentage can be counted.
    f.hold_float(3700, std::nullopt);
    EXPECT_EQ(f.estimator.estimate().state, State::on_float);
    EXPECT_EQ(f.estimator.estimate().charge_method, Method::unknown_no_current);
    EXPECT_FALSE(f.estimator.estimate().charge_pct);
    for (int k = 0; k < 30; ++k) f.add(std::vector<std::uint16_t>(kCells, 2100), std::nullopt);
    const Estimate& e = f.estimator.estimate();
    EXPECT_EQ(e.state, State::discharging);
    EXPECT_NE(e.rule.find("below the discharge level 8.60 V"), std::string::npos) << e.rule;
    EXPECT_FALSE(e.charge_pct);
    EXPECT_FALSE(e.runtime_s);
    EXPECT_EQ(e.charge_method, Method::unknown_no_current);
    EXPECT_EQ(e.runtime_method, Method::unknown_no_current);
    EXPECT_FALSE(e.low);
}

TEST(BatteryEstimator, CoulombCountIsRateAndTemperatureCorrected) {
    // After an hour at 10 A, 10 of 100 Ah are used: 90 % left. At 20 A Peukert gives 600 min ×
    // 0.5^1.2 ≈ 261 min, so an hour uses about 23 %. At 65 °F (18.3 °C) the string holds 92 Ah,
    // and 10 Ah leaves 1 - 10/92 ≈ 89.1 %.
    struct Case {
        const char* name;
        double current_a;
        std::optional<double> temperature_c;
        double charge_pct;  // after an hour
    } cases[] = {
        {"at the rated current an hour is a tenth", 10.0, std::nullopt, 90.0},
        {"at twice the rated current Peukert shortens the time to 261 min", 20.0, std::nullopt,
         100.0 * (1.0 - 60.0 / (600.0 * std::pow(0.5, 1.2)))},
        {"at 65 degF the string gives 0.920 of it", 10.0, (65.0 - 32.0) * 5.0 / 9.0, 100.0 * (1.0 - 1.0 / 9.2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feed f(rated_settings());
        f.hold_float(3700);
        // Samples are built by hand, not through Feed::add, so each can carry temperature_c; t_ms
        // advances in the same way.
        for (int k = 0; k < 180; ++k) {
            Sample s;
            s.t_ms = f.t_ms;
            s.wall_ms = kWallStartMs + f.t_ms;
            s.cell_mv.assign(kCells, 2040);
            s.current_a = c.current_a;
            s.temperature_c = c.temperature_c;
            f.t_ms += kRoundMs;
            f.estimator.add(s);
        }
        const Estimate& e = f.estimator.estimate();
        EXPECT_EQ(e.charge_method, Method::coulomb_voltage);
        ASSERT_TRUE(e.charge_pct);
        EXPECT_NEAR(*e.charge_pct, c.charge_pct, 0.05);
        EXPECT_NEAR(f.estimator.ah_out(), c.current_a, 0.01);
        // On the plateau the rating alone gives the time left.
        EXPECT_EQ(e.runtime_method, Method::rating_only);
        // The expected runtime is the Peukert runtime at this current times the fraction of charge
        // left, scaled by 0.920 when a temperature was given.
        EXPECT_NEAR(*e.runtime_s / *peukert_runtime_s(rated_settings().rating, c.current_a),
                    c.charge_pct / 100.0 * (c.temperature_c ? 0.920 : 1.0), 1e-3);
    }
}

TEST(BatteryEstimator, PeukertStepFromTheRatedPoint) {
    Rating r = rated_settings().rating;
    // At 40 A: 36000 × 0.25^1.2 ≈ 36000 × 0.1895 ≈ 6822 s.
    EXPECT_NEAR(*peukert_runtime_s(r, 10.0), 36000.0, 1e-6);
    EXPECT_NEAR(*peukert_runtime_s(r, 40.0), 36000.0 * std::pow(0.25, 1.2), 1e-6);
    // Capacity is current × runtime: 40 A × 10 h × 0.1895 ≈ 75.8 Ah.
    EXPECT_NEAR(*capacity_at_rate_ah(r, 40.0, std::nullopt), 40.0 * 10.0 * std::pow(0.25, 1.2), 1e-9);
    // Below the 20-hour rate the capacity stops growing.
    EXPECT_NEAR(*capacity_at_rate_ah(r, 1.0, std::nullopt), *capacity_at_rate_ah(r, 5.0, std::nullopt), 1e-9);
    // At the rated current and 40 °C, the capacity is 100 Ah times the time-adjusted factor at 40
    // °C.
    EXPECT_NEAR(*capacity_at_rate_ah(r, 10.0, 40.0), 100.0 * time_adjusted_factor(40.0).factor, 1e-9);
    // An exponent set on the rating replaces the 1.2 used so far.
    r.peukert = 1.3;
    EXPECT_NEAR(*peukert_runtime_s(r, 20.0), 36000.0 * std::pow(0.5, 1.3), 1e-6);
    // Zero current, or an empty Rating, gives no runtime at all.
    EXPECT_FALSE(peukert_runtime_s(r, 0.0));
    EXPECT_FALSE(peukert_runtime_s(Rating{}, 10.0));
}

TEST(BatteryEstimator, VoltageViewCarriesTheFallOnAndSteepensAtTheKnee) {
    VoltageTrend plateau{1.95, -0.0001, -0.0001, 300.0};
    // Both slopes are equal, so the forecast is linear: (1.95 - 1.75) / 0.0001 = 2000 s.
    EXPECT_NEAR(*voltage_runtime_s(plateau, 1.75), 2000.0, 1e-6);
    VoltageTrend knee{1.80, -0.0002, -0.0001, 300.0};  // the fall doubled over a window
    const double knee_s = *voltage_runtime_s(knee, 1.75);
    EXPECT_LT(knee_s, 250.0);
    // A fall that doubles every 300 s grows with τ = 300 / ln 2 ≈ 433 s. Integrated to 0.05 V,
    // that gives τ·ln(1 + 0.05 / (0.0002 τ)) ≈ 433 × ln 1.578 ≈ 198 s.
    EXPECT_NEAR(knee_s, 300.0 / std::log(2.0) * std::log1p(0.05 / (0.0002 * 300.0 / std::log(2.0))), 1e-6);
    // A cell already below the end voltage has 0 s left; a rising voltage gives no forecast.
    EXPECT_EQ(*voltage_runtime_s(VoltageTrend{1.74, -0.001, std::nullopt, 0.0}, 1.75), 0.0);
    EXPECT_FALSE(voltage_runtime_s(VoltageTrend{1.9, 0.0001, std::nullopt, 0.0}, 1.75));

    EXPECT_EQ(knee_weight(1.95, 1.75), 0.0);
    EXPECT_NEAR(knee_weight(1.80, 1.75), 0.5, 1e-9);
    EXPECT_EQ(knee_weight(1.70, 1.75), 1.0);
    // The blend is linear: 0.25 × 1000 + 0.75 × 200 = 400 s. With no rating runtime, the voltage
    // runtime stands alone.
    EXPECT_NEAR(*blend_runtime_s(1000.0, 200.0, 0.75), 400.0, 1e-9);
    EXPECT_EQ(*blend_runtime_s(std::nullopt, 200.0, 0.0), 200.0);
}

// A worn string: rated 100 Ah, it gives 60 Ah at 10 A. The rating is 67 %
// long; the voltages must take over at the knee and call low in time.
// A fall of a + b / (T - t): the steady plateau fall plus a dive at T.
TEST(BatteryEstimator, AFallWhoseGrowthSpeedsUpIsForecastAsADive) {
    constexpr double kA = 1e-5, kB = 0.05, kWindowS = 300.0, kDiveInS = 1000.0;  // from the latest middle
    auto fall = [&](double s) { return kA + kB / (kDiveInS - s); };  // s: seconds after the latest middle
    // The slopes are the fall at the latest middle and one and two windows earlier, negated
    // because the voltage falls. The third window lets the trend see its growth speeding up.
    VoltageTrend dive{1.85, -fall(0.0), -fall(-kWindowS), kWindowS, 0.0, -fall(-2.0 * kWindowS), kWindowS};
    // Truly left: solve a tau + b ln(T / (T - tau)) = 0.10 V.
    double lo = 0.0, hi = kDiveInS;
    // Sixty halvings of the 0–1000 s bracket find the time at which the integrated fall reaches
    // 0.10 V, far finer than the 1 % tolerance.
    for (int k = 0; k < 60; ++k) {
        const double mid = 0.5 * (lo + hi);
        (kA * mid + kB * std::log(kDiveInS / (kDiveInS - mid)) < 0.10 ? lo : hi) = mid;
    }
    const double truly_s = lo;
    const double dive_s = *voltage_runtime_s(dive, 1.75);
    EXPECT_NEAR(dive_s, truly_s, 0.01 * truly_s);
    VoltageTrend two_windows = dive;
    // Without the earliest slope, only steady growth can be assumed, and the forecast comes out
    // more than 20 % long.
    two_windows.earliest_slope_v_per_s.reset();
    EXPECT_GT(*voltage_runtime_s(two_windows, 1.75), 1.2 * truly_s);  // a steady growth sees it late

    // A growth that holds steady or slows (a power knee) is no dive: the
    // steady growth's forecast stands.
    for (double earliest : {-0.5e-4, -0.4e-4}) {  // growth 2 then 2; 2 after 1.6
        // The latest two slopes are the same in both rows, and the earliest makes the growth
        // steady or slowing. Either way the three-window forecast must equal the two-window one
        // exactly.
        VoltageTrend steady{1.85, -2e-4, -1e-4, kWindowS, 0.0, earliest, kWindowS};
        VoltageTrend no_earliest = steady;
        no_earliest.earliest_slope_v_per_s.reset();
        EXPECT_DOUBLE_EQ(*voltage_runtime_s(steady, 1.75), *voltage_runtime_s(no_earliest, 1.75)) << earliest;
    }
}

TEST(BatteryEstimator, AtTheKneeTheVoltagesTakeOverFromAWrongRating) {
    Settings s = rated_settings();
    Feed f(s);
    f.hold_float(3700);
    // The string truly lasts 6 h at 10 A against the rating's 10 h: loaded_mv reaches 1.75 V at t
    // = kTrueS.
    constexpr double kTrueS = 6.0 * 3600.0;
    std::optional<double> low_at_s;
    double rating_error_at_half = 0, error_at_95 = 0;
    for (double t = 0; t <= kTrueS; t += kRoundMs / 1000.0) {
        const double x = t / kTrueS;
        const Estimate& e = f.add(std::vector<std::uint16_t>(kCells, loaded_mv(x)), 10.0);
        ASSERT_EQ(e.state, State::discharging);
        ASSERT_TRUE(e.runtime_s) << t;
        const double left = kTrueS - t;
        // Each 20 s step moves x by about 0.00093, so at least one sample falls within 1e-3 of 0.5
        // and of 0.95. The last such sample sets the error.
        if (std::fabs(x - 0.5) < 1e-3) {
            // This is the rating's view from the used fraction alone. With 30 of 100 Ah used, it
            // would say 25200 s against 10800 s truly left.
            rating_error_at_half = std::fabs((1.0 - *f.estimator.used_fraction()) * 36000.0 - left) / left;
        }
        if (std::fabs(x - 0.95) < 1e-3) {
            EXPECT_EQ(e.runtime_method, Method::coulomb_voltage);
            error_at_95 = std::fabs(*e.runtime_s - left) / left;
        }
        if (e.low && !low_at_s) low_at_s = t;
    }
    EXPECT_GT(rating_error_at_half, 0.6) << "the rating alone is this wrong";
    EXPECT_LT(error_at_95, 0.25);
    ASSERT_TRUE(low_at_s);
    // Low must be raised at least half of runtime_low_s before the true end.
    EXPECT_GE(kTrueS - *low_at_s, s.rating.runtime_low_s / 2);
}

TEST(BatteryEstimator, ALoadShedIsFollowedWithinTwoRounds) {
    Feed f(rated_settings());
    f.hold_float(3700);
    for (int k = 0; k < 180; ++k) f.add(std::vector<std::uint16_t>(kCells, 1980), 40.0);
    const double before_s = *f.estimator.estimate().runtime_s;
    // After two rounds at half the current, the assumed current must already have followed the
    // shed. 2^1.2 ≈ 2.30.
    f.add(std::vector<std::uint16_t>(kCells, 2010), 20.0);
    const Estimate& after = f.add(std::vector<std::uint16_t>(kCells, 2010), 20.0);
    ASSERT_TRUE(after.runtime_s);
    EXPECT_NEAR(*after.assumed_current_a, 20.0, 1e-9);
    // Half the current: 2^1.2 times as long for what is left, less the two rounds.
    EXPECT_NEAR(*after.runtime_s / before_s, std::pow(2.0, 1.2), 0.02);
}

TEST(BatteryEstimator, AClockStepBackCountsNothingAndTheEstimateCarriesOn) {
    Feed f(rated_settings());
    f.hold_float(3700);
    constexpr double kTrueS = 6.0 * 3600.0;
    double t = 0;
    for (; t < 0.5 * kTrueS; t += kRoundMs / 1000.0) f.add(std::vector<std::uint16_t>(kCells, loaded_mv(t / kTrueS)), 10.0);
    const double ah = f.estimator.ah_out();
    // Moving t_ms alone makes both stamps of the next sample an hour earlier than the last
    // sample's.
    f.t_ms -= 3600 * 1000;
    // This sample repeats the voltage at t without advancing t, and must add nothing to ah_out.
    f.add(std::vector<std::uint16_t>(kCells, loaded_mv(t / kTrueS)), 10.0);
    EXPECT_EQ(f.estimator.ah_out(), ah);
    // The curve goes on from t while the stamps run an hour behind. Near 97 %, the forecast must
    // still fall within 25 % of the time truly left.
    for (; t < 0.97 * kTrueS; t += kRoundMs / 1000.0) f.add(std::vector<std::uint16_t>(kCells, loaded_mv(t / kTrueS)), 10.0);
    const Estimate& e = f.estimator.estimate();
    EXPECT_EQ(e.state, State::discharging);
    ASSERT_TRUE(e.runtime_s);
    EXPECT_NEAR(*e.runtime_s, kTrueS - t, 0.25 * (kTrueS - t));
}

TEST(BatteryEstimator, ZeroAmperesWhileTheCellsFallIsVoltageOnlyAndSaidSo) {
    Feed f(rated_settings());
    f.hold_float(3700);
    // Half an hour at 20 A with cells at loaded_mv(0.2), about 2030 mV, sets up the discharge.
    for (int k = 0; k < 90; ++k) f.add(std::vector<std::uint16_t>(kCells, loaded_mv(0.2)), 20.0);
    for (int k = 0; k < 60; ++k) {
        // Then 0 A while each cell falls 1 mV a round, from 1950 to 1891 mV over 60 rounds.
        f.add(std::vector<std::uint16_t>(kCells, static_cast<std::uint16_t>(1950 - k)), 0.0);
    }
    const Estimate& e = f.estimator.estimate();
    EXPECT_EQ(e.state, State::discharging);
    EXPECT_EQ(e.runtime_method, Method::voltage_only);
    ASSERT_TRUE(e.runtime_s);
    // 1 mV a round of 20 s, 141 mV to go: 47 min.
    EXPECT_NEAR(*e.runtime_s, 141 * 20.0, 60.0);
    EXPECT_NE(e.note.find("reads 0.0 A while the cells fall"), std::string::npos) << e.note;
    // A current reading of 0 A gives no assumed current.
    EXPECT_FALSE(e.assumed_current_a);
}

TEST(BatteryEstimator, TheFirstCellIsTheWeakOne) {
    Feed f(rated_settings());
    f.hold_float(3700);
    constexpr double kTrueS = 6.0 * 3600.0;
    for (double t = 0; t <= 0.9 * kTrueS; t += kRoundMs / 1000.0) {
        const double x = t / kTrueS;
        // The third cell runs through the curve faster and reaches 1.75 V at 0.93 of the true
        // time; the others reach it at 1.
        f.add({loaded_mv(x), loaded_mv(x), loaded_mv(x / 0.93), loaded_mv(x)}, 10.0);
    }
    const Estimate& e = f.estimator.estimate();
    ASSERT_TRUE(e.first_cell);
    // first_cell counts from 1: the third entry of the vector is cell 3.
    EXPECT_EQ(*e.first_cell, 3);
    // At 0.9 of 21600 s, the weak cell has 0.03 × 21600 = 648 s left.
    const double left = 0.93 * kTrueS - 0.9 * kTrueS;
    EXPECT_NEAR(*e.first_cell_runtime_s, left, 0.3 * left);
    EXPECT_LT(*e.first_cell_runtime_s, *e.runtime_s);
}

// A cell whose acid runs out dives logarithmically, steeper than a fall
// that grows by a steady factor; its end must still be seen in time.
TEST(BatteryEstimator, AWeakCellsLogarithmicDiveIsSeenBeforeItsEnd) {
    Feed f(rated_settings());
    f.round_ms = 2'000;  // a short string's round: enough readings to see a dive's growth
    f.hold_float(3700);
    constexpr double kTrueS = 3.0 * 3600.0;
    constexpr double kWeakShare = 0.8;
    auto cell_mv = [](double x) {  // at 1.75 V when x reaches 1, the dive headed just past it
        // knee runs from 0 at x = 0 to 1 at x = 1, where the cell reads 2.01 - 0.08 - 0.18 = 1.75
        // V. The logarithm would diverge at x = 1/0.985, and min holds x at 1 so the value stays
        // finite.
        const double knee = std::log1p(-0.985 * std::min(x, 1.0)) / std::log1p(-0.985);
        return static_cast<std::uint16_t>(std::lround(1000.0 * (2.01 - 0.08 * x - 0.18 * knee)));
    };
    const double at_s = 0.75 * kTrueS;
    for (double t = 0; t <= at_s; t += f.round_ms / 1000.0) {
        const double x = t / kTrueS;
        f.add({cell_mv(x), cell_mv(x), cell_mv(x / kWeakShare), cell_mv(x)}, 28.0);
    }
    const Estimate& e = f.estimator.estimate();
    ASSERT_TRUE(e.first_cell);
    EXPECT_EQ(*e.first_cell, 3);
    // The weak cell takes x / 0.8, so it ends at 0.8 × 10800 = 8640 s. Fed to 0.75 × 10800 = 8100
    // s, it has 540 s left.
    const double left = kWeakShare * kTrueS - at_s;
    EXPECT_NEAR(*e.first_cell_runtime_s, left, 0.25 * left);
}

TEST(BatteryEstimator, WithoutARatingTheFiguresSaySo) {
    Settings s = rated_settings();
    // With an empty Rating, both figures are unknown_no_rating, even though the current is known.
    s.rating = Rating{};
    Feed f(s);
    f.hold_float(3700);
    const Estimate& e = f.add(std::vector<std::uint16_t>(kCells, 2000), 20.0);
    EXPECT_EQ(e.state, State::discharging);
    EXPECT_EQ(e.charge_method, Method::unknown_no_rating);
    EXPECT_EQ(e.runtime_method, Method::unknown_no_rating);
    EXPECT_FALSE(e.charge_pct);
    EXPECT_FALSE(e.runtime_s);
}

TEST(BatteryEstimator, CheckNamesTheSettingThatIsWrong) {
    // No rating at all is accepted; a partial or out-of-range rating names its option. The float
    // per cell is 9.08 V / 4 = 2.27 V. Without float_v, end_v is checked against any float voltage
    // instead. A Peukert exponent must lie between 1 and 1.8.
    struct Case {
        const char* name;
        std::function<void(Settings&)> change;
        std::string said;  // empty: accepted
    } cases[] = {
        {"a complete rating", [](Settings&) {}, ""},
        {"no rating at all", [](Settings& s) { s.rating = Rating{}; }, ""},
        {"0 Ah", [](Settings& s) { s.rating.rated_ah = 0.0; }, "--rated-ah 0 must be above 0"},
        {"Ah without minutes", [](Settings& s) { s.rating.rated_minutes.reset(); }, "--rated-minutes is missing"},
        {"negative minutes", [](Settings& s) { s.rating.rated_minutes = -5.0; }, "--rated-minutes -5 must be above 0"},
        {"end above float", [](Settings& s) { s.rating.end_v = 2.4; },
         "--end-v 2.4 is above the float voltage per cell (2.27 V)"},
        {"end above any float", [](Settings& s) { s.float_v.reset(); s.rating.end_v = 2.3; },
         "--end-v 2.3 is above any float voltage per cell"},
        {"end in volts per string", [](Settings& s) { s.rating.end_v = 0.2; }, "--end-v 0.2 is no lead-acid end voltage"},
        {"Peukert below 1", [](Settings& s) { s.rating.peukert = 0.9; }, "--peukert 0.9 lies outside 1 to 1.8"},
        {"negative low", [](Settings& s) { s.rating.runtime_low_s = -1.0; }, "--runtime-low-s -1 lies outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = rated_settings();
        c.change(s);
        // check gives no value for usable settings. Otherwise it returns a message, which must
        // begin with the expected text (rfind at 0).
        const std::optional<std::string> said = check(s);
        if (c.said.empty()) {
            EXPECT_FALSE(said) << *said;
        } else {
            ASSERT_TRUE(said);
            EXPECT_EQ(said->rfind(c.said, 0), 0u) << *said;
        }
    }
}

TEST(TemperatureFactors, PublishedPointsAndTheLineBeyondThem) {
    // c converts °F to °C: 60 °F is 15.56 °C, 65 °F 18.33 °C, 85 °F 29.44 °C and 90 °F 32.22 °C.
    auto c = [](double f) { return (f - 32.0) * 5.0 / 9.0; };
    // Outside the points, each factor follows the nearest segment. 5 °C extends the 60–65 °F line
    // and 40 °C the 85–90 °F line. At -30 °C the line is followed only to -10 °C, and bounded
    // marks that.
    struct Case {
        double celsius;
        double rate, time;
        bool extrapolated, bounded;
    } cases[] = {
        {c(60), 1.110, 0.882, false, false},
        {c(65), 1.080, 0.920, false, false},
        {25.0, 1.000, 1.000, false, false},
        {c(90), 0.940, 1.065, false, false},
        // 5 degC: 10.56 degC below 60 degF, along the 60-65 degF line.
        {5.0, 1.110 + 0.030 / (c(65) - c(60)) * (c(60) - 5.0), 0.882 - 0.038 / (c(65) - c(60)) * (c(60) - 5.0), true,
         false},
        {40.0, 0.940 - 0.020 / (c(90) - c(85)) * (40.0 - c(90)), 1.065 + 0.025 / (c(90) - c(85)) * (40.0 - c(90)), true,
         false},
        {-30.0, 1.110 + 0.030 / (c(65) - c(60)) * (c(60) + 10.0), 0.882 - 0.038 / (c(65) - c(60)) * (c(60) + 10.0),
         true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.celsius);
        const TemperatureFactor rate = rate_adjusted_factor(k.celsius);
        const TemperatureFactor time = time_adjusted_factor(k.celsius);
        EXPECT_NEAR(rate.factor, k.rate, 1e-9);
        EXPECT_NEAR(time.factor, k.time, 1e-9);
        // Only the rate factor's extrapolated flag and the time factor's bounded flag are checked.
        EXPECT_EQ(rate.extrapolated, k.extrapolated);
        EXPECT_EQ(time.bounded, k.bounded);
    }
}

}  // namespace
}  // namespace battery_estimator
