#pragma once

// The snapshots as /api/state's JSON and as /metrics' Prometheus text
// (exposition format 0.0.4). Both read only snapshots, so they run on any
// thread; both are documented field by field in docs/runner.md.

#include <chrono>
#include <string>
#include <vector>

#include "web/live_state.h"

namespace kivhost {

// The voltages of the cells that answered in the last round.
struct CellStats {
    int count = 0;
    int lowest_cell = 0, highest_cell = 0;  // 1-based; the first one on a tie
    float min_volts = 0.0f, max_volts = 0.0f;
    double mean_volts = 0.0;
    float spread_volts() const { return max_volts - min_volts; }
};
CellStats cell_stats(const DeviceState& state);

// `out` is cleared first; its capacity is reused.
void write_state_json(const std::vector<Snapshot>& devices, std::chrono::system_clock::time_point now,
                      std::string& out);
void write_metrics(const std::vector<Snapshot>& devices, std::chrono::system_clock::time_point now,
                   std::string& out);

}  // namespace kivhost
