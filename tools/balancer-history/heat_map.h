#pragma once

// Every cell's voltage against the string mean over time, as a heat map:
// time across in a fixed number of columns, cells down, colour the mean
// deviation in each column. Gathered while the records stream past, so its
// size does not grow with the history.

#include <cstdint>
#include <ostream>
#include <vector>

#include "balancer/record.h"

namespace balancer_history {

class VoltageHeatMap {
public:
    static constexpr int kColumns = 300;

    // Columns split [from, to] evenly; records outside go to the first or last.
    VoltageHeatMap(std::int64_t from, std::int64_t to, int cell_limit);

    // `string_mean_v`: the mean of the record's non-zero cell voltages.
    void add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t, double string_mean_v);

    // An <svg> element for an HTML page, cells 1 .. `cells`.
    void write_svg(std::ostream& out, int cells) const;

    // The colour scale's end, in volts: the deviation drawn in the fullest
    // colour (a round number covering 95 % of the columns' deviations, so
    // that a few stray cells show at the scale's ends and do not flatten the
    // rest).
    double scale_v() const;
    // A cell's mean deviation in a column, in volts; false without a reading.
    bool deviation(int column, int position, double& v) const;

private:
    int column_of(std::int64_t t) const;

    std::int64_t from_;
    std::int64_t to_;
    int cell_limit_;
    std::vector<double> sum_;             // [column * kMaxCells + position]
    std::vector<std::uint32_t> count_;
};

}  // namespace balancer_history
