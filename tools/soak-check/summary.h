#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace soak {

struct Summary {
    long rounds = 0;
    long published = 0;        // records checked from "publish" events
    long stored = 0;           // records checked from the history file
    long fields = 0;           // fields compared, over all those records
    long mismatches = 0;
    long unheard = 0;          // in-time answers the runner still judged unanswered
    long unseen = 0;           // requests the simulator never read (flushed unread)
    long late_taken = 0;       // delayed answers the runner was slower than, and took
    long test_passes = 0;      // control code 50 requests
    // Requests in the simulator's log that no request of the runner accounts
    // for, from request `first_unaccounted` on (0: none). Once another master
    // shows on the line the check stops there, and every later request counts.
    long unaccounted = 0;
    uint64_t first_unaccounted = 0;
    bool another_master = false;         // the check stopped at another master's request
    std::map<std::string, long> faults;  // faults the simulator injected, by kind
    std::vector<std::string> details;    // the first mismatches, one line each

    // "rounds 20, records checked 40 (20 published, 20 stored), ..."
    std::string line() const;
};

}  // namespace soak
