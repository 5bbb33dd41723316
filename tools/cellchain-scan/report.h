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

// "nothing answered between 1 and 247 at 9600 baud"
std::string nothing_answered(const Report& r);

// Something for the installer to put right: damaged answers, gaps, a
// current/temperature module among the cells, implausible voltages, modules
// that refuse both reads, disagreements with the configuration.
bool needs_attention(const Report& r);

std::string text_report(const Report& r);
Json::Value json_report(const Report& r);
// The JSON object as one text, numbers rounded to what the modules resolve.
std::string json_text(const Json::Value& v);

}  // namespace cellchain_scan
