// End to end with several devices in one runner: three simulated chains with
// scenarios of their own, each device's records, threshold calls, alarms,
// reports and history its own; and a device whose port is missing at first
// or goes away later, while the other polls on. Every process is stopped by
// its id.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "balancer/discharge_form.h"
#include "balancer/record.h"
#include "harness.h"

#if !defined(KIVHOST_PATH) || !defined(SIM_PATH) || !defined(RECEIVER_PATH) || !defined(PLUGIN_PATH)
#error "the paths of the built programs must be defined"
#endif

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using e2e::from_hex;
using e2e::parse;
using e2e::Process;
using e2e::record_of;

constexpr auto kTestBudget = 90s;  // for any one test; a safety net

using Workdir = e2e::TempDir;

// A simulator on a terminal linked at `link`, ready when this returns.
std::unique_ptr<Process> start_chain(const Workdir& dir, const std::string& name,
                                     const std::string& scenario, Clock::time_point deadline) {
    return e2e::start_simulator(dir.write(name + ".scenario.json", scenario), dir.path(name), deadline,
                                "simulator " + name);
}

// Waits until the runner's standard error holds `text` after position `from`;
// where it starts, or npos at the deadline.
std::size_t wait_for_err(Process& host, const std::string& text, Clock::time_point deadline,
                         std::size_t from = 0) {
    while (Clock::now() < deadline) {
        const std::size_t at = host.err_text().find(text, from);
        if (at != std::string::npos) return at;
        std::this_thread::sleep_for(20ms);
    }
    return std::string::npos;
}

std::vector<Json::Value> read_events(const std::string& path) {
    std::vector<Json::Value> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        Json::Value e = parse(line);
        EXPECT_TRUE(e.isMember("event")) << line;
        out.push_back(e);
    }
    return out;
}

constexpr uint32_t kPlain = 21, kSilent = 22, kDischarge = 23;

}  // namespace

TEST(FleetEndToEnd, ThreeDevicesOnThreeChainsEachKeepToTheirOwnScenario) {
    Workdir dir("kivhost-fleet");
    const auto deadline = Clock::now() + kTestBudget;
    auto plain = start_chain(dir, "plain", R"({"start_addr": 1, "cells": 3,
        "cell": {"voltage_mv": 3300, "temperature": 250, "resistance": 500},
        "overrides": [{"addr": 2, "voltage_mv": 3312}, {"addr": 3, "voltage_mv": 3412}]})", deadline);
    // Module 2 stays silent through the first round only, so that the rounds
    // after it are quick.
    auto silent = start_chain(dir, "silent", R"({"start_addr": 1, "cells": 3,
        "cell": {"voltage_mv": 3200, "temperature": 200, "resistance": 600},
        "overrides": [{"addr": 2, "silent": {"until_round": 1}}]})", deadline);
    // Group voltage by round: 6.6, 6.4, 6.2, 6.0, 6.2, 6.4 V.
    auto discharge = start_chain(dir, "discharge", R"({"start_addr": 1, "cells": 2,
        "cell": {"voltage_mv": 3300, "changes": [
          {"from_round": 2, "until_round": 4, "voltage_mv": -100},
          {"from_round": 5, "until_round": 6, "voltage_mv": 100}]}})", deadline);
    std::unique_ptr<Process> receiver_process;
    const std::string url = e2e::start_receiver(receiver_process, deadline);
    ASSERT_FALSE(url.empty());
    Process& receiver = *receiver_process;

    auto host_of = [&](const std::string& chain, uint32_t id, const char* timeout_ms) {
        return R"("host": {"port": ")" + dir.path(chain) + R"(", "data_id": )" + std::to_string(id) +
               R"(, "interval_ms": 50, "response_timeout_ms": )" + timeout_ms;
    };
    const std::string configs[] = {
        dir.write("plain.json", R"({"appSetting": {"number": 3, "b_mode": 1}, )" +
                                    host_of("plain", kPlain, "2000") + "}}"),
        dir.write("silent.json", R"({"appSetting": {"number": 3, "b_mode": 1}, )" +
                                     host_of("silent", kSilent, "1000") + "}}"),
        dir.write("discharge.json",
                  R"({"appSetting": {"number": 2, "b_mode": 2, "discharge_v": 6.3,
                                     "group_v_diff": 0.15, "report_base_url": ")" + url + R"("}, )" +
                      host_of("discharge", kDischarge, "2000") +
                      R"(, "threshold_levels": {"110410050010": 2},
                         "threshold_values": {"110410050010": 6.3}}})"),
    };
    const std::string events_path = dir.path("events.jsonl");
    Process host({KIVHOST_PATH, "--plugin", PLUGIN_PATH, "--config", configs[0], "--config",
                  configs[1], "--config", configs[2], "--rounds", "6", "--events", events_path,
                  "--history", dir.path("history-{id}.bin"), "--dump-at-exit"});
    for (const char* line : {"22 803", "99 801", "801"}) host.write_line(line);
    ASSERT_EQ(host.wait_exit(deadline), 0) << host.err_text();

    const auto events = read_events(events_path);
    std::map<uint32_t, std::vector<Json::Value>> by_device;
    std::vector<Json::Value> unaddressed;
    for (const auto& e : events) {
        if (e.isMember("data_id")) {
            by_device[e["data_id"].asUInt()].push_back(e);
        } else {
            unaddressed.push_back(e);
        }
    }
    auto named = [&](uint32_t id, const std::string& name) {
        std::vector<Json::Value> out;
        for (const auto& e : by_device[id]) {
            if (e["event"].asString() == name) out.push_back(e);
        }
        return out;
    };

    // Records: six from each device, each with its own data id and chain.
    struct Expected {
        uint32_t id;
        std::vector<uint32_t> group_mv;  // by round
        std::vector<std::string> skipped;  // by round, as the "round" events list them
    };
    const Expected expected[] = {
        {kPlain, std::vector<uint32_t>(6, 3300 + 3312 + 3412), std::vector<std::string>(6, "[]")},
        {kSilent, {6400, 9600, 9600, 9600, 9600, 9600}, {"[2]", "[]", "[]", "[]", "[]", "[]"}},
        {kDischarge, {6600, 6400, 6200, 6000, 6200, 6400}, std::vector<std::string>(6, "[]")},
    };
    for (const auto& x : expected) {
        SCOPED_TRACE("device " + std::to_string(x.id));
        const auto publishes = named(x.id, "publish");
        ASSERT_EQ(publishes.size(), 6u);
        std::vector<uint32_t> group;
        for (const auto& p : publishes) {
            const auto r = record_of(from_hex(p["record"].asString()));
            EXPECT_EQ(r.data_id, x.id);
            group.push_back(r.group_voltage);
        }
        EXPECT_EQ(group, x.group_mv);
        std::vector<std::string> skipped;
        for (const auto& r : named(x.id, "round")) skipped.push_back(Json::FastWriter().write(r["skipped"]));
        for (auto& s : skipped) s.pop_back();  // the writer's line end
        EXPECT_EQ(skipped, x.skipped);

        // The history: the same records, in a file of the device's own.
        std::ifstream in(dir.path("history-" + std::to_string(x.id) + ".bin"), std::ios::binary);
        const std::vector<unsigned char> stored{std::istreambuf_iterator<char>(in),
                                                std::istreambuf_iterator<char>()};
        std::vector<unsigned char> published;
        for (const auto& p : publishes) {
            const auto bytes = from_hex(p["record"].asString());
            published.insert(published.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(stored, published);

        // Threshold calls: the group voltage in modes 1 and 2, the nine
        // alarms' configured row in mode 2 only.
        const auto checks = named(x.id, "check_threshold");
        const auto bool_checks = named(x.id, "check_threshold_bool");
        if (x.id == kDischarge) {
            EXPECT_TRUE(checks.empty());
            EXPECT_EQ(bool_checks.size(), 6u);
        } else {
            ASSERT_EQ(checks.size(), 6u);
            for (std::size_t i = 0; i < checks.size(); ++i) {
                EXPECT_EQ(checks[i]["key"].asString(), "group_voltage");
                EXPECT_NEAR(checks[i]["value"].asDouble(), x.group_mv[i] / 1000.0, 1e-4);
            }
            EXPECT_TRUE(bool_checks.empty());
        }
        // The dump at exit, one per device, of its own values.
        const auto controls = named(x.id, "control");
        ASSERT_FALSE(controls.empty());
        const Json::Value& dump = controls.back();
        EXPECT_EQ(dump["code"].asInt(), 801);
        EXPECT_EQ(dump["return"].asInt(), 0);
        const std::string shown = parse(dump["output"].asString())["整组电压"].asString();
        ASSERT_FALSE(shown.empty());
        EXPECT_NEAR(std::stod(shown), x.group_mv.back() / 1000.0, 0.05) << shown;
    }
    // Requests, as far as the driver makes them certain whatever the timing
    // (e2e::asked_in_order): every device asked its modules in order, round
    // after round, and the silent module exactly four times in the first
    // round, each time in vain.
    struct Chain {
        uint32_t id;
        int cells;
    };
    for (const Chain chain : {Chain{kPlain, 3}, Chain{kSilent, 3}, Chain{kDischarge, 2}}) {
        const uint32_t id = chain.id;
        SCOPED_TRACE("device " + std::to_string(id));
        std::vector<int> asked;
        std::size_t rounds = 0;
        int first_round_asks_of_2 = 0, first_round_timeouts_of_2 = 0;
        for (const auto& e : by_device[id]) {
            const std::string name = e["event"].asString();
            if (name == "round" && ++rounds == 6) break;
            const bool of_2_in_first_round = rounds == 0 && e["slave"].asInt() == 2;
            if (name == "request") {
                asked.push_back(e["slave"].asInt());
                first_round_asks_of_2 += of_2_in_first_round;
            }
            if (name == "timeout") first_round_timeouts_of_2 += of_2_in_first_round;
        }
        std::vector<int> six_rounds;
        for (int round = 0; round < 6; ++round) {
            for (int slave = 1; slave <= chain.cells; ++slave) six_rounds.push_back(slave);
        }
        const auto in_order = e2e::asked_in_order(asked);
        EXPECT_EQ(in_order.order, six_rounds);
        EXPECT_LE(in_order.most_in_a_row, 4u);
        if (id == kSilent) {
            EXPECT_EQ(first_round_asks_of_2, 4);
            EXPECT_EQ(first_round_timeouts_of_2, 4);
        }
    }

    // Alarms: the discharging device's, and nobody else's.
    std::vector<std::string> alarms;
    for (const auto& a : named(kDischarge, "alarm")) alarms.push_back(a["state"].asString() + " " + a["id"].asString());
    EXPECT_EQ(alarms, (std::vector<std::string>{"raised 110410050010", "cleared 110410050010"}));
    EXPECT_TRUE(named(kPlain, "alarm").empty());
    EXPECT_TRUE(named(kSilent, "alarm").empty());

    // Reports: the discharging device's four, naming it.
    using discharge_form::compose;
    const std::vector<std::string> expected_bodies = {
        compose(1, kDischarge, 6.4f), compose(1, kDischarge, 6.0f), compose(1, kDischarge, 6.2f),
        compose(0, kDischarge, 6.4f)};
    std::vector<std::string> bodies;
    while (bodies.size() < expected_bodies.size()) {
        auto line = receiver.read_line(deadline);
        if (!line) break;
        bodies.push_back(parse(*line)["body"].asString());
    }
    EXPECT_EQ(bodies, expected_bodies);

    // Control lines: the one naming device 22 went to it alone; the others
    // were refused without a device.
    std::size_t answered_803 = 0;
    for (const auto& [id, list] : by_device) {
        for (const auto& e : list) {
            if (e["event"].asString() == "control" && e["code"].asInt() == 803) {
                EXPECT_EQ(id, kSilent);
                ++answered_803;
            }
        }
    }
    EXPECT_EQ(answered_803, 1u);
    std::vector<std::string> refused;
    for (const auto& e : unaddressed) {
        EXPECT_EQ(e["event"].asString(), "control_refused");
        refused.push_back(e["line"].asString() + ": " + e["reason"].asString());
    }
    EXPECT_EQ(refused, (std::vector<std::string>{"99 801: no device with data id 99",
                                                 "801: expected ID CODE [PAYLOAD]"}));
}

// One device's port is missing at start and the other's goes away later: each
// is reported under its own id and tried again, and the other device polls on.
TEST(FleetEndToEnd, DeviceWithoutItsLineIsTriedAgainWhileTheOtherPollsOn) {
    Workdir dir("kivhost-fleet");
    const auto deadline = Clock::now() + kTestBudget;
    const std::string chain = R"({"start_addr": 1, "cells": 2})";
    auto first = start_chain(dir, "first", chain, deadline);
    auto config = [&](const std::string& name, uint32_t id) {
        return dir.write(name + ".json", R"({"appSetting": {"number": 2}, "host": {"port": ")" +
                                             dir.path(name) + R"(", "data_id": )" + std::to_string(id) +
                                             R"(, "interval_ms": 50, "response_timeout_ms": 2000}})");
    };
    // Without --events: the human view on standard error, a line per round.
    Process host({KIVHOST_PATH, "--plugin", PLUGIN_PATH, "--config", config("first", 31), "--config",
                  config("second", 32), "--seconds", "80"});
    ASSERT_NE(wait_for_err(host, "[32] cannot open serial port " + dir.path("second") + ": ", deadline),
              std::string::npos)
        << host.err_text();
    ASSERT_NE(wait_for_err(host, "[31] round 2 ", deadline), std::string::npos) << host.err_text();

    auto second = start_chain(dir, "second", chain, deadline);
    const std::size_t back = wait_for_err(host, "[32] serial port open again", deadline);
    ASSERT_NE(back, std::string::npos) << host.err_text();
    ASSERT_NE(wait_for_err(host, "[32] round 1 ", deadline, back), std::string::npos) << host.err_text();

    first.reset();  // its terminal closes under the runner
    const std::size_t lost =
        wait_for_err(host, "[31] serial port " + dir.path("first") + ": ", deadline, back);
    ASSERT_NE(lost, std::string::npos) << host.err_text();
    EXPECT_NE(host.err_text().find("; trying again in ", lost), std::string::npos) << host.err_text();
    // The other device's rounds go on after the loss.
    const std::size_t later = wait_for_err(host, "[32] round ", deadline, lost);
    ASSERT_NE(later, std::string::npos) << host.err_text();
    EXPECT_NE(wait_for_err(host, "[32] round ", deadline, later + 1), std::string::npos);

    EXPECT_EQ(host.terminate(deadline), 0) << host.err_text();
}
