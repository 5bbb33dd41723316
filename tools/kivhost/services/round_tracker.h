#pragma once

// Follows the rounds of one device on the line: which modules a round asked
// and which answered, and how long it took. A round opens with its first read
// on the line and closes when the device publishes its record. The time the
// line was down within a round is told apart, since it says nothing of how
// long the modules take.

#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include "balancer_view/balancer_view.h"
#include "services/events.h"

namespace kivhost {

class RoundTracker final : public EventSink {
public:
    using Clock = std::chrono::steady_clock;

    explicit RoundTracker(const BalancerView& view,
                          std::function<Clock::time_point()> now = Clock::now)
        : view_(view), now_(std::move(now)) {}

    // Takes the device's requests and answers, and the line's downs and ups.
    void on_event(const Event& event) override;

    // Closes the round under way on the publication of its record.
    event::Round close(const unsigned char* record, int length);

private:
    // Adds the time the line has been down within the open round, up to now.
    void count_down_time(Clock::time_point now);

    const BalancerView& view_;
    std::function<Clock::time_point()> now_;
    long rounds_ = 0;
    bool open_ = false;
    Clock::time_point started_;
    std::set<int> cells_asked_, cells_answered_;
    std::set<int> ever_answered_;  // cell modules that have answered at least once
    bool tc_asked_ = false, tc_answered_ = false;
    std::optional<Clock::time_point> down_since_;  // the line's, while it is down
    Clock::duration down_in_round_{};
};

}  // namespace kivhost
