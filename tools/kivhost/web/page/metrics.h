#pragma once

// /metrics: the snapshots as Prometheus text (exposition format 0.0.4),
// written from the declarations of metric_table.h. Reads only snapshots, so
// it runs on any thread.

#include <chrono>
#include <string>
#include <vector>

#include "web/page/live_state.h"

namespace kivhost {

// `out` is cleared first; its capacity is reused.
void write_metrics(const std::vector<Snapshot>& devices, const Instant& now, std::string& out);

}  // namespace kivhost
