// The runner's parts on their own: the configuration it hands to the device,
// the alarm bookkeeping, the human view and the history file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "balancer/record.h"
#include "balancer_view/balancer_view.h"
#include "cli/cli.h"
#include "cli/exit_codes.h"
#include "cli/run_config.h"
#include "fakes.h"
#include "services/alarm_book.h"
#include "services/events.h"
#include "services/host_services.h"
#include "services/inbox.h"
#include "services/round_tracker.h"
#include "services/sinks.h"

namespace {

// Builds the run configuration from JSON text, naming it test.json in any error, and expects
// exactly one device; at() throws when there is none.
kivhost::DeviceSetup config_from(const std::string& json, const kivhost::CommandLine& cli = {}) {
    const auto rc = kivhost::make_run_config(json, cli, "test.json");
    EXPECT_EQ(rc.devices.size(), 1u);
    return rc.devices.at(0);
}

// Gives the text of whatever exception building the configuration throws, or an empty string when
// it is accepted, so an accepted case fails the find checks below.
std::string error_of(const std::string& json, const kivhost::CommandLine& cli = {}) {
    try {
        config_from(json, cli);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Flushes pending writes, rewinds and reads to the end, so each call returns everything written to
// the file so far, not just what is new.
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

// Options given on the command line replace the matching host keys both in the parsed settings and
// in the JSON handed to the device; keys it leaves out keep the file's value.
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
    EXPECT_EQ(rc.config["host"]["port"].asString(), "/dev/ttyS3");
    EXPECT_EQ(rc.config["host"]["baud"].asInt(), 19200);
    EXPECT_EQ(rc.host.line.port, "/dev/ttyS3");
    EXPECT_EQ(rc.host.line.parity, 'E');
    EXPECT_EQ(rc.host.interval_ms, 50);
    EXPECT_EQ(rc.host.line.response_timeout_ms, 300);  // from the file
    // 42 from the command line wins over the file's 7.
    EXPECT_EQ(rc.data_id, 42u);
    EXPECT_EQ(rc.config["appSetting"]["number"].asInt(), 4);  // untouched
}

TEST(RunnerConfig, WrongConfigurationsAreRefusedWithTheirReason) {
    struct Case {
        const char* json;
        const char* reason;
    };
    // Each case breaks one rule; the first, cut-off JSON, carries the parser's own message after
    // the file name.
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

// The live state's options: their defaults, and values out of range refused
// by the command line (the usage exit) rather than taken.
TEST(RunnerCommandLine, LiveStateOptionsHaveDefaultsAndBounds) {
    struct Case {
        std::vector<const char*> extra;
        bool refused;
        double silent_after_s;
        int trend_minutes;
    };
    // 0 is refused for both options and 1441 for the trend window, while 1440 is taken; refused
    // cases leave the expected values at 0 since they are never compared.
    const std::vector<Case> cases = {
        {{}, false, 30.0, 60},
        {{"--silent-after", "2.5", "--trend-minutes", "1440"}, false, 2.5, 1440},
        {{"--silent-after", "0"}, true, 0, 0},
        {{"--silent-after", "x"}, true, 0, 0},
        {{"--trend-minutes", "0"}, true, 0, 0},
        {{"--trend-minutes", "1441"}, true, 0, 0},
    };
    for (const Case& c : cases) {
        // The two options every run needs are present, so only the extra ones decide the outcome.
        std::vector<const char*> argv = {"kivhost", "--plugin", "p.so", "--config", "c.json"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.extra.empty() ? "defaults" : std::string(c.extra[0]) + " " + c.extra[1]);
        kivhost::CommandLine cli;
        // Both streams are captured so that a refusal's message stays out of the test output; the
        // captured text is thrown away.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const auto exit_code =
            kivhost::parse_command_line(static_cast<int>(argv.size()), argv.data(), cli);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // An exit code comes back only when the run must stop; an empty result means the command
        // line was taken.
        EXPECT_EQ(exit_code.has_value(), c.refused);
        if (c.refused) {
            EXPECT_EQ(*exit_code, kivhost::kExitUsage);
            continue;
        }
        EXPECT_DOUBLE_EQ(cli.silent_after_s, c.silent_after_s);
        EXPECT_EQ(cli.trend_minutes, c.trend_minutes);
    }
}

// Whichever rule a command line breaks, the runner's one usage code, as the
// scan and the history tools give; help and the version are not failures.
TEST(RunnerCommandLine, WrongCommandLineExitsWithTheUsageCode) {
    struct Case {
        const char* name;
        std::vector<const char*> args;
        int exit_code;
    };
    // Help and version also stop the run, but with the success code.
    const std::vector<Case> cases = {
        {"no arguments", {}, kivhost::kExitUsage},
        {"no --plugin", {"--config", "c.json"}, kivhost::kExitUsage},
        {"no --config", {"--plugin", "p.so"}, kivhost::kExitUsage},
        {"bad --parity", {"--plugin", "p.so", "--config", "c.json", "--parity", "X"}, kivhost::kExitUsage},
        {"unknown option", {"--plugin", "p.so", "--config", "c.json", "--bogus"}, kivhost::kExitUsage},
        {"not a number", {"--plugin", "p.so", "--config", "c.json", "--baud", "fast"}, kivhost::kExitUsage},
        {"option without its value", {"--plugin", "p.so", "--config"}, kivhost::kExitUsage},
        {"stray argument", {"extra", "--plugin", "p.so", "--config", "c.json"}, kivhost::kExitUsage},
        {"--help", {"--help"}, kivhost::kExitSuccess},
        {"--version", {"--version"}, kivhost::kExitSuccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char*> argv = {"kivhost"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        kivhost::CommandLine cli;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const auto exit_code =
            kivhost::parse_command_line(static_cast<int>(argv.size()), argv.data(), cli);
        const std::string said = testing::internal::GetCapturedStdout() +
                                 testing::internal::GetCapturedStderr();
        // Every case here stops the run, so an exit code must come back.
        ASSERT_TRUE(exit_code.has_value());
        EXPECT_EQ(*exit_code, c.exit_code);
        EXPECT_FALSE(said.empty()) << "CLI11 says why, or shows what was asked for";
    }
}

TEST(RunnerConfig, DataIdIsOneUnlessTheHostSaysOtherwise) {
    EXPECT_EQ(config_from(R"({"host":{"port":"p"}})").data_id, 1u);
    EXPECT_EQ(config_from(R"({"host":{"port":"p","data_id":9}})").data_id, 9u);
}

TEST(RunnerConfig, AlarmLimitsAreTheRunnersOwn) {
    const auto rc = config_from(
        R"({"host":{"port":"p","limits":{"group_voltage":{"min":48,"max":56.5},"x":{"max":1}}}})");
    // Every key under limits is kept, even one that no check uses, and a bound not given stays
    // empty.
    ASSERT_EQ(rc.limits.size(), 2u);
    EXPECT_EQ(rc.limits.at("group_voltage").min, 48.0f);
    EXPECT_EQ(rc.limits.at("group_voltage").max, 56.5f);
    EXPECT_FALSE(rc.limits.at("x").min);
}

// The modules the human view numbers are the ones the driver polls: the
// settings read as the driver reads them, then bounded as it bounds them.
TEST(BalancerView, PassIsTheDriversPass) {
    struct Case {
        const char* app;
        int first, cells, tc;
    };
    // With no settings the pass is 12 cells from address 1 and no module at tc; numbers given as
    // strings are read, and 300 is cut to kMaxCells.
    const Case cases[] = {
        {R"({})", 1, 12, 0},
        {R"({"number":"300","start_addr":"5","tc_addr":250})", 5, kMaxCells, 250},
        {R"({"number":3,"start_addr":0})", 1, 3, 0},             // start_addr 0 polls from 1
        {R"({"number":0})", 1, 1, 0},                            // at least one cell
        {R"({"number":240,"start_addr":100})", 100, 155, 0},     // the pass ends at address 255
        {R"({"number":4,"start_addr":1,"tc_addr":3})", 1, 4, 0}, // tc among the cells
        {R"({"number":[4],"start_addr":{}})", 1, 12, 0},         // not scalars: defaults
    };
    for (const auto& c : cases) {
        Json::Value config;
        // The app settings are wrapped under appSetting as the driver finds them; each case is
        // valid JSON, so the parse result is not checked.
        Json::Reader().parse(std::string(R"({"appSetting":)") + c.app + "}", config);
        const PassBounds pass = kivhost::BalancerView(config).pass();
        EXPECT_EQ(pass.first, c.first) << c.app;
        EXPECT_EQ(pass.cells, c.cells) << c.app;
        EXPECT_EQ(pass.tc, c.tc) << c.app;
    }
}

TEST(AlarmBook, LimitAlarmIsRaisedOnCrossingAndClearedOnReturn) {
    kivhost::Limit limit;
    limit.min = 48.0f;
    limit.max = 56.0f;
    // Only group_voltage has limits; any other key is checked against none.
    kivhost::AlarmBook book({{"group_voltage", limit}});
    struct Step {
        float value;
        const char* change;  // "", "raised min", "raised max", "cleared min", ...
    };
    // One check reports one change: going from 56.5 straight to 47.0 it reports only the raised
    // min, and back at 50.0 only the min's clearing.
    const Step steps[] = {
        {52.0f, ""},  {48.0f, ""},  // equal to the bound is not beyond it
        {47.9f, "raised min"}, {47.0f, ""},  {52.0f, "cleared min"},
        {56.5f, "raised max"}, {47.0f, "raised min"}, {50.0f, "cleared min"},
    };
    for (const auto& s : steps) {
        const auto c = book.check("group_voltage", "整组电压", s.value);
        // An empty result means no change; otherwise the raised flag and the bound's name make up
        // the text compared.
        const std::string got = c ? std::string(c->raised ? "raised " : "cleared ") + c->bound : "";
        EXPECT_EQ(got, s.change) << s.value;
    }
    EXPECT_FALSE(book.check("battery_0_value", "第1节电池", 1.0f));  // no limits, no alarm
}

TEST(AlarmBook, ConditionAlarmFollowsItsCondition) {
    kivhost::AlarmBook book;
    // False while nothing is raised changes nothing.
    EXPECT_FALSE(book.check_bool(2, "110410050010", "UPS蓄电池组电压过低", false));
    auto raised = book.check_bool(2, "110410050010", "UPS蓄电池组电压过低", true);
    ASSERT_TRUE(raised);
    EXPECT_TRUE(raised->raised);
    EXPECT_EQ(raised->level, 2);
    // True again while already raised reports nothing: only changes come back.
    EXPECT_FALSE(book.check_bool(2, "110410050010", "UPS蓄电池组电压过低", true));
    // active() counts the alarms raised at this moment.
    EXPECT_EQ(book.active(), 1u);
    auto cleared = book.check_bool(2, "110410050010", "UPS蓄电池组电压过低", false);
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->raised);
    EXPECT_EQ(book.active(), 0u);
}

namespace {

// One device's host services and round tracker, with the human view (and the
// JSON lines) written to temporary files.
struct ViewRig {
    // Temporary files that the human view and the JSON lines go to; tmpfile removes them when the
    // destructor closes them.
    std::FILE* human = std::tmpfile();
    std::FILE* lines = std::tmpfile();
    kivhost::ConsoleSink console{human};
    kivhost::JsonLinesSink json{lines};
    kivhost::BalancerView view;
    kivhost::Emitter events{1, std::chrono::steady_clock::now()};
    kivhost::RoundTracker tracker{view};
    kivhost::HostServices host;
    KivVDevice device;

    explicit ViewRig(kivhost::ChainSettings chain, kivhost::HostServicesSettings settings = {})
        : view(chain), host(events, tracker, std::move(settings)) {
        // The tracker and both sinks listen on one emitter, so each event emitted here reaches the
        // round bookkeeping and both files.
        events.add(tracker);
        events.add(console);
        events.add(json);
    }
    ~ViewRig() {
        std::fclose(human);
        std::fclose(lines);
    }

    // Emit the request and answer events for a cell read of `slave`, as a bus exchange would, with
    // no serial line involved.
    void asked(int slave) { events.emit(kivhost::event::Request{fakes::cell_read(slave)}); }
    void answered(int slave, std::vector<uint16_t> registers) {
        events.emit(kivhost::event::Answer{fakes::cell_read(slave), std::move(registers)});
    }
    void publish(const OrvexBatteryBalancer160_Data_t& record) {
        // Hands the whole record to the host services; in these tests the human view's round line
        // appears once a record is published this way.
        host.send_sp(device, 5060, &record, sizeof record, false);
    }
    std::string shown() { return read_all(human); }
    std::string json_lines() { return read_all(lines); }
};

// Chain settings in the order start address, cell count, address of the current/temperature
// module, with 0 for none.
kivhost::ChainSettings chain(int start_addr, int number, int tc_addr = 0) {
    return kivhost::ChainSettings{start_addr, number, tc_addr};
}

}  // namespace

TEST(HumanView, ShowsTheRoundsReadingsAndSkippedModules) {
    ViewRig rig(chain(3, 3));
    rig.asked(3);
    rig.answered(3, {3312, 25, 253});
    rig.asked(4);  // never answers
    rig.asked(5);
    rig.answered(5, {3105, 25, 253});

    OrvexBatteryBalancer160_Data_t record{};
    record.cell_voltage[0] = 3312;
    record.cell_voltage[1] = 3400;  // stale value of the skipped module
    record.cell_voltage[2] = 3105;
    // 9817 is shown as 9.817 V, with three decimals.
    record.group_voltage = 9817;
    rig.publish(record);
    // Raising the condition alarm after the publication makes its line carry the published group
    // voltage.
    rig.host.check_threshold_bool(rig.device, 2, "110410050010", "110410050010",
                                  "UPS蓄电池组电压过低", "UPS蓄电池组电压过低", true, 1);

    const std::string text = rig.shown();
    EXPECT_NE(text.find("round 1 in "), std::string::npos) << text;
    EXPECT_NE(text.find("group 9.817 V"), std::string::npos) << text;
    // The stale 3.400 V of the skipped module still counts as the highest cell, while the skip is
    // listed with its slave address.
    EXPECT_NE(text.find("lowest cell 3 3.105 V"), std::string::npos) << text;
    EXPECT_NE(text.find("highest cell 2 3.400 V"), std::string::npos) << text;
    EXPECT_NE(text.find("skipped: cell 2 (slave 4)"), std::string::npos) << text;
    EXPECT_NE(text.find("alarm raised: 110410050010 UPS蓄电池组电压过低, level 2 (group voltage 9.817 V)"),
              std::string::npos)
        << text;
}

// Cells are numbered from the pass the driver polls, which starts at address
// 1 whatever a lower start_addr says; a module that has never answered has no
// reading to be the lowest or highest cell with.
TEST(HumanView, NumbersCellsFromTheDriversPassAndLeavesUnreadModulesOut) {
    // With start_addr 0, slaves 1 to 3 are cells 1 to 3.
    ViewRig rig(chain(0, 3));
    rig.asked(1);
    rig.answered(1, {3312, 25, 253});
    rig.asked(2);  // silent from the start
    rig.asked(3);
    rig.answered(3, {3105, 25, 253});
    OrvexBatteryBalancer160_Data_t record{};
    record.cell_voltage[0] = 3312;
    record.cell_voltage[2] = 3105;
    record.group_voltage = 6417;
    rig.publish(record);

    // A module that answered 0 V has a reading, and it is the lowest.
    rig.asked(1);
    rig.answered(1, {3312, 25, 253});
    rig.asked(2);
    rig.asked(3);
    rig.answered(3, {0, 25, 253});
    record.cell_voltage[2] = 0;
    rig.publish(record);

    // Each publication gives one line, so the first two lines are the two rounds.
    std::istringstream lines(rig.shown());
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    // Cell 2, at 0 in the record but never answered, is neither lowest nor highest.
    EXPECT_NE(first.find("lowest cell 3 3.105 V, highest cell 1 3.312 V"), std::string::npos)
        << first;
    EXPECT_NE(first.find("skipped: cell 2 (slave 2)"), std::string::npos) << first;
    EXPECT_NE(second.find("lowest cell 3 0.000 V, highest cell 1 3.312 V"), std::string::npos)
        << second;
}

TEST(HumanView, NoCellWithAReadingShowsNoLowestOrHighest) {
    // Neither module answers, so the round shows only the group and both skips.
    ViewRig rig(chain(1, 2));
    rig.asked(1);
    rig.asked(2);
    OrvexBatteryBalancer160_Data_t record{};
    rig.publish(record);
    const std::string text = rig.shown();
    EXPECT_NE(text.find(": group 0.000 V; skipped: cell 1 (slave 1), cell 2 (slave 2)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("lowest"), std::string::npos) << text;
}

TEST(HumanView, ShowsTheCurrentTemperatureModuleAndItsSilence) {
    // The module at address 10 is asked for three registers from 3 and never answers, so it is
    // listed as skipped and the JSON line says it did not answer.
    ViewRig rig(chain(1, 1, 10));
    const kiv::ModbusRequest tc = kiv::rtu::read_registers(10, 3, 3);
    rig.events.emit(kivhost::event::Request{tc});
    rig.asked(1);
    rig.answered(1, {3300, 25, 253});
    OrvexBatteryBalancer160_Data_t record{};
    record.cell_voltage[0] = 3300;
    record.group_voltage = 3300;
    record.current = 1500;
    record.ambient_temp1 = 253;
    record.ambient_temp2 = 248;
    rig.publish(record);
    const std::string text = rig.shown();
    // The raw 1500, 253 and 248 are shown as 1.500, 25.3 and 24.8.
    EXPECT_NE(text.find("current 1.500, ambient 25.3/24.8 C; skipped: current/temperature module"),
              std::string::npos)
        << text;
    EXPECT_NE(rig.json_lines().find(R"("tc_answered":false)"), std::string::npos);
}

TEST(HumanView, ShowsControlAnswersAndTheDumpLegibly) {
    ViewRig rig(chain(1, 2));
    const std::string dump =
        R"({"\u6574\u7ec4\u7535\u538b":"6.6","\u7535\u6c601\u7535\u538b":"3.3",)"
        R"("\u7535\u6c602\u7535\u538b":"3.3","\u7535\u6c603\u7535\u538b":"0"})";
    kivhost::event::Control c;
    c.code = 801;
    // result_length is the dump's byte count, shown as the number of bytes.
    c.result_length = static_cast<int>(dump.size());
    c.output.assign(dump.begin(), dump.end());
    c.shown = rig.view.control_output(801, c.output);
    rig.events.emit(c);

    kivhost::event::Control result;
    result.code = 802;
    // Code 802's output is a 4-byte int32 in host byte order; its value is shown as the result.
    const int32_t one = 1;
    result.output.assign(reinterpret_cast<const unsigned char*>(&one),
                         reinterpret_cast<const unsigned char*>(&one) + 4);
    result.result_length = 4;
    result.shown = rig.view.control_output(802, result.output);
    rig.events.emit(result);

    // A line that is not CODE [PAYLOAD] is shown with its reason and the line itself.
    rig.events.emit(kivhost::event::ControlRefused{"eight-oh-one", "expected CODE [PAYLOAD]"});

    const std::string expected =
        "control 801: return 0, " + std::to_string(dump.size()) +
        " bytes; the group and cells 1 to 2 of 4 members:\n"
        "  {\"整组电压\":\"6.6\"}\n"
        "  {\"电池1电压\":\"3.3\"}\n"
        "  {\"电池2电压\":\"3.3\"}\n"
        "control 802: return 0, result 1\n"
        "control line ignored (expected CODE [PAYLOAD]): eight-oh-one\n";
    EXPECT_EQ(rig.shown(), expected);
}

TEST(HostServices, HistoryFileGetsEveryStoredRecordAppended) {
    const std::string path = ::testing::TempDir() + "/runner_history.bin";
    // Removed first so that a file left by an earlier run cannot add to the count.
    std::remove(path.c_str());
    {
        // An earlier run's record stays.
        std::ofstream(path, std::ios::binary) << std::string(kRecordSize, '\x11');
    }
    {
        // The rig lives only in this block, so it is destroyed before the file is read back.
        ViewRig rig(chain(1, 1), kivhost::HostServicesSettings{path, {}});
        // Two records of recognisable fill, each exactly kRecordSize bytes.
        std::vector<unsigned char> first(kRecordSize, 0xA1), second(kRecordSize, 0xB2);
        rig.host.save_history(rig.device, first.data(), kRecordSize);
        rig.host.save_history(rig.device, second.data(), kRecordSize);
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The earlier record stays first and the two new ones follow in call order: the file is
    // appended to, never truncated.
    ASSERT_EQ(bytes.size(), 3u * kRecordSize);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x11);
    EXPECT_EQ(static_cast<unsigned char>(bytes[kRecordSize]), 0xA1);
    EXPECT_EQ(static_cast<unsigned char>(bytes[2 * kRecordSize]), 0xB2);
    std::remove(path.c_str());
}

TEST(HostServices, UnwritableHistoryFileIsRefusedUpFront) {
    // Building the rig already throws when the history file cannot be written, before any record
    // is saved.
    EXPECT_THROW(ViewRig(chain(1, 1), kivhost::HostServicesSettings{"/nonexistent-dir/history.bin", {}}),
                 std::runtime_error);
}

// The control lines as they come from a pipe: whole lines only while input
// is open, LF or CRLF ends a line, and at the end of input a last line
// without its line end still counts.
TEST(ControlLineReader, CutsLinesAsTheyArriveAndAtTheEndOfInput) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // each written, then every ready line taken
        bool close_after;
        std::vector<std::string> lines;   // all lines taken, in order
    };
    // A CR split from its LF across writes still ends the line as CRLF; a CR not followed by LF
    // stays in the line.
    const Case cases[] = {
        {"LF and CRLF", {"801\n50\r\n"}, false, {"801", "50"}},
        {"a line in pieces", {"32", "0 {\"a\"", ":1}\r", "\n"}, false, {"320 {\"a\":1}"}},
        {"unfinished line waits while input is open", {"801\n80"}, false, {"801"}},
        {"last line without a line end", {"801\n802"}, true, {"801", "802"}},
        {"empty lines are lines", {"\n\r\n801\n"}, true, {"", "", "801"}},
        {"end of input with nothing pending", {"801\n"}, true, {"801"}},
        {"CR alone does not end a line", {"80\r1"}, true, {"80\r1"}},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Non-blocking, so next_line gives nothing instead of waiting when no whole line is ready.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        kivhost::LineReader reader(fds[0]);
        std::vector<std::string> got;
        for (const std::string& w : c.writes) {
            ASSERT_EQ(write(fds[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
            while (auto line = reader.next_line()) got.push_back(*line);
        }
        if (c.close_after) {
            // Closing the write end lets the reader see end of input, which hands out a pending
            // unfinished line and makes open() false.
            close(fds[1]);
            // -1 marks the write end as closed so the cleanup below does not close it twice.
            fds[1] = -1;
            while (auto line = reader.next_line()) got.push_back(*line);
            EXPECT_FALSE(reader.open()) << c.name;
        } else {
            EXPECT_TRUE(reader.open()) << c.name;
        }
        EXPECT_EQ(got, c.lines) << c.name;
        // Once every line is taken, next_line has nothing more, whether or not input is still
        // open.
        EXPECT_FALSE(reader.next_line()) << c.name << ": nothing more";
        close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
}
