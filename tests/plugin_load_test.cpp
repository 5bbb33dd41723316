// Loads the built plug-in the way the host does: dlopen, look up
// get_providers by its plain name, create devices through the provider.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <json/json.h>

#include "balancer/record.h"
#include "fakes.h"
#include "host/contract/provider.h"
#include "host/seams.h"

#ifndef KIV_PLUGIN_PATH
#error "KIV_PLUGIN_PATH must name the built plug-in"
#endif

namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

class PluginLoad : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = dlopen(KIV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        get_providers_ = reinterpret_cast<GetProviders>(dlsym(handle_, "get_providers"));
        ASSERT_NE(get_providers_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (handle_ != nullptr) dlclose(handle_);
    }

    std::shared_ptr<KivSPDeviceProvider> provider() {
        auto providers = get_providers_();
        EXPECT_EQ(providers.size(), 1u);
        if (providers.empty()) return nullptr;
        return std::dynamic_pointer_cast<KivSPDeviceProvider>(providers.front());
    }

    void* handle_ = nullptr;
    GetProviders get_providers_ = nullptr;
};

}  // namespace

TEST_F(PluginLoad, GetProvidersGivesOneNewDeviceProviderPerCall) {
    auto first = get_providers_();
    auto second = get_providers_();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first.front().get(), second.front().get());
    EXPECT_NE(dynamic_cast<KivSPDeviceProvider*>(first.front().get()), nullptr);
    // Other classes of the plug-in are not visible to the host.
    EXPECT_EQ(dlsym(handle_, "_ZN23OrvexBatteryBalancer160C1Ev"), nullptr);
}

TEST_F(PluginLoad, CreatedDevicesAreDistinctAndHaveTheirDefaults) {
    auto p = provider();
    ASSERT_NE(p, nullptr);
    std::unique_ptr<KivSPDevice> a(p->create());
    std::unique_ptr<KivSPDevice> b(p->create());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a.get(), b.get());

    for (KivSPDevice* device : {a.get(), b.get()}) {
        EXPECT_EQ(device->DeviceType(), "orvexbatterybalancer160_ups");
        EXPECT_EQ(device->baud_rate, 9600);
        EXPECT_EQ(device->peer_addr, 1);

        auto* modbus = dynamic_cast<SPModbus*>(device);
        ASSERT_NE(modbus, nullptr);
        fakes::RecordingHost host;
        fakes::RecordingTransport bus;
        kiv::attach_observer(*device, &host);
        kiv::attach_transport(*modbus, &bus);

        // The first round starts at the default first cell address, 1, with
        // no current/temperature module.
        device->RefreshStatus();
        ASSERT_EQ(bus.requests.size(), 1u);
        EXPECT_EQ(bus.requests[0].slave, 1);
        EXPECT_EQ(bus.requests[0].function, 3);
        EXPECT_EQ(bus.requests[0].reg, 1);
        EXPECT_EQ(bus.requests[0].count, 3);

        // The per-cell checks of a cached record show the default 12 cells:
        // the group voltage and three checks per cell.
        Json::Value config;
        config["appSetting"]["b_mode"] = 3;
        fakes::StdoutCapture quiet;
        device->InitSetting(config);
        std::vector<unsigned char> cached(kRecordSize, 0);
        EXPECT_EQ(device->LoadFromCache(cached.data(), kRecordSize), 1);
        EXPECT_EQ(host.count("CheckThreshold"), 37u);
        EXPECT_EQ(host.count("SendSP"), 1u);
    }
}

TEST_F(PluginLoad, DeviceIsDeletedThroughTheHostBase) {
    auto p = provider();
    ASSERT_NE(p, nullptr);
    VDeviceInterface* device = p->create();
    ASSERT_NE(device, nullptr);
    EXPECT_NE(dynamic_cast<KivSPDevice*>(device), nullptr);
    delete device;  // a leak or a wrong destructor shows in the sanitizer build
}
