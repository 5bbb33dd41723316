#pragma once

// Serves the chain on a line: cuts requests out of the bytes that arrive,
// answers each as the chain says (after its delay) and logs it, until a stop
// signal arrives.

#include <signal.h>

#include <chrono>
#include <cstdint>

#include "chain.h"
#include "frame_cutter.h"
#include "line.h"
#include "log.h"

namespace cellchain {

class Server {
public:
    // run_mask: the signal mask to wait under, in which the stop signals are open.
    Server(Line& line, Chain& chain, Log& log, int baud, const sigset_t& run_mask);

    // Answers requests until a stop signal arrives.
    void run();

private:
    bool serve(const rtu::Frame& frame);
    bool pause(std::chrono::microseconds delay);
    bool send(const rtu::Frame& frame);
    void log_garbage(const rtu::Frame& bytes);

    Line& line_;
    Chain& chain_;
    Log& log_;
    const sigset_t& run_mask_;
    FrameCutter line_cutter_;
    std::chrono::microseconds frame_gap_{0};
    uint64_t sequence_ = 0;
};

}  // namespace cellchain
