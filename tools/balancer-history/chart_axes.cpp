/*
 * Builds the chart's axes and maps values and local times to page coordinates. ValueAxis::around
 * widens a value range to whole round steps and picks enough decimals to tell the ticks apart; y
 * places a value inside a panel's box. TimeAxis::over picks a step from a fixed list so the range
 * holds at most 8 of them; x spans the plot's width, ticks lists the multiples of the step inside
 * the range and label picks a format by step and range.
 */
#include "chart_axes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "calendar.h"

namespace balancer_history {

using namespace layout;

ValueAxis ValueAxis::around(double low, double high, int target_ticks) {
    // Equal or unordered bounds are padded by 2 % of the low one, at least 0.1: 12.0 .. 12.0
    // becomes 11.76 .. 12.24, so the step below has a range to divide.
    if (!(high > low)) {
        const double pad = std::max(std::fabs(low) * 0.02, 0.1);
        low -= pad;
        high += pad;
    }
    const double raw_step = (high - low) / target_ticks;
    // The power of ten at or below the raw step, then the first of 1, 2, 2.5, 5, 10 times it that
    // is at least the raw step: 0.48 / 5 ticks = 0.096 gives 0.01, then 0.1.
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
    // The 1e-9 keeps a bound already on a step, but off by rounding, from moving a whole step out:
    // 11.76 .. 12.24 at 0.1 becomes 11.7 .. 12.3.
    axis.low = std::floor(low / step + 1e-9) * step;
    axis.high = std::ceil(high / step - 1e-9) * step;
    if (axis.high <= axis.low) axis.high = axis.low + step;
    // Decimals are those of the step, one more for a 2.5 step: 0.1 gives 1, 0.25 gives 2, so that
    // 0.25 and 0.50 do not both print as 0.3 and 0.5.
    const double digits = -std::floor(std::log10(step) + 1e-9);
    axis.decimals = std::max(0, static_cast<int>(digits)) +
                    (std::fabs(step / magnitude - 2.5) < 1e-9 ? 1 : 0);
    return axis;
}

double ValueAxis::y(double value, const Box& box) const {
    // Values outside the axis are drawn at its edge; low is at the box's bottom, since page y
    // grows downwards.
    const double clamped = std::clamp(value, low, high);
    return box.bottom - (clamped - low) / (high - low) * (box.bottom - box.top);
}

std::string ValueAxis::label(double value) const {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

TimeAxis TimeAxis::over(std::int64_t from, std::int64_t to) {
    // An empty or reversed range is widened by half a minute each side, so x never divides by
    // zero.
    if (to <= from) {
        from -= 30;
        to += 30;
    }
    static constexpr std::int64_t kSteps[] = {
        1,      2,      5,      10,     15,      30,      60,       120,      300,
        600,    900,    1800,   3600,   7200,    10800,   21600,    43200,    86400,
        172800, 604800, 1209600, 2592000, 7776000, 15552000, 31536000, 315360000};
    // The longest step is the fallback when even it would leave more than 8 steps.
    TimeAxis axis{from, to, kSteps[std::size(kSteps) - 1]};
    for (const std::int64_t s : kSteps) {
        // The first step leaving at most 8 whole steps: 3 days (259200 s) skips 6 h (12 steps) and
        // takes 12 h (6). Steps of 30, 90, 180 and 365 days are fixed counts, not calendar months
        // or years.
        if ((to - from) / s <= 8) {
            axis.step = s;
            break;
        }
    }
    return axis;
}

double TimeAxis::x(std::int64_t t) const {
    return kPlotLeft + static_cast<double>(t - from) / static_cast<double>(to - from) * kPlotWidth;
}

std::vector<std::int64_t> TimeAxis::ticks() const {
    std::vector<std::int64_t> out;
    // Ticks are multiples of the step counted from 1970-01-01 00:00, so day steps fall on
    // midnights. Integer division truncates towards zero: for from = 50 and step 60 it gives 0,
    // moved up to 60; a negative from already lands at or above from.
    std::int64_t first = from / step * step;
    if (first < from) first += step;
    for (std::int64_t t = first; t <= to; t += step) out.push_back(t);
    return out;
}

std::string TimeAxis::label(std::int64_t t) const {
    const TTime c = civil_from_seconds(t);
    char text[40];
    // Day steps need no time; a range over a day needs the date beside the time; otherwise seconds
    // show only for steps under a minute.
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

}  // namespace balancer_history
