// Whole-number and real settings beyond what their members hold read the same
// on every platform: whole numbers saturate at the 32-bit limits, as the
// controllers' 32-bit atoi does, and reals beyond single precision become an
// infinity of their sign. Runs natively and in the emulated target build.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "fakes.h"

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::unique_ptr<OrvexBatteryBalancer160> configured(const std::string& key, const std::string& value) {
    auto device = std::make_unique<OrvexBatteryBalancer160>();
    device->Init({}, 7, Json::Value());
    fakes::StdoutCapture quiet;
    device->InitSetting(fakes::parse_json(R"({"appSetting":{")" + key + R"(":)" + value + "}}"));
    return device;
}

}  // namespace

TEST(SettingsLimits, WholeNumbersSaturateAtThe32BitLimits) {
    struct Case {
        const char* key;
        const char* value;  // JSON
        int32_t expected;
    };
    const Case cases[] = {
        {"b_mode", "4294967299", kMax},          // not 3, as a 64-bit atoi would wrap it
        {"b_mode", R"("4294967299")", kMax},
        {"b_mode", "-4294967299", kMin},
        {"b_mode", "2147483647", kMax},
        {"b_mode", "2147483648", kMax},
        {"b_mode", "-2147483648", kMin},
        {"b_mode", R"("99999999999999999999999")", kMax},
        {"number", "4294967297", kMaxCells},     // not 1; saturated, then bounded
        {"number", "-4294967297", kMin},
        {"start_addr", R"("4294967297 cells")", kMax},
        {"start_addr", "-4294967295", kMin},     // not 1
        {"tc_addr", "4294967306", kMax},         // not 10
        {"tc_addr", "12", 12},
    };
    for (const auto& c : cases) {
        const auto d = configured(c.key, c.value);
        const std::string key = c.key;
        const int32_t got = key == "b_mode"       ? d->b_mode()
                            : key == "number"     ? d->cells()
                            : key == "start_addr" ? d->first_cell_address()
                                                  : d->tc_address();
        EXPECT_EQ(got, c.expected) << c.key << " " << c.value;
    }
}

TEST(SettingsLimits, RealsBeyondSinglePrecisionBecomeInfinite) {
    struct Case {
        const char* value;  // JSON
        float expected;
    };
    const Case cases[] = {
        {R"("1e39")", kInf},
        {"1e39", kInf},
        {R"("-1e39")", -kInf},
        {R"("1e300")", kInf},
        {R"("3.5e38")", kInf},
        {R"("3.4e38")", 3.4e38f},
        {R"("-3.4e38")", -3.4e38f},
        {R"("1e-50")", 0.0f},
        {R"("47.3")", 47.3f},
    };
    for (const auto& c : cases) {
        for (const char* key : {"discharge_v", "group_v_diff"}) {
            const auto d = configured(key, c.value);
            const float got = std::string(key) == "discharge_v" ? d->discharge_level() : d->group_v_step();
            EXPECT_EQ(got, c.expected) << key << " " << c.value;
        }
    }
    EXPECT_TRUE(std::isnan(configured("discharge_v", R"("nan")")->discharge_level()));
}
