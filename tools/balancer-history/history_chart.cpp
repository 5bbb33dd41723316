/*
 * Turns decoded history rows into one SVG page. HistoryChart::add is called once per row in file
 * order. It counts the row and keeps a copy as the last row. For a row with a calendar time it
 * also stores a Point with the group voltage and the lowest and highest of the first cells_ cell
 * voltages. write_svg sorts those points by time and writes, top to bottom: the heading and
 * subtitle, the legend, the two panels over time with discharge periods shaded, and bars for the
 * last row's cells. The helpers in the unnamed namespace only write markup; all state lives in the
 * HistoryChart members.
 */
#include "history_chart.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "chart_axes.h"
#include "chart_drawing.h"
#include "chart_layout.h"
#include "xml_text.h"

namespace balancer_history {
namespace {

using namespace layout;
using Point = HistoryChart::Point;
using Period = HistoryChart::Period;

// A line is broken where two records lie further apart than this many times
// the usual spacing: the runner was not running there.
constexpr std::int64_t kGapFactor = 10;

// Returns the median step between neighbouring points times kGapFactor, so the break threshold
// follows the usual record spacing. The points must be in time order, as write_time_panels passes
// them, so every step is non-negative. nth_element at size/2 picks the upper middle for an even
// count. Example: times 0, 60, 120, 1200 give steps 60, 60, 1080; the median is 60 and the gap
// 600, so the 1080 s step breaks the line. The max with 1 keeps the gap at 10 rather than 0 when
// most records share a time.
std::int64_t line_gap(const std::vector<Point>& points) {
    // With two points or fewer the line is never broken.
    if (points.size() <= 2) return std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> steps;
    for (std::size_t i = 1; i < points.size(); ++i) steps.push_back(points[i].t - points[i - 1].t);
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return std::max<std::int64_t>(steps[steps.size() / 2], 1) * kGapFactor;
}

// The printed size is kPrintWidthMm wide, with the height scaled by the page's aspect ratio. The
// viewBox keeps every later coordinate in page units. The style classes defined here are the ones
// the panels and bars use below.
void write_head(std::ostream& out, const std::string& title) {
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\""
        << coord(kPrintWidthMm) << "mm\" height=\"" << coord(kPrintWidthMm * kPageHeight / kPageWidth)
        << "mm\" viewBox=\"0 0 " << coord(kPageWidth) << ' ' << coord(kPageHeight)
        << "\" font-family=\"DejaVu Sans, Arial, Helvetica, sans-serif\">\n"
        << "<title>" << xml_text(title) << "</title>\n"
        << "<style>\n"
        << ".frame{fill:none;stroke:#333;stroke-width:1}\n"
        << ".grid{stroke:#d9d9d9;stroke-width:0.8}\n"
        << ".series{fill:none;stroke-width:1.8;stroke-linejoin:round;stroke-linecap:round}\n"
        << ".discharge{fill:" << kDischargeColour << ";stroke:none}\n"
        << ".discharge-level{stroke:#b9770e;stroke-width:1.2;stroke-dasharray:6 4}\n"
        << ".cell-bar{fill:" << kBarColour << "}\n"
        << ".cell-bar.lowest{fill:" << kLowestColour << "}\n"
        << ".cell-bar.highest{fill:" << kHighestColour << "}\n"
        << "text{fill:#222}\n"
        << "</style>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
}

void write_legend(std::ostream& out, std::optional<float> discharge_v) {
    double lx = kPlotLeft;
    const double ly = 86;
    const auto legend_line = [&](const char* colour, const char* label) {
        out << "<line x1=\"" << coord(lx) << "\" x2=\"" << coord(lx + 28) << "\" y1=\"" << coord(ly - 5)
            << "\" y2=\"" << coord(ly - 5) << "\" stroke=\"" << colour << "\" stroke-width=\"3\"/>\n";
        text(out, lx + 34, ly, label, "start", kTickFont);
        // Moves the next entry right by an estimated label width of 8.2 units per character, plus
        // the sample and spacing. For "Group voltage" (13 characters) that is 40 + 106.6 = 146.6
        // units.
        lx += 40 + 8.2 * std::char_traits<char>::length(label);
    };
    legend_line(kGroupColour, "Group voltage");
    legend_line(kLowestColour, "Lowest cell");
    legend_line(kHighestColour, "Highest cell");
    if (discharge_v) {
        out << "<rect x=\"" << coord(lx) << "\" y=\"" << coord(ly - 13) << "\" width=\"28\" height=\"14\" fill=\""
            << kDischargeColour << "\"/>\n";
        text(out, lx + 34, ly,
             "Discharge: group voltage \xE2\x89\xA4 " + number_text(*discharge_v) + " V", "start",
             kTickFont);
    }
}

// The two panels over time: the group voltage, and the lowest and highest
// cell (drawn only when cells take part), discharge periods shaded in both.
void write_time_panels(std::ostream& out, const std::vector<Point>& points,
                       const std::vector<Period>& periods, std::optional<float> discharge_v,
                       bool with_cells) {
    // With no points the axis spans the single instant 0; the panels are still framed and titled
    // below.
    const TimeAxis time = points.empty() ? TimeAxis::over(0, 0)
                                         : TimeAxis::over(points.front().t, points.back().t);
    // Ranges start from the first point rather than from 0, so the axes fit the data. When no cell
    // takes part, every lowest_v and highest_v keeps the Point default 0, so the cell axis spans 0
    // .. 0.
    double group_low = 0, group_high = 0, cell_low = 0, cell_high = 0;
    if (!points.empty()) {
        group_low = group_high = points.front().group_v;
        cell_low = points.front().lowest_v;
        cell_high = points.front().highest_v;
        for (const Point& p : points) {
            group_low = std::min<double>(group_low, p.group_v);
            group_high = std::max<double>(group_high, p.group_v);
            cell_low = std::min<double>(cell_low, p.lowest_v);
            cell_high = std::max<double>(cell_high, p.highest_v);
        }
    }
    const ValueAxis group_axis = ValueAxis::around(group_low, group_high, 5);
    const ValueAxis cell_axis = ValueAxis::around(cell_low, cell_high, 5);

    // Shading comes first in both panels so that grid lines, series and frames written later paint
    // over it.
    for (const Box& box : {kGroupPanel, kCellPanel}) {
        for (const Period& period : periods) {
            double x1 = time.x(period.from);
            double x2 = time.x(period.to);
            // A period of one record has from equal to to and would be zero wide. It is widened to
            // kMinPeriodWidth around its midpoint and held inside the plot edges, which can leave
            // it narrower at the right edge.
            if (x2 - x1 < kMinPeriodWidth) {
                const double mid = (x1 + x2) / 2;
                x1 = std::max(kPlotLeft, mid - kMinPeriodWidth / 2);
                x2 = std::min(kPlotRight, x1 + kMinPeriodWidth);
            }
            out << "<rect class=\"discharge\" x=\"" << coord(x1) << "\" y=\"" << coord(box.top)
                << "\" width=\"" << coord(x2 - x1) << "\" height=\"" << coord(box.bottom - box.top)
                << "\"/>\n";
        }
    }
    value_grid(out, group_axis, kGroupPanel);
    value_grid(out, cell_axis, kCellPanel);
    for (const std::int64_t t : time.ticks()) {
        const double x = time.x(t);
        for (const Box& box : {kGroupPanel, kCellPanel}) {
            out << "<line class=\"grid\" x1=\"" << coord(x) << "\" x2=\"" << coord(x) << "\" y1=\""
                << coord(box.top) << "\" y2=\"" << coord(box.bottom) << "\"/>\n";
        }
        text(out, x, kTimeLabelsY, time.label(t), "middle", kTickFont);
    }
    // The dashed level line is drawn only when the discharge voltage lies within the group axis
    // range, so it never lands outside the panel.
    if (discharge_v && *discharge_v >= group_axis.low && *discharge_v <= group_axis.high) {
        const double y = group_axis.y(*discharge_v, kGroupPanel);
        out << "<line class=\"discharge-level\" x1=\"" << coord(kPlotLeft) << "\" x2=\""
            << coord(kPlotRight) << "\" y1=\"" << coord(y) << "\" y2=\"" << coord(y) << "\"/>\n";
    }

    if (points.empty()) {
        text(out, (kPlotLeft + kPlotRight) / 2, (kGroupPanel.top + kCellPanel.bottom) / 2,
             "No record with a valid update time", "middle", kLabelFont);
    } else {
        // One gap, taken from the time-sorted points, serves all three series, so they break at
        // the same places.
        const std::int64_t gap = line_gap(points);
        out << "<path class=\"series group-voltage\" stroke=\"" << kGroupColour << "\" d=\""
            << series_path(points, time, group_axis, kGroupPanel, gap,
                           [](const Point& p) { return double{p.group_v}; })
            << "\"/>\n";
        // The cell series are left out when no cell takes part, since their values would all be 0.
        if (with_cells) {
            out << "<path class=\"series lowest-cell\" stroke=\"" << kLowestColour << "\" d=\""
                << series_path(points, time, cell_axis, kCellPanel, gap,
                               [](const Point& p) { return double{p.lowest_v}; })
                << "\"/>\n";
            out << "<path class=\"series highest-cell\" stroke=\"" << kHighestColour << "\" d=\""
                << series_path(points, time, cell_axis, kCellPanel, gap,
                               [](const Point& p) { return double{p.highest_v}; })
                << "\"/>\n";
        }
    }
    frame(out, kGroupPanel);
    frame(out, kCellPanel);
    vertical_title(out, kGroupPanel, "Group voltage (V)");
    vertical_title(out, kCellPanel, "Cell voltage (V)");
    text(out, (kPlotLeft + kPlotRight) / 2, kTimeAxisTitleY,
         "Local time (update time of each record)", "middle", kLabelFont, " class=\"axis-title\"");
}

// The cells 1 .. `cells` of the last record as bars, the lowest and the
// highest marked.
void write_cell_bars(std::ostream& out, const HistoryRow& last, int cells) {
    // The title carries the last record's time only when its update time converts to local
    // seconds.
    std::string bars_title = "Cells of the last record";
    const std::optional<std::int64_t> last_time = local_seconds(last.update_time);
    if (last_time) bars_title += ", " + timestamp_text(*last_time);
    text(out, kPlotLeft, kBarsTitleY, bars_title, "start", kLabelFont, " font-weight=\"bold\"");
    if (cells > 0) {
        const auto voltage = [&](int i) { return last.cells[static_cast<std::size_t>(i)].voltage_v; };
        int lowest = 0, highest = 0;
        // Strict comparisons keep the first index on ties, so with all voltages equal both lowest
        // and highest are cell 1, and the bar gets the lowest mark.
        for (int i = 1; i < cells; ++i) {
            if (voltage(i) < voltage(lowest)) lowest = i;
            if (voltage(i) > voltage(highest)) highest = i;
        }
        const float low_v = voltage(lowest);
        const float high_v = voltage(highest);
        const std::string summary = "Lowest: cell " + std::to_string(lowest + 1) + ", " +
                                    number_text(low_v) + " V. Highest: cell " +
                                    std::to_string(highest + 1) + ", " + number_text(high_v) +
                                    " V. Spread: " + formatted("%.3f", high_v - low_v) + " V.";
        text(out, kPlotLeft, kBarsSummaryY, summary, "start", kLabelFont);

        // The axis starts a little below the lowest cell, not at 0 V: the
        // differences between cells are what the bars are for.
        const double pad = std::max((high_v - low_v) * 0.25, 0.02);
        // pad is a quarter of the spread but at least 0.02 V, and the axis floor never goes below
        // 0 V. Example: cells from 3.30 to 3.34 V give a spread of 0.04, a pad of max(0.01, 0.02)
        // = 0.02 and an axis around 3.28 .. 3.34 V.
        const ValueAxis bar_axis = ValueAxis::around(std::max(0.0, low_v - pad), high_v, 5);
        value_grid(out, bar_axis, kBarPanel);
        // Each cell gets an equal slot of the plot width. A bar fills 80% of a slot wider than 4
        // units and the whole slot otherwise.
        const double slot = kPlotWidth / cells;
        const double width = slot > 4 ? slot * 0.8 : slot;
        int label_every = 1;
        // Picks the smallest step in the list whose label spacing reaches kMinLabelSpacing; if
        // none does, the loop leaves it at 120.
        for (const int k : {1, 2, 5, 10, 20, 40, 60, 120}) {
            label_every = k;
            if (slot * k >= kMinLabelSpacing) break;
        }
        for (int i = 0; i < cells; ++i) {
            const float v = voltage(i);
            const double x = kPlotLeft + slot * i + (slot - width) / 2;
            const double y = bar_axis.y(v, kBarPanel);
            const char* mark = i == lowest ? " lowest" : i == highest ? " highest" : "";
            out << "<rect class=\"cell-bar" << mark << "\" x=\"" << coord(x) << "\" y=\"" << coord(y)
                << "\" width=\"" << formatted("%.2f", width) << "\" height=\""
                << coord(kBarPanel.bottom - y) << "\"><title>cell " << i + 1 << ": "
                << number_text(v) << " V</title></rect>\n";
            // Labels cells at multiples of label_every, and cell 1 as well when cells are skipped.
            // Example: with label_every 5 the labels read 1, 5, 10, 15 ...
            if ((i + 1) % label_every == 0 || (label_every > 1 && i == 0)) {
                text(out, kPlotLeft + slot * (i + 0.5), kCellLabelsY, std::to_string(i + 1), "middle",
                     kTickFont);
            }
        }
    } else {
        text(out, (kPlotLeft + kPlotRight) / 2, (kBarPanel.top + kBarPanel.bottom) / 2,
             "No cell with a voltage", "middle", kLabelFont);
    }
    frame(out, kBarPanel);
    vertical_title(out, kBarPanel, "Cell voltage (V)");
    text(out, (kPlotLeft + kPlotRight) / 2, kCellAxisTitleY, "Cell", "middle", kLabelFont,
         " class=\"axis-title\"");
}

}  // namespace

// Clamps the cell count into 0 .. kMaxCells: a negative count means no cells, and add reads at
// most kMaxCells cells of a row.
HistoryChart::HistoryChart(int cells, std::optional<float> discharge_v, std::string title)
    : cells_(std::clamp(cells, 0, kMaxCells)), discharge_v_(discharge_v), title_(std::move(title)) {}

// rows_ and last_ are updated before the time check. A row without a valid update time therefore
// still counts in the subtitle and can be the row drawn as bars; it is only left out of points_.
void HistoryChart::add(const HistoryRow& row) {
    ++rows_;
    last_ = row;
    const std::optional<std::int64_t> t = local_seconds(row.update_time);
    if (!t) {
        ++rows_without_time_;
        return;
    }
    Point p;
    p.t = *t;
    p.group_v = row.group_voltage_v;
    // minmax_element over cells 1 .. cells_ gives the first lowest and the last highest voltage.
    // With no cells, the point keeps 0 for both.
    if (cells_ > 0) {
        const auto begin = row.cells.begin();
        const auto [low, high] = std::minmax_element(
            begin, begin + cells_,
            [](const CellValues& a, const CellValues& b) { return a.voltage_v < b.voltage_v; });
        p.lowest_v = low->voltage_v;
        p.highest_v = high->voltage_v;
    }
    points_.push_back(p);
}

std::vector<HistoryChart::Point> HistoryChart::points_by_time() const {
    // A clock set back during a run leaves records out of order in the file.
    std::vector<Point> sorted = points_;
    // stable_sort keeps file order among records with the same time.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Point& a, const Point& b) { return a.t < b.t; });
    return sorted;
}

// Walks the time-sorted points; each run of consecutive points at or below the level becomes one
// period from its first time to its last. Example: with a level of 48 V and group voltages 52, 47,
// 46, 51, 47 at t1 .. t5, the periods are [t2, t3] and [t5, t5]. Rows without a calendar time are
// not in points_, so they neither start nor end a run.
std::vector<HistoryChart::Period> HistoryChart::discharge_periods() const {
    std::vector<Period> periods;
    if (!discharge_v_) return periods;
    bool open = false;
    for (const Point& p : points_by_time()) {
        if (p.group_v <= *discharge_v_) {
            if (!open) periods.push_back({p.t, p.t});
            periods.back().to = p.t;
            open = true;
        } else {
            open = false;
        }
    }
    return periods;
}

void HistoryChart::write_svg(std::ostream& out) const {
    // Sorted once here for drawing; discharge_periods sorts its own copy.
    const std::vector<Point> points = points_by_time();
    write_head(out, title_);
    text(out, kPlotLeft, 34, xml_text(title_), "start", kTitleFont, " font-weight=\"bold\"");
    // The record count is rows_, which includes rows without a valid time; the time range comes
    // from the sorted points only.
    std::string subtitle = std::to_string(rows_) + (rows_ == 1 ? " record" : " records");
    if (!points.empty()) {
        subtitle += ", " + timestamp_text(points.front().t) + " to " + timestamp_text(points.back().t);
    }
    if (rows_without_time_ > 0) {
        subtitle += " (" + std::to_string(rows_without_time_) + " without a valid update time left out)";
    }
    text(out, kPlotLeft, 58, subtitle, "start", kLabelFont);
    write_legend(out, discharge_v_);
    write_time_panels(out, points, discharge_periods(), discharge_v_, cells_ > 0);
    write_cell_bars(out, last_, cells_);
    out << "</svg>\n";
}

}  // namespace balancer_history
