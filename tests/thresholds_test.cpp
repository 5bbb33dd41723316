/*
 * Tests which threshold checks a balancer hands its host after one completed cycle, for each
 * b_mode. ThresholdRig applies JSON settings to a device on a recording host, completes a cycle by
 * loading a cached record, and then splits the host's calls by name into value checks and alarm
 * checks. Mode 1 yields only the group-voltage check. Mode 2 evaluates nine alarm rows from the
 * device's threshold_levels and threshold_values maps. Every other mode checks the group voltage
 * and then three values per cell, up to the configured number.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "fakes.h"

namespace {

using Record = OrvexBatteryBalancer160_Data_t;
using fakes::HostCall;

// A balancer on a recording host. A cycle is completed by handing the device
// a cached record, which runs the threshold checks once.
struct ThresholdRig : fakes::Rig<OrvexBatteryBalancer160> {
    // Output printed while the settings are parsed is captured and kept out of the test log.
    explicit ThresholdRig(const std::string& config) {
        fakes::StdoutCapture quiet;
        device->InitSetting(fakes::parse_json(config));
    }

    void complete_cycle(const Record& record) {
        unsigned char bytes[kRecordSize];
        // Copies kRecordSize bytes, so Record must be at least that long.
        std::memcpy(bytes, &record, sizeof bytes);
        fakes::StdoutCapture quiet;
        // An ASSERT in a void helper returns only from the helper, and the calling test goes on.
        ASSERT_EQ(device->LoadFromCache(bytes, kRecordSize), 1);
    }

    // Splits the host's recorded calls by function: value checks here, alarm checks below.
    std::vector<HostCall> checks() const { return host.only("CheckThreshold"); }
    std::vector<HostCall> alarms() const { return host.only("CheckThresholdBool"); }
};

// Only the group voltage is set; every cell and all other fields stay zero.
Record record_with_group_voltage(uint32_t millivolts) {
    Record r{};
    r.group_voltage = millivolts;
    return r;
}

struct Alarm {
    const char* id;
    const char* name;
};

// The alarm rows in their evaluation order.
const Alarm kAlarms[] = {
    {"110410490010", "UPS蓄电池组三型电压过低"}, {"110410500010", "UPS蓄电池组三型电压超低"},
    {"110410050010", "UPS蓄电池组电压过低"},     {"110410060010", "UPS蓄电池组电压超低"},
    {"110410480010", "UPS蓄电池组三型电压过高"}, {"110410040010", "UPS蓄电池组电压过高"},
    {"110510040010", "240V蓄电池组电压过高"},    {"110510050010", "240V蓄电池组电压过低"},
    {"110510060010", "240V蓄电池组电压超低"},
};

}  // namespace

TEST(Thresholds, ModeOneHandsOnlyTheGroupVoltageToTheHost) {
    ThresholdRig rig(R"({"appSetting":{"b_mode":1}})");
    // 53270 mV reaches the host as 53.27 V.
    rig.complete_cycle(record_with_group_voltage(53270));

    const auto checks = rig.checks();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].key, "group_voltage");
    EXPECT_EQ(checks[0].name, "整组电压");
    EXPECT_EQ(checks[0].value, 53.27f);
    EXPECT_EQ(checks[0].index, 1);
    EXPECT_TRUE(rig.alarms().empty());
    EXPECT_TRUE(rig.device->threshold_levels.empty());
    // Mode 1 leaves the discharge state untouched: neither the play flag nor the reference voltage
    // moves from 0.
    EXPECT_EQ(rig.device->discharge_play(), 0);
    EXPECT_EQ(rig.device->his_dcv_value(), 0.0f);
}

TEST(Thresholds, AlarmModeWithoutConfiguredLevelsReportsNothingButRegistersEveryAlarm) {
    ThresholdRig rig(R"({"appSetting":{"b_mode":2}})");
    rig.complete_cycle(record_with_group_voltage(52000));

    EXPECT_TRUE(rig.alarms().empty());
    EXPECT_TRUE(rig.checks().empty());
    // All nine rows are registered at level 0. At level 0 no threshold value is looked up, so
    // threshold_values stays empty.
    ASSERT_EQ(rig.device->threshold_levels.size(), 9u);
    for (const Alarm& a : kAlarms) EXPECT_EQ(rig.device->threshold_levels.at(a.id), 0) << a.id;
    EXPECT_TRUE(rig.device->threshold_values.empty());
    // Discharge detection still runs: with detection off it only takes the
    // first cycle's group voltage as its reference.
    EXPECT_EQ(rig.device->his_dcv_value(), 52.0f);
}

TEST(Thresholds, AlarmModeReportsEveryConfiguredRowInOrderAndEqualityNeverTrips) {
    ThresholdRig rig(R"({"appSetting":{"b_mode":2}})");
    int level = 1;
    for (const Alarm& a : kAlarms) {
        // Levels 1 to 9 follow table order, so each alarm's level also shows its position in the
        // sequence.
        rig.device->threshold_levels[a.id] = level++;
        // Every threshold equals the group voltage of 53.27 V, so a strict comparison is false in
        // both directions.
        rig.device->threshold_values[a.id] = 53.27f;
    }
    rig.complete_cycle(record_with_group_voltage(53270));

    const auto alarms = rig.alarms();
    ASSERT_EQ(alarms.size(), 9u);
    for (size_t i = 0; i < alarms.size(); ++i) {
        SCOPED_TRACE(kAlarms[i].id);
        EXPECT_EQ(alarms[i].level, static_cast<int>(i) + 1);
        EXPECT_EQ(alarms[i].id, kAlarms[i].id);
        EXPECT_EQ(alarms[i].id2, kAlarms[i].id);
        EXPECT_EQ(alarms[i].name, kAlarms[i].name);
        EXPECT_EQ(alarms[i].name2, kAlarms[i].name);
        EXPECT_FALSE(alarms[i].condition);
        EXPECT_EQ(alarms[i].count, 1u);
    }
    EXPECT_TRUE(rig.checks().empty());
}

TEST(Thresholds, EachAlarmRowComparesStrictlyInItsOwnDirection) {
    struct Case {
        const char* what;
        int row;                   // index into kAlarms
        int level;
        const float* threshold;    // nullptr: none configured
        uint32_t group_mv;
        bool condition;
    };
    // Row 5 is a high-voltage row, rows 2 and 8 are low rows, and row 4 is a high row.
    const float t56 = 56.0f, t50 = 50.0f, t48 = 48.0f;
    const Case cases[] = {
        {"high alarm above its threshold", 5, 2, &t56, 56500, true},
        {"high alarm below its threshold", 5, 2, &t56, 55900, false},
        {"low alarm below its threshold", 2, 1, &t50, 49900, true},
        {"low alarm above its threshold", 2, 1, &t50, 50100, false},
        {"240 V very-low alarm below its threshold", 8, 3, &t48, 47990, true},
        {"high alarm without a threshold compares against 0", 4, 1, nullptr, 100, true},
        {"low alarm without a threshold never trips", 0, 1, nullptr, 100, false},
        {"high alarm without a threshold at 0 V", 6, 1, nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ThresholdRig rig(R"({"appSetting":{"b_mode":2}})");
        const Alarm& a = kAlarms[c.row];
        rig.device->threshold_levels[a.id] = c.level;
        if (c.threshold) rig.device->threshold_values[a.id] = *c.threshold;
        rig.complete_cycle(record_with_group_voltage(c.group_mv));

        const auto alarms = rig.alarms();
        ASSERT_EQ(alarms.size(), 1u);
        EXPECT_EQ(alarms[0].level, c.level);
        EXPECT_EQ(alarms[0].id, a.id);
        EXPECT_EQ(alarms[0].id2, a.id);
        EXPECT_EQ(alarms[0].name, a.name);
        EXPECT_EQ(alarms[0].name2, a.name);
        EXPECT_EQ(alarms[0].condition, c.condition);
        EXPECT_EQ(alarms[0].count, 1u);
        // Only rows with a level look up a threshold.
        EXPECT_EQ(rig.device->threshold_values.size(), 1u);
        EXPECT_EQ(rig.device->threshold_values.count(a.id), 1u);
    }
}

TEST(Thresholds, PerCellModeChecksGroupThenEveryCellWithZeroBasedKeysAndOneBasedNames) {
    // 12 cells give 1 + 3 * 12 = 37 checks: the group first, then value, resistance and
    // temperature for each cell.
    ThresholdRig rig(R"({"appSetting":{"b_mode":3,"number":12}})");
    Record r = record_with_group_voltage(40000);
    r.cell_voltage[0] = 512;
    r.cell_resistance[0] = 250;
    // -10 is read as -1.0 degC, because temperatures are divided by 10.
    r.cell_temperature[0] = -10;
    r.cell_voltage[11] = 3312;
    r.cell_resistance[11] = 25;
    r.cell_temperature[11] = 253;
    r.cell_voltage[12] = 4000;  // beyond number: not checked
    rig.complete_cycle(r);

    const auto checks = rig.checks();
    ASSERT_EQ(checks.size(), 37u);
    EXPECT_EQ(checks[0].key, "group_voltage");
    EXPECT_EQ(checks[0].value, 40.0f);
    struct Cell {
        const char* value_key;
        const char* resist_key;
        const char* temperature_key;
        const char* name;
        int index;
    };
    const Cell cells[] = {
        {"battery_0_value", "battery_0_resist", "battery_0_temperature", "第1节电池", 1},
        {"battery_1_value", "battery_1_resist", "battery_1_temperature", "第2节电池", 2},
        {"battery_2_value", "battery_2_resist", "battery_2_temperature", "第3节电池", 3},
        {"battery_3_value", "battery_3_resist", "battery_3_temperature", "第4节电池", 4},
        {"battery_4_value", "battery_4_resist", "battery_4_temperature", "第5节电池", 5},
        {"battery_5_value", "battery_5_resist", "battery_5_temperature", "第6节电池", 6},
        {"battery_6_value", "battery_6_resist", "battery_6_temperature", "第7节电池", 7},
        {"battery_7_value", "battery_7_resist", "battery_7_temperature", "第8节电池", 8},
        {"battery_8_value", "battery_8_resist", "battery_8_temperature", "第9节电池", 9},
        {"battery_9_value", "battery_9_resist", "battery_9_temperature", "第10节电池", 10},
        {"battery_10_value", "battery_10_resist", "battery_10_temperature", "第11节电池", 11},
        {"battery_11_value", "battery_11_resist", "battery_11_temperature", "第12节电池", 12},
    };
    for (size_t i = 0; i < 12; ++i) {
        const Cell& cell = cells[i];
        SCOPED_TRACE(cell.name);
        const char* keys[] = {cell.value_key, cell.resist_key, cell.temperature_key};
        for (size_t k = 0; k < 3; ++k) {
            // Cell i's k-th check is call 1 + 3i + k, since call 0 is the group voltage.
            const HostCall& c = checks[1 + 3 * i + k];
            EXPECT_EQ(c.key, keys[k]);
            EXPECT_EQ(c.name, cell.name);
            EXPECT_EQ(c.index, cell.index);
        }
    }

    struct Value {
        size_t call;
        float expected;
    };
    const Value values[] = {
        {1, 0.512f},  {2, 0.25f},  {3, -1.0f},    // cell 1: 512 mV, 250, -10 two's complement
        {34, 3.312f}, {35, 0.025f}, {36, 25.3f},  // cell 12: 3312 mV, 25, 253
    };
    for (const Value& v : values) EXPECT_EQ(checks[v.call].value, v.expected) << checks[v.call].key;
    EXPECT_TRUE(rig.alarms().empty());
}

TEST(Thresholds, EveryModeOtherThanOneAndTwoIsThePerCellMode) {
    struct Case {
        const char* config;
        size_t calls;
    };
    const Case cases[] = {
        {R"({"appSetting":{"b_mode":0}})", 37},
        {R"({"appSetting":{"b_mode":3}})", 37},
        {R"({"appSetting":{"b_mode":7}})", 37},
        {R"({"appSetting":{"b_mode":-1}})", 37},
        {R"({"appSetting":{"b_mode":3,"number":0}})", 1},
        {R"({"appSetting":{"b_mode":3,"number":true}})", 1},
        {R"({"appSetting":{"b_mode":3,"number":-5}})", 1},
        {R"({"appSetting":{"b_mode":3,"number":1}})", 4},
        {R"({"appSetting":{"b_mode":3,"number":240}})", 721},
        {R"({"appSetting":{"b_mode":3,"number":300}})", 721},
        {R"({"appSetting":{"b_mode":1,"number":240}})", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        ThresholdRig rig(c.config);
        rig.complete_cycle(record_with_group_voltage(12000));
        const auto checks = rig.checks();
        ASSERT_EQ(checks.size(), c.calls);
        EXPECT_EQ(checks.front().key, "group_voltage");
        EXPECT_EQ(checks.front().value, 12.0f);
        if (c.calls == 721) {
            EXPECT_EQ(checks.back().key, "battery_239_temperature");
            EXPECT_EQ(checks.back().name, "第240节电池");
            EXPECT_EQ(checks.back().index, 240);
        }
        EXPECT_TRUE(rig.alarms().empty());
        EXPECT_TRUE(rig.device->threshold_levels.empty());
    }
}
