#pragma once

// Modbus register map of the module chain. The driver, the simulator and the
// tests all read it from here.

#include <cstdint>

namespace regmap {

// Cell module at slave address start_addr + i: read 3 holding registers.
constexpr int kCellFirstRegister = 1;  // 1: voltage mV, 2: temperature 0.1 degC (16 bits), 3: resistance
constexpr int kCellRegisterCount = 3;

// Writing kTestCommand to register 12 starts the module's internal-resistance
// test; the module echoes the value.
constexpr int kTestRegister = 12;
constexpr uint16_t kTestCommand = 0xF0F0;  // 61680

// Current/temperature module at tc_addr: read 3 holding registers.
constexpr int kTcFirstRegister = 3;  // 3: current, 4: ambient 1 (0.1 degC), 5: ambient 2 (0.1 degC)
constexpr int kTcRegisterCount = 3;

constexpr int kMaxSlaveAddress = 255;  // peer_addr is 8 bits

}  // namespace regmap
