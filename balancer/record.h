#pragma once

// The balancer's data record: what is published (data type 5060), stored in
// the history and accepted back from the host's cache. Byte-exact, packed,
// little-endian (the memory image on the little-endian controller).

#include <cstddef>
#include <cstdint>

#include "host/contract/kiv_device.h"

constexpr int kMaxCells = 240;       // one cell module per cell
constexpr int kRecordSize = 1461;    // bytes, fixed by the stored format
constexpr int kRecordDataType = 5060;

// Readers turn the raw integers into single-precision floats and divide
// (balancer/record_view.h does it for every reading).
constexpr float kMillivoltsPerVolt = 1000.0f;  // group and cell voltages
constexpr float kMilliampsPerAmp = 1000.0f;    // charge/discharge current
constexpr float kTenthsPerDegree = 10.0f;      // temperatures are in 0.1 degC
// Internal resistance: the modules' raw unit is shown and checked in
// thousandths (a raw 250 is 0.25).
constexpr float kResistanceRawPerShown = 1000.0f;

#pragma pack(push, 1)
struct OrvexBatteryBalancer160_Data_t {
    uint32_t data_id;                      // the device's data id
    uint16_t cell_voltage[kMaxCells];      // mV, register 1 of cell module i
    uint16_t cell_resistance[kMaxCells];   // register 3 of cell module i, raw; readers divide by 1000
    int16_t cell_temperature[kMaxCells];   // 0.1 degC, register 2 of cell module i, bits unchanged
    uint32_t group_voltage;                // mV, sum of cell_voltage[0 .. number-1]
    uint16_t current;                      // mA, register 3 of the current/temperature module
    uint16_t ambient_temp1;                // 0.1 degC, register 4 of that module
    uint16_t ambient_temp2;                // 0.1 degC, register 5 of that module
    TTime update_time;                     // local time of the last completed round
};
#pragma pack(pop)

static_assert(sizeof(OrvexBatteryBalancer160_Data_t) == kRecordSize, "record is 1461 bytes");
static_assert(offsetof(OrvexBatteryBalancer160_Data_t, data_id) == 0, "data_id offset");
static_assert(offsetof(OrvexBatteryBalancer160_Data_t, cell_voltage) == 4, "cell_voltage offset");
static_assert(offsetof(OrvexBatteryBalancer160_Data_t, cell_resistance) == 484, "cell_resistance offset");
static_assert(offsetof(OrvexBatteryBalancer160_Data_t, cell_temperature) == 964, "cell_temperature offset");
static_assert(offsetof(OrvexBatteryBalancer160_Data_t, group_voltage) == 1444, "group_voltage offset");
static_assert(offsetof(OrvexBatteryBalancer160_Data_t, current) == 1448, "current offset");
static_assert(offsetof(OrvexBatteryBalancer160_Data_t, ambient_temp1) == 1450, "ambient_temp1 offset");
static_assert(offsetof(OrvexBatteryBalancer160_Data_t, ambient_temp2) == 1452, "ambient_temp2 offset");
static_assert(offsetof(OrvexBatteryBalancer160_Data_t, update_time) == 1454, "update_time offset");
static_assert(offsetof(OrvexBatteryBalancer160_Data_t, update_time) + offsetof(TTime, second) == 1460,
              "update_time.second is the last byte");
