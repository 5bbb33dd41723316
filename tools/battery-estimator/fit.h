#pragma once

// The rating that best explains a string's recorded discharges: its Peukert
// exponent and its effective capacity at the rated time, so that the runtime
// estimate can follow what this string did rather than only its datasheet.
//
// The model is the estimator's: from full at a steady current I the string
// lasts rated_minutes x (I_rated / I)^peukert to the end voltage, at 25 degC,
// with I_rated = rated_ah x 60 / rated_minutes. Each discharge's minutes are
// brought to 25 degC with the estimator's own capacity factor first.

#include <optional>
#include <vector>

#include "rating.h"

namespace battery_estimator {

// One discharge that reached the end voltage, from full.
struct FitDischarge {
    double mean_current_a;                // to the end voltage
    double minutes_to_end_v;
    std::optional<double> temperature_c;  // at its start; none: 25 degC
};

struct RuntimeFit {
    double rated_ah;       // the effective capacity at rated_minutes
    double rated_minutes;  // the base rating's, or the discharges' typical length without one
    double peukert;        // fitted when the rates differ enough, else the base's
    double rms_error_pct;  // of the minutes the fit gives against those recorded
    int discharges;        // used
};

// The exponent is fitted only when the discharges' currents span at least
// this ratio; with less (one discharge, or all at one rate) it is the base's.
constexpr double kFitLeastRateSpread = 1.2;
// A fitted exponent is kept within what lead-acid cells show.
constexpr double kFitLeastPeukert = 1.0;
constexpr double kFitMostPeukert = 1.6;

// Nothing when no discharge has a positive finite current and duration.
// `base` gives the rated minutes (when set) and the exponent used when it
// cannot be fitted; its end voltage and the rest are the caller's.
std::optional<RuntimeFit> fit_runtime(const std::vector<FitDischarge>& discharges, const Rating& base);

}  // namespace battery_estimator
