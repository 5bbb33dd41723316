#pragma once

// The history's time as stored: records are taken in the order they were
// written, whatever their update times say. A record dated earlier than the
// one before it by more than a small tolerance is a clock jump (a controller
// whose clock was reset or set back). Every figure that needs elapsed time
// uses the effective time: the update time with the jumps after it taken
// out, so the newest stored records keep their own times and "now" is them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history_set.h"

namespace balancer_history {

// Steps back up to this are records a little out of order, not a jump
// (a clock trimmed by time synchronisation moves by seconds).
constexpr std::int64_t kClockJumpToleranceS = 60;

struct ClockJump {
    std::uint64_t index = 0;   // of the first record after the jump, from 0 over the whole set
    std::string file;          // that record's file
    std::uint64_t file_record = 0;  // its number there, from 1
    std::int64_t from = 0;     // the update time before the jump
    std::int64_t to = 0;       // and after it
    std::int64_t back_s() const { return from - to; }
};

struct Timeline {
    std::vector<ClockJump> jumps;                // in stored order
    std::optional<std::int64_t> first, last;     // effective times of the first and last stored record
    std::optional<std::int64_t> last_recorded;   // the update time of the last stored record
};

// One pass over the update times of `set`. False and `error` on a read error.
bool scan_timeline(const HistorySet& set, Timeline& out, std::string& error);

// The effective time of each record, fed every record in stored order.
class TimelineCursor {
public:
    explicit TimelineCursor(const Timeline& timeline);
    // `index`: the record's place in the set, from 0; `t` its update time.
    std::int64_t effective(std::uint64_t index, std::int64_t t);

private:
    const std::vector<ClockJump>& jumps_;
    std::size_t next_ = 0;
    std::int64_t shift_ = 0;
};

}  // namespace balancer_history
