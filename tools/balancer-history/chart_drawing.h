#pragma once

// SVG elements the chart is drawn with: numbers as coordinates, text, grid
// lines, panel frames and the series paths.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "chart_axes.h"
#include "chart_layout.h"
#include "history_chart.h"

namespace balancer_history {

// `value` through a printf pattern that takes one double ("%.3f").
std::string formatted(const char* pattern, double value);
// A coordinate or length: one decimal.
std::string coord(double v);

// `body` is written as it stands: escape text from outside with xml_text.
void text(std::ostream& out, double x, double y, const std::string& body, const char* anchor,
          double size, const char* extra = "");
// An axis title turned to read upwards, left of `box`.
void vertical_title(std::ostream& out, const layout::Box& box, const std::string& body);
// A grid line and a label at every tick of `axis` across `box`.
void value_grid(std::ostream& out, const ValueAxis& axis, const layout::Box& box);
void frame(std::ostream& out, const layout::Box& box);

// One series (points sorted by time) as a path's data, thinned to the first,
// lowest, highest and last point of each unit of width so that a year of
// records stays a small file. The line breaks where two points lie more
// than `gap` seconds apart; a point alone between breaks is drawn as a dot.
std::string series_path(const std::vector<HistoryChart::Point>& points, const TimeAxis& time,
                        const ValueAxis& axis, const layout::Box& box, std::int64_t gap,
                        double (*value)(const HistoryChart::Point&));

}  // namespace balancer_history
