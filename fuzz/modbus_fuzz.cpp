// The Modbus answer stream: a program of host events decoded from the input
// (polls, raw frames, valid answers with arbitrary registers, answers handed
// straight to process_payload, control codes, settings changed mid-pass),
// the pauses a no-op. Checked throughout: every record goes out whole under
// the device's data id with the group voltage the sum of the polled cells,
// and no cell position beyond those any setting in force could poll is ever
// written.

#include "harness.h"

namespace {

enum Op : uint8_t {
    kRefresh,
    kRawFrame,
    kValidAnswer,
    kTestEcho,
    kPayload,
    kControl50,
    kControl320,
    kDump,
    kResultPoll,
    kSettings,
    kOpCount
};

const char* const k320Payloads[] = {R"({"signal_id":"140419990010"})", R"({"signal_id":"1"})",
                                    "[1,2]", "{", ""};

}  // namespace

FUZZ_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::Rig rig(in.u32());
    auto& device = *rig.device;

    auto settings = [&](int number, int start_addr, int tc_addr, int mode) {
        Json::Value config;
        config["appSetting"]["number"] = number;
        config["appSetting"]["start_addr"] = start_addr;
        config["appSetting"]["tc_addr"] = tc_addr;
        config["appSetting"]["b_mode"] = mode;
        rig.init(config);
    };
    settings(1 + in.u8() % 6, 1 + in.u8() % 4, in.u8() % 12, 1 + in.u8() % 3);
    int widest = fuzz::polled_cells(device.cells(), device.first_cell_address());
    rig.host.sum_cells = widest;

    for (int step = 0; step < 400 && !in.empty(); ++step) {
        const uint8_t op = in.u8() % kOpCount;
        switch (op) {
            case kRefresh:
                rig.refresh();
                break;
            case kRawFrame: {
                std::vector<uint8_t> bytes = in.bytes(in.u8() % 16);
                // Half the time with a right CRC, so the frame gets past it.
                if (in.u8() & 1) kiv::rtu::append_crc(bytes);
                rig.frame(bytes);
                break;
            }
            case kValidAnswer:
                rig.answer({in.u16(), in.u16(), in.u16()});
                break;
            case kTestEcho:
                rig.answer({regmap::kTestCommand});
                break;
            case kPayload: {
                // What a host may hand on without a frame: a late duplicate.
                const uint8_t tab = in.u8() & 1;
                for (int i = 0; i < 3; ++i) device.reg_buffer[i] = in.u16();
                const int r = fuzz::entry("process_payload", [&] {
                    return device.process_payload(static_cast<SPModbus::tab_type>(tab), 3);
                });
                FUZZ_CHECK(r == 0 || r == 1);
                break;
            }
            case kControl50: {
                int length = 0;
                FUZZ_CHECK(rig.control(50, {}, nullptr, 0, length) == 0);
                break;
            }
            case kControl320: {
                const std::string p = k320Payloads[in.u8() % 5];
                int length = 0;
                int32_t out = 0;
                rig.control(320, std::vector<uint8_t>(p.begin(), p.end()),
                            reinterpret_cast<unsigned char*>(&out), 4, length);
                break;
            }
            case kDump:
                rig.dump();
                break;
            case kResultPoll: {
                int32_t out = 0;
                int length = 0;
                FUZZ_CHECK(rig.control(802, {}, reinterpret_cast<unsigned char*>(&out), 4, length) == 0);
                FUZZ_CHECK(out >= -1 && out <= 1);
                break;
            }
            case kSettings: {
                const uint8_t n = in.u8();
                // Mostly small chains, sometimes the far ends of the ranges.
                const int number = n & 0x80 ? static_cast<int8_t>(n) * 3 : 1 + n % 8;
                const uint8_t s = in.u8();
                const int start_addr = s & 0x80 ? 200 + s % 80 : s % 6;
                settings(number, start_addr, in.u8() % 16, 1 + in.u8() % 3);
                const int cells = fuzz::polled_cells(device.cells(), device.first_cell_address());
                widest = std::max(widest, cells);
                rig.host.sum_cells = cells;
                break;
            }
            default:
                break;
        }
        FUZZ_CHECK(fuzz::cells_zero_from(device.record(), widest));
        FUZZ_CHECK(device.record().data_id == device.DataId());
    }
    return 0;
}
