// The discharge path in mode 2: a discharge level and step from the fuzzer
// (as text, the way a configuration gives them), then cycles of cached
// records with arbitrary group voltages. Reports go to a closed local port.
// After every cycle with detection on, a discharge is in progress exactly
// when the group voltage is at or below the level; with detection off the
// state never moves.

#include "harness.h"

namespace {

int report_port = 0;

std::string text_of(fuzz::Input& in) {
    const std::vector<uint8_t> b = in.bytes(in.u8() % 24);
    return std::string(b.begin(), b.end());
}

}  // namespace

FUZZ_INITIALIZE(report_port = fuzz::closed_local_port())

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::Rig rig(in.u32());
    Json::Value config;
    Json::Value& app = config["appSetting"];
    app["b_mode"] = kModeGroupAlarms;
    app["number"] = 1;
    app["discharge_v"] = text_of(in);
    app["group_v_diff"] = text_of(in);
    fuzz::aim_reports(app, report_port);
    rig.init(config);

    const auto& device = *rig.device;
    const float level = device.discharge_level();
    const bool detecting = static_cast<double>(level) > 0.01;
    for (int cycle = 0; cycle < 12 && !in.empty(); ++cycle) {
        OrvexBatteryBalancer160_Data_t r{};
        r.group_voltage = in.u8() & 1 ? in.u32() : in.u16();
        const int play_before = device.discharge_play();
        const size_t before = rig.host.published;
        FUZZ_CHECK(rig.device->LoadFromCache(reinterpret_cast<const unsigned char*>(&r),
                                             kRecordSize) == 1);
        FUZZ_CHECK(rig.host.published == before + 1);

        const float v = static_cast<float>(r.group_voltage) / 1000.0f;
        const int play = device.discharge_play();
        FUZZ_CHECK(play == 0 || play == 1);
        FUZZ_CHECK(play == (detecting ? (v <= level ? 1 : 0) : play_before));
        // The reference voltage is a voltage the device has seen, or 0 after an end.
        const float h = device.his_dcv_value();
        FUZZ_CHECK(!detecting || h == 0.0f || h == v || play == 1);
    }
    return 0;
}
