// The runner's parts on their own: the configuration it hands to the device,
// the alarm bookkeeping, the human view and the history file.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "alarm_book.h"
#include "balancer/record.h"
#include "config.h"
#include "fakes.h"
#include "reporter.h"

namespace {

kivhost::RunConfig config_from(const std::string& json, const kivhost::CommandLine& cli = {}) {
    return kivhost::make_run_config(json, cli, "test.json");
}

std::string error_of(const std::string& json, const kivhost::CommandLine& cli = {}) {
    try {
        config_from(json, cli);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string read_all(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    return text;
}

}  // namespace

TEST(RunnerConfig, CommandLineOverridesTheHostKeysTheDeviceReceives) {
    kivhost::CommandLine cli;
    cli.port = "/dev/ttyS3";
    cli.baud = 19200;
    cli.parity = "E";
    cli.interval_ms = 50;
    cli.data_id = 42;
    const auto rc = config_from(
        R"({"appSetting":{"number":4},"host":{"port":"/dev/ttyUSB0","baud":9600,
            "response_timeout_ms":300,"data_id":7}})",
        cli);
    EXPECT_EQ(rc.device_config["host"]["port"].asString(), "/dev/ttyS3");
    EXPECT_EQ(rc.device_config["host"]["baud"].asInt(), 19200);
    EXPECT_EQ(rc.host.parity, 'E');
    EXPECT_EQ(rc.host.interval_ms, 50);
    EXPECT_EQ(rc.host.response_timeout_ms, 300);  // from the file
    EXPECT_EQ(rc.data_id, 42u);
    EXPECT_EQ(rc.device_config["appSetting"]["number"].asInt(), 4);  // untouched
}

TEST(RunnerConfig, WrongConfigurationsAreRefusedWithTheirReason) {
    struct Case {
        const char* json;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"host":{)", "Missing '}' or object member name"},
        {R"([1,2])", "not a JSON object"},
        {R"({"host":"ttyS0"})", "\"host\" must be an object"},
        {R"({"appSetting":{}})", "no serial port"},
        {R"({"host":{"port":"/dev/x","baud":"fast"}})", "\"baud\" must be an integer"},
        {R"({"host":{"port":"/dev/x","baud":12345}})", "not a standard line speed"},
        {R"({"host":{"port":"/dev/x","parity":"X"}})", "\"parity\" must be one of"},
        {R"({"host":{"port":"/dev/x","stop_bits":3}})", "\"stop_bits\" must be 1 or 2"},
        {R"({"host":{"port":"/dev/x","response_timeout_ms":0}})", "must be above 0"},
        {R"({"host":{"port":"/dev/x","limits":{"group_voltage":{"min":"low"}}}})",
         "limits/group_voltage/min\" must be a number"},
    };
    for (const auto& c : cases) {
        const std::string error = error_of(c.json);
        EXPECT_NE(error.find("invalid configuration test.json: "), std::string::npos) << c.json;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.json << " gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
}

TEST(RunnerConfig, ChainLayoutIsReadAsTheDriverReadsIt) {
    const auto rc = config_from(
        R"({"appSetting":{"number":"300","start_addr":"5","tc_addr":40},"host":{"port":"p"}})");
    EXPECT_EQ(rc.layout.number, kMaxCells);
    EXPECT_EQ(rc.layout.start_addr, 5);
    EXPECT_EQ(rc.layout.tc_addr, 40);
    const auto defaults = config_from(R"({"host":{"port":"p"}})");
    EXPECT_EQ(defaults.layout.number, 12);
    EXPECT_EQ(defaults.layout.start_addr, 1);
    EXPECT_EQ(defaults.data_id, kivhost::kDefaultDataId);
}

TEST(AlarmBook, LimitAlarmIsRaisedOnCrossingAndClearedOnReturn) {
    kiv::Limit limit;
    limit.min = 48.0f;
    limit.max = 56.0f;
    kivhost::AlarmBook book({{"group_voltage", limit}});
    struct Step {
        float value;
        const char* change;  // "", "raised min", "raised max", "cleared min", ...
    };
    const Step steps[] = {
        {52.0f, ""},  {48.0f, ""},  // equal to the bound is not beyond it
        {47.9f, "raised min"}, {47.0f, ""},  {52.0f, "cleared min"},
        {56.5f, "raised max"}, {47.0f, "raised min"}, {50.0f, "cleared min"},
    };
    for (const auto& s : steps) {
        const auto c = book.check("group_voltage", "整组电压", s.value);
        const std::string got = c ? std::string(c->raised ? "raised " : "cleared ") + c->bound : "";
        EXPECT_EQ(got, s.change) << s.value;
    }
    EXPECT_FALSE(book.check("battery_0_value", "第1节电池", 1.0f));  // no limits, no alarm
}

TEST(AlarmBook, ConditionAlarmFollowsItsCondition) {
    kivhost::AlarmBook book;
    EXPECT_FALSE(book.check_bool(2, "110410050010", "UPS蓄电池组电压过低", false));
    auto raised = book.check_bool(2, "110410050010", "UPS蓄电池组电压过低", true);
    ASSERT_TRUE(raised);
    EXPECT_TRUE(raised->raised);
    EXPECT_EQ(raised->level, 2);
    EXPECT_FALSE(book.check_bool(2, "110410050010", "UPS蓄电池组电压过低", true));
    EXPECT_EQ(book.active(), 1u);
    auto cleared = book.check_bool(2, "110410050010", "UPS蓄电池组电压过低", false);
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->raised);
    EXPECT_EQ(book.active(), 0u);
}

TEST(Reporter, HumanViewShowsTheRoundsReadingsAndSkippedModules) {
    std::FILE* human = std::tmpfile();
    kivhost::ReporterSettings s;
    s.human = human;
    s.layout.start_addr = 3;
    s.layout.number = 3;
    kivhost::Reporter reporter(s);

    reporter.request(fakes::cell_read(3));
    reporter.answer(fakes::cell_read(3), {3312, 25, 253});
    reporter.request(fakes::cell_read(4));  // never answers
    reporter.request(fakes::cell_read(5));
    reporter.answer(fakes::cell_read(5), {3105, 25, 253});

    OrvexBatteryBalancer160_Data_t record{};
    record.cell_voltage[0] = 3312;
    record.cell_voltage[1] = 3400;  // stale value of the skipped module
    record.cell_voltage[2] = 3105;
    record.group_voltage = 9817;
    KivVDevice device;
    reporter.send_sp(device, 5060, &record, sizeof record, false);
    reporter.check_threshold_bool(device, 2, "110410050010", "110410050010", "UPS蓄电池组电压过低",
                                  "UPS蓄电池组电压过低", true, 1);

    const std::string text = read_all(human);
    std::fclose(human);
    EXPECT_NE(text.find("round 1 in "), std::string::npos) << text;
    EXPECT_NE(text.find("group 9.817 V"), std::string::npos) << text;
    EXPECT_NE(text.find("lowest cell 3 3.105 V"), std::string::npos) << text;
    EXPECT_NE(text.find("highest cell 2 3.400 V"), std::string::npos) << text;
    EXPECT_NE(text.find("skipped: cell 2 (slave 4)"), std::string::npos) << text;
    EXPECT_NE(text.find("alarm raised: 110410050010 UPS蓄电池组电压过低, level 2"), std::string::npos)
        << text;
}

TEST(Reporter, HistoryFileGetsEveryStoredRecordAppended) {
    const std::string path = ::testing::TempDir() + "/runner_history.bin";
    std::remove(path.c_str());
    {
        std::ofstream(path, std::ios::binary) << "x";  // an earlier run's content stays
    }
    kivhost::ReporterSettings s;
    s.history_path = path;
    {
        kivhost::Reporter reporter(s);
        KivVDevice device;
        std::vector<unsigned char> first(kRecordSize, 0xA1), second(kRecordSize, 0xB2);
        reporter.save_history(device, first.data(), kRecordSize);
        reporter.save_history(device, second.data(), kRecordSize);
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(bytes.size(), 1u + 2u * kRecordSize);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xA1);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1 + kRecordSize]), 0xB2);
    std::remove(path.c_str());
}

TEST(Reporter, UnwritableHistoryFileIsRefusedUpFront) {
    kivhost::ReporterSettings s;
    s.history_path = "/nonexistent-dir/history.bin";
    EXPECT_THROW(kivhost::Reporter{s}, std::runtime_error);
}
