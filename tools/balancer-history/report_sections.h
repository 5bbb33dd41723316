#pragma once

// The report's sections past the summary, and the small text helpers the
// summary shares with them. Each writes one <section> of the HTML page.

#include <optional>
#include <ostream>
#include <string>

#include "analysis.h"
#include "analysis_text.h"

namespace balancer_history::report {

std::string h(const std::string& raw);
std::string opt_text(const std::optional<float>& v);
std::string pct(const std::optional<double>& p);
std::string verdict_class(Verdict v);

void write_health(std::ostream& out, const HealthResult& hr, const RunInfo& info);
// The worst cells' daily resistance at 25 degC, their baselines and the
// verdicts' watch and replace levels.
void write_trend(std::ostream& out, const HealthResult& hr, const HealthThresholds& thresholds);
void write_heat_map(std::ostream& out, const Analysis& a);
// Every discharge on the heat map's time axis, each at least a few pixels
// wide, so that an hour in a year shows.
void write_discharge_strip(std::ostream& out, const Analysis& a);
void write_discharges(std::ostream& out, const Analysis& a, const RunInfo& info);
void write_discharge_chart(std::ostream& out, const Discharge& d, const RunInfo& info);

// A discharge set against the rated curve at its own rate and temperature:
// what it delivered to the end voltage as a share of what the rating gives.
struct RatedShare {
    std::optional<double> minutes_pct;  // of the rated curve's minutes at its mean current
    std::optional<double> ah_pct;
    bool at_least = false;              // never at the end voltage: a floor
    std::string not_comparable;         // why it is not set against the curve; empty when it is
};
RatedShare rated_share(const Discharge& d, const battery_estimator::Rating& rating);
// Capacity across the outages: each discharge's share of the rated curve,
// with the 80 % line.
void write_capacity_trend(std::ostream& out, const Analysis& a, const RunInfo& info);
// Per cell, how often it was first (ranked first) and among the three lowest
// at the end of a discharge.
void write_lowest_cells(std::ostream& out, const Analysis& a);

}  // namespace balancer_history::report
