#pragma once

// The cells' health over a history: each cell's internal resistance now
// against its baseline and against the string's typical cell, its float
// voltage against the string mean, its temperature against the ambient, and
// a verdict. Figures are medians over a day of the records' own update times.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "balancer/record.h"
#include "cell_samples.h"

namespace balancer_history {

constexpr std::int64_t kDaySeconds = 86400;

// Starting points: makers and chemistries differ.
constexpr double kDefaultWatchPct = 25.0;
constexpr double kDefaultReplacePct = 50.0;

// Each cell's resistance at commissioning: the median of its non-zero
// readings over the first day of a history.
struct Baseline {
    std::string source;                 // what it was taken from, for the reader
    std::optional<std::int64_t> from;   // its first and last record's update time
    std::optional<std::int64_t> to;
    std::uint64_t records = 0;
    std::array<std::optional<float>, kMaxCells> resistance{};  // position i is cell i + 1
};

// The first day of a history (records less than a day after `first_time`)
// as a baseline.
class FirstDayResistance {
public:
    explicit FirstDayResistance(std::int64_t first_time) : until_(first_time + kDaySeconds) {}

    bool takes(std::int64_t t) const { return t < until_; }
    // A record whose time `t` takes() accepts.
    void add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t, int cell_limit);
    Baseline baseline(std::string source);

private:
    std::int64_t until_;
    CellSamples<std::uint16_t> samples_;
    std::optional<std::int64_t> from_, to_;
    std::uint64_t records_ = 0;
};

enum class Verdict { replace, watch, ok, no_reading };
const char* verdict_text(Verdict verdict);

struct CellHealth {
    int cell = 0;  // from 1
    Verdict verdict = Verdict::no_reading;
    bool answered = false;                  // any non-zero voltage or resistance in the history
    std::optional<float> resistance;        // median of the last day's non-zero readings
    std::optional<float> baseline;
    std::optional<double> vs_baseline_pct;  // rounded to 0.1, as judged
    std::optional<double> vs_string_pct;
    std::optional<float> float_deviation_v;   // median of (cell - string mean), float records
    std::optional<float> temperature_rise_c;  // median of (cell - ambient 1), float records
};

// One day's medians, for the trend: the records in (to - a day, to].
struct TrendDay {
    std::int64_t to = 0;
    std::array<std::optional<float>, kMaxCells> resistance{};
    std::optional<float> string_median;
};

struct HealthThresholds {
    double watch_pct = kDefaultWatchPct;
    double replace_pct = kDefaultReplacePct;
};

struct HealthResult {
    int cells = 0;                         // cells 1 .. cells
    std::optional<float> string_median;    // of the latest resistances
    std::vector<CellHealth> ranked;        // worst first; cells without a reading last
    Baseline baseline;
    std::optional<std::int64_t> latest_from, latest_to;  // the last day's records
    std::uint64_t latest_records = 0;
    std::uint64_t latest_float_records = 0;  // of them, outside discharges
    std::vector<TrendDay> trend;             // oldest first

    bool any_replace() const;
};

// Fed every record with a valid update time, in history order. Days are
// counted back from `last_time` (the history's last update time): the last
// day is (last_time - a day, last_time].
class HealthAccumulator {
public:
    HealthAccumulator(std::int64_t first_time, std::int64_t last_time, int cell_limit,
                      bool first_day_baseline);

    // `string_mean_v`: the mean of the record's non-zero cell voltages, if
    // any; `in_discharge`: the record is left out of the float figures.
    void add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t,
             std::optional<double> string_mean_v, bool in_discharge);

    // Whether add() uses the string mean of a record at `t`: the mean is
    // worked out only for the records that need it.
    bool wants_string_mean(std::int64_t t, bool in_discharge) const;

    // The baseline of the history's own first day (constructed with
    // first_day_baseline).
    Baseline first_day_baseline();
    HealthResult finish(const Baseline& baseline, int cells, const HealthThresholds& thresholds);

private:
    void close_day();

    std::int64_t last_time_;
    int cell_limit_;
    std::optional<FirstDayResistance> first_day_;
    std::array<std::uint16_t, kMaxCells> answered_{};  // every reading or'ed: 0 if none

    CellSamples<std::uint16_t> latest_resistance_;
    CellSamples<float> latest_deviation_;
    CellSamples<float> latest_temperature_rise_;
    std::optional<std::int64_t> latest_from_, latest_to_;
    std::uint64_t latest_records_ = 0;
    std::uint64_t latest_float_records_ = 0;

    // A day's trend point needs no whole day's readings: an even sample of
    // about a thousand gives its median, at an eighth of the work.
    static constexpr std::size_t kTrendSamples = 1024;
    CellSamples<std::uint16_t> day_resistance_;
    std::int64_t day_ = -1;  // days before the last one, of the day being gathered
    std::vector<TrendDay> trend_;
};

// Judges and ranks: verdicts by `thresholds` on the change against the
// baseline and against the string median, worst first.
void judge(std::vector<CellHealth>& cells, std::optional<float> string_median,
           const HealthThresholds& thresholds);

}  // namespace balancer_history
