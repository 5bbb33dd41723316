/*
 * Turns a configuration text into a one-device RunConfig. The JSON is parsed, the command line's
 * overrides are written into its "host" object, host settings and alarm limits are read from that
 * object, and the line settings are range-checked. load_run_config only reads the file and passes
 * its text to make_run_config, so both paths run every check. Every failure is one
 * std::runtime_error prefixed "invalid configuration SOURCE: ". The overrides are written into
 * device.config itself, so the plug-in later sees the same values the host checked.
 */
#include "run_config.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <json/json.h>

#include "modbus/serial_line.h"

namespace kivhost {

namespace {

constexpr uint32_t kDefaultDataId = 1;

// The JSON reader's report ("* Line 2, Column 1\n  Missing ...") on one line.
std::string one_line(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        if (c == '*' && out.empty()) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

void check_range(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

}  // namespace

RunConfig make_run_config(const std::string& text, const CommandLine& cli,
                          const std::string& source) {
    const std::string where = "invalid configuration " + source + ": ";
    DeviceSetup device;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &device.config, &errors)) {
        throw std::runtime_error(where + one_line(errors));
    }
    Json::Value& config = device.config;
    if (!config.isObject()) throw std::runtime_error(where + "not a JSON object");
    // This check runs before config["host"] is used below, because keys can only be assigned into
    // an object or a null value. A null host is let through and replaced with an empty object.
    if (config.isMember("host") && !config["host"].isNull() && !config["host"].isObject()) {
        throw std::runtime_error(where + "\"host\" must be an object");
    }

    Json::Value& host = config["host"];
    if (host.isNull()) host = Json::Value(Json::objectValue);
    // Each option given on the command line replaces the file's value for that key.
    if (cli.port) host["port"] = *cli.port;
    if (cli.baud) host["baud"] = *cli.baud;
    if (cli.parity) host["parity"] = *cli.parity;
    if (cli.response_timeout_ms) host["response_timeout_ms"] = *cli.response_timeout_ms;
    if (cli.interval_ms) host["interval_ms"] = *cli.interval_ms;
    if (cli.data_id) host["data_id"] = *cli.data_id;

    // Errors thrown while reading the host settings or the limits, and the range checks below, are
    // caught at the end of this block and get the same prefix as parse errors.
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
    } catch (const std::exception& e) {
        throw std::runtime_error(where + e.what());
    }
    device.data_id = device.host.data_id.value_or(kDefaultDataId);
    RunConfig rc;
    rc.devices.push_back(std::move(device));
    return rc;
}

RunConfig load_run_config(const CommandLine& cli) {
    std::error_code ignored;
    // The error_code overload turns a missing path or a permission failure into false instead of
    // an exception; a directory is refused here too.
    if (!std::filesystem::is_regular_file(cli.config, ignored)) {
        throw std::runtime_error("cannot read configuration " + cli.config + ": not a readable file");
    }
    std::ifstream in(cli.config, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read configuration " + cli.config);
    std::ostringstream text;
    text << in.rdbuf();
    // bad() catches a read error during the copy into text.
    if (in.bad()) throw std::runtime_error("cannot read configuration " + cli.config);
    return make_run_config(text.str(), cli, cli.config);
}

}  // namespace kivhost
