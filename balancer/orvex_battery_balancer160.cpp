#include "balancer/orvex_battery_balancer160.h"

#include <cstdlib>
#include <iostream>

OrvexBatteryBalancer160::OrvexBatteryBalancer160() {
    device_type_ = kDeviceType;
    baud_rate = kDefaultBaudRate;
    peer_addr = 1;
}

OrvexBatteryBalancer160::~OrvexBatteryBalancer160() = default;

namespace {

bool is_http_url(const std::string& text) {
    for (const char* scheme : {"http://", "https://"}) {
        const std::string s(scheme);
        if (text.size() > s.size() && text.compare(0, s.size(), s) == 0) return true;
    }
    return false;
}

}  // namespace

int OrvexBatteryBalancer160::InitSetting(const Json::Value& config) {
    guarded("InitSetting", 0, [&] {
        record_.data_id = DataId();
        const Json::Value* app = present_member(config, "appSetting");
        if (app == nullptr || !app->isObject()) return 0;

        const std::string where = "appSetting/";
        if (auto text = scalar_setting(*app, "number", where)) {
            number = std::atoi(text->c_str());
            if (number > kMaxCells) number = kMaxCells;
        }
        if (auto text = scalar_setting(*app, "discharge_v", where)) {
            discharge_v = static_cast<float>(std::atof(text->c_str()));
        }
        if (auto text = scalar_setting(*app, "group_v_diff", where)) {
            group_v_diff = static_cast<float>(std::atof(text->c_str()));
        }
        if (auto text = scalar_setting(*app, "start_addr", where)) {
            start_addr = std::atoi(text->c_str());
        }
        if (auto text = scalar_setting(*app, "tc_addr", where)) {
            tc_addr = std::atoi(text->c_str());
        }
        if (const Json::Value* url = present_member(*app, "report_base_url")) {
            if (url->isString() && is_http_url(url->asString())) {
                report_base_url = url->asString();
                while (report_base_url.size() > 1 && report_base_url.back() == '/') {
                    report_base_url.pop_back();
                }
            } else {
                std::cout << "InitSetting " << record_.data_id
                          << " ignores appSetting/report_base_url: not an http:// or https:// URL"
                          << std::endl;
            }
        }
        return 0;
    });
    return BalancerBase::InitSetting(config);
}
