#pragma once

// What the checker is told about the run: the device's settings and the
// runner's time-out, and the request log's entries it reads.

#include <map>
#include <string>

#include "balancer/pass_bounds.h"
#include "request_log.h"

namespace soak {

// One request as the simulator logged it (tools/cellchain-sim/request_log.h).
using SimRequest = cellchain::request_log::Entry;

struct Settings {
    uint32_t data_id = 1;
    int start_addr = 1;
    int cells = 0;                // the driver's "number"
    int tc_addr = 0;              // 0: no current/temperature module
    int response_timeout_ms = 0;  // an answer delayed this long is late
    // What a silence of the module at this address stands for in the fault
    // counts (a silent module, a module answering every other time, ...).
    std::map<int, std::string> silence_kind;

    // A module the driver polls with these settings (a cell or the
    // current/temperature module).
    bool polls(int slave) const {
        const PassBounds pass = pass_bounds_of(start_addr, cells, tc_addr);
        return pass.is_cell(slave) || (pass.tc != 0 && slave == pass.tc);
    }
};

}  // namespace soak
