#include <gtest/gtest.h>

#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "fakes.h"

namespace {

struct Settings : fakes::Rig<OrvexBatteryBalancer160> {
    Settings() { device->Init({}, 7, Json::Value()); }
    std::vector<std::string> init(const std::string& json) {
        fakes::StdoutCapture out;
        device->InitSetting(fakes::parse_json(json));
        return out.lines();
    }
};

}  // namespace

TEST(BalancerSettings, NewDeviceHasItsDefaults) {
    OrvexBatteryBalancer160 d;
    EXPECT_EQ(d.DeviceType(), "orvexbatterybalancer160_ups");
    EXPECT_EQ(d.baud_rate, 9600);
    EXPECT_EQ(d.peer_addr, 1);
    EXPECT_EQ(d.cells(), 12);
    EXPECT_EQ(d.first_cell_address(), 1);
    EXPECT_EQ(d.tc_address(), 0);
    EXPECT_EQ(d.io_ret(), 0);
    EXPECT_EQ(d.discharge_level(), 0.0f);
    EXPECT_EQ(d.group_v_step(), 0.02f);
    EXPECT_EQ(d.discharge_play(), 0);
    EXPECT_EQ(d.his_dcv_value(), 0.0f);
    EXPECT_EQ(d.report_url(), "http://127.0.0.1");
    EXPECT_EQ(d.b_mode(), 1);
}

TEST(BalancerSettings, EmptyConfigurationSetsOnlyTheDataId) {
    Settings s;
    EXPECT_TRUE(s.init("{}").empty());
    EXPECT_EQ(+s.device->record().data_id, 7u);
    EXPECT_EQ(s.device->cells(), 12);
    EXPECT_EQ(s.device->first_cell_address(), 1);
    EXPECT_EQ(s.device->group_v_step(), 0.02f);
    const auto& r = s.device->record();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    for (int i = 4; i < kRecordSize; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(BalancerSettings, NumberIsAtoiOfItsTextClampedTo240) {
    struct Case {
        const char* value;
        int number;
    };
    const Case cases[] = {
        {"300", 240},   {"\"300\"", 240}, {"241", 240},          {"240", 240},
        {"16.9", 16},   {"true", 0},      {"\"16 cells\"", 16},  {"\"abc\"", 0},
        {"-5", -5},     {"1", 1},         {"null", 12},
    };
    for (const auto& c : cases) {
        Settings s;
        s.init(std::string(R"({"appSetting":{"number":)") + c.value + "}}");
        EXPECT_EQ(s.device->cells(), c.number) << c.value;
    }
}

TEST(BalancerSettings, VoltagesAreAtofOfTheirTextInSinglePrecision) {
    Settings s;
    s.init(R"({"appSetting":{"discharge_v":"47.5","start_addr":"3","tc_addr":200}})");
    EXPECT_EQ(s.device->discharge_level(), 47.5f);
    EXPECT_EQ(s.device->group_v_step(), 0.02f);
    EXPECT_EQ(s.device->first_cell_address(), 3);
    EXPECT_EQ(s.device->tc_address(), 200);

    s.init(R"({"appSetting":{"group_v_diff":0.3,"discharge_v":"x"}})");
    EXPECT_EQ(s.device->group_v_step(), 0.3f);
    EXPECT_EQ(s.device->discharge_level(), 0.0f);
}

TEST(BalancerSettings, SecondInitSettingChangesOnlyTheKeysItFinds) {
    Settings s;
    s.init(R"({"appSetting":{"number":16,"tc_addr":20,"discharge_v":48,"group_v_diff":0.5}})");
    s.init(R"({"appSetting":{"start_addr":5}})");
    EXPECT_EQ(s.device->first_cell_address(), 5);
    EXPECT_EQ(s.device->cells(), 16);
    EXPECT_EQ(s.device->tc_address(), 20);
    EXPECT_EQ(s.device->discharge_level(), 48.0f);
    EXPECT_EQ(s.device->group_v_step(), 0.5f);
}

TEST(BalancerSettings, AppSettingOfAnotherKindChangesNothingButTheDataId) {
    for (const char* config : {R"({"appSetting":[{"number":3}]})", R"({"appSetting":4})",
                               R"({"appSetting":"number"})", R"([{"appSetting":{"number":3}}])"}) {
        Settings s;
        EXPECT_TRUE(s.init(config).empty()) << config;
        EXPECT_EQ(s.device->cells(), 12) << config;
        EXPECT_EQ(s.device->b_mode(), 1) << config;
    }
    Settings s;
    s.init(R"({"appSetting":[1]})");
    EXPECT_EQ(+s.device->record().data_id, 7u);
}

TEST(BalancerSettings, ArrayOrObjectWhereANumberBelongsIsIgnoredWithOneLine) {
    Settings s;
    const auto lines = s.init(R"({"appSetting":{"number":[20],"tc_addr":{"a":1},"start_addr":4}})");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "InitSetting 7 ignores appSetting/number: not a number or text",
                         "InitSetting 7 ignores appSetting/tc_addr: not a number or text"}));
    EXPECT_EQ(s.device->cells(), 12);
    EXPECT_EQ(s.device->tc_address(), 0);
    EXPECT_EQ(s.device->first_cell_address(), 4);
}

TEST(BalancerSettings, ReportBaseUrlMustBeAnHttpUrl) {
    struct Case {
        const char* value;
        const char* url;
        bool refused;
    };
    const Case cases[] = {
        {R"("http://127.0.0.1:8080")", "http://127.0.0.1:8080", false},
        {R"("https://localhost/")", "https://localhost", false},
        {R"("ftp://127.0.0.1")", "http://127.0.0.1", true},
        {R"("127.0.0.1")", "http://127.0.0.1", true},
        {R"("http://")", "http://127.0.0.1", true},
        {R"(8080)", "http://127.0.0.1", true},
        {R"(["http://x"])", "http://127.0.0.1", true},
    };
    for (const auto& c : cases) {
        Settings s;
        const auto lines = s.init(std::string(R"({"appSetting":{"report_base_url":)") + c.value + "}}");
        EXPECT_EQ(s.device->report_url(), c.url) << c.value;
        EXPECT_EQ(lines.size(), c.refused ? 1u : 0u) << c.value;
        if (c.refused && !lines.empty()) {
            EXPECT_EQ(lines[0], "InitSetting 7 ignores appSetting/report_base_url: not an http:// or https:// URL");
        }
    }
}
