/*
 * Writes log lines to nowhere (empty target), to standard output ("-", never closed) or to a file
 * it opens and owns. Every line is flushed at once, so the log stays current while the simulator
 * runs.
 */
#pragma once

// The simulator's log: one line per request and its answer, flushed at once.

#include <cstdio>
#include <string>

#include "system_error.h"

namespace cellchain {

class Log {
public:
    explicit Log(const std::string& target) {
        if (target.empty()) return;
        if (target == "-") {
            file_ = stdout;
        } else {
            file_ = std::fopen(target.c_str(), "w");
            if (file_ == nullptr) fail_errno("cannot open log " + target);
            // Set only after a successful open, so the destructor closes only a file this object
            // opened.
            owned_ = true;
        }
    }
    ~Log() {
        if (owned_) std::fclose(file_);
    }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void line(const std::string& text) {
        if (file_ == nullptr) return;
        std::fprintf(file_, "%s\n", text.c_str());
        std::fflush(file_);
    }

private:
    std::FILE* file_ = nullptr;
    bool owned_ = false;
};

}  // namespace cellchain
