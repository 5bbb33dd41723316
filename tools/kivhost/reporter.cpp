/*
 * Turns the runner's steps and the device's host calls into one JSON event per line, each stamped
 * with milliseconds since started_, and, for rounds, controls and alarms, into a readable line as
 * well. It also tracks each round's state. A round opens at the first holding-register read after
 * the previous round closed. The cell slaves and the current/temperature module asked and answered
 * are recorded along the way, and the next publish closes the round with a summary of what went
 * unanswered. Threshold calls pass through alarms_, and any change it returns becomes an alarm
 * event. Saved history records are appended to a file opened once in the constructor.
 */
#include "reporter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <json/json.h>

#include "balancer/record.h"
#include "balancer/register_map.h"

namespace kivhost {

namespace {

constexpr int kFloatDigits = 7;  // significant digits that show a float as it was given

// Fixed notation with three decimals, so 3.2874 becomes "3.287 V".
std::string volts(double v) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(3) << v << " V";
    return s.str();
}

// Without std::fixed the precision counts significant digits, so 3.3f prints as "3.3" rather than
// a long tail of binary noise.
std::string short_float(float v) {
    std::ostringstream s;
    s << std::setprecision(kFloatDigits) << v;
    return s.str();
}

// A cell read is recognised by function and start register only, not by count; its slave number
// tells which cell module was asked.
bool is_cell_read(const ModbusRequest& r) {
    return r.function == rtu::kFnReadHoldingRegisters && r.reg == regmap::kCellFirstRegister;
}

bool is_tc_read(const ModbusRequest& r) {
    return r.function == rtu::kFnReadHoldingRegisters && r.reg == regmap::kTcFirstRegister;
}

Json::Value registers_json(const std::vector<uint16_t>& registers) {
    Json::Value list(Json::arrayValue);
    for (uint16_t r : registers) list.append(r);
    return list;
}

std::string compact_utf8(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, v);
}

}  // namespace

std::string Reporter::readable_dump(const std::string& text) const {
    Json::Value dump;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    // Text that is not a JSON object is shown as its first line only, on an indented line of its
    // own; empty text adds nothing. The result always starts with "; " or a line break, so the
    // caller appends it straight after the byte count.
    if (!Json::parseFromStream(builder, in, &dump, &errors) || !dump.isObject()) {
        return text.empty() ? "" : "\n  " + text.substr(0, text.find('\n'));
    }
    // The device writes Chinese keys as \u escapes and every one of its 240
    // cell positions; a person wants the group and the cells in use, legibly.
    std::string out;
    Json::Value group(Json::objectValue);
    for (const char* key : {"整组电压", "充放电电流", "环境温度1", "环境温度2", "更新时间"}) {
        if (dump.isMember(key)) group[key] = dump[key];
    }
    // Capped at kMaxCells. With layout.number 16, cells 1 to 16 are listed. A key missing from the
    // dump is left out, so a cell may show as {}.
    const int cells = std::min(settings_.layout.number, kMaxCells);
    // dump.size() counts every top-level member of the dump, not just the ones shown.
    out += "; the group and cells 1 to " + std::to_string(cells) + " of " +
           std::to_string(dump.size()) + " members:\n  " + compact_utf8(group);
    for (int n = 1; n <= cells; ++n) {
        Json::Value cell(Json::objectValue);
        for (const char* what : {"电压", "内阻", "温度"}) {
            const std::string key = "电池" + std::to_string(n) + what;
            if (dump.isMember(key)) cell[key] = dump[key];
        }
        out += "\n  " + compact_utf8(cell);
    }
    return out;
}

// Two lowercase hex digits per byte, high nibble first: the byte 0x3A gives "3a". A length of zero
// gives an empty string.
std::string to_hex(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

Reporter::Reporter(ReporterSettings settings)
    : settings_(std::move(settings)), alarms_(settings_.limits) {
    // An empty path means no history file. "ab" appends, so records from earlier runs are kept; a
    // failed open throws, and the Reporter is never built.
    if (!settings_.history_path.empty()) {
        history_ = std::fopen(settings_.history_path.c_str(), "ab");
        if (history_ == nullptr) {
            throw std::runtime_error("cannot open history file " + settings_.history_path + ": " +
                                     std::strerror(errno));
        }
    }
}

Reporter::~Reporter() {
    if (history_ != nullptr) std::fclose(history_);
}

void Reporter::emit(Json::Value event) {
    // Without an events stream nothing is written, though callers still update round state.
    if (settings_.events == nullptr) return;
    event["t"] = static_cast<Json::Int64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started_)
                                              .count());
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // Floats are written with seven significant digits, matching short_float on the human line.
    builder["precision"] = kFloatDigits;
    std::string line = Json::writeString(builder, event);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), settings_.events);
    // Flushed after each line, so a process reading the file sees every event as soon as it
    // happens.
    std::fflush(settings_.events);
}

void Reporter::show(const std::string& line) {
    if (settings_.human == nullptr) return;
    std::fprintf(settings_.human, "%s\n", line.c_str());
    std::fflush(settings_.human);
}

// ---- steps of the runner ----

void Reporter::refresh() {
    Json::Value e;
    e["event"] = "refresh";
    emit(e);
}

void Reporter::request(const ModbusRequest& r) {
    // Only a read opens a round; writes sent outside a round leave it closed. The sets are cleared
    // here so that a summary covers this round alone.
    if (!round_open_ && r.function == rtu::kFnReadHoldingRegisters) {
        round_open_ = true;
        round_started_ = std::chrono::steady_clock::now();
        cells_asked_.clear();
        cells_answered_.clear();
        tc_asked_ = tc_answered_ = false;
    }
    if (is_cell_read(r)) cells_asked_.insert(r.slave);
    if (is_tc_read(r)) tc_asked_ = true;

    Json::Value e;
    e["event"] = "request";
    e["slave"] = r.slave;
    e["function"] = r.function;
    e["register"] = r.reg;
    // Reads carry a register count, and every other function carries the value written.
    if (r.function == rtu::kFnReadHoldingRegisters) {
        e["count"] = r.count;
    } else {
        e["value"] = r.value;
    }
    emit(e);
}

void Reporter::answer(const ModbusRequest& r, const std::vector<uint16_t>& registers) {
    // The round's skipped list is the cell slaves asked minus those recorded here.
    if (is_cell_read(r)) cells_answered_.insert(r.slave);
    if (is_tc_read(r)) tc_answered_ = true;
    Json::Value e;
    e["event"] = "answer";
    e["slave"] = r.slave;
    e["registers"] = registers_json(registers);
    emit(e);
}

void Reporter::no_answer(const ModbusRequest& r, const Exchange& x) {
    Json::Value e;
    e["event"] = "timeout";
    e["slave"] = r.slave;
    e["reason"] = outcome_name(x.outcome);
    if (!x.detail.empty()) e["detail"] = x.detail;
    // The frame is included only when bytes were received, in hex.
    if (!x.frame.empty()) e["frame"] = to_hex(x.frame.data(), x.frame.size());
    emit(e);
}

void Reporter::control(const ControlResult& c) {
    Json::Value e;
    e["event"] = "control";
    e["code"] = c.code;
    e["return"] = c.ret;
    e["result_length"] = c.result_length;
    std::string shown = "control " + std::to_string(c.code) + ": return " + std::to_string(c.ret);
    const auto& out = c.output;
    // 801 returns a text dump, shown in readable form. 803 is shown only as hex in the event. Any
    // other code except 50 whose output is exactly four bytes is read as a native int32.
    // Everything else shows just its return value.
    if (c.code == 801) {
        const std::string text(out.begin(), out.end());
        e["output"] = text;
        shown += ", " + std::to_string(c.result_length) + " bytes" + readable_dump(text);
    } else if (c.code == 803) {
        // The address of the device's value dump, in the machine's byte order.
        if (!out.empty()) e["output"] = to_hex(out.data(), out.size());
    } else if (c.code != 50 && out.size() == sizeof(int32_t)) {
        // memcpy reads the four bytes whatever the buffer's alignment.
        int32_t value = 0;
        std::memcpy(&value, out.data(), sizeof value);
        e["output"] = value;
        shown += ", result " + std::to_string(value);
    }
    emit(e);
    show(shown);
}

void Reporter::control_refused(const std::string& line, const std::string& why) {
    Json::Value e;
    e["event"] = "control_refused";
    e["line"] = line;
    e["reason"] = why;
    emit(e);
    show("control line ignored (" + why + "): " + line);
}

// ---- host calls ----

void Reporter::send_sp(KivVDevice&, int data_type, const void* data, int length, bool delayed) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    Json::Value e;
    e["event"] = "publish";
    e["type"] = data_type;
    e["length"] = length;
    e["delayed"] = delayed;
    // The record is empty for a null pointer or a length of zero or less; a publish always closes
    // the round all the same.
    e["record"] = bytes != nullptr && length > 0 ? to_hex(bytes, static_cast<std::size_t>(length))
                                                 : std::string();
    emit(e);
    round_done(bytes, length);
}

void Reporter::round_done(const unsigned char* bytes, int length) {
    ++rounds_;
    const auto now = std::chrono::steady_clock::now();
    // A publish with no open round, such as one before any read, reports 0 ms.
    const long ms = round_open_ ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        now - round_started_)
                                                        .count())
                                : 0;
    round_open_ = false;

    std::vector<int> skipped;
    for (int slave : cells_asked_) {
        if (cells_answered_.count(slave) == 0) skipped.push_back(slave);
    }
    const bool tc_silent = tc_asked_ && !tc_answered_;

    Json::Value e;
    e["event"] = "round";
    e["number"] = static_cast<Json::Int64>(rounds_);
    e["milliseconds"] = static_cast<Json::Int64>(ms);
    Json::Value skipped_json(Json::arrayValue);
    for (int s : skipped) skipped_json.append(s);
    e["skipped"] = skipped_json;
    if (tc_asked_) e["tc_answered"] = tc_answered_;

    std::ostringstream line;
    line << "round " << rounds_ << " in " << ms << " ms";
    // The record is decoded only when its length is exactly kRecordSize. The group voltage is in
    // millivolts: 52340 is shown as 52.340 V.
    if (bytes != nullptr && length == kRecordSize) {
        OrvexBatteryBalancer160_Data_t record;
        std::memcpy(&record, bytes, sizeof record);
        last_group_voltage_ = static_cast<float>(record.group_voltage) / 1000.0f;
        e["group_voltage"] = last_group_voltage_;
        line << ": group " << volts(record.group_voltage / 1000.0);
        const ChainLayout& chain = settings_.layout;
        if (chain.number > 0) {
            // Both start at cell index 0 and ties keep the earlier cell. They are printed
            // one-based, so index 0 is cell 1.
            int low = 0, high = 0;
            for (int i = 1; i < chain.number; ++i) {
                if (record.cell_voltage[i] < record.cell_voltage[low]) low = i;
                if (record.cell_voltage[i] > record.cell_voltage[high]) high = i;
            }
            line << ", lowest cell " << low + 1 << " " << volts(record.cell_voltage[low] / 1000.0)
                 << ", highest cell " << high + 1 << " "
                 << volts(record.cell_voltage[high] / 1000.0);
        }
        // Current (thousandths) and ambient temperatures (tenths: 253 gives 25.3 C) are shown only
        // when a current/temperature module address is set.
        if (chain.tc_addr != 0) {
            line << ", current " << std::fixed << std::setprecision(3) << record.current / 1000.0
                 << ", ambient " << std::setprecision(1) << record.ambient_temp1 / 10.0 << "/"
                 << record.ambient_temp2 / 10.0 << " C";
        }
    }
    line << "; skipped: ";
    if (skipped.empty() && !tc_silent) line << "none";
    for (std::size_t i = 0; i < skipped.size(); ++i) {
        // Slave to cell: with start_addr 10, slave 12 is cell 3. A slave below the start wraps
        // within one byte: slave 9 gives (255)+1, that is cell 256.
        const int cell = ((skipped[i] - settings_.layout.start_addr) & 0xFF) + 1;
        line << (i ? ", " : "") << "cell " << cell << " (slave " << skipped[i] << ")";
    }
    // The silent current/temperature module is named after any skipped cells, separated by a comma
    // only when there were some.
    if (tc_silent) line << (skipped.empty() ? "" : ", ") << "current/temperature module";
    emit(e);
    show(line.str());
}

void Reporter::save_history(KivVDevice&, const void* data, int length) {
    // Bytes are written and flushed only with an open file and a non-empty record; the event is
    // emitted even for a length of zero.
    if (history_ != nullptr && data != nullptr && length > 0) {
        std::fwrite(data, 1, static_cast<std::size_t>(length), history_);
        std::fflush(history_);
    }
    Json::Value e;
    e["event"] = "history";
    e["length"] = length;
    emit(e);
}

void Reporter::check_threshold(KivVDevice&, const std::string& key, const std::string& name,
                               float value, int index) {
    Json::Value e;
    e["event"] = "check_threshold";
    e["key"] = key;
    e["name"] = name;
    e["value"] = value;
    e["index"] = index;
    emit(e);
    // When alarms_ returns a change, it is reported through alarm() as an event and a readable
    // line.
    if (auto change = alarms_.check(key, name, value)) alarm(*change);
}

void Reporter::check_threshold_bool(KivVDevice&, int level, const std::string& id,
                                    const std::string& id2, const std::string& name,
                                    const std::string& name2, bool condition, uint16_t count) {
    Json::Value e;
    e["event"] = "check_threshold_bool";
    e["level"] = level;
    e["id"] = id;
    e["id2"] = id2;
    e["name"] = name;
    e["name2"] = name2;
    e["condition"] = condition;
    e["count"] = count;
    emit(e);
    if (auto change = alarms_.check_bool(level, id, name, condition)) alarm(*change);
}

void Reporter::alarm(const AlarmChange& c) {
    Json::Value e;
    e["event"] = "alarm";
    e["state"] = c.raised ? "raised" : "cleared";
    e["id"] = c.id;
    e["name"] = c.name;
    std::ostringstream line;
    line << "alarm " << (c.raised ? "raised" : "cleared") << ": " << c.id << " " << c.name;
    // A value means a numeric limit: a bound of "min" prints as a minimum, anything else as a
    // maximum. Otherwise it is a level alarm. It is shown with the group voltage of the last
    // decoded record, which is 0 V before any.
    if (c.value) {
        e["value"] = *c.value;
        e["bound"] = c.bound;
        e["limit"] = c.limit;
        line << ", value " << short_float(*c.value) << (c.bound == "min" ? ", minimum " : ", maximum ")
             << short_float(c.limit);
    } else {
        e["level"] = c.level;
        line << ", level " << c.level << " (group voltage " << volts(last_group_voltage_) << ")";
    }
    emit(e);
    show(line.str());
}

bool Reporter::batch_check(KivVDevice&, const std::vector<rule_value>& rules) {
    // The stand-in host keeps no batch rules of its own, so none can fire.
    Json::Value e;
    e["event"] = "batch_check";
    e["rules"] = static_cast<Json::UInt64>(rules.size());
    e["result"] = false;
    emit(e);
    // Always false; only the number of rules passed is reported.
    return false;
}

void Reporter::reset(KivVDevice&) {
    Json::Value e;
    e["event"] = "reset";
    emit(e);
}

void Reporter::open_port(KivVDevice&) {
    Json::Value e;
    e["event"] = "open_port";
    emit(e);
}

}  // namespace kivhost
