#include "balancer/orvex_battery_balancer160.h"

// Placeholder until this part of the driver is written.
int OrvexBatteryBalancer160::DeviceIoControl(int, const unsigned char*, int, unsigned char*, int, int&) { return 0; }
