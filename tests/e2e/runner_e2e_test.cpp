// End to end: the module-chain simulator on a pseudo-terminal, the runner
// driving the built plug-in over it, and a local receiver of discharge
// reports. Each test is bounded in time; every process is stopped by its id.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "balancer/discharge_form.h"
#include "balancer/record.h"
#include "harness.h"

#if !defined(KIVHOST_PATH) || !defined(SIM_PATH) || !defined(RECEIVER_PATH) || \
    !defined(PLUGIN_PATH) || !defined(NO_PROVIDERS_PATH)
#error "the paths of the built programs must be defined"
#endif

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using e2e::from_hex;
using e2e::parse;
using e2e::Process;

// Bench sets its deadline to construction time plus this, so every read and wait in one test
// shares a single end. The command-line tests build no Bench and give each wait its own budget
// instead.
constexpr auto kTestBudget = 30s;  // for any one test

// Response time-outs: long enough that an answering module is hardly ever
// taken for a silent one, even on a loaded machine, under a sanitizer or an
// emulator. Where it is all the same, its read is repeated, so the tests
// count requests only as the driver guarantees them: the modules in order,
// each asked one to four times in a row (e2e::asked_in_order), and a silent
// module exactly four times. Only the silent module ever waits the time-out
// out.
constexpr const char* kAnswerTimeoutMs = "2000";
// The silent-module test expects each gap between repeated requests to be at least 1000.0,
// matching this value. Changing one means changing the other.
constexpr const char* kSilenceTimeoutMs = "1000";

// Turns a publish event's hex "record" string into bytes, then hands them to e2e::record_of to get
// the record's fields.
OrvexBatteryBalancer160_Data_t record_of(const Json::Value& publish) {
    return e2e::record_of(e2e::from_hex(publish["record"].asString()));
}

// The simulator, the runner and, when asked for, the report receiver, in a
// directory of their own.
class Bench {
public:
    // Every Bench gets a fresh directory and a deadline fixed here, not at each call.
    Bench() : dir_("kivhost-e2e"), deadline_(Clock::now() + kTestBudget) {}
    // Teardown runs in a set order, whatever order the members are declared in. The runner goes
    // first, so it never runs on after its receiver or the simulator's far end of the line has
    // gone. Each reset stops its process with SIGTERM, then SIGKILL after two seconds.
    ~Bench() {
        host_.reset();
        receiver_.reset();
        sim_.reset();
    }

    std::string path(const std::string& name) const { return dir_.path(name); }
    Clock::time_point deadline() const { return deadline_; }

    void write(const std::string& name, const std::string& text) const { dir_.write(name, text); }

    // Starts the simulator and waits until its terminal is ready.
    void start_chain(const std::string& scenario) {
        // dir_.write's result, the scenario file's path, goes straight to the simulator, along
        // with the link's path "chain".
        sim_ = e2e::start_simulator(dir_.write("scenario.json", scenario), path("chain"), deadline_);
    }

    // Starts the receiver; its base URL.
    std::string start_receiver() { return e2e::start_receiver(receiver_, deadline_); }

    void start_host(const std::string& config, std::vector<std::string> extra = {}) {
        // `--events -` goes ahead of the caller's options, so the runner writes the events that
        // event_until reads. `extra` is taken by value, so the caller's vector is left as it was.
        extra.insert(extra.begin(), {"--events", "-"});
        host_ = e2e::start_runner(dir_.write("config.json", config), path("chain"), extra);
    }

    // Reads the runner's events until one satisfies `want`; nullopt at the
    // deadline or the end of its output. Every event read is kept in events().
    std::optional<Json::Value> event_until(const std::function<bool(const Json::Value&)>& want) {
        // Every event read on the way, matching or not, is appended to events_. Later calls to
        // events(name) can therefore still see events passed over here.
        return e2e::next_event(*host_, want, deadline_, events_);
    }
    std::optional<Json::Value> event_named(const std::string& name) {
        // The first event with this name. Events read before it stay only in events_.
        return event_until([&](const Json::Value& e) { return e["event"].asString() == name; });
    }
    // Reads to the end of the runner's output (it stops by itself).
    void read_to_end() {
        // The predicate never holds, so this reads until the runner's output ends or the deadline
        // passes. It is only useful with --rounds, where the runner stops by itself. Otherwise it
        // uses up the whole budget, and the wait_exit that follows fails.
        event_until([](const Json::Value&) { return false; });
    }

    // Filters only the events read so far, in the order they were read. Call it after read_to_end
    // or event_until has consumed the part of interest.
    std::vector<Json::Value> events(const std::string& name) const {
        std::vector<Json::Value> out;
        for (const auto& e : events_) {
            if (e["event"].asString() == name) out.push_back(e);
        }
        return out;
    }

    // Both dereference the pointer without a check: host() needs start_host first, receiver()
    // needs start_receiver.
    Process& host() { return *host_; }
    Process& receiver() { return *receiver_; }

private:
    e2e::TempDir dir_;
    Clock::time_point deadline_;
    std::unique_ptr<Process> sim_, receiver_, host_;
    // Grows with every read and is never cleared during a test.
    std::vector<Json::Value> events_;
};

// Matches a request event by slave address and function code. The tests use 3 for register reads
// and 6 for single-register writes.
bool is_request(const Json::Value& e, int slave, int function) {
    return e["event"].asString() == "request" && e["slave"].asInt() == slave &&
           e["function"].asInt() == function;
}

// Cell 1 takes the defaults, 3300 mV, 250 and 500, while cells 2 and 3 are overridden. The group
// voltage is 3300 + 3312 + 3412 = 10024 mV.
constexpr const char* kThreeCells = R"({
  "start_addr": 1, "cells": 3,
  "cell": {"voltage_mv": 3300, "temperature": 250, "resistance": 500},
  "overrides": [
    {"addr": 2, "voltage_mv": 3312, "temperature": -12, "resistance": 910},
    {"addr": 3, "voltage_mv": 3412, "temperature": 301, "resistance": 480}
  ]
})";

}  // namespace

TEST(RunnerEndToEnd, RoundInModeOnePublishesAndStoresTheChainsReadings) {
    Bench bench;
    bench.start_chain(kThreeCells);
    // `--rounds 1` makes the runner stop by itself after one round, which is what read_to_end
    // relies on. b_mode 1 and data_id 7 are the settings checked below.
    bench.start_host(R"({"appSetting": {"number": 3, "b_mode": 1},
                         "host": {"data_id": 7, "interval_ms": 100}})",
                     {"--rounds", "1", "--history", bench.path("history.bin"),
                      "--response-timeout-ms", kAnswerTimeoutMs});
    bench.read_to_end();
    EXPECT_EQ(bench.host().wait_exit(bench.deadline()), 0) << bench.host().err_text();

    std::vector<int> asked;
    for (const auto& r : bench.events("request")) {
        EXPECT_EQ(r["function"].asInt(), 3);
        EXPECT_EQ(r["register"].asInt(), 1);
        EXPECT_EQ(r["count"].asInt(), 3);
        asked.push_back(r["slave"].asInt());
    }
    // asked_in_order folds repeated asks of one slave into a single entry. The order must be 1, 2,
    // 3, and no run may be longer than the four asks the driver allows.
    const auto in_order = e2e::asked_in_order(asked);
    EXPECT_EQ(in_order.order, (std::vector<int>{1, 2, 3}));
    EXPECT_LE(in_order.most_in_a_row, 4u);

    const auto publishes = bench.events("publish");
    ASSERT_EQ(publishes.size(), 1u);
    // The publish carries type 5060 and a payload of exactly one record.
    EXPECT_EQ(publishes[0]["type"].asInt(), 5060);
    EXPECT_EQ(publishes[0]["length"].asInt(), kRecordSize);
    const auto r = record_of(publishes[0]);
    EXPECT_EQ(r.data_id, 7u);
    EXPECT_EQ(r.cell_voltage[0], 3300);
    EXPECT_EQ(r.cell_voltage[1], 3312);
    EXPECT_EQ(r.cell_voltage[2], 3412);
    EXPECT_EQ(r.cell_temperature[1], -12);
    EXPECT_EQ(r.cell_temperature[2], 301);
    EXPECT_EQ(r.cell_resistance[1], 910);
    EXPECT_EQ(r.cell_voltage[3], 0);
    EXPECT_EQ(r.group_voltage, 3300u + 3312u + 3412u);
    // A nonzero year shows the runner stamped the record with a time.
    EXPECT_NE(r.update_time.year, 0);

    const auto checks = bench.events("check_threshold");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]["key"].asString(), "group_voltage");
    EXPECT_EQ(checks[0]["name"].asString(), "整组电压");
    // The threshold check gets the group voltage in volts: 10024 mV becomes 10.024.
    EXPECT_EQ(checks[0]["value"].asFloat(), 10.024f) << "the record's 10024 mV, in volts";

    std::ifstream in(bench.path("history.bin"), std::ios::binary);
    const std::vector<unsigned char> stored{std::istreambuf_iterator<char>(in),
                                            std::istreambuf_iterator<char>()};
    // After one round the history file holds exactly the one published record, byte for byte.
    EXPECT_EQ(stored, from_hex(publishes[0]["record"].asString()));
}

TEST(RunnerEndToEnd, SilentModuleIsAskedFourTimesThenSkipped) {
    Bench bench;
    bench.start_chain(R"({"start_addr": 1, "cells": 3,
                          "cell": {"voltage_mv": 3300, "temperature": 250, "resistance": 500},
                          "overrides": [{"addr": 2, "silent": true}]})");
    // No response time-out is set in the config. The command line gives the short silence
    // time-out, so the four waits on slave 2 fit inside the budget.
    bench.start_host(R"({"appSetting": {"number": 3}, "host": {"interval_ms": 100}})",
                     {"--rounds", "1", "--response-timeout-ms", kSilenceTimeoutMs});
    bench.read_to_end();
    EXPECT_EQ(bench.host().wait_exit(bench.deadline()), 0) << bench.host().err_text();

    std::vector<double> asked_at;
    for (const auto& r : bench.events("request")) {
        if (r["slave"].asInt() == 2) asked_at.push_back(r["t"].asDouble());
    }
    ASSERT_EQ(asked_at.size(), 4u) << "the first request and three repeats";
    for (std::size_t i = 1; i < asked_at.size(); ++i) {
        // "t" is compared in the unit of the time-out: each repeat comes at least one full
        // time-out after the previous ask.
        EXPECT_GE(asked_at[i] - asked_at[i - 1], 1000.0) << "the driver pauses before a repeat";
    }
    std::size_t silent_timeouts = 0;
    // The comparison adds 1 for each time-out of slave 2 and 0 for any other slave.
    for (const auto& t : bench.events("timeout")) silent_timeouts += t["slave"].asInt() == 2;
    EXPECT_EQ(silent_timeouts, 4u);
    const auto rounds = bench.events("round");
    ASSERT_EQ(rounds.size(), 1u);
    EXPECT_EQ(rounds[0]["skipped"], parse("[2]"));
    const auto r = record_of(bench.events("publish").at(0));
    EXPECT_EQ(r.cell_voltage[1], 0) << "never read";
    // Only cells 1 and 3 are read, so the group voltage is 3300 + 3300 = 6600.
    EXPECT_EQ(r.group_voltage, 6600u);
}

TEST(RunnerEndToEnd, CurrentTemperatureModuleIsReadFirstInEachRound) {
    Bench bench;
    bench.start_chain(R"({"start_addr": 1, "cells": 2,
                          "tc": {"addr": 10, "current": 1500, "ambient_temp1": 253, "ambient_temp2": 248}})");
    bench.start_host(R"({"appSetting": {"number": 2, "tc_addr": 10}, "host": {"interval_ms": 100}})",
                     {"--rounds", "2", "--response-timeout-ms", kAnswerTimeoutMs});
    bench.read_to_end();
    EXPECT_EQ(bench.host().wait_exit(bench.deadline()), 0) << bench.host().err_text();

    std::vector<std::string> wire;
    for (const auto& r : bench.events("request")) {
        // Each request becomes "slave:register", so a read of the current/temperature module's
        // register 3 stands apart from the cells' register-1 reads.
        wire.push_back(std::to_string(r["slave"].asInt()) + ":" + std::to_string(r["register"].asInt()));
    }
    // The current/temperature module is never asked twice in a round.
    const auto in_order = e2e::asked_in_order(wire);
    // In both of the two rounds, module 10 comes first and then cells 1 and 2.
    EXPECT_EQ(in_order.order, (std::vector<std::string>{"10:3", "1:1", "2:1", "10:3", "1:1", "2:1"}));
    EXPECT_LE(in_order.most_in_a_row, 4u);
    // asked_in_order folds repeats, so only this raw count shows module 10 was asked exactly once
    // per round.
    EXPECT_EQ(std::count(wire.begin(), wire.end(), "10:3"), 2);
    const auto r = record_of(bench.events("publish").at(0));
    EXPECT_EQ(r.current, 1500);
    EXPECT_EQ(r.ambient_temp1, 253);
    EXPECT_EQ(r.ambient_temp2, 248);
}

TEST(RunnerEndToEnd, DischargeInModeTwoIsReportedToTheLocalService) {
    Bench bench;
    // Group voltage by round: 6.6, 6.4, 6.2, 6.0, 6.2, 6.4 V.
    bench.start_chain(R"({"start_addr": 1, "cells": 2,
      "cell": {"voltage_mv": 3300, "changes": [
        {"from_round": 2, "until_round": 4, "voltage_mv": -100},
        {"from_round": 5, "until_round": 6, "voltage_mv": 100}]}})");
    const std::string url = bench.start_receiver();
    // An empty URL means the receiver never reported where it listens.
    ASSERT_FALSE(url.empty());
    bench.start_host(R"({"appSetting": {"number": 2, "b_mode": 2, "discharge_v": 6.3,
                                         "group_v_diff": 0.15, "report_base_url": ")" + url + R"("},
                         "host": {"data_id": 7, "interval_ms": 50,
                                  "threshold_levels": {"110410050010": 2},
                                  "threshold_values": {"110410050010": 6.3}}})",
                     {"--rounds", "6", "--response-timeout-ms", kAnswerTimeoutMs});
    bench.read_to_end();
    EXPECT_EQ(bench.host().wait_exit(bench.deadline()), 0) << bench.host().err_text();

    using discharge_form::compose;
    // Four reports in this order: three with the flag 1 and the group voltages 6.4, 6.0 and 6.2 V,
    // then one with 0 at 6.4 V. All carry data_id 7.
    const std::vector<std::string> expected = {compose(1, 7, 6.4f), compose(1, 7, 6.0f),
                                               compose(1, 7, 6.2f), compose(0, 7, 6.4f)};
    std::vector<std::string> bodies;
    // Each line the receiver prints is one JSON report with its path and body. The loop stops at
    // four reports, or early if read_line gives up at the deadline or the end of output.
    while (bodies.size() < expected.size()) {
        auto line = bench.receiver().read_line(bench.deadline());
        if (!line) break;
        const Json::Value report = parse(*line);
        EXPECT_EQ(report["path"].asString(), "/welcome/discharge/");
        bodies.push_back(report["body"].asString());
    }
    EXPECT_EQ(bodies, expected);

    std::vector<std::string> alarms;
    for (const auto& a : bench.events("alarm")) {
        alarms.push_back(a["state"].asString() + " " + a["id"].asString());
    }
    EXPECT_EQ(alarms, (std::vector<std::string>{"raised 110410050010", "cleared 110410050010"}));
    // Six rounds with one alarm row configured give six boolean checks.
    EXPECT_EQ(bench.events("check_threshold_bool").size(), 6u) << "one configured alarm row per round";
}

TEST(RunnerEndToEnd, ControlLinesDumpTheValuesAndRunTheResistanceTest) {
    Bench bench;
    bench.start_chain(kThreeCells);
    // `--seconds 25` keeps the runner going for the whole test, inside the 30 s budget. It is
    // ended below by SIGTERM.
    bench.start_host(R"({"appSetting": {"number": 3}, "host": {"interval_ms": 100}})",
                     {"--seconds", "25", "--response-timeout-ms", kAnswerTimeoutMs});
    // Waiting for a first round means the value dump below has readings to show.
    ASSERT_TRUE(bench.event_named("round"));

    bench.host().write_line("801");
    auto dump = bench.event_until([](const Json::Value& e) {
        return e["event"].asString() == "control" && e["code"].asInt() == 801;
    });
    ASSERT_TRUE(dump);
    EXPECT_EQ((*dump)["return"].asInt(), 0);
    const Json::Value values = parse((*dump)["output"].asString());
    // The dump holds 725 named values. The raw 3312 mV, temperature 301 and group 10024 mV appear
    // as "3.31", "30" and "10".
    EXPECT_EQ(values.size(), 725u);
    EXPECT_EQ(values["电池2电压"].asString(), "3.31");
    EXPECT_EQ(values["电池3温度"].asString(), "30");
    EXPECT_EQ(values["整组电压"].asString(), "10");

    // Line "50" starts the resistance test. Each slave, in address order, gets 0xF0F0 written to
    // register 12, and the answer echoes that value back.
    bench.host().write_line("50");
    for (int slave = 1; slave <= 3; ++slave) {
        auto write = bench.event_until([slave](const Json::Value& e) { return is_request(e, slave, 6); });
        ASSERT_TRUE(write) << "test command to slave " << slave;
        EXPECT_EQ((*write)["register"].asInt(), 12);
        EXPECT_EQ((*write)["value"].asInt(), 0xF0F0);
        auto echo = bench.event_named("answer");
        ASSERT_TRUE(echo);
        EXPECT_EQ((*echo)["registers"][0].asInt(), 0xF0F0);
    }
    // Two polls in a row: the first returns the test's result, 1; the second finds nothing new and
    // returns -1.
    bench.host().write_line("802");
    bench.host().write_line("802");
    std::vector<int> results;
    for (int i = 0; i < 2; ++i) {
        auto poll = bench.event_until([](const Json::Value& e) {
            return e["event"].asString() == "control" && e["code"].asInt() == 802;
        });
        ASSERT_TRUE(poll);
        results.push_back((*poll)["output"].asInt());
    }
    EXPECT_EQ(results, (std::vector<int>{1, -1})) << "the result, then nothing new";
    // Polling resumes with a new round.
    EXPECT_TRUE(bench.event_until([](const Json::Value& e) { return is_request(e, 1, 3); }));
    // terminate sends SIGTERM and waits up to the bench's deadline; the run must exit with status
    // 0.
    EXPECT_EQ(bench.host().terminate(bench.deadline()), 0) << "SIGTERM ends the run cleanly";
}

TEST(RunnerEndToEnd, UnusableSetupsEndWithOneLineAndTheirExitCode) {
    struct Case {
        const char* name;
        std::string plugin;
        std::string config;
        std::string port;
        int exit_code;
        const char* message;
    };
    // Exit codes as expected here: 3 for a plug-in that cannot be used, 2 for a bad configuration,
    // 4 for a port that cannot be opened. /dev/null serves as the port in the cases that must fail
    // before the port matters.
    const Case cases[] = {
        {"missing plug-in", "/nonexistent/plugin.so", R"({"host":{}})", "/dev/null", 3,
         "kivhost: cannot load plug-in /nonexistent/plugin.so: "},
        {"library without get_providers", NO_PROVIDERS_PATH, R"({"host":{}})", "/dev/null", 3,
         "does not export get_providers"},
        {"invalid configuration", PLUGIN_PATH, R"({"host":{"baud":"fast"}})", "/dev/null", 2,
         "host setting \"baud\" must be an integer"},
        {"port that cannot be opened", PLUGIN_PATH, R"({"host":{}})", "/nonexistent/tty", 4,
         "kivhost: cannot open serial port /nonexistent/tty: "},
    };
    for (const auto& c : cases) {
        // A Bench per case gives each case its own directory and its own full budget.
        Bench bench;
        bench.write("config.json", c.config);
        Process host({KIVHOST_PATH, "--plugin", c.plugin, "--config", bench.path("config.json"),
                      "--port", c.port});
        EXPECT_EQ(host.wait_exit(bench.deadline()), c.exit_code) << c.name;
        const std::string err = host.err_text();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        // Exactly one newline: the message must be a single line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    }
}

// The program's exit, not only its parser's answer: one line, the runner's
// name first, naming what is wrong (an unknown option is named even when a
// required one is missing too).
TEST(RunnerEndToEnd, WrongCommandLineEndsWithOneLineAndTheUsageCode) {
    struct Case {
        std::vector<std::string> argv;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{KIVHOST_PATH}, "kivhost: --plugin is required"},
        {{KIVHOST_PATH, "--bogus"}, "kivhost: The following argument was not expected: --bogus"},
        {{KIVHOST_PATH, "--plugin", PLUGIN_PATH}, "kivhost: --config is required"},
        {{KIVHOST_PATH, "--plugin", PLUGIN_PATH, "--config", "c.json", "--parity", "X"}, "--parity"},
    };
    for (const Case& c : cases) {
        Process host(c.argv);
        // No Bench here, so each process waits against its own budget. Exit code 2 is the usage
        // code.
        EXPECT_EQ(host.wait_exit(Clock::now() + kTestBudget), 2) << c.argv.back();
        const std::string said = host.err_text();
        // rfind with position 0 checks that the text starts with "kivhost: ".
        EXPECT_EQ(said.rfind("kivhost: ", 0), 0u) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "one line: " << said;
    }
}

// The report receiver: a command line it cannot use is one line and the
// usage code; a port another receiver holds is refused, never shared.
TEST(RunnerEndToEnd, ReportReceiverRefusesABadCommandLineAndATakenPort) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{RECEIVER_PATH, "--bogus"}, {RECEIVER_PATH, "--port", "99999"}}) {
        Process receiver(argv);
        EXPECT_EQ(receiver.wait_exit(Clock::now() + kTestBudget), 2) << argv.back();
        const std::string said = receiver.err_text();
        EXPECT_EQ(said.rfind("report-receiver: ", 0), 0u) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "one line: " << said;
    }
    // Port 0 lets the first receiver take any free port. Its first line of output then names the
    // port, which the second receiver is given so that it collides.
    Process first({RECEIVER_PATH, "--port", "0"});
    const auto listening = first.read_line(Clock::now() + kTestBudget);
    ASSERT_TRUE(listening) << first.err_text();
    const std::string prefix = "listening: http://127.0.0.1:";
    ASSERT_EQ(listening->rfind(prefix, 0), 0u) << *listening;
    Process second({RECEIVER_PATH, "--port", listening->substr(prefix.size())});
    // A port already taken ends the receiver with exit code 1, not the usage code 2.
    EXPECT_EQ(second.wait_exit(Clock::now() + kTestBudget), 1);
    EXPECT_NE(second.err_text().find("report-receiver: cannot listen on 127.0.0.1:"), std::string::npos)
        << second.err_text();
}

// A --baseline the runner cannot use stops it before it opens the port.
TEST(RunnerEndToEnd, BaselineThatCannotBeUsedEndsTheStartWithOneLine) {
    Bench bench;
    bench.write("config.json", R"({"host":{}})");
    // The file is valid JSON but has a different "kind", so the runner must reject it by its
    // content, not by a parse error.
    bench.write("baseline.json", R"({"kind":"something else","cells":[]})");
    Process host({KIVHOST_PATH, "--plugin", PLUGIN_PATH, "--config", bench.path("config.json"),
                  "--port", "/dev/null", "--http", "0", "--baseline", bench.path("baseline.json")});
    EXPECT_EQ(host.wait_exit(bench.deadline()), 2);
    const std::string err = host.err_text();
    EXPECT_NE(err.find("kivhost: --baseline " + bench.path("baseline.json") + ": not a baseline"),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}
