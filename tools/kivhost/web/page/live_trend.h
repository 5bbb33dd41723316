#pragma once

// The last stretch of a device's readings for the page's trend: fixed
// buckets (10 s, on the monotonic clock; /api/state shows them on the wall
// clock as it reads when asked) over a window (an hour unless --trend-minutes says
// otherwise), each holding its last round's values and the lowest and highest
// cell over its rounds. A ring of window / bucket points, allocated once: a
// device's trend never takes more than capacity() x sizeof(TrendPoint) bytes.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kivhost {

struct TrendPoint {
    int64_t t_ms = 0;  // the bucket's start, on the clock the rounds were given on
    float group_v = 0.0f;
    float lowest_v = NAN, highest_v = NAN;  // NaN: no cell with a reading in the bucket
    float current_a = NAN;                  // NaN: no reading of the current module
    bool discharging = false;
};

// One round's values as the trend takes them (NaN where there is no reading).
struct TrendSample {
    float group_v = 0.0f;
    float lowest_v = NAN, highest_v = NAN;
    float current_a = NAN;
    bool discharging = false;
};

class Trend {
public:
    static constexpr std::chrono::seconds kBucket{10};

    explicit Trend(std::chrono::seconds window);

    // A round published at `t_ms` (milliseconds of the monotonic clock): a
    // new bucket, or the last one updated. A time before the last bucket
    // (a clock that went back) updates the last one.
    void add(int64_t t_ms, const TrendSample& sample);

    std::chrono::seconds window() const { return window_; }
    std::size_t capacity() const { return points_.size(); }
    std::size_t size() const { return count_; }
    // Oldest first.
    const TrendPoint& at(std::size_t i) const { return points_[(head_ + i) % points_.size()]; }

private:
    std::chrono::seconds window_;
    std::vector<TrendPoint> points_;  // the ring, sized once
    std::size_t head_ = 0;            // the oldest point
    std::size_t count_ = 0;
};

}  // namespace kivhost
