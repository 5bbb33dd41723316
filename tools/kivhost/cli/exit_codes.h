#pragma once

// The runner's exit codes, also listed in docs/runner.md ("Exit codes").

namespace kivhost {

constexpr int kExitSuccess = 0;  // the run ended at its limit or at a signal; or help was shown
constexpr int kExitFailure = 1;  // anything else
constexpr int kExitUsage = 2;    // command line or configuration wrong
constexpr int kExitPlugin = 3;   // plug-in missing, unloadable or without a device provider
constexpr int kExitPort = 4;     // serial port cannot be opened
constexpr int kExitHeld = 5;     // stopped without waiting for a device held in a plug-in call

}  // namespace kivhost
