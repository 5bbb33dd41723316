/*
 * Writes the report's SVG charts and two of its HTML sections as text into a stream. These are the
 * daily resistance trend of the worst-ranked cells, every cell's voltage during one discharge, a
 * strip marking each discharge over the history, each discharge's capacity against the rated
 * curve, and a table of the cells that give out first. Each chart first gathers the range of all
 * values it will draw and builds its axes over that range. It then opens the SVG with svg_open and
 * draws grid, ticks, paths and levels, then a frame, an axis title and a Legend. Palette colours
 * are taken by a highlighted cell's position, so a curve and its legend entry share a colour.
 */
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

// Indexed by a highlighted cell's position among those drawn, in both the curves and the legend.
constexpr const char* kPalette[] = {"#c0392b", "#e67e22", "#8e44ad", "#2471a3", "#16a085", "#7d6608"};
constexpr const char* kOtherCellColour = "#b3b3b3";
constexpr const char* kMedianColour = "#7f7f7f";
// The verdicts' levels, as the table colours its verdicts.
constexpr const char* kWatchColour = "#d68910";
constexpr const char* kReplaceColour = "#922b21";

// Legend entries, a short line and a label each, wrapped at the plot's right.
struct Legend {
    std::ostream& out;
    // y is the text baseline of the current legend row; x is the left edge of the next entry.
    double y;
    double x = kPlotLeft;

    // Width is estimated as 40 px for the line and gap plus 7.6 px per label character, so "cell
    // 12 (watch)" takes 154 px. An entry wraps to a row 22 px lower only when it is not already at
    // the left edge, so an over-long first entry keeps its row. The line sits 5 px above the
    // baseline so it lines up with the text.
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

// Every chart is kPageWidth wide and only its height varies; the label is escaped with h() for the
// attribute.
void svg_open(std::ostream& out, const char* cls, double height, const std::string& label) {
    out << "<svg class=\"chart " << cls << "\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 "
        << coord(kPageWidth) << ' ' << coord(height) << "\" role=\"img\" aria-label=\"" << h(label)
        << "\">\n";
}

// Draws one vertical grid line per tick from the box's top to its bottom, with its label 22 px
// below the bottom.
void time_ticks(std::ostream& out, const TimeAxis& time, const Box& box) {
    for (const std::int64_t t : time.ticks()) {
        const double x = time.x(t);
        out << "<line class=\"grid\" x1=\"" << coord(x) << "\" x2=\"" << coord(x) << "\" y1=\""
            << coord(box.top) << "\" y2=\"" << coord(box.bottom) << "\"/>\n";
        text(out, x, box.bottom + 22, time.label(t), "middle", kTickFont);
    }
}

}  // namespace

// Draws the daily resistance trend of the worst cells. hr.ranked is taken in order, and only cells
// with a resistance reading count, up to kTrendCells, so the worst come first.
void write_trend(std::ostream& out, const HealthResult& hr, const HealthThresholds& thresholds) {
    out << "<section id=\"resistance-trend\">\n<h2>Internal resistance of the worst cells</h2>\n";
    std::vector<const CellHealth*> cells;
    for (const CellHealth& c : hr.ranked) {
        if (c.resistance && static_cast<int>(cells.size()) < kTrendCells) cells.push_back(&c);
    }
    // No cell or no day leaves only a note and no chart.
    if (cells.empty() || hr.trend.empty()) {
        out << "<p class=\"note\">No resistance readings.</p>\n</section>\n";
        return;
    }
    const double coeff = thresholds.temp_coeff_pct_per_c;
    // The levels the verdicts go by, over the string's median cell of now.
    std::optional<double> watch, replace;
    // Levels sit at the median raised by each percentage: a median of 0.500 with a watch of 20 %
    // gives 0.600. Without a string median, neither level is drawn or described.
    if (hr.string_median) {
        watch = *hr.string_median * (1.0 + thresholds.watch_pct / 100.0);
        replace = *hr.string_median * (1.0 + thresholds.replace_pct / 100.0);
    }
    out << "<p class=\"note\">Each day's median of the cell's non-zero readings on float (days counted "
           "back from the last record), at 25 \xC2\xB0" "C as the verdicts take them (each day's mean "
           "temperature of the cell; as measured where its sensor is suspect); the cell's baseline dashed, "
           "the string's median cell in grey";
    if (watch) {
        out << ", and the watch (" << signed_fixed(thresholds.watch_pct, 1) << " %) and replace ("
            << signed_fixed(thresholds.replace_pct, 1) << " %) levels over the string median of now, "
            << resistance_text(hr.string_median, "-") << " (against its own baseline a cell is judged by "
            << "the same percentages)";
    }
    out << ".</p>\n";
    constexpr Box box{60.0, 380.0};
    // d.to is a day's end, so each day's point and the axis ends are placed at the middle of their
    // day.
    constexpr std::int64_t kHalfDay = kDaySeconds / 2;
    const TimeAxis time = TimeAxis::over(hr.trend.front().to - kHalfDay, hr.trend.back().to - kHalfDay);
    // low and high start inverted so the first value sets both. Every drawn value passes through
    // take, including medians, daily cell values, baselines and both levels, so none falls outside
    // the axis.
    double low = 1e300, high = -1e300;
    const auto take = [&](const std::optional<double>& v) {
        if (!v) return;
        low = std::min(low, *v);
        high = std::max(high, *v);
    };
    // Only a cell with a baseline gets a reference resistance at 25 °C; the rest get none, so no
    // baseline line is drawn for them.
    const auto baseline_of = [&](const CellHealth& c) {
        return c.baseline ? reference_resistance(c, hr, coeff) : std::nullopt;
    };
    for (const TrendDay& d : hr.trend) {
        if (d.string_median) take(double{*d.string_median});
        for (const CellHealth* c : cells) take(day_at_reference(*c, d, coeff));
    }
    for (const CellHealth* c : cells) take(baseline_of(*c));
    take(watch);
    take(replace);
    const ValueAxis axis = ValueAxis::around(low, high, 5);
    svg_open(out, "resistance-trend", 470, "Internal resistance at 25 \xC2\xB0" "C of the worst cells by day");
    value_grid(out, axis, box);
    time_ticks(out, time, box);
    // Each value is carried in a Point's group_v, converted to float, with its day's middle as its
    // time.
    const auto series = [&](const std::function<std::optional<double>(const TrendDay&)>& value) {
        std::vector<HistoryChart::Point> points;
        for (const TrendDay& d : hr.trend) {
            if (const auto v = value(d)) {
                HistoryChart::Point p;
                p.t = d.to - kHalfDay;
                p.group_v = static_cast<float>(*v);
                points.push_back(p);
            }
        }
        // A day without a reading breaks the line.
        return series_path(points, time, axis, box, kDaySeconds * 3 / 2,
                           [](const HistoryChart::Point& p) { return double{p.group_v}; });
    };
    // Draws a horizontal line across the plot at `v`, keeping the value to 4 decimals in
    // data-value and placing a label 6 px inside the right edge.
    const auto level = [&](const char* cls, const char* colour, double v, const std::string& label) {
        const double y = axis.y(v, box);
        out << "<line class=\"level " << cls << "\" stroke=\"" << colour << "\" data-value=\""
            << formatted("%.4f", v) << "\" x1=\"" << coord(kPlotLeft) << "\" x2=\"" << coord(kPlotRight)
            << "\" y1=\"" << coord(y) << "\" y2=\"" << coord(y) << "\"/>\n";
        text(out, kPlotRight - 6, y - 5, label, "end", kTickFont, " class=\"level-label\"");
    };
    if (watch) level("watch-level", kWatchColour, *watch, "watch " + signed_fixed(thresholds.watch_pct, 1) + " %");
    if (replace) {
        level("replace-level", kReplaceColour, *replace, "replace " + signed_fixed(thresholds.replace_pct, 1) + " %");
    }
    // The string median is drawn before the cells, so the cell lines lie over it.
    out << "<path class=\"series string-median\" stroke=\"" << kMedianColour
        << "\" stroke-dasharray=\"2 3\" d=\""
        << series([](const TrendDay& d) {
               return d.string_median ? std::optional<double>(*d.string_median) : std::nullopt;
           })
        << "\"/>\n";
    // Each cell is one group holding its baseline line, if it has one, and its daily series, both
    // in the cell's palette colour.
    for (std::size_t k = 0; k < cells.size(); ++k) {
        const CellHealth& c = *cells[k];
        out << "<g class=\"trend-cell\" data-cell=\"" << c.cell << "\">\n";
        if (const auto base = baseline_of(c)) {
            const double y = axis.y(*base, box);
            out << "<line class=\"baseline\" stroke=\"" << kPalette[k] << "\" x1=\"" << coord(kPlotLeft)
                << "\" x2=\"" << coord(kPlotRight) << "\" y1=\"" << coord(y) << "\" y2=\"" << coord(y)
                << "\"/>\n";
        }
        out << "<path class=\"series\" stroke=\"" << kPalette[k] << "\" d=\""
            << series([&](const TrendDay& d) { return day_at_reference(c, d, coeff); }) << "\"/>\n</g>\n";
    }
    frame(out, box);
    vertical_title(out, box, "Internal resistance at 25 \xC2\xB0" "C (raw \xC3\xB7 1000)");
    // The legend under the time labels, wrapped to the plot's width.
    Legend legend{out, box.bottom + 62};
    for (std::size_t k = 0; k < cells.size(); ++k) {
        const CellHealth& c = *cells[k];
        legend.add(kPalette[k], "cell " + std::to_string(c.cell) + " (" + verdict_text(c.verdict) + ")");
    }
    legend.add(kMedianColour, "string median", " stroke-dasharray=\"2 3\"");
    out << "</svg>\n</section>\n";
}

// Draws one discharge's cell voltages; d.curve must be set, since it is dereferenced. Every time
// is moved by end_offset_s, so the axis and each point are on one clock.
void write_discharge_chart(std::ostream& out, const Discharge& d, const RunInfo& info) {
    const DischargeCurve& curve = *d.curve;
    constexpr Box box{20.0, 360.0};
    // On the clock of its last record: a step inside it is measured as no time.
    const std::int64_t shift = d.end_offset_s;
    const TimeAxis time = TimeAxis::over(d.start + shift, d.end + shift);
    double low = 1e300, high = -1e300;
    // A zero reading means no reading: it is left out of the range and breaks that cell's curve.
    for (const std::uint16_t mv : curve.mv) {
        if (mv == 0) continue;
        const double v = record_view::volts_from_millivolts(mv);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // The cut-off is taken into the range so its line always falls on the plot.
    if (info.options.cutoff_v) {
        low = std::min<double>(low, *info.options.cutoff_v);
        high = std::max<double>(high, *info.options.cutoff_v);
    }
    // No non-zero reading and no cut-off leaves nothing to scale, so no SVG is written at all.
    if (low > high) return;
    const ValueAxis axis = ValueAxis::around(low, high, 5);
    const std::vector<int> weak = weak_cells(d);
    const auto cells = static_cast<std::size_t>(curve.cells);
    // Builds one cell's path: "M" starts a segment at the first reading after a gap and "L"
    // continues it, so each run of zero readings leaves a hole.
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
    // All cells that are not weak go into one path element; the weak ones follow, each in its own
    // group, and are drawn over them.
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
        // The cell number is placed just right of the plot at its end voltage, moved down 4 px to
        // sit on the curve's end; a cell with no end reading gets none.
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
        // A cell that reached the cut-off is labelled with the part of its cut-off time after the
        // first 11 characters. Otherwise it shows its voltage drop if drop_v gives one, else only
        // its name.
        if (c.cutoff_at) {
            label += ": cut-off at " + timestamp_text(d.recorded(*c.cutoff_at)).substr(11);
        } else if (const auto drop = d.drop_v(static_cast<int>(i))) {
            label += ": drop " + fixed(*drop, 3) + " V";
        }
        legend.add(kPalette[k], label);
    }
    out << "</svg>\n";
}

// Draws a strip of all discharges; a.heat_map must be set and supplies the time span.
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
        // Each mark runs from the start less start_edge_s to the end plus end_edge_s. x0 is
        // clamped so a mark of the least width still fits, so a discharge at the very right edge
        // starts 3 px before it. x1 stops at the plot's right edge.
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

namespace balancer_history::report {

// A discharge with a not-from-full reason, gaps, or no positive time and Ah is marked not
// comparable, with a reason. If the end voltage was reached, time and Ah up to it are used;
// otherwise the whole discharge is used and marked as a floor.
RatedShare rated_share(const Discharge& d, const battery_estimator::Rating& rating) {
    constexpr double kSecondsPerHour = 3600.0;
    RatedShare s;
    if (!d.not_from_full.empty()) {
        s.not_comparable = d.not_from_full;
        return s;
    }
    if (!d.gaps.empty()) {
        s.not_comparable = "records missing inside it";
        return s;
    }
    const std::int64_t seconds = d.end_v_at ? d.since_start_s(*d.end_v_at) : d.duration_s();
    const double ah = d.end_v_at ? d.ah_to_end_v : d.ah;
    // !(ah > 0) also rejects a NaN amount.
    if (seconds <= 0 || !(ah > 0)) {
        s.not_comparable = "no current";
        return s;
    }
    // Mean current in amperes: 50 Ah over 7200 s gives 25 A.
    const double current = ah * kSecondsPerHour / static_cast<double>(seconds);
    std::optional<double> temperature;
    if (d.start_temperature_c) temperature = *d.start_temperature_c;
    const std::optional<double> rated_ah = battery_estimator::capacity_at_rate_ah(rating, current, temperature);
    if (!rated_ah || !(*rated_ah > 0)) {
        s.not_comparable = "the rating gives no capacity at " + fixed(current, 1) + " A";
        return s;
    }
    // Time the rated capacity lasts at that current: 60 Ah at 25 A gives 8640 s. The shares are
    // then 7200 / 8640 = 83.3 % and 50 / 60 = 83.3 %.
    const double rated_s = *rated_ah / current * kSecondsPerHour;
    s.minutes_pct = static_cast<double>(seconds) / rated_s * 100.0;
    s.ah_pct = ah / *rated_ah * 100.0;
    s.at_least = !d.end_v_at;
    return s;
}

// Needs info.options.estimator and the rating's rated_ah, rated_minutes and end_v to be set, as
// all are dereferenced. Every discharge gets a table row; only those with a minutes share get a
// point on the chart.
void write_capacity_trend(std::ostream& out, const Analysis& a, const RunInfo& info) {
    const battery_estimator::Rating& rating = info.options.estimator->rating;
    out << "<h3 id=\"capacity-trend\">Capacity across the outages</h3>\n<p class=\"note\">Each discharge from "
           "full, measured whole, set against the rated curve ("
        << fixed(*rating.rated_ah, 1) << " Ah in " << fixed(*rating.rated_minutes, 0) << " min to "
        << number_text(static_cast<float>(*rating.end_v)) << " V/cell, Peukert " << fixed(rating.peukert, 2)
        << ") at its own mean current and temperature: the minutes and the Ah it gave to the end voltage as a "
           "share of what the rating gives. A string under "
        << fixed(kCapacityReplacePct, 0)
        << " % is to be replaced. A hollow mark is a floor: that discharge ended before the end voltage.</p>\n";
    std::vector<std::pair<std::size_t, RatedShare>> shares;
    std::string rows;
    for (std::size_t k = 0; k < a.discharges.size(); ++k) {
        const Discharge& d = a.discharges[k];
        const RatedShare s = rated_share(d, rating);
        const std::string at_least = s.at_least ? "\xE2\x89\xA5" : "";
        rows += "<tr data-discharge=\"" + std::to_string(k + 1) + "\"><td>" + std::to_string(k + 1) +
                "</td><td class=\"text\">" + timestamp_text(d.recorded(d.start)) + "</td><td>" +
                (s.minutes_pct ? at_least + fixed(*s.minutes_pct, 1) + " %" : std::string("-")) + "</td><td>" +
                (s.ah_pct ? at_least + fixed(*s.ah_pct, 1) + " %" : std::string("-")) + "</td><td class=\"text\">" +
                h(s.not_comparable.empty() ? (s.at_least ? "ended before the end voltage" : "") : s.not_comparable) +
                "</td></tr>\n";
        // Remembers the discharge's index k so each point and its label refer back to the same
        // discharge.
        if (s.minutes_pct) shares.push_back({k, s});
    }
    if (!shares.empty()) {
        constexpr Box box{20.0, 260.0};
        // The axis reaches at least 20 points above the replace line, so that line always falls
        // inside the plot.
        double high = kCapacityReplacePct + 20.0;
        for (const auto& [k, s] : shares) high = std::max(high, *s.minutes_pct);
        const ValueAxis axis = ValueAxis::around(0.0, high, 5);
        svg_open(out, "capacity-trend", 330, "Each discharge's minutes as a share of the rated curve");
        value_grid(out, axis, box);
        const double y80 = axis.y(kCapacityReplacePct, box);
        out << "<line class=\"cutoff replace-line\" x1=\"" << coord(kPlotLeft) << "\" x2=\"" << coord(kPlotRight)
            << "\" y1=\"" << coord(y80) << "\" y2=\"" << coord(y80) << "\"/>\n";
        text(out, kPlotRight - 4, y80 - 5, fixed(kCapacityReplacePct, 0) + " %: replace", "end", kTickFont);
        // Points are spaced evenly by order, not by time, each in the middle of its slot: with 4
        // points they sit at 1/8, 3/8, 5/8 and 7/8 of the width.
        const double step = kPlotWidth / static_cast<double>(shares.size());
        std::string line;
        for (std::size_t i = 0; i < shares.size(); ++i) {
            const auto& [k, s] = shares[i];
            const double x = kPlotLeft + step * (static_cast<double>(i) + 0.5);
            const double y = axis.y(*s.minutes_pct, box);
            line += (i ? "L" : "M") + coord(x) + ',' + coord(y);
            out << "<circle class=\"share\" data-discharge=\"" << k + 1 << "\" cx=\"" << coord(x) << "\" cy=\""
                << coord(y) << "\" r=\"5\" fill=\"" << (s.at_least ? "#fff" : "#1f4e79")
                << "\" stroke=\"#1f4e79\" stroke-width=\"2\"/>\n";
            // Each point gets its date label only when there are 12 points or fewer; with more, no
            // date labels are written.
            if (shares.size() <= 12) {
                text(out, x, box.bottom + 22, timestamp_text(a.discharges[k].recorded(a.discharges[k].start)).substr(0, 10),
                     "middle", kTickFont);
            }
        }
        out << "<path class=\"series\" stroke=\"#1f4e79\" d=\"" << line << "\"/>\n";
        frame(out, box);
        vertical_title(out, box, "% of the rated curve");
        out << "</svg>\n";
    }
    out << "<table class=\"capacity-trend\">\n<thead><tr><th>#</th><th class=\"text\">start</th><th>minutes</th>"
           "<th>Ah</th><th class=\"text\">note</th></tr></thead>\n<tbody>\n"
        << rows << "</tbody>\n</table>\n";
}

// Counts, over the discharges that give a rank order, how often each cell ranked first and how
// often it was among the three lowest end voltages. The end-voltage sort is stable, so among equal
// ends the lower cell number ranks lower.
void write_lowest_cells(std::ostream& out, const Analysis& a) {
    constexpr std::size_t kLowest = 3;
    std::vector<int> first(static_cast<std::size_t>(kMaxCells)), lowest(static_cast<std::size_t>(kMaxCells));
    int counted = 0;
    for (const Discharge& d : a.discharges) {
        const std::vector<int> order = d.rank_order();
        if (order.empty()) continue;
        ++counted;
        ++first[static_cast<std::size_t>(order.front())];
        std::vector<int> at_end;
        for (std::size_t i = 0; i < d.cells.size(); ++i) {
            if (d.cells[i].end_mv != 0) at_end.push_back(static_cast<int>(i));
        }
        std::stable_sort(at_end.begin(), at_end.end(), [&](int x, int y) {
            return d.cells[static_cast<std::size_t>(x)].end_mv < d.cells[static_cast<std::size_t>(y)].end_mv;
        });
        // A discharge with fewer than three cells read at the end counts only those it has.
        for (std::size_t i = 0; i < at_end.size() && i < kLowest; ++i) ++lowest[static_cast<std::size_t>(at_end[i])];
    }
    std::vector<int> cells;
    for (int i = 0; i < kMaxCells; ++i) {
        if (first[static_cast<std::size_t>(i)] > 0 || lowest[static_cast<std::size_t>(i)] > 0) cells.push_back(i);
    }
    // Cells are sorted by first-place count, then by lowest-three count, both descending; a full
    // tie keeps the lower cell number first.
    std::stable_sort(cells.begin(), cells.end(), [&](int x, int y) {
        const auto ux = static_cast<std::size_t>(x), uy = static_cast<std::size_t>(y);
        return first[ux] != first[uy] ? first[ux] > first[uy] : lowest[ux] > lowest[uy];
    });
    out << "<h3 id=\"lowest-cells\">The cells that give out first</h3>\n";
    if (cells.empty()) {
        out << "<p class=\"note\">No discharge with a cell reading.</p>\n";
        return;
    }
    const auto top = static_cast<std::size_t>(cells.front());
    // Cells are stored from 0 and shown from 1.
    out << "<p class=\"lowest-summary\">Cell " << cells.front() + 1 << " was lowest in " << first[top] << " of "
        << counted << (counted == 1 ? " discharge" : " discharges") << " (ranked first: the first to the cut-off, "
        << "else the lowest).</p>\n<table class=\"lowest-cells\">\n<thead><tr><th>cell</th><th>lowest</th>"
           "<th>among the three lowest at the end</th></tr></thead>\n<tbody>\n";
    for (const int i : cells) {
        const auto u = static_cast<std::size_t>(i);
        out << "<tr data-cell=\"" << i + 1 << "\"><td>" << i + 1 << "</td><td>" << first[u] << " of " << counted
            << "</td><td>" << lowest[u] << " of " << counted << "</td></tr>\n";
    }
    out << "</tbody>\n</table>\n";
}

}  // namespace balancer_history::report
