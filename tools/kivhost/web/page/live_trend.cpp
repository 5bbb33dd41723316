/*
 * Keeps a fixed ring of 10 s trend buckets. add floors a millisecond time to its bucket's start,
 * then either appends a point, dropping the oldest when the ring is full, or folds the sample into
 * the last point.
 */
#include "web/page/live_trend.h"

#include <algorithm>

namespace kivhost {

// Integer division: a 3600 s window gives 360 points; a window under 10 s still gets 1.
Trend::Trend(std::chrono::seconds window)
    : window_(window),
      points_(static_cast<std::size_t>(std::max<int64_t>(1, window / kBucket))) {}

void Trend::add(int64_t t_ms, const TrendSample& s) {
    const int64_t bucket_ms = std::chrono::milliseconds(kBucket).count();
    // Floor, also before 1970.
    const int64_t start = (t_ms >= 0 ? t_ms : t_ms - bucket_ms + 1) / bucket_ms * bucket_ms;
    TrendPoint* last = count_ > 0 ? &points_[(head_ + count_ - 1) % points_.size()] : nullptr;
    if (last == nullptr || start > last->t_ms) {
        // A full ring advances head_ past the oldest point, and the new one takes that slot.
        if (count_ == points_.size()) {
            head_ = (head_ + 1) % points_.size();
            --count_;
        }
        last = &points_[(head_ + count_) % points_.size()];
        ++count_;
        *last = TrendPoint{start, s.group_v, s.lowest_v, s.highest_v, s.current_a, s.discharging};
        return;
    }
    last->group_v = s.group_v;
    last->current_a = s.current_a;
    last->discharging = s.discharging;
    // fmin and fmax pass over a NaN side.
    last->lowest_v = std::fmin(last->lowest_v, s.lowest_v);
    last->highest_v = std::fmax(last->highest_v, s.highest_v);
}

}  // namespace kivhost
