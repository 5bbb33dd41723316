#pragma once

// The runner's command line and the device configuration it hands to the
// plug-in, with the command line's overrides of the host's keys applied.

#include <cstdint>
#include <optional>
#include <string>

#include <json/value.h>

#include "bus.h"
#include "host/seams.h"

namespace kivhost {

struct CommandLine {
    std::string plugin;
    std::string config;
    // Overrides of the configuration's "host" keys.
    std::optional<std::string> port;
    std::optional<int> baud;
    std::optional<std::string> parity;
    std::optional<int> response_timeout_ms;
    std::optional<int> interval_ms;
    std::optional<uint32_t> data_id;
    // When to stop; with neither, at SIGINT or SIGTERM.
    std::optional<long> rounds;
    std::optional<double> seconds;
    std::string events;   // JSON Lines file, "-" for standard output; empty: none
    std::string history;  // file that every stored record is appended to
    bool dump_at_exit = false;
};

// Parses argv into out. Returns the exit code when the program should end here
// (help was asked for, or the command line is wrong; CLI11 has printed why),
// nullopt to go on.
std::optional<int> parse_command_line(int argc, const char* const* argv, CommandLine& out);

// Where the modules sit, read as the driver reads "appSetting": numbers or
// numeric texts, "number" at most 240.
struct ChainLayout {
    int start_addr = 1;
    int number = 12;
    int tc_addr = 0;
};

struct RunConfig {
    Json::Value device_config;  // handed to InitSetting, overrides applied
    kiv::HostSettings host;
    uint32_t data_id = 1;
    ChainLayout layout;

    SerialSettings serial() const;
};

constexpr uint32_t kDefaultDataId = 1;

// Reads the configuration file and applies the overrides of the command line
// to its "host" object. Throws std::runtime_error with a one-line reason when
// the file cannot be read, is not a JSON object, or a host key is wrong.
RunConfig load_run_config(const CommandLine& cli);

// The same from a text, for callers that have the JSON in hand.
RunConfig make_run_config(const std::string& json_text, const CommandLine& cli,
                          const std::string& source_name);

ChainLayout read_layout(const Json::Value& config);

}  // namespace kivhost
