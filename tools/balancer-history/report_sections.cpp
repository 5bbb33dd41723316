#include "report_sections.h"

#include "calendar.h"
#include "history_table.h"
#include "text_format.h"
#include "xml_text.h"

namespace balancer_history::report {

std::string h(const std::string& raw) { return xml_text(raw); }

std::string opt_text(const std::optional<float>& v) { return resistance_text(v, "-"); }

std::string pct(const std::optional<double>& p) { return p ? signed_fixed(*p, 1) + " %" : "-"; }

std::string verdict_class(Verdict v) {
    return v == Verdict::no_reading ? "no-reading" : verdict_text(v);
}

void write_health(std::ostream& out, const HealthResult& hr, const RunInfo& info) {
    const AnalysisOptions& o = info.options;
    out << "<section id=\"health\">\n<h2>Cell health</h2>\n<p class=\"note\">Resistance: the median "
           "of each cell's non-zero readings over the last day ("
        << (hr.latest_from ? timestamp_text(*hr.latest_from) + " to " + timestamp_text(*hr.latest_to)
                           : std::string("no records"))
        << "). Baseline: " << h(hr.baseline.source)
        << ". Verdict: <b>watch</b> at " << signed_fixed(o.thresholds.watch_pct, 1)
        << " % over the cell's baseline or the string median, <b>replace</b> at "
        << signed_fixed(o.thresholds.replace_pct, 1)
        << " % (starting points: set them from the maker's figures). Float deviation: median of the "
           "cell's voltage less the string mean over the last day's records "
        << (o.discharge_v ? "above " + number_text(*o.discharge_v) + " V" : std::string("(all of them)"))
        << "; temperature rise: over ambient 1.</p>\n<table class=\"health\">\n<thead><tr><th>rank</th>"
           "<th>cell</th><th class=\"text\">verdict</th><th>resistance</th><th>baseline</th><th>vs "
           "baseline</th><th>vs string</th><th>float dev (V)</th><th>temp rise (\xC2\xB0" "C)</th>"
           "</tr></thead>\n<tbody>\n";
    int rank = 0;
    for (const CellHealth& c : hr.ranked) {
        const bool ranked = c.verdict != Verdict::no_reading;
        out << "<tr class=\"verdict-" << verdict_class(c.verdict) << "\" data-cell=\"" << c.cell
            << "\"><td>" << (ranked ? std::to_string(++rank) : "-") << "</td><td>" << c.cell
            << "</td><td class=\"text verdict\">" << verdict_text(c.verdict) << "</td><td>"
            << opt_text(c.resistance) << "</td><td>" << opt_text(c.baseline) << "</td><td>"
            << pct(c.vs_baseline_pct) << "</td><td>" << pct(c.vs_string_pct) << "</td><td>"
            << (c.float_deviation_v ? signed_fixed(*c.float_deviation_v, 3) : "-") << "</td><td>"
            << (c.temperature_rise_c ? signed_fixed(*c.temperature_rise_c, 1) : "-") << "</td></tr>\n";
    }
    out << "</tbody>\n</table>\n</section>\n";
}

void write_heat_map(std::ostream& out, const Analysis& a) {
    out << "<section id=\"voltage-map\">\n<h2>Cell voltage against the string mean</h2>\n"
           "<p class=\"note\">Time across in "
        << VoltageHeatMap::kColumns
        << " columns, cells down; each column's colour is the mean of the cell's voltage less the "
           "string mean over its records. Red: below the string, blue: above.</p>\n";
    a.heat_map->write_svg(out, a.cells);
    out << "</section>\n";
}

void write_discharges(std::ostream& out, const Analysis& a, const RunInfo& info) {
    const AnalysisOptions& o = info.options;
    out << "<section id=\"discharges\">\n<h2>Discharges</h2>\n";
    if (!o.discharge_v) {
        out << "<p class=\"note\">Not looked for: give --discharge-v V, the group voltage at or below "
               "which the string is discharging.</p>\n</section>\n";
        return;
    }
    out << "<p class=\"note\">Group voltage at or below " << number_text(*o.discharge_v)
        << " V; such records up to " << o.gap_s
        << " s apart are one discharge. Ah: the current integrated over the records' times, taken as "
           "the discharge current. Drop: the cell's voltage just before the discharge less its lowest."
        << (o.cutoff_v ? " Cut-off: " + number_text(*o.cutoff_v) + " V." : std::string()) << "</p>\n";
    if (a.discharges.empty()) {
        out << "<p>No discharge.</p>\n</section>\n";
        return;
    }
    out << "<table class=\"discharge-list\">\n<thead><tr><th>#</th><th class=\"text\">start</th>"
           "<th>duration</th><th>lowest group (V)</th><th>Ah</th><th class=\"text\">first to the "
           "cut-off</th><th class=\"text\">greatest drops</th></tr></thead>\n<tbody>\n";
    for (std::size_t k = 0; k < a.discharges.size(); ++k) {
        const Discharge& d = a.discharges[k];
        std::string first_cut;
        const std::vector<int> cut = d.cutoff_order();
        for (std::size_t i = 0; i < cut.size() && i < 3; ++i) {
            first_cut += (i ? ", " : "") + std::to_string(cut[i] + 1);
        }
        std::string drops;
        const std::vector<int> order = d.drop_order();
        for (std::size_t i = 0; i < order.size() && i < 3; ++i) {
            drops += (i ? ", " : "") + std::to_string(order[i] + 1) + " (" + fixed(*d.drop_v(order[i]), 3) + " V)";
        }
        out << "<tr><td>" << k + 1 << "</td><td class=\"text\">" << timestamp_text(d.start) << "</td><td>"
            << duration_text(d.end - d.start) << "</td><td>" << number_text(d.lowest_group_v) << "</td><td>"
            << fixed(d.ah, 1) << "</td><td class=\"text\">" << (first_cut.empty() ? "-" : first_cut)
            << "</td><td class=\"text\">" << (drops.empty() ? "-" : drops) << "</td></tr>\n";
    }
    out << "</tbody>\n</table>\n";
    std::size_t drawn = 0;
    for (const Discharge& d : a.discharges) drawn += d.curve ? 1 : 0;
    if (drawn < a.discharges.size()) {
        out << "<p class=\"note\">The last " << drawn << " are drawn below.</p>\n";
    }
    for (std::size_t k = 0; k < a.discharges.size(); ++k) {
        const Discharge& d = a.discharges[k];
        if (!d.curve) continue;
        out << "<article class=\"discharge\" data-discharge=\"" << k + 1 << "\">\n<h3>Discharge " << k + 1
            << ": " << timestamp_text(d.start) << " to " << timestamp_text(d.end) << "</h3>\n<p class=\"note\">"
            << duration_text(d.end - d.start) << ", lowest group voltage " << number_text(d.lowest_group_v)
            << " V, " << fixed(d.ah, 1) << " Ah. Every cell in grey, the weak cells in colour.</p>\n";
        write_discharge_chart(out, d, info);
        out << "</article>\n";
    }
    out << "</section>\n";
}

}  // namespace balancer_history::report
