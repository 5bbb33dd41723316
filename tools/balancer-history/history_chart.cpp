#include "history_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace balancer_history {
namespace {

// Page geometry in user units: 1000 wide, printed 180 mm wide (A4 less its
// margins), so a 15-unit label prints at about 7.7 pt.
constexpr double kPageWidth = 1000.0;
constexpr double kPageHeight = 1010.0;
constexpr double kPrintWidthMm = 180.0;
constexpr double kPlotLeft = 95.0;
constexpr double kPlotRight = 970.0;
constexpr double kPlotWidth = kPlotRight - kPlotLeft;

struct Box {
    double top;
    double bottom;
};
constexpr Box kGroupPanel{110.0, 330.0};
constexpr Box kCellPanel{355.0, 575.0};
constexpr double kTimeLabelsY = 597.0;
constexpr double kTimeAxisTitleY = 625.0;
constexpr double kBarsTitleY = 670.0;
constexpr double kBarsSummaryY = 692.0;
constexpr Box kBarPanel{710.0, 940.0};
constexpr double kCellLabelsY = 962.0;
constexpr double kCellAxisTitleY = 990.0;

constexpr double kTickFont = 15.0;
constexpr double kLabelFont = 16.0;
constexpr double kTitleFont = 22.0;

constexpr double kMinPeriodWidth = 2.0;  // a discharge seen in one record stays visible
constexpr double kMinLabelSpacing = 30.0;

constexpr const char* kGroupColour = "#1f4e79";
constexpr const char* kLowestColour = "#c0392b";
constexpr const char* kHighestColour = "#2471a3";
constexpr const char* kBarColour = "#7f9fbf";
constexpr const char* kDischargeColour = "#f5cba7";

// A line is broken where two records lie further apart than this many times
// the usual spacing: the runner was not running there.
constexpr std::int64_t kGapFactor = 10;

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

TTime civil_from_seconds(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    TTime t{};
    t.year = static_cast<std::uint16_t>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
    t.month = static_cast<std::uint8_t>(m);
    t.day = static_cast<std::uint8_t>(d);
    t.hour = static_cast<std::uint8_t>(rest / 3600);
    t.minute = static_cast<std::uint8_t>(rest / 60 % 60);
    t.second = static_cast<std::uint8_t>(rest % 60);
    return t;
}

std::string format(const char* pattern, double a) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, a);
    return text;
}

std::string coord(double v) { return format("%.1f", v); }

// Texts from outside (a file name) as XML character data: markup escaped,
// and bytes that are not UTF-8 replaced so the page stays well-formed.
std::string xml_text(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3
                                        : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= raw.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        }
        if (!valid || (c < 0x20 && c != '\t')) {
            out += '?';
            ++i;
            continue;
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.append(raw, i, length);
        }
        i += length;
    }
    return out;
}

// Round tick steps on a value axis: 1, 2, 2.5 or 5 times a power of ten.
struct ValueAxis {
    double low = 0.0;
    double high = 1.0;
    double step = 0.2;
    int decimals = 1;

    static ValueAxis around(double low, double high, int target_ticks) {
        if (!(high > low)) {
            const double pad = std::max(std::fabs(low) * 0.02, 0.1);
            low -= pad;
            high += pad;
        }
        const double raw_step = (high - low) / target_ticks;
        const double magnitude = std::pow(10.0, std::floor(std::log10(raw_step)));
        double step = magnitude;
        for (const double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
            if (m * magnitude >= raw_step) {
                step = m * magnitude;
                break;
            }
        }
        ValueAxis axis;
        axis.step = step;
        axis.low = std::floor(low / step + 1e-9) * step;
        axis.high = std::ceil(high / step - 1e-9) * step;
        if (axis.high <= axis.low) axis.high = axis.low + step;
        const double digits = -std::floor(std::log10(step) + 1e-9);
        axis.decimals = std::max(0, static_cast<int>(digits)) +
                        (std::fabs(step / magnitude - 2.5) < 1e-9 ? 1 : 0);
        return axis;
    }

    double y(double value, const Box& box) const {
        const double clamped = std::clamp(value, low, high);
        return box.bottom - (clamped - low) / (high - low) * (box.bottom - box.top);
    }

    std::string label(double value) const {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        return text;
    }
};

// Time axis ticks at round local times.
struct TimeAxis {
    std::int64_t from = 0;
    std::int64_t to = 1;
    std::int64_t step = 1;

    static TimeAxis over(std::int64_t from, std::int64_t to) {
        if (to <= from) {
            from -= 30;
            to += 30;
        }
        static constexpr std::int64_t kSteps[] = {
            1,      2,      5,      10,     15,      30,      60,       120,      300,
            600,    900,    1800,   3600,   7200,    10800,   21600,    43200,    86400,
            172800, 604800, 1209600, 2592000, 7776000, 15552000, 31536000, 315360000};
        TimeAxis axis{from, to, kSteps[std::size(kSteps) - 1]};
        for (const std::int64_t s : kSteps) {
            if ((to - from) / s <= 8) {
                axis.step = s;
                break;
            }
        }
        return axis;
    }

    double x(std::int64_t t) const {
        return kPlotLeft + static_cast<double>(t - from) / static_cast<double>(to - from) * kPlotWidth;
    }

    std::vector<std::int64_t> ticks() const {
        std::vector<std::int64_t> out;
        std::int64_t first = from / step * step;
        if (first < from) first += step;
        for (std::int64_t t = first; t <= to; t += step) out.push_back(t);
        return out;
    }

    std::string label(std::int64_t t) const {
        const TTime c = civil_from_seconds(t);
        char text[40];
        if (step >= 86400) {
            std::snprintf(text, sizeof text, "%04u-%02u-%02u", unsigned{c.year}, unsigned{c.month},
                          unsigned{c.day});
        } else if (to - from > 86400) {
            std::snprintf(text, sizeof text, "%02u-%02u %02u:%02u", unsigned{c.month},
                          unsigned{c.day}, unsigned{c.hour}, unsigned{c.minute});
        } else if (step < 60) {
            std::snprintf(text, sizeof text, "%02u:%02u:%02u", unsigned{c.hour}, unsigned{c.minute},
                          unsigned{c.second});
        } else {
            std::snprintf(text, sizeof text, "%02u:%02u", unsigned{c.hour}, unsigned{c.minute});
        }
        return text;
    }
};

std::string day_text(std::int64_t t) {
    const TTime c = civil_from_seconds(t);
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{c.year},
                  unsigned{c.month}, unsigned{c.day}, unsigned{c.hour}, unsigned{c.minute},
                  unsigned{c.second});
    return text;
}

void text(std::ostream& out, double x, double y, const std::string& body, const char* anchor,
          double size, const char* extra = "") {
    out << "<text x=\"" << coord(x) << "\" y=\"" << coord(y) << "\" text-anchor=\"" << anchor
        << "\" font-size=\"" << coord(size) << "\"" << extra << '>' << body << "</text>\n";
}

void vertical_title(std::ostream& out, const Box& box, const std::string& body) {
    const double cy = (box.top + box.bottom) / 2;
    out << "<text class=\"axis-title\" x=\"0\" y=\"0\" text-anchor=\"middle\" font-size=\""
        << coord(kLabelFont) << "\" transform=\"translate(28," << coord(cy)
        << ") rotate(-90)\">" << body << "</text>\n";
}

void value_grid(std::ostream& out, const ValueAxis& axis, const Box& box) {
    const int count = static_cast<int>(std::lround((axis.high - axis.low) / axis.step));
    for (int i = 0; i <= count; ++i) {
        const double v = axis.low + i * axis.step;
        const double y = axis.y(v, box);
        out << "<line class=\"grid\" x1=\"" << coord(kPlotLeft) << "\" x2=\"" << coord(kPlotRight)
            << "\" y1=\"" << coord(y) << "\" y2=\"" << coord(y) << "\"/>\n";
        text(out, kPlotLeft - 8, y + 5, axis.label(v), "end", kTickFont);
    }
}

void frame(std::ostream& out, const Box& box) {
    out << "<rect class=\"frame\" x=\"" << coord(kPlotLeft) << "\" y=\"" << coord(box.top)
        << "\" width=\"" << coord(kPlotWidth) << "\" height=\"" << coord(box.bottom - box.top)
        << "\"/>\n";
}

// One series as a path, thinned to the first, lowest, highest and last point
// of each unit of width so that a year of records stays a small file.
template <typename Value>
std::string series_path(const std::vector<HistoryChart::Point>& points, const TimeAxis& time,
                        const ValueAxis& axis, const Box& box, std::int64_t gap, Value value) {
    std::string d;
    bool pen_down = false;
    std::size_t i = 0;
    const auto emit = [&](std::size_t k) {
        d += pen_down ? " L" : (d.empty() ? "M" : " M");
        d += coord(time.x(points[k].t)) + ',' + coord(axis.y(value(points[k]), box));
        pen_down = true;
    };
    while (i < points.size()) {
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
        std::sort(std::begin(picks), std::end(picks));
        const bool single_point_run =
            !pen_down && last == first &&
            (j >= points.size() || points[j].t - points[last].t > gap);
        for (std::size_t k = 0; k < 4; ++k) {
            if (k == 0 || picks[k] != picks[k - 1]) emit(picks[k]);
        }
        if (single_point_run) d += " h0";  // drawn as a dot by the round line cap
        if (j < points.size() && points[j].t - points[last].t > gap) pen_down = false;
        i = j;
    }
    return d;
}

}  // namespace

std::optional<std::int64_t> local_seconds(const TTime& t) {
    static constexpr unsigned kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > kDaysInMonth[t.month - 1] ||
        t.hour > 23 || t.minute > 59 || t.second > 59) {
        return std::nullopt;
    }
    return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
           t.second;
}

HistoryChart::HistoryChart(int cells, std::optional<float> discharge_v, std::string title)
    : cells_(std::clamp(cells, 0, kMaxCells)), discharge_v_(discharge_v), title_(std::move(title)) {}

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
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Point& a, const Point& b) { return a.t < b.t; });
    return sorted;
}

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
    const std::vector<Point> points = points_by_time();
    const TimeAxis time = points.empty() ? TimeAxis::over(0, 0)
                                         : TimeAxis::over(points.front().t, points.back().t);

    std::int64_t gap = std::numeric_limits<std::int64_t>::max();
    if (points.size() > 2) {
        std::vector<std::int64_t> steps;
        for (std::size_t i = 1; i < points.size(); ++i) steps.push_back(points[i].t - points[i - 1].t);
        std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
        gap = std::max<std::int64_t>(steps[steps.size() / 2], 1) * kGapFactor;
    }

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

    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\""
        << coord(kPrintWidthMm) << "mm\" height=\"" << coord(kPrintWidthMm * kPageHeight / kPageWidth)
        << "mm\" viewBox=\"0 0 " << coord(kPageWidth) << ' ' << coord(kPageHeight)
        << "\" font-family=\"DejaVu Sans, Arial, Helvetica, sans-serif\">\n"
        << "<title>" << xml_text(title_) << "</title>\n"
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

    text(out, kPlotLeft, 34, xml_text(title_), "start", kTitleFont, " font-weight=\"bold\"");
    std::string subtitle = std::to_string(rows_) + (rows_ == 1 ? " record" : " records");
    if (!points.empty()) {
        subtitle += ", " + day_text(points.front().t) + " to " + day_text(points.back().t);
    }
    if (rows_without_time_ > 0) {
        subtitle += " (" + std::to_string(rows_without_time_) + " without a valid update time left out)";
    }
    text(out, kPlotLeft, 58, subtitle, "start", kLabelFont);

    // Legend.
    double lx = kPlotLeft;
    const double ly = 86;
    const auto legend_line = [&](const char* colour, const char* label) {
        out << "<line x1=\"" << coord(lx) << "\" x2=\"" << coord(lx + 28) << "\" y1=\"" << coord(ly - 5)
            << "\" y2=\"" << coord(ly - 5) << "\" stroke=\"" << colour << "\" stroke-width=\"3\"/>\n";
        text(out, lx + 34, ly, label, "start", kTickFont);
        lx += 40 + 8.2 * std::char_traits<char>::length(label);
    };
    legend_line(kGroupColour, "Group voltage");
    legend_line(kLowestColour, "Lowest cell");
    legend_line(kHighestColour, "Highest cell");
    if (discharge_v_) {
        out << "<rect x=\"" << coord(lx) << "\" y=\"" << coord(ly - 13) << "\" width=\"28\" height=\"14\" fill=\""
            << kDischargeColour << "\"/>\n";
        text(out, lx + 34, ly,
             "Discharge: group voltage \xE2\x89\xA4 " + number_text(*discharge_v_) + " V", "start",
             kTickFont);
    }

    const std::vector<Period> periods = discharge_periods();
    for (const Box& box : {kGroupPanel, kCellPanel}) {
        for (const Period& period : periods) {
            double x1 = time.x(period.from);
            double x2 = time.x(period.to);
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
    if (discharge_v_ && *discharge_v_ >= group_axis.low && *discharge_v_ <= group_axis.high) {
        const double y = group_axis.y(*discharge_v_, kGroupPanel);
        out << "<line class=\"discharge-level\" x1=\"" << coord(kPlotLeft) << "\" x2=\""
            << coord(kPlotRight) << "\" y1=\"" << coord(y) << "\" y2=\"" << coord(y) << "\"/>\n";
    }

    if (points.empty()) {
        text(out, (kPlotLeft + kPlotRight) / 2, (kGroupPanel.top + kCellPanel.bottom) / 2,
             "No record with a valid update time", "middle", kLabelFont);
    } else {
        out << "<path class=\"series group-voltage\" stroke=\"" << kGroupColour << "\" d=\""
            << series_path(points, time, group_axis, kGroupPanel, gap,
                           [](const Point& p) { return double{p.group_v}; })
            << "\"/>\n";
        if (cells_ > 0) {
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

    // The cells of the last record.
    std::string bars_title = "Cells of the last record";
    const std::optional<std::int64_t> last_time = local_seconds(last_.update_time);
    if (last_time) bars_title += ", " + day_text(*last_time);
    text(out, kPlotLeft, kBarsTitleY, bars_title, "start", kLabelFont, " font-weight=\"bold\"");
    if (cells_ > 0) {
        int lowest = 0, highest = 0;
        for (int i = 1; i < cells_; ++i) {
            const auto& c = last_.cells;
            if (c[static_cast<std::size_t>(i)].voltage_v < c[static_cast<std::size_t>(lowest)].voltage_v) lowest = i;
            if (c[static_cast<std::size_t>(i)].voltage_v > c[static_cast<std::size_t>(highest)].voltage_v) highest = i;
        }
        const float low_v = last_.cells[static_cast<std::size_t>(lowest)].voltage_v;
        const float high_v = last_.cells[static_cast<std::size_t>(highest)].voltage_v;
        const std::string summary = "Lowest: cell " + std::to_string(lowest + 1) + ", " +
                                    number_text(low_v) + " V. Highest: cell " +
                                    std::to_string(highest + 1) + ", " + number_text(high_v) +
                                    " V. Spread: " + format("%.3f", high_v - low_v) + " V.";
        text(out, kPlotLeft, kBarsSummaryY, summary, "start", kLabelFont);

        // The axis starts a little below the lowest cell, not at 0 V: the
        // differences between cells are what the bars are for.
        const double pad = std::max((high_v - low_v) * 0.25, 0.02);
        const ValueAxis bar_axis = ValueAxis::around(std::max(0.0, low_v - pad), high_v, 5);
        value_grid(out, bar_axis, kBarPanel);
        const double slot = kPlotWidth / cells_;
        const double width = slot > 4 ? slot * 0.8 : slot;
        int label_every = 1;
        for (const int k : {1, 2, 5, 10, 20, 40, 60, 120}) {
            label_every = k;
            if (slot * k >= kMinLabelSpacing) break;
        }
        for (int i = 0; i < cells_; ++i) {
            const float v = last_.cells[static_cast<std::size_t>(i)].voltage_v;
            const double x = kPlotLeft + slot * i + (slot - width) / 2;
            const double y = bar_axis.y(v, kBarPanel);
            const char* mark = i == lowest ? " lowest" : i == highest ? " highest" : "";
            out << "<rect class=\"cell-bar" << mark << "\" x=\"" << coord(x) << "\" y=\"" << coord(y)
                << "\" width=\"" << format("%.2f", width) << "\" height=\""
                << coord(kBarPanel.bottom - y) << "\"><title>cell " << i + 1 << ": "
                << number_text(v) << " V</title></rect>\n";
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
    out << "</svg>\n";
}

}  // namespace balancer_history
