#pragma once

// What the runner runs: the devices, each with the configuration it hands to
// the plug-in (the command line's overrides of the host's keys applied), the
// host's settings for it and the alarm limits. One device today.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "alarm_book.h"
#include "cli.h"
#include "host/seams.h"

namespace kivhost {

struct DeviceSetup {
    Json::Value config;  // handed to InitSetting, overrides applied
    kiv::HostSettings host;
    uint32_t data_id = 1;  // "host"/"data_id", 1 when absent
    AlarmLimits limits;    // "host"/"limits"
};

struct RunConfig {
    std::vector<DeviceSetup> devices;
};

// Reads the configuration file and applies the overrides of the command line
// to its "host" object. Throws std::runtime_error with a one-line reason when
// the file cannot be read, is not a JSON object, or a host key is wrong.
RunConfig load_run_config(const CommandLine& cli);

// The same from a text, for callers that have the JSON in hand.
RunConfig make_run_config(const std::string& json_text, const CommandLine& cli,
                          const std::string& source_name);

}  // namespace kivhost
