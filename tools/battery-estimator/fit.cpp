#include "fit.h"

#include <algorithm>
#include <cmath>

#include "estimator.h"

namespace battery_estimator {
namespace {

constexpr double kReferenceC = 25.0;
constexpr double kMinutesPerHour = 60.0;

struct Point {
    double x;  // ln current
    double y;  // ln minutes at 25 degC
};

// How much more (above 1) the string gives at `temperature_c` than at 25
// degC, by the estimator's capacity model; 1 when it cannot say.
double temperature_factor(const Rating& base, double current_a, std::optional<double> temperature_c) {
    if (!temperature_c) return 1.0;
    const std::optional<double> there = capacity_at_rate_ah(base, current_a, temperature_c);
    const std::optional<double> reference = capacity_at_rate_ah(base, current_a, kReferenceC);
    if (!there || !reference || !(*there > 0) || !(*reference > 0)) return 1.0;
    return *there / *reference;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

std::optional<RuntimeFit> fit_runtime(const std::vector<FitDischarge>& discharges, const Rating& base) {
    std::vector<Point> points;
    std::vector<double> minutes;
    for (const FitDischarge& d : discharges) {
        if (!std::isfinite(d.mean_current_a) || !std::isfinite(d.minutes_to_end_v) ||
            !(d.mean_current_a > 0) || !(d.minutes_to_end_v > 0)) {
            continue;
        }
        const double at_25 = d.minutes_to_end_v / temperature_factor(base, d.mean_current_a, d.temperature_c);
        points.push_back({std::log(d.mean_current_a), std::log(at_25)});
        minutes.push_back(at_25);
    }
    if (points.empty()) return std::nullopt;
    const double n = static_cast<double>(points.size());

    double mean_x = 0, mean_y = 0, low_x = points.front().x, high_x = points.front().x;
    for (const Point& p : points) {
        mean_x += p.x / n;
        mean_y += p.y / n;
        low_x = std::min(low_x, p.x);
        high_x = std::max(high_x, p.x);
    }
    // ln t = a - k ln I: a least-squares line when the rates differ enough.
    double k = base.peukert;
    if (high_x - low_x >= std::log(kFitLeastRateSpread)) {
        double sxy = 0, sxx = 0;
        for (const Point& p : points) {
            sxy += (p.x - mean_x) * (p.y - mean_y);
            sxx += (p.x - mean_x) * (p.x - mean_x);
        }
        k = std::clamp(-sxy / sxx, kFitLeastPeukert, kFitMostPeukert);
    }
    const double a = mean_y + k * mean_x;  // the best intercept for this k

    RuntimeFit fit{};
    fit.peukert = k;
    fit.rated_minutes = base.rated_minutes && *base.rated_minutes > 0 ? *base.rated_minutes
                                                                       : std::round(median(minutes));
    // The current that lasts rated_minutes, and so the capacity it delivers.
    const double rated_current_a = std::exp((a - std::log(fit.rated_minutes)) / k);
    fit.rated_ah = rated_current_a * fit.rated_minutes / kMinutesPerHour;
    double squares = 0;
    for (const Point& p : points) {
        const double error = std::exp(a - k * p.x - p.y) - 1.0;
        squares += error * error;
    }
    fit.rms_error_pct = std::sqrt(squares / n) * 100.0;
    fit.discharges = static_cast<int>(points.size());
    return fit;
}

}  // namespace battery_estimator
