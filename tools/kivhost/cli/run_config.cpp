/*
 * Builds the run's device list from the command line and each device's JSON configuration.
 * load_run_config first refuses option combinations that cannot work with several devices, then
 * loads each file through load_one and make_run_config. make_run_config writes the command-line
 * overrides into the "host" object before validating it, so every error names the host key. Once
 * all devices are read, check_distinct refuses shared ports, shared device files and shared data
 * ids. Last, the per-device NUT file and baseline names are filled in from their {id} patterns.
 * Every failure throws std::runtime_error with one line.
 */
#include "cli/run_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <json/json.h>

#include "balancer_view/balancer_view.h"
#include "cli/battery_rating.h"
#include "modbus/serial_line.h"
#include "one_line_errors.h"

namespace kivhost {

namespace {

// Used when neither the configuration nor --data-id gives a data id.
constexpr uint32_t kDefaultDataId = 1;

void check_range(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// Modbus RTU sends a request to one slave at 1 to 247 (0 is broadcast; the
// rest are reserved), and the line refuses the others unsent. The modules
// the plug-in will poll, bounded as it bounds its settings, must be there.
constexpr int kFirstUnicastAddress = 1;
constexpr int kLastUnicastAddress = 247;

// Example: a pass starting at 240 with 16 cells ends at 255 and is refused. A tc of 0 passes this
// check without being range-tested.
void check_pass_addresses(const Json::Value& config) {
    const ChainSettings settings = read_chain_settings(config);
    const PassBounds pass = pass_bounds_of(settings.start_addr, settings.number, settings.tc_addr);
    const std::string reach = "; a Modbus RTU line reaches slave addresses " +
                              std::to_string(kFirstUnicastAddress) + " to " +
                              std::to_string(kLastUnicastAddress);
    const int last = pass.first + pass.cells - 1;
    check_range(pass.first >= kFirstUnicastAddress && last <= kLastUnicastAddress,
                "appSetting \"start_addr\" " + std::to_string(settings.start_addr) +
                    " and \"number\" " + std::to_string(settings.number) +
                    " put cell modules at slave addresses " + std::to_string(pass.first) + " to " +
                    std::to_string(last) + reach);
    check_range(pass.tc == 0 || pass.tc <= kLastUnicastAddress,
                "appSetting \"tc_addr\" " + std::to_string(settings.tc_addr) +
                    " is not an address the line can send to" + reach);
}

}  // namespace

RunConfig make_run_config(const std::string& text, const CommandLine& cli,
                          const std::string& source) {
    const std::string where = "invalid configuration " + source + ": ";
    DeviceSetup device;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    // jsoncpp's possibly multi-line errors are folded into one line by json_errors_line.
    if (!Json::parseFromStream(builder, in, &device.config, &errors)) {
        throw std::runtime_error(where + cli_common::json_errors_line(errors));
    }
    Json::Value& config = device.config;
    if (!config.isObject()) throw std::runtime_error(where + "not a JSON object");
    // A null "host" is accepted and replaced by an empty object below; any other non-object is
    // refused.
    if (config.isMember("host") && !config["host"].isNull() && !config["host"].isObject()) {
        throw std::runtime_error(where + "\"host\" must be an object");
    }

    Json::Value& host = config["host"];
    if (host.isNull()) host = Json::Value(Json::objectValue);
    // Writing the overrides into the configuration itself means the same validation and messages
    // apply whichever source gave a setting.
    if (cli.port) host["port"] = *cli.port;
    if (cli.baud) host["baud"] = *cli.baud;
    if (cli.parity) host["parity"] = *cli.parity;
    if (cli.response_timeout_ms) host["response_timeout_ms"] = *cli.response_timeout_ms;
    if (cli.interval_ms) host["interval_ms"] = *cli.interval_ms;
    if (cli.data_id) host["data_id"] = *cli.data_id;
    if (cli.rated_ah) host["rated_ah"] = *cli.rated_ah;
    if (cli.rated_minutes) host["rated_minutes"] = *cli.rated_minutes;
    if (cli.end_v) host["end_v"] = *cli.end_v;
    if (cli.peukert) host["peukert"] = *cli.peukert;
    if (cli.runtime_low_s) host["runtime_low_s"] = *cli.runtime_low_s;
    if (cli.float_v) host["float_v"] = *cli.float_v;
    // The flag can only turn current_signed on; a configuration's true cannot be turned off from
    // the command line.
    if (cli.current_signed) host["current_signed"] = true;

    try {
        KivVDevice scratch;  // receives the threshold tables; the device reads its own
        kiv::read_host_settings(host, device.host, scratch);
        device.limits = read_alarm_limits(host);
        const kiv::rtu::SerialSettings& s = device.host.line;
        check_range(!s.port.empty(), "no serial port: give --port or host \"port\"");
        check_range(kiv::rtu::is_standard_baud(s.baud),
                    "host setting \"baud\" " + std::to_string(s.baud) + " is not a standard line speed");
        check_range(s.data_bits >= 5 && s.data_bits <= 8, "host setting \"data_bits\" must be 5 to 8");
        check_range(s.stop_bits == 1 || s.stop_bits == 2, "host setting \"stop_bits\" must be 1 or 2");
        check_range(s.response_timeout_ms > 0, "host setting \"response_timeout_ms\" must be above 0");
        check_range(device.host.interval_ms >= 0, "host setting \"interval_ms\" must be 0 or more");
        // The address check reads the chain settings on its own. The cell count from the same
        // bounds then sizes the battery settings.
        check_pass_addresses(config);
        const ChainSettings chain = read_chain_settings(config);
        device.battery = read_battery_settings(
            config, pass_bounds_of(chain.start_addr, chain.number, chain.tc_addr).cells);
    } catch (const std::exception& e) {
        throw std::runtime_error(where + e.what());
    }
    // data_id is resolved only after host settings are read, so an override from --data-id is
    // already in device.host.
    device.data_id = device.host.data_id.value_or(kDefaultDataId);
    device.source = source;
    RunConfig rc;
    rc.devices.push_back(std::move(device));
    return rc;
}

namespace {

RunConfig load_one(const std::string& path, const CommandLine& cli) {
    std::error_code ignored;
    // The regular-file test gives one clear message for a directory or a missing path. The error
    // code is not needed, because a failed test already refuses the file.
    if (!std::filesystem::is_regular_file(path, ignored)) {
        throw std::runtime_error("cannot read configuration " + path + ": not a readable file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read configuration " + path);
    std::ostringstream text;
    text << in.rdbuf();
    // bad() catches a read error part way through; an empty file goes on and fails as JSON.
    if (in.bad()) throw std::runtime_error("cannot read configuration " + path);
    return make_run_config(text.str(), cli, path);
}

// The first line setting given on the command line, if any.
const char* line_setting_given(const CommandLine& cli) {
    // Tested in this order, so the first option given is the one named.
    if (cli.port) return "--port";
    if (cli.baud) return "--baud";
    if (cli.parity) return "--parity";
    if (cli.response_timeout_ms) return "--response-timeout-ms";
    if (cli.interval_ms) return "--interval-ms";
    if (cli.data_id) return "--data-id";
    return nullptr;
}

// The first battery setting given on the command line, if any.
const char* battery_setting_given(const CommandLine& cli) {
    const bool given[] = {cli.rated_ah.has_value(), cli.rated_minutes.has_value(),
                          cli.end_v.has_value(),    cli.peukert.has_value(),
                          cli.runtime_low_s.has_value(), cli.float_v.has_value(),
                          cli.current_signed};
    // The flags must stay parallel to kRatingKeys so that index i names the right option.
    static_assert(sizeof given / sizeof given[0] == sizeof kRatingKeys / sizeof kRatingKeys[0]);
    for (std::size_t i = 0; i < sizeof given / sizeof given[0]; ++i) {
        if (given[i]) return kRatingKeys[i].option;
    }
    return nullptr;
}

// Device and inode identify a file however it is named. Two paths to one tty, one of them through
// a symbolic link, therefore compare equal.
struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};

// The file a port names, links followed; nullopt while it does not exist
// (its device may be plugged in later).
std::optional<FileId> file_of(const std::string& port) {
    struct stat st {};
    // stat follows symbolic links, so a link and its target give the same FileId.
    if (stat(port.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

}  // namespace

// Compares each device with every earlier one, so a message names the earlier configuration first.
// Ports are compared first as text, then as files where both exist, then by data id.
void check_distinct(const RunConfig& config) {
    const auto& d = config.devices;
    for (std::size_t i = 0; i < d.size(); ++i) {
        const std::string& port_i = d[i].host.line.port;
        const auto file_i = file_of(port_i);
        for (std::size_t j = 0; j < i; ++j) {
            const std::string& port_j = d[j].host.line.port;
            const std::string both = d[j].source + " and " + d[i].source;
            if (port_i == port_j) {
                throw std::runtime_error(both + " both use serial port " + port_i);
            }
            const auto file_j = file_of(port_j);
            if (file_i && file_j && *file_i == *file_j) {
                throw std::runtime_error(both + " use the same device file: " + port_j + " and " +
                                         port_i);
            }
            if (d[i].data_id == d[j].data_id) {
                throw std::runtime_error(both + " both have data id " +
                                         std::to_string(d[i].data_id));
            }
        }
    }
}

// Replaces every {id} with the decimal data id and leaves everything else, {date} included, as it
// is. For example, "s-{id}.h" with id 7 gives "s-7.h", and a name without {id} comes back
// unchanged. Also used for the NUT file and baseline names.
std::string history_path(const std::string& pattern, uint32_t data_id) {
    static const std::string kPlaceholder = "{id}";
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = pattern.find(kPlaceholder, at)) != std::string::npos;
         at = found + kPlaceholder.size()) {
        out.append(pattern, at, found - at);
        out += std::to_string(data_id);
    }
    out.append(pattern, at, std::string::npos);
    return out;
}

namespace {

// Up to a thousand years: a figure that fits in an int however it is added to.
constexpr long kMostKeepDays = 366000;

int keep_days(const CommandLine& cli) {
    const std::string& text = cli.history_keep_days;
    // Digits only and at most six of them, so std::stol cannot fail or overflow. "+5", "5d" and
    // "0" all give n = 0 and are refused below.
    const bool digits = !text.empty() && text.size() <= 6 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const long n = digits ? std::stol(text) : 0;
    if (n < 1 || n > kMostKeepDays) {
        throw std::runtime_error("--history-keep-days " + text +
                                 ": must be a whole number of days from 1 to " +
                                 std::to_string(kMostKeepDays));
    }
    if (cli.history.find("{date}") == std::string::npos) {
        throw std::runtime_error("--history-keep-days needs {date} in the --history name "
                                 "(one file a day), for example --history string-{date}.history");
    }
    return static_cast<int>(n);
}

}  // namespace

RunConfig load_run_config(const CommandLine& cli) {
    // These checks apply only with several devices, where one command-line value cannot serve each
    // device.
    if (cli.configs.size() > 1) {
        if (const char* option = line_setting_given(cli)) {
            throw std::runtime_error(std::string(option) +
                                     " applies to one device only; with several devices give "
                                     "each its line settings in its configuration's \"host\"");
        }
        if (const char* option = battery_setting_given(cli)) {
            throw std::runtime_error(std::string(option) +
                                     " applies to one device only; with several devices give "
                                     "each its battery rating in its configuration's \"host\" "
                                     "(docs/runner.md, \"The battery\")");
        }
        // Without {id}, every device would write the same file.
        if (!cli.nut_file.empty() && cli.nut_file.find("{id}") == std::string::npos) {
            throw std::runtime_error("--nut-file " + cli.nut_file +
                                     ": with several devices the name must hold {id}, one file "
                                     "per device");
        }
        if (!cli.baseline.empty() && cli.baseline.find("{id}") == std::string::npos) {
            throw std::runtime_error("--baseline " + cli.baseline +
                                     ": with several devices the name must hold {id}, one "
                                     "baseline per device");
        }
        if (!cli.history.empty() && cli.history.find("{id}") == std::string::npos) {
            throw std::runtime_error("--history " + cli.history +
                                     ": with several devices the name must hold {id}, one file "
                                     "per device");
        }
    }
    // A folder a day would need making at each midnight and a retention of
    // its own: the date goes in the file's name only.
    if (const std::size_t date = cli.history.find("{date}"); date != std::string::npos &&
        cli.history.find('/', date) != std::string::npos) {
        // For example, "logs/{date}/s.history" is refused and "logs/s-{date}.history" is accepted,
        // since only a '/' after {date} counts.
        throw std::runtime_error("--history " + cli.history +
                                 ": {date} may stand in the file's name only, not in a folder "
                                 "(for example DIR/string-{date}.history)");
    }
    RunConfig rc;
    // keep_days runs before any configuration is read, so a bad value is reported first.
    if (!cli.history_keep_days.empty()) rc.history_keep_days = keep_days(cli);
    for (const std::string& path : cli.configs) {
        RunConfig one = load_one(path, cli);
        for (auto& device : one.devices) rc.devices.push_back(std::move(device));
    }
    // Runs only once every file is loaded, since it compares across devices.
    check_distinct(rc);
    if (!cli.nut_file.empty()) {
        // The NUT and baseline names need each device's final data id, so they are filled in only
        // after loading.
        for (auto& device : rc.devices) device.nut_file = history_path(cli.nut_file, device.data_id);
    }
    if (!cli.baseline.empty()) {
        for (auto& device : rc.devices) {
            const ChainSettings chain = read_chain_settings(device.config);
            // The cell count comes from the device's own chain settings, the same bounds
            // make_run_config used.
            device.baseline_resistance = load_baseline_resistance(
                history_path(cli.baseline, device.data_id),
                pass_bounds_of(chain.start_addr, chain.number, chain.tc_addr).cells, device.data_id);
        }
    }
    return rc;
}

}  // namespace kivhost
