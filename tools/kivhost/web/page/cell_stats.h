#pragma once

// The voltages of the cells whose reading is current (up, and in the last
// record), summed up for /api/state, the page and the trend.

#include <vector>

#include "web/page/live_state.h"

namespace kivhost {

struct CellStats {
    int count = 0;
    std::vector<int> lowest_cells, highest_cells;  // 1-based; every cell at the min / max
    float min_volts = 0.0f, max_volts = 0.0f;
    double mean_volts = 0.0;
    float spread_volts() const { return max_volts - min_volts; }
};

// Empty (count 0) before the first record and when no cell has a current reading.
CellStats cell_stats(const DeviceState& state);

}  // namespace kivhost
