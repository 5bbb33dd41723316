#pragma once

// Which records were taken on float after full, by the estimator the runner
// uses (one definition of "full" for both): ohmic values and float offsets
// are trended on float only, after a full recharge; read during a discharge
// or at partial charge they rise with the depth of discharge.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "estimator.h"
#include "history_set.h"
#include "timeline.h"

namespace balancer_history {

struct FloatSpans {
    // Records on float after full, as [first, last] indexes in the set.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    // Records neither in a discharge nor in its recharge (on float, or not
    // yet known at the start): what a baseline day may take.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rest;
    std::optional<std::int64_t> last_discharge;  // update time of the last discharge's start
    battery_estimator::Estimate final;           // after the last record
    std::int64_t full_hold_s = battery_estimator::kDefaultFullHoldS;
    bool ever_full() const { return !spans.empty(); }
};

// The estimator replayed over `set` (effective times from `timeline`).
// False and `error` on a read error.
bool find_float_spans(const HistorySet& set, const Timeline& timeline,
                      const battery_estimator::Settings& settings, FloatSpans& out, std::string& error);

// Walks FloatSpans by record index, in stored order.
class FloatCursor {
public:
    explicit FloatCursor(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans) : spans_(spans) {}
    bool inside(std::uint64_t index) {
        while (next_ < spans_.size() && spans_[next_].second < index) ++next_;
        return next_ < spans_.size() && spans_[next_].first <= index;
    }

private:
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans_;
    std::size_t next_ = 0;
};

// "full again after about 2.0 h at float" (with the recharge still to do,
// when it was recharging at the end).
std::string full_again_text(const FloatSpans& spans);

}  // namespace balancer_history
