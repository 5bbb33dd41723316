// --fit-runtime: the rating that best explains the string's own discharges,
// as text whose last line is the options the runner and this tool take.

#include <cmath>
#include <string>
#include <vector>

#include "analysis_text.h"
#include "calendar.h"
#include "fit.h"
#include "history_table.h"
#include "text_format.h"

namespace balancer_history {
namespace {

constexpr double kSecondsPerMinute = 60.0;
constexpr double kSecondsPerHour = 3600.0;

// Why a discharge tells nothing of the string's capacity curve; empty when it does.
std::string left_out_because(const Discharge& d) {
    // The checks run in order and the first reason found is returned; the not_from_full text is
    // passed on as it stands.
    if (!d.not_from_full.empty()) return d.not_from_full;
    if (!d.gaps.empty()) return "records missing inside it";
    if (!d.end_v_at) return "did not reach the end voltage";
    // Both the time and the Ah to the end voltage must be positive, since the current below
    // divides by the time. The form !(x > 0) also rejects NaN.
    if (d.since_start_s(*d.end_v_at) <= 0 || !(d.ah_to_end_v > 0)) return "no current to the end voltage";
    return "";
}

}  // namespace

// Requires o.estimator, base.end_v and base.rated_ah to be set, since all three are dereferenced.
// The discharge lines are gathered first, so nothing is written and false is returned when
// fit_runtime finds no fit.
bool write_runtime_fit(std::ostream& out, const Analysis& a, const RunInfo& info) {
    const AnalysisOptions& o = info.options;
    const battery_estimator::Rating& base = o.estimator->rating;
    std::vector<battery_estimator::FitDischarge> used;
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < a.discharges.size(); ++k) {
        const Discharge& d = a.discharges[k];
        const std::string head = "  discharge " + std::to_string(k + 1) + ", " + timestamp_text(d.recorded(d.start));
        if (const std::string why = left_out_because(d); !why.empty()) {
            lines.push_back(head + ": left out (" + why + ")");
            continue;
        }
        const double seconds = static_cast<double>(d.since_start_s(*d.end_v_at));
        // The mean current is the Ah to the end voltage times 3600 over the seconds taken: 10 Ah
        // in 1800 s gives 20 A.
        const double current = d.ah_to_end_v * kSecondsPerHour / seconds;
        std::optional<double> temperature;
        if (d.start_temperature_c) temperature = *d.start_temperature_c;
        // The temperature stays empty when none was recorded; the line below then reports 25 °C as
        // assumed.
        used.push_back({current, seconds / kSecondsPerMinute, temperature});
        lines.push_back(head + ": " + fixed(current, 1) + " A for " + fixed(seconds / kSecondsPerMinute, 1) +
                        " min to " + number_text(static_cast<float>(*base.end_v)) + " V/cell, " +
                        (temperature ? fixed(*temperature, 1) + " \xC2\xB0" "C" : std::string("25 \xC2\xB0" "C assumed")));
    }
    const std::optional<battery_estimator::RuntimeFit> fit = battery_estimator::fit_runtime(used, base);
    if (!fit) return false;
    out << "Runtime fit: " << fit->discharges << " of " << a.discharges.size()
        << (a.discharges.size() == 1 ? " discharge" : " discharges")
        << " from full to the end voltage, minutes brought to 25 \xC2\xB0" "C by the estimator's capacity factor\n";
    for (const std::string& line : lines) out << line << '\n';
    // The exponent is fitted only over rates that differ enough to show it.
    double low = 0, high = 0;
    // low starts at 0, which marks it as unset, and takes the first current as its first value.
    // Currents of 20, 10 and 40 A give low 10 and high 40, so the exponent counts as fitted when
    // 40 >= 10 * kFitLeastRateSpread.
    for (const auto& d : used) {
        low = low == 0 ? d.mean_current_a : std::min(low, d.mean_current_a);
        high = std::max(high, d.mean_current_a);
    }
    const bool exponent_fitted = high >= low * battery_estimator::kFitLeastRateSpread;
    out << "Fitted: " << fixed(fit->rated_ah, 1) << " Ah in " << fixed(fit->rated_minutes, 0) << " min to "
        << number_text(static_cast<float>(*base.end_v)) << " V/cell (given " << fixed(*base.rated_ah, 1)
        << " Ah), Peukert " << fixed(fit->peukert, 2)
        << (exponent_fitted ? " (given " + fixed(base.peukert, 2) + ")"
                            : " (given: the rates are too alike to fit an exponent)")
        << "; the fit's minutes are " << fixed(fit->rms_error_pct, 1) << " % off those recorded (rms)\n";
    // Uses the same rounding as the Fitted line, so the options reproduce the figures printed
    // above them.
    out << "--rated-ah " << fixed(fit->rated_ah, 1) << " --rated-minutes " << fixed(fit->rated_minutes, 0)
        << " --end-v " << number_text(static_cast<float>(*base.end_v)) << " --peukert " << fixed(fit->peukert, 2)
        << '\n';
    return true;
}

}  // namespace balancer_history
