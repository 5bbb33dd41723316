// --discharges on standard output: each discharge with its cells, as an
// aligned text or one JSON document.

#include <string>
#include <vector>

#include "analysis_text.h"
#include "balancer/record_view.h"
#include "calendar.h"
#include "capacity.h"
#include "history_table.h"
#include "text_format.h"

namespace balancer_history {
namespace {

// A millivolt value of 0 means no reading, as DischargeCell stores it. In that case the `none`
// text is printed instead of a voltage: "-" in the table, "null" in the JSON. Any other value goes
// through record_view's conversion and number_text.
std::string volts_text(std::uint16_t mv, const char* none) {
    return mv ? number_text(record_view::volts_from_millivolts(mv)) : std::string(none);
}

// This builds the heading's statement of the discharge test from the options. It dereferences
// discharge_v, so it must only be called once a level is set. The recharge clauses follow the
// order DischargeFinder applies: a charge current (signed current only), then float_v if given,
// else the group's voltage before the discharge.
std::string level_text(const AnalysisOptions& o) {
    std::string s = "group voltage (from the cells that answered) at or below " +
                    number_text(*o.discharge_v) + " V; missing records up to " +
                    std::to_string(o.gap_s) + " s bridged; ended by a recharge: ";
    // Only a signed current can show a charge current, so this clause is left empty when the
    // current has no sign.
    s += o.current_signed ? "a charge current or " : "";
    s += o.float_v ? "the group at or above " + number_text(*o.float_v) + " V"
                   : std::string("the group back at its voltage before the discharge");
    return s;
}

std::string current_text(const AnalysisOptions& o) {
    return o.current_signed ? "The current is read as two's complement, positive discharging."
                            : "The current has no sign: it is taken as the discharge current.";
}

// This builds one line for the capacity test. It gives the minutes to the rated end voltage if the
// string reached it, else says it did not. Then come the mean current and the temperature, or the
// assumed 25 when none was measured. Kt and the method follow, then the percentage of rated if
// there is one ("at least" when at_least is set), with the verdict last.
std::string capacity_text(const CapacityResult& c, const CapacityRating& rating) {
    std::string s;
    if (c.minutes_to_end_v) {
        s = fixed(*c.minutes_to_end_v, 1) + " min to " + number_text(static_cast<float>(rating.end_v)) +
            " V/cell";
    } else {
        s = "did not reach " + number_text(static_cast<float>(rating.end_v)) + " V/cell";
    }
    s += " at " + fixed(c.mean_current_a, 1) + " A, ";
    s += c.temperature_c ? fixed(*c.temperature_c, 1) + " \xC2\xB0" "C" : std::string("25 \xC2\xB0" "C assumed");
    if (c.temperature_outside_table) s += " (beyond the table: Kt extended)";
    s += ", Kt " + fixed(c.kt, 3) + ", " + capacity_method_text(c.method);
    if (c.pct) s += ": " + std::string(c.at_least ? "at least " : "") + fixed(*c.pct, 1) + " % of rated";
    return s + ": " + c.verdict;
}

// These are the same figures as JSON. Optional numbers go through json_fixed, and flags are
// written as JSON true or false. The rated end voltage is left out here because the document's
// "rated" object already carries it, while the replace flag is added.
std::string capacity_json(const CapacityResult& c) {
    return "{\"method\": \"" + std::string(capacity_method_text(c.method)) +
           "\", \"minutes_to_end_v\": " + json_fixed(c.minutes_to_end_v, 1) +
           ", \"pct\": " + json_fixed(c.pct, 1) + ", \"at_least\": " + (c.at_least ? "true" : "false") +
           ", \"mean_current_a\": " + fixed(c.mean_current_a, 2) +
           ", \"temperature_c\": " + json_fixed(c.temperature_c, 1) + ", \"kt\": " + fixed(c.kt, 3) +
           ", \"temperature_outside_table\": " + (c.temperature_outside_table ? "true" : "false") +
           ", \"verdict\": " + json_string(c.verdict) + ", \"replace\": " + (c.replace ? "true" : "false") +
           "}";
}

// Seconds are written with no decimals, or as null when unknown.
std::string json_seconds(const std::optional<double>& s) { return s ? fixed(*s, 0) : std::string("null"); }

// Seconds become minutes with one decimal: 1230 s gives "20.5 min". No value gives "unknown".
std::string minutes_text(const std::optional<double>& s) {
    return s ? fixed(*s / 60.0, 1) + " min" : std::string("unknown");
}

// What the replayed estimator said at each fraction of the discharge, and
// what was true.
void prediction_lines(std::ostream& out, const Discharge& d) {
    // Each prediction is one line. If no record carried an estimate at that fraction, the line
    // says so and skips the rest.
    for (const RuntimePrediction& p : d.predictions) {
        out << "  at " << fixed(p.at_fraction * 100.0, 0) << " %";
        if (!p.at) {
            out << ": no estimate\n";
            continue;
        }
        // Only the part of the timestamp after its first 11 characters is shown here. The
        // discharge's heading already gives the full start and end.
        out << " (" << timestamp_text(d.recorded(*p.at)).substr(11) << "): said " << minutes_text(p.predicted_s)
            << " to the end voltage (" << battery_estimator::method_text(p.method) << "), "
            << (p.actual_s ? minutes_text(p.actual_s) + " true" : std::string("never reached"));
        // The first cell appears only when the estimator named one. Its true time is missing when
        // no cell reached the end voltage.
        if (p.first_cell) {
            out << "; first cell " << *p.first_cell << " in " << minutes_text(p.first_cell_predicted_s) << ", "
                << (p.first_cell_actual_s ? minutes_text(p.first_cell_actual_s) + " true"
                                          : std::string("no cell reached it"));
        }
        out << '\n';
    }
    // There are three cases: never said, said with a lead time, or said without one. The code
    // takes a missing lead to mean the end voltage was never reached. "Before the end voltage" is
    // added only when the string did reach it, i.e. the low-battery warning never came.
    out << "  low battery: ";
    if (!d.low_at) {
        out << "never said" << (d.end_v_at ? " before the end voltage" : "") << '\n';
    } else if (const auto lead = d.low_battery_lead_s()) {
        out << "said " << duration_text(*lead) << " before the end voltage\n";
    } else {
        out << "said at " << timestamp_text(d.recorded(*d.low_at)) << "; the end voltage was never reached\n";
    }
}

// The predictions form a JSON array, with the comma written before every element but the first.
// Absent optional fields become null. The time goes through d.recorded, so it shows the stored
// update time rather than effective time.
std::string predictions_json(const Discharge& d) {
    std::string s = "[";
    for (std::size_t i = 0; i < d.predictions.size(); ++i) {
        const RuntimePrediction& p = d.predictions[i];
        s += std::string(i ? ", " : "") + "{\"at_fraction\": " + fixed(p.at_fraction, 2) +
             ", \"at\": " + (p.at ? json_time(d.recorded(*p.at)) : std::string("null")) +
             ", \"predicted_s\": " + json_seconds(p.predicted_s) + ", \"actual_s\": " + json_seconds(p.actual_s) +
             ", \"method\": " + json_string(battery_estimator::method_text(p.method)) +
             ", \"first_cell\": " + (p.first_cell ? std::to_string(*p.first_cell) : std::string("null")) +
             ", \"first_cell_predicted_s\": " + json_seconds(p.first_cell_predicted_s) +
             ", \"first_cell_actual_s\": " + json_seconds(p.first_cell_actual_s) + "}";
    }
    return s + "]";
}

}  // namespace

// The output is a header with the test's rules, the history line and the count. Then, for each
// discharge: its heading, lowest group voltage and Ah, clock steps, gaps, capacity test, replayed
// estimates, the cut-off order and a ranked table of cells. Discharge times are turned from
// effective time back into recorded update time with d.recorded.
void write_discharges_text(std::ostream& out, const Analysis& a, const RunInfo& info) {
    const AnalysisOptions& o = info.options;
    out << "Discharges: " << level_text(o);
    if (o.cutoff_v) out << "; cut-off " << number_text(*o.cutoff_v) << " V";
    out << ". Each edge counts half a record interval. " << current_text(o) << '\n';
    write_history_line(out, a, info);
    // The singular is used only for exactly one, so an empty history prints "0 discharges found."
    out << a.discharges.size() << (a.discharges.size() == 1 ? " discharge" : " discharges")
        << " found.\n";
    for (std::size_t k = 0; k < a.discharges.size(); ++k) {
        const Discharge& d = a.discharges[k];
        out << "\nDischarge " << k + 1 << ": " << timestamp_text(d.recorded(d.start)) << " to "
            << timestamp_text(d.recorded(d.end)) << " (" << duration_text(d.duration_s()) << ", "
            << records_word(d.records) << "), ended by " << discharge_end_text(d.ended_by) << '\n';
        out << "  lowest group voltage " << number_text(d.lowest_group_v) << " V at "
            << timestamp_text(d.recorded(d.lowest_group_at)) << ", " << fixed(d.ah, 3) << " Ah delivered";
        // The estimated share is shown only when the discharge bridged gaps.
        if (!d.gaps.empty()) out << " (" << fixed(d.estimated_ah(), 3) << " Ah of it estimated)";
        out << '\n';
        // A clock step's from and to are already update times as stored, so they are printed
        // without d.recorded.
        for (const DischargeClockStep& step : d.clock_steps) {
            out << "  clock set back " << duration_text(step.back_s()) << " after " << timestamp_text(step.from)
                << " (the next record says " << timestamp_text(step.to)
                << "): measured across it as if no time passed\n";
        }
        // The gap's length is in effective time: from 10:00 to 10:40 reads as 40 minutes. With
        // load_off set, its Ah is only half a record interval at the other side's current, not the
        // whole gap.
        for (const DischargeGap& g : d.gaps) {
            out << "  gap: no records from " << timestamp_text(d.recorded(g.from)) << " to " << timestamp_text(d.recorded(g.to))
                << " (" << duration_text(g.to - g.from) << "), bridged, " << fixed(g.ah, 3)
                << " Ah estimated"
                << (g.load_off ? " (0 A on one side: the load went off in it, half a record interval counted)"
                               : "")
                << '\n';
        }
        // judge_capacity is worked out afresh here for each discharge, and only when a rating was
        // given.
        if (o.rating) out << "  capacity test: " << capacity_text(judge_capacity(d, *o.rating), *o.rating) << '\n';
        // This section reads o.rating->end_v, so it relies on a rating being set whenever the
        // estimator is. The fraction base changes to the discharge's length when the end voltage
        // was never reached.
        if (o.estimator) {
            out << "  runtime estimate replayed (of the time from its beginning to the string at "
                << number_text(static_cast<float>(o.rating->end_v)) << " V/cell"
                << (d.end_v_at ? "" : ", never reached: of its length") << "):\n";
            prediction_lines(out, d);
        }
        // cutoff_order gives zero-based positions of cells that reached the cut-off, so their
        // cutoff_at is dereferenced without a check, and 1 is added for printing. For example,
        // order {3, 0} prints cell 4 then cell 1, each with its time since the start edge.
        if (o.cutoff_v) {
            const std::vector<int> order = d.cutoff_order();
            out << "  reached " << number_text(*o.cutoff_v) << " V: ";
            if (order.empty()) out << "no cell";
            for (std::size_t i = 0; i < order.size(); ++i) {
                const std::int64_t at = *d.cells[static_cast<std::size_t>(order[i])].cutoff_at;
                out << (i ? ", " : "") << "cell " << order[i] + 1 << " at " << timestamp_text(d.recorded(at))
                    << " (after " << duration_text(d.since_start_s(at)) << ")";
            }
            out << '\n';
        }
        // Ranked cells come first, in rank_order: by cut-off time, then by lowest voltage. Cells
        // with no reading are appended after them, unranked with "-".
        std::vector<std::vector<std::string>> rows = {
            {"rank", "cell", "start (V)", "lowest (V)", "end (V)", "drop (V)", "lowest at", "cut-off at"}};
        const std::vector<int> order = d.rank_order();
        for (std::size_t r = 0; r < order.size(); ++r) {
            const DischargeCell& c = d.cells[static_cast<std::size_t>(order[r])];
            const auto drop = d.drop_v(order[r]);
            rows.push_back({std::to_string(r + 1), std::to_string(order[r] + 1), volts_text(c.start_mv, "-"),
                            volts_text(c.lowest_mv, "-"), volts_text(c.end_mv, "-"),
                            drop ? fixed(*drop, 3) : "-", timestamp_text(d.recorded(c.lowest_at)),
                            c.cutoff_at ? timestamp_text(d.recorded(*c.cutoff_at)) : "-"});
        }
        // Cells whose lowest_mv is 0 never answered during the discharge. Only positions below
        // a.cells are listed, so positions beyond that count stay out of the table.
        for (int i = 0; i < static_cast<int>(d.cells.size()) && i < a.cells; ++i) {
            if (d.cells[static_cast<std::size_t>(i)].lowest_mv != 0) continue;
            rows.push_back({"-", std::to_string(i + 1), "-", "-", "-", "-", "no reading", "-"});
        }
        write_aligned(out, rows, {false, false, false, false, false, false, true, true}, "  ");
    }
}

// This writes one JSON document: the files, record counts, span and options used, then the rating
// if given. Peukert and low-runtime figures are added only with the estimator. Then comes the
// discharges array, in which each discharge holds gaps, clock steps, predictions, capacity, the
// cut-off order and its cells.
void write_discharges_json(std::ostream& out, const Analysis& a, const RunInfo& info) {
    const AnalysisOptions& o = info.options;
    out << "{\"files\": " << json_files(info) << ",\n \"records\": " << a.records
        << ", \"records_without_time\": " << a.records_without_time
        << ", \"records_without_readings\": " << a.records_without_readings
        << ", \"from\": " << json_time(a.from) << ", \"to\": " << json_time(a.to)
        << ",\n \"discharge_v\": " << opt_number(o.discharge_v)
        << ", \"float_v\": " << opt_number(o.float_v)
        << ", \"current\": \"" << (o.current_signed ? "signed, positive discharging" : "unsigned")
        << "\", \"cutoff_v\": " << opt_number(o.cutoff_v) << ", \"gap_s\": " << o.gap_s;
    if (o.rating) {
        out << ",\n \"rated\": {\"ah\": " << number_text(static_cast<float>(o.rating->ah))
            << ", \"minutes\": " << number_text(static_cast<float>(o.rating->minutes))
            << ", \"end_v\": " << number_text(static_cast<float>(o.rating->end_v));
        if (o.estimator) {
            out << ", \"peukert\": " << number_text(static_cast<float>(o.estimator->rating.peukert))
                << ", \"runtime_low_s\": " << number_text(static_cast<float>(o.estimator->rating.runtime_low_s));
        }
        out << '}';
    }
    out << ",\n \"discharges\": [";
    for (std::size_t k = 0; k < a.discharges.size(); ++k) {
        const Discharge& d = a.discharges[k];
        // A comma goes before every discharge but the first. edges_s holds the start and end
        // edges, and duration_s is end - start plus both edges: start 1000, end 4000 and edges 30
        // and 30 give 3060.
        out << (k ? ",\n" : "\n") << " {\"number\": " << k + 1
            << ", \"start\": " << json_time(d.recorded(d.start)) << ", \"end\": " << json_time(d.recorded(d.end))
            << ", \"edges_s\": [" << d.start_edge_s << ", " << d.end_edge_s << "]"
            << ", \"duration_s\": " << d.duration_s() << ", \"records\": " << d.records
            << ", \"ended_by\": \"" << discharge_end_text(d.ended_by) << '"'
            << ", \"lowest_group_voltage_v\": " << number_text(d.lowest_group_v)
            << ", \"lowest_group_voltage_at\": " << json_time(d.recorded(d.lowest_group_at))
            << ", \"ah\": " << fixed(d.ah, 3) << ", \"estimated_ah\": " << fixed(d.estimated_ah(), 3)
            << ",\n  \"gaps\": [";
        for (std::size_t i = 0; i < d.gaps.size(); ++i) {
            const DischargeGap& g = d.gaps[i];
            out << (i ? ", " : "") << "{\"from\": " << json_time(d.recorded(g.from)) << ", \"to\": " << json_time(d.recorded(g.to))
                << ", \"duration_s\": " << g.to - g.from << ", \"ah_estimated\": " << fixed(g.ah, 3)
                << ", \"load_off\": " << (g.load_off ? "true" : "false") << '}';
        }
        out << "],\n  \"clock_steps\": [";
        for (std::size_t i = 0; i < d.clock_steps.size(); ++i) {
            const DischargeClockStep& step = d.clock_steps[i];
            out << (i ? ", " : "") << "{\"from\": " << json_time(step.from) << ", \"to\": " << json_time(step.to)
                << ", \"back_s\": " << step.back_s() << '}';
        }
        // "null" rather than an empty array marks a run without the estimator, as "capacity" below
        // does without a rating.
        out << "],\n  \"runtime_predictions\": " << (o.estimator ? predictions_json(d) : std::string("null"))
            << ", \"low_battery_lead_s\": "
            << (d.low_battery_lead_s() ? std::to_string(*d.low_battery_lead_s()) : std::string("null"));
        out << ",\n  \"capacity\": "
            << (o.rating ? capacity_json(judge_capacity(d, *o.rating)) : std::string("null"))
            << ",\n  \"cutoff_reached\": [";
        const std::vector<int> cut = d.cutoff_order();
        for (std::size_t i = 0; i < cut.size(); ++i) {
            out << (i ? ", " : "") << "{\"cell\": " << cut[i] + 1 << ", \"at\": "
                << json_time(d.recorded(*d.cells[static_cast<std::size_t>(cut[i])].cutoff_at)) << '}';
        }
        out << "],\n  \"cells\": [";
        bool first = true;
        // This writes one cell object. `first` is captured by reference, so across both loops
        // below the comma goes before every object but the first.
        const auto cell_json = [&](int position, const std::string& rank) {
            const DischargeCell& c = d.cells[static_cast<std::size_t>(position)];
            const bool reading = c.lowest_mv != 0;
            const auto drop = d.drop_v(position);
            // lowest_at is written only for a cell with a reading. cutoff_after_s counts from the
            // start edge: a cut-off at 2000, with start 1000 and a 30 s edge, gives 1030.
            out << (first ? "\n   " : ",\n   ") << "{\"rank\": " << rank << ", \"cell\": " << position + 1
                << ", \"start_v\": " << volts_text(c.start_mv, "null") << ", \"lowest_v\": "
                << volts_text(c.lowest_mv, "null") << ", \"lowest_at\": "
                << (reading ? json_time(d.recorded(c.lowest_at)) : "null") << ", \"end_v\": " << volts_text(c.end_mv, "null")
                << ", \"drop_v\": " << (drop ? fixed(*drop, 3) : "null")
                << ", \"cutoff_at\": " << (c.cutoff_at ? json_time(d.recorded(*c.cutoff_at)) : "null") << ", \"cutoff_after_s\": "
                << (c.cutoff_at ? std::to_string(d.since_start_s(*c.cutoff_at)) : "null") << '}';
            first = false;
        };
        const std::vector<int> order = d.rank_order();
        for (std::size_t r = 0; r < order.size(); ++r) cell_json(order[r], std::to_string(r + 1));
        // Cells without a reading get the raw JSON null as their rank, after all the ranked cells.
        for (int i = 0; i < static_cast<int>(d.cells.size()) && i < a.cells; ++i) {
            if (d.cells[static_cast<std::size_t>(i)].lowest_mv == 0) cell_json(i, "null");
        }
        out << "]}";
    }
    out << "\n]}\n";
}

}  // namespace balancer_history
