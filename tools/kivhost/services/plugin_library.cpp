/*
 * Loads a shared-library plug-in, calls its exported get_providers, and keeps the first provider
 * that is a KivSPDeviceProvider. create_device asks that provider for a device and accepts it only
 * as an SPModbus. The providers are released before dlclose, both on a failed construction and in
 * the destructor, since their code lives in the library.
 */
#include "services/plugin_library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace kivhost {

namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

std::string last_dl_error() {
    const char* e = dlerror();
    return e != nullptr ? e : "unknown reason";
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
    // Every undefined symbol is resolved now, so a plug-in that needs what
    // this process does not provide fails here and not in the middle of a round.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw std::runtime_error("cannot load plug-in " + path + ": " + last_dl_error());
    }
    // Clears any earlier error so that last_dl_error reports nothing stale.
    dlerror();
    void* symbol = dlsym(handle_, "get_providers");
    if (symbol == nullptr) {
        dlclose(handle_);
        throw std::runtime_error("plug-in " + path + " does not export get_providers");
    }
    // The catch also covers an exception thrown by get_providers itself.
    try {
        providers_ = reinterpret_cast<GetProviders>(symbol)();
        for (const auto& p : providers_) {
            // The first matching provider wins. Any later providers stay in providers_ unused.
            device_provider_ = std::dynamic_pointer_cast<KivSPDeviceProvider>(p);
            if (device_provider_) break;
        }
        if (!device_provider_) {
            throw std::runtime_error("plug-in " + path + " offers no device provider");
        }
    } catch (...) {
        device_provider_.reset();
        providers_.clear();
        dlclose(handle_);
        throw;
    }
}

PluginLibrary::~PluginLibrary() {
    device_provider_.reset();
    providers_.clear();
    dlclose(handle_);
}

std::unique_ptr<SPModbus> PluginLibrary::create_device() const {
    std::unique_ptr<KivSPDevice> device(device_provider_->create());
    if (!device) throw std::runtime_error("plug-in " + path_ + " created no device");
    auto* modbus = dynamic_cast<SPModbus*>(device.get());
    if (modbus == nullptr) {
        throw std::runtime_error("plug-in " + path_ + " made a device that is not a Modbus device");
    }
    // Ownership moves from the KivSPDevice pointer to the SPModbus one only after the cast has
    // succeeded. On any throw before that, the unique_ptr deletes the device.
    device.release();
    return std::unique_ptr<SPModbus>(modbus);
}

}  // namespace kivhost
