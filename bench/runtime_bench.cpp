// How good the battery estimator's runtime is, on discharges it did not
// come from: a synthetic string whose Peukert exponent grows with the rate,
// with one weak cell and two shapes of knee, run at the 1-hour and the
// 3-hour rate. The estimator is given only what a datasheet gives (the
// 10-hour label, the default exponent), then a fit on one earlier discharge
// at the other rate. Prints predicted against truly left at 50/75/90 % of
// the time to the end voltage, the first cell at 75 %, the low-battery lead,
// and the estimator's CPU per record at 240 cells. Exit 1 when a target is
// missed. Not a test: scripts/bench-runtime runs it.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "estimator.h"
#include "fit.h"

namespace {

using battery_estimator::Estimate;
using battery_estimator::Estimator;
using battery_estimator::Rating;
using battery_estimator::Sample;
using battery_estimator::Settings;
using battery_estimator::State;

// The label: 100 Ah at the 10-hour rate to 1.75 V a cell.
constexpr double kLabelAh = 100.0;
constexpr double kLabelMinutes = 600.0;
constexpr double kEndV = 1.75;
constexpr double kFloatCellV = 2.27;
// The true string: its exponent grows with the rate, k(I) = 1.10 + 0.05 ln(I / I10),
// so it gives 85 Ah at the 3-hour and 69 Ah at the 1-hour rate when new.
constexpr double kExponentAtI10 = 1.10;
constexpr double kExponentGrowth = 0.05;
constexpr double kWeakCell = 0.80; // the weak cell's share of the others'
constexpr int kWeakCellIndex = 6;  // cell 7
constexpr double kOneHourA = 68.6;
constexpr double kThreeHourA = 28.4;
constexpr double kRuntimeLowS = 300.0;
// A round of 24 cells at 9600 baud; of 240 cells.
constexpr double kRoundS24 = 1.8;
constexpr double kRoundS240 = 17.8;

// Seconds a new, healthy cell of the true string lasts to end_v at `current_a`.
double true_life_s(double current_a) {
    const double i10 = kLabelAh * 60.0 / kLabelMinutes;
    const double l = std::log(current_a / i10);
    return kLabelMinutes * 60.0 * std::exp(-(kExponentAtI10 + kExponentGrowth * l) * l);
}

// Two shapes of knee, so that the voltage view is not judged on one curve:
// a power of the depth, and the steeper logarithmic dive of a cell whose
// acid is spent.
enum class Knee { power, logarithmic };
const char* knee_name(Knee k) { return k == Knee::power ? "power knee" : "log knee"; }

// A loaded cell at depth x (1: at end_v): a plateau lowered by the load's
// drop, a slow fall, the knee, and the dip of the first minutes.
double cell_volts(Knee shape, double x, double current_a, double t_s) {
    const double plateau = 2.06 - 0.0017 * current_a;
    const double fall = 0.08;
    const double knee = plateau - fall - kEndV;
    const double d = std::max(x, 0.0);
    constexpr double kLogDepth = 0.985;  // where the logarithmic dive is headed
    const double shape_at = shape == Knee::power ? std::pow(d, 8.0)
                                                 : std::log1p(-kLogDepth * std::min(d, 1.0)) / std::log1p(-kLogDepth) +
                                                       std::max(d - 1.0, 0.0) * 20.0;
    const double v = plateau - fall * x - knee * shape_at - 0.03 * std::exp(-t_s / 180.0);
    return std::max(v, 0.8);
}

struct Record {
    double t_s;
    std::vector<std::uint16_t> cell_mv;
};

struct Discharge {
    double current_a;
    double round_s;
    std::vector<Record> float_before;  // two hours on float: full
    std::vector<Record> records;       // from the discharge's start to past end_v
    double end_s = 0;                  // the string (the cells' mean) reaches end_v
    double first_cell_end_s = 0;       // the first cell does
    int first_cell = 0;                // 1-based
};

Discharge make_discharge(Knee shape, double current_a, int cells, double round_s, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise_mv(-1, 1);
    Discharge d;
    d.current_a = current_a;
    d.round_s = round_s;
    for (double t = -2.2 * 3600.0; t < 0; t += 60.0) {
        d.float_before.push_back({t, std::vector<std::uint16_t>(cells, static_cast<std::uint16_t>(kFloatCellV * 1000))});
    }
    const double life_s = true_life_s(current_a);
    std::optional<double> end_s, first_s;
    for (double t = 0;; t += round_s) {
        Record r{t, {}};
        double sum = 0;
        for (int c = 0; c < cells; ++c) {
            const double share = c == kWeakCellIndex ? kWeakCell : 1.0;
            const double v = cell_volts(shape, t / (life_s * share), current_a, t);
            const int mv = static_cast<int>(std::lround(v * 1000.0)) + noise_mv(random);
            r.cell_mv.push_back(static_cast<std::uint16_t>(mv));
            sum += mv / 1000.0;
            if (!first_s && mv / 1000.0 <= kEndV) {
                first_s = t;
                d.first_cell = c + 1;
            }
        }
        d.records.push_back(std::move(r));
        if (!end_s && sum / cells <= kEndV) end_s = t;
        if (end_s && t > *end_s + 120.0) break;
    }
    d.end_s = *end_s;
    d.first_cell_end_s = *first_s;
    return d;
}

Settings settings_for(const Rating& rating, int cells) {
    Settings s;
    s.rating = rating;
    s.cells = cells;
    s.float_v = static_cast<float>(kFloatCellV * cells);
    s.current_signed = true;
    return s;
}

Sample sample_of(const Record& r, std::optional<double> current_a) {
    Sample s;
    s.t_ms = static_cast<std::int64_t>(std::llround(r.t_s * 1000.0));
    s.wall_ms = s.t_ms;
    s.cell_mv = r.cell_mv;
    s.current_a = current_a;
    s.temperature_c = 25.0;
    return s;
}

struct Outcome {
    double error_pct[3] = {};  // at 50, 75, 90 % elapsed
    double first_cell_error_pct = 0;
    int first_cell = 0;
    std::optional<double> low_lead_s;
    std::string methods;  // at 50/75/90 %
};

Outcome replay(const Discharge& d, const Rating& rating) {
    const int cells = static_cast<int>(d.records.front().cell_mv.size());
    Estimator e(settings_for(rating, cells));
    for (const Record& r : d.float_before) e.add(sample_of(r, 0.1));
    const double at[] = {0.50, 0.75, 0.90};
    Outcome o;
    int next = 0;
    for (const Record& r : d.records) {
        const Estimate& est = e.add(sample_of(r, d.current_a));
        if (est.low && !o.low_lead_s) o.low_lead_s = d.end_s - r.t_s;
        if (next < 3 && r.t_s >= at[next] * d.end_s) {
            const double left = d.end_s - r.t_s;
            o.error_pct[next] = est.runtime_s ? 100.0 * (*est.runtime_s - left) / left : NAN;
            o.methods += std::string(next ? "/" : "") + battery_estimator::method_text(est.runtime_method);
            if (next == 1) {
                const double cell_left = d.first_cell_end_s - r.t_s;
                o.first_cell = est.first_cell.value_or(0);
                o.first_cell_error_pct =
                    est.first_cell_runtime_s ? 100.0 * (*est.first_cell_runtime_s - cell_left) / cell_left : NAN;
            }
            ++next;
        }
    }
    return o;
}

bool within(double v, double limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

double cpu_us_per_record(const Discharge& d, const Rating& rating) {
    const int cells = static_cast<int>(d.records.front().cell_mv.size());
    Estimator e(settings_for(rating, cells));
    for (const Record& r : d.float_before) e.add(sample_of(r, 0.1));
    std::vector<Sample> samples;
    samples.reserve(d.records.size());
    for (const Record& r : d.records) samples.push_back(sample_of(r, d.current_a));
    const auto start = std::chrono::steady_clock::now();
    double sink = 0;
    for (const Sample& s : samples) sink += e.add(s).runtime_s.value_or(0.0);
    const auto end = std::chrono::steady_clock::now();
    if (sink < 0) std::puts("");
    return std::chrono::duration<double, std::micro>(end - start).count() / samples.size();
}

}  // namespace

int main() {
    Rating label;
    label.rated_ah = kLabelAh;
    label.rated_minutes = kLabelMinutes;
    label.end_v = kEndV;
    label.runtime_low_s = kRuntimeLowS;

    bool met = true;
    std::printf("24 cells, label %.0f Ah / %.0f min to %.2f V, Peukert %.2f; cell %d at %.0f %% of the others\n\n",
                kLabelAh, kLabelMinutes, kEndV, label.peukert, kWeakCellIndex + 1, kWeakCell * 100);
    std::printf("%-24s %-13s %8s %8s %8s %8s %8s %8s %9s  %s\n", "case", "rating", "to end", "at 50%", "at 75%",
                "at 90%", "cell@75", "first", "low lead", "methods at 50/75/90 %");
    for (Knee shape : {Knee::power, Knee::logarithmic}) {
        const Discharge one_hour = make_discharge(shape, kOneHourA, 24, kRoundS24, 1);
        const Discharge three_hour = make_discharge(shape, kThreeHourA, 24, kRoundS24, 2);
        struct Case {
            const char* rate;
            const Discharge* discharge;
            const Discharge* earlier;  // the fit's discharge, at the other rate
        } cases[] = {{"1-hour", &one_hour, &three_hour}, {"3-hour", &three_hour, &one_hour}};
        for (const Case& c : cases) {
            const Discharge& d = *c.discharge;
            battery_estimator::FitDischarge earlier{c.earlier->current_a, c.earlier->end_s / 60.0, 25.0};
            const std::optional<battery_estimator::RuntimeFit> fit = battery_estimator::fit_runtime({earlier}, label);
            Rating fitted = label;
            if (fit) {
                fitted.rated_ah = fit->rated_ah;
                fitted.rated_minutes = fit->rated_minutes;
                fitted.peukert = fit->peukert;
            }
            const std::string name = std::string(c.rate) + ", " + knee_name(shape);
            for (int fitted_run = 0; fitted_run < 2; ++fitted_run) {
                const Outcome o = replay(d, fitted_run ? fitted : label);
                const bool ok = fitted_run ? within(o.error_pct[0], 10.0)
                                           : within(o.error_pct[0], 20.0) && within(o.error_pct[1], 20.0) &&
                                                 within(o.error_pct[2], 25.0) && within(o.first_cell_error_pct, 25.0);
                const bool low_ok = o.low_lead_s && *o.low_lead_s >= kRuntimeLowS / 2;
                met = met && ok && low_ok;
                std::printf("%-24s %-13s %5.1fmin %+7.1f%% %+7.1f%% %+7.1f%% %+7.1f%% %8s %7.0f s  %s%s\n",
                            name.c_str(), fitted_run ? "fit" : "label only", d.end_s / 60.0, o.error_pct[0],
                            o.error_pct[1], o.error_pct[2], o.first_cell_error_pct,
                            ("cell " + std::to_string(o.first_cell) + (o.first_cell == d.first_cell ? "" : "?")).c_str(),
                            o.low_lead_s.value_or(NAN), o.methods.c_str(), ok && low_ok ? "" : "  MISSED");
            }
            if (fit) {
                std::printf("%-24s fit on the %.1f A discharge: --rated-ah %.1f --rated-minutes %.0f --peukert %.2f\n",
                            "", c.earlier->current_a, fit->rated_ah, fit->rated_minutes, fit->peukert);
            }
        }
    }
    std::printf("\ntargets: label only within 20 %% at 50 and 75 %%, 25 %% at 90 %%, first cell 25 %% at 75 %%; "
                "fit within 10 %% at 50 %%; low lead at least %.0f s\n", kRuntimeLowS / 2);

    const Discharge big = make_discharge(Knee::power, kThreeHourA, 240, kRoundS240, 3);
    const double us = cpu_us_per_record(big, label);
    const double share_pct = 100.0 * us / (kRoundS240 * 1e6);
    std::printf("\nCPU: %.1f us a record at 240 cells over %zu records: %.4f %% of a %.1f s round (target under 5 %%)\n",
                us, big.records.size(), share_pct, kRoundS240);
    met = met && share_pct < 5.0;
    std::printf("%s\n", met ? "all targets met" : "a target was MISSED");
    return met ? 0 : 1;
}
