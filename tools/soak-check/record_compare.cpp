/*
 * Turns the hex record of a publish event back into a record, and reports how a record differs
 * from the one expected, field by field. The comparison is on the raw fields; values are turned
 * into volts or degrees through record_view only for the message text. Each difference reaches the
 * caller as one line through the mismatch callback, so the caller decides how they are counted and
 * kept.
 */
#include "record_compare.h"

#include <cstring>
#include <iomanip>
#include <sstream>

#include "balancer/record_view.h"

namespace soak {

namespace {

// Three decimals, e.g. 3.3 prints as "3.300 V".
std::string volts(float v) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(3) << v << " V";
    return s.str();
}

}  // namespace

std::optional<OrvexBatteryBalancer160_Data_t> record_from_hex(const std::string& hex) {
    // Exactly two digits a byte: any other length is not one record.
    if (hex.size() != 2 * static_cast<std::size_t>(kRecordSize)) return std::nullopt;
    unsigned char bytes[kRecordSize];
    for (int i = 0; i < kRecordSize; ++i) {
        unsigned value = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = hex[2 * i + k];
            // High digit first: "3f" gives 3, shifted to 0x30, then 0x3f, which is 63.
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else {
                return std::nullopt;
            }
        }
        bytes[i] = static_cast<unsigned char>(value);
    }
    OrvexBatteryBalancer160_Data_t record;
    // The bytes fill the record in memory order, so the hex is the record's own layout.
    std::memcpy(&record, bytes, sizeof record);
    return record;
}

void compare_records(const OrvexBatteryBalancer160_Data_t& got,
                     const OrvexBatteryBalancer160_Data_t& want, const std::string& where,
                     const Settings& settings,
                     const std::function<void(const std::string&)>& mismatch) {
    namespace rv = record_view;
    if (got.data_id != want.data_id) {
        mismatch(where + ": data id " + std::to_string(got.data_id) + ", expected " +
                 std::to_string(want.data_id));
    }
    // Every position up to kMaxCells is compared, not only polled ones, so a value at an unpolled
    // position, expected 0, still shows.
    for (int i = 0; i < kMaxCells; ++i) {
        const std::string cell = where + ": position " + std::to_string(i) + " (slave " +
                                 std::to_string(settings.start_addr + i) + ")";
        const std::string since = i < settings.cells ? "" : " (not polled)";
        if (got.cell_voltage[i] != want.cell_voltage[i]) {
            mismatch(cell + " voltage " + volts(rv::cell_voltage_volts(got, i)) + ", expected " +
                     volts(rv::cell_voltage_volts(want, i)) + since);
        }
        if (got.cell_temperature[i] != want.cell_temperature[i]) {
            mismatch(cell + " temperature " +
                     std::to_string(rv::checked_cell_temperature_degrees(got, i)) +
                     " degC, expected " +
                     std::to_string(rv::checked_cell_temperature_degrees(want, i)) + since);
        }
        if (got.cell_resistance[i] != want.cell_resistance[i]) {
            mismatch(cell + " resistance " + std::to_string(got.cell_resistance[i]) +
                     ", expected " + std::to_string(want.cell_resistance[i]) + since);
        }
    }
    // The expected group voltage is the sum ExpectedRecord::record built.
    if (got.group_voltage != want.group_voltage) {
        mismatch(where + ": group voltage " + volts(rv::group_voltage_volts(got)) +
                 ", expected the sum " + volts(rv::group_voltage_volts(want)));
    }
    // The module's three fields go out as one line, so a difference there counts as one mismatch
    // though kFieldsPerRecord counts three fields.
    if (got.current != want.current || got.ambient_temp1 != want.ambient_temp1 ||
        got.ambient_temp2 != want.ambient_temp2) {
        mismatch(where + ": current/temperature module " + std::to_string(got.current) + " " +
                 std::to_string(got.ambient_temp1) + " " + std::to_string(got.ambient_temp2) +
                 ", expected " + std::to_string(want.current) + " " +
                 std::to_string(want.ambient_temp1) + " " + std::to_string(want.ambient_temp2));
    }
}

}  // namespace soak
