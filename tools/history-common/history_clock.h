#pragma once

// What the runner's history store and balancer-history agree on about time:
// the range a wall clock can plausibly be in, and the name of the file that
// holds the records stamped before it.

#include <cstdint>

namespace kiv_history {

// 2026-12-17T00:00:00Z, the day this release was cut. Set by hand when a
// release is made, not taken from the compiler, so a build stays
// reproducible; no controller running this code can be earlier.
inline constexpr std::int64_t kBuildTimeUnixS = 1'797'465'600;

// A clock more than this far past the release is taken as wrong (an RTC
// that reads 2099), not as a controller still in service.
inline constexpr std::int64_t kPlausibleSpanS = 25LL * 365 * 86'400;

// In place of "{date}" in a history pattern: the file of the records stored
// while the clock was before the plausible range (a controller without a
// real-time clock booting at 1970). Retention never removes it.
inline constexpr const char* kClockNotSetWord = "clock-not-set";

inline constexpr bool before_plausible(std::int64_t unix_s) { return unix_s < kBuildTimeUnixS; }
inline constexpr bool after_plausible(std::int64_t unix_s) {
    return unix_s > kBuildTimeUnixS + kPlausibleSpanS;
}

}  // namespace kiv_history
