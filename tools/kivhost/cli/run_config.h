#pragma once

// What the runner runs: the devices, each with the configuration it hands to
// the plug-in (the command line's overrides of the host's keys applied), the
// host's settings for it and the alarm limits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "cli/cli.h"
#include "cli/device_baseline.h"
#include "host/seams.h"
#include "rating.h"
#include "services/alarm_book.h"

namespace kivhost {

struct DeviceSetup {
    std::string source;  // the file it came from
    Json::Value config;  // handed to InitSetting, overrides applied
    kiv::HostSettings host;
    uint32_t data_id = 1;  // "host"/"data_id", 1 when absent
    AlarmLimits limits;    // "host"/"limits"
    BaselineResistance baseline_resistance;  // --baseline; empty without one
    // The battery rating and the estimator's settings ("host" keys, the
    // command line's overrides applied); no rating: the state alone.
    battery_estimator::Settings battery;
    std::string nut_file;  // --nut-file, its {id} replaced; empty: none
};

struct RunConfig {
    std::vector<DeviceSetup> devices;
    std::optional<int> history_keep_days;  // --history-keep-days; none: every file is kept
};

// Reads every configuration file, one device each, and applies the overrides
// of the command line to the "host" object of the only one. Throws
// std::runtime_error with a one-line reason when a file cannot be read, is not
// a JSON object or has a wrong host key, when line settings are given on the
// command line for several devices, or when two devices would share a port,
// a device file or a data id, and when --history-keep-days is not a positive
// whole number or the history name has no {date}, and when a --baseline file
// cannot be used (with several devices its name must hold {id}), and when a
// battery rating is wrong or given in part (cli/battery_rating.h), given on
// the command line for several devices, or --nut-file names one file for
// several devices.
RunConfig load_run_config(const CommandLine& cli);

// Throws std::runtime_error naming both devices when two of them have the
// same port, the same device file behind different names, or the same data id.
void check_distinct(const RunConfig& config);

// A history file name for one device: every "{id}" becomes its data id.
std::string history_path(const std::string& pattern, uint32_t data_id);

// The same from a text, for callers that have the JSON in hand.
RunConfig make_run_config(const std::string& json_text, const CommandLine& cli,
                          const std::string& source_name);

}  // namespace kivhost
