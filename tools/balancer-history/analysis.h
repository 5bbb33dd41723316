#pragma once

// One pass over a history for --health, --discharges and --report: every
// figure is gathered while the records stream past, so memory stays the same
// whatever the history's length.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "balancer/record.h"
#include "capacity.h"
#include "discharges.h"
#include "float_state.h"
#include "health.h"
#include "heat_map.h"
#include "history_set.h"
#include "timeline.h"

namespace balancer_history {

struct AnalysisOptions {
    std::optional<int> cells;            // --cells; default: up to the last cell with a voltage
    std::optional<float> discharge_v;    // records at or below are in a discharge
    std::optional<float> cutoff_v;
    std::int64_t gap_s = kDefaultDischargeGapS;
    std::optional<float> float_v;        // the group's float voltage; else the rest before each
    bool current_signed = false;
    std::optional<CapacityRating> rating;  // each discharge read as a capacity test
    // With the rating: the estimator replayed over the discharges.
    std::optional<battery_estimator::Settings> estimator;
    std::int64_t record_interval_s = 0;  // the usual step, for missing records
    bool relative_heat_map = false;      // each cell against its own first day
    double heat_map_scale_v = kDefaultHeatMapScaleV;
    HealthThresholds thresholds;
    bool health = false;
    bool discharges = false;             // needs discharge_v
    bool heat_map = false;
    std::size_t curve_points = 0;        // per discharge, for the report
    std::size_t curves_kept = 0;
    const Baseline* baseline = nullptr;  // given; else the history's first day
    std::vector<ReplacedCell> replaced;  // cells with a baseline day of their own
};

struct Analysis {
    std::uint64_t records = 0;
    std::uint64_t records_without_time = 0;
    std::uint64_t records_without_readings = 0;  // no cell answered: skipped
    Timeline timeline;                            // with health: the clock jumps
    int cells = 0;  // cells 1 .. cells (--cells, or in use or named by the baseline)
    int cells_in_use = 0;  // up to the last position that ever answered
    std::optional<std::int64_t> from, to;         // the earliest and latest update time
    std::optional<HealthResult> health;
    std::optional<FloatSpans> float_spans;        // with health: the records on float after full
    std::vector<Discharge> discharges;
    std::optional<VoltageHeatMap> heat_map;
    OrvexBatteryBalancer160_Data_t last{};        // the last record in history order
    std::optional<std::int64_t> last_time;
    std::optional<std::uint32_t> data_id;         // the last record's: the device's
};

// The mean of the record's non-zero cell voltages among cells 1 .. cell_limit.
std::optional<double> string_mean_volts(const OrvexBatteryBalancer160_Data_t& record,
                                        int cell_limit);

// The usual time between records: the median of the positive steps between
// the first 1,000 or so records' update times; nothing without two valid ones.
std::optional<std::int64_t> usual_spacing_s(const HistorySet& set);

// Streams `set` once. False and `error` on a read error.
bool analyse(const HistorySet& set, const AnalysisOptions& options, Analysis& out,
             std::string& error);

// The first day of `set` as a baseline (a commissioning history given with
// --baseline).
std::optional<Baseline> baseline_from_history(const HistorySet& set, const std::string& source,
                                              int cell_limit, std::string& error);

}  // namespace balancer_history
