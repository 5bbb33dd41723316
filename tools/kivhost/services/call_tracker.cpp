/*
 * Keeps, under one mutex, the plug-in call the device thread is in and when it began, any HTTP
 * post under way, and the last round published whose record is not yet stored. where and unstored
 * turn these into sentences with ages for any reading thread. Scope marks a call for as long as it
 * lives. on_event matches published rounds against history stores.
 */
#include "services/call_tracker.h"

namespace kivhost {

namespace {

std::string seconds_ago(CallTracker::Clock::duration d) {
    // duration_cast truncates, so 41.9 s prints as "41 s".
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

CallTracker::Scope::Scope(CallTracker* tracker, std::string call) : tracker_(tracker) {
    // A null tracker makes the scope do nothing, so callers need no branch.
    if (tracker_ == nullptr) return;
    std::lock_guard<std::mutex> lock(tracker_->mutex_);
    tracker_->call_ = std::move(call);
    tracker_->call_since_ = Clock::now();
}

CallTracker::Scope::~Scope() {
    if (tracker_ == nullptr) return;
    std::lock_guard<std::mutex> lock(tracker_->mutex_);
    // Only the name is cleared; where reads call_since_ only while a name is set.
    tracker_->call_.clear();
}

void CallTracker::posting(std::string url) {
    std::lock_guard<std::mutex> lock(mutex_);
    post_url_ = std::move(url);
    post_since_ = Clock::now();
}

void CallTracker::posted() {
    std::lock_guard<std::mutex> lock(mutex_);
    post_url_.clear();
}

void CallTracker::on_event(const Event& e) {
    // The round closes right after its record's publication; the history
    // store, when the device asks for it, follows its threshold checks.
    if (const auto* round = std::get_if<event::Round>(&e.body)) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A later Round before any History overwrites this, so only the newest unstored round is
        // named.
        unstored_round_ = round->number;
        unstored_since_ = Clock::now();
    } else if (std::holds_alternative<event::History>(e.body)) {
        std::lock_guard<std::mutex> lock(mutex_);
        unstored_round_.reset();
    }
}

std::string CallTracker::where(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Outside a call, a post under way is not mentioned.
    if (call_.empty()) return "outside the plug-in";
    std::string text = "in the plug-in's " + call_ + " for " + seconds_ago(now - call_since_);
    if (!post_url_.empty()) {
        text += ", posting to " + post_url_ + " for " + seconds_ago(now - post_since_);
    }
    return text;
}

std::optional<std::string> CallTracker::unstored(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!unstored_round_) return std::nullopt;
    return "the record of round " + std::to_string(*unstored_round_) + ", published " +
           seconds_ago(now - unstored_since_) + " ago, was never stored in the history";
}

}  // namespace kivhost
