#pragma once

// Where a device gets "now" and how it pauses. Production uses the local
// clock and usleep; tests inject a fake that records the pauses asked for.

#include <unistd.h>

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

class TimeSource {
public:
    virtual ~TimeSource() = default;
    // The local time, in whole seconds.
    virtual boost::posix_time::ptime now() = 0;
    // Blocks the calling thread for the given microseconds.
    virtual void pause_us(uint32_t microseconds) = 0;
};

class SystemTimeSource final : public TimeSource {
public:
    boost::posix_time::ptime now() override {
        return boost::posix_time::second_clock::local_time();
    }
    void pause_us(uint32_t microseconds) override { usleep(microseconds); }
};
