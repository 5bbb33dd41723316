#include <charconv>
#include <cstddef>
#include <string>

#include "balancer/orvex_battery_balancer160.h"
#include "balancer/record_view.h"

namespace {

constexpr const char* kGroupVoltageKey = "group_voltage";
constexpr const char* kGroupVoltageName = "整组电压";
constexpr int kGroupVoltageIndex = 1;

constexpr uint16_t kAlarmCount = 1;  // every alarm is reported as one occurrence

enum class Trips { Below, Above };

struct GroupVoltageAlarm {
    const char* signal_id;  // key of the host's threshold maps
    const char* name;
    Trips trips;
};

// The host's signal dictionary knows these alarms; they are evaluated in this
// order on every cycle in the alarm mode.
constexpr GroupVoltageAlarm kGroupVoltageAlarms[] = {
    {"110410490010", "UPS蓄电池组三型电压过低", Trips::Below},
    {"110410500010", "UPS蓄电池组三型电压超低", Trips::Below},
    {"110410050010", "UPS蓄电池组电压过低", Trips::Below},
    {"110410060010", "UPS蓄电池组电压超低", Trips::Below},
    {"110410480010", "UPS蓄电池组三型电压过高", Trips::Above},
    {"110410040010", "UPS蓄电池组电压过高", Trips::Above},
    {"110510040010", "240V蓄电池组电压过高", Trips::Above},
    {"110510050010", "240V蓄电池组电压过低", Trips::Below},
    {"110510060010", "240V蓄电池组电压超低", Trips::Below},
};

}  // namespace

float OrvexBatteryBalancer160::group_voltage_volts() const {
    return record_view::group_voltage_volts(record_);
}

// Mode 1: the group voltage alone. Mode 2: the fixed group-voltage alarms,
// then discharge detection. Any other mode: the group voltage and every cell.
void OrvexBatteryBalancer160::RunCheckThreshold() {
    if (b_mode_ == kModeGroupAlarms) {
        check_group_voltage_alarms();
        detect_discharge(group_voltage_volts());
        return;
    }
    const float group_v = group_voltage_volts();
    CheckThreshold(kGroupVoltageKey, kGroupVoltageName, group_v, kGroupVoltageIndex);
    if (b_mode_ != kModeGroupVoltageOnly) check_every_cell();
}

// A row whose level the host has not configured (0) is skipped. Looking an
// identifier up inserts it into the host's maps, which is how the host learns
// which alarms this device can raise. Equality never trips an alarm.
void OrvexBatteryBalancer160::check_group_voltage_alarms() {
    for (const GroupVoltageAlarm& alarm : kGroupVoltageAlarms) {
        const std::string id = alarm.signal_id;
        const int level = threshold_levels[id];
        if (level == 0) continue;

        const float group_v = group_voltage_volts();
        const float threshold = threshold_values[id];
        const bool tripped =
            alarm.trips == Trips::Below ? group_v < threshold : group_v > threshold;
        const std::string name = alarm.name;
        CheckThresholdBool(level, id, id, name, name, tripped, kAlarmCount);
    }
}

// Keys carry the zero-based cell position, names and indexes the one-based
// cell number: the host's threshold tables are keyed that way. The key and
// name are composed in the device's own buffers, which keep their capacity
// from round to round.
void OrvexBatteryBalancer160::check_every_cell() {
    std::string& key = cell_key_;
    std::string& name = cell_name_;
    for (int i = 0; i < number && i < kMaxCells; ++i) {
        char digits[8];
        key.assign("battery_");
        key.append(digits, std::to_chars(digits, digits + sizeof digits, i).ptr);
        const std::size_t stem = key.size();
        name.assign("第");
        name.append(digits, std::to_chars(digits, digits + sizeof digits, i + 1).ptr);
        name.append("节电池");
        const int index = i + 1;

        const float voltage = record_view::cell_voltage_volts(record_, i);
        const float resistance = record_view::cell_resistance(record_, i);
        const float temperature = record_view::checked_cell_temperature_degrees(record_, i);

        key.append("_value");
        CheckThreshold(key, name, voltage, index);
        key.resize(stem);
        key.append("_resist");
        CheckThreshold(key, name, resistance, index);
        key.resize(stem);
        key.append("_temperature");
        CheckThreshold(key, name, temperature, index);
    }
}
