/*
 * Gathers per-cell resistance, temperature, float voltage and current evidence from a record
 * replay and turns it into a HealthResult. BaselineWindows takes medians over windows at rest: the
 * first day, or a replaced cell's first day. HealthAccumulator::add counts each record's day back
 * from the last time, builds one TrendDay per day of float records, and keeps the last day's
 * figures as the current ones. finish closes the open day, lets replaced cells override the
 * baseline, and derives room, float current and string medians. It then calls judge_sensors,
 * forecast and judge, in that order.
 */
#include "health.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "balancer/record_view.h"

namespace balancer_history {
namespace {

float resistance_of(std::uint16_t raw) { return record_view::resistance_from_raw(raw); }
double as_double(float v) { return v; }

// Takes its own copy. nth_element puts the upper middle in place, and for an even count the lower
// middle is the largest value before it: {4, 1, 3, 2} gives 3 and 2, so 2.5. An empty list gives
// no value.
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

float temperature_of(const OrvexBatteryBalancer160_Data_t& record, int i) {
    return record_view::dump_cell_temperature_degrees(record, i);
}

}  // namespace

// Clamps the temperature to the correction range, then divides by 1 + coeff/100 × (reference −
// temperature). At 0.5 %/°C and a cell 10 °C above reference, the factor is 0.95, so the reading
// is divided by 0.95.
double corrected_to_reference(double r, double temp_c, double coeff_pct_per_c) {
    const double bounded = std::clamp(temp_c, kCorrectionLowestC, kCorrectionHighestC);
    const double factor = 1.0 + coeff_pct_per_c / 100.0 * (kReferenceTempC - bounded);
    // Far outside any battery room the linear rule means nothing.
    return factor > 0.1 ? r / factor : r;
}

const char* verdict_text(Verdict verdict) {
    switch (verdict) {
        case Verdict::replace: return "replace";
        case Verdict::watch: return "watch";
        case Verdict::ok: return "ok";
        case Verdict::insufficient: return "insufficient";
        case Verdict::no_reading: return "no reading";
    }
    // Reached only for a value outside the listed enumerators.
    return "no reading";
}

// Returns 1 at or below the reference, for a NaN temperature, or for a non-positive halving. Above
// that it doubles per halving step: 10 °C over with a 10 °C halving gives 2.
double ageing_factor(double temp_c, double life_halving_c) {
    if (!(temp_c > kReferenceTempC) || !(life_halving_c > 0)) return 1.0;
    return std::exp2((temp_c - kReferenceTempC) / life_halving_c);
}

// Both currents must be known, and the rise must pass both the ratio and the minimum in amps, so a
// tiny current doubling is not flagged.
bool HealthResult::float_current_rising() const {
    if (!float_current_a || !earlier_float_current_a) return false;
    return *float_current_a >= kFloatCurrentRiseRatio * *earlier_float_current_a &&
           *float_current_a - *earlier_float_current_a >= kFloatCurrentRiseMinA;
}

bool HealthResult::any_replace() const {
    return std::any_of(ranked.begin(), ranked.end(),
                       [](const CellHealth& c) { return c.verdict == Verdict::replace; });
}

void BaselineWindows::open_all(std::int64_t from, std::int64_t until, int cells) {
    for (int i = 0; i < cells; ++i) open(i, from, until);
}

// Replaces the cell's window and widens the overall span that add uses to turn away most records
// early.
void BaselineWindows::open(int cell_index, std::int64_t from, std::int64_t until) {
    windows_[static_cast<std::size_t>(cell_index)] = {from, until, true};
    span_from_ = any_ ? std::min(span_from_, from) : from;
    span_until_ = any_ ? std::max(span_until_, until) : until;
    any_ = true;
}

// A record counts once if any open window for a cell below cell_limit covers t, even when its
// readings are zero. A zero voltage or raw resistance adds no sample. Windows are half-open,
// [from, until).
void BaselineWindows::add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t,
                          std::int64_t recorded, int cell_limit) {
    if (!any_ || t < span_from_ || t >= span_until_) return;
    bool taken = false;
    for (int i = 0; i < cell_limit; ++i) {
        const Window& w = windows_[static_cast<std::size_t>(i)];
        if (!w.open || t < w.from || t >= w.until) continue;
        taken = true;
        const std::uint16_t raw = record.cell_resistance[i];
        if (record.cell_voltage[i] == 0 || raw == 0) continue;
        resistance_.add(i, raw);
        temperature_.add(i, temperature_of(record, i));
    }
    if (!taken) return;
    ++records_;
    // Copied out first: optional's assignment would bind a reference to the
    // packed, unaligned field, which faults on the controllers.
    const std::uint32_t id = record.data_id;
    data_id_ = id;
    if (!from_ || recorded < *from_) from_ = recorded;
    if (!to_ || recorded > *to_) to_ = recorded;
}

// Resistance medians convert raw values through resistance_of; every cell up to kMaxCells is
// asked, not only those opened.
Baseline BaselineWindows::baseline(std::string source) {
    Baseline b;
    b.source = std::move(source);
    b.from = from_;
    b.to = to_;
    b.records = records_;
    b.data_id = data_id_;
    for (int i = 0; i < kMaxCells; ++i) {
        const auto at = static_cast<std::size_t>(i);
        b.resistance[at] = resistance_.median(i, resistance_of);
        b.temperature[at] = temperature_.median(i, as_double);
    }
    return b;
}

// cell_limit is clamped to 0..kMaxCells. The first-day window is [first, first + one day) for all
// cells. Replaced cells are numbered from 1, and numbers outside 1..cell_limit are ignored.
HealthAccumulator::HealthAccumulator(std::int64_t first, std::int64_t last, int cell_limit,
                                     bool first_day_baseline,
                                     const std::vector<ReplacedCell>& replaced)
    : last_(last), cell_limit_(std::clamp(cell_limit, 0, kMaxCells)), day_resistance_(kTrendSamples) {
    if (first_day_baseline) {
        first_day_.emplace();
        first_day_->open_all(first, first + kDaySeconds, cell_limit_);
    }
    for (const ReplacedCell& r : replaced) {
        if (r.cell >= 1 && r.cell <= cell_limit_) replaced_.open(r.cell - 1, r.from, r.from + kDaySeconds);
    }
}

void HealthAccumulator::add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t,
                            std::int64_t recorded, std::optional<double> string_mean_v,
                            bool on_float, bool at_rest) {
    // Only at-rest records feed baselines. first_day_ is timed by t, while replaced_ is given the
    // recorded time for both its times.
    if (at_rest) {
        if (first_day_) first_day_->add(record, t, recorded, cell_limit_);
        // A replaced cell's day is a calendar day, as the engineer names it.
        replaced_.add(record, recorded, recorded, cell_limit_);
    }
    // Day 0 covers (last_ − one day, last_] and anything later; t = last_ − one day already falls
    // in day 1. wants_string_mean uses the same bound.
    const std::int64_t day = t >= last_ ? 0 : (last_ - t) / kDaySeconds;
    // Records off float only mark cells as answered and, on day 0, count toward the latest window.
    // latest_any_ later decides which cells without a float reading get not_on_float.
    if (!on_float) {
        for (int i = 0; i < cell_limit_; ++i) {
            if (record.cell_voltage[i] == 0) continue;
            const auto at = static_cast<std::size_t>(i);
            answered_[at] = true;
            if (day == 0 && record.cell_resistance[i] != 0) latest_any_[at] = true;
        }
        if (day == 0) {
            ++latest_records_;
            if (!latest_from_ || recorded < *latest_from_) latest_from_ = recorded;
            if (!latest_to_ || recorded > *latest_to_) latest_to_ = recorded;
        }
        return;
    }

    // A change of day closes the running one into trend_. Records out of order can reopen a day,
    // leaving two TrendDays with the same end, which finish's stable sort keeps in arrival order.
    if (day != day_) {
        close_day();
        day_ = day;
    }
    if (!day_first_recorded_) day_first_recorded_ = recorded;
    // Temperatures and voltage deviations are sampled on every kTemperatureStride-th float record
    // of the day, starting with the first.
    const bool temperatures = day_records_++ % kTemperatureStride == 0;
    for (int i = 0; i < cell_limit_; ++i) {
        if (record.cell_voltage[i] == 0) continue;
        const auto at = static_cast<std::size_t>(i);
        answered_[at] = true;
        const std::uint16_t raw = record.cell_resistance[i];
        if (raw != 0) day_resistance_.add(i, raw);
        if (temperatures) {
            day_temperature_sum_[at] += temperature_of(record, i);
            ++day_temperature_count_[at];
        }
    }
    if (temperatures) {
        double sum = 0;
        int n = 0;
        for (int i = 0; i < cell_limit_; ++i) {
            if (record.cell_voltage[i] == 0) continue;
            sum += record_view::cell_voltage_volts(record, i);
            ++n;
        }
        for (int i = 0; i < cell_limit_ && n > 0; ++i) {
            if (record.cell_voltage[i] == 0) continue;
            const auto at = static_cast<std::size_t>(i);
            // Deviation is from this record's own mean over the cells that answered, not from
            // string_mean_v.
            day_deviation_sum_[at] += record_view::cell_voltage_volts(record, i) - sum / n;
            ++day_deviation_count_[at];
        }
    }
    day_float_current_.push_back(record_view::current_amps(record));
    // An ambient reading of 0 is taken as no reading.
    if (record.ambient_temp1 != 0) day_ambient_.push_back(record_view::ambient_temp1_degrees(record));
    // Only the last day goes on to build the current figures.
    if (day != 0) return;

    // The last day's records: the figures of now.
    ++latest_records_;
    if (!latest_from_ || recorded < *latest_from_) latest_from_ = recorded;
    if (!latest_to_ || recorded > *latest_to_) latest_to_ = recorded;
    for (int i = 0; i < cell_limit_; ++i) {
        const std::uint16_t raw = record.cell_resistance[i];
        if (record.cell_voltage[i] == 0 || raw == 0) continue;
        Evidence& e = evidence_[static_cast<std::size_t>(i)];
        if (e.readings++ == 0) e.first = t;
        e.last = t;
        latest_resistance_.add(i, raw);
        latest_temperature_.add(i, temperature_of(record, i));
    }
    ++latest_float_records_;
    const bool ambient = record.ambient_temp1 != 0;
    const float ambient_c = record_view::ambient_temp1_degrees(record);
    for (int i = 0; i < cell_limit_; ++i) {
        if (record.cell_voltage[i] == 0) continue;
        // The caller passes a string mean only when wants_string_mean said so; without it, no
        // deviation is added.
        if (string_mean_v) {
            const double v = record_view::cell_voltage_volts(record, i);
            latest_deviation_.add(i, static_cast<float>(v - *string_mean_v));
        }
        if (ambient) latest_temperature_rise_.add(i, temperature_of(record, i) - ambient_c);
    }
}

bool HealthAccumulator::wants_string_mean(std::int64_t t, bool on_float) const {
    return on_float && t > last_ - kDaySeconds;
}

// A negative day_ means no day is open. The day's end is last_ − day_ × one day. All day state is
// reset even when the day is dropped for having no resistance median.
void HealthAccumulator::close_day() {
    if (day_ < 0) return;
    TrendDay d;
    d.to = last_ - day_ * kDaySeconds;
    d.first_recorded = day_first_recorded_.value_or(0);
    std::vector<float> present;
    for (int i = 0; i < cell_limit_; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const auto m = day_resistance_.median(i, resistance_of);
        d.resistance[at] = m;
        if (m) present.push_back(*m);
        if (day_temperature_count_[at] > 0) {
            d.temperature[at] = static_cast<float>(day_temperature_sum_[at] / day_temperature_count_[at]);
        }
        if (day_deviation_count_[at] > 0) {
            d.deviation[at] = static_cast<float>(day_deviation_sum_[at] / day_deviation_count_[at]);
        }
    }
    day_resistance_.clear();
    day_temperature_sum_.fill(0);
    day_temperature_count_.fill(0);
    day_deviation_sum_.fill(0);
    day_deviation_count_.fill(0);
    day_records_ = 0;
    day_first_recorded_.reset();
    // The vectors are moved into median_of and then cleared, so they are empty and reusable for
    // the next day.
    d.float_current_a = median_of(std::move(day_float_current_));
    d.ambient_c = median_of(std::move(day_ambient_));
    day_float_current_.clear();
    day_ambient_.clear();
    // The string's median at 25 degC is taken in finish(), once the sensors are judged.
    if (present.empty()) return;
    trend_.push_back(d);
}

Baseline HealthAccumulator::first_day_baseline() {
    if (!first_day_) return Baseline{};
    return first_day_->baseline("the first day of the history");
}

HealthResult HealthAccumulator::finish(Baseline baseline, int cells,
                                       const HealthThresholds& thresholds) {
    close_day();
    // Set after closing, so a later close_day does nothing.
    day_ = -1;
    HealthResult result;
    result.cells = std::clamp(cells, 0, cell_limit_);
    // A replaced cell takes its own window's medians and start time in place of the given
    // baseline.
    if (replaced_.any_open()) {
        const Baseline own = replaced_.baseline("");
        for (std::size_t at = 0; at < kMaxCells; ++at) {
            const std::optional<std::int64_t> start = replaced_.start(static_cast<int>(at));
            if (!start) continue;
            baseline.resistance[at] = own.resistance[at];
            baseline.temperature[at] = own.temperature[at];
            baseline.start[at] = start;
        }
    }
    result.baseline = std::move(baseline);
    result.latest_from = latest_from_;
    result.latest_to = latest_to_;
    result.latest_records = latest_records_;
    result.latest_float_records = latest_float_records_;
    result.trend = std::move(trend_);
    trend_.clear();
    // Records a little out of order may reopen a day.
    std::stable_sort(result.trend.begin(), result.trend.end(),
                     [](const TrendDay& a, const TrendDay& b) { return a.to < b.to; });

    // The history ageing factor is the mean over days that had an ambient reading.
    double ageing = 0;
    for (const TrendDay& d : result.trend) {
        if (!d.ambient_c) continue;
        ++result.room.days;
        ageing += ageing_factor(*d.ambient_c, thresholds.life_halving_c);
    }
    if (result.room.days > 0) result.room.history_ageing_factor = ageing / result.room.days;
    // Room and float-current figures come only from a trend day ending at last_, that is day 0.
    // Its current is compared with the median of the earlier days within trend_days.
    if (!result.trend.empty() && result.trend.back().to == last_) {
        result.room.temperature_c = result.trend.back().ambient_c;
        if (result.room.temperature_c) {
            result.room.ageing_factor = ageing_factor(*result.room.temperature_c, thresholds.life_halving_c);
        }
        result.float_current_a = result.trend.back().float_current_a;
        std::vector<float> earlier;
        for (std::size_t k = 0; k + 1 < result.trend.size(); ++k) {
            const TrendDay& d = result.trend[k];
            if (d.float_current_a && d.to > last_ - thresholds.trend_days * kDaySeconds) {
                earlier.push_back(*d.float_current_a);
            }
        }
        result.earlier_float_current_a = median_of(std::move(earlier));
    }

    for (int i = 0; i < result.cells; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const Evidence& e = evidence_[at];
        CellHealth c;
        c.cell = i + 1;
        c.answered = answered_[at];
        c.readings = e.readings;
        c.span_h = e.readings > 0 ? static_cast<double>(e.last - e.first) / kHourSeconds : 0.0;
        c.resistance = latest_resistance_.median(i, resistance_of);
        c.temperature_c = latest_temperature_.median(i, as_double);
        c.baseline = result.baseline.resistance[at];
        c.baseline_temperature_c = result.baseline.temperature[at];
        c.baseline_start = result.baseline.start[at];
        c.float_deviation_v = latest_deviation_.median(i, as_double);
        c.temperature_rise_c = latest_temperature_rise_.median(i, as_double);
        // not_on_float applies only to a cell with no float resistance today that still read a
        // resistance off float today.
        if (!c.resistance && latest_any_[at]) c.not_on_float = not_on_float_;
        result.ranked.push_back(c);
    }
    // above_string_c is measured against the median temperature of cells that have both a
    // temperature and a resistance.
    std::vector<float> temperatures;
    for (const CellHealth& c : result.ranked) {
        if (c.temperature_c && c.resistance) temperatures.push_back(*c.temperature_c);
    }
    if (const auto typical = median_of(std::move(temperatures))) {
        for (CellHealth& c : result.ranked) {
            if (c.temperature_c && c.resistance) c.above_string_c = *c.temperature_c - *typical;
        }
    }
    // Sensor notes must be set before the string medians below, because a cell with a suspect
    // sensor is taken uncorrected.
    judge_sensors(result, thresholds);
    for (TrendDay& d : result.trend) {
        std::vector<float> day;
        for (const CellHealth& c : result.ranked) {
            if (const auto r = day_at_reference(c, d, thresholds.temp_coeff_pct_per_c)) {
                day.push_back(static_cast<float>(*r));
            }
        }
        d.string_median = median_of(std::move(day));
    }
    // A cell whose sensor is suspect is taken as measured, here as in its verdict.
    std::vector<float> present;
    for (const CellHealth& c : result.ranked) {
        if (!c.resistance) continue;
        // A missing temperature counts as the reference, which makes the correction factor 1.
        present.push_back(static_cast<float>(
            c.sensor.empty() ? corrected_to_reference(*c.resistance, c.temperature_c.value_or(kReferenceTempC),
                                                      thresholds.temp_coeff_pct_per_c)
                             : double{*c.resistance}));
    }
    result.string_median = median_of(std::move(present));
    // forecast and judge both run after string_median is set.
    forecast(result, thresholds);
    judge(result.ranked, result.string_median, thresholds);
    return result;
}

}  // namespace balancer_history
