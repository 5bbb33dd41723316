/*
 * Declares the runner's options with CLI11, parses argv into a CommandLine and turns a parse
 * failure into the runner's exit code. The options only fill the struct: the "host" overrides and
 * the rating options are range-checked later with the configuration. --plugin and --config are
 * tested for presence after the parse. A nullopt result means the caller goes on with the filled
 * CommandLine.
 */
#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "cli/exit_codes.h"
#include "one_line_errors.h"
#include "rating_options.h"
#include "kiv_version.h"

namespace kivhost {

std::optional<int> parse_command_line(int argc, const char* const* argv, CommandLine& o) {
    CLI::App app{"Loads a device plug-in and drives it as the host does: a Modbus RTU master "
                 "on a serial port, polling rounds, control requests from standard input."};
    // CLI11 reports --version and --help by throwing a ParseError subclass, so both leave through
    // the catch below.
    app.set_version_flag("--version", KIV_VERSION);
    // Required by hand, after the parse: CLI11 checks required options before
    // it names an unknown one, which would hide the real mistake.
    app.add_option("--plugin", o.plugin, "the plug-in library (.so)")->type_name("FILE");
    // Each --config takes exactly one file, and TakeAll keeps every occurrence in order, giving
    // one device per file.
    app.add_option("--config", o.configs,
                   "a device's JSON configuration; repeat it for several devices, each on its own "
                   "port and thread")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--port", o.port, "serial port (overrides host.port)");
    app.add_option("--baud", o.baud, "line speed in bit/s (overrides host.baud)");
    // IsMember limits the parity to the three letters; the other line settings are validated in
    // make_run_config.
    app.add_option("--parity", o.parity, "N, E or O (overrides host.parity)")
        ->check(CLI::IsMember({"N", "E", "O"}));
    app.add_option("--response-timeout-ms", o.response_timeout_ms,
                   "how long an answer may take (overrides host.response_timeout_ms)")
        ->check(CLI::PositiveNumber);
    app.add_option("--interval-ms", o.interval_ms,
                   "pause before the next poll once a round has ended (overrides host.interval_ms)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--data-id", o.data_id, "the device's data id (overrides host.data_id)");
    app.add_option("--rounds", o.rounds, "stop once every device has published this many rounds")
        ->check(CLI::PositiveNumber);
    app.add_option("--seconds", o.seconds, "stop after this many seconds")
        ->check(CLI::PositiveNumber);
    app.add_option("--events", o.events, "write host-side events as JSON Lines to FILE, or - for standard output");
    // history_path in run_config.cpp replaces {id} only; {date} is left in the name as it stands.
    app.add_option("--history", o.history, "append every stored record to FILE ({id} in the name: the device's data id; {date}: one file a local day, YYYY-MM-DD)");
    // Kept as text and checked by keep_days in run_config.cpp, which also requires {date} in
    // --history.
    app.add_option("--history-keep-days", o.history_keep_days,
                   "with {date} in --history: remove the files dated more than N days before "
                   "today")
        ->type_name("N");
    // Allows 0 up to one day in seconds; 0 means a sync after every record.
    app.add_option("--history-sync-s", o.history_sync_s,
                   "put the history's records on the disk (fdatasync) at most every N seconds; "
                   "a power cut loses at most the records of that span (default 60; 0: after "
                   "every record)")
        ->type_name("N")
        ->check(CLI::Range(0.0, 86400.0));
    app.add_flag("--dump-at-exit", o.dump_at_exit, "send control code 801 to every device before exiting and show the dumps");
    app.add_option("--http", o.http,
                   "serve the live page, /api/state and /metrics on [ADDR:]PORT (a bare port: "
                   "127.0.0.1; 0: a free port)");
    app.add_option("--web-config", o.web_config,
                   "with --http: a YAML file with TLS, passwords, limits and the Host names "
                   "answered (docs/exposing.md)");
    app.add_option("--baseline", o.baseline,
                   "each cell's commissioning internal resistance, the JSON of balancer-history "
                   "--write-baseline, exported on /metrics beside its readings ({id} in the name: "
                   "the device's data id)");
    // The lower bound of 0.1 s keeps the threshold above zero; the upper bound is one day.
    app.add_option("--silent-after", o.silent_after_s,
                   "with --http: seconds without an answer to any request before a device is "
                   "shown as \"no_answers\" (default 30)")
        ->check(CLI::Range(0.1, 86400.0));
    // Bounded to one day of minutes, the most the trend is documented to keep.
    app.add_option("--trend-minutes", o.trend_minutes,
                   "with --http: the minutes of readings the trend keeps (default 60, at most "
                   "1440)")
        ->check(CLI::Range(1, 1440));
    // Checked with the configuration, so that one line names the setting
    // wherever it came from.
    cli_common::add_rating_options(
        app, o,
        {"the battery string's rated capacity in Ah at --rated-minutes (overrides host.rated_ah)",
         "minutes the string runs to --end-v at its rated current, AH x 60 / M (overrides "
         "host.rated_minutes)",
         "the end voltage per cell, where the UPS cuts off (overrides host.end_v)",
         "the Peukert exponent of the rating (default 1.2; overrides host.peukert)",
         "low battery below this many seconds to the end voltage (default 300; overrides "
         "host.runtime_low_s)",
         "the string's float voltage (the group's), for \"full\"; learned from the rest before a "
         "discharge when not given (overrides host.float_v)",
         "the current/temperature module's current is two's complement, positive discharging "
         "(overrides host.current_signed)"});
    app.add_option("--nut-file", o.nut_file,
                   "write the battery's state each round to FILE, a definition file for NUT's "
                   "dummy-ups driver ({id} in the name: the device's data id)");
    // All options are declared before the parse, so CLI11 can name any unknown option.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11's own codes (105, 106, 109...) say which rule was broken;
        // the runner's callers look for its one usage code.
        return cli_common::command_line_exit(app, e, "kivhost", kExitUsage);
    }
    // Only the first missing option is named, --plugin ahead of --config.
    const char* missing = o.plugin.empty() ? "--plugin" : o.configs.empty() ? "--config" : nullptr;
    if (missing) {
        std::cerr << "kivhost: " << missing << " is required (--help lists the options)\n";
        return kExitUsage;
    }
    // The command line is complete and the run goes on.
    return std::nullopt;
}

}  // namespace kivhost
