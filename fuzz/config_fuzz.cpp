// Arbitrary JSON text as a device's configuration: parsed, handed to
// InitSetting, then three rounds of a well-behaved chain, a value dump (801)
// and its address (803).

#include "harness.h"

namespace {

int report_port = 0;

}  // namespace

FUZZ_INITIALIZE(report_port = fuzz::closed_local_port())

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json::Value config;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    const char* text = reinterpret_cast<const char*>(data);
    if (!reader->parse(text, text + size, &config, &errors)) return 0;
    // The host's own keys are the host's business, not the plug-in's.
    if (config.isObject()) config.removeMember("host");

    fuzz::Rig rig(7);
    rig.init(config);
    // Whatever address the text named, reports go to a closed local port and
    // give up within a second.
    Json::Value safe;
    fuzz::aim_reports(safe["appSetting"], report_port);
    rig.init(safe);

    const auto& device = *rig.device;
    rig.host.sum_cells = fuzz::polled_cells(device.cells(), device.first_cell_address());
    for (uint16_t seed : {100, 2000, 30000}) rig.round(seed);
    rig.dump();

    FUZZ_CHECK(rig.host.published <= 3);
    FUZZ_CHECK(device.cells() <= kMaxCells);
    FUZZ_CHECK(fuzz::cells_zero_from(device.record(), *rig.host.sum_cells));
    return 0;
}
