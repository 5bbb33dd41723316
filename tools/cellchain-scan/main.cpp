// cellchain-scan: asks every address of a serial line for the cell module's
// and the current/temperature module's registers, and says what answered,
// what arrived damaged, where the chain has gaps and which "appSetting"
// fits it. See docs/scan.md.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "one_line_errors.h"
#include <json/json.h>

#include "kiv_version.h"

#include "line/bus.h"
#include "modbus/serial_line.h"
#include "modbus/wire_time.h"
#include "report.h"
#include "scan.h"

namespace {

using namespace cellchain_scan;

// The shortest default time-out, and the module's own time to answer that
// the default allows for beyond the wire time of a request and its answer.
constexpr int kMinDefaultTimeoutMs = 100;
constexpr int kTurnaroundMs = 50;
// What a time-out learned from the answers keeps beyond the wire time: a
// USB adapter hands bytes on every 16 ms.
constexpr int kLearnedMarginMs = 20;
// A read request and the longest answer asked for (3 registers).
constexpr std::size_t kExchangeCharacters = kiv::rtu::kRequestBytes + 5 + 2 * 3;
// Once bytes arrive without a whole frame, the line's silence ends them:
// long enough for a USB adapter that hands on bytes every 16 ms.
constexpr std::chrono::milliseconds kQuiet{50};

int exchange_wire_ms(const kiv::rtu::SerialSettings& s) {
    const auto wire = kiv::rtu::wire_time(kExchangeCharacters, s.baud, kiv::rtu::bits_per_character(s));
    return static_cast<int>((wire.count() + 999) / 1000);
}

int default_timeout_ms(const kiv::rtu::SerialSettings& s) {
    const int ms = exchange_wire_ms(s) + kTurnaroundMs;
    return std::max(kMinDefaultTimeoutMs, (ms + 9) / 10 * 10);
}

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "cellchain-scan: %s\n", message.c_str());
    return code;
}

std::optional<Json::Value> read_config(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read configuration " + path;
        return std::nullopt;
    }
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &v, &errors) || !v.isObject()) {
        const std::string why = errors.empty() ? "not a JSON object" : cli_common::json_errors_line(errors);
        error = "invalid configuration " + path + ": " + why;
        return std::nullopt;
    }
    return v;
}

// "\r" and the line again, on a terminal only.
class ProgressLine {
public:
    explicit ProgressLine(bool on) : on_(on) {}
    ~ProgressLine() { clear(); }
    void show(const Progress& p) {
        if (!on_) return;
        char text[160];
        std::snprintf(text, sizeof text,
                      "\rscanning address %d (%d of %d): %d cell%s, %d current/temperature; about %lld s left\033[K",
                      p.address, p.done + 1, p.total, p.cells, p.cells == 1 ? "" : "s", p.tc,
                      static_cast<long long>((p.left.count() + 999) / 1000));
        std::fputs(text, stderr);
        std::fflush(stderr);
        shown_ = true;
    }
    void clear() {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

private:
    bool on_;
    bool shown_ = false;
};

struct Options {
    kiv::rtu::SerialSettings line;
    std::string parity = "N";
    int from = kFirstAddress, to = kLastAddress;
    std::optional<int> timeout_ms;
    bool json = false;
    std::string config;
};

int run(Options& o) {
    o.line.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(o.parity[0])));
    if (o.from > o.to) return fail(kExitUsage, "--from " + std::to_string(o.from) + " is above --to " + std::to_string(o.to));
    o.line.response_timeout_ms = o.timeout_ms ? *o.timeout_ms : default_timeout_ms(o.line);

    Report report;
    report.line = o.line;
    std::optional<Json::Value> config;
    if (!o.config.empty()) {
        std::string error;
        config = read_config(o.config, error);
        if (!config) return fail(kExitUsage, error);
    }

    std::unique_ptr<kivhost::RtuBus> bus;
    try {
        bus = std::make_unique<kivhost::RtuBus>(o.line);
    } catch (const std::exception& e) {
        return fail(kExitPort, e.what());
    }

    ProgressLine progress(!o.json && isatty(STDERR_FILENO));
    Settings settings;
    settings.timeout = milliseconds(o.line.response_timeout_ms);
    settings.from = o.from;
    settings.to = o.to;
    // A time-out given is kept; the default one is learned from the answers.
    if (!o.timeout_ms) settings.shortest_timeout = milliseconds(exchange_wire_ms(o.line) + kLearnedMarginMs);
    report.scan = scan(
        settings,
        [&](const kiv::rtu::Request& r, milliseconds timeout) {
            bus->set_response_timeout(timeout);
            return bus->probe(r, kQuiet);
        },
        [&](const Progress& p) { progress.show(p); });
    progress.clear();
    report.findings = find(report.scan);
    if (config) report.config = check_config(*config, o.config, report.scan, report.findings);

    if (o.json) {
        std::printf("%s\n", json_text(json_report(report)).c_str());
    } else {
        std::fputs(text_report(report).c_str(), stdout);
    }
    std::fflush(stdout);
    const int code = exit_code(report);
    if (code == kExitPort) return fail(code, *report.scan.line_lost);
    if (code == kExitNothing) return fail(code, nothing_answered(report));
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Asks every address of a Modbus RTU line for a battery cell module's and the "
                 "current/temperature module's registers, and reports what answered, what arrived "
                 "damaged, the gaps and the \"appSetting\" that fits the chain."};
    app.set_version_flag("--version", KIV_VERSION);
    Options o;
    app.add_option("--port", o.line.port, "Serial port (a /dev/serial/by-id/ name, /dev/ttyUSB0, a simulator's link)")
        ->required();
    std::vector<int> rates;
    for (const auto& rate : kiv::rtu::kLineSpeeds) rates.push_back(rate.baud);
    app.add_option("--baud", o.line.baud, "Line speed")->check(CLI::IsMember(rates))->capture_default_str();
    app.add_option("--parity", o.parity, "N, E or O")
        ->check(CLI::IsMember({"N", "E", "O"}, CLI::ignore_case))
        ->capture_default_str();
    app.add_option("--from", o.from, "First address asked")
        ->check(CLI::Range(kFirstAddress, kLastAddress))
        ->capture_default_str();
    app.add_option("--to", o.to, "Last address asked")
        ->check(CLI::Range(kFirstAddress, kLastAddress))
        ->capture_default_str();
    app.add_option("--timeout-ms", o.timeout_ms,
                   "How long an address may take to answer (default: 100, more below 4800 baud, "
                   "then shortened to what the answers show; given, it is kept)")
        ->check(CLI::Range(1, 60000));
    app.add_flag("--json", o.json, "Write one JSON object instead of the text");
    app.add_option("--config", o.config, "A device configuration to compare with what answered");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return cli_common::command_line_exit(app, e, "cellchain-scan", kExitUsage);
    }
    try {
        return run(o);
    } catch (const std::exception& e) {
        return fail(kExitPort, e.what());
    }
}
