// End to end, one master per line: a second runner on a port a runner polls
// is refused while the first polls on, and a port whose terminal is
// re-created under the same name is reported as another device. Every
// process is stopped by its id.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using e2e::Process;

constexpr auto kTestBudget = 60s;  // for any one test; a safety net
constexpr const char* kChain = R"({"start_addr": 1, "cells": 2})";

std::string config_for(const e2e::TempDir& dir) {
    return dir.write("config.json",
                     R"({"appSetting": {"number": 2},
                         "host": {"interval_ms": 50, "response_timeout_ms": 2000}})");
}

bool is_round(const Json::Value& e) { return e["event"].asString() == "round"; }


}  // namespace

TEST(OneMasterEndToEnd, SecondRunnerOnTheSamePortIsRefusedWhileTheFirstPollsOn) {
    e2e::TempDir dir("kivhost-one-master");
    const auto deadline = Clock::now() + kTestBudget;
    auto sim = e2e::start_simulator(dir.write("chain.json", kChain), dir.path("chain"), deadline);
    ASSERT_TRUE(sim);
    auto first = e2e::start_runner(config_for(dir), dir.path("chain"), {"--events", "-"});
    std::vector<Json::Value> seen;
    ASSERT_TRUE(e2e::next_event(*first, is_round, deadline, seen)) << first->err_text();

    auto second = e2e::start_runner(config_for(dir), dir.path("chain"), {"--events", "-"});
    EXPECT_EQ(second->wait_exit(deadline), 4);
    const std::string err = second->err_text();
    // The message names the process that holds the port, and the port by the
    // name it was given.
    EXPECT_EQ(err.rfind("kivhost: serial port " + dir.path("chain") +
                            " is in use by another master (process ",
                        0),
              0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // The first polls on, its answers ungarbled: two more complete rounds.
    const std::size_t rounds_before = seen.size();
    ASSERT_TRUE(e2e::next_event(*first, is_round, deadline, seen)) << first->err_text();
    ASSERT_TRUE(e2e::next_event(*first, is_round, deadline, seen)) << first->err_text();
    for (std::size_t i = rounds_before; i < seen.size(); ++i) {
        EXPECT_NE(seen[i]["event"].asString(), "timeout") << "no garbled answer: " << seen[i];
    }
    EXPECT_EQ(first->terminate(deadline), 0);
}

// The simulator is started again behind the same link while the first one
// still holds its terminal, so the new terminal is surely another device;
// then the first goes, the runner's line breaks and the link is opened anew.
TEST(OneMasterEndToEnd, TerminalRecreatedBehindTheSameNameIsReportedAndPolledOn) {
    e2e::TempDir dir("kivhost-one-master");
    const auto deadline = Clock::now() + kTestBudget;
    const std::string scenario = dir.write("chain.json", kChain);
    auto old_sim = e2e::start_simulator(scenario, dir.path("chain"), deadline, "first simulator");
    ASSERT_TRUE(old_sim);
    auto host = e2e::start_runner(config_for(dir), dir.path("chain"), {"--events", "-"});
    std::vector<Json::Value> seen;
    ASSERT_TRUE(e2e::next_event(*host, is_round, deadline, seen)) << host->err_text();

    auto new_sim = e2e::start_simulator(scenario, dir.path("chain"), deadline, "second simulator");
    ASSERT_TRUE(new_sim);
    old_sim.reset();

    auto named = [](const std::string& name) {
        return [name](const Json::Value& e) { return e["event"].asString() == name; };
    };
    ASSERT_TRUE(e2e::next_event(*host, named("line_down"), deadline, seen)) << host->err_text();
    const auto changed = e2e::next_event(*host, named("line_changed"), deadline, seen);
    ASSERT_TRUE(changed) << host->err_text();
    EXPECT_EQ((*changed)["port"].asString(), dir.path("chain"));
    EXPECT_NE((*changed)["old_device"].asString(), (*changed)["new_device"].asString()) << *changed;
    EXPECT_NE((*changed)["old_device"].asString().find(':'), std::string::npos) << *changed;
    ASSERT_TRUE(e2e::next_event(*host, is_round, deadline, seen)) << "polls on: " << host->err_text();
    EXPECT_EQ(host->terminate(deadline), 0);
}

// The port's guard killed alone (by its id) is an event, and another guard
// takes its place, a child of the runner, while polling goes on.
TEST(OneMasterEndToEnd, AGuardKilledAloneIsReportedAndReplaced) {
    e2e::TempDir dir("kivhost-one-master");
    const auto deadline = Clock::now() + kTestBudget;
    auto sim = e2e::start_simulator(dir.write("chain.json", kChain), dir.path("chain"), deadline);
    ASSERT_TRUE(sim);
    auto host = e2e::start_runner(config_for(dir), dir.path("chain"), {"--events", "-"});
    std::vector<Json::Value> seen;
    ASSERT_TRUE(e2e::next_event(*host, is_round, deadline, seen)) << host->err_text();
    const std::vector<pid_t> guards = e2e::children_of(host->pid());
    ASSERT_EQ(guards.size(), 1u) << "the runner's only child is its port's guard";
    ASSERT_EQ(kill(guards[0], SIGKILL), 0);

    const auto replaced = e2e::next_event(
        *host, [](const Json::Value& e) { return e["event"].asString() == "port_guard_replaced"; },
        deadline, seen);
    ASSERT_TRUE(replaced) << host->err_text();
    EXPECT_EQ((*replaced)["port"].asString(), dir.path("chain"));
    EXPECT_EQ((*replaced)["dead_pid"].asInt(), guards[0]);
    const pid_t next = (*replaced)["pid"].asInt();
    EXPECT_NE(next, guards[0]);
    EXPECT_EQ(e2e::children_of(host->pid()), std::vector<pid_t>{next});
    ASSERT_TRUE(e2e::next_event(*host, is_round, deadline, seen)) << "polls on: " << host->err_text();
    EXPECT_EQ(host->terminate(deadline), 0);
}
