#pragma once

// Programs the tests use that scripts/install-deps.sh installs (a browser,
// Prometheus, promtool): on a machine set up by it their absence is a fault
// of the set-up, so it fails the test rather than passing unseen as a skip.
// KIV_SKIP_MISSING_TOOLS=1 turns that into a skip, and the test's log says so.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace kivtest {

inline bool skip_missing_tools() {
    const char* v = std::getenv("KIV_SKIP_MISSING_TOOLS");
    return v != nullptr && std::string(v) == "1";
}

// True when `program` (a path, or a name looked up on PATH) can be run. When
// it cannot, `why` says so for the caller's GTEST_SKIP, and the test has
// failed unless missing tools may be skipped.
inline bool installed_tool(const std::string& program, std::string& why) {
    bool found = false;
    if (program.find('/') != std::string::npos) {
        found = access(program.c_str(), X_OK) == 0;
    } else if (const char* path = std::getenv("PATH")) {
        std::istringstream dirs(path);
        for (std::string dir; !found && std::getline(dirs, dir, ':');) {
            found = !dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0;
        }
    }
    if (found) return true;
    why = program + " is not installed (scripts/install-deps.sh installs it)";
    if (skip_missing_tools()) {
        why += ": skipped (KIV_SKIP_MISSING_TOOLS=1)";
    } else {
        ADD_FAILURE() << why << "; KIV_SKIP_MISSING_TOOLS=1 skips this test";
    }
    return false;
}

}  // namespace kivtest
