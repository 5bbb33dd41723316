#include "balancer/orvex_battery_balancer160.h"

// Placeholder until this part of the driver is written.
int OrvexBatteryBalancer160::RefreshStatus() { return 1; }
int OrvexBatteryBalancer160::process_payload(tab_type, unsigned int) { return 1; }
