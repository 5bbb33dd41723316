#include "history_report.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "balancer/record_view.h"
#include "calendar.h"
#include "chart_axes.h"
#include "chart_drawing.h"
#include "chart_layout.h"
#include "history_chart.h"
#include "history_table.h"
#include "text_format.h"
#include "xml_text.h"

namespace balancer_history {
namespace {

using namespace layout;

constexpr const char* kPalette[] = {"#c0392b", "#e67e22", "#8e44ad", "#2471a3", "#16a085", "#7d6608"};
constexpr const char* kOtherCellColour = "#b3b3b3";
constexpr const char* kMedianColour = "#7f7f7f";

constexpr const char* kStyle = R"(
body{font-family:"DejaVu Sans",Arial,Helvetica,sans-serif;color:#222;margin:24px auto;max-width:1000px;padding:0 12px;font-size:14px;line-height:1.4}
h1{font-size:24px;margin:0 0 4px}
h2{font-size:19px;border-bottom:2px solid #1f4e79;padding-bottom:3px;margin:28px 0 10px}
h3{font-size:16px;margin:18px 0 6px}
p.note{color:#555;margin:4px 0}
table{border-collapse:collapse;margin:6px 0}
th,td{padding:2px 8px;border-bottom:1px solid #e3e3e3;text-align:right;white-space:nowrap}
th{background:#f2f2f2;font-weight:600}
td.text,th.text{text-align:left}
table.facts td,table.facts th{text-align:left}
tr.verdict-replace td.verdict{background:#c0392b;color:#fff;font-weight:bold}
tr.verdict-watch td.verdict{background:#f5b041;font-weight:bold}
tr.verdict-ok td.verdict{color:#1e8449}
tr.verdict-no-reading td{color:#888}
span.badge{display:inline-block;padding:0 6px;border-radius:3px;margin-right:6px}
span.badge.replace{background:#c0392b;color:#fff}
span.badge.watch{background:#f5b041}
span.badge.ok{background:#d5f5e3}
span.badge.no-reading{background:#e5e5e5}
svg.chart{display:block;width:100%;height:auto;margin:6px 0}
svg.chart text{fill:#222}
svg.chart .frame{fill:none;stroke:#333;stroke-width:1}
svg.chart .grid{stroke:#d9d9d9;stroke-width:0.8}
svg.chart .tick{stroke:#333;stroke-width:1}
svg.chart .series{fill:none;stroke-width:2;stroke-linejoin:round;stroke-linecap:round}
svg.chart .baseline{stroke-width:1.4;stroke-dasharray:7 4}
svg.chart .cell-curves{fill:none;stroke:#b3b3b3;stroke-width:0.7}
svg.chart .weak-cell path{fill:none;stroke-width:2.2}
svg.chart .cutoff{stroke:#b9770e;stroke-width:1.2;stroke-dasharray:6 4}
@page{size:A4;margin:14mm}
@media print{
 body{margin:0;max-width:none;font-size:11px}
 section{break-before:page}
 section#summary{break-before:auto}
 tr,svg.chart,article.discharge{break-inside:avoid}
 h2,h3{break-after:avoid}
}
)";

std::string h(const std::string& raw) { return xml_text(raw); }

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string opt_text(const std::optional<float>& v) { return resistance_text(v, "-"); }

std::string pct(const std::optional<double>& p) { return p ? signed_fixed(*p, 1) + " %" : "-"; }

std::string verdict_class(Verdict v) {
    return v == Verdict::no_reading ? "no-reading" : verdict_text(v);
}

void write_summary(std::ostream& out, const Analysis& a, const RunInfo& info) {
    out << "<section id=\"summary\">\n<h2>Summary</h2>\n<table class=\"facts\">\n";
    const auto fact = [&](const std::string& name, const std::string& html) {
        out << "<tr><th>" << name << "</th><td>" << html << "</td></tr>\n";
    };
    std::string files;
    if (info.files.size() <= 4) {
        for (std::size_t i = 0; i < info.files.size(); ++i) {
            files += (i ? ", " : "") + h(base_name(info.files[i]));
        }
    } else {
        files = std::to_string(info.files.size()) + " files, " + h(base_name(info.files.front())) +
                " \xE2\x80\xA6 " + h(base_name(info.files.back()));
    }
    fact("History", files);
    std::string period = std::to_string(a.records) + " records";
    if (a.from) {
        period += ", " + timestamp_text(*a.from) + " to " + timestamp_text(*a.to) + " (" +
                  fixed(static_cast<double>(*a.to - *a.from) / kDaySeconds, 1) + " days)";
    }
    fact("Records", period);
    if (a.records_without_time > 0) {
        fact("Without a valid time", std::to_string(a.records_without_time) +
                                         " records, left out of every figure");
    }
    if (info.leftover_bytes > 0) {
        fact("Torn records", std::to_string(info.leftover_bytes) + " bytes after the last whole record of " +
                                 std::to_string(info.torn_files) + (info.torn_files == 1 ? " file" : " files") +
                                 ", not read");
    }
    const OrvexBatteryBalancer160_Data_t& last = a.last;
    std::string latest = (a.last_time ? timestamp_text(*a.last_time) : std::string("no valid time")) +
                         ": group " + number_text(record_view::group_voltage_volts(last)) + " V, " +
                         number_text(record_view::current_amps(last)) + " A";
    if (last.ambient_temp1 != 0) {
        latest += ", ambient " + number_text(record_view::ambient_temp1_degrees(last)) + " \xC2\xB0" "C";
    }
    fact("Last record", latest);
    if (a.health) {
        const HealthResult& hr = *a.health;
        const auto n = verdict_counts(hr);
        fact("Cells", "1 to " + std::to_string(hr.cells) + ", string median resistance " +
                          opt_text(hr.string_median));
        const char* names[] = {"replace", "watch", "ok", "no reading"};
        std::string verdicts;
        for (std::size_t k = 0; k < 4; ++k) {
            verdicts += "<span class=\"badge " + verdict_class(static_cast<Verdict>(k)) + "\">" +
                        std::to_string(n[k]) + " " + names[k] + "</span>";
        }
        fact("Verdicts", verdicts);
    }
    if (info.options.discharge_v) {
        fact("Discharges", std::to_string(a.discharges.size()) + " with the group voltage at or below " +
                               number_text(*info.options.discharge_v) + " V");
    } else {
        fact("Discharges", "not looked for (no --discharge-v)");
    }
    out << "</table>\n</section>\n";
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

// Legend entries, a short line and a label each, wrapped at the plot's right.
struct Legend {
    std::ostream& out;
    double y;
    double x = kPlotLeft;

    void add(const char* colour, const std::string& label, const std::string& extra = "") {
        const double width = 40 + 7.6 * static_cast<double>(label.size());
        if (x > kPlotLeft && x + width > kPlotRight) {
            x = kPlotLeft;
            y += 22;
        }
        out << "<line x1=\"" << coord(x) << "\" x2=\"" << coord(x + 22) << "\" y1=\"" << coord(y - 5)
            << "\" y2=\"" << coord(y - 5) << "\" stroke=\"" << colour << "\" stroke-width=\"3\"" << extra
            << "/>\n";
        text(out, x + 28, y, label, "start", 14, " class=\"legend\"");
        x += width;
    }
};

void svg_open(std::ostream& out, const char* cls, double height, const std::string& label) {
    out << "<svg class=\"chart " << cls << "\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 "
        << coord(kPageWidth) << ' ' << coord(height) << "\" role=\"img\" aria-label=\"" << h(label)
        << "\">\n";
}

void time_ticks(std::ostream& out, const TimeAxis& time, const Box& box) {
    for (const std::int64_t t : time.ticks()) {
        const double x = time.x(t);
        out << "<line class=\"grid\" x1=\"" << coord(x) << "\" x2=\"" << coord(x) << "\" y1=\""
            << coord(box.top) << "\" y2=\"" << coord(box.bottom) << "\"/>\n";
        text(out, x, box.bottom + 22, time.label(t), "middle", kTickFont);
    }
}

void write_trend(std::ostream& out, const HealthResult& hr) {
    out << "<section id=\"resistance-trend\">\n<h2>Internal resistance of the worst cells</h2>\n";
    std::vector<const CellHealth*> cells;
    for (const CellHealth& c : hr.ranked) {
        if (c.resistance && static_cast<int>(cells.size()) < kTrendCells) cells.push_back(&c);
    }
    if (cells.empty() || hr.trend.empty()) {
        out << "<p class=\"note\">No resistance readings.</p>\n</section>\n";
        return;
    }
    out << "<p class=\"note\">Each day's median of the cell's non-zero readings (days counted back "
           "from the last record), the cell's baseline dashed, the string's median cell in grey.</p>\n";
    constexpr Box box{60.0, 380.0};
    constexpr std::int64_t kHalfDay = kDaySeconds / 2;
    const TimeAxis time = TimeAxis::over(hr.trend.front().to - kHalfDay, hr.trend.back().to - kHalfDay);
    double low = 1e300, high = -1e300;
    const auto take = [&](const std::optional<float>& v) {
        if (!v) return;
        low = std::min<double>(low, *v);
        high = std::max<double>(high, *v);
    };
    for (const TrendDay& d : hr.trend) {
        take(d.string_median);
        for (const CellHealth* c : cells) take(d.resistance[static_cast<std::size_t>(c->cell - 1)]);
    }
    for (const CellHealth* c : cells) take(c->baseline);
    const ValueAxis axis = ValueAxis::around(low, high, 5);
    svg_open(out, "resistance-trend", 470, "Internal resistance of the worst cells by day");
    value_grid(out, axis, box);
    time_ticks(out, time, box);
    const auto series = [&](const std::function<std::optional<float>(const TrendDay&)>& value) {
        std::vector<HistoryChart::Point> points;
        for (const TrendDay& d : hr.trend) {
            if (const auto v = value(d)) {
                HistoryChart::Point p;
                p.t = d.to - kHalfDay;
                p.group_v = *v;
                points.push_back(p);
            }
        }
        // A day without a reading breaks the line.
        return series_path(points, time, axis, box, kDaySeconds * 3 / 2,
                           [](const HistoryChart::Point& p) { return double{p.group_v}; });
    };
    out << "<path class=\"series string-median\" stroke=\"" << kMedianColour
        << "\" stroke-dasharray=\"2 3\" d=\""
        << series([](const TrendDay& d) { return d.string_median; }) << "\"/>\n";
    for (std::size_t k = 0; k < cells.size(); ++k) {
        const CellHealth& c = *cells[k];
        const auto at = static_cast<std::size_t>(c.cell - 1);
        out << "<g class=\"trend-cell\" data-cell=\"" << c.cell << "\">\n";
        if (c.baseline) {
            const double y = axis.y(*c.baseline, box);
            out << "<line class=\"baseline\" stroke=\"" << kPalette[k] << "\" x1=\"" << coord(kPlotLeft)
                << "\" x2=\"" << coord(kPlotRight) << "\" y1=\"" << coord(y) << "\" y2=\"" << coord(y)
                << "\"/>\n";
        }
        out << "<path class=\"series\" stroke=\"" << kPalette[k] << "\" d=\""
            << series([at](const TrendDay& d) { return d.resistance[at]; }) << "\"/>\n</g>\n";
    }
    frame(out, box);
    vertical_title(out, box, "Internal resistance");
    // The legend under the time labels, wrapped to the plot's width.
    Legend legend{out, box.bottom + 62};
    for (std::size_t k = 0; k < cells.size(); ++k) {
        const CellHealth& c = *cells[k];
        legend.add(kPalette[k], "cell " + std::to_string(c.cell) + " (" + verdict_text(c.verdict) + ")");
    }
    legend.add(kMedianColour, "string median", " stroke-dasharray=\"2 3\"");
    out << "</svg>\n</section>\n";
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

void write_discharge_chart(std::ostream& out, const Discharge& d, const RunInfo& info) {
    const DischargeCurve& curve = *d.curve;
    constexpr Box box{20.0, 360.0};
    const TimeAxis time = TimeAxis::over(d.start, d.end);
    double low = 1e300, high = -1e300;
    for (const std::uint16_t mv : curve.mv) {
        if (mv == 0) continue;
        const double v = record_view::volts_from_millivolts(mv);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    if (info.options.cutoff_v) {
        low = std::min<double>(low, *info.options.cutoff_v);
        high = std::max<double>(high, *info.options.cutoff_v);
    }
    if (low > high) return;
    const ValueAxis axis = ValueAxis::around(low, high, 5);
    const std::vector<int> weak = weak_cells(d);
    const auto cells = static_cast<std::size_t>(curve.cells);
    const auto cell_path = [&](std::size_t position) {
        std::string path;
        bool pen = false;
        for (std::size_t k = 0; k < curve.times.size(); ++k) {
            const std::uint16_t mv = curve.row(k)[position];
            if (mv == 0) {
                pen = false;
                continue;
            }
            path += pen ? "L" : "M";
            path += coord(time.x(curve.times[k])) + ',' +
                    coord(axis.y(record_view::volts_from_millivolts(mv), box));
            pen = true;
        }
        return path;
    };
    svg_open(out, "discharge-cells", 470, "Every cell's voltage during the discharge");
    value_grid(out, axis, box);
    time_ticks(out, time, box);
    if (info.options.cutoff_v) {
        const double y = axis.y(*info.options.cutoff_v, box);
        out << "<line class=\"cutoff\" x1=\"" << coord(kPlotLeft) << "\" x2=\"" << coord(kPlotRight)
            << "\" y1=\"" << coord(y) << "\" y2=\"" << coord(y) << "\"/>\n";
        text(out, kPlotRight - 4, y - 5, "cut-off " + number_text(*info.options.cutoff_v) + " V", "end",
             kTickFont);
    }
    std::string others;
    for (std::size_t i = 0; i < cells; ++i) {
        if (std::find(weak.begin(), weak.end(), static_cast<int>(i)) == weak.end()) others += cell_path(i);
    }
    out << "<path class=\"cell-curves\" d=\"" << others << "\"/>\n";
    for (std::size_t k = 0; k < weak.size(); ++k) {
        const auto i = static_cast<std::size_t>(weak[k]);
        out << "<g class=\"weak-cell\" data-cell=\"" << i + 1 << "\"><path stroke=\"" << kPalette[k]
            << "\" d=\"" << cell_path(i) << "\"/>";
        // Its name at the end of its curve.
        const DischargeCell& c = d.cells[i];
        if (c.end_mv != 0) {
            text(out, kPlotRight + 4, axis.y(record_view::volts_from_millivolts(c.end_mv), box) + 4,
                 std::to_string(i + 1), "start", 12, (" fill=\"" + std::string(kPalette[k]) + "\"").c_str());
        }
        out << "</g>\n";
    }
    frame(out, box);
    vertical_title(out, box, "Cell voltage (V)");
    Legend legend{out, box.bottom + 58};
    for (std::size_t k = 0; k < weak.size(); ++k) {
        const auto i = static_cast<std::size_t>(weak[k]);
        const DischargeCell& c = d.cells[i];
        std::string label = "cell " + std::to_string(i + 1);
        if (c.cutoff_at) {
            label += ": cut-off at " + timestamp_text(*c.cutoff_at).substr(11);
        } else if (const auto drop = d.drop_v(static_cast<int>(i))) {
            label += ": drop " + fixed(*drop, 3) + " V";
        }
        legend.add(kPalette[k], label);
    }
    out << "</svg>\n";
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

}  // namespace

std::vector<int> weak_cells(const Discharge& d) {
    std::vector<int> weak;
    const auto take = [&](const std::vector<int>& order) {
        for (std::size_t i = 0; i < order.size() && i < 3; ++i) {
            if (std::find(weak.begin(), weak.end(), order[i]) == weak.end()) weak.push_back(order[i]);
        }
    };
    take(d.cutoff_order());
    take(d.drop_order());
    return weak;
}

void write_report(std::ostream& out, const Analysis& a, const RunInfo& info) {
    std::string title = "Battery string report";
    if (!info.files.empty()) title += ": " + base_name(info.files.front());
    if (info.files.size() > 1) title += " \xE2\x80\xA6 " + base_name(info.files.back());
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "style-src 'unsafe-inline'\">\n<meta name=\"viewport\" content=\"width=device-width, "
           "initial-scale=1\">\n<title>"
        << h(title) << "</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n<header>\n<h1>"
        << h(title) << "</h1>\n";
    if (a.from) {
        out << "<p class=\"note\">" << timestamp_text(*a.from) << " to " << timestamp_text(*a.to)
            << ", local time as the records give it.</p>\n";
    }
    out << "</header>\n";
    write_summary(out, a, info);
    if (a.health) {
        write_health(out, *a.health, info);
        write_trend(out, *a.health);
    }
    if (a.heat_map) write_heat_map(out, a);
    write_discharges(out, a, info);
    out << "</body>\n</html>\n";
}

}  // namespace balancer_history
