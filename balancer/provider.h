#pragma once

#include <memory>
#include <vector>

#include "host/contract/provider.h"

class OrvexBatteryBalancer160Provider : public KivSPDeviceProvider {
public:
    // A new balancer in its default state; the caller owns it.
    KivSPDevice* create() const override;
};

// The plug-in's one exported symbol: the host looks it up by this plain name.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
