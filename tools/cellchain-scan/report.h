#pragma once

// The scan's findings as a person reads them, and as one JSON object
// (docs/scan.md describes both).

#include <optional>
#include <string>

#include <json/value.h>

#include "modbus/serial_line.h"
#include "scan.h"

namespace cellchain_scan {

struct Report {
    kiv::rtu::SerialSettings line;  // port, rate, framing, time-out
    Scan scan;
    Findings findings;
    std::optional<ConfigCheck> config;
};

// Exit codes, also listed in docs/scan.md.
constexpr int kExitClean = 0;      // modules answered, nothing to put right
constexpr int kExitNothing = 1;    // nothing answered
constexpr int kExitUsage = 2;      // command line or configuration file
constexpr int kExitAttention = 3;  // modules answered, and something needs putting right
constexpr int kExitPort = 4;       // the port cannot be opened, is in use, or failed

// "nothing answered between 1 and 247 at 9600 baud"
std::string nothing_answered(const Report& r);

// Something for the installer to put right: damaged answers, gaps, a
// current/temperature module among the cells, implausible voltages, modules
// that refuse both reads, disagreements with the configuration.
bool needs_attention(const Report& r);

// The exit code of a scan that ran: a failed port first, then nothing
// answered, then needs_attention(). The JSON's "needs_attention" is this
// being kExitAttention.
int exit_code(const Report& r);

std::string text_report(const Report& r);
Json::Value json_report(const Report& r);
// The JSON object as one text, numbers rounded to what the modules resolve.
std::string json_text(const Json::Value& v);

}  // namespace cellchain_scan
