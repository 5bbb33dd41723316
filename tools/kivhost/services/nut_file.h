#pragma once

// The battery's state as a definition file for NUT's dummy-ups driver:
// "variable: value" lines, written whole (a temporary file, then a rename) so
// the driver never reads half a file.

#include <optional>
#include <string>

#include "estimator.h"

namespace kivhost {

struct NutReadings {
    const battery_estimator::Estimate* estimate = nullptr;  // null: no estimator
    std::optional<double> group_v, current_a, temperature_c;  // none: no current reading
    double runtime_low_s = 300.0;
    bool stale = false;             // the readings are not current (line down, modules silent)
    std::string device_name;        // the device's name / id, for device.model etc.
};

// The definition file's text: "variable: value" lines; a figure that is not
// known is left out, never written as 0.
std::string nut_definition(const NutReadings& readings);

// Writes `text` to `path` atomically (a temporary file in the same folder,
// then rename); empty on success, else one line saying why.
std::optional<std::string> write_nut_file(const std::string& path, const std::string& text);

// What the runner does with the file when it stops: removes it, so the
// driver sees its data gone rather than the last state forever.
void retire_nut_file(const std::string& path);

}  // namespace kivhost
