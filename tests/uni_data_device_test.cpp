/*
 * Tests the UniDataDevice base, set over the battery balancer record, through a minimal subclass
 * and fake host and clock rigs that record every call and capture stdout. InitSetting reads b_mode
 * from appSetting and, only in mode 3, reads thresholdSetting entries into alarm-id and
 * signal-name maps, logging each step. RoundDone stamps the record, publishes it, resets, runs the
 * batch and device checks, then saves history, in that order. LoadFromCache takes a buffer only
 * when it is exactly one record long, keeps the device's own data id and restamps the time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <json/json.h>

#include "balancer/record.h"
#include "device/uni_data_device.h"
#include "fakes.h"
#include "host/contract/sp_modbus.h"

namespace {

using Base = UniDataDevice<OrvexBatteryBalancer160_Data_t, SPModbus, kRecordDataType>;

// The smallest concrete device: it records when its checks run and can raise
// the alarm flag from inside them.
class TestDevice : public Base {
public:
    // Accepts any payload without parsing it; these tests fill the record through settings and
    // cache loads instead.
    int process_payload(tab_type, unsigned int) override { return 1; }
    // The printed and flushed "checks" line lets a test compare where the device's own checks run
    // against the base class's "rvSize" line in the same capture.
    void RunCheckThreshold() override {
        std::printf("checks\n");
        std::fflush(stdout);
        if (raise_alarm_in_checks) alarm_flag = true;
    }
    // These accessors expose protected base state so the tests can assert on it.
    void set_data_id(uint32_t id) { data_id_ = id; }
    int mode() const { return b_mode_; }
    const std::map<std::string, std::string>& alarm_ids() const { return alarm_ids_; }
    const std::map<std::string, std::string>& signal_names() const { return signal_names_; }
    // When set, the checks raise alarm_flag, standing for a device-specific alarm found during a
    // round.
    bool raise_alarm_in_checks = false;
};

// Every rig uses data id 7, which is why each expected log line carries "7".
struct InitRig : fakes::Rig<TestDevice> {
    InitRig() { device->set_data_id(7); }
    // The capture covers only this one InitSetting call, so the lines returned belong to it alone.
    std::vector<std::string> init(const std::string& json) {
        fakes::StdoutCapture out;
        device->InitSetting(fakes::parse_json(json));
        return out.lines();
    }
};

}  // namespace

TEST(UniDataDevice, NewDeviceHasZeroRecordAndModeOne) {
    TestDevice d;
    const auto& r = d.record();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    // The whole record, not only the fields used later, must start as zero bytes.
    for (int i = 0; i < kRecordSize; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(d.mode(), 1);
    EXPECT_TRUE(d.data_time.is_not_a_date_time());
}

TEST(UniDataDevice, BModeIsReadAsAtoiOfItsText) {
    struct Case {
        const char* config;
        int mode;
        std::vector<std::string> lines;
    };
    // The mode follows atoi of the value's text: 3 and "3" give 3, while "abc" and true give 0. A
    // missing or null value, or a root or appSetting that is not an object, leaves the default 1
    // and logs nothing. An array or object is logged and ignored. "here 1" appears only when the
    // mode is 3.
    const Case cases[] = {
        {R"({"appSetting":{"b_mode":3}})", 3, {"InitSetting 7 b_mode_:3", "here 1"}},
        {R"({"appSetting":{"b_mode":"3"}})", 3, {"InitSetting 7 b_mode_:3", "here 1"}},
        {R"({"appSetting":{"b_mode":"abc"}})", 0, {"InitSetting 7 b_mode_:0"}},
        {R"({"appSetting":{"b_mode":true}})", 0, {"InitSetting 7 b_mode_:0"}},
        {R"({"appSetting":{"b_mode":-2}})", -2, {"InitSetting 7 b_mode_:-2"}},
        {R"({"appSetting":{}})", 1, {}},
        {R"({"appSetting":{"b_mode":null}})", 1, {}},
        {R"({})", 1, {}},
        // Unexpected kinds are ignored, never thrown into the host.
        {R"([1,2])", 1, {}},
        {R"(5)", 1, {}},
        {R"({"appSetting":[{"b_mode":3}]})", 1, {}},
        {R"({"appSetting":"b_mode"})", 1, {}},
        {R"({"appSetting":{"b_mode":[3]}})", 1,
         {"InitSetting 7 ignores appSetting/b_mode: not a number or text"}},
        {R"({"appSetting":{"b_mode":{"v":3}}})", 1,
         {"InitSetting 7 ignores appSetting/b_mode: not a number or text"}},
    };
    for (const auto& c : cases) {
        InitRig rig;
        EXPECT_EQ(rig.init(c.config), c.lines) << c.config;
        EXPECT_EQ(rig.device->mode(), c.mode) << c.config;
        // Unary plus yields a plain value, so EXPECT_EQ does not bind a reference to the record's
        // field; the data id stays 7 whatever the settings hold.
        EXPECT_EQ(+rig.device->record().data_id, 7u) << c.config;
    }
}

// In modes 1 and 2 the only line is the mode itself, and no threshold map gains an entry.
TEST(UniDataDevice, ModesOtherThanThreeDoNotReadThresholdSetting) {
    for (const char* mode : {"1", "2"}) {
        InitRig rig;
        const auto lines = rig.init(std::string(R"({"appSetting":{"b_mode":)") + mode +
                                    R"(},"thresholdSetting":{"110410050010":{"SignalName":"x"}}})");
        EXPECT_EQ(lines, std::vector<std::string>{std::string("InitSetting 7 b_mode_:") + mode});
        EXPECT_TRUE(rig.device->alarm_ids().empty());
        EXPECT_TRUE(rig.device->signal_names().empty());
        EXPECT_TRUE(rig.device->threshold_levels.empty());
    }
}

// Preset levels and values stand in for what the host already holds, so one entry shows real
// numbers and one shows the zero defaults.
TEST(UniDataDevice, ModeThreeComposesAlarmTextsAndLogsEachEntry) {
    InitRig rig;
    rig.device->threshold_levels["110410050010"] = 2;
    rig.device->threshold_values["110410050010"] = 47.5f;
    const auto lines = rig.init(R"({
        "appSetting": {"b_mode": 3},
        "thresholdSetting": {
            "110410050010": {"SignalName": "低压", "NMAlarmID": "A1", "ID": 17, "SignalNumber": "1"},
            "110410060010": {"SignalName": "超低"},
            "0-scalar": 5,
            "0-text": "x"
        }})");
    // Keys come out in sorted order. Every key logs "here", but non-object entries stop there. The
    // alarm id is NMAlarmID;ID;SignalNumber; with each missing part logged and left empty, so A1,
    // 17 and 1 give "A1;17;1;". A missing SignalName is not logged.
    const std::vector<std::string> expected = {
        "InitSetting 7 b_mode_:3",
        "here 1",
        "here 2",
        "here 0-scalar",
        "here 0-text",
        "here 110410050010",
        "mobile:110410050010:A1;17;1; level:2 value:47.5",
        "here 110410060010",
        "7 NMAlarmID is missing",
        "7 ID is missing",
        "7 SignalNumber is missing",
        "mobile:110410060010:;;; level:0 value:0",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(rig.device->alarm_ids().at("110410050010"), "A1;17;1;");
    EXPECT_EQ(rig.device->alarm_ids().at("110410060010"), ";;;");
    EXPECT_EQ(rig.device->signal_names().at("110410050010"), "低压");
    EXPECT_EQ(rig.device->alarm_ids().count("0-scalar"), 0u);
    // A key the host had no threshold for is inserted with zeros.
    EXPECT_EQ(rig.device->threshold_levels.at("110410060010"), 0);
    EXPECT_EQ(rig.device->threshold_values.at("110410060010"), 0.0f);
}

// "here 2" marks a present thresholdSetting; an empty object, a scalar, text or an array adds no
// entries after it.
TEST(UniDataDevice, ThresholdSettingThatIsNotAnObjectIsIgnored) {
    for (const char* ts : {"{}", "5", "\"text\"", "[{\"SignalName\":\"x\"}]"}) {
        InitRig rig;
        const auto lines =
            rig.init(std::string(R"({"appSetting":{"b_mode":3},"thresholdSetting":)") + ts + "}");
        EXPECT_EQ(lines, (std::vector<std::string>{"InitSetting 7 b_mode_:3", "here 1", "here 2"}))
            << ts;
        EXPECT_TRUE(rig.device->alarm_ids().empty()) << ts;
    }
    // Without thresholdSetting, mode 3 logs only "here 1".
    InitRig absent;
    EXPECT_EQ(absent.init(R"({"appSetting":{"b_mode":3}})"),
              (std::vector<std::string>{"InitSetting 7 b_mode_:3", "here 1"}));
}

// An array or object field is logged as ignored and then treated as absent, while text and numbers
// are both used as text: ID "2" and SignalNumber 3 give ";2;3;". Only the missing NMAlarmID gets a
// "missing" line, not the ignored SignalName.
TEST(UniDataDevice, EntryFieldThatIsAnArrayOrObjectCountsAsAbsent) {
    InitRig rig;
    const auto lines = rig.init(R"({"appSetting":{"b_mode":3},"thresholdSetting":{
        "k": {"SignalName": ["a"], "NMAlarmID": {"x": 1}, "ID": "2", "SignalNumber": 3}}})");
    const std::vector<std::string> expected = {
        "InitSetting 7 b_mode_:3",
        "here 1",
        "here 2",
        "here k",
        "InitSetting 7 ignores thresholdSetting/k/SignalName: not a number or text",
        "InitSetting 7 ignores thresholdSetting/k/NMAlarmID: not a number or text",
        "7 NMAlarmID is missing",
        "mobile:k:;2;3; level:0 value:0",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(rig.device->signal_names().count("k"), 0u);
    EXPECT_EQ(rig.device->alarm_ids().at("k"), ";2;3;");
}

// A later call without appSetting keeps mode 3 and still reads thresholds: "a" is replaced and "b"
// survives.
TEST(UniDataDevice, LaterInitSettingAddsAndReplacesButNeverRemoves) {
    InitRig rig;
    rig.init(R"({"appSetting":{"b_mode":3},"thresholdSetting":{"a":{"SignalName":"A"},"b":{"SignalName":"B"}}})");
    rig.init(R"({"thresholdSetting":{"a":{"SignalName":"A2"}}})");
    EXPECT_EQ(rig.device->signal_names().at("a"), "A2");
    EXPECT_EQ(rig.device->signal_names().at("b"), "B");
    EXPECT_EQ(rig.device->mode(), 3);
}

TEST(UniDataDevice, RoundDoneStampsPublishesChecksAndStoresInOrder) {
    fakes::Rig<TestDevice> rig;
    rig.device->batch_rules.resize(2);
    // The fake clock has a fractional second, to show that data_time drops it.
    rig.clock->current = boost::posix_time::time_from_string("2024-03-05 09:07:02.750");

    fakes::StdoutCapture out;
    rig.device->RoundDone();
    const auto lines = out.lines();

    // Publish, reset, batch check and history save happen in this order; the device's checks print
    // before the "rvSize" line.
    EXPECT_EQ(rig.host.names(),
              (std::vector<std::string>{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
    EXPECT_EQ(lines, (std::vector<std::string>{"checks", "rvSize is 2"}));
    EXPECT_EQ(rig.host.calls[2].rules, 2u);
    EXPECT_TRUE(rig.device->batch_rules.empty());
    EXPECT_TRUE(rig.device->data_ready);
    EXPECT_EQ(rig.device->round_status, 1);
    EXPECT_EQ(rig.device->data_time, boost::posix_time::time_from_string("2024-03-05 09:07:02"));

    const auto& published = rig.host.calls[0];
    EXPECT_EQ(published.data_type, 5060);
    EXPECT_FALSE(published.delayed);
    // The published record is 1461 bytes. Byte 1454, 0xE8, is the low byte of the year 2024 from
    // the clock, so the stamp is written before publishing.
    ASSERT_EQ(published.bytes.size(), 1461u);
    EXPECT_EQ(published.bytes[1454], 0xE8);
    EXPECT_EQ(published.bytes[1460], 2);
    EXPECT_EQ(rig.host.calls[3].bytes, published.bytes);
}

// alarm_flag is cleared at the start of a round and then set by either the batch result or the
// device's checks.
TEST(UniDataDevice, AlarmFlagComesFromTheBatchResultOrTheChecks) {
    struct Case {
        bool batch, raised_in_checks, expected;
    };
    for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true},
                         Case{true, true, true}}) {
        fakes::Rig<TestDevice> rig;
        rig.device->alarm_flag = true;  // cleared by the round before the checks
        rig.host.batch_result = c.batch;
        rig.device->raise_alarm_in_checks = c.raised_in_checks;
        fakes::StdoutCapture out;
        rig.device->RoundDone();
        EXPECT_EQ(rig.device->alarm_flag, c.expected) << c.batch << c.raised_in_checks;
    }
}

// The batch check is called even with no rules, and it logs a size of 0.
TEST(UniDataDevice, EmptyBatchRulesStillGoToTheHost) {
    fakes::Rig<TestDevice> rig;
    fakes::StdoutCapture out;
    rig.device->RoundDone();
    EXPECT_EQ(out.lines().back(), "rvSize is 0");
    EXPECT_EQ(rig.host.count("DoBatchCheckThreshold"), 1u);
}

// Any length but 1461, including 0 and -1, returns 0 with no output, no host call and no change to
// the record.
TEST(UniDataDevice, LoadFromCacheAcceptsExactlyOneRecord) {
    // The buffer is 1462 bytes so that trying the too-long length never reads past its end.
    std::vector<unsigned char> cached(1462, 0);
    OrvexBatteryBalancer160_Data_t r{};
    r.data_id = 99;
    r.cell_voltage[0] = 3300;
    r.update_time = TTime{2001, 1, 1, 1, 1, 1};
    std::memcpy(cached.data(), &r, sizeof r);

    for (int length : {1460, 1462, 0, -1}) {
        fakes::Rig<TestDevice> rig;
        fakes::StdoutCapture out;
        EXPECT_EQ(rig.device->LoadFromCache(cached.data(), length), 0) << length;
        EXPECT_TRUE(out.lines().empty());
        EXPECT_TRUE(rig.host.calls.empty());
        EXPECT_EQ(+rig.device->record().data_id, 0u);
        EXPECT_FALSE(rig.device->data_ready);
    }
    {
        fakes::Rig<TestDevice> rig;
        // A null buffer is refused even when the length is right.
        EXPECT_EQ(rig.device->LoadFromCache(nullptr, 1461), 0);
        EXPECT_TRUE(rig.host.calls.empty());
    }

    // With matching ids, this case checks the copy and the new time stamp apart from the id rule.
    fakes::Rig<TestDevice> rig;
    rig.device->set_data_id(99);
    fakes::StdoutCapture out;
    EXPECT_EQ(rig.device->LoadFromCache(cached.data(), 1461), 1);
    EXPECT_EQ(rig.host.count("SendSP"), 1u);
    EXPECT_EQ(+rig.device->record().data_id, 99u);
    EXPECT_EQ(+rig.device->record().cell_voltage[0], 3300);
    // Stamped with the time of loading, not the cached one.
    EXPECT_EQ(+rig.device->record().update_time.year, 2024);
    EXPECT_EQ(rig.host.only("SendSP")[0].bytes[1454], 0xE8);
}

// A record cached under another id must not put this device's readings out
// under that id, neither now nor with the rounds that follow.
TEST(UniDataDevice, LoadFromCacheKeepsTheDevicesOwnDataId) {
    // A differing id, including 0, is kept out of every later publish, and the change is reported
    // once before anything else is printed; an equal id is kept silently.
    struct Case {
        uint32_t cached_id;
        bool said;
    };
    for (const Case& c : {Case{99, true}, Case{7, false}, Case{0, true}}) {
        OrvexBatteryBalancer160_Data_t r{};
        r.data_id = c.cached_id;
        r.cell_voltage[3] = 3412;
        r.group_voltage = 52000;
        fakes::Rig<TestDevice> rig;
        rig.device->set_data_id(7);
        fakes::StdoutCapture out;
        ASSERT_EQ(rig.device->LoadFromCache(reinterpret_cast<const unsigned char*>(&r), 1461), 1);
        rig.device->RoundDone();

        const auto published = rig.host.only("SendSP");
        ASSERT_EQ(published.size(), 2u);
        for (const auto& p : published) {
            uint32_t id;
            // The data id is read from the first four published bytes, and the rest must match the
            // cached record.
            std::memcpy(&id, p.bytes.data(), sizeof id);
            EXPECT_EQ(id, 7u) << c.cached_id;
            // The rest is the cached record's.
            OrvexBatteryBalancer160_Data_t got;
            std::memcpy(&got, p.bytes.data(), sizeof got);
            EXPECT_EQ(+got.cell_voltage[3], 3412);
            EXPECT_EQ(+got.group_voltage, 52000u);
        }
        const auto lines = out.lines();
        const std::string line =
            "LoadFromCache 7 keeps its data id: the cached record has " + std::to_string(c.cached_id);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), c.said ? 1 : 0) << c.cached_id;
        if (c.said) {
            EXPECT_EQ(lines.front(), line) << "said before the round it completes";
        }
    }
}

// The text overload applies the same length rule, 1460 refused and 1461 taken.
TEST(UniDataDevice, TextFormOfLoadFromCacheForwardsToTheBytes) {
    fakes::Rig<TestDevice> rig;
    fakes::StdoutCapture out;
    EXPECT_EQ(rig.device->LoadFromCache(std::string(1460, '\0')), 0);
    EXPECT_EQ(rig.device->LoadFromCache(std::string(1461, '\x01')), 1);
    // Both bytes of the first cell voltage are 0x01, so the field reads 0x0101.
    EXPECT_EQ(+rig.device->record().cell_voltage[0], 0x0101);
}

// Before any data, Get_Value throws out_of_range with the not-ready text, and there are no child
// devices.
TEST(HostDefaults, GetValueThrowsDataNotReady) {
    TestDevice d;
    try {
        d.Get_Value("x");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "数据未就绪");
    }
    EXPECT_EQ(d.GetChildVDevice(1), nullptr);
    EXPECT_TRUE(d.GetAllChildVDevices().empty());
}
