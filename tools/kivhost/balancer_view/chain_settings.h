#pragma once

// "appSetting"'s "start_addr", "number" and "tc_addr", read as the driver
// reads them: numbers or numeric texts, "number" at most 240. Header-only, so
// that cellchain-scan compares a configuration with a chain the same way the
// runner numbers its cells, without the runner.

#include <algorithm>

#include <json/value.h>

#include "balancer/record.h"
#include "device/json_read.h"

namespace kivhost {

struct ChainSettings {
    int start_addr = 1;
    int number = 12;
    int tc_addr = 0;
};

inline ChainSettings read_chain_settings(const Json::Value& config) {
    auto setting_or = [](const Json::Value& app, const char* key, int fallback) {
        const Json::Value* v = present_member(app, key);
        if (v == nullptr) return fallback;
        const auto text = scalar_text(*v);
        return text ? static_cast<int>(atoi32(*text)) : fallback;
    };
    ChainSettings s;
    const Json::Value* app = present_member(config, "appSetting");
    if (app == nullptr || !app->isObject()) return s;
    s.start_addr = setting_or(*app, "start_addr", s.start_addr);
    s.number = std::min(setting_or(*app, "number", s.number), kMaxCells);
    s.tc_addr = setting_or(*app, "tc_addr", s.tc_addr);
    return s;
}

}  // namespace kivhost
