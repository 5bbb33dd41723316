// soak-check: checks every record a runner published and stored against what
// the simulated modules answered (see soak_check.h). Prints the mismatches
// (another master on the line first) and one summary line; exits 1 when any
// record disagrees or another master was on the line, 2 when an input cannot
// be read.

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "one_line_errors.h"
#include <json/json.h>

#include "history_file.h"
#include "request_log.h"
#include "soak_check.h"

namespace {

// A record disagreed or another master was seen; Checker::stopped counts another master as a
// mismatch, so one code covers both.
constexpr int kExitMismatch = 1;
constexpr int kExitUsage = 2;

struct Options {
    std::string sim_log, events, history;
    soak::Settings settings;
    std::vector<std::string> silence;
};

// Prints one line on stderr and returns the exit code for unreadable input, so each input failure
// ends run the same way.
int fail(const std::string& what) {
    std::fprintf(stderr, "soak-check: %s\n", what.c_str());
    return kExitUsage;
}

int run(Options& o) {
    for (const std::string& s : o.silence) {
        const std::size_t eq = s.find('=');
        int address = 0;
        // "%d=" takes the leading number, so "5=silent" gives address 5 and kind "silent"; text
        // with no '=' or no leading number is refused. A repeated address keeps its last kind.
        if (eq == std::string::npos || std::sscanf(s.c_str(), "%d=", &address) != 1) {
            return fail("--silence wants ADDRESS=KIND, not " + s);
        }
        o.settings.silence_kind[address] = s.substr(eq + 1);
    }

    std::vector<soak::SimRequest> sim;
    std::ifstream log(o.sim_log);
    if (!log) return fail("cannot read " + o.sim_log);
    std::string line;
    try {
        while (std::getline(log, line)) {
            // Lines parse returns nothing for are skipped; an exception from it ends the run with
            // exit code 2.
            if (auto s = cellchain::request_log::parse(line)) sim.push_back(std::move(*s));
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    // The checker gets the whole log before any event: its constructor counts faults over every
    // line and the matcher walks the lines in order.
    soak::Checker checker(o.settings, std::move(sim));
    std::ifstream events(o.events);
    if (!events) return fail("cannot read " + o.events);
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Counts blank lines too, so an error names the line as it stands in the file.
    long number = 0;
    while (std::getline(events, line)) {
        ++number;
        if (line.empty()) continue;
        Json::Value event;
        std::string errors;
        if (!reader->parse(line.data(), line.data() + line.size(), &event, &errors)) {
            return fail(o.events + " line " + std::to_string(number) + ": " + cli_common::json_errors_line(errors));
        }
        checker.on_event(event);
    }

    std::string error;
    // Stored records are fed only after every event, since each is checked against the publish
    // event of the same index.
    auto history = balancer_history::HistoryFile::open(o.history, error);
    if (!history) return fail(error);
    OrvexBatteryBalancer160_Data_t record;
    for (std::uint64_t i = 0; i < history->records(); ++i) {
        if (!history->read(i, record, error)) return fail(error);
        checker.on_stored(record);
    }

    const soak::Summary summary = checker.finish();
    for (const std::string& d : summary.details) std::fprintf(stderr, "mismatch: %s\n", d.c_str());
    // The checker keeps the text of only its first few mismatches; the rest are only counted, and
    // this line gives how many.
    if (summary.mismatches > static_cast<long>(summary.details.size())) {
        std::fprintf(stderr, "mismatch: ... and %ld more\n",
                     summary.mismatches - static_cast<long>(summary.details.size()));
    }
    std::printf("%s\n", summary.line().c_str());
    // Exit 0 only when nothing was counted as a mismatch.
    return summary.mismatches == 0 ? 0 : kExitMismatch;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Checks every record the runner published (--events) and stored (--history) "
                 "against what the simulated modules answered (the simulator's --log)."};
    Options o;
    app.add_option("--sim-log", o.sim_log, "the simulator's log")->required();
    app.add_option("--events", o.events, "the runner's events (JSON Lines)")->required();
    app.add_option("--history", o.history, "the runner's history file")->required();
    app.add_option("--data-id", o.settings.data_id, "the device's data id")->capture_default_str();
    app.add_option("--start-addr", o.settings.start_addr, "address of the first cell module")
        ->capture_default_str();
    // The range keeps --cells within the record's per-cell arrays, which ExpectedRecord::record
    // indexes up to this count.
    app.add_option("--cells", o.settings.cells, "cell modules the driver polls (\"number\")")
        ->required()
        ->check(CLI::Range(1, kMaxCells));
    app.add_option("--tc-addr", o.settings.tc_addr,
                   "address of the current/temperature module (0: none)")
        ->capture_default_str();
    // A frame delayed by this many milliseconds or more is counted as late.
    app.add_option("--response-timeout-ms", o.settings.response_timeout_ms,
                   "the runner's response time-out: answers delayed this long are late")
        ->required()
        ->check(CLI::PositiveNumber);
    app.add_option("--silence", o.silence,
                   "ADDRESS=KIND: count that module's silences as faults of KIND");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Parse problems go to cli_common::command_line_exit, which is given kExitUsage as the
        // failure code.
        return cli_common::command_line_exit(app, e, "soak-check", kExitUsage);
    }
    return run(o);
}
