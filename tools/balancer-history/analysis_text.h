#pragma once

// --health and --discharges on standard output: an aligned text table, or
// one JSON document (--json).

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "analysis.h"

namespace balancer_history {

// What the figures were computed from, for the reader.
struct RunInfo {
    std::vector<std::string> files;  // in history order
    AnalysisOptions options;
    std::uint64_t leftover_bytes = 0;  // parts of records at the files' ends, all files
    int torn_files = 0;
};

void write_health_text(std::ostream& out, const Analysis& analysis, const RunInfo& info);
void write_health_json(std::ostream& out, const Analysis& analysis, const RunInfo& info);
void write_discharges_text(std::ostream& out, const Analysis& analysis, const RunInfo& info);
void write_discharges_json(std::ostream& out, const Analysis& analysis, const RunInfo& info);

// Counts of each verdict: replace, watch, ok, no reading.
std::array<int, 4> verdict_counts(const HealthResult& health);
// "1 cell to replace, 2 to watch, 13 ok, 1 without a reading".
std::string verdict_summary(const HealthResult& health);

// Shared by the health and discharge writers: "null" or the number; the
// files as a JSON array; "1 record", "2 records"; the files, records and
// span as the first lines of a text.
std::string opt_number(const std::optional<float>& v);
std::string json_files(const RunInfo& info);
std::string records_word(std::uint64_t n);
void write_history_line(std::ostream& out, const Analysis& analysis, const RunInfo& info);

// Text columns padded to line up: right-aligned, except those in `left`.
void write_aligned(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                   const std::vector<bool>& left, const std::string& indent = "");

}  // namespace balancer_history
