/*
 * Turns the runner's argv into a CommandLine with CLI11, then reads the device's JSON
 * configuration into a RunConfig. load_run_config reads the file whole and passes its text to
 * make_run_config. That function parses the text and writes the command line's overrides into the
 * "host" object. It then reads and range-checks the host settings, and derives the data id and the
 * module layout from "appSetting". Every configuration failure becomes a std::runtime_error
 * prefixed with the source name, with the JSON reader's multi-line report folded onto one line.
 */
#include "config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <CLI/CLI.hpp>
#include <json/json.h>

#include "balancer/record.h"
#include "device/json_read.h"

namespace kivhost {

// CLI11 reports --help as a ParseError too, so app.exit's code comes back both for help (0) and
// for a wrong command line.
std::optional<int> parse_command_line(int argc, const char* const* argv, CommandLine& o) {
    CLI::App app{"Loads a device plug-in and drives it as the host does: a Modbus RTU master "
                 "on a serial port, polling rounds, control requests from standard input."};
    app.add_option("--plugin", o.plugin, "the plug-in library (.so)")->required();
    app.add_option("--config", o.config, "the device's JSON configuration")->required();
    app.add_option("--port", o.port, "serial port (overrides host.port)");
    app.add_option("--baud", o.baud, "line speed in bit/s (overrides host.baud)");
    app.add_option("--parity", o.parity, "N, E or O (overrides host.parity)")
        ->check(CLI::IsMember({"N", "E", "O"}));
    app.add_option("--response-timeout-ms", o.response_timeout_ms,
                   "how long an answer may take (overrides host.response_timeout_ms)")
        ->check(CLI::PositiveNumber);
    app.add_option("--interval-ms", o.interval_ms,
                   "pause before the next poll once a round has ended (overrides host.interval_ms)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--data-id", o.data_id, "the device's data id (overrides host.data_id)");
    app.add_option("--rounds", o.rounds, "stop after this many published rounds")
        ->check(CLI::PositiveNumber);
    app.add_option("--seconds", o.seconds, "stop after this many seconds")
        ->check(CLI::PositiveNumber);
    app.add_option("--events", o.events, "write host-side events as JSON Lines to FILE, or - for standard output");
    app.add_option("--history", o.history, "append every stored record to FILE");
    app.add_flag("--dump-at-exit", o.dump_at_exit, "send control code 801 before exiting and show the dump");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return std::nullopt;
}

// Copies only the line's settings; interval_ms and data_id stay in the host settings.
SerialSettings RunConfig::serial() const {
    SerialSettings s;
    s.port = host.port;
    s.baud = host.baud;
    s.parity = host.parity;
    s.data_bits = host.data_bits;
    s.stop_bits = host.stop_bits;
    s.response_timeout_ms = host.response_timeout_ms;
    return s;
}

namespace {

// A key present_member does not find, or whose scalar_text gives nothing, yields the fallback;
// otherwise std::atoi reads the leading digits, so "12" and 12 both give 12.
int setting_or(const Json::Value& app, const char* key, int fallback) {
    const Json::Value* v = present_member(app, key);
    if (v == nullptr) return fallback;
    const auto text = scalar_text(*v);
    return text ? std::atoi(text->c_str()) : fallback;
}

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

// Throws the bare reason; make_run_config's catch adds the "invalid configuration" prefix.
void check_range(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

}  // namespace

// Defaults stay when "appSetting" is absent or not an object, and key by key for each missing key.
ChainLayout read_layout(const Json::Value& config) {
    ChainLayout layout;
    const Json::Value* app = present_member(config, "appSetting");
    if (app == nullptr || !app->isObject()) return layout;
    layout.start_addr = setting_or(*app, "start_addr", layout.start_addr);
    layout.number = setting_or(*app, "number", layout.number);
    // A larger "number", such as 300, is cut to kMaxCells.
    if (layout.number > kMaxCells) layout.number = kMaxCells;
    layout.tc_addr = setting_or(*app, "tc_addr", layout.tc_addr);
    return layout;
}

RunConfig make_run_config(const std::string& text, const CommandLine& cli,
                          const std::string& source) {
    const std::string where = "invalid configuration " + source + ": ";
    RunConfig rc;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    // The parse writes straight into rc.device_config, the value later handed to the plug-in.
    if (!Json::parseFromStream(builder, in, &rc.device_config, &errors)) {
        throw std::runtime_error(where + one_line(errors));
    }
    Json::Value& config = rc.device_config;
    if (!config.isObject()) throw std::runtime_error(where + "not a JSON object");
    // An absent or null "host" is accepted. Any other non-object is rejected here, before
    // operator[] below would use it as an object.
    if (config.isMember("host") && !config["host"].isNull() && !config["host"].isObject()) {
        throw std::runtime_error(where + "\"host\" must be an object");
    }

    // operator[] inserts a null member when "host" is absent, and the next line turns it into an
    // empty object. The device configuration therefore always ends up with a "host" object.
    Json::Value& host = config["host"];
    if (host.isNull()) host = Json::Value(Json::objectValue);
    // Overrides are written into the JSON itself, so read_host_settings and the plug-in see the
    // same values.
    if (cli.port) host["port"] = *cli.port;
    if (cli.baud) host["baud"] = *cli.baud;
    if (cli.parity) host["parity"] = *cli.parity;
    if (cli.response_timeout_ms) host["response_timeout_ms"] = *cli.response_timeout_ms;
    if (cli.interval_ms) host["interval_ms"] = *cli.interval_ms;
    if (cli.data_id) host["data_id"] = *cli.data_id;

    // Any exception from reading or checking the host settings is rethrown with the source prefix.
    try {
        KivVDevice scratch;  // receives the threshold tables; the device reads its own
        kiv::read_host_settings(host, rc.host, scratch);
        const kiv::HostSettings& s = rc.host;
        check_range(!s.port.empty(), "no serial port: give --port or host \"port\"");
        check_range(is_standard_baud(s.baud),
                    "host setting \"baud\" " + std::to_string(s.baud) + " is not a standard line speed");
        check_range(s.data_bits >= 5 && s.data_bits <= 8, "host setting \"data_bits\" must be 5 to 8");
        check_range(s.stop_bits == 1 || s.stop_bits == 2, "host setting \"stop_bits\" must be 1 or 2");
        check_range(s.response_timeout_ms > 0, "host setting \"response_timeout_ms\" must be above 0");
        check_range(s.interval_ms >= 0, "host setting \"interval_ms\" must be 0 or more");
    } catch (const std::exception& e) {
        throw std::runtime_error(where + e.what());
    }
    // A configuration without a data id, and without --data-id, gets kDefaultDataId.
    rc.data_id = rc.host.data_id.value_or(kDefaultDataId);
    rc.layout = read_layout(config);
    return rc;
}

RunConfig load_run_config(const CommandLine& cli) {
    std::error_code ignored;
    // The error_code overload does not throw; a missing path or a directory both give false.
    if (!std::filesystem::is_regular_file(cli.config, ignored)) {
        throw std::runtime_error("cannot read configuration " + cli.config + ": not a readable file");
    }
    // Binary mode hands the bytes to the JSON reader unchanged.
    std::ifstream in(cli.config, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read configuration " + cli.config);
    std::ostringstream text;
    text << in.rdbuf();
    // bad() after the copy tells a failed read from a merely short file.
    if (in.bad()) throw std::runtime_error("cannot read configuration " + cli.config);
    // The configuration path doubles as the source name in every message.
    return make_run_config(text.str(), cli, cli.config);
}

}  // namespace kivhost
