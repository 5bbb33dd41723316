/*
 * Replays the runner's events against the simulator's log and then the history file. The
 * constructor counts faults over every log line; on_event takes events in order, pairs each
 * request with its log line through the RequestMatcher and hands clean answers to the
 * ExpectedRecord, so each publish is compared with the record built from the answers before it.
 * on_stored must follow all events, since the n-th stored record is checked against the n-th
 * publish; finish closes the matcher and fills in its counts. Once the matcher finds another
 * master's line, later events and stored records are ignored.
 */
#include "soak_check.h"

#include <cstring>

#include "modbus/rtu.h"
#include "record_compare.h"

namespace soak {

namespace {

// Mismatch lines kept for printing; later mismatches are only counted.
constexpr std::size_t kMaxDetails = 20;
constexpr int kControlTestPass = 50;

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

// Silence and a request to no module put nothing on the line; every other kind sends a frame,
// which can be late.
bool carries_a_frame(const SimRequest& s) {
    return s.kind != SimRequest::Kind::kSilent && s.kind != SimRequest::Kind::kNoModule;
}

}  // namespace

// matcher_ and device_ are given the moved-in members, not the arguments.
Checker::Checker(Settings settings, std::vector<SimRequest> sim)
    : settings_(std::move(settings)),
      sim_(std::move(sim)),
      matcher_(settings_, sim_),
      device_(settings_) {
    // Faults are counted over the whole log, lines after another master's included, since this
    // runs before any pairing.
    for (const SimRequest& s : sim_) count_fault(s);
}

void Checker::mismatch(const std::string& what) {
    ++summary_.mismatches;
    if (summary_.details.size() < kMaxDetails) summary_.details.push_back(what);
}

// Checked after each matcher call. The first time a foreign line shows, it adds one mismatch and
// puts its explanation first among the details so it leads the output, dropping the last kept
// detail if that goes over the cap.
bool Checker::stopped() {
    if (stopped_) return true;
    const SimRequest* foreign = matcher_.foreign();
    if (foreign == nullptr) return false;
    stopped_ = true;
    ++summary_.mismatches;
    summary_.another_master = true;
    summary_.details.insert(
        summary_.details.begin(),
        "another master on the line: request " + std::to_string(foreign->sequence) +
            " to slave " + std::to_string(foreign->slave) + " (round " +
            std::to_string(foreign->round) + ") was not sent by this runner (" +
            matcher_.foreign_reason() + "); the check stops there");
    if (summary_.details.size() > kMaxDetails) summary_.details.pop_back();
    return true;
}

void Checker::count_fault(const SimRequest& s) {
    auto& f = summary_.faults;
    if (s.kind == SimRequest::Kind::kSilent) {
        const auto kind = settings_.silence_kind.find(s.slave);
        // A silence is counted under the kind --silence gave its address, else as "silence"; with
        // 3=flaky, slave 3's silences count as "flaky".
        ++f[kind == settings_.silence_kind.end() ? "silence" : kind->second];
    }
    if (s.kind == SimRequest::Kind::kException) ++f["exception"];
    if (s.kind == SimRequest::Kind::kWrongEcho) ++f["wrong echo"];
    if (s.bad_crc) ++f["bad CRC"];
    if (s.two_modules) ++f["two modules"];
    if (s.module_baud != 0) ++f["other rate"];
    if (s.kind == SimRequest::Kind::kNoModule) ++f["no module"];
    // Late means a delay at or above the time-out, the same bound the matcher uses for an answer
    // in time.
    if (carries_a_frame(s) && s.delayed_ms >= settings_.response_timeout_ms) ++f["late"];
}

void Checker::on_event(const Json::Value& e) {
    if (stopped()) return;
    const std::string name = e.get("event", "").asString();
    if (name == "round") {
        ++summary_.rounds;
    } else if (name == "control") {
        if (e.get("code", 0).asInt() == kControlTestPass) ++summary_.test_passes;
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

void Checker::on_request(const Json::Value& e) {
    Signature sig;
    sig.slave = e.get("slave", -1).asInt();
    sig.function = e.get("function", -1).asInt();
    sig.reg = e.get("register", -1).asInt();
    // A write is matched by the value it writes, a read by its count; a missing key gives -1.
    sig.field =
        e.get(sig.function == kiv::rtu::kFnWriteSingleRegister ? "value" : "count", -1).asInt();
    // The earlier request got no verdict; the new one replaces it and the matcher hears nothing
    // more of the old one.
    if (on_line_) mismatch("a request was never judged (no answer or timeout event)");
    on_line_ = sig;
    matcher_.sent(sig);
}

void Checker::on_answer(const Json::Value& e) {
    if (!on_line_) {
        mismatch("an answer event without a request on the line");
        return;
    }
    const Signature sig = *on_line_;
    on_line_.reset();
    const SimRequest* line = matcher_.answered(sig);
    // The matcher may have just found a foreign line; reporting the null line as well would count
    // twice.
    if (stopped()) return;
    if (line == nullptr) {
        mismatch("the runner answered a request to slave " + std::to_string(sig.slave) +
                 " that the simulator never read");
        return;
    }
    std::vector<uint16_t> got;
    for (const Json::Value& r : e["registers"]) got.push_back(static_cast<uint16_t>(r.asUInt()));
    const SimRequest& s = *line;
    const std::string at = "request " + std::to_string(s.sequence) + " (slave " +
                           std::to_string(s.slave) + ", round " + std::to_string(s.round) + ")";
    // Anything not clean handed to the device is a mismatch and leaves the expected record as it
    // was.
    const bool clean = carries_a_frame(s) && s.kind != SimRequest::Kind::kException && !s.damaged();
    if (!clean) {
        std::string what = kind_name(s.kind);
        if (s.bad_crc) what += " with a bad CRC";
        if (s.two_modules) what += " collided with a second module's";
        if (s.module_baud != 0) what += " sent at " + std::to_string(s.module_baud) + " baud";
        mismatch(at + ": the runner handed the device " + what);
        return;
    }
    // A delayed answer the runner took all the same (it looked at the line
    // only after the delay had passed) is an answer the device stored.
    if (s.delayed_ms >= settings_.response_timeout_ms) ++summary_.late_taken;
    // Reported, yet the device still takes what it was handed, so later records are judged on
    // that.
    if (got != s.registers) {
        mismatch(at + ": the runner handed over registers the module did not send");
    }
    // From here on the device holds what it was handed.
    device_.take(s, got);
}

void Checker::on_timeout() {
    if (!on_line_) {
        mismatch("a timeout event without a request on the line");
        return;
    }
    const Signature sig = *on_line_;
    on_line_.reset();
    // The device stored nothing, as the runner says.
    matcher_.timed_out(sig);
}

void Checker::on_publish(const Json::Value& e) {
    Published p;
    // Numbered from 1 in publish order, counting malformed publishes too.
    p.where = "published record " + std::to_string(published_.size() + 1);
    // Taken before the event is checked, so a malformed publish still fills its slot with a zeroed
    // got and stored records stay aligned with publishes by index.
    p.expected = device_.record();
    std::memset(&p.got, 0, sizeof p.got);
    const auto got = record_from_hex(e.get("record", "").asString());
    if (e.get("type", 0).asInt() != kRecordDataType || e.get("length", 0).asInt() != kRecordSize ||
        !got) {
        mismatch(p.where + ": not a " + std::to_string(kRecordSize) + "-byte record of type " +
                 std::to_string(kRecordDataType));
        published_.push_back(p);
        return;
    }
    p.got = *got;
    published_.push_back(p);
    ++summary_.published;
    check_record(p.got, p.expected, p.where);
}

void Checker::check_record(const OrvexBatteryBalancer160_Data_t& got,
                           const OrvexBatteryBalancer160_Data_t& want, const std::string& where) {
    // Counted for every record checked, published or stored.
    summary_.fields += kFieldsPerRecord;
    compare_records(got, want, where, settings_, [this](const std::string& m) { mismatch(m); });
}

void Checker::on_stored(const OrvexBatteryBalancer160_Data_t& record) {
    if (stopped()) return;
    // The count rises before the check, so an extra stored record still shows in finish's
    // comparison.
    const std::size_t index = static_cast<std::size_t>(summary_.stored);
    ++summary_.stored;
    if (index >= published_.size()) {
        mismatch("stored record " + std::to_string(index + 1) + " was never published");
        return;
    }
    const std::string where = "stored record " + std::to_string(index + 1);
    check_record(record, published_[index].expected, where);
    // The history takes the record of the round just published, update time
    // included.
    if (std::memcmp(&record, &published_[index].got, sizeof record) != 0) {
        mismatch(where + ": differs from " + published_[index].where);
    }
}

// The request still on the line is passed to the matcher, so one trailing log line for it is not
// taken as another master's. The count comparisons are skipped once stopped, since events and
// records after that were ignored.
Summary Checker::finish() {
    matcher_.finish(on_line_);
    if (!stopped()) {
        if (static_cast<std::size_t>(summary_.stored) != published_.size()) {
            mismatch(std::to_string(published_.size()) + " records published, " +
                     std::to_string(summary_.stored) + " in the history file");
        }
        if (history_events_ != summary_.stored) {
            mismatch(std::to_string(history_events_) + " history events, " +
                     std::to_string(summary_.stored) + " records in the history file");
        }
    }
    summary_.unseen = matcher_.unseen();
    summary_.unheard = matcher_.unheard();
    summary_.unaccounted = matcher_.unaccounted();
    if (const SimRequest* foreign = matcher_.foreign()) {
        summary_.first_unaccounted = foreign->sequence;
    }
    return summary_;
}

}  // namespace soak
