#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace cellchain {

// Throws std::system_error for errno, naming what failed.
[[noreturn]] inline void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace cellchain
