/*
 * Reads the two temperature-correction tables, whose points are stored in Fahrenheit and converted
 * to Celsius for each comparison. A reading is first clamped to the bounds. Outside the table it
 * is carried along the outermost segment; inside, it takes the first segment whose upper point
 * lies at or above it.
 */
#include "temperature_factors.h"

#include <algorithm>
#include <iterator>

namespace battery_estimator {
namespace {

struct FactorPoint {
    double fahrenheit;
    double factor;
};

// 77 degF is 25 degC: 1 by definition in both tables.
constexpr FactorPoint kRateAdjusted[] = {
    {60, 1.110}, {65, 1.080}, {70, 1.040}, {75, 1.011}, {77, 1.000},
    {80, 0.980}, {85, 0.960}, {90, 0.940},
};
constexpr FactorPoint kTimeAdjusted[] = {
    {60, 0.882}, {65, 0.920}, {70, 0.955}, {75, 0.986}, {77, 1.000},
    {80, 1.011}, {85, 1.040}, {90, 1.065},
};

double celsius_of(double fahrenheit) { return (fahrenheit - 32.0) * 5.0 / 9.0; }

double line(const FactorPoint& p, const FactorPoint& q, double celsius) {
    const double pc = celsius_of(p.fahrenheit);
    const double qc = celsius_of(q.fahrenheit);
    // Between 65 degF (18.33 degC) and 70 degF (21.11 degC), the rate-adjusted factor at 20 degC
    // is 1.080 - 0.040 x 1.667 / 2.778 = 1.056.
    return p.factor + (q.factor - p.factor) * (celsius - pc) / (qc - pc);
}

template <std::size_t N>
TemperatureFactor lookup(const FactorPoint (&table)[N], double celsius) {
    TemperatureFactor r;
    // Taken from the unclamped reading, so 60 degC is flagged bounded and extrapolated and gets
    // the factor at 50 degC.
    r.bounded = celsius < kFactorLeastC || celsius > kFactorMostC;
    const double c = std::clamp(celsius, kFactorLeastC, kFactorMostC);
    const FactorPoint* first = std::begin(table);
    const FactorPoint* last = std::end(table) - 1;
    if (c < celsius_of(first->fahrenheit)) {
        r.extrapolated = true;
        // At -10 degC the time-adjusted line through 60 and 65 degF gives 0.882 - 0.0137 x 25.56 =
        // 0.532.
        r.factor = line(first[0], first[1], c);
        return r;
    }
    if (c > celsius_of(last->fahrenheit)) {
        r.extrapolated = true;
        r.factor = line(last[-1], last[0], c);
        return r;
    }
    for (const FactorPoint* p = first; p != last; ++p) {
        if (c <= celsius_of(p[1].fahrenheit)) {
            r.factor = line(p[0], p[1], c);
            return r;
        }
    }
    // Only a NaN reading gets here, since it fails every comparison; it receives the last point's
    // factor.
    r.factor = last->factor;
    return r;
}

}  // namespace

TemperatureFactor rate_adjusted_factor(double celsius) { return lookup(kRateAdjusted, celsius); }

TemperatureFactor time_adjusted_factor(double celsius) { return lookup(kTimeAdjusted, celsius); }

}  // namespace battery_estimator
