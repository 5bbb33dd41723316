/*
 * Defines the provider bases' defaulted destructors out of line.
 */
#include "provider.h"

Provider::~Provider() = default;
KivSPDeviceProvider::~KivSPDeviceProvider() = default;
