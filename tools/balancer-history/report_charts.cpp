#include <algorithm>
#include <functional>

#include "balancer/record_view.h"
#include "calendar.h"
#include "chart_axes.h"
#include "chart_drawing.h"
#include "chart_layout.h"
#include "history_chart.h"
#include "history_report.h"
#include "history_table.h"
#include "report_sections.h"
#include "text_format.h"

namespace balancer_history::report {
namespace {

using namespace layout;

constexpr const char* kPalette[] = {"#c0392b", "#e67e22", "#8e44ad", "#2471a3", "#16a085", "#7d6608"};
constexpr const char* kOtherCellColour = "#b3b3b3";
constexpr const char* kMedianColour = "#7f7f7f";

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

}  // namespace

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

void write_discharge_chart(std::ostream& out, const Discharge& d, const RunInfo& info) {
    const DischargeCurve& curve = *d.curve;
    constexpr Box box{20.0, 360.0};
    // On the clock of its last record: a step inside it is measured as no time.
    const std::int64_t shift = d.end_offset_s;
    const TimeAxis time = TimeAxis::over(d.start + shift, d.end + shift);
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
            path += coord(time.x(curve.times[k] + shift)) + ',' +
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
            label += ": cut-off at " + timestamp_text(d.recorded(*c.cutoff_at)).substr(11);
        } else if (const auto drop = d.drop_v(static_cast<int>(i))) {
            label += ": drop " + fixed(*drop, 3) + " V";
        }
        legend.add(kPalette[k], label);
    }
    out << "</svg>\n";
}

void write_discharge_strip(std::ostream& out, const Analysis& a) {
    // At the page's 1000 px a year is 2.3 px a day: a discharge gets at
    // least this many, whatever its length.
    constexpr double kLeastWidth = 3.0;
    constexpr Box box{34.0, 64.0};
    const VoltageHeatMap& map = *a.heat_map;
    const TimeAxis time = TimeAxis::over(map.from(), map.to());
    svg_open(out, "discharge-strip", 110, "Discharges over the history");
    text(out, kPlotLeft, 22, "Discharges (each drawn at least " + fixed(kLeastWidth, 0) + " px wide)", "start",
         kTickFont);
    for (std::size_t k = 0; k < a.discharges.size(); ++k) {
        const Discharge& d = a.discharges[k];
        const double x0 = std::clamp(time.x(d.recorded(d.start) - d.start_edge_s), kPlotLeft, kPlotRight - kLeastWidth);
        const double x1 = std::min(time.x(d.recorded(d.end) + d.end_edge_s), kPlotRight);
        const double width = std::max(kLeastWidth, x1 - x0);
        out << "<rect class=\"discharge-mark\" data-discharge=\"" << k + 1 << "\" x=\"" << coord(x0)
            << "\" y=\"" << coord(box.top) << "\" width=\"" << coord(width) << "\" height=\""
            << coord(box.bottom - box.top) << "\" fill=\"#c0392b\"><title>" << timestamp_text(d.recorded(d.start)) << ", "
            << duration_text(d.duration_s()) << ", " << fixed(d.ah, 1) << " Ah</title></rect>\n";
    }
    frame(out, box);
    time_ticks(out, time, box);
    out << "</svg>\n";
}

}  // namespace balancer_history::report
