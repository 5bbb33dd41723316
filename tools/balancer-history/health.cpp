#include "health.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "balancer/record_view.h"

namespace balancer_history {
namespace {

float resistance_of(std::uint16_t raw) { return record_view::resistance_from_raw(raw); }

std::optional<float> median_of(std::vector<float> values) {
    if (values.empty()) return std::nullopt;
    const std::size_t n = values.size();
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), middle, values.end());
    const double upper = *middle;
    if (n % 2 == 1) return static_cast<float>(upper);
    const double lower = *std::max_element(values.begin(), middle);
    return static_cast<float>((lower + upper) / 2);
}

// A change in percent, rounded to the 0.1 shown: what is shown is what is judged.
std::optional<double> change_pct(std::optional<float> now, std::optional<float> reference) {
    if (!now || !reference || !(*reference > 0.0f)) return std::nullopt;
    const double pct = (double{*now} / double{*reference} - 1.0) * 100.0;
    return std::round(pct * 10.0) / 10.0;
}

}  // namespace

const char* verdict_text(Verdict verdict) {
    switch (verdict) {
        case Verdict::replace: return "replace";
        case Verdict::watch: return "watch";
        case Verdict::ok: return "ok";
        case Verdict::no_reading: return "no reading";
    }
    return "no reading";
}

bool HealthResult::any_replace() const {
    return std::any_of(ranked.begin(), ranked.end(),
                       [](const CellHealth& c) { return c.verdict == Verdict::replace; });
}

void FirstDayResistance::add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t,
                             int cell_limit) {
    ++records_;
    if (!from_ || t < *from_) from_ = t;
    if (!to_ || t > *to_) to_ = t;
    for (int i = 0; i < cell_limit; ++i) {
        const std::uint16_t raw = record.cell_resistance[i];
        if (raw != 0) samples_.add(i, raw);
    }
}

Baseline FirstDayResistance::baseline(std::string source) {
    Baseline b;
    b.source = std::move(source);
    b.from = from_;
    b.to = to_;
    b.records = records_;
    for (int i = 0; i < kMaxCells; ++i) {
        b.resistance[static_cast<std::size_t>(i)] = samples_.median(i, resistance_of);
    }
    return b;
}

HealthAccumulator::HealthAccumulator(std::int64_t first_time, std::int64_t last_time,
                                     int cell_limit, bool first_day_baseline)
    : last_time_(last_time),
      cell_limit_(std::clamp(cell_limit, 0, kMaxCells)),
      day_resistance_(kTrendSamples) {
    if (first_day_baseline) first_day_.emplace(first_time);
}

void HealthAccumulator::add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t,
                            std::optional<double> string_mean_v, bool in_discharge) {
    if (first_day_ && first_day_->takes(t)) first_day_->add(record, t, cell_limit_);

    const std::int64_t day = t >= last_time_ ? 0 : (last_time_ - t) / kDaySeconds;
    if (day != day_) {
        close_day();
        day_ = day;
    }
    // Every record: the day's resistance readings, and who ever answered.
    for (int i = 0; i < cell_limit_; ++i) {
        const std::uint16_t raw = record.cell_resistance[i];
        answered_[static_cast<std::size_t>(i)] |= raw | record.cell_voltage[i];
        if (raw != 0) day_resistance_.add(i, raw);
    }
    if (day != 0) return;

    // The last day's records: the figures of now.
    ++latest_records_;
    if (!latest_from_ || t < *latest_from_) latest_from_ = t;
    if (!latest_to_ || t > *latest_to_) latest_to_ = t;
    for (int i = 0; i < cell_limit_; ++i) {
        const std::uint16_t raw = record.cell_resistance[i];
        if (raw != 0) latest_resistance_.add(i, raw);
    }
    if (in_discharge) return;
    ++latest_float_records_;
    const bool ambient = record.ambient_temp1 != 0;
    const float ambient_c = record_view::ambient_temp1_degrees(record);
    for (int i = 0; i < cell_limit_; ++i) {
        if (record.cell_voltage[i] == 0) continue;
        if (string_mean_v) {
            const double v = record_view::cell_voltage_volts(record, i);
            latest_deviation_.add(i, static_cast<float>(v - *string_mean_v));
        }
        if (ambient) {
            latest_temperature_rise_.add(
                i, record_view::dump_cell_temperature_degrees(record, i) - ambient_c);
        }
    }
}

bool HealthAccumulator::wants_string_mean(std::int64_t t, bool in_discharge) const {
    return !in_discharge && t > last_time_ - kDaySeconds;
}

void HealthAccumulator::close_day() {
    if (day_ < 0) return;
    TrendDay d;
    d.to = last_time_ - day_ * kDaySeconds;
    std::vector<float> present;
    for (int i = 0; i < cell_limit_; ++i) {
        const auto m = day_resistance_.median(i, resistance_of);
        d.resistance[static_cast<std::size_t>(i)] = m;
        if (m) present.push_back(*m);
    }
    if (present.empty()) return;
    d.string_median = median_of(std::move(present));
    trend_.push_back(d);
    day_resistance_.clear();
}

Baseline HealthAccumulator::first_day_baseline() {
    if (!first_day_) return Baseline{};
    return first_day_->baseline("the first day of the history");
}

HealthResult HealthAccumulator::finish(const Baseline& baseline, int cells,
                                       const HealthThresholds& thresholds) {
    close_day();
    day_ = -1;
    HealthResult result;
    result.cells = std::clamp(cells, 0, cell_limit_);
    result.baseline = baseline;
    result.latest_from = latest_from_;
    result.latest_to = latest_to_;
    result.latest_records = latest_records_;
    result.latest_float_records = latest_float_records_;
    result.trend = std::move(trend_);
    trend_.clear();
    // A clock set back leaves days out of order.
    std::stable_sort(result.trend.begin(), result.trend.end(),
                     [](const TrendDay& a, const TrendDay& b) { return a.to < b.to; });

    std::vector<float> present;
    for (int i = 0; i < result.cells; ++i) {
        const auto at = static_cast<std::size_t>(i);
        CellHealth c;
        c.cell = i + 1;
        c.answered = answered_[at] != 0;
        c.resistance = latest_resistance_.median(i, resistance_of);
        c.baseline = baseline.resistance[at];
        c.float_deviation_v = latest_deviation_.median(i, [](float v) { return double{v}; });
        c.temperature_rise_c =
            latest_temperature_rise_.median(i, [](float v) { return double{v}; });
        if (c.resistance) present.push_back(*c.resistance);
        result.ranked.push_back(c);
    }
    result.string_median = median_of(std::move(present));
    judge(result.ranked, result.string_median, thresholds);
    return result;
}

void judge(std::vector<CellHealth>& cells, std::optional<float> string_median,
           const HealthThresholds& thresholds) {
    static constexpr double kNone = -std::numeric_limits<double>::infinity();
    const auto worst = [](const CellHealth& c) {
        return std::max(c.vs_baseline_pct.value_or(kNone), c.vs_string_pct.value_or(kNone));
    };
    for (CellHealth& c : cells) {
        c.vs_baseline_pct = change_pct(c.resistance, c.baseline);
        c.vs_string_pct = change_pct(c.resistance, string_median);
        const double w = worst(c);
        c.verdict = !c.resistance                   ? Verdict::no_reading
                    : w >= thresholds.replace_pct   ? Verdict::replace
                    : w >= thresholds.watch_pct     ? Verdict::watch
                                                    : Verdict::ok;
    }
    // Among equals, the cell whose float voltage strays furthest first.
    std::stable_sort(cells.begin(), cells.end(), [&](const CellHealth& a, const CellHealth& b) {
        if (a.verdict != b.verdict) return a.verdict < b.verdict;
        if (worst(a) != worst(b)) return worst(a) > worst(b);
        const float da = a.float_deviation_v ? std::fabs(*a.float_deviation_v) : -1.0f;
        const float db = b.float_deviation_v ? std::fabs(*b.float_deviation_v) : -1.0f;
        if (da != db) return da > db;
        return a.cell < b.cell;
    });
}

}  // namespace balancer_history
