// End to end: the runner with --nut-file on a simulated string that is
// discharging, Debian's dummy-ups and upsd on its file, upsc reading the
// state; the runner stopped, NUT sees its driver gone.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"
#include "local_port.h"
#include "nut_stack.h"

namespace {

using namespace std::chrono_literals;
using e2e::Clock;

// Safety net only: every wait ends on an event long before it.
constexpr auto kTestBudget = 90s;

// Four cells falling from 2.2 V a cell, 20 A out of the string from the start.
constexpr const char* kDischarging = R"({"start_addr": 1, "cells": 4,
  "cell": {"voltage_mv": 2200, "changes": [{"from_round": 2, "until_round": 1000, "voltage_mv": -2}]},
  "tc": {"addr": 32, "current": 20000}})";

}  // namespace

TEST(NutEndToEnd, UpscSeesTheRunnersDischargeAndTheDriverGoneAtTheStop) {
    std::string why;
    if (!nuttest::nut_installed(why)) GTEST_SKIP() << why;
    const auto deadline = Clock::now() + kTestBudget;
    e2e::TempDir dir("nut-e2e");
    fakes::RefusingLocalPort no_service;
    auto sim = e2e::start_simulator(dir.write("scenario.json", kDischarging), dir.path("chain"), deadline);
    ASSERT_TRUE(sim);
    // The group (8.8 V) below the discharge level from the first record.
    std::ofstream(dir.path("config.json"))
        << R"({"appSetting": {"number": 4, "start_addr": 1, "tc_addr": 32, "b_mode": 2,
                              "discharge_v": 9.2, "group_v_diff": 0.15, "report_base_url": ")"
        << no_service.base_url() << R"("}, "host": {"data_id": 7, "interval_ms": 200}})";
    std::filesystem::create_directory(dir.path("run"));
    const std::string dev = dir.path("run/7.dev");
    auto runner = e2e::start_runner(dir.path("config.json"), dir.path("chain"),
                                    {"--nut-file", dir.path("run/{id}.dev")});

    ASSERT_TRUE(nuttest::eventually(
        [&] { return nuttest::slurp(dev).find("ups.status: \"OB DISCHRG") != std::string::npos; }, 60s))
        << nuttest::slurp(dev) << runner->err_text();
    nuttest::Stack nut(dir, dev);
    ASSERT_TRUE(nut.start_driver());
    ASSERT_TRUE(nut.start_server());
    EXPECT_TRUE(nut.shows("ups.status", "OB DISCHRG")) << nut.upsc("ups.status") << nut.logs();
    EXPECT_EQ(nut.upsc("battery.current"), "-20.00");
    EXPECT_EQ(nut.upsc("device.model"), "battery string data id 7");

    ASSERT_TRUE(runner->terminate(deadline));
    EXPECT_FALSE(std::filesystem::exists(dev)) << "left behind at the stop";
    EXPECT_TRUE(nut.shows("ups.status", "Error: Driver not connected")) << nut.upsc("ups.status");
}
