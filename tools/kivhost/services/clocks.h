#pragma once

// The runner's two clocks. Ages, time-outs, the states that come with time
// and the trend's buckets go by the monotonic clock, which never steps; the
// wall clock only stamps and displays. A moment is read on both at once, so
// a stamp taken before the wall clock was stepped (an NTP correction, a bad
// real-time clock put right) is still shown where it falls on the clock as
// it reads now.

#include <algorithm>
#include <chrono>
#include <optional>

namespace kivhost {

struct Instant {
    using Mono = std::chrono::steady_clock::time_point;
    using Wall = std::chrono::system_clock::time_point;

    Mono mono{};
    Wall wall{};

    Instant() = default;
    Instant(Mono m, Wall w) : mono(m), wall(w) {}
    // A moment of a clock that never steps, its monotonic reading the wall
    // one: for tests and benchmarks that move a single clock.
    // Explicit: a wall time where a monotonic instant belongs must not compile.
    explicit Instant(Wall w)
        : mono(std::chrono::duration_cast<Mono::duration>(w.time_since_epoch())), wall(w) {}

    static Instant now() { return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }

    // Both readings moved on by d.
    template <class Rep, class Period>
    Instant operator+(std::chrono::duration<Rep, Period> d) const {
        return {mono + std::chrono::duration_cast<Mono::duration>(d),
                wall + std::chrono::duration_cast<Wall::duration>(d)};
    }

    // How long ago `earlier` was, by the monotonic clock; never negative.
    std::chrono::nanoseconds since(const Instant& earlier) const {
        return std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(mono - earlier.mono));
    }
    // Where `t` (earlier or later) falls on the wall clock as it reads now.
    Wall wall_of(const Instant& t) const {
        return wall - std::chrono::duration_cast<Wall::duration>(mono - t.mono);
    }
};

// Wall minus monotonic may drift by an NTP slew (at most 500 ppm, 30 ms a
// minute) between two checks; anything beyond this is a step.
constexpr std::chrono::milliseconds kClockStepToleranceMs{1000};

// Notices a step of the wall clock against the monotonic one between two
// checks.
class ClockStepWatch {
public:
    // How far the wall clock stepped since the last check (forward positive),
    // when by more than the tolerance; the first check only takes the
    // clocks' offset.
    std::optional<std::chrono::milliseconds> check(const Instant& now);

private:
    std::optional<std::chrono::nanoseconds> offset_;  // wall minus monotonic
};

}  // namespace kivhost
