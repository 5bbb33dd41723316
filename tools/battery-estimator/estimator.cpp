#include "estimator.h"

namespace battery_estimator {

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

Estimator::Estimator(const Settings& settings) : settings_(settings) {}

// Placeholder until the estimator proper lands: says nothing it does not know.
const Estimate& Estimator::add(const Sample&) { return estimate_; }

std::optional<double> peukert_runtime_s(const Rating&, double) { return std::nullopt; }

std::optional<double> capacity_at_rate_ah(const Rating&, double, std::optional<double>) {
    return std::nullopt;
}

}  // namespace battery_estimator
