#include "balancer/orvex_battery_balancer160.h"

// Placeholder until this part of the driver is written.
void OrvexBatteryBalancer160::detect_discharge(float) {}
