#pragma once

// Every cell's voltage against the string mean over time, as a heat map:
// time across in a fixed number of columns, cells down, colour the mean
// deviation in each column. Gathered while the records stream past, so its
// size does not grow with the history.

#include <cstdint>
#include <ostream>
#include <vector>

#include "balancer/record.h"
#include "health_settings.h"

namespace balancer_history {

// The colour scale's end, in volts: a cell this far from the string mean is
// drawn in the fullest colour. Tied to the float deviation at which a cell is
// watched, so that the colours say how near a cell is to it.
constexpr double kDefaultHeatMapScaleV = kDefaultFloatDevMv / 1000.0;

class VoltageHeatMap {
public:
    static constexpr int kColumns = 300;

    // Columns split [from, to] evenly; records outside go to the first or
    // last. `relative`: each cell drawn against its own offset from the
    // string over the first day (its commissioning offset), not against 0.
    VoltageHeatMap(std::int64_t from, std::int64_t to, int cell_limit,
                   double scale_v = kDefaultHeatMapScaleV, bool relative = false);

    // `string_mean_v`: the mean of the record's non-zero cell voltages.
    void add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t, double string_mean_v);

    // An <svg> element for an HTML page, cells 1 .. `cells`.
    void write_svg(std::ostream& out, int cells) const;

    // The colour scale's end, in volts: the deviation drawn in the fullest colour.
    double scale_v() const { return scale_v_; }
    bool relative() const { return relative_; }
    std::int64_t from() const { return from_; }
    std::int64_t to() const { return to_; }
    // A cell's mean deviation in a column, in volts (less its first day's
    // when relative); false without a reading.
    bool deviation(int column, int position, double& v) const;

private:
    int column_of(std::int64_t t) const;

    std::int64_t from_;
    std::int64_t to_;
    int cell_limit_;
    double scale_v_;
    bool relative_;
    std::vector<double> first_day_sum_;   // [position]
    std::vector<std::uint32_t> first_day_count_;
    std::vector<double> sum_;             // [column * kMaxCells + position]
    std::vector<std::uint32_t> count_;
};

}  // namespace balancer_history
