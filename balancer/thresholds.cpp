#include <charconv>
#include <cstddef>
#include <cstring>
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

namespace {

// Puts `number` between `prefix` and `tail` in `text`, which holds them
// around an earlier number or nothing at all: in place while the number of
// digits stays, so that a round's checks build no strings.
void renumber(std::string& text, const char* prefix, std::size_t prefix_length, int number,
              const char* tail, std::size_t tail_length) {
    char digits[12];
    const std::size_t n =
        static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits);
    if (text.size() == prefix_length + n + tail_length) {
        std::memcpy(&text[prefix_length], digits, n);
        return;
    }
    text.assign(prefix, prefix_length);
    text.append(digits, n);
    text.append(tail, tail_length);
}

template <std::size_t P, std::size_t T>
void renumber(std::string& text, const char (&prefix)[P], int number, const char (&tail)[T]) {
    renumber(text, prefix, P - 1, number, tail, T - 1);
}

}  // namespace

// Keys carry the zero-based cell position, names and indexes the one-based
// cell number: the host's threshold tables are keyed that way.
void OrvexBatteryBalancer160::check_every_cell() {
    for (int i = 0; i < number && i < kMaxCells; ++i) {
        renumber(cell_keys_[0], "battery_", i, "_value");
        renumber(cell_keys_[1], "battery_", i, "_resist");
        renumber(cell_keys_[2], "battery_", i, "_temperature");
        renumber(cell_name_, "第", i + 1, "节电池");
        const int index = i + 1;
        CheckThreshold(cell_keys_[0], cell_name_, record_view::cell_voltage_volts(record_, i), index);
        CheckThreshold(cell_keys_[1], cell_name_, record_view::cell_resistance(record_, i), index);
        CheckThreshold(cell_keys_[2], cell_name_,
                       record_view::checked_cell_temperature_degrees(record_, i), index);
    }
}
