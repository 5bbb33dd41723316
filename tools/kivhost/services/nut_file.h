#pragma once

// A device's definition file for NUT's dummy-ups driver: "variable: value"
// lines that dummy-ups (Debian 12's 2.8.0, in its dummy-once mode for a .dev
// file) reads again each time the file's modification time changes, and that
// upsd serves to upsc and upsmon (docs/nut.md).
//
// Figures not known are written with an empty value, which dummy-ups takes
// as "remove the variable": a figure known a round ago is not left standing
// when it becomes unknown (leaving its line out would keep the old value).

#include <optional>
#include <string>

#include "estimator.h"

namespace kivhost {

struct NutReadings {
    const battery_estimator::Estimate* estimate = nullptr;  // null: no estimator
    // Group volts; the current positive discharging, as the estimator takes it
    // (NUT gets it negative discharging); the string's temperature. None: no
    // current reading.
    std::optional<double> group_v, current_a, temperature_c;
    double runtime_low_s = 300.0;
    bool stale = false;             // the readings are not current (line down, modules silent)
    std::string device_name;        // the device's name / id, for device.model etc.
};

// The ups.status flags for the readings: "OL", "OB DISCHRG", "OB DISCHRG LB",
// "OL CHRG"; empty when no status can be claimed (stale readings, or no
// estimator). A state the estimator cannot name yet (no discharge seen, float
// not yet held long enough to call full) is "OL": no rule says discharging.
std::string nut_status(const NutReadings& readings);

// The definition file's text: one "variable: value" line for every variable
// this runner sets, the unknown ones (and every figure while stale) with an
// empty value.
std::string nut_definition(const NutReadings& readings);

// Writes `text` to `path` atomically (a temporary file in the same folder,
// mode 0644, then rename); empty on success, else one line saying why, and
// the file at `path` untouched. The new file's modification time is at least
// one whole second after the one it replaces, because dummy-ups compares
// whole seconds and would miss a second rewrite within one second.
std::optional<std::string> write_nut_file(const std::string& path, const std::string& text);

// Removes the file: dummy-ups then ends, and upsc and upsmon see the driver
// gone ("Driver not connected"; upsmon's COMMBAD, and a shutdown after its
// DEADTIME if the UPS was last on battery). Missing already is fine.
void retire_nut_file(const std::string& path);

// One round's call: retires the file when there is no status to claim
// (nut_status empty), otherwise writes the definition. Empty on success,
// else why the write failed.
std::optional<std::string> publish_nut_file(const std::string& path, const NutReadings& readings);

}  // namespace kivhost
