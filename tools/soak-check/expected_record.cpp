/*
 * Rebuilds the record the device should hold from the register reads the runner handed it. Each
 * take keeps the latest three registers of a cell position or of the current/temperature module,
 * overwriting earlier ones, so calls must come in event order. record lays the kept values into a
 * zeroed record and sums the cell voltages into the group voltage.
 */
#include "expected_record.h"

#include <cstring>

#include "balancer/register_map.h"
#include "modbus/rtu.h"

namespace soak {

ExpectedRecord::ExpectedRecord(const Settings& settings)
    : settings_(settings), cells_(settings.cells, Registers{}) {}

void ExpectedRecord::take(const SimRequest& s, const std::vector<uint16_t>& got) {
    // Only a three-register read fills the record; writes and register lists of any other length
    // are ignored, so the earlier values stay.
    if (s.function != kiv::rtu::kFnReadHoldingRegisters || got.size() != 3) return;
    const Registers answered{got[0], got[1], got[2]};
    // With start_addr 1, slave 4 gives position 3; slaves below start_addr give a negative
    // position and are skipped by the range check.
    const int position = s.slave - settings_.start_addr;
    if (s.reg == regmap::kCellFirstRegister && s.field == regmap::kCellRegisterCount &&
        position >= 0 && position < settings_.cells) {
        cells_[position] = answered;
    } else if (settings_.tc_addr != 0 && s.slave == settings_.tc_addr &&
               s.reg == regmap::kTcFirstRegister && s.field == regmap::kTcRegisterCount) {
        tc_ = answered;
    }
}

OrvexBatteryBalancer160_Data_t ExpectedRecord::record() const {
    OrvexBatteryBalancer160_Data_t r;
    // Zeroing leaves every position from settings_.cells up to kMaxCells at 0, which
    // compare_records then reports as "(not polled)" if the device filled it.
    std::memset(&r, 0, sizeof r);
    r.data_id = settings_.data_id;
    int32_t sum = 0;  // as the device sums: signed 32-bit from 0
    for (int i = 0; i < settings_.cells; ++i) {
        r.cell_voltage[i] = cells_[i][0];
        r.cell_temperature[i] = static_cast<int16_t>(cells_[i][1]);  // the 16 bits unchanged
        r.cell_resistance[i] = cells_[i][2];
        sum += cells_[i][0];
    }
    // The signed sum is stored as its 32 bits unchanged, matching the device's own sum.
    r.group_voltage = static_cast<uint32_t>(sum);
    r.current = tc_[0];
    r.ambient_temp1 = tc_[1];
    r.ambient_temp2 = tc_[2];
    return r;
}

}  // namespace soak
