// Preloaded into the runner by scripts/soak: divides every usleep by
// SOAK_PAUSE_DIVISOR (1 when unset or not a whole number from 1), so the
// driver's one-second pause before a repeat and its pause after each cell
// answer pass quicker while keeping their order and proportion. What the soak
// checks does not depend on the pacing, only on the order of events.

#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

useconds_t divisor() {
    static const useconds_t value = [] {
        const char* text = std::getenv("SOAK_PAUSE_DIVISOR");
        if (text == nullptr) return useconds_t{1};
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        return (*end == '\0' && n >= 1 && n <= 1000000) ? static_cast<useconds_t>(n)
                                                         : useconds_t{1};
    }();
    return value;
}

}  // namespace

extern "C" int usleep(useconds_t microseconds) {
    const useconds_t us = microseconds / divisor();
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    // usleep's own contract: interrupted by a signal, it returns -1 with EINTR.
    if (nanosleep(&ts, nullptr) != 0) return -1;
    return 0;
}
