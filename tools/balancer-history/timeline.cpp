/*
 * Reads the stored update times once and turns backward steps into clock jumps, then maps update
 * times to effective times. scan_timeline records each step back beyond kClockJumpToleranceS, and
 * moves the first time back by the jumps' total. TimelineCursor starts shifted by minus that
 * total, and must be fed records in stored order, since it drops each jump's share once its index
 * is passed.
 */
#include "timeline.h"

namespace balancer_history {

bool scan_timeline(const HistorySet& set, Timeline& out, std::string& error) {
    out = Timeline{};
    std::optional<std::int64_t> previous;
    std::int64_t back_total = 0;
    std::uint64_t index = 0;
    std::size_t part = 0;
    std::uint64_t part_start = 0;  // index of the part's first record
    RecordStream stream(set);
    for (; const OrvexBatteryBalancer160_Data_t* record = stream.next(); ++index) {
        const std::optional<std::int64_t> t = record_time(*record);
        if (!t) continue;
        if (!out.first) out.first = t;
        if (previous && *previous - *t > kClockJumpToleranceS) {
            // The index only grows, so parts are passed forward once: with parts of 100 and 50
            // records, a jump at index 120 gives part 1, record 21.
            while (index - part_start >= set.parts()[part].records) {
                part_start += set.parts()[part].records;
                ++part;
            }
            out.jumps.push_back({index, set.parts()[part].path, index - part_start + 1, *previous, *t});
            back_total += *previous - *t;
        }
        previous = t;
    }
    if (!stream.error().empty()) {
        error = stream.error();
        return false;
    }
    out.last_recorded = previous;
    out.last = previous;
    if (out.first) *out.first -= back_total;
    return true;
}

TimelineCursor::TimelineCursor(const Timeline& timeline) : jumps_(timeline.jumps) {
    for (const ClockJump& j : jumps_) shift_ -= j.back_s();
}

std::int64_t TimelineCursor::effective(std::uint64_t index, std::int64_t t) {
    while (next_ < jumps_.size() && jumps_[next_].index <= index) shift_ += jumps_[next_++].back_s();
    return t + shift_;
}

}  // namespace balancer_history
