#pragma once

// A baseline kept as a small JSON file (--write-baseline), so that the
// commissioning figures outlive the history they came from:
//
//   {"kind": "balancer-history baseline", "source": "...", "from": "...",
//    "to": "...", "records": 6968, "cell_count": 16,
//    "cells": [{"cell": 1, "resistance": 0.25, "temperature_c": 24.5},
//              {"cell": 2, "resistance": null, "temperature_c": null},
//              {"cell": 3, "resistance": 0.21, "temperature_c": 24.0, "from": "2026-03-02T00:00:00"}, ...]}
//
// "cell_count", "temperature_c" and a replaced cell's own "from" came later:
// a file without them still reads (no positions named, no temperature, the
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

}  // namespace balancer_history
