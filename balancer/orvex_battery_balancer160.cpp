/*
 * Sets the balancer's defaults and reads its appSetting configuration. InitSetting reads each
 * setting present in appSetting over the member's default; a setting that is absent leaves the
 * default alone. The report URL and time limit are checked first, and a value that fails is logged
 * and ignored, so the previous value stands. The whole configuration then goes to the base class,
 * whose result is the method's result.
 */
#include "balancer/orvex_battery_balancer160.h"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

OrvexBatteryBalancer160::OrvexBatteryBalancer160() {
    device_type_ = kDeviceType;
    baud_rate = kDefaultBaudRate;
    // Equal to start_addr's default of 1.
    peer_addr = 1;
}

OrvexBatteryBalancer160::~OrvexBatteryBalancer160() = default;

namespace {

bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// "scheme://host[:port]" with an optional trailing slash, the scheme http or
// https in any case, the host a name, an IPv4 address or a bracketed IPv6
// one. The report path is appended to it, so a path, query, fragment or user
// info would land in the middle of the report's address. Returns the URL with
// the scheme in lower case and without the slash.
std::optional<std::string> report_base(const std::string& text) {
    const size_t sep = text.find("://");
    if (sep == std::string::npos) return std::nullopt;
    std::string scheme = text.substr(0, sep);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return std::nullopt;

    std::string authority = text.substr(sep + 3);
    if (!authority.empty() && authority.back() == '/') authority.pop_back();
    size_t i = 0;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        // "[]" is rejected because close is 1. The characters inside are only checked to be hex
        // digits, ':' or '.', not checked as a well-formed IPv6 address.
        if (close == std::string::npos || close == 1) return std::nullopt;
        for (i = 1; i < close; ++i) {
            const char c = authority[i];
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
        }
        i = close + 1;
    } else {
        while (i < authority.size() && is_host_char(authority[i])) ++i;
        if (i == 0) return std::nullopt;
    }
    if (i < authority.size()) {
        if (authority[i] != ':') return std::nullopt;
        const std::string port = authority.substr(i + 1);
        // At most five digits, so stoi cannot overflow. 0 and 65536 fail at the next check.
        if (port.empty() || port.size() > 5) return std::nullopt;
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        }
        const int number = std::stoi(port);
        if (number < 1 || number > 65535) return std::nullopt;
    }
    return scheme + "://" + authority;
}

// Whole seconds, 1 to kMaxReportTimeoutS, as a number or a text of digits.
std::optional<int32_t> report_timeout_setting(const Json::Value& value) {
    const std::optional<std::string> text = scalar_text(value);
    // At most four digits keeps atoi32 in range. Leading zeros pass, so "0030" is 30. A sign, a
    // point or a space fails.
    if (!text || text->empty() || text->size() > 4) return std::nullopt;
    for (char c : *text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    const int32_t seconds = atoi32(*text);
    if (seconds < 1 || seconds > kMaxReportTimeoutS) return std::nullopt;
    return seconds;
}

}  // namespace

int OrvexBatteryBalancer160::InitSetting(const Json::Value& config) {
    guarded("InitSetting", 0, [&] {
        // Set before any early return, so a configuration without appSetting still records the id,
        // and the log lines below name it.
        record_.data_id = DataId();
        const Json::Value* app = present_member(config, "appSetting");
        if (app == nullptr || !app->isObject()) return 0;

        const std::string where = "appSetting/";
        if (auto text = scalar_setting(*app, "number", where)) {
            number = atoi32(*text);
            // Only the upper bound is applied here. pass_bounds bounds the rest when a pass walks
            // the modules.
            if (number > kMaxCells) number = kMaxCells;
        }
        if (auto text = scalar_setting(*app, "discharge_v", where)) {
            discharge_v = atof_single(*text);
        }
        if (auto text = scalar_setting(*app, "group_v_diff", where)) {
            group_v_diff = atof_single(*text);
        }
        if (auto text = scalar_setting(*app, "start_addr", where)) {
            start_addr = atoi32(*text);
        }
        if (auto text = scalar_setting(*app, "tc_addr", where)) {
            tc_addr = atoi32(*text);
        }
        if (const Json::Value* url = present_member(*app, "report_base_url")) {
            std::optional<std::string> base;
            // A non-string value, such as a number, is logged and ignored like a malformed URL.
            if (url->isString()) base = report_base(url->asString());
            if (base) {
                report_base_url = *base;
            } else {
                std::cout << "InitSetting " << record_.data_id
                          << " ignores appSetting/report_base_url: not an http:// or https:// URL"
                          << std::endl;
            }
        }
        if (const Json::Value* timeout = present_member(*app, "report_timeout_s")) {
            if (auto seconds = report_timeout_setting(*timeout)) {
                report_timeout_s = *seconds;
            } else {
                std::cout << "InitSetting " << record_.data_id
                          << " ignores appSetting/report_timeout_s: not whole seconds from 1 to "
                          << kMaxReportTimeoutS << std::endl;
            }
        }
        return 0;
    });
    // Runs even when the lambda ended early or failed, because guarded's result is not checked.
    return BalancerBase::InitSetting(config);
}
