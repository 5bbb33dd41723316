#pragma once

// The modules one polling pass walks, from the settings "start_addr",
// "number" and "tc_addr". The driver polls exactly these; the runner numbers
// cells from them, so that both call the same module "cell N".

#include <algorithm>

#include "balancer/record.h"
#include "balancer/register_map.h"

// `cells` cell modules from slave address `first` on, and the
// current/temperature module at `tc` (0: none). Equal to the settings while
// they are within their limits; otherwise the nearest pass that the record
// and the 8-bit peer_addr can hold.
struct PassBounds {
    int first = 1;
    int cells = 1;
    int tc = 0;

    // Cell 1 is the module at `first`.
    int cell_number(int slave) const { return slave - first + 1; }
    bool is_cell(int slave) const { return slave >= first && slave < first + cells; }
};

constexpr int kPassEndAddressMax = regmap::kMaxSlaveAddress;
constexpr int kFirstCellAddressMax = kPassEndAddressMax - 1;

// Cells are stored at position address − first, so the pass has to stay
// within the record's kMaxCells positions and end on an address the 8-bit
// peer_addr can reach; the current/temperature module needs an address of
// its own on the bus.
inline PassBounds pass_bounds_of(int start_addr, int number, int tc_addr) {
    PassBounds pass;
    pass.first = std::clamp<int>(start_addr, 1, kFirstCellAddressMax);
    pass.cells = std::clamp<int>(number, 1, std::min(kMaxCells, kPassEndAddressMax - pass.first));
    const bool on_bus = tc_addr >= 1 && tc_addr <= regmap::kMaxSlaveAddress;
    const bool among_cells = pass.is_cell(tc_addr);
    pass.tc = (on_bus && !among_cells) ? tc_addr : 0;
    return pass;
}
