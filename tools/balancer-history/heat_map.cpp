/*
 * Builds a heat map of each cell's deviation from the string mean, with a fixed memory size. The
 * constructor fixes the time span, the cell limit and the colour scale, and sizes the zeroed sum
 * and count arrays once. add() is called for each record as it streams past. It adds every
 * non-zero cell's deviation to the column that the record's time falls in, and also to a per-cell
 * first-day total while the time is within a day of `from`. deviation() turns a column's total
 * into a mean, less the first-day mean when relative. write_svg() draws the legend, the map as one
 * path per colour, the cell ticks and the time axis.
 */
#include "heat_map.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "balancer/record_view.h"
#include "chart_axes.h"
#include "chart_drawing.h"
#include "chart_layout.h"
#include "text_format.h"

namespace balancer_history {
namespace {

using namespace layout;

// Eleven colours, lowest deviation (red: the cell lags the string) to highest
// (blue); the middle one is the string mean.
constexpr const char* kLevelColours[] = {"#67001f", "#b2182b", "#d6604d", "#f4a582",
                                         "#fddbc7", "#f7f7f7", "#d1e5f0", "#92c5de",
                                         "#4393c3", "#2166ac", "#053061"};
// Must equal the number of entries in kLevelColours. kHalf (5) puts the string mean at index 5,
// with five levels on each side.
constexpr int kLevels = 11;
constexpr int kHalf = kLevels / 2;
// Drawn through path index kLevels, one past the last colour.
constexpr const char* kNoReadingColour = "#555555";
constexpr double kTop = 70.0;        // the map's top edge; the legend is above it
// The rows share 480 px, clamped to these bounds: 150 cells or more get 3.2 px each, and 20 cells
// or fewer get the full 24 px.
constexpr double kMinRow = 3.2;      // at the page's width of 1000 px, 3.2 px a row
constexpr double kMaxRow = 24.0;

}  // namespace

// to_ is kept no lower than from_, so the span in column_of is at least 1. The cell limit is
// clamped to kMaxCells, which keeps add() inside the per-position arrays. A non-positive scale
// falls back to the default.
VoltageHeatMap::VoltageHeatMap(std::int64_t from, std::int64_t to, int cell_limit, double scale_v,
                               bool relative)
    : from_(from),
      to_(std::max(to, from)),
      cell_limit_(std::clamp(cell_limit, 0, kMaxCells)),
      scale_v_(scale_v > 0 ? scale_v : kDefaultHeatMapScaleV),
      relative_(relative),
      first_day_sum_(kMaxCells),
      first_day_count_(kMaxCells),
      sum_(static_cast<std::size_t>(kColumns) * kMaxCells),
      count_(static_cast<std::size_t>(kColumns) * kMaxCells) {}

// Maps [from, to] onto the columns. With from 0 and to 299 the divisor is 300, so t = 150 goes to
// column 150. The +1 keeps any t below to_ under kColumns; t at or past to_ takes the last column.
int VoltageHeatMap::column_of(std::int64_t t) const {
    if (t <= from_) return 0;
    if (t >= to_) return kColumns - 1;
    return static_cast<int>(static_cast<double>(t - from_) / static_cast<double>(to_ - from_ + 1) *
                            kColumns);
}

// Each column is a running sum and count per cell position, kept so that the mean can be taken
// later.
void VoltageHeatMap::add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t,
                         double string_mean_v) {
    const std::size_t base = static_cast<std::size_t>(column_of(t)) * kMaxCells;
    // A record dated before from_ also counts as first day, as well as going to column 0.
    const bool first_day = t < from_ + kDaySeconds;
    for (int i = 0; i < cell_limit_; ++i) {
        // A zero voltage is no reading: it adds neither to the sum nor to the count.
        if (record.cell_voltage[i] == 0) continue;
        const auto at = static_cast<std::size_t>(i);
        const double v = record_view::cell_voltage_volts(record, i) - string_mean_v;
        sum_[base + at] += v;
        ++count_[base + at];
        if (first_day) {
            first_day_sum_[at] += v;
            ++first_day_count_[at];
        }
    }
}

// Gives false when the column has no reading for this cell, or when it is relative and the cell
// had no first-day reading. Relative example: a column mean of +0.012 V less a first-day mean of
// +0.008 V gives +0.004 V. The column must be in 0 to kColumns - 1 and the position in 0 to
// kMaxCells - 1.
bool VoltageHeatMap::deviation(int column, int position, double& v) const {
    const std::size_t at = static_cast<std::size_t>(column) * kMaxCells + static_cast<std::size_t>(position);
    if (count_[at] == 0) return false;
    v = sum_[at] / count_[at];
    if (relative_) {
        const auto p = static_cast<std::size_t>(position);
        if (first_day_count_[p] == 0) return false;
        v -= first_day_sum_[p] / first_day_count_[p];
    }
    return true;
}

void VoltageHeatMap::write_svg(std::ostream& out, int cells) const {
    // Positions past cell_limit_ were never added to, so they are clamped off.
    cells = std::clamp(cells, 0, cell_limit_);
    // max(cells, 1) avoids a division by zero: 48 cells get 10 px rows.
    const double row = std::clamp(480.0 / std::max(cells, 1), kMinRow, kMaxRow);
    const double bottom = kTop + row * cells;
    // The 70 px below the map hold the time ticks, labels and axis title.
    const double height = bottom + 70;
    const double scale = scale_v();
    // Each colour step is a fifth of the scale: the default 0.05 V gives 10 mV a level, so the
    // legend runs from -50 to +50 mV.
    const double step = scale / kHalf;
    const TimeAxis time = TimeAxis::over(from_, to_);
    const double column_width = kPlotWidth / kColumns;

    out << "<svg class=\"chart heat-map\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 "
        << coord(kPageWidth) << ' ' << coord(height)
        << "\" role=\"img\" aria-label=\"Cell voltage against the string mean over time\">\n";

    // The legend: one box per colour, its deviation in millivolts below.
    const double box = 44;
    // The boxes start 250 px to the right so that the legend title fits before them.
    double lx = kPlotLeft + 250;
    text(out, kPlotLeft, 30,
         relative_ ? "Change since its first day (mV):" : "Cell voltage \xE2\x88\x92 string mean (mV):",
         "start", kTickFont);
    for (int k = -kHalf; k <= kHalf; ++k) {
        out << "<rect x=\"" << coord(lx) << "\" y=\"16\" width=\"" << coord(box)
            << "\" height=\"18\" fill=\"" << kLevelColours[k + kHalf] << "\" stroke=\"#999\" stroke-width=\"0.5\"/>\n";
        // Labels are in mV, with one decimal only when a step is under 1 mV. The two end boxes get
        // a prefix because every deviation beyond the scale is clamped into them.
        std::string label = signed_fixed(k * step * 1000.0, step * 1000.0 < 1 ? 1 : 0);
        if (k == 0) label = "0";
        if (k == -kHalf) label = "\xE2\x89\xA4" + label;
        if (k == kHalf) label = "\xE2\x89\xA5" + label;
        text(out, lx + box / 2, 50, label, "middle", 12);
        lx += box;
    }
    // The no-reading box sits 16 px apart from the colour scale.
    out << "<rect x=\"" << coord(lx + 16) << "\" y=\"16\" width=\"" << coord(box)
        << "\" height=\"18\" fill=\"" << kNoReadingColour << "\"/>\n";
    text(out, lx + 16 + box / 2, 50, "no reading", "middle", 12);

    // One path per colour, each run of equal colour in a row one rectangle.
    std::vector<std::string> paths(kLevels + 1);
    // Gathers one path string per level, plus one for no reading, so the map is drawn in at most
    // twelve elements.
    for (int i = 0; i < cells; ++i) {
        const double y = kTop + row * i;
        int run_level = -1;
        int run_start = 0;
        // Closes the current run as a rectangle from run_start up to end_column. A run_level of -1
        // means no run has started yet in this row.
        const auto flush = [&](int end_column) {
            if (run_level < 0) return;
            const double x = kPlotLeft + run_start * column_width;
            const double w = (end_column - run_start) * column_width;
            paths[static_cast<std::size_t>(run_level)] += "M" + coord(x) + ',' + coord(y) + 'h' +
                                                          coord(w) + 'v' + coord(row) + 'h' +
                                                          coord(-w) + 'z';
        };
        // Neighbouring columns of equal level merge: a row at level 5 for columns 0 to 9 and level
        // 6 after that becomes two rectangles instead of 300.
        for (int c = 0; c < kColumns; ++c) {
            double v = 0;
            int level = kLevels;  // no reading
            if (deviation(c, i, v)) {
                // The deviation is rounded to whole steps, clamped to plus or minus kHalf, and
                // shifted to 0 to 10. With a 10 mV step, +0.023 V gives level 7, and -0.08 V is
                // clamped to level 0.
                level = kHalf + static_cast<int>(std::clamp(std::lround(v / step), -long{kHalf}, long{kHalf}));
            }
            if (level != run_level) {
                flush(c);
                run_level = level;
                run_start = c;
            }
        }
        // Closes the row's last run at the right edge.
        flush(kColumns);
    }
    // Crisp edges stop antialiasing from drawing seams between neighbouring rectangles.
    out << "<g shape-rendering=\"crispEdges\">\n";
    for (int level = 0; level <= kLevels; ++level) {
        const std::string& d = paths[static_cast<std::size_t>(level)];
        if (d.empty()) continue;
        out << "<path fill=\"" << (level == kLevels ? kNoReadingColour : kLevelColours[level])
            << "\" d=\"" << d << "\"/>\n";
    }
    out << "</g>\n";
    out << "<rect class=\"frame\" x=\"" << coord(kPlotLeft) << "\" y=\"" << coord(kTop)
        << "\" width=\"" << coord(kPlotWidth) << "\" height=\"" << coord(bottom - kTop) << "\"/>\n";

    // Cell numbers: every one when rows are tall enough, else 1 and every tenth.
    const bool every = row >= 12;
    // Rows of 12 px or more, which means 40 cells or fewer, label every cell; otherwise only cell
    // 1 and every tenth cell are labelled.
    for (int i = 0; i < cells; ++i) {
        const int cell = i + 1;
        if (!every && cell != 1 && cell % 10 != 0) continue;
        // Centres the tick on the row, with the text baseline shifted down to sit level with it.
        const double y = kTop + row * (i + 0.5);
        out << "<line class=\"tick\" x1=\"" << coord(kPlotLeft - 4) << "\" x2=\"" << coord(kPlotLeft)
            << "\" y1=\"" << coord(y) << "\" y2=\"" << coord(y) << "\"/>\n";
        text(out, kPlotLeft - 7, y + 4.5, std::to_string(cell), "end", 13);
    }
    // The title is drawn at the origin, then moved and rotated to run up the left side beside the
    // rows.
    out << "<text class=\"axis-title\" x=\"0\" y=\"0\" text-anchor=\"middle\" font-size=\""
        << coord(kLabelFont) << "\" transform=\"translate(28," << coord((kTop + bottom) / 2)
        << ") rotate(-90)\">Cell</text>\n";
    // Time ticks come from a TimeAxis over the same from_ and to_ as the columns, so they line up
    // with the map.
    for (const std::int64_t t : time.ticks()) {
        const double x = time.x(t);
        out << "<line class=\"tick\" x1=\"" << coord(x) << "\" x2=\"" << coord(x) << "\" y1=\""
            << coord(bottom) << "\" y2=\"" << coord(bottom + 5) << "\"/>\n";
        text(out, x, bottom + 22, time.label(t), "middle", kTickFont);
    }
    text(out, (kPlotLeft + kPlotRight) / 2, bottom + 50, "Local time (update time of each record)",
         "middle", kLabelFont, " class=\"axis-title\"");
    out << "</svg>\n";
}

}  // namespace balancer_history
