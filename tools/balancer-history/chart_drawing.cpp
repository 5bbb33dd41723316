/*
 * Writes the SVG pieces the chart is drawn from and builds one series' path data. Numbers go out
 * through formatted and coord; text, vertical_title, value_grid and frame each write one or more
 * elements to the stream. Placement comes from the layout constants and the axes' mappings.
 * series_path walks time-sorted points once, grouping them into runs that share a page column and
 * lie within the gap. It keeps at most four points of each run and lifts the pen where points lie
 * too far apart.
 */
#include "chart_drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace balancer_history {

using namespace layout;

std::string formatted(const char* pattern, double value) {
    char text[64];
    // A result longer than 63 characters is cut off by snprintf, not overflowed.
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string coord(double v) { return formatted("%.1f", v); }

void text(std::ostream& out, double x, double y, const std::string& body, const char* anchor,
          double size, const char* extra) {
    // `extra` goes between the last attribute and '>' as it stands, so it must begin with a space
    // when not empty.
    out << "<text x=\"" << coord(x) << "\" y=\"" << coord(y) << "\" text-anchor=\"" << anchor
        << "\" font-size=\"" << coord(size) << "\"" << extra << '>' << body << "</text>\n";
}

void vertical_title(std::ostream& out, const Box& box, const std::string& body) {
    const double cy = (box.top + box.bottom) / 2;
    // The text is turned about the origin, then moved 28 units from the page's left edge and to
    // the middle of the box, so it reads bottom to top, centred on the panel.
    out << "<text class=\"axis-title\" x=\"0\" y=\"0\" text-anchor=\"middle\" font-size=\""
        << coord(kLabelFont) << "\" transform=\"translate(28," << coord(cy)
        << ") rotate(-90)\">" << body << "</text>\n";
}

void value_grid(std::ostream& out, const ValueAxis& axis, const Box& box) {
    // The step count is rounded, not truncated, so 5.9999999 steps from floating error still give
    // 6. The loop draws 7 lines, both ends included.
    const int count = static_cast<int>(std::lround((axis.high - axis.low) / axis.step));
    for (int i = 0; i <= count; ++i) {
        const double v = axis.low + i * axis.step;
        const double y = axis.y(v, box);
        out << "<line class=\"grid\" x1=\"" << coord(kPlotLeft) << "\" x2=\"" << coord(kPlotRight)
            << "\" y1=\"" << coord(y) << "\" y2=\"" << coord(y) << "\"/>\n";
        // Labels end 8 units left of the plot; the + 5 lowers the baseline so the figures sit
        // about centred on their line.
        text(out, kPlotLeft - 8, y + 5, axis.label(v), "end", kTickFont);
    }
}

void frame(std::ostream& out, const Box& box) {
    out << "<rect class=\"frame\" x=\"" << coord(kPlotLeft) << "\" y=\"" << coord(box.top)
        << "\" width=\"" << coord(kPlotWidth) << "\" height=\"" << coord(box.bottom - box.top)
        << "\"/>\n";
}

std::string series_path(const std::vector<HistoryChart::Point>& points, const TimeAxis& time,
                        const ValueAxis& axis, const Box& box, std::int64_t gap,
                        double (*value)(const HistoryChart::Point&)) {
    std::string d;
    bool pen_down = false;
    std::size_t i = 0;
    const auto emit = [&](std::size_t k) {
        // "M" opens the path, " M" starts again after a break, " L" continues the line.
        d += pen_down ? " L" : (d.empty() ? "M" : " M");
        d += coord(time.x(points[k].t)) + ',' + coord(axis.y(value(points[k]), box));
        pen_down = true;
    };
    while (i < points.size()) {
        // A run is the points falling in the same whole page-x unit; it also ends at any step
        // longer than `gap`.
        const auto column = static_cast<long>(std::floor(time.x(points[i].t)));
        std::size_t first = i, low = i, high = i, last = i;
        std::size_t j = i + 1;
        for (; j < points.size(); ++j) {
            if (points[j].t - points[j - 1].t > gap) break;
            if (static_cast<long>(std::floor(time.x(points[j].t))) != column) break;
            if (value(points[j]) < value(points[low])) low = j;
            if (value(points[j]) > value(points[high])) high = j;
            last = j;
        }
        std::size_t picks[] = {first, low, high, last};
        // Sorted back into time order, so the line does not run backwards; a point that is both
        // first and lowest is written once.
        std::sort(std::begin(picks), std::end(picks));
        // A run of one point with the pen up and nothing within `gap` after it would be a lone
        // move with no line; the zero-length " h0" gives the round line cap something to draw.
        const bool single_point_run =
            !pen_down && last == first &&
            (j >= points.size() || points[j].t - points[last].t > gap);
        for (std::size_t k = 0; k < 4; ++k) {
            if (k == 0 || picks[k] != picks[k - 1]) emit(picks[k]);
        }
        if (single_point_run) d += " h0";  // drawn as a dot by the round line cap
        // The pen lifts only when the next point is too far away, so the next run starts with a
        // move.
        if (j < points.size() && points[j].t - points[last].t > gap) pen_down = false;
        i = j;
    }
    return d;
}

}  // namespace balancer_history
