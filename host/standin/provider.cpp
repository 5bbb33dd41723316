/*
 * Defines the provider bases' defaulted destructors out of line.
 */
#include "host/contract/provider.h"

Provider::~Provider() = default;
KivSPDeviceProvider::~KivSPDeviceProvider() = default;
