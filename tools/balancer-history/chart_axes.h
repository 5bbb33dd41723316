#pragma once

// The chart's axes: values on round steps, local times on round clock
// readings, each mapping to page coordinates.

#include <cstdint>
#include <string>
#include <vector>

#include "chart_layout.h"

namespace balancer_history {

// Ticks 1, 2, 2.5 or 5 times a power of ten apart.
struct ValueAxis {
    double low = 0.0;
    double high = 1.0;
    double step = 0.2;
    int decimals = 1;

    // About `target_ticks` steps covering low .. high, widened to whole steps.
    static ValueAxis around(double low, double high, int target_ticks);

    // The page y of `value` in `box`, clamped to the axis.
    double y(double value, const layout::Box& box) const;
    std::string label(double value) const;
};

// Ticks at round local times, at most about 8 over the range.
struct TimeAxis {
    std::int64_t from = 0;
    std::int64_t to = 1;
    std::int64_t step = 1;

    static TimeAxis over(std::int64_t from, std::int64_t to);

    // The page x of local time `t` (seconds, as local_seconds counts them).
    double x(std::int64_t t) const;
    std::vector<std::int64_t> ticks() const;
    // A date for steps of a day or more, month and day too over a range of
    // more than a day, seconds for steps below a minute.
    std::string label(std::int64_t t) const;
};

}  // namespace balancer_history
