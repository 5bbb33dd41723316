#pragma once

// A baseline kept as a small JSON file (--write-baseline), so that the
// commissioning figures outlive the history they came from:
//
//   {"kind": "balancer-history baseline", "source": "...", "from": "...",
//    "to": "...", "records": 6968, "cell_count": 16, "data_id": 7,
//    "cells": [{"cell": 1, "resistance": 0.25, "temperature_c": 24.5},
//              {"cell": 2, "resistance": null, "temperature_c": null},
//              {"cell": 3, "resistance": 0.21, "temperature_c": 24.0, "from": "2026-03-02T00:00:00"}, ...]}
//
// "cell_count", "data_id", "temperature_c" and a replaced cell's own "from"
// came later: a file without them still reads (no positions named, no temperature, the
// baseline's own day). Resistances are written as the shortest text that
// reads back as the same float, so a baseline read back gives the same
// verdicts as the one written.

#include <optional>
#include <ostream>
#include <string>

#include "health.h"

namespace balancer_history {

void write_baseline_json(std::ostream& out, const Baseline& baseline, int cells);

// The baseline in `text`, if it is one (an object whose "kind" names it);
// nothing otherwise, with `error` saying why when the text is JSON of the
// wrong shape, empty when it is not JSON at all.
std::optional<Baseline> parse_baseline_json(const std::string& text, std::string& error);

// Why `baseline` cannot be of the string of `data_id` with `cells` cells
// (one line), nothing when it may be. `cells_known`: the count is the
// string's own (a device's configuration, --cells), so the baseline's must
// equal it; otherwise `cells` are those that answered and the baseline may
// name more, without a figure for them (modules silent all along). Older
// files without a data id or a count are checked for what they do say.
std::optional<std::string> baseline_mismatch(const Baseline& baseline, std::uint32_t data_id,
                                             int cells, bool cells_known);

}  // namespace balancer_history
