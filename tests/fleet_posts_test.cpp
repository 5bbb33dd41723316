// Four balancer devices in one runner process, each on its own simulated
// chain and thread, whose discharge reports fall due at the same moments:
// every report arrives once, from its own device; the devices post side by
// side rather than one after another; and the host's SIGPIPE handler is
// still in place afterwards. Also built under ThreadSanitizer.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <map>
#include <set>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "balancer/record.h"
#include "chain.h"
#include "host/seams.h"
#include "line/fleet.h"
#include "local_http_server.h"
#include "scenario.h"
#include "services/post_watch.h"
#include "services/sinks.h"
#include "web/page/live_state.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 4;
constexpr uint32_t kFirstDataId = 11;
constexpr long kRounds = 6;

// Group voltage by round: 6.6, 6.4, 6.2, 6.0, 6.2, 6.4 V; with a discharge
// limit of 6.3 V the reports fall due in rounds 2, 3, 4 (start, progress)
// and 6 (end).
constexpr const char* kDischargeChain = R"({"start_addr": 1, "cells": 2,
  "cell": {"voltage_mv": 3300, "changes": [
    {"from_round": 2, "until_round": 4, "voltage_mv": -100},
    {"from_round": 5, "until_round": 6, "voltage_mv": 100}]}})";

std::vector<std::string> expected_reports(uint32_t data_id) {
    const std::string tail = "&Device_ID=" + std::to_string(data_id) +
                             "&SPID_1=130410010010&SPNames=UPS蓄电池组电压&His_DCV=";
    return {"Play=1" + tail + "6.4", "Play=1" + tail + "6", "Play=1" + tail + "6.2",
            "Play=0" + tail + "6.4"};
}

// The chain's answers without a line: what the simulator would send back.
class ChainBus final : public kivhost::ModbusBus {
public:
    explicit ChainBus(const std::string& scenario) : chain_(cellchain::parse_scenario(scenario)) {}

    kivhost::Exchange exchange(const kiv::ModbusRequest& request) override {
        const cellchain::Reply reply = chain_.answer(request);
        if (reply.frame.empty()) return {};
        return kivhost::classify(request, reply.frame.data(), reply.frame.size());
    }

private:
    cellchain::Chain chain_;
};

// The local clock, with the driver's pauses skipped: the test is about who
// waits for whom, not about the pauses.
class UnpausedTime final : public TimeSource {
public:
    boost::posix_time::ptime now() override {
        return boost::posix_time::second_clock::local_time();
    }
    void pause_us(uint32_t) override {}
};

// Keeps every event of every device; devices call it from their threads.
class SharedRecorder final : public kivhost::EventSink {
public:
    void on_event(const kivhost::Event& e) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }
    std::vector<kivhost::Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<kivhost::Event> events_;
};

// The receiver's side: every report with what was in flight when it came,
// and, when asked to, holding each answer back.
class Receiver {
public:
    // hold: keep each answer back at least this long and until `together`
    // reports are in flight at once (or a long safety net has passed).
    explicit Receiver(std::chrono::milliseconds hold = 0ms, int together = 1)
        : hold_(hold),
          together_(together),
          server_([this](const httplib::Request& req, httplib::Response& res) { take(req, res); }) {}

    std::string base_url() const { return server_.base_url(); }
    std::vector<std::string> bodies() const { return server_.bodies(); }
    int most_in_flight() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_in_flight_;
    }

private:
    void take(const httplib::Request&, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto arrived = Clock::now();
        ++in_flight_;
        most_in_flight_ = std::max(most_in_flight_, in_flight_);
        reached_.notify_all();
        // Only the first reports are gathered; the wait's limit is a safety net.
        reached_.wait_until(lock, arrived + 60s, [this] { return most_in_flight_ >= together_; });
        lock.unlock();
        std::this_thread::sleep_until(arrived + hold_);
        lock.lock();
        --in_flight_;
        res.set_content("ok", "text/plain");
    }

    std::chrono::milliseconds hold_;
    int together_;
    mutable std::mutex mutex_;
    std::condition_variable reached_;
    int in_flight_ = 0;
    int most_in_flight_ = 0;
    fakes::LocalHttpServer server_;
};

struct FleetResult {
    std::vector<kivhost::Event> events;
    std::map<uint32_t, long> rounds;
    // The posts the runner saw on each device's thread, as the live page gets
    // them: body and HTTP status.
    std::map<uint32_t, std::vector<std::string>> watched_bodies;
    std::map<uint32_t, std::vector<long>> watched_status;
    std::vector<kivhost::Snapshot> live;  // what the live page would show
    std::size_t json_lines = 0;           // written by the shared JSON Lines sink
    std::size_t events_with_id = 0;
};

void host_sigpipe_handler(int) {}

// The run, with a SIGPIPE handler of the test's own installed before it (the
// receiver is already up: the HTTP server library sets "ignore" when it is
// made) and checked after it.
FleetResult run_fleet(const std::string& report_base_url) {
    kiv::host_startup();
    struct sigaction host {}, before {};
    host.sa_handler = host_sigpipe_handler;
    sigemptyset(&host.sa_mask);
    EXPECT_EQ(sigaction(SIGPIPE, &host, &before), 0);
    const auto started = Clock::now();
    std::vector<std::unique_ptr<kivhost::DeviceRun>> runs;
    for (int i = 0; i < kDevices; ++i) {
        const uint32_t id = kFirstDataId + static_cast<uint32_t>(i);
        Json::Value config;
        config["appSetting"]["number"] = 2;
        config["appSetting"]["b_mode"] = 2;
        config["appSetting"]["discharge_v"] = 6.3;
        config["appSetting"]["group_v_diff"] = 0.15;
        config["appSetting"]["report_base_url"] = report_base_url;
        config["host"]["data_id"] = id;
        config["host"]["threshold_levels"]["110410050010"] = 2;
        config["host"]["threshold_values"]["110410050010"] = 6.3;
        auto device = std::make_unique<OrvexBatteryBalancer160>();
        device->set_time_source(std::make_shared<UnpausedTime>());
        device->Init(std::weak_ptr<KivController>(), id, config);
        EXPECT_EQ(device->InitSetting(config), 0);

        kivhost::DeviceRunSettings settings;
        settings.data_id = id;
        settings.config = config;
        settings.interval = 0ms;
        settings.limits.rounds = kRounds;
        runs.push_back(std::make_unique<kivhost::DeviceRun>(
            std::move(device), std::make_unique<ChainBus>(kDischargeChain), settings, started));
    }
    // The sinks as the runner wires them: one recorder and one JSON Lines
    // file shared by every device, a live state of each device's own.
    SharedRecorder recorder;
    std::FILE* json_file = std::tmpfile();
    kivhost::JsonLinesSink json(json_file);
    kivhost::SnapshotStore snapshots;
    std::map<uint32_t, std::unique_ptr<kivhost::LiveStateSink>> live;
    for (auto& run : runs) {
        run->events().add(recorder);
        run->events().add(json);
        kivhost::DeviceInfo info;
        info.data_id = run->data_id();
        info.pass = run->view().pass();
        live[run->data_id()] = std::make_unique<kivhost::LiveStateSink>(snapshots, info, std::set<std::string>{});
        run->events().add(*live[run->data_id()]);
    }

    kivhost::Fleet fleet(std::move(runs), started);
    FleetResult result;
    std::mutex mutex;
    auto watch = [&](kivhost::DeviceRun& run) -> std::shared_ptr<void> {
        const uint32_t id = run.data_id();
        kivhost::LiveStateSink* sink = live.at(id).get();
        return std::make_shared<kivhost::PostWatch>([&, id, sink](const kivhost::PostSeen& post) {
            sink->on_report({std::chrono::system_clock::now(), post.url, post.body, post.curl_code,
                             post.http_status});
            std::lock_guard<std::mutex> lock(mutex);
            result.watched_bodies[id].push_back(post.body);
            result.watched_status[id].push_back(post.http_status);
        });
    };
    std::condition_variable finished;
    fleet.start(watch, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        finished.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A safety net only; the devices end on their own after their rounds.
        finished.wait_for(lock, 120s, [&] { return fleet.all_finished(); });
    }
    EXPECT_TRUE(fleet.all_finished());
    fleet.stop();
    fleet.join();
    struct sigaction after {};
    sigaction(SIGPIPE, nullptr, &after);
    sigaction(SIGPIPE, &before, nullptr);
    EXPECT_TRUE(after.sa_handler == host_sigpipe_handler)
        << "the host's SIGPIPE handler was replaced during the run";

    for (auto& run : fleet.devices()) result.rounds[run->data_id()] = run->rounds();
    result.events = recorder.events();
    result.live = snapshots.all();
    std::rewind(json_file);
    char line[8192];
    while (std::fgets(line, sizeof line, json_file) != nullptr) {
        const Json::Value e = [&] {
            Json::Value v;
            Json::Reader().parse(line, v);
            return v;
        }();
        ++result.json_lines;
        if (e.isMember("data_id") && e.isMember("event")) ++result.events_with_id;
    }
    std::fclose(json_file);
    return result;
}

// Every report arrived once, from the device it names, in that device's order.
void expect_each_report_once(const std::vector<std::string>& bodies) {
    std::map<uint32_t, std::vector<std::string>> by_device;
    for (const auto& body : bodies) {
        const auto at = body.find("Device_ID=");
        ASSERT_NE(at, std::string::npos) << body;
        by_device[static_cast<uint32_t>(std::stoul(body.substr(at + 10)))].push_back(body);
    }
    ASSERT_EQ(by_device.size(), static_cast<std::size_t>(kDevices));
    for (int i = 0; i < kDevices; ++i) {
        const uint32_t id = kFirstDataId + static_cast<uint32_t>(i);
        EXPECT_EQ(by_device[id], expected_reports(id)) << "device " << id;
    }
}

// Each device's own records, threshold calls, alarms and posts, and nothing
// of another's; its live state as the page shows it.
void expect_own_records(const FleetResult& result) {
    EXPECT_EQ(result.json_lines, result.events.size()) << "one whole JSON line an event";
    EXPECT_EQ(result.events_with_id, result.events.size());
    ASSERT_EQ(result.live.size(), static_cast<std::size_t>(kDevices));
    for (int i = 0; i < kDevices; ++i) {
        const kivhost::DeviceState& state = *result.live[static_cast<std::size_t>(i)];
        EXPECT_EQ(state.info.data_id, kFirstDataId + static_cast<uint32_t>(i));
        EXPECT_EQ(state.rounds, kRounds);
        EXPECT_EQ(state.reports, 4u);
        EXPECT_EQ(state.reports_failed, 0u);
        ASSERT_FALSE(state.recent_reports.empty());
        EXPECT_NE(state.recent_reports.back().body.find(
                      "&Device_ID=" + std::to_string(state.info.data_id) + "&"),
                  std::string::npos);
    }
    for (int i = 0; i < kDevices; ++i) {
        const uint32_t id = kFirstDataId + static_cast<uint32_t>(i);
        EXPECT_EQ(result.watched_bodies.count(id) ? result.watched_bodies.at(id)
                                                  : std::vector<std::string>{},
                  expected_reports(id))
            << "posts seen on device " << id << "'s thread";
        EXPECT_EQ(result.watched_status.count(id) ? result.watched_status.at(id)
                                                  : std::vector<long>{},
                  std::vector<long>(4, 200));
    }
    std::map<uint32_t, int> publishes, checks, raised, cleared;
    for (const auto& e : result.events) {
        ASSERT_TRUE(e.data_id.has_value());
        if (const auto* p = std::get_if<kivhost::event::Publish>(&e.body)) {
            ASSERT_EQ(p->record.size(), sizeof(OrvexBatteryBalancer160_Data_t));
            OrvexBatteryBalancer160_Data_t record;
            std::memcpy(&record, p->record.data(), sizeof record);
            EXPECT_EQ(record.data_id, *e.data_id) << "a device publishes only its own record";
            ++publishes[*e.data_id];
        } else if (std::holds_alternative<kivhost::event::CheckThresholdBool>(e.body)) {
            ++checks[*e.data_id];
        } else if (const auto* a = std::get_if<kivhost::event::Alarm>(&e.body)) {
            EXPECT_EQ(a->change.id, "110410050010");
            ++(a->change.raised ? raised : cleared)[*e.data_id];
        }
    }
    for (int i = 0; i < kDevices; ++i) {
        const uint32_t id = kFirstDataId + static_cast<uint32_t>(i);
        EXPECT_EQ(result.rounds.at(id), kRounds) << id;
        EXPECT_EQ(publishes[id], kRounds) << id;
        EXPECT_EQ(checks[id], kRounds) << "one configured alarm row a round, device " << id;
        EXPECT_EQ(raised[id], 1) << id;
        EXPECT_EQ(cleared[id], 1) << id;
    }
}

}  // namespace

TEST(FleetPosts, EveryReportArrivesOnceFromItsOwnDevice) {
    Receiver receiver;
    const FleetResult result = run_fleet(receiver.base_url());
    expect_each_report_once(receiver.bodies());
    expect_own_records(result);
}

// The receiver takes each connection but answers only after 2 s, and only
// once all four devices' reports are in its hands. Had one device's post (or
// its polling) waited for another's post, four would never be in flight at
// once and the answers would come only at the safety net.
TEST(FleetPosts, SlowReceiverHoldsFourPostsAtOnceAndEachDeviceOnlyWaitsForItsOwn) {
    Receiver receiver(2000ms, kDevices);
    const FleetResult result = run_fleet(receiver.base_url());
    EXPECT_EQ(receiver.most_in_flight(), kDevices);
    expect_each_report_once(receiver.bodies());
    expect_own_records(result);
}
