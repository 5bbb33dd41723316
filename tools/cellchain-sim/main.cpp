// cellchain-sim: answers Modbus RTU as a chain of battery cell modules and a
// current/temperature module, on a pseudo-terminal it creates or on a serial
// device. Runs until SIGINT or SIGTERM. See docs/simulator.md.

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "kiv_version.h"

#include "chain.h"
#include "line.h"
#include "log.h"
#include "one_line_errors.h"
#include "modbus/serial_line.h"
#include "server.h"
#include "stop_signals.h"

namespace {

using namespace cellchain;

constexpr int kExitUsage = 2;     // the command line or the scenario cannot be used
constexpr int kExitLine = 1;      // the line could not be opened or failed

struct Options {
    std::string scenario;
    std::string link;
    std::string device;
    int baud = kiv::rtu::SerialSettings{}.baud;
    std::string parity = "N";
    std::string log;
};

int run(const Options& o) {
    std::unique_ptr<Chain> chain;
    try {
        chain = std::make_unique<Chain>(load_scenario(o.scenario));
    } catch (const ScenarioError& e) {
        std::fprintf(stderr, "cellchain-sim: %s\n", e.what());
        return kExitUsage;
    }
    chain->set_line_baud(o.baud);
    // A log that cannot be opened is a usage mistake, like a bad scenario.
    std::unique_ptr<Log> log;
    try {
        log = std::make_unique<Log>(o.log);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cellchain-sim: %s\n", e.what());
        return kExitUsage;
    }
    const sigset_t run_mask = take_stop_signals();
    try {
        Line line;
        if (o.device.empty()) {
            line.open_pty(o.link);
            std::printf("pty: %s\n", line.pty_name().c_str());
            std::fflush(stdout);
        } else {
            line.open_serial(o.device, o.baud, static_cast<char>(std::toupper(o.parity[0])));
        }
        Server(line, *chain, *log, o.baud, run_mask).run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cellchain-sim: %s\n", e.what());
        return kExitLine;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Answers Modbus RTU as a chain of battery cell modules and a current/temperature "
                 "module, on a new pseudo-terminal or on a serial device, until SIGINT or SIGTERM."};
    app.set_version_flag("--version", KIV_VERSION);
    Options o;
    app.add_option("--scenario", o.scenario, "Scenario file (JSON)")
        ->required()
        ->check(CLI::ExistingFile);
    auto* link = app.add_option("--link", o.link,
                                "Also make PATH a symbolic link to the pseudo-terminal (removed at exit)");
    auto* device = app.add_option("--device", o.device, "Serve on this serial device instead of a pseudo-terminal");
    link->excludes(device);
    std::vector<int> rates;
    for (const auto& rate : kiv::rtu::kLineSpeeds) rates.push_back(rate.baud);
    app.add_option("--baud", o.baud, "Line speed; also sets the frame gap")
        ->check(CLI::IsMember(rates))
        ->capture_default_str();
    app.add_option("--parity", o.parity, "Parity of the serial device: N, E or O")
        ->check(CLI::IsMember({"N", "E", "O"}, CLI::ignore_case))
        ->capture_default_str();
    app.add_option("--log", o.log, "Write one line per request and its answer to FILE, or - for standard output");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return cli_common::command_line_exit(app, e, "cellchain-sim", kExitUsage);
    }
    return run(o);
}
