// End to end, a disk that fails to put the history on it: the runner and its
// simulator under strace, which makes the runner's second fdatasync fail with
// EIO as a dying disk would. Every process is stopped by its id.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/json.h>

#include "harness.h"
#include "installed_tool.h"

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using e2e::Process;

constexpr auto kTestBudget = 90s;  // a safety net, never waited out when all goes well
constexpr const char* kChain = R"({"start_addr": 1, "cells": 2})";
// Short, so that a few rounds make several syncs.
constexpr const char* kSyncEveryS = "0.5";

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool named(const Json::Value& e, const char* name) { return e["event"].asString() == name; }

// The value of the device's sample of `family` in a /metrics text; -1 when absent.
double sample(const std::string& metrics, const std::string& family) {
    std::smatch m;
    const std::regex line("\n" + family + "\\{data_id=\"1\"\\} (\\S+)");
    return std::regex_search(metrics, m, line) ? std::stod(m[1]) : -1.0;
}

}  // namespace

// A record is stored once synced: the records a failed sync covered are lost
// (one history_error naming them all, the counter), are cut from the file and
// never appear in a history_stored; the file holds exactly the records told
// stored, and storing goes on with the next sync.
TEST(DiskFaultEndToEnd, RecordsAFailedSyncCoveredAreLostAndNeverStored) {
    std::string why;
    if (!kivtest::installed_tool("strace", why)) GTEST_SKIP() << why;
    if (std::system("strace -f -qq -o /dev/null -e trace=fdatasync true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace cannot trace a process here (ptrace refused: a container "
                        "without CAP_SYS_PTRACE, or kernel.yama.ptrace_scope): the failing "
                        "disk cannot be made";
    }
    e2e::TempDir dir("kivhost-disk-fault");
    const auto deadline = Clock::now() + kTestBudget;
    auto sim = e2e::start_simulator(dir.write("chain.json", kChain), dir.path("chain"), deadline);
    ASSERT_TRUE(sim);
    const std::string history = dir.path("h.history");
    Process traced({"strace", "-f", "-qq", "-o", dir.path("strace.log"), "-e", "trace=fdatasync",
                    "-e", "inject=fdatasync:error=EIO:when=2", KIVHOST_PATH, "--plugin", PLUGIN_PATH,
                    "--config",
                    dir.write("config.json", R"({"appSetting": {"number": 2},
                                                 "host": {"interval_ms": 50,
                                                          "response_timeout_ms": 2000}})"),
                    "--port", dir.path("chain"), "--events", "-", "--history", history,
                    "--history-sync-s", kSyncEveryS, "--http", "0"});
    ASSERT_TRUE(traced.started());

    // Follows the records: each publish's record is pending once its history
    // event comes, until a sync stores or loses it.
    std::vector<Json::Value> seen;
    std::string last_record, stored_bytes;
    std::vector<std::string> pending;
    long stored = 0, lost = 0, errors = 0;
    auto follow = [&](const Json::Value& e) {
        if (named(e, "publish")) last_record = e["record"].asString();
        if (named(e, "history")) pending.push_back(last_record);
        if (named(e, "history_stored")) {
            EXPECT_EQ(e["records"].asLargestInt(), static_cast<long>(pending.size())) << e;
            for (const auto& hex : pending) {
                const auto bytes = e2e::from_hex(hex);
                stored_bytes.append(bytes.begin(), bytes.end());
            }
            stored += e["records"].asLargestInt();
            pending.clear();
        }
        if (named(e, "history_error")) {
            ++errors;
            EXPECT_TRUE(e["sync"].asBool()) << e;
            EXPECT_EQ(e["records"].asLargestInt(), static_cast<long>(pending.size())) << e;
            EXPECT_NE(e["reason"].asString().find(std::strerror(EIO)), std::string::npos) << e;
            lost += e["records"].asLargestInt();
            pending.clear();
        }
    };
    auto until = [&](const char* name) {
        return e2e::next_event(traced, [&](const Json::Value& e) { follow(e); return named(e, name); },
                               deadline, seen);
    };

    ASSERT_TRUE(until("history_stored")) << "the first sync stores: " << traced.err_text();
    ASSERT_TRUE(until("history_error")) << "the second fails: " << traced.err_text();
    EXPECT_GT(lost, 0);

    // The page's counter says as much, once its state is published.
    const std::string marker = "kivhost: live page at ";
    const std::string& err = traced.err_text();
    const auto at = err.find(marker);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string url = err.substr(at + marker.size(), err.find('\n', at) - at - marker.size());
    httplib::Client client(url.substr(0, url.size() - 1));
    client.set_connection_timeout(2);
    double errors_metric = -1.0;
    std::string metrics;
    while (Clock::now() < deadline && errors_metric != static_cast<double>(lost)) {
        const auto res = client.Get("/metrics");
        if (res && res->status == 200) {
            metrics = res->body;
            errors_metric = sample(metrics, "kivhost_history_write_errors_total");
        }
        if (errors_metric != static_cast<double>(lost)) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(errors_metric, static_cast<double>(lost)) << metrics;
    EXPECT_GE(sample(metrics, "kivhost_history_pending_records"), 0.0) << metrics;

    ASSERT_TRUE(until("history_stored")) << "storing goes on: " << traced.err_text();

    // Stopped by the runner's own id: a signal to strace would let it go
    // untraced first.
    const std::vector<pid_t> runner = e2e::children_of(traced.pid());
    ASSERT_EQ(runner.size(), 1u);
    ASSERT_EQ(kill(runner[0], SIGTERM), 0);
    EXPECT_FALSE(until("the end of its output"));
    EXPECT_EQ(traced.wait_exit(deadline), 0) << traced.err_text();

    EXPECT_EQ(errors, 1) << "only the second sync fails";
    EXPECT_TRUE(pending.empty()) << pending.size() << " records neither stored nor lost";
    long written = 0;
    for (const auto& e : seen) written += named(e, "history") ? 1 : 0;
    EXPECT_EQ(stored + lost, written);
    const std::string file = read_all(history);
    EXPECT_EQ(file.size(), static_cast<std::size_t>(stored) * 1461u);
    EXPECT_TRUE(file == stored_bytes) << "the file holds exactly the records told stored";
}
