/*
 * Turns a balancer record (a byte buffer of exactly kRecordSize, copied into
 * OrvexBatteryBalancer160_Data_t) into the live page's readings and values and the history store's
 * tests, gives a control code's output its meaning, and reads discharge reports. The PassBounds
 * fixed at construction decide which cell positions every record walk covers: readings,
 * record_values and legible_dump all run over pass_.cells, and readings also uses pass_.first and
 * pass_.tc. history_format and the discharge-report members are static and use no pass.
 */
#include "balancer_view/balancer_view.h"

#include <cstring>
#include <ctime>
#include <sstream>

#include <json/json.h>

#include "balancer/control_codes.h"
#include "balancer/discharge.h"
#include "balancer/discharge_form.h"
#include "balancer/dump_keys.h"
#include "balancer/record.h"
#include "balancer/record_view.h"
#include "balancer/register_map.h"
#include "device/json_read.h"

namespace kivhost {

namespace {

std::string compact_utf8(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, v);
}

}  // namespace

BalancerView::BalancerView(const ChainSettings& s)
    : pass_(pass_bounds_of(s.start_addr, s.number, s.tc_addr)) {}

bool BalancerView::is_cell_read(const ModbusRequest& r) const {
    return r.function == rtu::kFnReadHoldingRegisters && r.reg == regmap::kCellFirstRegister;
}

bool BalancerView::is_tc_read(const ModbusRequest& r) const {
    return r.function == rtu::kFnReadHoldingRegisters && r.reg == regmap::kTcFirstRegister;
}

std::optional<event::Readings> BalancerView::readings(const unsigned char* bytes, int length,
                                                      const std::set<int>& answered) const {
    // Any other length is taken as not a balancer record.
    if (bytes == nullptr || length != kRecordSize) return std::nullopt;
    OrvexBatteryBalancer160_Data_t record;
    std::memcpy(&record, bytes, sizeof record);

    event::Readings out;
    out.group_voltage = record_view::group_voltage_volts(record);
    // Positions of the lowest and highest counted cell, -1 until one counts. Strict comparisons
    // keep the first position on ties. For example, with 3050, 0 (never answered) and 3020 mV,
    // position 1 is skipped, low is 2 and high is 0, reported as cells 3 and 1.
    int low = -1, high = -1;
    for (int position = 0; position < pass_.cells; ++position) {
        const uint16_t mv = record.cell_voltage[position];
        // `answered` holds module addresses, so the position is offset by pass_.first. A 0 mV cell
        // whose module has answered still counts and becomes the lowest.
        if (mv == 0 && answered.count(pass_.first + position) == 0) continue;  // no reading yet
        if (low < 0 || mv < record.cell_voltage[low]) low = position;
        if (high < 0 || mv > record.cell_voltage[high]) high = position;
    }
    // low and high are set together, so one check covers both. With no counted cell, lowest and
    // highest stay unset.
    if (low >= 0) {
        out.lowest = event::CellReading{low + 1, record_view::cell_voltage_volts(record, low)};
        out.highest = event::CellReading{high + 1, record_view::cell_voltage_volts(record, high)};
    }
    // Current and ambient temperatures are given only when the pass has a current/temperature
    // module (tc not 0).
    if (pass_.tc != 0) {
        out.has_tc = true;
        out.current = record_view::current_amps(record);
        out.ambient1 = record_view::ambient_temp1_degrees(record);
        out.ambient2 = record_view::ambient_temp2_degrees(record);
    }
    return out;
}

namespace {

// The record's local time stamp as a time; nullopt when its fields are not
// a date and time (a record of a round never completed holds zeros).
std::optional<std::time_t> stamp_time(const TTime& t) {
    // Fields are checked before mktime, which would otherwise normalise out-of-range values (month
    // 13 into the next year) instead of refusing them. An all-zero stamp fails on the year.
    if (t.year < 1970 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 ||
        t.minute > 59 || t.second > 60) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // The stamp is local time; -1 lets mktime work out daylight saving from the local zone.
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    // mktime returns -1 when it cannot represent the time.
    if (when == static_cast<std::time_t>(-1)) return std::nullopt;
    return when;
}

}  // namespace

RecordFormat BalancerView::history_format(uint32_t data_id) {
    RecordFormat f;
    f.length = kRecordSize;
    // Judges partial buffers on what they hold. Under 4 bytes, it accepts. A different leading id
    // (machine byte order), it refuses. The right id but less than a record, it accepts. A full
    // record, it accepts only if its stamp is a real date and time.
    f.ours = [data_id](const unsigned char* bytes, std::size_t length) {
        // Fewer bytes than the data id: nothing to tell by.
        if (length < sizeof(uint32_t)) return true;
        uint32_t id;
        std::memcpy(&id, bytes, sizeof id);
        if (id != data_id) return false;
        if (length < static_cast<std::size_t>(kRecordSize)) return true;
        OrvexBatteryBalancer160_Data_t record;
        std::memcpy(&record, bytes, sizeof record);
        return stamp_time(record.update_time).has_value();
    };
    // Only a full record has a time; a partial buffer gives none.
    f.taken = [](const unsigned char* bytes, std::size_t length) -> std::optional<std::time_t> {
        if (length != static_cast<std::size_t>(kRecordSize)) return std::nullopt;
        OrvexBatteryBalancer160_Data_t record;
        std::memcpy(&record, bytes, sizeof record);
        return stamp_time(record.update_time);
    };
    return f;
}

std::optional<RecordValues> BalancerView::record_values(const unsigned char* bytes,
                                                        int length) const {
    if (bytes == nullptr || length != kRecordSize) return std::nullopt;
    OrvexBatteryBalancer160_Data_t record;
    std::memcpy(&record, bytes, sizeof record);

    RecordValues out;
    char time_text[record_view::kUpdateTimeTextMax];
    // write_update_time returns the number of characters written, which bounds the assign.
    out.update_time.assign(time_text, record_view::write_update_time(time_text, record.update_time));
    out.group_volts = record_view::group_voltage_volts(record);
    out.current_amperes = record_view::current_amps(record);
    out.ambient1_celsius = record_view::ambient_temp1_degrees(record);
    out.ambient2_celsius = record_view::ambient_temp2_degrees(record);
    // One entry per pass position: index 0 is cell 1.
    out.cells.resize(static_cast<std::size_t>(pass_.cells));
    for (int position = 0; position < pass_.cells; ++position) {
        CellValues& cell = out.cells[static_cast<std::size_t>(position)];
        cell.volts = record_view::cell_voltage_volts(record, position);
        cell.temperature_celsius = record_view::dump_cell_temperature_degrees(record, position);
        cell.resistance_reading = record_view::cell_resistance(record, position);
    }
    return out;
}

// When no branch applies (start test, an empty address output, or another code whose output is not
// 4 bytes), `shown` keeps its default kind.
event::ControlOutput BalancerView::control_output(int code,
                                                  const std::vector<unsigned char>& out) const {
    using Kind = event::ControlOutput::Kind;
    event::ControlOutput shown;
    if (code == control_code::kDumpText) {
        shown.kind = Kind::kText;
        shown.text.assign(out.begin(), out.end());
        shown.legible = legible_dump(shown.text);
    } else if (code == control_code::kDumpAddress) {
        // The address of the device's value dump, in the machine's byte order.
        if (!out.empty()) shown.kind = Kind::kBytes;
    } else if (code != control_code::kStartTest && out.size() == sizeof(int32_t)) {
        // The test's result and every other code: one 32-bit number.
        shown.kind = Kind::kNumber;
        // Read in the machine's byte order, as the device wrote it.
        std::memcpy(&shown.number, out.data(), sizeof shown.number);
    }
    return shown;
}

std::string BalancerView::legible_dump(const std::string& text) const {
    Json::Value dump;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    // Text that is not a JSON object is shown as its first line only, or as nothing when empty.
    if (!Json::parseFromStream(builder, in, &dump, &errors) || !dump.isObject()) {
        return text.empty() ? "" : "\n  " + text.substr(0, text.find('\n'));
    }
    // The device writes Chinese keys as \u escapes and every one of its 240
    // cell positions; a person wants the group and the cells in use, legibly.
    std::string out;
    Json::Value group(Json::objectValue);
    for (const char* key : dump_keys::kGroupMembers) {
        if (dump.isMember(key)) group[key] = dump[key];
    }
    const int cells = pass_.cells;
    // dump.size() counts every member of the dump, so a person sees how much is left out. For
    // example, "cells 1 to 12 of 2000 members".
    out += "; the group and cells 1 to " + std::to_string(cells) + " of " +
           std::to_string(dump.size()) + " members:\n  " + compact_utf8(group);
    // Keys missing from the dump are left out, so a cell with no readings prints as {}.
    for (int n = 1; n <= cells; ++n) {
        Json::Value cell(Json::objectValue);
        for (const char* reading : dump_keys::kCellReadings) {
            const std::string key = dump_keys::cell_key(n, reading);
            if (dump.isMember(key)) cell[key] = dump[key];
        }
        out += "\n  " + compact_utf8(cell);
    }
    return out;
}

bool BalancerView::is_discharge_report(const std::string& url) {
    // A suffix match: any URL ending in the report path counts, whatever host or prefix comes
    // before it.
    const std::string path = kDischargeReportPath;
    return url.size() >= path.size() &&
           url.compare(url.size() - path.size(), path.size(), path) == 0;
}

std::optional<DischargeReading> BalancerView::read_discharge_report(const std::string& body) {
    const auto report = discharge_form::read(body);
    if (!report) return std::nullopt;
    // `discharging` is true only when play equals kDischarging; any other play value reads as not
    // discharging.
    return DischargeReading{report->play, report->play == kDischarging, report->reference_volts};
}

}  // namespace kivhost
