#pragma once

// The member keys of the value dump (control codes 801 and 803), named once
// for the device that builds the dump and for whatever reads it back.

#include <string>

namespace dump_keys {

constexpr const char* kGroupVoltage = "整组电压";
constexpr const char* kCurrent = "充放电电流";
constexpr const char* kAmbientTemp1 = "环境温度1";
constexpr const char* kAmbientTemp2 = "环境温度2";
constexpr const char* kUpdateTime = "更新时间";

// The group's members in the order a rebuild assigns them, after the cells.
constexpr const char* kGroupMembers[] = {kGroupVoltage, kCurrent, kAmbientTemp1, kAmbientTemp2,
                                         kUpdateTime};

// A cell's members: the prefix, the one-based cell number in decimal, then
// one of the three readings, in the order a rebuild assigns them.
constexpr const char* kCellPrefix = "电池";
constexpr const char* kCellVoltage = "电压";
constexpr const char* kCellResistance = "内阻";
constexpr const char* kCellTemperature = "温度";
constexpr const char* kCellReadings[] = {kCellVoltage, kCellResistance, kCellTemperature};

// "电池12电压" for cell number 12 and kCellVoltage.
inline std::string cell_key(int cell_number, const char* reading) {
    return kCellPrefix + std::to_string(cell_number) + reading;
}

}  // namespace dump_keys
