#pragma once

// The simulated module chain: maps each Modbus request to the answer (or the
// silence) of the module it is addressed to, as the scenario says. Knows
// nothing of the line; the pseudo-terminal or serial loop lives in main.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "modbus/rtu.h"
#include "modbus/wire_time.h"
#include "request_log.h"
#include "scenario.h"

namespace cellchain {

namespace rtu = kiv::rtu;

// How the module answers a request, in the terms the master judges it by:
// kAnswer (registers read, or a write echoed), kSilence (nothing is sent) or
// kException. The flags tell the faults apart within those.
struct Reply {
    rtu::Outcome outcome = rtu::Outcome::kSilence;
    bool no_module = false;              // kSilence: no module at that address
    bool wrong_echo = false;             // kAnswer: a write echoed with another value
    bool bad_crc = false;                // frame's CRC deliberately spoilt
    bool two_modules = false;            // two modules answered at once: `frame` is their collision
    int module_baud = 0;                 // not 0: the module answered at this rate, `frame`
                                         // is what the line's rate makes of it
    rtu::Frame frame;                    // the bytes to send; empty for silence
    std::vector<uint16_t> registers;     // what was answered (registers or echoed value)
    int exception_code = 0;
    std::chrono::microseconds delay{0};  // pause before the frame goes out
    int late_ms = 0;                     // the module's own part of that pause
    int64_t round = 0;                   // round counter after this request
};

class Chain {
public:
    explicit Chain(Scenario scenario);

    // The rate the line runs at (9600 unless set): a module set to another
    // rate is heard as a receiver at this one hears it.
    void set_line_baud(int baud) { line_baud_ = baud; }

    // Answers one request as the module at its address would. Every request
    // to a module counts towards that module's fault triggers; a read of the
    // first cell module starts a new round before it is answered.
    Reply answer(const rtu::Request& request);

    // Rounds started so far: 0 until the first cell module has been read.
    int64_t round() const { return round_; }

    const Scenario& scenario() const { return scenario_; }

private:
    // Modules are numbered: the cell modules in address order, then the
    // current/temperature module. -1: no module at that address.
    int index_of(int address) const;
    Module& module(int index);

    Scenario scenario_;
    std::vector<uint64_t> requests_seen_;  // per module, by index
    int64_t round_ = 0;
    int line_baud_ = 9600;
};

// What arrives when two modules answer one request at once: the second
// starts a character after the first, and where both drive the line a 0
// wins. One character longer than either answer, and unless the two answers
// line up by chance its CRC fails.
rtu::Frame collide(const rtu::Frame& first, const rtu::Frame& second);

// The bytes a receiver at `line_baud` makes of `frame` sent at
// `module_baud`: each character a start bit, 8 data bits (least significant
// first) and a stop bit; the receiver waits for a falling edge, then samples
// each bit in its middle at its own rate. Equal rates give the frame back.
rtu::Frame heard_at(const rtu::Frame& frame, int module_baud, int line_baud);

// One log line for a request and how it was answered, without a line end
// (request_log.h).
std::string describe(uint64_t sequence, const rtu::Request& request, const Reply& reply);

// Time a frame takes on the wire, 11 bits a character as RTU sends them.
using kiv::rtu::wire_time;

}  // namespace cellchain
