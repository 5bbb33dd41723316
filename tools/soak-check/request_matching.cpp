#include "request_matching.h"

namespace soak {

RequestMatcher::RequestMatcher(const Settings& settings, const std::vector<SimRequest>& log)
    : settings_(settings), log_(log) {}

const SimRequest* RequestMatcher::take(const Signature& request) {
    if (next_ < log_.size() && Signature::of(log_[next_]) == request) return &log_[next_++];
    return nullptr;
}

void RequestMatcher::found_foreign(std::size_t index, std::string reason) {
    foreign_ = index;
    foreign_reason_ = std::move(reason);
}

bool RequestMatcher::next_is_foreign_slave() {
    if (next_ >= log_.size() || settings_.polls(log_[next_].slave)) return false;
    found_foreign(next_,
                  "slave " + std::to_string(log_[next_].slave) + " is not one this runner polls");
    return true;
}

bool RequestMatcher::good_in_time(const SimRequest& s) const {
    return (s.kind == SimRequest::Kind::kAnswer || s.kind == SimRequest::Kind::kEcho ||
            s.kind == SimRequest::Kind::kWrongEcho) &&
           !s.damaged() && s.delayed_ms < settings_.response_timeout_ms;
}

void RequestMatcher::sent(const Signature& request) {
    if (stopped() || !suspect_) return;
    suspect_.reset();
    if (Signature::of(log_[next_]) == request) {
        ++unseen_;  // the request given up on vanished unread; the line is this one's
    } else {
        found_foreign(next_, "out of this runner's turn");
    }
}

const SimRequest* RequestMatcher::answered(const Signature& request) {
    if (stopped() || next_is_foreign_slave()) return nullptr;
    const SimRequest* line = take(request);
    if (line == nullptr && unheard_pair_ && unheard_pair_->first == request) {
        // The unanswered request before this one vanished unread; the line
        // paired with it was this request's.
        line = unheard_pair_->second;
        --unheard_;
        ++unseen_;
    }
    unheard_pair_.reset();
    // The simulator read this request, so its line can only stand behind
    // one the runner did not send.
    if (line == nullptr && next_ < log_.size()) found_foreign(next_, "out of this runner's turn");
    return line;
}

const SimRequest* RequestMatcher::timed_out(const Signature& request) {
    if (stopped() || next_is_foreign_slave()) return nullptr;
    const SimRequest* line = take(request);
    if (line == nullptr) {
        if (next_ + 1 < log_.size() && Signature::of(log_[next_ + 1]) == request) {
            suspect_ = request;
        } else {
            ++unseen_;
        }
        return nullptr;
    }
    unheard_pair_.reset();
    // The runner judged it unanswered although a good frame went out in time:
    // the simulator or the runner was held up. Counted so that a run of them
    // shows.
    if (good_in_time(*line)) {
        ++unheard_;
        unheard_pair_.emplace(request, line);
    }
    return line;
}

void RequestMatcher::finish(const std::optional<Signature>& unjudged) {
    if (stopped()) return;
    if (suspect_) {
        found_foreign(next_, "out of this runner's turn");
        return;
    }
    if (next_is_foreign_slave()) return;
    // The runner may stop before judging its last request, never more.
    std::size_t end = next_;
    if (end < log_.size() && unjudged && Signature::of(log_[end]) == *unjudged) ++end;
    if (end < log_.size()) found_foreign(end, "after this runner's last request");
}

long RequestMatcher::unaccounted() const {
    return foreign_ ? static_cast<long>(log_.size() - *foreign_) : 0;
}

}  // namespace soak
