/*
 * Renders a Summary as one line of text: the counts first, then notes on unaccounted requests and
 * another master only when they apply, then injected faults by kind in map order.
 */
#include "summary.h"

#include <sstream>

namespace soak {

std::string Summary::line() const {
    std::ostringstream s;
    s << "rounds " << rounds << ", records checked " << published + stored << " (" << published
      << " published, " << stored << " stored), fields checked " << fields << ", mismatches "
      << mismatches << "; requests the simulator never read " << unseen
      << ", in-time answers unheard " << unheard << ", late answers taken " << late_taken
      << ", log requests not accounted for " << unaccounted;
    // first_unaccounted is shown only when unaccounted is positive, since 0 there stands for none.
    if (unaccounted > 0) s << " from request " << first_unaccounted;
    if (another_master) s << " (another master on the line; the check stopped there)";
    s << "; faults injected:";
    bool first = true;
    // first marks whether a separator is still owed, so test passes follow the faults after a
    // comma, or after a space when no fault was injected.
    for (const auto& [kind, count] : faults) {
        s << (first ? " " : ", ") << kind << ' ' << count;
        first = false;
    }
    s << (first ? " " : ", ") << "test passes " << test_passes;
    return s.str();
}

}  // namespace soak
