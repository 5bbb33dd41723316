// End to end: SIGTERM while the device's thread is held inside the plug-in,
// posting a discharge report to a service that takes the connection and
// never answers (the post's limit is 2000 s). The runner still ends within
// 5 s, says which device was held and where, and which published record was
// never stored.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "harness.h"
#include "local_port.h"

namespace {

using namespace std::chrono_literals;
using e2e::Clock;

// Safety net only: every wait ends on an event long before it.
constexpr auto kTestBudget = 120s;
// What a service manager's stop may take before it is not a clean stop.
constexpr auto kStopLimit = 5s;
constexpr int kExitHeld = 5;  // docs/runner.md, "Exit codes"

// A port on 127.0.0.1 that takes connections (the kernel completes them)
// and never reads or answers them.
class SilentService {
public:
    SilentService() {
        fd_ = fakes::bind_local_port(port_);
        if (fd_ >= 0 && listen(fd_, 8) != 0) ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    ~SilentService() {
        if (fd_ >= 0) close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Group voltage by round: 6.6, 6.4, 6.2 V; with the level at 6.3 V round 3
// starts a discharge and posts its report.
constexpr const char* kFalling = R"({"start_addr": 1, "cells": 2,
  "cell": {"voltage_mv": 3300, "changes": [{"from_round": 2, "until_round": 4, "voltage_mv": -100}]}})";

}  // namespace

TEST(Shutdown, StopsWithinFiveSecondsWithADeviceHeldInAReportPost) {
    const auto deadline = Clock::now() + kTestBudget;
    SilentService service;
    e2e::TempDir dir("shutdown");
    auto sim = e2e::start_simulator(dir.write("scenario.json", kFalling), dir.path("chain"), deadline);
    ASSERT_TRUE(sim);
    std::ofstream(dir.path("config.json"))
        << R"({"appSetting": {"number": 2, "b_mode": 2, "discharge_v": 6.3, "group_v_diff": 0.15,
                              "report_base_url": ")"
        << service.url() << R"("}, "host": {"data_id": 7, "interval_ms": 50}})";
    auto runner = e2e::start_runner(dir.path("config.json"), dir.path("chain"),
                                    {"--events", "-", "--history", dir.path("string.history")});

    std::vector<Json::Value> events;
    int published = 0;
    ASSERT_TRUE(e2e::next_event(
        *runner,
        [&](const Json::Value& e) { return e["event"].asString() == "publish" && ++published == 3; },
        deadline, events))
        << runner->err_text();
    // Its threshold checks post the report, which hangs; nothing more comes.
    EXPECT_FALSE(e2e::next_event(
        *runner, [](const Json::Value& e) { return e["event"].asString() == "history"; },
        Clock::now() + 1s, events));

    const auto asked = Clock::now();
    const auto status = runner->terminate(asked + kStopLimit + 10s);
    const auto took = Clock::now() - asked;
    ASSERT_TRUE(status) << "still running 15 s after SIGTERM";
    EXPECT_LT(took, kStopLimit);
    EXPECT_EQ(*status, kExitHeld);

    const std::string err = runner->err_text();
    EXPECT_NE(err.find("kivhost: device 7 did not stop within 3 s: held in the plug-in's "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("posting to " + service.url() + "/welcome/discharge/ for "), std::string::npos)
        << err;
    EXPECT_NE(err.find("kivhost: device 7: the record of round 3, published "), std::string::npos)
        << err;
    EXPECT_NE(err.find("was never stored in the history"), std::string::npos) << err;

    struct stat st {};
    ASSERT_EQ(stat(dir.path("string.history").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 * 1461) << "rounds 1 and 2 stored whole, round 3 not";
}
