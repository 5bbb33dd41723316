#pragma once

// Seams of the stand-in host: how tests and the runner watch what a device
// asks of the host and carry its Modbus requests. Plug-ins never include this.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/contract/kiv_device.h"
#include "modbus/rtu.h"
#include "modbus/serial_line.h"
#include "host/contract/sp_modbus.h"

namespace kiv {

using rtu::kFnReadHoldingRegisters;
using rtu::kFnWriteSingleRegister;

// The seam carries the same request the framing builds and parses.
using ModbusRequest = rtu::Request;

// Carries requests to the modules. send() must not answer synchronously: the
// answer comes later through SPModbus::process().
class KIV_HOST_API ModbusTransport {
public:
    virtual ~ModbusTransport();
    virtual void send(const ModbusRequest& request) = 0;
};

// Receives every host operation a device calls. Defaults do nothing.
class KIV_HOST_API HostObserver {
public:
    virtual ~HostObserver();
    virtual void send_sp(KivVDevice& device, int data_type, const void* data, int length,
                         bool delayed);
    virtual void save_history(KivVDevice& device, const void* data, int length);
    virtual void check_threshold(KivVDevice& device, const std::string& key,
                                 const std::string& name, float value, int index);
    virtual void check_threshold_bool(KivVDevice& device, int level, const std::string& id,
                                      const std::string& id2, const std::string& name,
                                      const std::string& name2, bool condition,
                                      uint16_t count);
    // The result DoBatchCheckThreshold hands back to the device.
    virtual bool batch_check(KivVDevice& device, const std::vector<rule_value>& rules);
    virtual void reset(KivVDevice& device);
    virtual void open_port(KivVDevice& device);
    virtual void refresh_status(KivVDevice& device);
};

// The host's own settings, read by SPModbus::InitSetting from the object
// "host" of the device configuration.
struct HostSettings {
    std::optional<uint32_t> data_id;
    rtu::SerialSettings line;
    int interval_ms = 1000;  // pause before the next poll once a round has ended
};

// Kept by the stand-in beside the device, keyed by its address, so the
// device classes hold only what the host declares. nullptr detaches; a
// destroyed device's observer goes with it.
KIV_HOST_API void attach_observer(KivVDevice& device, HostObserver* observer);

KIV_HOST_API void attach_transport(SPModbus& device, ModbusTransport* transport);

// The request process() will take an answer for, if any.
KIV_HOST_API const ModbusRequest* pending_request(const SPModbus& device);

// Reads a "host" object into settings and the device's threshold maps; keys
// it does not know are left to whoever hosts the device. Throws
// std::runtime_error naming the key on a value of the wrong kind.
KIV_HOST_API void read_host_settings(const Json::Value& host, HostSettings& settings,
                                     KivVDevice& device);

// libcurl's process-wide initialisation, done once by whoever hosts plug-ins.
KIV_HOST_API void host_startup();

}  // namespace kiv
