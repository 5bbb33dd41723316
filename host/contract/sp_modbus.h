#pragma once

// The host's Modbus RTU master device, as a plug-in sees it.

#include <cstdint>
#include <cstdio>

#include <json/value.h>

#include "kiv_api.h"
#include "kiv_device.h"

// The host Modbus library's context for one serial port.
struct bexo_modbus_t;

// Selects the slave that later requests on ctx go to. Returns 0, or -1
// without a context.
extern "C" KIV_HOST_API int bexo_modbus_set_slave(bexo_modbus_t* ctx, int slave);

class KIV_HOST_API SPModbus : public KivSPDevice {
public:
    // What process() hands to process_payload().
    enum tab_type {
        TAB_NONE = 0,
        TAB_REGISTERS = 1,  // the answer's registers (or a write's echo) are in reg_buffer
    };

    // Registers reg_buffer holds: the most one read answer can carry.
    static constexpr int kRegBufferSize = 125;

    SPModbus();
    ~SPModbus() override;

    int InitSetting(const Json::Value& config) override;

    // Decodes an RTU answer to the pending request into reg_buffer and calls
    // process_payload(). A frame that is not that answer (bad CRC, another
    // slave or function, a Modbus exception) goes to on_error() instead.
    int process(unsigned char* bytes, unsigned int count) override;

    virtual int process_payload(tab_type tab, unsigned int count) = 0;
    virtual int on_error() {
        std::printf("SPModbus get error\n");
        std::fflush(stdout);
        return 0;
    }

    int set_peer_addr(int address) { return bexo_modbus_set_slave(modbus_ctx, address); }

    // Queue a read of holding registers (function 3) / a write of one
    // register (function 6) to the selected slave. The answer comes later,
    // through process().
    int modbus_read_registers(int start_register, int count);
    int modbus_write_register(int reg, int value);

    bexo_modbus_t* modbus_ctx = nullptr;
    uint16_t reg_buffer[kRegBufferSize] = {};
};
