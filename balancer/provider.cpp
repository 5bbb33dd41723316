/*
 * Gives the host a single provider, whose create builds each new balancer device with new.
 */
#include "balancer/provider.h"

#include "balancer/orvex_battery_balancer160.h"

KivSPDevice* OrvexBatteryBalancer160Provider::create() const {
    return new OrvexBatteryBalancer160();
}

std::vector<std::shared_ptr<Provider>> get_providers() {
    // The list holds exactly one provider.
    return {std::make_shared<OrvexBatteryBalancer160Provider>()};
}
