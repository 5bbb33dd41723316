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
// --fit-runtime: the discharges used, the fit and how well it fits, last the
// options that carry it. False (nothing written) when no discharge from full
// reached the end voltage whole.
bool write_runtime_fit(std::ostream& out, const Analysis& analysis, const RunInfo& info);

// Counts of each verdict, by Verdict's value.
std::array<int, kVerdicts> verdict_counts(const HealthResult& health);
// "1 cell to replace, 2 to watch, 13 ok, 1 without enough readings, 1 without a reading".
std::string verdict_summary(const HealthResult& health);

// The health table's columns, for the text and the report alike: a name,
// and whether it is text (left-aligned) rather than a figure.
struct HealthColumn {
    const char* name;
    bool text;
};
inline constexpr HealthColumn kHealthColumns[] = {
    {"rank", false}, {"cell", false}, {"verdict", true}, {"resistance", false}, {"baseline", false},
    {"\xC2\xB0" "C then", false}, {"\xC2\xB0" "C now", false}, {"vs baseline", false},
    {"vs string", false}, {"float dev (V)", false}, {"temp rise (\xC2\xB0" "C)", false},
    {"replace by", true}, {"why", true}};
constexpr std::size_t kHealthVerdictColumn = 2;
constexpr std::size_t kHealthWhyColumn = std::size(kHealthColumns) - 1;
// The decimals of the resistance and baseline columns, one number for the
// whole table: 3, the modules' resolution, or 4 when a median lies between
// two readings.
int resistance_decimals(const HealthResult& health);
// One cell's row, a text for each of kHealthColumns; rank 0 shows none.
std::vector<std::string> health_row(const CellHealth& c, int rank, int resistance_decimals);
// "40.0 degC on float in the last day (ambient 1), 15.0 degC above 25 degC:
// the cells age 3.7 times as fast, about 27 % of their life ...".
std::string room_text(const Room& room, const HealthThresholds& thresholds);
// Whether a verdict takes a rank: insufficient and no reading do not.
bool is_ranked(Verdict v);
// Cells that ask the reader to do something: every verdict but ok, a cell
// without a reading too; insufficient apart, as it is no finding yet.
bool needs_action(const CellHealth& c);
bool not_yet_judged(const CellHealth& c);
// "cell 5 (replace), cell 9 (watch)" (without the verdicts: "cell 3, cell 4")
// for the cells `which` takes, worst first, the first `named` named and the
// rest counted; "none" when there are none.
std::string cell_list(const HealthResult& health, bool (*which)(const CellHealth&), bool verdicts,
                      std::size_t named = static_cast<std::size_t>(-1));

// Pieces the health and discharge writers share.
std::string opt_number(const std::optional<float>& v);      // the number or null
std::string time_or_dash(const std::optional<std::int64_t>& t);
std::string json_files(const RunInfo& info);
std::string records_word(std::uint64_t n);                 // "1 record", "2 records"
std::string pct_text(const std::optional<double>& pct);    // "+25.0 %" or "-"
// "3 files, 5000 records, FROM to TO", and the records without a time or
// without a reading, if any.
void write_history_line(std::ostream& out, const Analysis& a, const RunInfo& info);

// Text columns padded to line up: right-aligned, except those in `left`.
void write_aligned(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                   const std::vector<bool>& left, const std::string& indent = "");

}  // namespace balancer_history
