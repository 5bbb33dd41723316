#include "services/sinks.h"

#include <iomanip>
#include <sstream>

#include <json/json.h>

namespace kivhost {

namespace {

constexpr int kFloatDigits = 7;  // significant digits that show a float as it was given

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string volts(double v) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(3) << v << " V";
    return s.str();
}

std::string short_float(float v) {
    std::ostringstream s;
    s << std::setprecision(kFloatDigits) << v;
    return s.str();
}

// An event of that name, its fields to be added.
Json::Value named(const char* name) {
    Json::Value j;
    j["event"] = name;
    return j;
}

Json::Value json_of(const event::Request& e) {
    const ModbusRequest& r = e.request;
    Json::Value j = named("request");
    j["slave"] = r.slave;
    j["function"] = r.function;
    j["register"] = r.reg;
    if (r.function == rtu::kFnReadHoldingRegisters) {
        j["count"] = r.count;
    } else {
        j["value"] = r.value;
    }
    return j;
}

Json::Value json_of(const event::Answer& e) {
    Json::Value j = named("answer");
    j["slave"] = e.request.slave;
    Json::Value list(Json::arrayValue);
    for (uint16_t r : e.registers) list.append(r);
    j["registers"] = list;
    return j;
}

Json::Value json_of(const event::NoAnswer& e) {
    const Exchange& x = e.exchange;
    Json::Value j = named("timeout");
    j["slave"] = e.request.slave;
    j["reason"] = rtu::outcome_name(x.outcome);
    if (!x.detail.empty()) j["detail"] = x.detail;
    if (!x.frame.empty()) j["frame"] = to_hex(x.frame.data(), x.frame.size());
    return j;
}

Json::Value json_of(const event::Publish& e) {
    Json::Value j = named("publish");
    j["type"] = e.type;
    j["length"] = e.length;
    j["delayed"] = e.delayed;
    j["record"] = to_hex(e.record.data(), e.record.size());
    return j;
}

Json::Value json_of(const event::Round& e) {
    Json::Value j = named("round");
    j["number"] = static_cast<Json::Int64>(e.number);
    j["milliseconds"] = static_cast<Json::Int64>(e.milliseconds);
    Json::Value skipped(Json::arrayValue);
    for (const auto& s : e.skipped) skipped.append(s.slave);
    j["skipped"] = skipped;
    if (e.tc_asked) j["tc_answered"] = e.tc_answered;
    if (e.readings) j["group_voltage"] = e.readings->group_voltage;
    return j;
}

Json::Value json_of(const event::CheckThreshold& e) {
    Json::Value j = named("check_threshold");
    j["key"] = e.key;
    j["name"] = e.name;
    j["value"] = e.value;
    j["index"] = e.index;
    return j;
}

Json::Value json_of(const event::CheckThresholdBool& e) {
    Json::Value j = named("check_threshold_bool");
    j["level"] = e.level;
    j["id"] = e.id;
    j["id2"] = e.id2;
    j["name"] = e.name;
    j["name2"] = e.name2;
    j["condition"] = e.condition;
    j["count"] = e.count;
    return j;
}

Json::Value json_of(const event::Alarm& e) {
    const AlarmChange& c = e.change;
    Json::Value j = named("alarm");
    j["state"] = c.raised ? "raised" : "cleared";
    j["id"] = c.id;
    j["name"] = c.name;
    if (c.value) {
        j["value"] = *c.value;
        j["bound"] = c.bound;
        j["limit"] = c.limit;
    } else {
        j["level"] = c.level;
    }
    return j;
}

Json::Value json_of(const event::BatchCheck& e) {
    Json::Value j = named("batch_check");
    j["rules"] = static_cast<Json::UInt64>(e.rules);
    j["result"] = e.result;
    return j;
}

Json::Value json_of(const event::History& e) {
    Json::Value j = named("history");
    j["length"] = e.length;
    return j;
}

Json::Value json_of(const event::Control& e) {
    using Kind = event::ControlOutput::Kind;
    Json::Value j = named("control");
    j["code"] = e.code;
    j["return"] = e.ret;
    j["result_length"] = e.result_length;
    switch (e.shown.kind) {
        case Kind::kText: j["output"] = e.shown.text; break;
        case Kind::kBytes: j["output"] = to_hex(e.output.data(), e.output.size()); break;
        case Kind::kNumber: j["output"] = e.shown.number; break;
        case Kind::kNone: break;
    }
    return j;
}

Json::Value json_of(const event::ControlRefused& e) {
    Json::Value j = named("control_refused");
    j["line"] = e.line;
    j["reason"] = e.reason;
    return j;
}

Json::Value json_of(const event::LineDown& e) {
    Json::Value j = named("line_down");
    j["reason"] = e.reason;
    j["retry_ms"] = static_cast<Json::Int64>(e.retry_in.count());
    return j;
}

std::string round_line(const event::Round& e) {
    std::ostringstream line;
    line << "round " << e.number << " in " << e.milliseconds << " ms";
    if (e.readings) {
        const event::Readings& r = *e.readings;
        line << ": group " << volts(r.group_voltage);
        if (r.lowest) {
            line << ", lowest cell " << r.lowest->cell << " " << volts(r.lowest->volts)
                 << ", highest cell " << r.highest->cell << " " << volts(r.highest->volts);
        }
        if (r.has_tc) {
            line << ", current " << std::fixed << std::setprecision(3) << r.current
                 << ", ambient " << std::setprecision(1) << r.ambient1 << "/" << r.ambient2
                 << " C";
        }
    }
    const bool tc_silent = e.tc_asked && !e.tc_answered;
    line << "; skipped: ";
    if (e.skipped.empty() && !tc_silent) line << "none";
    for (std::size_t i = 0; i < e.skipped.size(); ++i) {
        line << (i ? ", " : "") << "cell " << e.skipped[i].cell << " (slave "
             << e.skipped[i].slave << ")";
    }
    if (tc_silent) line << (e.skipped.empty() ? "" : ", ") << "current/temperature module";
    return line.str();
}

std::string alarm_line(const AlarmChange& c, float group_voltage) {
    std::ostringstream line;
    line << "alarm " << (c.raised ? "raised" : "cleared") << ": " << c.id << " " << c.name;
    if (c.value) {
        line << ", value " << short_float(*c.value)
             << (c.bound == "min" ? ", minimum " : ", maximum ") << short_float(c.limit);
    } else {
        line << ", level " << c.level << " (group voltage " << volts(group_voltage) << ")";
    }
    return line.str();
}

std::string control_line(const event::Control& e) {
    using Kind = event::ControlOutput::Kind;
    std::string shown = "control " + std::to_string(e.code) + ": return " + std::to_string(e.ret);
    if (e.shown.kind == Kind::kText) {
        shown += ", " + std::to_string(e.result_length) + " bytes" + e.shown.legible;
    } else if (e.shown.kind == Kind::kNumber) {
        shown += ", result " + std::to_string(e.shown.number);
    }
    return shown;
}

}  // namespace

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

void JsonLinesSink::on_event(const Event& e) {
    if (out_ == nullptr) return;
    Json::Value j = std::visit(
        Overloaded{[](const event::Refresh&) { return named("refresh"); },
                   [](const event::Reset&) { return named("reset"); },
                   [](const event::OpenPort&) { return named("open_port"); },
                   [](const event::LineUp&) { return named("line_up"); },
                   [](const auto& body) { return json_of(body); }},
        e.body);
    if (e.data_id) j["data_id"] = *e.data_id;
    j["t"] = static_cast<Json::Int64>(e.t.count());
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    builder["precision"] = kFloatDigits;
    std::string line = Json::writeString(builder, j);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

void ConsoleSink::show(const std::string& line) {
    if (out_ == nullptr) return;
    std::fprintf(out_, "%s%s\n", prefix_.c_str(), line.c_str());
    std::fflush(out_);
}

void ConsoleSink::on_event(const Event& e) {
    if (const auto* round = std::get_if<event::Round>(&e.body)) {
        if (round->readings) last_group_voltage_ = round->readings->group_voltage;
        show(round_line(*round));
    } else if (const auto* alarm = std::get_if<event::Alarm>(&e.body)) {
        show(alarm_line(alarm->change, last_group_voltage_));
    } else if (const auto* control = std::get_if<event::Control>(&e.body)) {
        show(control_line(*control));
    } else if (const auto* refused = std::get_if<event::ControlRefused>(&e.body)) {
        show("control line ignored (" + refused->reason + "): " + refused->line);
    } else if (const auto* down = std::get_if<event::LineDown>(&e.body)) {
        std::ostringstream line;
        line << down->reason << "; trying again in " << std::setprecision(3)
             << down->retry_in.count() / 1000.0 << " s";
        show(line.str());
    } else if (std::holds_alternative<event::LineUp>(e.body)) {
        show("serial port open again");
    }
}

}  // namespace kivhost
