#pragma once

// A key of a configuration's "host" object with a value of the wrong form:
// the one reason the stand-in host and the runner give for it.

#include <stdexcept>
#include <string>

namespace host_setting {

// Throws std::runtime_error: host setting "KEY" must be EXPECTED.
[[noreturn]] inline void bad(const std::string& key, const char* expected) {
    throw std::runtime_error("host setting \"" + key + "\" must be " + expected);
}

}  // namespace host_setting
