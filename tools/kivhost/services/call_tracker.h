#pragma once

// Where a device's thread is inside the plug-in, and the record it has
// published but not yet stored: what a stop that cannot wait for the thread
// (a discharge report post that hangs for its whole time limit) says of it.
// The device's thread writes; any thread may read.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "services/events.h"

namespace kivhost {

class CallTracker final : public EventSink {
public:
    using Clock = std::chrono::steady_clock;

    // Marks a plug-in call for as long as it lives; a null tracker marks none.
    class Scope {
    public:
        Scope(CallTracker* tracker, std::string call);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CallTracker* tracker_;
    };

    // An HTTP post the plug-in makes from within its call (post_watch.h).
    void posting(std::string url);
    void posted();

    // Takes the rounds published and the records stored.
    void on_event(const Event& event) override;

    // One line of where the thread is, e.g. "in the plug-in's RefreshStatus
    // for 41 s, posting to http://...: for 41 s"; "outside the plug-in" when
    // it is in no call.
    std::string where(Clock::time_point now) const;
    // "the record of round 3, published 41 s ago, was never stored in the
    // history"; nullopt when every published record was stored.
    std::optional<std::string> unstored(Clock::time_point now) const;

private:
    mutable std::mutex mutex_;
    std::string call_;  // empty: in no call
    Clock::time_point call_since_;
    std::string post_url_;  // empty: no post under way
    Clock::time_point post_since_;
    std::optional<long> unstored_round_;
    Clock::time_point unstored_since_;
};

}  // namespace kivhost
