#pragma once

// The cells' health over a history: each cell's internal resistance now
// against its baseline and against the string's typical cell (both at
// 25 degC), its float voltage against the string mean, its temperature
// against ambient and the string, the trend of its daily medians, and a
// verdict with its reasons. Time is the effective time of timeline.h: "now"
// is the last day of the newest stored records, the baseline the first day
// of the oldest (or a pinned one).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "balancer/record.h"
#include "cell_samples.h"
#include "health_settings.h"

namespace balancer_history {

// Each cell's resistance and temperature at commissioning: the medians of
// its readings over a day.
struct Baseline {
    std::string source;                 // what it was taken from, for the reader
    bool pinned = false;                // given with --baseline, not the history's own first day
    std::optional<std::int64_t> from;   // its first and last record's update time
    std::optional<std::int64_t> to;
    std::uint64_t records = 0;
    int cells = 0;                      // the positions it names; 0 if it does not say
    std::optional<int> cell_count;      // the string's cells as the file says; none in older files
    std::optional<std::uint32_t> data_id;  // the device's, from its records; none in older files
    std::string file;                   // the file it was read from, if given with --baseline
    std::array<std::optional<float>, kMaxCells> resistance{};  // position i is cell i + 1
    std::array<std::optional<float>, kMaxCells> temperature{};  // degC
    // A replaced cell's baseline day, when it is not the baseline's own.
    std::array<std::optional<std::int64_t>, kMaxCells> start{};
};

// Readings of each cell within a window of time of its own (the first day
// for all, or a replaced cell's day), as baseline figures. A cell reading
// 0 V has no reading.
class BaselineWindows {
public:
    void open_all(std::int64_t from, std::int64_t until, int cells);
    void open(int cell_index, std::int64_t from, std::int64_t until);
    bool any_open() const { return any_; }
    std::optional<std::int64_t> start(int cell_index) const {
        const Window& w = windows_[static_cast<std::size_t>(cell_index)];
        return w.open ? std::optional<std::int64_t>(w.from) : std::nullopt;
    }
    void add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t, std::int64_t recorded,
             int cell_limit);
    Baseline baseline(std::string source);

private:
    struct Window {
        std::int64_t from = 0, until = 0;
        bool open = false;
    };
    std::array<Window, kMaxCells> windows_{};
    bool any_ = false;
    // Every window lies within [span_from_, span_until_): most records are
    // passed over at one look.
    std::int64_t span_from_ = 0, span_until_ = 0;
    CellSamples<std::uint16_t> resistance_;
    CellSamples<float> temperature_;
    std::optional<std::int64_t> from_, to_;
    std::optional<std::uint32_t> data_id_;
    std::uint64_t records_ = 0;
};

enum class Verdict { replace, watch, ok, no_reading, insufficient };
const char* verdict_text(Verdict verdict);
constexpr std::size_t kVerdicts = 5;

// Where the trend of a cell's daily medians leads.
struct Replacement {
    std::optional<std::int64_t> date;      // the day it reaches the replace level
    std::optional<double> pct_per_day;     // the trend, of the reference level's value
    std::string note;                      // "no trend", "reached", ... when no date
};

struct CellHealth {
    int cell = 0;  // from 1
    Verdict verdict = Verdict::no_reading;
    bool answered = false;                  // a non-zero voltage anywhere in the history
    std::uint64_t readings = 0;             // resistance readings in the last day
    double span_h = 0;                      // from the first to the last of them
    std::optional<float> resistance;        // median of the last day's readings, as measured
    std::optional<float> baseline;          // as measured
    std::optional<float> temperature_c;     // medians of the same records
    std::optional<float> baseline_temperature_c;
    std::optional<std::int64_t> baseline_start;  // a replaced cell's own baseline day
    std::optional<double> vs_baseline_pct;  // at 25 degC, rounded to 0.1, as judged
    std::optional<double> vs_string_pct;
    bool temperatures_differ = false;       // vs_baseline_pct shown, not judged
    std::optional<float> float_deviation_v;   // median of (cell - string mean), float records
    std::optional<float> temperature_rise_c;  // median of (cell - ambient 1), float records
    std::optional<float> above_string_c;      // temperature_c less the string's median cell
    std::optional<std::int64_t> dropped_on;   // a fall of its daily median that lasts: replaced?
    double drop_pct = 0;
    std::optional<std::int64_t> spike_on;     // a rise of a day or two that came back: a connection?
    double spike_pct = 0;
    int spike_days = 0;
    std::optional<int> exchanged_with;        // the cell whose readings it took, and the day
    std::optional<std::int64_t> exchanged_on;
    // Its temperature cannot be the cell's (far from its neighbours and
    // ambient, or impossible on float): why, and then no correction to 25 degC.
    std::string sensor;
    // Readings in the last day, none of them on float after full: why it is
    // not judged (the discharge, when it will be full again).
    std::string not_on_float;
    // Truly hot: well above ambient and its neighbours, the float current
    // rising (thermal runaway?): why. First in the ranking, whatever the others.
    std::string hot;
    Replacement replacement;
    std::vector<std::string> reasons;         // why the verdict, worst first
};

// One day's figures, for the trend: the records in (to - a day, to].
struct TrendDay {
    std::int64_t to = 0;                // effective time
    std::int64_t first_recorded = 0;    // the update time of its first record
    std::array<std::optional<float>, kMaxCells> resistance{};  // medians
    std::array<std::optional<float>, kMaxCells> temperature{};  // means
    std::array<std::optional<float>, kMaxCells> deviation{};    // means of (cell - string mean), volts
    std::optional<float> string_median;    // of the cells' medians at 25 degC, as each is judged
    std::optional<float> float_current_a;  // median over the day's float records
    std::optional<float> ambient_c;        // median of ambient 1 where it reads
};

// The room the string stands in, from ambient 1 on float, against 25 degC.
struct Room {
    std::optional<float> temperature_c;      // the last day's median
    double ageing_factor = 1;                // at that temperature, against 25 degC
    int days = 0;                            // days of the history with an ambient reading
    std::optional<double> history_ageing_factor;  // the mean of each such day's
};

struct HealthResult {
    int cells = 0;                         // cells 1 .. cells
    std::optional<float> string_median;    // of the latest resistances at 25 degC
    std::vector<CellHealth> ranked;        // worst first; cells without a reading last
    Baseline baseline;
    std::optional<std::int64_t> latest_from, latest_to;  // the last day's records, update times
    std::uint64_t latest_records = 0;
    std::uint64_t latest_float_records = 0;  // of them, outside discharges
    std::vector<TrendDay> trend;             // oldest first
    // The float current of the last day, and of the days before it in the
    // trend's window (the median of their medians).
    std::optional<float> float_current_a, earlier_float_current_a;
    Room room;

    bool any_replace() const;
    bool float_current_rising() const;
};

// Fed every record with a valid update time and at least one cell reading,
// in stored order, with its effective time `t` (timeline.h) and its update
// time `recorded`. The last day is (last - a day, last].
class HealthAccumulator {
public:
    HealthAccumulator(std::int64_t first, std::int64_t last, int cell_limit, bool first_day_baseline,
                      const std::vector<ReplacedCell>& replaced);

    // `string_mean_v`: the mean of the record's non-zero cell voltages;
    // `on_float`: taken on float after full; only such records are judged
    // (resistance, float offset, temperature rise, the trend, the baseline).
    // `at_rest`: neither in a discharge nor in its recharge, what the
    // baseline's day takes.
    void add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t, std::int64_t recorded,
             std::optional<double> string_mean_v, bool on_float, bool at_rest);

    // Whether add() uses the string mean of a record at `t`.
    bool wants_string_mean(std::int64_t t, bool on_float) const;

    // What a cell with readings in the last day but none on float is told.
    void set_not_on_float_reason(std::string why) { not_on_float_ = std::move(why); }

    // The baseline of the history's own first day (constructed with
    // first_day_baseline).
    Baseline first_day_baseline();
    // `baseline` with the replaced cells' own days put in.
    HealthResult finish(Baseline baseline, int cells, const HealthThresholds& thresholds);

private:
    void close_day();

    std::int64_t last_;
    int cell_limit_;
    std::optional<BaselineWindows> first_day_;
    BaselineWindows replaced_;
    std::array<bool, kMaxCells> answered_{};
    std::array<bool, kMaxCells> latest_any_{};  // a resistance reading in the last day, on float or not
    std::string not_on_float_;

    struct Evidence {
        std::uint32_t readings = 0;
        std::int64_t first = 0, last = 0;
    };
    std::array<Evidence, kMaxCells> evidence_{};
    CellSamples<std::uint16_t> latest_resistance_;
    CellSamples<float> latest_temperature_;
    CellSamples<float> latest_deviation_;
    CellSamples<float> latest_temperature_rise_;
    std::optional<std::int64_t> latest_from_, latest_to_;
    std::uint64_t latest_records_ = 0;
    std::uint64_t latest_float_records_ = 0;

    // A day's trend point needs no whole day's readings: an even sample of
    // about a thousand gives its median, at an eighth of the work.
    static constexpr std::size_t kTrendSamples = 1024;
    CellSamples<std::uint16_t> day_resistance_;
    // A day's temperature is its mean over every 16th record (the first one
    // always): temperatures change over hours, and converting each is work.
    static constexpr std::uint32_t kTemperatureStride = 16;
    std::array<double, kMaxCells> day_temperature_sum_{};
    std::array<std::uint32_t, kMaxCells> day_temperature_count_{};
    // The float offset likewise, over the same records outside discharges.
    std::array<double, kMaxCells> day_deviation_sum_{};
    std::array<std::uint32_t, kMaxCells> day_deviation_count_{};
    std::uint32_t day_records_ = 0;
    std::vector<float> day_float_current_;
    std::vector<float> day_ambient_;
    std::int64_t day_ = -1;  // days before the last one, of the day being gathered
    std::optional<std::int64_t> day_first_recorded_;
    std::vector<TrendDay> trend_;
};

// The cell's median of `day` at 25 degC, as its verdict and its replacement
// date take it: as measured where its sensor is suspect.
std::optional<double> day_at_reference(const CellHealth& c, const TrendDay& day, double coeff_pct_per_c);

// What a cell's rise is measured from for its replacement date: its
// baseline at 25 degC (as measured where its sensor is suspect), else the
// string median.
std::optional<double> reference_resistance(const CellHealth& c, const HealthResult& result,
                                           double coeff_pct_per_c);

// Which cells' temperatures cannot be theirs (CellHealth::sensor) and which
// are truly hot (CellHealth::hot), from the figures gathered.
void judge_sensors(HealthResult& result, const HealthThresholds& thresholds);

// Verdicts, reasons and rank: `cells` with their figures gathered, judged
// against the string median (at 25 degC) by `thresholds`, worst first.
void judge(std::vector<CellHealth>& cells, std::optional<float> string_median,
           const HealthThresholds& thresholds);

// Each cell's replacement date from the trend's last `thresholds.trend_days`
// days, and the falls of its daily median that look like a new cell.
// A cell whose baseline starts on a day of its own (replaced) is fitted
// from that day on and has no fall looked for.
void forecast(HealthResult& result, const HealthThresholds& thresholds);

}  // namespace balancer_history
