#pragma once

// The record the device must publish: built from the registers the runner
// handed it, module by module, as the device fills its record.

#include <array>
#include <cstdint>
#include <vector>

#include "balancer/record.h"
#include "settings.h"

namespace soak {

class ExpectedRecord {
public:
    explicit ExpectedRecord(const Settings& settings);

    // The registers the runner handed the device for a request the simulator
    // logged as `s`. Only the driver's own reads (a cell's or the
    // current/temperature module's three registers) fill the record.
    void take(const SimRequest& s, const std::vector<uint16_t>& registers);

    OrvexBatteryBalancer160_Data_t record() const;

private:
    // A module's three registers as last taken by the device; 0 before any.
    using Registers = std::array<uint16_t, 3>;

    const Settings& settings_;
    std::vector<Registers> cells_;
    Registers tc_{};
};

}  // namespace soak
