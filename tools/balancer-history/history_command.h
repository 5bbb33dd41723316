#pragma once

#include <ostream>

namespace balancer_history {

constexpr int kExitLeftover = 1;  // bytes after the last whole record, with --strict
constexpr int kExitUnusable = 2;  // the command line, the input or the output cannot be used
constexpr int kExitReplace = 3;   // --health or --report: a cell's verdict is "replace"

// The whole program: parses the command line, writes the table to `out`,
// messages to `err`; returns the exit code.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace balancer_history
