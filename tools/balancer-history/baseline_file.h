#pragma once

// A baseline kept as a small JSON file (--write-baseline), so that the
// commissioning figures outlive the history they came from:
//
//   {"kind": "balancer-history baseline", "source": "...", "from": "...",
//    "to": "...", "records": 6968,
//    "cells": [{"cell": 1, "resistance": 0.25}, {"cell": 2, "resistance": null}, ...]}
//
// Resistances are written as the shortest text that reads back as the same
// float, so a baseline read back gives the same verdicts as the one written.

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
