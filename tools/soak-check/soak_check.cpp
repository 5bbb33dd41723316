#include "soak_check.h"

#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "balancer/record_view.h"
#include "balancer/register_map.h"

namespace soak {

namespace {

constexpr std::size_t kMaxDetails = 20;
constexpr int kFnRead = 3;
constexpr int kFnWrite = 6;

// Compared per record: data id, three fields of every cell position, group
// voltage, current and the two ambient temperatures.
constexpr long kFieldsPerRecord = 1 + 3 * kMaxCells + 1 + 3;

std::string volts(float v) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(3) << v << " V";
    return s.str();
}

std::optional<OrvexBatteryBalancer160_Data_t> record_from_hex(const std::string& hex) {
    if (hex.size() != 2 * static_cast<std::size_t>(kRecordSize)) return std::nullopt;
    unsigned char bytes[kRecordSize];
    for (int i = 0; i < kRecordSize; ++i) {
        unsigned value = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = hex[2 * i + k];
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
    std::memcpy(&record, bytes, sizeof record);
    return record;
}

// What the module sent, as the mismatch lines name it.
const char* kind_name(SimRequest::Kind k) {
    switch (k) {
        case SimRequest::Kind::kAnswer: return "an answer";
        case SimRequest::Kind::kEcho: return "an echo";
        case SimRequest::Kind::kWrongEcho: return "a wrong echo";
        case SimRequest::Kind::kSilent: return "silence";
        case SimRequest::Kind::kNoModule: return "a request to no module";
        case SimRequest::Kind::kException: return "an exception answer";
    }
    return "?";
}

bool carries_a_frame(const SimRequest& s) {
    return s.kind != SimRequest::Kind::kSilent && s.kind != SimRequest::Kind::kNoModule;
}

}  // namespace

std::optional<SimRequest> parse_sim_line(const std::string& line) {
    if (line.rfind("req ", 0) != 0) return std::nullopt;
    auto fail = [&](const char* why) -> std::runtime_error {
        return std::runtime_error(std::string("simulator log: ") + why + ": " + line);
    };
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) throw fail("no outcome");

    SimRequest s;
    {
        unsigned long long sequence = 0;
        long long round = 0;
        char field_name[8] = {};
        int used = 0;
        const std::string head = line.substr(0, colon);
        if (std::sscanf(head.c_str(), "req %llu slave=%d fn=%d reg=%d %5[a-z]=%d round=%lld%n",
                        &sequence, &s.slave, &s.function, &s.reg, field_name, &s.field, &round,
                        &used) != 7 ||
            static_cast<std::size_t>(used) != head.size()) {
            throw fail("unreadable request");
        }
        s.sequence = sequence;
        s.round = round;
    }

    std::string rest = line.substr(colon + 2);
    auto take_suffix = [&](const std::string& marker) {
        const std::size_t at = rest.find(marker);
        if (at == std::string::npos) return std::string();
        std::string inside = rest.substr(at + marker.size());
        rest.erase(at);
        return inside;
    };
    const std::string delayed = take_suffix(" (delayed ");
    if (!delayed.empty() && std::sscanf(delayed.c_str(), "%d ms)", &s.delayed_ms) != 1) {
        throw fail("unreadable delay");
    }
    if (rest.size() >= 10 && rest.compare(rest.size() - 10, 10, " (bad crc)") == 0) {
        s.bad_crc = true;
        rest.erase(rest.size() - 10);
    }

    static const std::pair<const char*, SimRequest::Kind> kinds[] = {
        {"wrong echo", SimRequest::Kind::kWrongEcho}, {"echo", SimRequest::Kind::kEcho},
        {"answer", SimRequest::Kind::kAnswer},        {"silent", SimRequest::Kind::kSilent},
        {"no module", SimRequest::Kind::kNoModule},   {"exception", SimRequest::Kind::kException}};
    bool known = false;
    for (const auto& [word, kind] : kinds) {
        const std::size_t n = std::strlen(word);
        if (rest.compare(0, n, word) == 0 && (rest.size() == n || rest[n] == ' ')) {
            s.kind = kind;
            rest.erase(0, n);
            known = true;
            break;
        }
    }
    if (!known) throw fail("unknown outcome");
    std::istringstream numbers(rest);
    long value = 0;
    std::vector<long> values;
    while (numbers >> value) values.push_back(value);
    if (!numbers.eof()) throw fail("unreadable values");
    if (s.kind == SimRequest::Kind::kException) {
        if (values.size() != 1) throw fail("an exception needs its code");
        s.exception_code = static_cast<int>(values[0]);
    } else {
        for (long v : values) {
            if (v < 0 || v > 0xFFFF) throw fail("a register out of range");
            s.registers.push_back(static_cast<uint16_t>(v));
        }
    }
    return s;
}

std::string Summary::line() const {
    std::ostringstream s;
    s << "rounds " << rounds << ", records checked " << published + stored << " (" << published
      << " published, " << stored << " stored), fields checked " << fields << ", mismatches "
      << mismatches << "; requests the simulator never read " << unseen
      << ", in-time answers unheard " << unheard << ", late answers taken " << late_taken
      << "; faults injected:";
    bool first = true;
    for (const auto& [kind, count] : faults) {
        s << (first ? " " : ", ") << kind << ' ' << count;
        first = false;
    }
    s << (first ? " " : ", ") << "test passes " << test_passes;
    return s.str();
}

Checker::Checker(Settings settings, std::vector<SimRequest> sim)
    : settings_(std::move(settings)), sim_(std::move(sim)), cells_(settings_.cells, Registers{}) {
    for (const SimRequest& s : sim_) count_fault(s);
}

void Checker::mismatch(const std::string& what) {
    ++summary_.mismatches;
    if (summary_.details.size() < kMaxDetails) summary_.details.push_back(what);
}

bool Checker::in_time(const SimRequest& s) const {
    return s.delayed_ms < settings_.response_timeout_ms;
}

void Checker::count_fault(const SimRequest& s) {
    auto& f = summary_.faults;
    if (s.kind == SimRequest::Kind::kSilent) {
        const auto kind = settings_.silence_kind.find(s.slave);
        ++f[kind == settings_.silence_kind.end() ? "silence" : kind->second];
    }
    if (s.kind == SimRequest::Kind::kException) ++f["exception"];
    if (s.kind == SimRequest::Kind::kWrongEcho) ++f["wrong echo"];
    if (s.bad_crc) ++f["bad CRC"];
    if (carries_a_frame(s) && !in_time(s)) ++f["late"];
}

void Checker::on_event(const Json::Value& e) {
    const std::string name = e.get("event", "").asString();
    if (name == "round") {
        ++summary_.rounds;
    } else if (name == "control") {
        if (e.get("code", 0).asInt() == 50) ++summary_.test_passes;
    } else if (name == "history") {
        ++history_events_;
    } else if (name == "request") {
        on_request(e);
    } else if (name == "answer") {
        on_answer(e);
    } else if (name == "timeout") {
        on_timeout();
    } else if (name == "publish") {
        on_publish(e);
    }
}

Checker::Signature Checker::signature_of(const SimRequest& s) {
    return {s.slave, s.function, s.reg, s.field};
}

void Checker::on_request(const Json::Value& e) {
    Signature sig;
    sig.slave = e.get("slave", -1).asInt();
    sig.function = e.get("function", -1).asInt();
    sig.reg = e.get("register", -1).asInt();
    sig.field = e.get(sig.function == kFnWrite ? "value" : "count", -1).asInt();
    if (on_line_) mismatch("a request was never judged (no answer or timeout event)");
    on_line_ = sig;
}

const SimRequest* Checker::take_line_for_request() {
    if (next_sim_ < sim_.size() && signature_of(sim_[next_sim_]) == *on_line_) {
        return &sim_[next_sim_++];
    }
    return nullptr;
}

void Checker::on_answer(const Json::Value& e) {
    if (!on_line_) {
        mismatch("an answer event without a request on the line");
        return;
    }
    const Signature sig = *on_line_;
    on_line_.reset();
    const SimRequest* line = take_line_for_request();
    if (line == nullptr && unheard_pair_ && unheard_pair_->first == sig) {
        // The unanswered request before this one vanished unread; the line
        // paired with it was this request's.
        line = unheard_pair_->second;
        --summary_.unheard;
        ++summary_.unseen;
    }
    unheard_pair_.reset();
    std::vector<uint16_t> got;
    for (const Json::Value& r : e["registers"]) got.push_back(static_cast<uint16_t>(r.asUInt()));
    if (line == nullptr) {
        mismatch("the runner answered a request to slave " + std::to_string(sig.slave) +
                 " that the simulator never read");
        return;
    }
    const SimRequest& s = *line;
    const std::string at = "request " + std::to_string(s.sequence) + " (slave " +
                           std::to_string(s.slave) + ", round " + std::to_string(s.round) + ")";
    const bool clean = carries_a_frame(s) && s.kind != SimRequest::Kind::kException && !s.bad_crc;
    if (!clean) {
        std::string what = kind_name(s.kind);
        if (s.bad_crc) what += " with a bad CRC";
        mismatch(at + ": the runner handed the device " + what);
        return;
    }
    // A delayed answer the runner took all the same (it looked at the line
    // only after the delay had passed) is an answer the device stored.
    if (!in_time(s)) ++summary_.late_taken;
    if (got != s.registers) {
        mismatch(at + ": the runner handed over registers the module did not send");
    }
    // Only the reads the driver makes fill the record; from here on the
    // device holds what it was handed.
    if (s.function != kFnRead || got.size() != 3) return;
    const Registers answered{got[0], got[1], got[2]};
    const int position = s.slave - settings_.start_addr;
    if (s.reg == regmap::kCellFirstRegister && s.field == regmap::kCellRegisterCount &&
        position >= 0 && position < settings_.cells) {
        cells_[position] = answered;
    } else if (settings_.tc_addr != 0 && s.slave == settings_.tc_addr &&
               s.reg == regmap::kTcFirstRegister && s.field == regmap::kTcRegisterCount) {
        tc_ = answered;
    }
}

void Checker::on_timeout() {
    if (!on_line_) {
        mismatch("a timeout event without a request on the line");
        return;
    }
    const Signature sig = *on_line_;
    on_line_.reset();
    const SimRequest* line = take_line_for_request();
    if (line == nullptr) {
        ++summary_.unseen;
        return;
    }
    unheard_pair_.reset();
    // The runner judged it unanswered although a good frame went out in time:
    // the simulator or the runner was held up. The device stored nothing, as
    // the runner says; counted so that a run of them shows.
    const SimRequest& s = *line;
    if (carries_a_frame(s) && s.kind != SimRequest::Kind::kException && !s.bad_crc &&
        in_time(s)) {
        ++summary_.unheard;
        unheard_pair_.emplace(sig, line);
    }
}

OrvexBatteryBalancer160_Data_t Checker::expected_record() const {
    OrvexBatteryBalancer160_Data_t r;
    std::memset(&r, 0, sizeof r);
    r.data_id = settings_.data_id;
    int32_t sum = 0;  // as the device sums: signed 32-bit from 0
    for (int i = 0; i < settings_.cells; ++i) {
        r.cell_voltage[i] = cells_[i][0];
        r.cell_temperature[i] = static_cast<int16_t>(cells_[i][1]);  // the 16 bits unchanged
        r.cell_resistance[i] = cells_[i][2];
        sum += cells_[i][0];
    }
    r.group_voltage = static_cast<uint32_t>(sum);
    r.current = tc_[0];
    r.ambient_temp1 = tc_[1];
    r.ambient_temp2 = tc_[2];
    return r;
}

void Checker::on_publish(const Json::Value& e) {
    const std::string where = "published record " + std::to_string(published_.size() + 1);
    const OrvexBatteryBalancer160_Data_t want = expected_record();
    published_.push_back({want, where});
    const auto got = record_from_hex(e.get("record", "").asString());
    if (e.get("type", 0).asInt() != kRecordDataType || e.get("length", 0).asInt() != kRecordSize ||
        !got) {
        mismatch(where + ": not a " + std::to_string(kRecordSize) + "-byte record of type " +
                 std::to_string(kRecordDataType));
        published_records_.emplace_back();
        std::memset(&published_records_.back(), 0, sizeof want);
        return;
    }
    published_records_.push_back(*got);
    ++summary_.published;
    check_record(*got, want, where);
}

void Checker::check_record(const OrvexBatteryBalancer160_Data_t& got,
                           const OrvexBatteryBalancer160_Data_t& want, const std::string& where) {
    summary_.fields += kFieldsPerRecord;
    namespace rv = record_view;
    if (got.data_id != want.data_id) {
        mismatch(where + ": data id " + std::to_string(got.data_id) + ", expected " +
                 std::to_string(want.data_id));
    }
    for (int i = 0; i < kMaxCells; ++i) {
        const std::string cell = where + ": position " + std::to_string(i) + " (slave " +
                                 std::to_string(settings_.start_addr + i) + ")";
        const std::string since = i < settings_.cells ? "" : " (not polled)";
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
    if (got.group_voltage != want.group_voltage) {
        mismatch(where + ": group voltage " + volts(rv::group_voltage_volts(got)) +
                 ", expected the sum " + volts(rv::group_voltage_volts(want)));
    }
    if (got.current != want.current || got.ambient_temp1 != want.ambient_temp1 ||
        got.ambient_temp2 != want.ambient_temp2) {
        mismatch(where + ": current/temperature module " + std::to_string(got.current) + " " +
                 std::to_string(got.ambient_temp1) + " " + std::to_string(got.ambient_temp2) +
                 ", expected " + std::to_string(want.current) + " " +
                 std::to_string(want.ambient_temp1) + " " + std::to_string(want.ambient_temp2));
    }
}

void Checker::on_stored(const OrvexBatteryBalancer160_Data_t& record) {
    const std::size_t index = static_cast<std::size_t>(summary_.stored);
    ++summary_.stored;
    if (index >= published_.size()) {
        mismatch("stored record " + std::to_string(index + 1) + " was never published");
        return;
    }
    const std::string where = "stored record " + std::to_string(index + 1);
    check_record(record, published_[index].record, where);
    // The history takes the record of the round just published, update time
    // included.
    if (std::memcmp(&record, &published_records_[index], sizeof record) != 0) {
        mismatch(where + ": differs from " + published_[index].where);
    }
}

Summary Checker::finish() {
    if (static_cast<std::size_t>(summary_.stored) != published_.size()) {
        mismatch(std::to_string(published_.size()) + " records published, " +
                 std::to_string(summary_.stored) + " in the history file");
    }
    if (history_events_ != summary_.stored) {
        mismatch(std::to_string(history_events_) + " history events, " +
                 std::to_string(summary_.stored) + " records in the history file");
    }
    // Every request the simulator read came from the runner; the runner may
    // stop before judging the last one, never more.
    if (next_sim_ + 1 < sim_.size()) {
        mismatch("the simulator read " + std::to_string(sim_.size() - next_sim_) +
                 " requests the runner's events do not account for, from request " +
                 std::to_string(sim_[next_sim_].sequence));
    }
    return summary_;
}

}  // namespace soak
