#include "rating.h"

namespace battery_estimator {

std::optional<double> Rating::rated_current_a() const {
    if (!rated_ah || !rated_minutes || *rated_minutes <= 0.0) return std::nullopt;
    return *rated_ah * 60.0 / *rated_minutes;
}

std::optional<std::string> check(const Settings&) { return std::nullopt; }

}  // namespace battery_estimator
