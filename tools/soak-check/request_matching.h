#pragma once

// Pairs the runner's requests with the lines of the simulator's log.
//
// The runner sends one request at a time and the simulator logs each one it
// reads, in order. A request can vanish unread: when the simulator is held
// up past the response time-out, the runner's flush before its next request
// discards the bytes still on the line. So the log is the runner's requests
// with some left out, and a request the simulator never saw must have gone
// unanswered.
//
// A line that none of the runner's requests accounts for was put on the line
// by another master (a runner left from an earlier run, polling the same
// terminal). It is the first such line when: its slave is one this runner
// never polls; or it stands where the line of a request the runner got an
// answer to must be; or it stands just before the line of a request the
// runner gave up on and the runner's next request is not its either; or it
// is left over after the runner's last request. Once one is found, nothing
// more is paired: the log is out of step from there.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings.h"

namespace soak {

// A request in the terms both the runner's events and the log give.
struct Signature {
    int slave = 0, function = 0, reg = 0, field = 0;

    static Signature of(const SimRequest& s) { return {s.slave, s.function, s.reg, s.field}; }
    bool operator==(const Signature& o) const {
        return slave == o.slave && function == o.function && reg == o.reg && field == o.field;
    }
};

class RequestMatcher {
public:
    RequestMatcher(const Settings& settings, const std::vector<SimRequest>& log);

    // The runner put `request` on the line.
    void sent(const Signature& request);
    // The runner took an answer to `request`: the log line of the request,
    // or nullptr if the simulator never read it (or another master showed).
    const SimRequest* answered(const Signature& request);
    // The runner gave up on `request`: its log line if the simulator read it.
    const SimRequest* timed_out(const Signature& request);
    // The runner's events are over; `unjudged` is the request it sent last
    // and never judged, if any.
    void finish(const std::optional<Signature>& unjudged);

    // The first line another master put on the line, once found.
    const SimRequest* foreign() const { return foreign_ ? &log_[*foreign_] : nullptr; }
    // Why that line is not this runner's ("slave 5 is not one this runner polls").
    const std::string& foreign_reason() const { return foreign_reason_; }
    // Log lines no request accounts for: from the foreign line to the end.
    long unaccounted() const;

    long unseen() const { return unseen_; }
    long unheard() const { return unheard_; }

private:
    // The next line if it is `request`'s, taken.
    const SimRequest* take(const Signature& request);
    bool stopped() const { return foreign_.has_value(); }
    void found_foreign(std::size_t index, std::string reason);
    // The next line is to a slave this runner never polls.
    bool next_is_foreign_slave();
    bool good_in_time(const SimRequest& s) const;

    const Settings& settings_;
    const std::vector<SimRequest>& log_;
    std::size_t next_ = 0;
    // The latest request that went unanswered although the line paired with
    // it carried a good answer. If the next request is the same and answered
    // with no line of its own, the first one is the request that vanished and
    // the line is the second one's.
    std::optional<std::pair<Signature, const SimRequest*>> unheard_pair_;
    // A request the runner gave up on whose line is the one after the next:
    // either the next line is the runner's next request (this one vanished
    // unread) or another master's. The runner's next request tells.
    std::optional<Signature> suspect_;
    std::optional<std::size_t> foreign_;
    std::string foreign_reason_;
    long unseen_ = 0;
    long unheard_ = 0;
};

}  // namespace soak
