#pragma once

// --report: one self-contained HTML page for a string: its summary, the
// health table, the resistance trend of the worst cells, a heat map of every
// cell's voltage against the string mean, and each discharge with every
// cell's curve. Inline SVG and CSS only: no script, nothing loaded from
// outside; prints to PDF a section a page.

#include <ostream>
#include <string>

#include "analysis.h"
#include "analysis_text.h"

namespace balancer_history {

// Cells drawn in the resistance trend; discharges drawn with their curves
// (the most recent; every discharge is listed), and points per curve.
constexpr int kTrendCells = 5;
constexpr std::size_t kReportCurves = 6;
constexpr std::size_t kReportCurvePoints = 120;
constexpr std::size_t kWeakCells = 5;

// `analysis` made with health, the heat map and (given a discharge level)
// the discharges with their curves.
void write_report(std::ostream& out, const Analysis& analysis, const RunInfo& info);

// The cells a discharge's chart draws out (positions): the first in its
// ranking (by when they reached the cut-off, then by lowest voltage).
std::vector<int> weak_cells(const Discharge& discharge);

}  // namespace balancer_history
