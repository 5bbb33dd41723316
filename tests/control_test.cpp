/*
 * Drives the balancer device's DeviceIoControl codes through a ControlRig built on the fakes and
 * checks status, result length, output bytes, printed lines, bus requests and host calls. Each
 * request pre-fills its output buffer with a marker byte and presets the length to a marker value,
 * so any byte or length the device leaves alone is visible afterwards. Only the device's own
 * output during the call is captured, so the first line of every reply is the diagnostic naming
 * the code and mode. Tests that need data first load a record with complete_cycle, then read it
 * back through code 801 (dump text) or 803 (dump address).
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "fakes.h"

namespace {

using Record = OrvexBatteryBalancer160_Data_t;
using boost::posix_time::seconds;

// Any output byte still equal to this after a call was never written by the device.
constexpr unsigned char kUntouched = 0xAB;  // fill byte of output buffers
// Preset into the result length; no code produces this value, so seeing it back means the device
// never set the length.
constexpr int kUntouchedLength = 12345;

// The outcome of one DeviceIoControl call: its return status, the length it reported, the output
// buffer as left, and the stdout lines printed during the call.
struct Reply {
    int status = 0;
    int length = kUntouchedLength;
    std::vector<unsigned char> out;
    std::vector<std::string> lines;

    // Reads the first four output bytes in host byte order; the tests call it only where the
    // buffer held at least four bytes and the status was 0.
    int32_t out_int() const {
        int32_t v = 0;
        std::memcpy(&v, out.data(), sizeof v);
        return v;
    }
    // Takes the first `length` output bytes as text; a negative length yields an empty string.
    std::string out_text() const {
        return std::string(out.begin(), out.begin() + (length < 0 ? 0 : length));
    }
    // An empty buffer (capacity 0 or negative) counts as untouched.
    bool out_untouched() const {
        for (unsigned char b : out)
            if (b != kUntouched) return false;
        return true;
    }
};

// The device comes from fakes::Rig; its settings are applied here with output suppressed, so setup
// lines never reach a Reply.
struct ControlRig : fakes::Rig<OrvexBatteryBalancer160> {
    explicit ControlRig(const std::string& config = "{}") {
        fakes::StdoutCapture quiet;
        device->InitSetting(fakes::parse_json(config));
    }

    // One request with an output buffer of `capacity` bytes (none when
    // capacity is negative and with_buffer is false).
    Reply request(int code, int capacity, const unsigned char* in = nullptr, int in_length = 0,
                  bool with_buffer = true) {
        Reply r;
        // The buffer is sized max(capacity, 0), but the raw capacity is still passed on, so
        // negative capacities reach the device with an empty buffer.
        r.out.assign(capacity > 0 ? capacity : 0, kUntouched);
        // Without a buffer the device gets a null pointer while still being told the capacity,
        // which lets tests check the missing-buffer case apart from the too-small one.
        unsigned char* out = with_buffer ? r.out.data() : nullptr;
        // The capture covers only this call, so r.lines holds just this request's output.
        fakes::StdoutCapture capture;
        r.status = device->DeviceIoControl(code, in, in_length, out, capacity, r.length);
        r.lines = capture.lines();
        return r;
    }
    // Passes the text's bytes without a terminator and with its exact size as the input length.
    Reply request_text(int code, const std::string& text, int capacity = 16) {
        return request(code, capacity, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size()));
    }

    // Completes a cycle with this record at the fake clock's time.
    void complete_cycle(const Record& record) {
        // The record goes in as raw bytes, kRecordSize of them, as the cache would hold it.
        unsigned char bytes[kRecordSize];
        std::memcpy(bytes, &record, sizeof bytes);
        fakes::StdoutCapture quiet;
        // LoadFromCache must report 1; on failure the assertion returns from this helper and marks
        // the test failed.
        ASSERT_EQ(device->LoadFromCache(bytes, kRecordSize), 1);
    }

    std::string dump_text() {
        // A capacity of 100000 leaves ample room for the 725-key dump.
        Reply r = request(801, 100000);
        EXPECT_EQ(r.status, 0);
        return r.out_text();
    }
    Json::Value dump() {
        return fakes::parse_json(dump_text());
    }
};

// The first line every request prints; for example, diagnostic(50, 1) is
// "OrvexBatteryBalancer160::DeviceIoControl 50 b_mode_:1". Mode 1 is what a rig without b_mode in
// its config reports.
std::string diagnostic(int code, int mode) {
    return "OrvexBatteryBalancer160::DeviceIoControl " + std::to_string(code) +
           " b_mode_:" + std::to_string(mode);
}

using fakes::cell_read;
using fakes::test_write;

// Compares slave, function, register and value of each request in order; a size mismatch stops
// before any indexing.
void expect_requests(const std::vector<kiv::ModbusRequest>& actual,
                     const std::vector<kiv::ModbusRequest>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].slave, expected[i].slave);
        EXPECT_EQ(actual[i].function, expected[i].function);
        EXPECT_EQ(actual[i].reg, expected[i].reg);
        EXPECT_EQ(actual[i].value, expected[i].value);
    }
}

}  // namespace

// ---- code 50 ----

TEST(Control, Code50StartsTheTestPassAtTheFirstCellModuleAndTouchesNoOutput) {
    struct Case {
        int start_addr;
        int slave;
    };
    // Both start addresses lie within the bus range, so the test write goes to the configured
    // address itself.
    for (const Case c : {Case{1, 1}, Case{200, 200}}) {
        SCOPED_TRACE(c.start_addr);
        ControlRig rig(R"({"appSetting":{"start_addr":)" + std::to_string(c.start_addr) + "}}");
        const Reply r = rig.request(50, 16);

        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out_untouched());
        EXPECT_EQ(r.length, kUntouchedLength);
        EXPECT_EQ(r.lines, std::vector<std::string>{diagnostic(50, 1)});
        // Afterwards the stage is 50, the result reads -1 (still running), the peer is the first
        // module, the host saw only OpenPort and one test write went out.
        EXPECT_EQ(rig.device->poll_stage, 50);
        EXPECT_EQ(rig.device->io_ret(), -1);
        EXPECT_EQ(rig.device->peer_addr, c.slave);
        EXPECT_EQ(rig.host.names(), std::vector<std::string>{"OpenPort"});
        expect_requests(rig.bus.requests, {test_write(c.slave)});
    }
}

// A start address beyond the 8-bit bus: the test goes to whichever module the
// polling cycle reads first, never to an address of its own.
TEST(Control, TestPassStartsWhereTheCellPassStartsForAnOutOfRangeStartAddress) {
    struct Case {
        int start_addr;
        int first_cell;  // start_addr brought within 1..254
    };
    // Out-of-range addresses are clamped: 257 and 255 to 254, while 0 and -3 become 1.
    for (const Case c : {Case{257, 254}, Case{0, 1}, Case{-3, 1}, Case{255, 254}}) {
        SCOPED_TRACE(c.start_addr);
        ControlRig rig(R"({"appSetting":{"start_addr":)" + std::to_string(c.start_addr) + "}}");
        {
            fakes::StdoutCapture quiet;
            // A refresh runs one polling cycle first, which is why the bus shows that cycle's cell
            // read ahead of the test write.
            rig.device->RefreshStatus();
        }
        rig.request(50, 0);
        expect_requests(rig.bus.requests, {cell_read(c.first_cell), test_write(c.first_cell)});
        EXPECT_EQ(rig.device->peer_addr, c.first_cell);
    }
}

// ---- code 320 ----

// Outside the alarm mode the payload is never read: code 320 only arms its
// stage. In the alarm mode the test signal starts the test pass.
TEST(Control, Code320ByModeAndPayload) {
    struct Case {
        int mode;
        const char* payload;
        bool starts_test;
    };
    // Only mode 2 with an object whose signal_id is the expected value (as a string, or as a
    // number with that decimal text) starts the test; a different value, null, another key, an
    // array, an object or a non-object top level does not.
    const Case cases[] = {
        {1, "not json, never read", false},
        {1, R"({"signal_id":"140419990010"})", false},
        {3, R"({"signal_id":"140419990010"})", false},
        {2, R"({"signal_id":"140419990010"})", true},
        {2, R"({"other":1,"signal_id":"140419990010"})", true},
        {2, R"({"signal_id":140419990010})", true},  // a number reads as its decimal text
        {2, R"({"signal_id":"110410050010"})", false},
        {2, R"({"signal_id":null})", false},
        {2, R"({"id":"140419990010"})", false},
        {2, R"(["140419990010"])", false},
        {2, R"("140419990010")", false},
        {2, R"(5)", false},
        {2, R"({"signal_id":["140419990010"]})", false},
        {2, R"({"signal_id":{"id":"140419990010"}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.payload);
        // start_addr 5 makes the test write's slave easy to tell from the default.
        ControlRig rig(R"({"appSetting":{"b_mode":)" + std::to_string(c.mode) + R"(,"start_addr":5}})");
        const Reply r = rig.request_text(320, c.payload, 16);

        EXPECT_EQ(r.status, 0);
        // With 16 bytes of room code 320 always answers the integer 1 with length 4, whether or
        // not the test started.
        EXPECT_EQ(r.out_int(), 1);
        EXPECT_EQ(r.length, 4);
        std::vector<std::string> lines = {diagnostic(320, c.mode)};
        // Mode 2 echoes the raw payload after "aoStr:" before acting on it.
        if (c.mode == 2) lines.push_back(std::string("aoStr:") + c.payload);
        if (c.starts_test) lines.push_back("内阻测试");
        EXPECT_EQ(r.lines, lines);
        EXPECT_EQ(rig.device->io_ret(), -1);
        EXPECT_EQ(rig.host.names(), std::vector<std::string>{"OpenPort"});
        if (c.starts_test) {
            EXPECT_EQ(rig.device->poll_stage, 50);
            EXPECT_EQ(rig.device->peer_addr, 5);
            expect_requests(rig.bus.requests, {test_write(5)});
        } else {
            // Stage 320 with no bus traffic means armed but not started.
            EXPECT_EQ(rig.device->poll_stage, 320);
            EXPECT_TRUE(rig.bus.requests.empty());
        }
    }
}

TEST(Control, Code320ReadsExactlyTheGivenLengthOfInput) {
    ControlRig rig(R"({"appSetting":{"b_mode":2}})");
    const std::string json = R"({"signal_id":"140419990010"})";
    // The tail after the JSON lies beyond the given length; the echo below shows the device reads
    // no further than in_length.
    const std::string buffer = json + "}garbage";
    const Reply r = rig.request(320, 4, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<int>(json.size()));

    EXPECT_EQ(r.status, 0);
    // The three lines are the diagnostic, the echo and the test-start line.
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[1], "aoStr:" + json);
    EXPECT_EQ(rig.device->poll_stage, 50);
}

TEST(Control, Code320WithAPayloadThatIsNotJsonFailsButStaysArmed) {
    struct Case {
        const char* what;
        std::string text;
        const unsigned char* in;  // overrides text when set to a null input
        int in_length;
    };
    const std::string not_json = "signal_id=140419990010";
    const std::string deep = std::string(5000, '[');  // the reader gives up on such nesting
    // A null input or a negative length is read as empty, so the echo line is just "aoStr:".
    const Case cases[] = {
        {"plain text", not_json, reinterpret_cast<const unsigned char*>(not_json.data()),
         static_cast<int>(not_json.size())},
        {"nesting too deep", deep, reinterpret_cast<const unsigned char*>(deep.data()),
         static_cast<int>(deep.size())},
        {"a null input with a length reads as empty", "", nullptr, 64},
        {"a negative length reads as empty", "", reinterpret_cast<const unsigned char*>(not_json.data()),
         -3},
        {"an empty input", "", reinterpret_cast<const unsigned char*>(not_json.data()), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ControlRig rig(R"({"appSetting":{"b_mode":2}})");
        const Reply r = rig.request(320, 16, c.in, c.in_length);

        // A parse failure returns -1 without writing output or length, yet the stage stays armed
        // at 320 and nothing goes on the bus.
        EXPECT_EQ(r.status, -1);
        EXPECT_TRUE(r.out_untouched());
        EXPECT_EQ(r.length, kUntouchedLength);
        ASSERT_EQ(r.lines.size(), 2u);
        EXPECT_EQ(r.lines[1], "aoStr:" + c.text);
        EXPECT_EQ(rig.device->poll_stage, 320);
        EXPECT_EQ(rig.device->io_ret(), -1);
        EXPECT_EQ(rig.host.names(), std::vector<std::string>{"OpenPort"});
        EXPECT_TRUE(rig.bus.requests.empty());
    }
}

// ---- result poll ----

TEST(Control, ResultPollDeliversIoRetOnceThenMinusOne) {
    ControlRig rig;
    struct Step {
        int code;
        int capacity;
        bool with_buffer;
        int status;
        int length;
        int32_t value;  // checked when status is 0
    };
    // One rig serves all steps, so their order matters: the result survives the two failed polls,
    // is delivered once by the third (0, the value since construction), and reads -1 afterwards.
    // Codes 0, 802 and 12345 all act as result polls here.
    const Step steps[] = {
        {0, 3, true, 1, 0, 0},        // too small: nothing delivered, result kept
        {802, 4, false, 1, 0, 0},     // no buffer: the same
        {802, 4, true, 0, 4, 0},      // the result since construction
        {0, 16, true, 0, 4, -1},      // collected: -1 from now on
        {12345, 4, true, 0, 4, -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.code);
        const Reply r = rig.request(s.code, s.capacity, nullptr, 0, s.with_buffer);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.length, s.length);
        if (s.status == 0) {
            EXPECT_EQ(r.out_int(), s.value);
        } else {
            EXPECT_TRUE(r.out_untouched());
        }
        EXPECT_EQ(r.lines, std::vector<std::string>{diagnostic(s.code, 1)});
    }
    EXPECT_EQ(rig.device->io_ret(), -1);
    // Polling makes no host calls, not even OpenPort.
    EXPECT_TRUE(rig.host.calls.empty());
}

TEST(Control, ResultPollAfterATestStartShowsItStillRunning) {
    ControlRig rig;
    // Starting the test sets the result to -1, which the next poll returns.
    rig.request(50, 0);
    const Reply r = rig.request(0, 4);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out_int(), -1);
}

// ---- output buffers too small or missing ----

// Before any data: 801 writes "null\n" (5 bytes, no terminator) and 803
// needs room for a whole address. Code 320 answers 1 only where 4 bytes fit,
// and leaves the result length alone otherwise.
TEST(Control, OutputBufferCapacityByCode) {
    // Code 803 writes a whole pointer, so its minimum room is the platform's pointer size.
    constexpr int kPointer = static_cast<int>(sizeof(void*));
    struct Case {
        int code;
        int mode;
        int capacity;
        bool with_buffer;
        int status;
        int length;
        const char* text;  // what the output starts with; nullptr: untouched
    };
    // 801 needs 5 bytes and 803 a whole pointer; both report -1 but still set the length to what
    // they would have written. 320 answers 0 in either mode yet leaves buffer and length alone
    // when fewer than 4 bytes are available or no buffer is given.
    const Case cases[] = {
        {801, 1, 5, true, 0, 5, "null\n"},
        {801, 1, 6, true, 0, 5, "null\n"},
        {801, 1, 4, true, -1, 5, nullptr},
        {801, 1, 0, true, -1, 5, nullptr},
        {801, 1, -1, true, -1, 5, nullptr},
        {801, 1, 100, false, -1, 5, nullptr},
        {803, 1, kPointer - 1, true, -1, kPointer, nullptr},
        {803, 1, 3, true, -1, kPointer, nullptr},
        {803, 1, -4, true, -1, kPointer, nullptr},
        {803, 1, kPointer, false, -1, kPointer, nullptr},
        {320, 1, 3, true, 0, kUntouchedLength, nullptr},
        {320, 1, -1, true, 0, kUntouchedLength, nullptr},
        {320, 1, 16, false, 0, kUntouchedLength, nullptr},
        {320, 2, 3, true, 0, kUntouchedLength, nullptr},
        {320, 2, -1, true, 0, kUntouchedLength, nullptr},
        {320, 2, 16, false, 0, kUntouchedLength, nullptr},
    };
    // This signal_id does not match, so mode 2 only echoes it and starts nothing.
    const std::string payload = R"({"signal_id":"1"})";
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + " mode " + std::to_string(c.mode) +
                     " capacity " + std::to_string(c.capacity) + (c.with_buffer ? "" : " no buffer"));
        ControlRig rig(R"({"appSetting":{"b_mode":)" + std::to_string(c.mode) + "}}");
        const Reply r = rig.request(c.code, c.capacity, reinterpret_cast<const unsigned char*>(payload.data()),
                                    static_cast<int>(payload.size()), c.with_buffer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.length, c.length);
        if (c.text == nullptr) {
            EXPECT_TRUE(r.out_untouched());
        } else {
            const std::string text(c.text);
            ASSERT_GE(r.out.size(), text.size());
            EXPECT_EQ(std::string(r.out.begin(), r.out.begin() + text.size()), text);
            // The bytes after the text keep the fill value, showing that no terminator was
            // written.
            for (size_t i = text.size(); i < r.out.size(); ++i) {
                EXPECT_EQ(r.out[i], kUntouched) << "byte " << i << ": no terminator";
            }
        }
        std::vector<std::string> lines = {diagnostic(c.code, c.mode)};
        if (c.code == 320 && c.mode == 2) lines.push_back("aoStr:" + payload);
        EXPECT_EQ(r.lines, lines);
    }
}

// ---- code 801: the dump text ----

TEST(Control, DumpHoldsEveryCellAndTheGroupAsTextInKeyOrder) {
    // number is 4, yet the dump below still lists all 240 cells.
    ControlRig rig(R"({"appSetting":{"number":4}})");
    Record record{};
    record.cell_voltage[0] = 3312;
    record.cell_voltage[239] = 4100;  // beyond number: shown as the record holds it
    record.group_voltage = 53270;
    rig.complete_cycle(record);

    const std::string text = rig.dump_text();
    Json::Value dump;
    ASSERT_TRUE(Json::Reader().parse(text, dump));
    ASSERT_TRUE(dump.isObject());
    // 240 cells times three keys gives 720, plus the five group-level keys: 725.
    EXPECT_EQ(dump.size(), 725u);
    for (const std::string& key : dump.getMemberNames()) {
        EXPECT_TRUE(dump[key].isString()) << key;
    }
    for (int n = 1; n <= 240; ++n) {
        const std::string cell = std::to_string(n);
        for (const char* what : {"电压", "内阻", "温度"}) {
            EXPECT_TRUE(dump.isMember("电池" + cell + what)) << cell << what;
        }
    }
    // Voltages are millivolts shown in volts with three significant digits: 3312 gives 3.312,
    // printed "3.31"; 53270 gives 53.27, printed "53.3".
    EXPECT_EQ(dump["电池1电压"].asString(), "3.31");
    EXPECT_EQ(dump["电池2电压"].asString(), "0");
    EXPECT_EQ(dump["电池240电压"].asString(), "4.1");
    EXPECT_EQ(dump["整组电压"].asString(), "53.3");
    EXPECT_EQ(dump["更新时间"].asString(), "2024-3-5 9:7:2");  // the fake clock's time

    // Compact, in ascending byte order of the keys, with one line feed.
    // Keys are escaped as \u sequences: "充放电电流" first, "电池9电压" last.
    const std::string first = R"({"\u5145\u653e\u7535\u7535\u6d41":"0",)";
    // rfind with position 0 matches only at the start, so this is a starts-with check.
    EXPECT_EQ(text.rfind(first, 0), 0u) << text.substr(0, 80);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    const std::string last = R"(,"\u7535\u6c609\u7535\u538b":"0"})" "\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    // Equal first and last positions mean at most one space in the whole text.
    EXPECT_EQ(text.find(' '), text.rfind(' '));  // the only space is inside the update time
}

TEST(Control, DumpFormatsEachNumberWithItsSignificantDigits) {
    struct Case {
        const char* key;
        std::function<void(Record&)> set;
        const char* text;
    };
    // Cell voltage, group voltage and current are divided by 1000 with three significant digits
    // (0xFFFF gives 65.535, printed "65.5"); resistance is divided by 1000 (25 gives "0.025").
    // Cell temperature is divided by 10 with two digits (1000 gives 100, printed "1e+02"), and
    // ambient temperature is divided by 10 with one digit (253 gives 25.3, printed "3e+01").
    const Case cases[] = {
        {"电池1电压", [](Record& r) { r.cell_voltage[0] = 3312; }, "3.31"},
        {"电池1内阻", [](Record& r) { r.cell_resistance[0] = 25; }, "0.025"},
        {"电池1温度", [](Record& r) { r.cell_temperature[0] = 253; }, "25"},
        {"电池1温度", [](Record& r) { r.cell_temperature[0] = 99; }, "9.9"},
        {"电池1温度", [](Record& r) { r.cell_temperature[0] = 1000; }, "1e+02"},
        {"电池1温度", [](Record& r) { r.cell_temperature[0] = static_cast<int16_t>(0x8000 | 253); },
         "-25"},
        {"电池1温度", [](Record& r) { r.cell_temperature[0] = static_cast<int16_t>(0x8000); }, "-0"},
        // Sign and magnitude: -10 in two's complement has a magnitude of 32758.
        {"电池1温度", [](Record& r) { r.cell_temperature[0] = -10; }, "-3.3e+03"},
        {"电池240温度", [](Record& r) { r.cell_temperature[239] = 99; }, "9.9"},
        {"整组电压", [](Record& r) { r.group_voltage = 53270; }, "53.3"},
        {"整组电压", [](Record& r) { r.group_voltage = 123400; }, "123"},
        {"充放电电流", [](Record& r) { r.current = 1500; }, "1.5"},
        {"充放电电流", [](Record& r) { r.current = 0xFFFF; }, "65.5"},
        {"环境温度1", [](Record& r) { r.ambient_temp1 = 253; }, "3e+01"},
        {"环境温度2", [](Record& r) { r.ambient_temp2 = 253; }, "3e+01"},
        {"环境温度2", [](Record& r) { r.ambient_temp2 = 0xFFFF; }, "7e+03"},
        {"电池7内阻", [](Record&) {}, "0"},
        {"环境温度1", [](Record&) {}, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.text);
        // A fresh rig per case, so no earlier dump carries over.
        ControlRig rig;
        Record record{};
        c.set(record);
        rig.complete_cycle(record);
        EXPECT_EQ(rig.dump()[c.key].asString(), c.text);
    }
}

TEST(Control, UpdateTimeIsWrittenWithoutLeadingZeros) {
    struct Case {
        const char* clock;
        const char* text;
    };
    // Date and time fields lose their leading zeros; the 1999 case has none to lose and so comes
    // out unchanged.
    for (const Case c : {Case{"2024-03-05 09:07:02", "2024-3-5 9:7:2"},
                         Case{"1999-12-31 23:59:59", "1999-12-31 23:59:59"},
                         Case{"2030-01-10 00:00:00", "2030-1-10 0:0:0"}}) {
        ControlRig rig;
        // The update time is taken from the fake clock, so it is set before the cycle completes.
        rig.clock->current = boost::posix_time::time_from_string(c.clock);
        rig.complete_cycle(Record{});
        EXPECT_EQ(rig.dump()["更新时间"].asString(), c.text);
    }
}

TEST(Control, DumpIsRebuiltOnlyWhenDataTimeHasChanged) {
    ControlRig rig;
    Record record{};
    record.cell_voltage[0] = 1000;
    rig.complete_cycle(record);
    const std::string first = rig.dump_text();
    EXPECT_EQ(fakes::parse_json(first)["电池1电压"].asString(), "1");

    // New values within the same second of data: the dump stays as it was,
    // byte for byte.
    record.cell_voltage[0] = 2000;
    // Same clock second, hence same data_time: the dump is not rebuilt.
    rig.complete_cycle(record);
    EXPECT_EQ(rig.dump_text(), first);

    // data_time moves on: the next request rebuilds.
    rig.device->data_time += seconds(1);
    EXPECT_EQ(rig.dump()["电池1电压"].asString(), "2");
}

TEST(Control, TooSmallRequestsStillBringTheDumpUpToDate) {
    for (int code : {801, 803}) {
        SCOPED_TRACE(code);
        ControlRig rig;
        Record record{};
        record.cell_voltage[0] = 1000;
        rig.complete_cycle(record);
        // A request that fails for lack of room still rebuilds the dump before checking capacity.
        EXPECT_EQ(rig.request(code, 1).status, -1);  // rebuilds with 1 V

        // Same second: no rebuild, so the dump still shows what that request built.
        record.cell_voltage[0] = 2000;
        rig.complete_cycle(record);
        EXPECT_EQ(rig.dump()["电池1电压"].asString(), "1");
    }
}

// ---- code 803: the dump's address ----

TEST(Control, Code803HandsOutTheWholeAddressOfTheDump) {
    constexpr int kPointer = static_cast<int>(sizeof(void*));
    ControlRig rig;
    Record record{};
    record.cell_voltage[0] = 3312;
    rig.complete_cycle(record);

    const Reply r = rig.request(803, kPointer);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.length, kPointer);  // 4 on the 32-bit controller, whose host reads exactly 4 bytes
    EXPECT_EQ(r.lines, std::vector<std::string>{diagnostic(803, 1)});
    const Json::Value* dump = nullptr;
    // The output bytes are the pointer itself, copied back into a pointer variable.
    std::memcpy(&dump, r.out.data(), sizeof dump);
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(dump->size(), 725u);
    EXPECT_EQ((*dump)["电池1电压"].asString(), "3.31");

    // The object stays where it is across rebuilds.
    rig.clock->current += seconds(1);
    record.cell_voltage[0] = 2000;
    rig.complete_cycle(record);
    const Reply again = rig.request(803, kPointer + 4);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.length, kPointer);
    EXPECT_EQ(std::memcmp(again.out.data(), r.out.data(), sizeof dump), 0);
    // With four spare bytes only the pointer's bytes are written.
    EXPECT_EQ(again.out[kPointer], kUntouched);
    EXPECT_EQ((*dump)["电池1电压"].asString(), "2");
}

TEST(Control, Code803BeforeAnyDataPointsAtNull) {
    ControlRig rig;
    const Reply r = rig.request(803, static_cast<int>(sizeof(void*)));
    ASSERT_EQ(r.status, 0);
    const Json::Value* dump = nullptr;
    std::memcpy(&dump, r.out.data(), sizeof dump);
    ASSERT_NE(dump, nullptr);
    // Before any data the address is still valid and points at a null value, matching the "null\n"
    // that 801 writes.
    EXPECT_TRUE(dump->isNull());
}
