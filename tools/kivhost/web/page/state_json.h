#pragma once

// /api/state: the snapshots as JSON, documented field by field in
// docs/live-page.md. Reads only snapshots, so it runs on any thread.

#include <chrono>
#include <string>
#include <vector>

#include "web/page/live_state.h"

namespace kivhost {

// `out` is cleared first; its capacity is reused.
// Ages are measured on now's monotonic reading; times are given on its wall
// clock.
void write_state_json(const std::vector<Snapshot>& devices, const Instant& now, std::string& out);

}  // namespace kivhost
