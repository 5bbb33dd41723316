#pragma once

// One history record as a table row in SI units, and the CSV and JSON Lines
// writers. Every value is converted by balancer/record_view.h, the same
// conversion the device, the value dump and the runner use.

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include "balancer/record.h"

namespace balancer_history {

struct CellValues {
    float voltage_v = 0.0f;
    // Read as the value dump reads it: bit 15 the sign, bits 0-14 the
    // magnitude (the threshold checks read the same bits as two's complement).
    float temperature_c = 0.0f;
    // The record's internal-resistance reading as the device shows and checks
    // it (raw / 1000); the record does not name its unit.
    float resistance = 0.0f;
};

struct HistoryRow {
    TTime update_time{};
    std::uint32_t data_id = 0;
    float group_voltage_v = 0.0f;
    float current_a = 0.0f;
    float ambient_temp1_c = 0.0f;
    float ambient_temp2_c = 0.0f;
    std::array<CellValues, kMaxCells> cells{};  // position i is cell i + 1
};

HistoryRow decode_row(const OrvexBatteryBalancer160_Data_t& record);

// Cells 1 .. the last position holding a non-zero voltage in `record`; 0 if
// none does.
int cells_in_use(const OrvexBatteryBalancer160_Data_t& record);

// "2024-03-05T09:07:02", local time as the device recorded it (no zone).
// Fields out of range are printed as they are, never corrected.
std::string iso_time(const TTime& t);

// The shortest text that reads back as the same float; "0" for -0.
std::string number_text(float value);

enum class TableFormat { csv, jsonl };

// Writes the header row (CSV only; JSON Lines names every value in its row).
void write_table_header(std::ostream& out, TableFormat format, int cells);
// Writes one row with cells 1 .. `cells` (0 .. kMaxCells).
void write_table_row(std::ostream& out, TableFormat format, const HistoryRow& row, int cells);

}  // namespace balancer_history
