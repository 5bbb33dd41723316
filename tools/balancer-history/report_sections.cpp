/*
 * Writes the HTML report's cell health, voltage map and discharge sections, along with small
 * formatting helpers that the summary shares. write_health sorts the ranked cells into three
 * groups: those needing action, those not judged yet and the rest. It writes each group through
 * write_health_head and write_health_row, which take their columns from kHealthColumns and their
 * texts from health_row, so those two must agree in order. write_heat_map and write_discharges
 * read their figures from an Analysis and pass the drawing to write_svg, write_discharge_strip,
 * write_discharge_chart and the capacity writers. Each section closes its own <section> tag on
 * every return path.
 */
#include "report_sections.h"

#include <utility>
#include <vector>

#include "balancer/record_view.h"
#include "calendar.h"
#include "capacity.h"
#include "history_table.h"
#include "text_format.h"
#include "xml_text.h"

namespace balancer_history::report {

// Every text taken from the data or from health_row passes through this before it is written into
// the page.
std::string h(const std::string& raw) { return xml_text(raw); }

// A resistance as trimmed text, or "-" when there is none.
std::string opt_text(const std::optional<float>& v) { return resistance_text(v, "-"); }

// Signed, with one decimal and a percent sign: 12.34 gives "+12.3 %", and an empty value gives
// "-".
std::string pct(const std::optional<double>& p) { return p ? signed_fixed(*p, 1) + " %" : "-"; }

// The CSS class suffix for a verdict: the verdict's own text, except no_reading, which takes the
// fixed name "no-reading".
std::string verdict_class(Verdict v) {
    return v == Verdict::no_reading ? "no-reading" : verdict_text(v);
}

namespace {

// Writes headers only for the columns before kHealthWhyColumn; the why text has no header because
// it goes in a full-width row under each cell.
void write_health_head(std::ostream& out) {
    out << "<table class=\"health\">\n<thead><tr>";
    for (std::size_t i = 0; i < kHealthWhyColumn; ++i) {
        const HealthColumn& column = kHealthColumns[i];
        out << (column.text ? "<th class=\"text\">" : "<th>") << column.name << "</th>";
    }
    out << "</tr></thead>\n";
}

// One cell's rows: the --health table's figures, so that a figure added to
// the verdict shows in both, and under them its why across the table's
// width (as a column of its own it was squeezed to a word a line).
void write_health_row(std::ostream& out, const CellHealth& c, int rank, int decimals) {
    // The same verdict class goes on the figures row and on its why row, so the two are styled
    // alike.
    const std::string cls = "verdict-" + verdict_class(c.verdict);
    // Each cell gets its own tbody, which keeps its figures row and its why row together.
    out << "<tbody><tr class=\"" << cls << "\" data-cell=\"" << c.cell << "\">";
    // health_row must give at least kHealthWhyColumn + 1 texts, because the loop and the why row
    // index up to kHealthWhyColumn.
    const std::vector<std::string> row = health_row(c, rank, decimals);
    for (std::size_t i = 0; i < kHealthWhyColumn; ++i) {
        const bool text = kHealthColumns[i].text;
        // The verdict column is tested first and gets "text verdict"; other text columns get
        // "text", and numeric ones get no class.
        out << "<td" << (i == kHealthVerdictColumn ? " class=\"text verdict\"" : text ? " class=\"text\"" : "")
            << '>' << h(row[i]) << "</td>";
    }
    out << "</tr>\n";
    // The why row is written only when its text is non-empty, and it spans all kHealthWhyColumn
    // figure columns.
    if (!row[kHealthWhyColumn].empty()) {
        out << "<tr class=\"why " << cls << "\"><td class=\"text why\" colspan=\"" << kHealthWhyColumn
            << "\">" << h(row[kHealthWhyColumn]) << "</td></tr>\n";
    }
    out << "</tbody>\n";
}

}  // namespace

void write_health(std::ostream& out, const HealthResult& hr, const RunInfo& info) {
    const AnalysisOptions& o = info.options;
    const HealthThresholds& t = o.thresholds;
    // The note prints the thresholds in force. hr.latest_to is dereferenced whenever
    // hr.latest_from is set, so the two must be set together.
    out << "<section id=\"health\">\n<h2>Cell health</h2>\n<p class=\"note\">Resistance: the median "
           "of each cell's non-zero readings over the last day of the newest stored records ("
        << (hr.latest_from ? timestamp_text(*hr.latest_from) + " to " + timestamp_text(*hr.latest_to)
                           : std::string("no records"))
        << "), compared at 25 \xC2\xB0" "C (" << fixed(t.temp_coeff_pct_per_c, 2)
        << " % a degree). Baseline: " << h(hr.baseline.source)
        << (hr.baseline.pinned ? "" : " (the oldest records kept, not a pinned commissioning baseline)")
        << ". Verdict: <b>watch</b> at " << signed_fixed(t.watch_pct, 1)
        << " % over the cell's baseline or the string median, a float deviation beyond "
        << fixed(t.float_dev_mv, 0) << " mV or a cell " << fixed(t.warm_c, 1)
        << " \xC2\xB0" "C above ambient or its string; <b>replace</b> at " << signed_fixed(t.replace_pct, 1)
        << " % (starting points: set them from the maker's figures); <b>insufficient</b> under "
        << t.min_readings << " readings over " << fixed(t.min_hours, 1)
        << " h. Float deviation: median of the cell's voltage less the string mean over the last day's "
           "records "
        << (o.discharge_v ? "above " + number_text(*o.discharge_v) + " V" : std::string("(all of them)"))
        << "; temperature rise: over ambient 1; replace by: where the trend of the daily medians reaches "
           "the replace level.</p>\n";
    // The cells needing action first, in full; the rest folded away, so that
    // a long string's table does not push the rest of the page down.
    int rank = 0;
    // A single decimal count serves all three tables, so their resistance columns line up.
    const int decimals = resistance_decimals(hr);
    // Each entry holds a pointer into hr.ranked and the cell's rank; the pointers stay valid only
    // for this call.
    std::vector<std::pair<const CellHealth*, int>> action, unjudged, fine;
    for (const CellHealth& c : hr.ranked) {
        // Ranks count only cells whose verdict is_ranked, in hr.ranked's order and across all
        // groups; other cells get 0. For example, ranked, unranked, ranked gives 1, 0, 2.
        // needs_action is tested before not_yet_judged, so a cell matching both goes to the action
        // group.
        const int r = is_ranked(c.verdict) ? ++rank : 0;
        (needs_action(c) ? action : not_yet_judged(c) ? unjudged : fine).push_back({&c, r});
    }
    // The action heading is always written, with "None." when the group is empty; the other two
    // groups are left out entirely when empty.
    out << "<h3 id=\"cells-needing-action\">Cells needing action: " << action.size() << "</h3>\n";
    if (action.empty()) {
        out << "<p>None.</p>\n";
    } else {
        write_health_head(out);
        for (const auto& [c, r] : action) write_health_row(out, *c, r, decimals);
        out << "</table>\n";
    }
    if (!unjudged.empty()) {
        out << "<h3 id=\"cells-not-judged\">Not judged yet (too few readings): " << unjudged.size()
            << "</h3>\n";
        write_health_head(out);
        for (const auto& [c, r] : unjudged) write_health_row(out, *c, r, decimals);
        out << "</table>\n";
    }
    if (!fine.empty()) {
        // The cells that are fine sit in a collapsed details block, with "cell" for exactly one
        // and "cells" otherwise.
        out << "<details class=\"cells-ok\"><summary>" << fine.size() << (fine.size() == 1 ? " cell" : " cells")
            << " ok (show)</summary>\n";
        write_health_head(out);
        for (const auto& [c, r] : fine) write_health_row(out, *c, r, decimals);
        out << "</table>\n</details>\n";
    }
    out << "</section>\n";
}

// Requires a.heat_map to be set, because it is dereferenced without a check.
void write_heat_map(std::ostream& out, const Analysis& a) {
    const VoltageHeatMap& map = *a.heat_map;
    // The scale in volts becomes whole millivolts for the note: 0.05 V gives "50".
    const std::string scale = fixed(map.scale_v() * 1000.0, 0);
    out << "<section id=\"voltage-map\">\n<h2>Cell voltage against the string mean</h2>\n"
           "<p class=\"note\">Time across in "
        << VoltageHeatMap::kColumns << " columns, cells down; each column's colour is the mean of ";
    // The wording follows the map's mode, relative change since the first day or the plain offset,
    // because both modes draw with the same colours.
    if (map.relative()) {
        out << "the change in the cell's voltage less the string mean since its first day (its "
               "commissioning offset), so that a cell that always sat off the string shows white "
               "until it moves";
    } else {
        out << "the cell's voltage less the string mean over its records";
    }
    out << ". Red: below, blue: above. <span class=\"map-scale\">Fixed scale: the fullest colour at \xC2\xB1"
        << scale << " mV" << (map.relative() ? " of change" : " from the string mean")
        << "</span>, the same on every report.</p>\n";
    map.write_svg(out, a.cells);
    // The discharge strip is drawn under the map, inside the same section, and only when there are
    // discharges.
    if (!a.discharges.empty()) write_discharge_strip(out, a);
    out << "</section>\n";
}

namespace {

std::string ah_text(const Discharge& d) {
    std::string s = fixed(d.ah, 1);
    if (!d.gaps.empty()) s += " (" + fixed(d.estimated_ah(), 1) + " estimated)";
    return s;
}

// Each gap is shown as its start time with the first 11 characters of the timestamp dropped, plus
// its length, separated by commas; "-" when there are none.
std::string gaps_text(const Discharge& d) {
    if (d.gaps.empty()) return "-";
    std::string s;
    for (std::size_t i = 0; i < d.gaps.size(); ++i) {
        s += (i ? ", " : "") + timestamp_text(d.recorded(d.gaps[i].from)).substr(11) + " +" +
             duration_text(d.gaps[i].to - d.gaps[i].from);
    }
    return s;
}

// Seconds as minutes with one decimal, for example 930 gives "15.5"; "-" when absent.
std::string minutes(const std::optional<double>& s) { return s ? fixed(*s / 60.0, 1) : std::string("-"); }

// What the replayed estimator said during the discharge against what was left.
void write_predictions(std::ostream& out, const Discharge& d) {
    out << "<table class=\"predictions\">\n<thead><tr><th>at</th><th class=\"text\">time</th>"
           "<th>said (min)</th><th>true (min)</th><th class=\"text\">how</th><th>first cell</th>"
           "<th>said (min)</th><th>true (min)</th></tr></thead>\n<tbody>\n";
    for (const RuntimePrediction& p : d.predictions) {
        // at_fraction runs from 0 to 1 and is shown as a whole percent, so 0.25 gives "25 %".
        out << "<tr><td>" << fixed(p.at_fraction * 100.0, 0) << " %</td><td class=\"text\">"
            << (p.at ? timestamp_text(d.recorded(*p.at)).substr(11) : std::string("-")) << "</td><td>"
            << minutes(p.predicted_s) << "</td><td>" << minutes(p.actual_s) << "</td><td class=\"text\">"
            << h(battery_estimator::method_text(p.method)) << "</td><td>"
            << (p.first_cell ? std::to_string(*p.first_cell) : std::string("-")) << "</td><td>"
            << minutes(p.first_cell_predicted_s) << "</td><td>" << minutes(p.first_cell_actual_s) << "</td></tr>\n";
    }
    out << "</tbody>\n</table>\n<p class=\"note low-lead\">Low battery ";
    // There are three outcomes. With a lead, the note says how long before the end voltage the
    // warning came. With low_at set but no lead, the warning came but the end voltage was never
    // reached. Otherwise the warning never came.
    if (const auto lead = d.low_battery_lead_s()) {
        out << "said " << duration_text(*lead) << " before the string reached the end voltage.";
    } else {
        out << (d.low_at ? "said; the end voltage was never reached." : "never said before the end voltage.");
    }
    out << "</p>\n";
}

}  // namespace

void write_discharges(std::ostream& out, const Analysis& a, const RunInfo& info) {
    const AnalysisOptions& o = info.options;
    out << "<section id=\"discharges\">\n<h2>Discharges</h2>\n";
    // Without discharge_v no discharges were looked for, so the section is closed here before
    // returning.
    if (!o.discharge_v) {
        out << "<p class=\"note\">Not looked for: give --discharge-v V, the group voltage at or below "
               "which the string is discharging.</p>\n</section>\n";
        return;
    }
    out << "<p class=\"note\">Group voltage (from the cells that answered) at or below "
        << number_text(*o.discharge_v) << " V; records missing for up to " << duration_text(o.gap_s)
        << " are bridged and their Ah estimated; a recharge ends a discharge. Duration: each edge counts "
           "half a record interval. "
        << (o.current_signed ? "Current signed, positive discharging." : "The current has no sign: taken as the discharge current.")
        << " Cells ranked by when they reached the cut-off, then by lowest voltage."
        << (o.cutoff_v ? " Cut-off: " + number_text(*o.cutoff_v) + " V." : std::string()) << "</p>\n";
    // The section is closed before this early return as well.
    if (a.discharges.empty()) {
        out << "<p>No discharge.</p>\n</section>\n";
        return;
    }
    out << "<table class=\"discharge-list\">\n<thead><tr><th>#</th><th class=\"text\">start</th>"
           "<th>duration</th><th>lowest group (V)</th><th>Ah</th><th class=\"text\">gaps bridged</th>"
           "<th class=\"text\">ended by</th>"
        << (o.rating ? "<th class=\"text\">capacity test</th>" : "")
        << "<th class=\"text\">first cells</th></tr></thead>\n<tbody>\n";
    // Rows are numbered from 1 in a.discharges order; the same number goes in the articles'
    // data-discharge attribute below, which links each row to its chart.
    for (std::size_t k = 0; k < a.discharges.size(); ++k) {
        const Discharge& d = a.discharges[k];
        std::string first;
        // rank_order gives zero-based indices into d.cells; at most three are listed, each shown
        // plus one.
        const std::vector<int> order = d.rank_order();
        for (std::size_t i = 0; i < order.size() && i < 3; ++i) {
            const DischargeCell& c = d.cells[static_cast<std::size_t>(order[i])];
            first += (i ? ", " : "") + std::to_string(order[i] + 1) + " (" +
                     (c.cutoff_at ? "cut-off after " + duration_text(d.since_start_s(*c.cutoff_at))
                                  : number_text(record_view::volts_from_millivolts(c.lowest_mv)) + " V") +
                     ")";
        }
        out << "<tr data-discharge=\"" << k + 1 << "\"><td>" << k + 1 << "</td><td class=\"text\">"
            << timestamp_text(d.recorded(d.start)) << "</td><td>" << duration_text(d.duration_s()) << "</td><td>"
            << number_text(d.lowest_group_v) << "</td><td>" << ah_text(d) << "</td><td class=\"text\">"
            << gaps_text(d) << "</td><td class=\"text\">" << discharge_end_text(d.ended_by) << "</td>";
        // The capacity cell is written only when a rating is given, matching the conditional
        // header above.
        if (o.rating) {
            const CapacityResult c = judge_capacity(d, *o.rating);
            out << "<td class=\"text capacity" << (c.replace ? " replace" : "") << "\">"
                << (c.pct ? (c.at_least ? "\xE2\x89\xA5" : "") + fixed(*c.pct, 1) + " % " : std::string())
                << h(c.verdict) << "</td>";
        }
        out << "<td class=\"text\">" << (first.empty() ? "-" : first) << "</td></tr>\n";
    }
    out << "</tbody>\n</table>\n";
    write_lowest_cells(out, a);
    if (o.estimator) write_capacity_trend(out, a, info);
    // Counts the discharges that have a curve; the note is written only when some of them have
    // none.
    std::size_t drawn = 0;
    for (const Discharge& d : a.discharges) drawn += d.curve ? 1 : 0;
    if (drawn < a.discharges.size()) {
        out << "<p class=\"note\">The last " << drawn << " are drawn below.</p>\n";
    }
    for (std::size_t k = 0; k < a.discharges.size(); ++k) {
        const Discharge& d = a.discharges[k];
        // A discharge without a curve still has its row in the list, but gets no article.
        if (!d.curve) continue;
        out << "<article class=\"discharge\" data-discharge=\"" << k + 1 << "\">\n<h3>Discharge " << k + 1
            << ": " << timestamp_text(d.recorded(d.start)) << " to " << timestamp_text(d.recorded(d.end)) << "</h3>\n<p class=\"note\">"
            << duration_text(d.duration_s()) << ", lowest group voltage " << number_text(d.lowest_group_v)
            << " V, " << ah_text(d) << " Ah. Every cell in grey, the weak cells in colour.</p>\n";
        write_discharge_chart(out, d, info);
        // The predictions table is written only when an estimator is given, just like the capacity
        // trend above.
        if (o.estimator) write_predictions(out, d);
        out << "</article>\n";
    }
    out << "</section>\n";
}

}  // namespace balancer_history::report
