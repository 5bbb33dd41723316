#pragma once

// The straightforward builds of the value dump and of the per-cell checks,
// kept as the reference the device's own builds are compared with: a string
// stream per member and the library's compact writer; fresh key and name
// strings for every check. Deliberately independent of balancer/record_view.h
// and balancer/value_dump.h.

#include <cstdint>
#include <locale>
#include <sstream>
#include <string>

#include <json/json.h>

#include "balancer/record.h"

namespace reference {

using Record = OrvexBatteryBalancer160_Data_t;

inline std::string significant(float value, int digits) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(digits);
    out << value;
    return out.str();
}

// Sign and magnitude: bit 15 the sign, bits 0-14 the magnitude.
inline float dump_temperature(int16_t raw) {
    const uint16_t bits = static_cast<uint16_t>(raw);
    const float sign = (bits & 0x8000) ? -1.0f : 1.0f;
    return sign * static_cast<float>(bits & 0x7FFF) / 10.0f;
}

inline std::string update_time_text(const TTime& t) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << static_cast<unsigned>(t.year) << '-' << static_cast<unsigned>(t.month) << '-'
        << static_cast<unsigned>(t.day) << ' ' << static_cast<unsigned>(t.hour) << ':'
        << static_cast<unsigned>(t.minute) << ':' << static_cast<unsigned>(t.second);
    return out.str();
}

// Assigns every member of the dump into `dump`, cell by cell, then the group.
inline void rebuild(Json::Value& dump, const Record& r) {
    for (int i = 0; i < kMaxCells; ++i) {
        const std::string n = std::to_string(i + 1);
        dump["电池" + n + "电压"] = significant(static_cast<float>(r.cell_voltage[i]) / 1000.0f, 3);
        dump["电池" + n + "内阻"] = significant(static_cast<float>(r.cell_resistance[i]) / 1000.0f, 3);
        dump["电池" + n + "温度"] = significant(dump_temperature(r.cell_temperature[i]), 2);
    }
    dump["整组电压"] = significant(static_cast<float>(r.group_voltage) / 1000.0f, 3);
    dump["充放电电流"] = significant(static_cast<float>(r.current) / 1000.0f, 3);
    dump["环境温度1"] = significant(static_cast<float>(r.ambient_temp1) / 10.0f, 1);
    dump["环境温度2"] = significant(static_cast<float>(r.ambient_temp2) / 10.0f, 1);
    const TTime t = r.update_time;
    dump["更新时间"] = update_time_text(t);
}

inline std::string compact_text(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
#pragma GCC diagnostic pop
    return writer.write(value);
}

// The per-cell mode's checks: the group voltage, then voltage, resistance
// and two's-complement temperature of each cell below `number`, each with
// its own freshly built strings. check(key, name, value, index).
template <typename Check>
void per_cell_checks(const Record& r, int number, Check&& check) {
    check(std::string("group_voltage"), std::string("整组电压"),
          static_cast<float>(r.group_voltage) / 1000.0f, 1);
    for (int i = 0; i < number && i < kMaxCells; ++i) {
        const std::string position = std::to_string(i);
        const std::string name = "第" + std::to_string(i + 1) + "节电池";
        check("battery_" + position + "_value", name,
              static_cast<float>(r.cell_voltage[i]) / 1000.0f, i + 1);
        check("battery_" + position + "_resist", name,
              static_cast<float>(r.cell_resistance[i]) / 1000.0f, i + 1);
        check("battery_" + position + "_temperature", name,
              static_cast<float>(r.cell_temperature[i]) / 10.0f, i + 1);
    }
}

}  // namespace reference
