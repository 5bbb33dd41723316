#pragma once

// How much a lead-acid string gives at its temperature against 25 degC, the
// two published forms of the capacity test's correction (IEEE 450 / IEEE
// 485, as makers' manuals quote them, tabulated from 60 degF to 90 degF).
//
// Rate-adjusted factor (1.110 at 60 degF ... 0.940 at 90 degF): a cold
// string is tested at the rated current divided by it.
// Time-adjusted factor (0.882 at 60 degF ... 1.065 at 90 degF): the time a
// string lasts at a set current, relative to 25 degC; the capacity test's
// rated time is multiplied by it, and the estimator scales the Ah a string
// can give by it.
//
// Beyond the table each factor is extended along the straight line through
// its two outermost points on that side (capacity changes nearly linearly
// with temperature there), and bounded at kFactorLeastC / kFactorMostC,
// outside which a reading is no cell temperature to correct for.

namespace battery_estimator {

constexpr double kFactorReferenceC = 25.0;
// The published points' range: 60 degF and 90 degF.
constexpr double kTableLeastC = 15.6;
constexpr double kTableMostC = 32.2;
// The extension stops here (the factors of an electrolyte near freezing and
// of a cell that hot are no straight line).
constexpr double kFactorLeastC = -10.0;
constexpr double kFactorMostC = 50.0;

struct TemperatureFactor {
    double factor = 1.0;
    bool extrapolated = false;  // beyond the published points
    bool bounded = false;       // beyond kFactorLeastC / kFactorMostC: the bound's factor used
};

// The rate-adjusted factor at `celsius`: linear between the published points.
TemperatureFactor rate_adjusted_factor(double celsius);

// The time-adjusted factor at `celsius`: linear between the published points.
TemperatureFactor time_adjusted_factor(double celsius);

}  // namespace battery_estimator
