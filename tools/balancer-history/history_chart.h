#pragma once

// The history as one SVG page for a report: group voltage, and the lowest and
// highest cell voltage, over the records' update times (discharge periods
// shaded), and below them the cells of the last record as bars.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "calendar.h"
#include "history_table.h"

namespace balancer_history {

class HistoryChart {
public:
    // `cells`: cells 1 .. cells take part (0 .. kMaxCells). `discharge_v`:
    // shade where the group voltage is at or below it.
    HistoryChart(int cells, std::optional<float> discharge_v, std::string title);

    // Rows in file order.
    void add(const HistoryRow& row);

    // Rows whose update time is no calendar time: left out of the time axis.
    std::uint64_t rows_without_time() const { return rows_without_time_; }

    void write_svg(std::ostream& out) const;

    struct Point {
        std::int64_t t = 0;  // local_seconds of the update time
        float group_v = 0.0f;
        float lowest_v = 0.0f;
        float highest_v = 0.0f;
    };
    // Time ranges [from, to] in seconds where the group voltage was at or
    // below the discharge voltage: one per run of consecutive records.
    struct Period {
        std::int64_t from = 0;
        std::int64_t to = 0;
    };
    std::vector<Period> discharge_periods() const;

private:
    int cells_;
    std::optional<float> discharge_v_;
    std::string title_;
    std::vector<Point> points_;  // in file order
    std::uint64_t rows_ = 0;
    std::uint64_t rows_without_time_ = 0;
    HistoryRow last_{};

    std::vector<Point> points_by_time() const;
};

}  // namespace balancer_history
