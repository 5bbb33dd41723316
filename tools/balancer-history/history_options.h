#pragma once

// The command line of balancer-history: its options and the checks across
// them that the parser cannot make.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "health_settings.h"
#include "rating_options.h"

namespace balancer_history {

constexpr const char* kProgram = "balancer-history";

// The rating and the estimator's settings (RatingOptions: --rated-ah ...
// --current-signed) are named as the runner names them.
struct Options : cli_common::RatingOptions {
    std::vector<std::string> paths;
    bool csv = false;
    bool jsonl = false;
    std::optional<int> cells;
    std::string svg_path;
    std::optional<double> discharge_v;
    bool lenient = false;  // the default now; still taken
    bool strict = false;   // a torn tail fails the run (exit 1)

    bool health = false;
    bool discharges = false;
    bool json = false;
    std::string report_path;
    std::string baseline_path;
    std::string write_baseline_path;
    HealthThresholds thresholds;
    std::vector<ReplacedCell> replaced;
    std::optional<double> cutoff_v;

    // Discharges, the capacity test and the report's heat map.
    std::optional<std::int64_t> gap_s;
    bool fit_runtime = false;
    std::optional<double> map_scale_mv;  // default: the float deviation watched
    bool map_relative = false;

    bool analysis() const {
        return health || discharges || fit_runtime || !report_path.empty() || !write_baseline_path.empty();
    }
};

// Parses the command line into `o`; the exit code when the run ends here
// (help, version or a mistake, told on `out` or `err`), nothing otherwise.
std::optional<int> parse_command_line(int argc, const char* const* argv, Options& o, std::ostream& out,
                                      std::ostream& err);

}  // namespace balancer_history
