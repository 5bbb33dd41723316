#pragma once

// A device's commissioning baseline (--baseline): the file balancer-history
// --write-baseline writes, read through its own parser so the two programs
// cannot disagree on the format.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivhost {

// Each cell's baseline internal resistance, on the scale of
// kivhost_cell_internal_resistance; position i is cell i + 1, `cells` long,
// none for a cell the baseline has no figure for.
using BaselineResistance = std::vector<std::optional<float>>;

// Reads the baseline at `path` for the device `data_id` of `cells` cells.
// Throws std::runtime_error with a one-line reason, naming the file, when it
// cannot be read, is not a baseline, or is of another string (another data
// id, another cell count, a figure for a cell beyond `cells`).
BaselineResistance load_baseline_resistance(const std::string& path, int cells, uint32_t data_id);

}  // namespace kivhost
