#pragma once

// /api/state: the snapshots as JSON, documented field by field in
// docs/runner.md. Reads only snapshots, so it runs on any thread.

#include <chrono>
#include <string>
#include <vector>

#include "web/live_state.h"

namespace kivhost {

// `out` is cleared first; its capacity is reused.
void write_state_json(const std::vector<Snapshot>& devices, std::chrono::system_clock::time_point now,
                      std::string& out);

}  // namespace kivhost
