#pragma once

// A device plug-in loaded the way the host loads it: the library by dlopen,
// its providers through the exported get_providers, a device from a provider.

#include <memory>
#include <string>
#include <vector>

#include "host/contract/provider.h"
#include "host/contract/sp_modbus.h"

namespace kivhost {

class PluginLibrary {
public:
    // Loads the library and asks it for its providers. Throws
    // std::runtime_error with a one-line reason when the file cannot be
    // loaded, has no get_providers, or offers no device provider.
    explicit PluginLibrary(const std::string& path);
    // Unloads the library; every device it made must be gone by then.
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // A new device from the first device provider. Throws std::runtime_error
    // when it is not a Modbus device.
    std::unique_ptr<SPModbus> create_device() const;

private:
    std::string path_;
    void* handle_ = nullptr;
    std::vector<std::shared_ptr<Provider>> providers_;
    std::shared_ptr<KivSPDeviceProvider> device_provider_;
};

}  // namespace kivhost
