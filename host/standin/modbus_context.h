#pragma once

// The stand-in's Modbus context for one device: plug-ins see only the
// pointer SPModbus::modbus_ctx, tests and the runner only the seams.

#include <optional>

#include "host/seams.h"

struct bexo_modbus_t {
    int slave = 0;
    kiv::ModbusTransport* transport = nullptr;
    std::optional<kiv::ModbusRequest> pending;
};
