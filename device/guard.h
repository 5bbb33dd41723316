#pragma once

// Entry points the host calls must not let an exception out: the host is not
// built to survive one. A failure becomes one diagnostic line and the
// operation's failure result.

#include <exception>
#include <iostream>

template <typename R, typename F>
R guarded(const char* where, R failure, F&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        try {
            std::cout << where << " failed: " << e.what() << std::endl;
        } catch (...) {
        }
    } catch (...) {
        try {
            std::cout << where << " failed" << std::endl;
        } catch (...) {
        }
    }
    return failure;
}
