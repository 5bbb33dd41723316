#pragma once

// Checks a run of the runner against the simulator it polled: every record
// the device published or stored must hold exactly what the modules answered
// and the device took, and nothing else. Three inputs, each in the order it
// was written: the simulator's log (one line per request and its answer),
// the runner's events (JSON Lines) and the runner's history file.
//
// The two sides are tied together by the requests: the runner sends one at a
// time and the simulator logs each one it reads, in order. A request can
// vanish unread: when the simulator is held up past the response time-out,
// the runner's flush before its next request discards the bytes still on
// the line. So the log is the runner's requests with some left out, and a
// request the simulator never saw must have gone unanswered. What the device
// stored is decided by the runner's judgement ("answer" or "timeout"),
// because an answer that came after the runner gave up (and was flushed
// before its next request) never reached the device; the values come from
// the simulator's log.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "balancer/record.h"

namespace soak {

// One request as the simulator logged it.
struct SimRequest {
    enum class Kind { kAnswer, kEcho, kWrongEcho, kSilent, kNoModule, kException };

    uint64_t sequence = 0;
    int slave = 0;
    int function = 0;
    int reg = 0;
    int field = 0;  // the count of a read, the value of a write
    int64_t round = 0;
    Kind kind = Kind::kSilent;
    std::vector<uint16_t> registers;  // read registers, or the echoed value
    int exception_code = 0;
    bool bad_crc = false;
    int delayed_ms = 0;  // the module's own delay before the answer
};

// Reads one line of the simulator's log. nullopt for lines that are not a
// request ("garbage ..."); throws std::runtime_error for a request line it
// cannot read.
std::optional<SimRequest> parse_sim_line(const std::string& line);

struct Settings {
    uint32_t data_id = 1;
    int start_addr = 1;
    int cells = 0;                // the driver's "number"
    int tc_addr = 0;              // 0: no current/temperature module
    int response_timeout_ms = 0;  // an answer delayed this long is late
    // What a silence of the module at this address stands for in the fault
    // counts (a silent module, a module answering every other time, ...).
    std::map<int, std::string> silence_kind;
};

struct Summary {
    long rounds = 0;
    long published = 0;        // records checked from "publish" events
    long stored = 0;           // records checked from the history file
    long fields = 0;           // fields compared, over all those records
    long mismatches = 0;
    long unheard = 0;          // in-time answers the runner still judged unanswered
    long unseen = 0;           // requests the simulator never read (flushed unread)
    long late_taken = 0;       // delayed answers the runner was slower than, and took
    long test_passes = 0;      // control code 50 requests
    std::map<std::string, long> faults;  // faults the simulator injected, by kind
    std::vector<std::string> details;    // the first mismatches, one line each

    // "rounds 20, records checked 40 (20 published, 20 stored), ..."
    std::string line() const;
};

class Checker {
public:
    explicit Checker(Settings settings, std::vector<SimRequest> sim);

    // The runner's events, one parsed line at a time, in order.
    void on_event(const Json::Value& event);
    // The history file's records, in order, after the last event.
    void on_stored(const OrvexBatteryBalancer160_Data_t& record);
    // Ends the check: history and log lengths are compared here.
    Summary finish();

private:
    // A module's three registers as last taken by the device; 0 before any.
    using Registers = std::array<uint16_t, 3>;
    struct Expected {
        OrvexBatteryBalancer160_Data_t record;
        std::string where;
    };

    void mismatch(const std::string& what);
    bool in_time(const SimRequest& s) const;
    void count_fault(const SimRequest& s);
    struct Signature {
        int slave = 0, function = 0, reg = 0, field = 0;
        bool operator==(const Signature& o) const {
            return slave == o.slave && function == o.function && reg == o.reg && field == o.field;
        }
    };
    static Signature signature_of(const SimRequest& s);
    void on_request(const Json::Value& e);
    // The simulator's line for the request on the line, if it read it.
    const SimRequest* take_line_for_request();
    void on_answer(const Json::Value& e);
    void on_timeout();
    void on_publish(const Json::Value& e);
    // Compares every field with the expected record; counts them.
    void check_record(const OrvexBatteryBalancer160_Data_t& got,
                      const OrvexBatteryBalancer160_Data_t& want, const std::string& where);
    OrvexBatteryBalancer160_Data_t expected_record() const;

    Settings settings_;
    std::vector<SimRequest> sim_;
    std::size_t next_sim_ = 0;
    std::optional<Signature> on_line_;  // the request on the line, until judged
    // The latest request that went unanswered although the line paired with
    // it carried a good answer. If the next request is the same and answered
    // with no line of its own, the first one is the request that vanished and
    // the line is the second one's.
    std::optional<std::pair<Signature, const SimRequest*>> unheard_pair_;
    std::vector<Registers> cells_;
    Registers tc_{};
    std::vector<Expected> published_;  // what each stored record must be
    std::vector<OrvexBatteryBalancer160_Data_t> published_records_;
    long history_events_ = 0;
    Summary summary_;
};

}  // namespace soak
