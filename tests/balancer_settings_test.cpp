/*
 * Tests how the balancer plug-in reads its settings: the defaults of a new device, then
 * InitSetting fed JSON text through the Settings fixture. The fixture first runs Init with data id
 * 7 and collects what InitSetting prints to stdout as lines. Each case builds a new fixture, so
 * settings carry over only where one case applies several configurations to the same device. The
 * report URL and timeout keys refuse bad values with one printed line and keep the value already
 * in force.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "fakes.h"

namespace {

// The fakes::Rig base provides `device`; Init here gives it data id 7, which each refusal line and
// record().data_id then carry.
struct Settings : fakes::Rig<OrvexBatteryBalancer160> {
    Settings() { device->Init({}, 7, Json::Value()); }
    // Captures stdout only while InitSetting runs and returns it as lines, so an empty result
    // means the configuration printed nothing.
    std::vector<std::string> init(const std::string& json) {
        fakes::StdoutCapture out;
        device->InitSetting(fakes::parse_json(json));
        return out.lines();
    }
};

}  // namespace

// A device that was never initialised: 12 cells from address 1, tc address 0, a group voltage step
// of 0.02, mode 1 and the local report URL.
TEST(BalancerSettings, NewDeviceHasItsDefaults) {
    OrvexBatteryBalancer160 d;
    EXPECT_EQ(d.DeviceType(), "orvexbatterybalancer160_ups");
    EXPECT_EQ(d.baud_rate, 9600);
    EXPECT_EQ(d.peer_addr, 1);
    EXPECT_EQ(d.cells(), 12);
    EXPECT_EQ(d.first_cell_address(), 1);
    EXPECT_EQ(d.tc_address(), 0);
    EXPECT_EQ(d.io_ret(), 0);
    EXPECT_EQ(d.discharge_level(), 0.0f);
    EXPECT_EQ(d.group_v_step(), 0.02f);
    EXPECT_EQ(d.discharge_play(), 0);
    EXPECT_EQ(d.his_dcv_value(), 0.0f);
    EXPECT_EQ(d.report_url(), "http://127.0.0.1");
    EXPECT_EQ(d.b_mode(), 1);
}

TEST(BalancerSettings, EmptyConfigurationSetsOnlyTheDataId) {
    Settings s;
    s.init("{}");
    // Unary + turns data_id into an int, so a character-typed field still compares and prints as a
    // number.
    EXPECT_EQ(+s.device->record().data_id, 7u);
    const auto& r = s.device->record();
    // Views the record as bytes: from byte 4 up to kRecordSize every byte must stay zero, so an
    // empty configuration writes nothing past the leading bytes that hold data id 7.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    for (int i = 4; i < kRecordSize; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(BalancerSettings, NumberIsAtoiOfItsTextClampedTo240) {
    struct Case {
        const char* value;
        int number;
    };
    // The value is read like atoi of its text: 16.9 and "16 cells" give 16, "abc" and true give 0.
    // Only values above 240 are cut to 240, so -5 stays -5. With null the default 12 remains.
    const Case cases[] = {
        {"300", 240},   {"\"300\"", 240}, {"241", 240},          {"240", 240},
        {"16.9", 16},   {"true", 0},      {"\"16 cells\"", 16},  {"\"abc\"", 0},
        {"-5", -5},     {"1", 1},         {"null", 12},
    };
    for (const auto& c : cases) {
        Settings s;
        // The value is pasted raw into the JSON text, so quoted cases arrive as strings and the
        // rest as numbers, booleans or null.
        s.init(std::string(R"({"appSetting":{"number":)") + c.value + "}}");
        EXPECT_EQ(s.device->cells(), c.number) << c.value;
    }
}

// Each row applies its configurations in turn to one device.
TEST(BalancerSettings, TakeWhatEachConfigurationGives) {
    struct Settled {
        int cells = 12;
        int first = 1;
        int tc = 0;
        float discharge = 0.0f;
        float step = 0.02f;
        int mode = 1;
    };
    struct Case {
        const char* name;
        std::vector<const char*> configs;
        Settled settled;
        std::vector<std::string> lines;  // of the last configuration
    };
    const Settled defaults;
    // A later configuration overrides only the keys it holds. An appSetting that is not an object,
    // or a configuration that is an array, changes nothing and prints nothing. An array or object
    // where a number belongs prints one line per key, and the other keys still apply. group_v_diff
    // 0.3 is stored as a float, so it equals 0.3f exactly.
    const Case cases[] = {
        {"empty configuration", {"{}"}, defaults, {}},
        {"voltages are atof of their text, addresses atoi",
         {R"({"appSetting":{"discharge_v":"47.5","start_addr":"3","tc_addr":200}})"},
         {12, 3, 200, 47.5f, 0.02f, 1},
         {}},
        {"group_v_diff in single precision, unreadable text is 0",
         {R"({"appSetting":{"discharge_v":"47.5","start_addr":"3","tc_addr":200}})",
          R"({"appSetting":{"group_v_diff":0.3,"discharge_v":"x"}})"},
         {12, 3, 200, 0.0f, 0.3f, 1},
         {}},
        {"a second InitSetting changes only the keys it finds",
         {R"({"appSetting":{"number":16,"tc_addr":20,"discharge_v":48,"group_v_diff":0.5}})",
          R"({"appSetting":{"start_addr":5}})"},
         {16, 5, 20, 48.0f, 0.5f, 1},
         {}},
        {"appSetting an array", {R"({"appSetting":[{"number":3}]})"}, defaults, {}},
        {"appSetting a number", {R"({"appSetting":4})"}, defaults, {}},
        {"appSetting a text", {R"({"appSetting":"number"})"}, defaults, {}},
        {"configuration an array", {R"([{"appSetting":{"number":3}}])"}, defaults, {}},
        {"array or object where a number belongs is ignored with one line",
         {R"({"appSetting":{"number":[20],"tc_addr":{"a":1},"start_addr":4}})"},
         {12, 4, 0, 0.0f, 0.02f, 1},
         {"InitSetting 7 ignores appSetting/number: not a number or text",
          "InitSetting 7 ignores appSetting/tc_addr: not a number or text"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        std::vector<std::string> lines;
        // Each configuration replaces `lines`, leaving the output of the last one, which is what
        // Case::lines holds.
        for (const char* config : c.configs) lines = s.init(config);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(+s.device->record().data_id, 7u);
        EXPECT_EQ(s.device->cells(), c.settled.cells);
        EXPECT_EQ(s.device->first_cell_address(), c.settled.first);
        EXPECT_EQ(s.device->tc_address(), c.settled.tc);
        EXPECT_EQ(s.device->discharge_level(), c.settled.discharge);
        EXPECT_EQ(s.device->group_v_step(), c.settled.step);
        EXPECT_EQ(s.device->b_mode(), c.settled.mode);
    }
}

TEST(BalancerSettings, ReportBaseUrlMustBeAnHttpUrl) {
    struct Case {
        const char* value;
        const char* url;
        bool refused;
    };
    const Case cases[] = {
        {R"("http://127.0.0.1:8080")", "http://127.0.0.1:8080", false},
        {R"("https://localhost/")", "https://localhost", false},
        {R"("ftp://127.0.0.1")", "http://127.0.0.1", true},
        {R"("127.0.0.1")", "http://127.0.0.1", true},
        {R"("http://")", "http://127.0.0.1", true},
        {R"(8080)", "http://127.0.0.1", true},
        {R"(["http://x"])", "http://127.0.0.1", true},
        // Only scheme://host[:port] with one optional trailing slash: the
        // report path is appended, so anything more would land before it.
        {R"("HTTP://127.0.0.1:8080")", "http://127.0.0.1:8080", false},
        {R"("Https://report.local")", "https://report.local", false},
        {R"("http://[::1]:8080/")", "http://[::1]:8080", false},
        {R"("http:///")", "http://127.0.0.1", true},
        {R"("http://:8080")", "http://127.0.0.1", true},
        {R"("http://h:1#x")", "http://127.0.0.1", true},
        {R"("http://h/?q=1")", "http://127.0.0.1", true},
        {R"("http://h/path")", "http://127.0.0.1", true},
        {R"("http://h//")", "http://127.0.0.1", true},
        {R"("http://user:pw@h")", "http://127.0.0.1", true},
        {R"("http://h:")", "http://127.0.0.1", true},
        {R"("http://h:0")", "http://127.0.0.1", true},
        {R"("http://h:65536")", "http://127.0.0.1", true},
        {R"("http://h:80x")", "http://127.0.0.1", true},
        {R"("http://[]:80")", "http://127.0.0.1", true},
        {R"("http://h h")", "http://127.0.0.1", true},
    };
    for (const auto& c : cases) {
        Settings s;
        const auto lines = s.init(std::string(R"({"appSetting":{"report_base_url":)") + c.value + "}}");
        EXPECT_EQ(s.device->report_url(), c.url) << c.value;
        const std::vector<std::string> refusal{
            "InitSetting 7 ignores appSetting/report_base_url: not an http:// or https:// URL"};
        EXPECT_EQ(lines, c.refused ? refusal : std::vector<std::string>{}) << c.value;
    }
}

// One report post blocks the polling thread at most this long.
TEST(BalancerSettings, ReportTimeoutIsWholeSecondsFromOneTo2000) {
    struct Case {
        const char* value;
        int seconds;
        bool refused;
    };
    // Numbers and numeric text are both taken. 4294967326 is 2^32 + 30, so a value cut to 32 bits
    // would read 30. It must be refused, like the fractions, trailing text, empty text, booleans
    // and arrays.
    const Case cases[] = {
        {"30", 30, false},       {R"("30")", 30, false},  {"1", 1, false},
        {"2000", 2000, false},   {"0", 2000, true},       {"2001", 2000, true},
        {"-5", 2000, true},      {"1.5", 2000, true},     {R"("30 s")", 2000, true},
        {R"("")", 2000, true},   {"true", 2000, true},    {"[30]", 2000, true},
        {"4294967326", 2000, true},
    };
    for (const auto& c : cases) {
        Settings s;
        // A fresh Settings starts at 2000 before InitSetting runs.
        EXPECT_EQ(s.device->report_timeout(), 2000) << "default";
        const auto lines = s.init(std::string(R"({"appSetting":{"report_timeout_s":)") + c.value + "}}");
        EXPECT_EQ(s.device->report_timeout(), c.seconds) << c.value;
        const std::vector<std::string> refusal{
            "InitSetting 7 ignores appSetting/report_timeout_s: not whole seconds from 1 to 2000"};
        EXPECT_EQ(lines, c.refused ? refusal : std::vector<std::string>{}) << c.value;
    }
    // A refused value leaves the one in force.
    Settings s;
    s.init(R"({"appSetting":{"report_timeout_s":5}})");
    s.init(R"({"appSetting":{"report_timeout_s":0}})");
    EXPECT_EQ(s.device->report_timeout(), 5);
}
