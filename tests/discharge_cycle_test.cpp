// Discharge detection inside a completed cycle: its comparisons in single
// precision, the data id it reports, and where its post falls among the
// host calls of the cycle.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "fakes.h"
#include "host/seams.h"
#include "local_http_server.h"

namespace {

using fakes::LocalHttpServer;

std::string body(int play, uint32_t id, const std::string& his_dcv) {
    return "Play=" + std::to_string(play) + "&Device_ID=" + std::to_string(id) +
           "&SPID_1=130410010010&SPNames=UPS蓄电池组电压&His_DCV=" + his_dcv;
}

// A new balancer in the alarm mode with data id 7, reporting to `url`.
std::unique_ptr<OrvexBatteryBalancer160> alarm_mode_device(const std::string& url, const char* level,
                                                           const char* step) {
    kiv::host_startup();
    auto device = std::make_unique<OrvexBatteryBalancer160>();
    device->Init({}, 7, Json::Value());
    Json::Value config;
    config["appSetting"]["b_mode"] = 2;
    config["appSetting"]["discharge_v"] = level;
    if (step != nullptr) config["appSetting"]["group_v_diff"] = step;
    config["appSetting"]["report_base_url"] = url;
    fakes::StdoutCapture quiet;
    device->InitSetting(config);
    return device;
}

// One cycle: a cached record carrying the group voltage (and its own data id).
void cycle(OrvexBatteryBalancer160& device, uint32_t millivolts, uint32_t record_id = 7) {
    OrvexBatteryBalancer160_Data_t r{};
    r.data_id = record_id;
    r.group_voltage = millivolts;
    fakes::StdoutCapture quiet;
    ASSERT_EQ(device.LoadFromCache(reinterpret_cast<const unsigned char*>(&r), kRecordSize), 1);
}

}  // namespace

// The group voltage, the level and the step are floats; compared as doubles
// each of these would come out the other way.
TEST(DischargeCycle, ComparesInSinglePrecision) {
    struct Case {
        const char* name;
        const char* level;
        const char* step;  // nullptr: the default 0.02
        std::vector<uint32_t> millivolts;
        std::vector<std::string> reports;
        int play;
    };
    const Case cases[] = {
        {"a voltage equal to the level as floats starts a discharge", "47.3", nullptr,
         {50000, 47300}, {body(1, 7, "50")}, 1},
        {"a voltage equal to the level as floats does not end it", "48.1", nullptr,
         {50000, 47000, 48100}, {body(1, 7, "50"), body(1, 7, "48.1")}, 1},
        {"a float difference just above the step is reported", "48", "0.2",
         {50000, 47000, 46800}, {body(1, 7, "50"), body(1, 7, "46.8")}, 1},
        {"a float difference just below the step is not", "48", "0.3", {50000, 47200, 46900},
         {body(1, 7, "50")}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer server;
        auto device = alarm_mode_device(server.base_url(), c.level, c.step);
        for (uint32_t mv : c.millivolts) cycle(*device, mv);
        EXPECT_EQ(server.bodies(), c.reports);
        EXPECT_EQ(device->discharge_play(), c.play);
    }
}

TEST(DischargeCycle, DeviceIdIsTheDevicesOwnNotTheCachedRecords) {
    LocalHttpServer server;
    auto device = alarm_mode_device(server.base_url(), "48", "0.5");
    cycle(*device, 52000, 99);
    cycle(*device, 47000, 99);
    EXPECT_EQ(server.bodies(), std::vector<std::string>{body(1, 7, "52")});
}

namespace {

// Host calls and the server's receipt of the post, in one order.
struct OrderLog : kiv::HostObserver {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    void send_sp(KivVDevice&, int, const void*, int, bool) override { add("SendSP"); }
    void save_history(KivVDevice&, const void*, int) override { add("SaveDeviceHistory"); }
    void check_threshold_bool(KivVDevice&, int, const std::string& id, const std::string&,
                              const std::string&, const std::string&, bool, uint16_t) override {
        add("CheckThresholdBool " + id);
    }
    bool batch_check(KivVDevice&, const std::vector<rule_value>&) override {
        add("DoBatchCheckThreshold");
        return false;
    }
    void reset(KivVDevice&) override { add("Reset"); }
};

}  // namespace

// The cycle waits for the post: the batch rules and the history come after it.
TEST(DischargeCycle, PostFallsBetweenTheNinthAlarmAndTheBatchCheck) {
    OrderLog log;
    LocalHttpServer server([&](const httplib::Request&, httplib::Response& res) {
        log.add("post");
        res.set_content("ok", "text/plain");
    });
    auto device = alarm_mode_device(server.base_url(), "48", "0.5");
    const std::vector<std::string> alarms = {
        "110410490010", "110410500010", "110410050010", "110410060010", "110410480010",
        "110410040010", "110510040010", "110510050010", "110510060010"};
    for (const auto& id : alarms) device->threshold_levels[id] = 1;
    kiv::attach_observer(*device, &log);

    cycle(*device, 47000);
    std::vector<std::string> expected = {"SendSP", "Reset"};
    for (const auto& id : alarms) expected.push_back("CheckThresholdBool " + id);
    for (const char* e : {"post", "DoBatchCheckThreshold", "SaveDeviceHistory"}) expected.push_back(e);
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.events, expected);
}
