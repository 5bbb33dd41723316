#pragma once

// Checks a run of the runner against the simulator it polled: every record
// the device published or stored must hold exactly what the modules answered
// and the device took, and nothing else. Three inputs, each in the order it
// was written: the simulator's log (one line per request and its answer,
// tools/cellchain-sim/request_log.h), the runner's events (JSON Lines) and
// the runner's history file.
//
// The two sides are tied together by the requests (request_matching.h). What
// the device stored is decided by the runner's judgement ("answer" or
// "timeout"), because an answer that came after the runner gave up (and was
// flushed before its next request) never reached the device; the values come
// from the simulator's log. A request in the log that this runner did not
// send means another master was on the line: that is reported first, and the
// check ends there, since everything after it is out of step.

#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "balancer/record.h"
#include "expected_record.h"
#include "request_matching.h"
#include "settings.h"
#include "summary.h"

namespace soak {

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
    struct Published {
        OrvexBatteryBalancer160_Data_t expected;
        OrvexBatteryBalancer160_Data_t got;  // zero when the event held no record
        std::string where;
    };

    void mismatch(const std::string& what);
    // Once the matcher has found another master's request: reported first,
    // and nothing more is checked.
    bool stopped();
    void count_fault(const SimRequest& s);
    void on_request(const Json::Value& e);
    void on_answer(const Json::Value& e);
    void on_timeout();
    void on_publish(const Json::Value& e);
    // Compares every field with the expected record; counts them.
    void check_record(const OrvexBatteryBalancer160_Data_t& got,
                      const OrvexBatteryBalancer160_Data_t& want, const std::string& where);

    Settings settings_;
    std::vector<SimRequest> sim_;
    RequestMatcher matcher_;
    ExpectedRecord device_;
    std::optional<Signature> on_line_;  // the request on the line, until judged
    std::vector<Published> published_;
    long history_events_ = 0;
    bool stopped_ = false;
    Summary summary_;
};

}  // namespace soak
