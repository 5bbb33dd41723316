#pragma once

// Host provider interface: a plug-in hands the host one provider per device
// kind, and the host asks it for new devices.

#include "kiv_api.h"
#include "kiv_device.h"

class KIV_HOST_API Provider {
public:
    virtual ~Provider();
};

class KIV_HOST_API KivSPDeviceProvider : public Provider {
public:
    ~KivSPDeviceProvider() override;
    // A new device in its default state; the caller owns it and deletes it
    // through this base.
    virtual KivSPDevice* create() const = 0;
};
