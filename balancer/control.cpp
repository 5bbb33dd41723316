#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <json/json.h>

#include "balancer/control_codes.h"
#include "balancer/orvex_battery_balancer160.h"
#include "device/json_read.h"

namespace {

// A code-320 payload naming this signal starts the internal-resistance test.
constexpr const char* kTestSignalId = "140419990010";

constexpr int kIntBytes = static_cast<int>(sizeof(int32_t));
// The host on the 32-bit controller reads 4 bytes; a wider pointer is handed
// out whole, never cut.
constexpr int kAddressBytes = static_cast<int>(sizeof(void*));

// Parses text as JSON; false when it is not JSON. The reader throws on very
// deep nesting, which counts as not JSON.
bool parse_json(const std::string& text, Json::Value& value) {
    try {
        Json::Reader reader;
        return reader.parse(text, value);
    } catch (const std::exception&) {
        return false;
    }
}

// True when the payload names the test signal. An identifier that is an array
// or object is no identifier at all.
bool names_test_signal(const Json::Value& payload) {
    const Json::Value* id = present_member(payload, "signal_id");
    if (id == nullptr) return false;
    const auto text = scalar_text(*id);
    return text && *text == kTestSignalId;
}

}  // namespace

// Returns 0, -1 or 1 as each code's handler says; an unexpected failure
// inside (memory) is reported as -1.
int OrvexBatteryBalancer160::DeviceIoControl(int code, const unsigned char* in, int in_length,
                                             unsigned char* out, int out_capacity,
                                             int& result_length) {
    return guarded("DeviceIoControl", -1, [&] {
        std::cout << "OrvexBatteryBalancer160::DeviceIoControl " << code << " b_mode_:" << b_mode_
                  << std::endl;
        switch (code) {
            case control_code::kStartTest:
                poll_stage = kStageResistanceTest;
                ioRet = -1;
                KivSPDevice::OpenPort();
                start_test_pass();
                return 0;
            case control_code::kCommand:
                return control_320(in, in_length, out, out_capacity, result_length);
            case control_code::kDumpText:
                return control_801(out, out_capacity, result_length);
            case control_code::kDumpAddress:
                return control_803(out, out_capacity, result_length);
            default:
                return poll_test_result(out, out_capacity, result_length);
        }
    });
}

// Addresses the first cell module and sends it the test command; the polling
// cycle carries the pass on from that module's echo. The first module is the
// cell pass's own: start_addr itself while the settings are within their
// limits, the polling cycle's bound otherwise, so that the echoes are counted
// against the same modules.
void OrvexBatteryBalancer160::start_test_pass() {
    poll_stage = kStageResistanceTest;
    test_pass_open_ = true;
    peer_addr = static_cast<uint8_t>(pass_bounds().first & 0xFF);
    select_and_start_test();
}

// Arms the stage 320 whatever the payload; in the alarm mode the payload is
// JSON and may ask for the test pass. Returns -1 only for a payload that is
// not JSON, leaving the output and result length untouched.
int OrvexBatteryBalancer160::control_320(const unsigned char* in, int in_length,
                                         unsigned char* out, int out_capacity,
                                         int& result_length) {
    poll_stage = kStageControl320;
    ioRet = -1;
    KivSPDevice::OpenPort();

    if (b_mode_ == kModeGroupAlarms) {
        // The payload has exactly in_length bytes and no terminator. A missing
        // payload or a negative length reads as empty.
        std::string text;
        if (in != nullptr && in_length > 0) {
            text.assign(reinterpret_cast<const char*>(in), static_cast<size_t>(in_length));
        }
        std::cout << "aoStr:" << text << std::endl;

        Json::Value payload;
        if (!parse_json(text, payload)) return -1;
        if (names_test_signal(payload)) {
            std::cout << "内阻测试" << std::endl;
            start_test_pass();
        }
    }

    if (out != nullptr && out_capacity >= kIntBytes) {
        const int32_t accepted = 1;
        std::memcpy(out, &accepted, sizeof accepted);
        result_length = kIntBytes;
    }
    return 0;
}

// Copies the dump text, without a terminator, when it fits: 0. Otherwise
// copies nothing: -1. The result length is the text's length either way, so
// a caller can retry with a large enough buffer.
int OrvexBatteryBalancer160::control_801(unsigned char* out, int out_capacity,
                                         int& result_length) {
    std::lock_guard<std::mutex> lock(dump_mutex);
    rebuild_dump_if_new_data();
    const size_t length = dump_.text_length();
    result_length = static_cast<int>(length);
    if (out == nullptr || out_capacity < 0 || static_cast<size_t>(out_capacity) < length) {
        return -1;
    }
    dump_.write_text(reinterpret_cast<char*>(out));
    return 0;
}

// Hands out the address of dump_json, which stays put for the life of the
// device; the caller reads it in place. The result length is the address's
// size either way.
int OrvexBatteryBalancer160::control_803(unsigned char* out, int out_capacity,
                                         int& result_length) {
    std::lock_guard<std::mutex> lock(dump_mutex);
    rebuild_dump_if_new_data();
    result_length = kAddressBytes;
    if (out == nullptr || out_capacity < kAddressBytes) return -1;
    const Json::Value* address = dump_.lend(dump_json);
    std::memcpy(out, &address, sizeof address);
    return 0;
}

// Delivers ioRet and clears it to -1: 0. Without room for it: 1, result
// length 0, and the result stays for the next poll.
int OrvexBatteryBalancer160::poll_test_result(unsigned char* out, int out_capacity,
                                              int& result_length) {
    if (out == nullptr || out_capacity < kIntBytes) {
        result_length = 0;
        return 1;
    }
    const int32_t result = ioRet;
    std::memcpy(out, &result, sizeof result);
    ioRet = -1;
    result_length = kIntBytes;
    return 0;
}

// Caller holds dump_mutex. Rebuilds only when data_time has moved since the
// last rebuild, so requests within one second of data share one rebuild.
void OrvexBatteryBalancer160::rebuild_dump_if_new_data() {
    if (data_time == dump_time) return;
    // Marked done only once done: an update cut short (memory) is redone by
    // the next request instead of leaving its text in place for the second.
    dump_.update(dump_json, record_);
    dump_time = data_time;
}
