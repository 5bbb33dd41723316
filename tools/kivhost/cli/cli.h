#pragma once

// The runner's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rating_options.h"

namespace kivhost {

// The battery string's rating and the estimator's settings (RatingOptions,
// shared with balancer-history): each overrides the "host" key of the same
// name ("rated_ah" ...), with one device only.
struct CommandLine : cli_common::RatingOptions {
    std::string plugin;
    std::vector<std::string> configs;  // one a device
    // Overrides of the configuration's "host" keys; with one device only.
    std::optional<std::string> port;
    std::optional<int> baud;
    std::optional<std::string> parity;
    std::optional<int> response_timeout_ms;
    std::optional<int> interval_ms;
    std::optional<uint32_t> data_id;
    // When to stop; with neither, at SIGINT or SIGTERM. Rounds count per
    // device: the run ends once every device has published that many.
    std::optional<long> rounds;
    std::optional<double> seconds;
    std::string events;   // JSON Lines file, "-" for standard output; empty: none
    std::string history;  // file that every stored record is appended to; "{id}": the data id,
                          // "{date}": one file a local day
    std::string history_keep_days;  // days of "{date}" files kept; empty: all (checked by load_run_config)
    double history_sync_s = 60.0;   // fdatasync the history at most this often; 0: after every record
    bool dump_at_exit = false;  // every device's
    std::string http;  // [ADDR:]PORT of the live page, /api/state and /metrics; empty: off
    std::string baseline;  // a device's commissioning baseline JSON; "{id}": the data id
    std::string web_config;  // YAML: TLS, passwords, the server's limits and Host names
    double silent_after_s = 30.0;  // no answer for this long: the live state says "no_answers"
    int trend_minutes = 60;        // the live page's trend window
    std::string nut_file;  // a device's NUT definition file; "{id}": the data id
};

// Parses argv into out. Returns the exit code when the program should end here
// (kExitSuccess: help or the version was asked for; kExitUsage: the command
// line is wrong; CLI11 has printed why), nullopt to go on.
std::optional<int> parse_command_line(int argc, const char* const* argv, CommandLine& out);

}  // namespace kivhost
