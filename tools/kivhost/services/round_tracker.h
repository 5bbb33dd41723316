#pragma once

// Follows the rounds of one device on the line: which modules a round asked
// and which answered, and how long it took. A round opens with its first read
// on the line and closes when the device publishes its record.

#include <chrono>
#include <set>

#include "balancer_view/balancer_view.h"
#include "services/events.h"

namespace kivhost {

class RoundTracker final : public EventSink {
public:
    explicit RoundTracker(const BalancerView& view) : view_(view) {}

    // Takes the device's requests and answers.
    void on_event(const Event& event) override;

    // Closes the round under way on the publication of its record.
    event::Round close(const unsigned char* record, int length);

private:
    const BalancerView& view_;
    long rounds_ = 0;
    bool open_ = false;
    std::chrono::steady_clock::time_point started_;
    std::set<int> cells_asked_, cells_answered_;
    std::set<int> ever_answered_;  // cell modules that have answered at least once
    bool tc_asked_ = false, tc_answered_ = false;
};

}  // namespace kivhost
