#pragma once

// The balancer's control codes (DeviceIoControl), for the device and for
// whoever sends them (the runner, tests).

namespace control_code {

constexpr int kStartTest = 50;     // internal-resistance test pass; writes nothing
constexpr int kCommand = 320;      // JSON command; writes the 32-bit integer 1
constexpr int kDumpText = 801;     // the value dump as compact JSON text
constexpr int kDumpAddress = 803;  // the address of the value dump object
// Every other code polls the test result (802 is the one the host uses).
constexpr int kPollTestResult = 802;

}  // namespace control_code
