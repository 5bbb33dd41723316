/*
 * Computes the wall-minus-monotonic offset at each check and compares it only with the previous
 * check's offset.
 */
#include "services/clocks.h"

namespace kivhost {

std::optional<std::chrono::milliseconds> ClockStepWatch::check(const Instant& now) {
    const std::chrono::nanoseconds offset =
        now.wall.time_since_epoch() - std::chrono::nanoseconds(now.mono.time_since_epoch());
    const std::optional<std::chrono::nanoseconds> before = offset_;
    offset_ = offset;
    if (!before) return std::nullopt;
    const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(offset - *before);
    // A change of 1500 ms returns +1500; a change of 800 ms returns nullopt.
    if (step > kClockStepToleranceMs || step < -kClockStepToleranceMs) return step;
    return std::nullopt;
}

}  // namespace kivhost
