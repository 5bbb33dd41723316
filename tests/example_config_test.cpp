// The shipped example configuration, loaded the way the host loads it, and
// the order of the host calls in a round it configures.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "fakes.h"
#include "host/seams.h"
#include "local_http_server.h"

#ifndef KIV_EXAMPLE_CONFIG
#error "KIV_EXAMPLE_CONFIG must name examples/balancer.json"
#endif

namespace {

Json::Value example_config() {
    std::ifstream in(KIV_EXAMPLE_CONFIG);
    EXPECT_TRUE(in.good()) << KIV_EXAMPLE_CONFIG;
    std::ostringstream text;
    text << in.rdbuf();
    return fakes::parse_json(text.str());
}

// A balancer given the example as the host gives it: Init with the data id
// of "host", then InitSetting with the whole object.
struct ExampleRig : fakes::Rig<OrvexBatteryBalancer160> {
    explicit ExampleRig(const Json::Value& config) {
        kiv::host_startup();
        device->Init({}, config["host"]["data_id"].asUInt(), Json::Value());
        fakes::StdoutCapture out;
        init_result = device->InitSetting(config);
        lines = out.lines();
    }

    // Completes a round whose record carries this group voltage.
    void round(uint32_t group_millivolts) {
        OrvexBatteryBalancer160_Data_t record{};
        record.data_id = 7;
        record.group_voltage = group_millivolts;
        fakes::StdoutCapture quiet;
        ASSERT_EQ(device->LoadFromCache(reinterpret_cast<const unsigned char*>(&record), kRecordSize),
                  1);
    }

    int init_result = -99;
    std::vector<std::string> lines;
};

}  // namespace

TEST(ExampleConfiguration, EverySettingIsTakenAsDocumented) {
    ExampleRig rig(example_config());

    EXPECT_EQ(rig.init_result, 0);
    EXPECT_EQ(rig.lines, std::vector<std::string>{"InitSetting 7 b_mode_:2"})
        << "nothing ignored or refused";
    EXPECT_EQ(+rig.device->record().data_id, 7u);
    EXPECT_EQ(rig.device->cells(), 16);
    EXPECT_EQ(rig.device->first_cell_address(), 1);
    EXPECT_EQ(rig.device->tc_address(), 32);
    EXPECT_EQ(rig.device->b_mode(), 2);
    EXPECT_EQ(rig.device->discharge_level(), 51.5f);
    EXPECT_EQ(rig.device->group_v_step(), 0.5f);
    EXPECT_EQ(rig.device->report_url(), "http://127.0.0.1:8080");
    EXPECT_EQ(rig.device->baud_rate, 9600);
    EXPECT_EQ(rig.device->threshold_levels,
              (std::map<std::string, int>{
                  {"110410050010", 2}, {"110410060010", 1}, {"110410040010", 2}}));
    EXPECT_EQ(rig.device->threshold_values,
              (std::map<std::string, float>{
                  {"110410050010", 51.0f}, {"110410060010", 50.2f}, {"110410040010", 56.4f}}));

    // A round starts at the current/temperature module, then the 16 cells.
    {
        fakes::StdoutCapture quiet;
        rig.device->RefreshStatus();
    }
    ASSERT_EQ(rig.bus.requests.size(), 1u);
    EXPECT_EQ(rig.bus.requests[0].slave, 32);
    EXPECT_EQ(rig.bus.requests[0].reg, 3);
    EXPECT_EQ(rig.bus.requests[0].count, 3);
}

// Mode 2 at 50.0 V: each of the three configured alarms in the order the
// alarms are evaluated, and a discharge start, since 50.0 V is below 51.5 V.
// Whatever the host sees of a round comes in this order: the record published
// and the device reset, then the threshold checks and the discharge report,
// then the batch check and the history store.
TEST(BalancerRound, PublishesAndResetsThenChecksAndReportsThenBatchChecksAndStores) {
    fakes::RecordingHost* host = nullptr;
    // The device waits in its post while the server answers, so the mark
    // lands between the host calls made before and after it.
    fakes::LocalHttpServer server([&](const httplib::Request&, httplib::Response& res) {
        host->calls.push_back(fakes::RecordingHost::call("discharge post"));
        res.set_content("ok", "text/plain");
    });
    Json::Value config = example_config();
    config["appSetting"]["report_base_url"] = server.base_url();
    ExampleRig rig(config);
    host = &rig.host;
    rig.host.calls.clear();

    rig.round(50000);

    EXPECT_EQ(rig.host.names(),
              (std::vector<std::string>{"SendSP", "Reset", "CheckThresholdBool", "CheckThresholdBool",
                                        "CheckThresholdBool", "discharge post",
                                        "DoBatchCheckThreshold", "SaveDeviceHistory"}));
    const auto alarms = rig.host.only("CheckThresholdBool");
    ASSERT_EQ(alarms.size(), 3u);
    struct Alarm {
        const char* id;
        const char* name;
        int level;
        bool condition;
    };
    const Alarm expected[] = {
        {"110410050010", "UPS蓄电池组电压过低", 2, true},   // below 51.0
        {"110410060010", "UPS蓄电池组电压超低", 1, true},   // below 50.2
        {"110410040010", "UPS蓄电池组电压过高", 2, false},  // not above 56.4
    };
    for (size_t i = 0; i < alarms.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(alarms[i].id, expected[i].id);
        EXPECT_EQ(alarms[i].name, expected[i].name);
        EXPECT_EQ(alarms[i].level, expected[i].level);
        EXPECT_EQ(alarms[i].condition, expected[i].condition);
    }
    EXPECT_EQ(rig.host.count("CheckThreshold"), 0u);
    EXPECT_EQ(server.bodies(),
              std::vector<std::string>{
                  "Play=1&Device_ID=7&SPID_1=130410010010&SPNames=UPS蓄电池组电压&His_DCV=50"});
    EXPECT_EQ(rig.host.only("SaveDeviceHistory")[0].bytes, rig.host.only("SendSP")[0].bytes);
}
