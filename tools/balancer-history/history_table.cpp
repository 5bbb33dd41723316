/*
 * Converts a stored record into a HistoryRow of floats through the record_view conversions, then
 * writes rows as CSV or JSON Lines. The caller writes the header once with write_table_header,
 * then each row with write_table_row. Both must get the same cell count, for example from
 * cells_in_use, so that CSV columns line up with their header.
 */
#include "history_table.h"

#include <charconv>
#include <cstdio>

#include "balancer/record_view.h"

namespace balancer_history {

HistoryRow decode_row(const OrvexBatteryBalancer160_Data_t& record) {
    HistoryRow row;
    row.update_time = record.update_time;
    row.data_id = record.data_id;
    row.group_voltage_v = record_view::group_voltage_volts(record);
    row.current_a = record_view::current_amps(record);
    row.ambient_temp1_c = record_view::ambient_temp1_degrees(record);
    row.ambient_temp2_c = record_view::ambient_temp2_degrees(record);
    // Every cell position is decoded; how many are printed is decided by the writer's `cells`
    // argument.
    for (int i = 0; i < kMaxCells; ++i) {
        CellValues& cell = row.cells[static_cast<std::size_t>(i)];
        cell.voltage_v = record_view::cell_voltage_volts(record, i);
        cell.temperature_c = record_view::dump_cell_temperature_degrees(record, i);
        cell.resistance = record_view::cell_resistance(record, i);
    }
    return row;
}

int cells_in_use(const OrvexBatteryBalancer160_Data_t& record) {
    // Scans from the top down, so it returns the highest non-zero position rather than a count.
    // With non-zero voltages only at positions 0 and 4 it returns 5, and the zero cells between
    // are still written.
    for (int i = kMaxCells; i > 0; --i) {
        if (record.cell_voltage[i - 1] != 0) return i;
    }
    return 0;
}

std::string iso_time(const TTime& t) {
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned{t.year},
                  unsigned{t.month}, unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute},
                  unsigned{t.second});
    return text;
}

std::string number_text(float value) {
    // -0.0f compares equal to 0.0f, so both zeros take this branch.
    if (value == 0.0f) return "0";  // a set sign bit with magnitude 0 means nothing to a reader
    char text[32];
    // With no format given, to_chars writes the shortest text that reads back to the same float,
    // and result.ptr marks its end.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

namespace {

void write_csv_header(std::ostream& out, int cells) {
    out << "update_time,data_id,group_voltage_v,current_a,ambient_temp1_c,ambient_temp2_c";
    // Column names number cells from 1, matching the cell numbers in JSON Lines.
    for (int i = 1; i <= cells; ++i) {
        out << ",cell" << i << "_voltage_v,cell" << i << "_temperature_c,cell" << i
            << "_resistance";
    }
    out << '\n';
}

void write_csv_row(std::ostream& out, const HistoryRow& row, int cells) {
    out << iso_time(row.update_time) << ',' << row.data_id << ','
        << number_text(row.group_voltage_v) << ',' << number_text(row.current_a) << ','
        << number_text(row.ambient_temp1_c) << ',' << number_text(row.ambient_temp2_c);
    for (int i = 0; i < cells; ++i) {
        const CellValues& cell = row.cells[static_cast<std::size_t>(i)];
        out << ',' << number_text(cell.voltage_v) << ',' << number_text(cell.temperature_c) << ','
            << number_text(cell.resistance);
    }
    out << '\n';
}

// The time is a quoted string and every value a bare number; cells form an array of objects, each
// carrying its 1-based number.
void write_jsonl_row(std::ostream& out, const HistoryRow& row, int cells) {
    out << "{\"update_time\":\"" << iso_time(row.update_time) << "\",\"data_id\":" << row.data_id
        << ",\"group_voltage_v\":" << number_text(row.group_voltage_v)
        << ",\"current_a\":" << number_text(row.current_a)
        << ",\"ambient_temp1_c\":" << number_text(row.ambient_temp1_c)
        << ",\"ambient_temp2_c\":" << number_text(row.ambient_temp2_c) << ",\"cells\":[";
    for (int i = 0; i < cells; ++i) {
        const CellValues& cell = row.cells[static_cast<std::size_t>(i)];
        if (i > 0) out << ',';
        out << "{\"cell\":" << i + 1 << ",\"voltage_v\":" << number_text(cell.voltage_v)
            << ",\"temperature_c\":" << number_text(cell.temperature_c)
            << ",\"resistance\":" << number_text(cell.resistance) << '}';
    }
    out << "]}\n";
}

}  // namespace

// JSON Lines writes nothing here, since its rows name their own fields.
void write_table_header(std::ostream& out, TableFormat format, int cells) {
    if (format == TableFormat::csv) write_csv_header(out, cells);
}

// Any format other than csv is written as JSON Lines.
void write_table_row(std::ostream& out, TableFormat format, const HistoryRow& row, int cells) {
    if (format == TableFormat::csv) {
        write_csv_row(out, row, cells);
    } else {
        write_jsonl_row(out, row, cells);
    }
}

}  // namespace balancer_history
