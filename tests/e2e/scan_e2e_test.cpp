// End to end: cellchain-scan over a pseudo-terminal against the simulator
// with the wiring faults an installer makes; its JSON field by field, its
// text, a port a runner holds, an empty line, the progress line on a
// terminal. Every process is stopped by its id.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "harness.h"

#ifndef SCAN_PATH
#error "the path of cellchain-scan must be defined"
#endif

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using e2e::Process;

// Runs cellchain-scan as a child process against a simulator that serves a miswired chain on a
// path inside a temporary directory, then checks its exit status, standard output and standard
// error. ScanBench starts the simulator in SetUp before each test. Its scan() puts the port and
// the short time-out in front of every argument list, so a test names only the range, format and
// config. run_scan reads output line by line until it ends or the deadline passes, then waits for
// the exit, then takes the error text. All waits in one test share the deadline fixed when the
// fixture is built; the empty-line test builds its own directory, simulator and deadline without
// the fixture.
constexpr auto kTestBudget = 120s;  // a safety net for any one test

// The installer meant 16 cells at 1 to 16 and set the module meant for 9 to
// 12: nothing at 9, two modules at 12. The current/temperature module at 32.
const std::string kMiswired = MISWIRED_SCENARIO;

// Each silent address costs two time-outs, so they are short, and the
// ranges end just past the chain; long enough that an answer on a loaded
// machine or under an emulator is not taken for silence (tests/CMakeLists.txt).
#ifndef SCAN_TIMEOUT_MS
#define SCAN_TIMEOUT_MS 250
#endif
// Made a string once so it can be passed as an argument; the macro itself is compared as an int
// against the JSON's timeout_ms.
const std::string kTimeoutMs = std::to_string(SCAN_TIMEOUT_MS);

// status keeps -1 when the process has not exited by the deadline, and no expected exit code
// matches it.
struct ScanRun {
    int status = -1;
    std::string out, err;
};

// Output is read to its end before the exit is awaited; a process still running at the deadline
// gives status -1 through value_or.
ScanRun run_scan(const std::vector<std::string>& args, Clock::time_point deadline) {
    std::vector<std::string> argv = {SCAN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv);
    ScanRun r;
    while (auto line = p.read_line(deadline)) r.out += *line + "\n";
    r.status = p.wait_exit(deadline).value_or(-1);
    r.err = p.err_text();
    return r;
}

// Takes lists of objects carrying "address" or of bare integers, so cells and run.gaps both reduce
// to addresses: [{"address": 12}] and [12] both give {12}.
std::vector<int> addresses_of(const Json::Value& list) {
    std::vector<int> out;
    for (const auto& item : list) out.push_back(item.isObject() ? item["address"].asInt() : item.asInt());
    return out;
}

class ScanBench : public ::testing::Test {
protected:
    // An assertion failure in SetUp ends the test before any scan runs against a missing
    // simulator.
    void SetUp() override {
        sim_ = e2e::start_simulator(kMiswired, port(), deadline_);
        ASSERT_TRUE(sim_);
    }
    // The simulator and every scan open the same path, "chain" in the temporary directory.
    std::string port() const { return dir_.path("chain"); }
    ScanRun scan(std::vector<std::string> args) {
        // Inserted at the front so the test's own flags follow; args is taken by value, so the
        // caller's list is not changed.
        args.insert(args.begin(), {"--port", port(), "--timeout-ms", kTimeoutMs});
        return run_scan(args, deadline_);
    }

    e2e::TempDir dir_{"cellchain-scan"};
    // Set when the fixture is built, so the budget also covers starting the simulator.
    Clock::time_point deadline_ = Clock::now() + kTestBudget;
    std::unique_ptr<Process> sim_;
};

}  // namespace

TEST_F(ScanBench, JsonNamesTheGapTheDoubledAddressAndTheConfigurationThatFits) {
    const std::string config = dir_.write(
        "string1.json", R"({"appSetting": {"start_addr": 1, "number": 12, "tc_addr": 20}})");
    // --to 33 ends just past the current/temperature module at 32; the configured tc_addr 20 and
    // number 12 disagree with the chain on purpose.
    const ScanRun r = scan({"--to", "33", "--json", "--config", config});
    EXPECT_EQ(r.status, 3) << "answers, and something to put right: " << r.err;
    EXPECT_EQ(r.err, "") << "no progress line off a terminal";
    const Json::Value j = e2e::parse(r.out);
    ASSERT_TRUE(j.isObject()) << r.out;

    EXPECT_EQ(j["line"]["port"].asString(), port());
    EXPECT_EQ(j["line"]["baud"].asInt(), 9600);
    EXPECT_EQ(j["line"]["parity"].asString(), "N");
    EXPECT_EQ(j["line"]["data_bits"].asInt(), 8);
    EXPECT_EQ(j["line"]["stop_bits"].asInt(), 1);
    EXPECT_EQ(j["line"]["timeout_ms"].asInt(), SCAN_TIMEOUT_MS);
    EXPECT_EQ(j["from"].asInt(), 1);
    EXPECT_EQ(j["to"].asInt(), 33);
    EXPECT_GT(j["seconds"].asDouble(), 0.0);
    EXPECT_TRUE(j["line_lost"].isNull());
    EXPECT_TRUE(j["answered"].asBool());

    // 9 is silent and 12 answers damaged, so both are left out; 1 to 8 are unbroken, which puts
    // address 5 at index 4.
    EXPECT_EQ(addresses_of(j["cells"]), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 14, 15, 16}));
    const Json::Value& cell5 = j["cells"][4];
    EXPECT_EQ(cell5["address"].asInt(), 5);
    EXPECT_EQ(cell5["voltage_v"].asDouble(), 3.281);
    EXPECT_EQ(cell5["temperature_c"].asDouble(), 26.3);
    EXPECT_EQ(cell5["resistance"].asDouble(), 0.611);
    EXPECT_EQ(cell5["registers"], e2e::parse("[3281, 263, 611]"));
    EXPECT_EQ(cell5["damaged_before"].asInt(), 0);
    EXPECT_EQ(cell5["decided_by"].asString(), "cell read");
    EXPECT_TRUE(j["line"]["learned_timeout_ms"].isNull()) << "a time-out given is kept";

    ASSERT_EQ(j["tc"].size(), 1u);
    EXPECT_EQ(j["tc"][0]["address"].asInt(), 32);
    EXPECT_EQ(j["tc"][0]["current_a"].asDouble(), 1.5);
    EXPECT_EQ(j["tc"][0]["ambient_temperature_1_c"].asDouble(), 23.8);
    EXPECT_EQ(j["tc"][0]["ambient_temperature_2_c"].asDouble(), 24.1);
    EXPECT_EQ(j["tc"][0]["decided_by"].asString(), "tc read");

    ASSERT_EQ(j["damaged"].size(), 1u);
    const Json::Value& d = j["damaged"][0];
    EXPECT_EQ(d["address"].asInt(), 12);
    EXPECT_EQ(d["read"].asString(), "cell");
    EXPECT_EQ(d["tries"].asInt(), 3);
    EXPECT_EQ(d["likely"].asString(), "two modules");
    EXPECT_EQ(d["reason"].asString(), "bad CRC");
    EXPECT_EQ(d["bytes"].asString().substr(0, 2), "0c") << "starts with address 12";
    EXPECT_EQ(j["refusing"].size(), 0u);

    EXPECT_EQ(j["run"]["first"].asInt(), 1);
    EXPECT_EQ(j["run"]["last"].asInt(), 16);
    EXPECT_EQ(addresses_of(j["run"]["gaps"]), std::vector<int>{9});
    EXPECT_EQ(addresses_of(j["run"]["damaged"]), std::vector<int>{12});
    EXPECT_EQ(j["run"]["tc"].size(), 0u);
    EXPECT_EQ(j["median_voltage_v"].asDouble(), 3.3);
    EXPECT_EQ(j["implausible"].size(), 0u);
    // The suggestion covers the whole run 1 to 16, the gap at 9 included, and takes the tc address
    // that was found.
    EXPECT_EQ(j["suggested"], e2e::parse(R"({"appSetting": {"start_addr": 1, "number": 16, "tc_addr": 32}})"));

    EXPECT_EQ(j["config"]["file"].asString(), config);
    EXPECT_EQ(j["config"]["appSetting"],
              e2e::parse(R"({"start_addr": 1, "number": 12, "tc_addr": 20})"));
    std::vector<std::string> keys;
    for (const auto& x : j["config"]["disagreements"]) keys.push_back(x["key"].asString());
    // number comes first and tc_addr second, so index 1 below is the tc_addr entry: configured 20,
    // found 32.
    EXPECT_EQ(keys, (std::vector<std::string>{"number", "tc_addr", "address 9", "address 12",
                                              "address 13", "address 14", "address 15", "address 16"}));
    EXPECT_EQ(j["config"]["disagreements"][1]["configured"].asString(), "20");
    EXPECT_EQ(j["config"]["disagreements"][1]["found"].asString(), "32");
    EXPECT_TRUE(j["needs_attention"].asBool());
}

TEST_F(ScanBench, TextSaysWhatAnInstallerIsToDo) {
    const ScanRun r = scan({"--to", "33"});
    EXPECT_EQ(r.status, 3) << r.err;
    // Each fragment is matched as a substring of the report, so their order is not checked.
    for (const char* said : {"cell modules: 14\n", "  address 5: 3.281 V, 26.3 C, resistance 0.611\n",
                             "  address 32: current 1.500 A, ambient 23.8 / 24.1 C (by the current/temperature read)\n",
                             "  address 12: two modules on one address? damaged answers on all 3 tries",
                             "run of cell modules: 1 to 16\n", "  gaps (nothing answers): 9\n",
                             "  damaged answers inside the run: 12\n",
                             "  a module set to 12 may be the one missing at 9\n",
                             "  \"appSetting\": {\"start_addr\": 1, \"number\": 16, \"tc_addr\": 32}\n"}) {
        EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.out;
    }
}

TEST_F(ScanBench, PortARunnerPollsIsRefusedWithOneLine) {
    const std::string config = dir_.write(
        "config.json", R"({"appSetting": {"number": 2}, "host": {"response_timeout_ms": 2000}})");
    auto runner = e2e::start_runner(config, port(), {"--events", "-"});
    std::vector<Json::Value> seen;
    // Waiting for the runner's first request means it holds the port before the scan tries to open
    // it.
    ASSERT_TRUE(e2e::next_event(
        *runner, [](const Json::Value& e) { return e["event"].asString() == "request"; }, deadline_, seen))
        << runner->err_text();
    const ScanRun r = scan({"--to", "3"});
    // Exit 4 with empty output: the scan refuses before it probes any address.
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("cellchain-scan: serial port " + port() + " is in use by another master (process ", 0),
              0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The runner must still stop cleanly with status 0 after the refused scan.
    EXPECT_EQ(runner->terminate(deadline_), 0);
}

TEST(ScanEndToEnd, EmptyLineSaysNothingAnsweredAndFails) {
    e2e::TempDir dir("cellchain-scan");
    const auto deadline = Clock::now() + kTestBudget;
    // Every cell module is absent, so nothing answers anywhere in 1 to 5.
    auto sim = e2e::start_simulator(dir.write("empty.json", R"({"cells": 2, "cell": {"absent": true}})"),
                                    dir.path("chain"), deadline);
    ASSERT_TRUE(sim);
    const ScanRun r = run_scan({"--port", dir.path("chain"), "--to", "5", "--timeout-ms", kTimeoutMs}, deadline);
    // Exit 1 here and 3 in the miswired tests: no answer at all is treated apart from answers that
    // need putting right.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("nothing answered between 1 and 5 at 9600 baud"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "cellchain-scan: nothing answered between 1 and 5 at 9600 baud\n");
}

// On a terminal (script(1) gives it one) the progress line is drawn with
// carriage returns and wiped before the report.
TEST_F(ScanBench, ProgressLineOnlyOnATerminal) {
    const std::string command =
        std::string(SCAN_PATH) + " --port " + port() + " --to 3 --timeout-ms " + kTimeoutMs;
    // -q drops script's own banner, -e passes on the child's exit status, and /dev/null discards
    // the typescript, so the pipe carries only what the scan draws on its terminal.
    Process p({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"});
    std::string out;
    while (auto line = p.read_line(deadline_)) out += *line + "\n";
    EXPECT_EQ(p.wait_exit(deadline_), 0) << out;
    // The count shows cells found before the current address: none at 1, and two at 3 once 1 and 2
    // have answered.
    EXPECT_NE(out.find("\rscanning address 1 (1 of 3): 0 cells"), std::string::npos) << out;
    EXPECT_NE(out.find("\rscanning address 3 (3 of 3): 2 cells"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\033[K"), std::string::npos) << "wiped";

    // The same scan with --json and no terminal writes nothing to standard error.
    const ScanRun json = scan({"--to", "3", "--json"});
    EXPECT_EQ(json.err, "");
}
