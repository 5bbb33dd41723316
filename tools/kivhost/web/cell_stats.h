#pragma once

// The voltages of the cells that answered in the last round, summed up for
// /api/state and the page.

#include "web/live_state.h"

namespace kivhost {

struct CellStats {
    int count = 0;
    int lowest_cell = 0, highest_cell = 0;  // 1-based; the first one on a tie
    float min_volts = 0.0f, max_volts = 0.0f;
    double mean_volts = 0.0;
    float spread_volts() const { return max_volts - min_volts; }
};

// Empty (count 0) before the first record and when no cell answered.
CellStats cell_stats(const DeviceState& state);

}  // namespace kivhost
