#pragma once

// SIGINT and SIGTERM ask the simulator to stop. They stay blocked except
// while it waits (ppoll under the run mask), so no stop request falls
// between a check and a wait. One per process.

#include <signal.h>

namespace cellchain {

// Blocks SIGINT and SIGTERM and routes them to the stop flag; returns the
// mask to wait under, in which they are open.
sigset_t take_stop_signals();

// True once a stop signal has arrived.
bool stop_requested();

}  // namespace cellchain
