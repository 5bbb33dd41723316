/*
 * Computes a history's figures from its records as they stream past. When health or discharges are
 * asked for, a timeline scan runs first, and with health a float-span search too. Then one main
 * loop hands each record that has a time and at least one answering cell to the health
 * accumulator, the discharge finder and the heat map, each built only when its option asks. The
 * float, rest and timeline cursors are asked by the main loop's record index, which counts every
 * record streamed, skipped or not. The helpers give a record's mean cell voltage, the usual
 * spacing of records, and a baseline from a history's first day.
 */
#include "analysis.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "balancer/record_view.h"
#include "calendar.h"
#include "history_table.h"

namespace balancer_history {

// Cells whose raw voltage is 0 did not answer and are left out: cells reading 3.30, 0, 3.34 and
// 3.32 V give (3.30 + 3.34 + 3.32) / 3 = 3.32 V. Nothing when no cell answered or cell_limit is 0
// or less.
std::optional<double> string_mean_volts(const OrvexBatteryBalancer160_Data_t& record,
                                        int cell_limit) {
    double sum = 0;
    int n = 0;
    for (int i = 0; i < cell_limit; ++i) {
        if (record.cell_voltage[i] == 0) continue;
        sum += record_view::cell_voltage_volts(record, i);
        ++n;
    }
    if (n == 0) return std::nullopt;
    return sum / n;
}

// Records without a time are passed over, and `previous` stays at the last valid time. Zero or
// backward steps are not counted. For steps of 60, 60 and 3600 s, nth_element puts index 1 in
// place and gives 60. With an even count it takes the upper of the two middle steps.
std::optional<std::int64_t> usual_spacing_s(const HistorySet& set) {
    constexpr std::size_t kSteps = 1000;
    std::vector<std::int64_t> steps;
    std::optional<std::int64_t> previous;
    RecordStream stream(set);
    while (const OrvexBatteryBalancer160_Data_t* record = stream.next()) {
        const std::optional<std::int64_t> t = record_time(*record);
        if (t && previous && *t > *previous) steps.push_back(*t - *previous);
        // Moved on even after a backward step, so that after a clock jump back the steps are
        // measured from the new time.
        if (t) previous = t;
        if (steps.size() >= kSteps) break;
    }
    if (steps.empty()) return std::nullopt;
    const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), middle, steps.end());
    return *middle;
}

// `out` is added to, not reset: its counters and from/to start from whatever it holds. False, with
// `error` set, when the timeline scan, the float-span search or the record stream fails.
bool analyse(const HistorySet& set, const AnalysisOptions& options, Analysis& out,
             std::string& error) {
    const int limit = options.cells.value_or(kMaxCells);
    const std::int64_t first = set.first_time().value_or(0);
    const std::int64_t last = set.last_time().value_or(0);

    std::unique_ptr<HealthAccumulator> health;
    // Without a discharge voltage no discharge finder is made, even when --discharges or curve
    // points ask for one.
    const bool discharges_wanted = options.discharge_v && (options.discharges || options.curve_points > 0);
    // Discharges are measured on the same effective time as the health figures.
    if ((options.health || discharges_wanted) && !scan_timeline(set, out.timeline, error)) return false;
    if (options.health) {
        // The health window runs over the timeline's first and last times when it has them, else
        // the set's, else 0. A first-day baseline is gathered only when none was given.
        health = std::make_unique<HealthAccumulator>(out.timeline.first.value_or(first),
                                                     out.timeline.last.value_or(last), limit,
                                                     options.baseline == nullptr, options.replaced);
        battery_estimator::Settings s;
        s.cells = limit;
        s.discharge_v = options.discharge_v.value_or(0.0f);
        s.float_v = options.float_v;
        s.current_signed = options.current_signed;
        if (options.rating) {
            s.rating.rated_ah = options.rating->ah;
            s.rating.rated_minutes = options.rating->minutes;
            s.rating.end_v = options.rating->end_v;
        }
        out.float_spans.emplace();
        if (!find_float_spans(set, out.timeline, s, *out.float_spans, error)) return false;
        // Once the history was seen full, a reason text is handed over. It names the last
        // discharge, cut to its timestamp's first 16 characters, and when the battery was full
        // again.
        if (out.float_spans->ever_full()) {
            std::string why = "no float readings";
            if (out.float_spans->last_discharge) {
                why += " since the discharge of " + timestamp_text(*out.float_spans->last_discharge).substr(0, 16);
            }
            health->set_not_on_float_reason(why + "; " + full_again_text(*out.float_spans));
        }
    }
    // Without a full charge seen there are no cursors. `floating` then falls back to "not in a
    // discharge", and every record counts as at rest.
    std::optional<FloatCursor> on_float, at_rest;
    if (out.float_spans && out.float_spans->ever_full()) {
        on_float.emplace(out.float_spans->spans);
        at_rest.emplace(out.float_spans->rest);
    }
    TimelineCursor timeline(out.timeline);
    std::optional<DischargeFinder> discharges;
    if (discharges_wanted) {
        DischargeOptions d;
        d.discharge_v = *options.discharge_v;
        d.cutoff_v = options.cutoff_v;
        d.gap_s = options.gap_s;
        d.float_v = options.float_v;
        d.current_signed = options.current_signed;
        d.record_interval_s = options.record_interval_s;
        if (options.rating) d.end_v = static_cast<float>(options.rating->end_v);
        d.estimator = options.estimator;
        d.cell_limit = limit;
        d.curve_points = options.curve_points;
        d.curves_kept = options.curves_kept;
        discharges.emplace(d);
    }
    if (options.heat_map) {
        out.heat_map.emplace(first, last, limit, options.heat_map_scale_v, options.relative_heat_map);
    }
    AnsweredGroup answered(limit);

    int in_use = 0;
    RecordStream stream(set);
    while (const OrvexBatteryBalancer160_Data_t* record = stream.next()) {
        // Counted before the skips below, so the index keeps step with every record the stream
        // gives. `in_use` also takes records without a time or reading.
        const std::uint64_t index = out.records++;
        in_use = std::max(in_use, cells_in_use(*record));
        const std::optional<std::int64_t> t = record_time(*record);
        if (!t) {
            ++out.records_without_time;
            continue;
        }
        // A record in which no cell answered is no reading: its zeros are
        // no voltages, and would make a discharge and a string mean of 0 V.
        const std::optional<float> group = answered.group_v(*record);
        if (!group) {
            ++out.records_without_readings;
            continue;
        }
        // The span covers only records with both a time and a reading.
        if (!out.from || *t < *out.from) out.from = t;
        if (!out.to || *t > *out.to) out.to = t;
        // One decision for both: health leaves out of its float figures the
        // very records the discharge finder reads as a discharge.
        const bool in_discharge = options.discharge_v && *group <= *options.discharge_v;
        // On float after full as the estimator tells it; a history never seen
        // full falls back to the records above the discharge level.
        const bool floating = on_float ? on_float->inside(index) : !in_discharge;
        const bool resting = at_rest ? at_rest->inside(index) : true;
        // The discharge finder is given both the effective time and its offset from the record's
        // own time.
        const std::int64_t effective = timeline.effective(index, *t);
        std::optional<double> mean;
        // The mean is computed only when the heat map or health will use it.
        if (out.heat_map || (health && health->wants_string_mean(effective, floating))) {
            mean = string_mean_volts(*record, limit);
        }
        if (health) health->add(*record, effective, *t, mean, floating, resting);
        if (discharges) discharges->add(*record, effective, *group, *t - effective);
        // The heat map is placed on the record's own time, not the effective one.
        if (out.heat_map && mean) out.heat_map->add(*record, *t, *mean);
    }
    if (!stream.error().empty()) {
        error = stream.error();
        return false;
    }
    // The last record streamed, whether or not it was skipped above.
    if (stream.last()) {
        out.last = *stream.last();
        out.last_time = record_time(out.last);
        const std::uint32_t id = out.last.data_id;  // by value: a reference into the packed record may be unaligned
        out.data_id = id;
    }
    out.cells_in_use = in_use;
    // Positions a pinned baseline names are listed even if they never answered.
    const int named = options.baseline ? options.baseline->cells : 0;
    // --cells wins. Otherwise, with 14 positions in use and a baseline naming 16, the table lists
    // 16 cells.
    out.cells = options.cells.value_or(std::max(in_use, named));
    if (health) {
        // The first-day baseline is taken only after the whole stream, from what the accumulator
        // gathered.
        const Baseline baseline =
            options.baseline ? *options.baseline : health->first_day_baseline();
        out.health = health->finish(baseline, out.cells, options.thresholds);
    }
    if (discharges) out.discharges = discharges->finish();
    return true;
}

// No timeline scan here: each record's own time is passed as both its effective and its actual
// time. The windows open at the set's first time, or at 0 without one, and run for kDaySeconds.
// Records without a time are skipped. Records in which no cell answered are not singled out,
// unlike in analyse. The result is marked pinned, as a given baseline is.
std::optional<Baseline> baseline_from_history(const HistorySet& set, const std::string& source,
                                              int cell_limit, std::string& error) {
    auto first_day = std::make_unique<BaselineWindows>();
    const std::int64_t first = set.first_time().value_or(0);
    first_day->open_all(first, first + kDaySeconds, cell_limit);
    RecordStream stream(set);
    while (const OrvexBatteryBalancer160_Data_t* record = stream.next()) {
        const std::optional<std::int64_t> t = record_time(*record);
        if (t) first_day->add(*record, *t, *t, cell_limit);
    }
    if (!stream.error().empty()) {
        error = stream.error();
        return std::nullopt;
    }
    Baseline b = first_day->baseline(source);
    b.pinned = true;
    return b;
}

}  // namespace balancer_history
