// The battery estimate in the runner: what each device's estimator is fed,
// the battery object of /api/state and the battery metrics, the rating's
// checks at start, and the NUT definition file kept in step with the records.
// The estimator itself: its own tests.

#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "balancer/record.h"
#include "balancer_view/balancer_view.h"
#include "battery/battery_sample.h"
#include "battery/nut_feed.h"
#include "cli/cli.h"
#include "cli/exit_codes.h"
#include "cli/run_config.h"
#include "fakes.h"
#include "services/events.h"
#include "services/host_services.h"
#include "services/nut_file.h"
#include "services/round_tracker.h"
#include "temp_dir.h"
#include "web/live_state.h"
#include "web/metrics.h"
#include "web/state_json.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
namespace be = battery_estimator;

const system_clock::time_point kStart = system_clock::time_point(seconds(1'800'000'000));
constexpr long long kStartMs = 1'800'000'000'000LL;
constexpr int kTcSlave = 32;

be::Settings rated(double ah, double minutes, double end_v) {
    be::Settings s;
    s.rating.rated_ah = ah;
    s.rating.rated_minutes = minutes;
    s.rating.end_v = end_v;
    return s;
}

// Every event's kind, for the ones a test looks for.
struct EventNames final : kivhost::EventSink {
    std::vector<kivhost::Event> nut;  // nut_file_error and nut_file_written
    void on_event(const kivhost::Event& e) override {
        if (std::holds_alternative<kivhost::event::NutFileError>(e.body) ||
            std::holds_alternative<kivhost::event::NutFileWritten>(e.body)) {
            nut.push_back(e);
        }
    }
};

// One device's round tracker, host services and live state, and its NUT file
// when given a path, on a clock the test moves: rounds 10 s apart, as its
// polling interval says.
struct BatteryRig {
    kivhost::Instant now{kStart};
    kivhost::BalancerView view;
    kivhost::Emitter events{7, std::chrono::steady_clock::now()};
    kivhost::RoundTracker tracker{view};
    kivhost::HostServices host;
    kivhost::SnapshotStore store;
    kivhost::LiveStateSink live;
    EventNames names;
    std::vector<std::string> warnings;
    std::unique_ptr<kivhost::NutFeed> nut;
    KivVDevice device;
    int cells;

    BatteryRig(int cells_in_pass, int tc, const be::Settings& battery, const std::string& nut_path = "")
        : view(kivhost::ChainSettings{1, cells_in_pass, tc}),
          host(events, tracker, kivhost::HostServicesSettings{"", {}}),
          live(store, info(view, battery), {}, [this] { return now; }),
          cells(cells_in_pass) {
        events.add(names);
        events.add(tracker);
        events.add(live);
        if (!nut_path.empty()) {
            nut = std::make_unique<kivhost::NutFeed>(
                nut_path, live, [this] { return now; },
                [this](kivhost::EventBody body) { events.emit(std::move(body)); },
                [this](const std::string& line) { warnings.push_back(line); });
            events.add(*nut);
        }
    }

    static kivhost::DeviceInfo info(const kivhost::BalancerView& view, const be::Settings& battery) {
        kivhost::DeviceInfo i;
        i.data_id = 7;
        i.port = "/dev/ttyUSB0";
        i.interval_ms = 10'000;
        i.pass = view.pass();
        i.battery = battery;
        return i;
    }

    void ask(int slave, bool answers) {
        events.emit(kivhost::event::Request{fakes::cell_read(slave)});
        if (answers) {
            events.emit(kivhost::event::Answer{fakes::cell_read(slave), {3300, 250, 520}});
        } else {
            events.emit(kivhost::event::NoAnswer{fakes::cell_read(slave), kivhost::Exchange{}});
        }
    }

    // One round 10 s after the last: cell i answers with cell_mv[i] (0: it
    // is silent), the current module answers with `current_raw` (none:
    // silent; not asked without one in the pass), then the record is published.
    void round(const std::vector<uint16_t>& cell_mv, std::optional<uint16_t> current_raw,
               const std::vector<uint16_t>& cell_temperature_raw = {}) {
        now = now + seconds(10);
        OrvexBatteryBalancer160_Data_t record{};
        uint32_t group_mv = 0;
        for (std::size_t i = 0; i < cell_mv.size(); ++i) {
            ask(static_cast<int>(i) + 1, cell_mv[i] != 0);
            record.cell_voltage[i] = cell_mv[i];
            record.cell_temperature[i] = static_cast<int16_t>(
                i < cell_temperature_raw.size() ? cell_temperature_raw[i] : 250);
            group_mv += cell_mv[i];
        }
        if (view.pass().tc != 0) {
            ask(kTcSlave, current_raw.has_value());
            record.current = current_raw.value_or(0);
            record.ambient_temp1 = 238;
            record.ambient_temp2 = 241;
        }
        record.group_voltage = static_cast<uint16_t>(group_mv / 10);  // 10 mV steps
        host.send_sp(device, 5060, &record, sizeof record, false);
    }

    Json::Value battery() {
        std::string text;
        kivhost::write_state_json(store.all(), now, text);
        return fakes::parse_json(text)["devices"][0];
    }
    std::string metrics() {
        std::string text;
        kivhost::write_metrics(store.all(), now, text);
        return text;
    }
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// The estimator sees a reading only while its module answers: a silent cell
// is 0 mV (no reading), a silent current module no current, never 0 A or the
// value the record still holds.
TEST(BatteryLive, EstimatorIsFedOnlyTheReadingsThatAreCurrent) {
    struct Case {
        const char* name;
        int tc;
        bool current_signed;
        std::vector<uint16_t> cell_mv;
        std::optional<uint16_t> current_raw;
        std::vector<uint16_t> temperature_raw;
        std::optional<double> current_a;
        std::optional<double> temperature_c;
    };
    const std::vector<Case> cases = {
        {"unsigned current", kTcSlave, false, {2100, 2050, 2080}, 35000, {250, 0x8032, 300}, 35.0, 25.0},
        {"signed charge current", kTcSlave, true, {2100, 2050, 2080}, 62536, {}, -3.0, 25.0},
        {"the same word unsigned", kTcSlave, false, {2100, 2050, 2080}, 62536, {}, 62.536, 25.0},
        {"current module silent", kTcSlave, false, {2100, 0, 2080}, std::nullopt, {250, 250, 310}, std::nullopt, 28.0},
        {"no current module", 0, false, {2100, 2050, 2080}, std::nullopt, {}, std::nullopt, 25.0},
        {"cells silent: ambient", kTcSlave, false, {0, 0, 0}, 1000, {}, 1.0, 23.95},
        {"nothing answers", 0, false, {0, 0, 0}, std::nullopt, {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        be::Settings settings;
        settings.current_signed = c.current_signed;
        BatteryRig rig(3, c.tc, settings);
        // The current module answered a round before, so its reading is in the record.
        rig.round({2100, 2100, 2100}, 20000);
        rig.round(c.cell_mv, c.current_raw, c.temperature_raw);
        const be::Sample s = kivhost::battery_sample(rig.live.state(), rig.now);
        EXPECT_EQ(s.cell_mv, c.cell_mv);
        ASSERT_EQ(s.current_a.has_value(), c.current_a.has_value());
        if (c.current_a) {
            EXPECT_NEAR(*s.current_a, *c.current_a, 1e-6);
        }
        ASSERT_EQ(s.temperature_c.has_value(), c.temperature_c.has_value());
        if (c.temperature_c) {
            EXPECT_NEAR(*s.temperature_c, *c.temperature_c, 1e-4);
        }
        EXPECT_EQ(s.t_ms, kStartMs + 20'000);
        EXPECT_EQ(s.wall_ms, kStartMs + 20'000);
    }
}

// Every record is estimated; when records stop, the estimate stays as it
// was, and as_of says from when.
TEST(BatteryLive, EstimateFollowsEveryRecordAndOutlivesThem) {
    BatteryRig rig(2, kTcSlave, rated(100, 600, 1.75));
    Json::Value b = rig.battery()["battery"];
    EXPECT_EQ(b["state"].asString(), "unknown");
    EXPECT_EQ(b["rule"].asString(), "no record yet");
    EXPECT_TRUE(b["as_of_unix_ms"].isNull());
    EXPECT_TRUE(b["charge_pct"].isNull());
    EXPECT_DOUBLE_EQ(b["end_v_per_cell"].asDouble(), 1.75);
    EXPECT_DOUBLE_EQ(b["runtime_low_s"].asDouble(), 300.0);
    EXPECT_FALSE(b["low"].asBool());

    rig.round({2250, 2250}, 0);
    rig.round({2240, 2245}, 10000);
    const Json::Value after = rig.battery();
    EXPECT_EQ(after["battery"]["as_of_unix_ms"].asInt64(), kStartMs + 20'000);
    EXPECT_EQ(after["battery"]["as_of_unix_ms"], after["last_record_unix_ms"]);

    rig.events.emit(kivhost::event::LineDown{"cable pulled", milliseconds(1000)});
    rig.now = rig.now + std::chrono::minutes(5);
    const Json::Value down = rig.battery();
    EXPECT_EQ(down["status"]["state"].asString(), "line_down");
    EXPECT_EQ(down["battery"], after["battery"]) << "the figures stay as they were";
}

// The battery object and metrics from an estimate with every figure, shown
// after a step of the wall clock: the estimate's times move with the clock,
// the record's stamp does not.
TEST(BatteryLive, KnownEstimateIsShownWithEveryFigureAndMetric) {
    auto state = std::make_shared<kivhost::DeviceState>();
    state->info.data_id = 7;
    state->info.battery = rated(100, 600, 1.75);
    state->trend = std::make_shared<const kivhost::Trend>(seconds(3600));
    const auto as_of_wall = kStart + seconds(100);
    state->battery.as_of = kivhost::Instant(kivhost::Instant::Mono(seconds(5000)), as_of_wall);
    be::Estimate e;
    e.state = be::State::discharging;
    e.rule = "group below discharge_v";
    e.since_ms = kStartMs + 40'000;
    e.charge_pct = 62.5;
    e.charge_method = be::Method::coulomb_voltage;
    e.runtime_s = 2460.0;
    e.runtime_end_ms = kStartMs + 100'000 + 2'460'000;
    e.first_cell = 6;
    e.first_cell_runtime_s = 1980.0;
    e.runtime_method = be::Method::coulomb_voltage;
    e.assumed_current_a = 24.5;
    e.low = false;
    state->battery.estimate = e;
    // 30 s on the monotonic clock later; the wall clock stepped back 60 s meanwhile.
    const kivhost::Instant now(kivhost::Instant::Mono(seconds(5030)), as_of_wall + seconds(30 - 60));

    std::string text;
    kivhost::write_state_json({state}, now, text);
    const Json::Value b = fakes::parse_json(text)["devices"][0]["battery"];
    EXPECT_EQ(b["state"].asString(), "discharging");
    EXPECT_EQ(b["rule"].asString(), "group below discharge_v");
    EXPECT_EQ(b["since_unix_ms"].asInt64(), kStartMs + 40'000 - 60'000);
    EXPECT_TRUE(b["full_since_unix_ms"].isNull());
    EXPECT_DOUBLE_EQ(b["charge_pct"].asDouble(), 62.5);
    EXPECT_EQ(b["charge_method"].asString(), "coulomb+voltage");
    EXPECT_TRUE(b["recharged_pct"].isNull());
    EXPECT_DOUBLE_EQ(b["runtime_s"].asDouble(), 2460.0);
    EXPECT_EQ(b["runtime_end_unix_ms"].asInt64(), kStartMs + 100'000 + 2'460'000 - 60'000);
    EXPECT_EQ(b["first_cell"].asInt(), 6);
    EXPECT_DOUBLE_EQ(b["first_cell_runtime_s"].asDouble(), 1980.0);
    EXPECT_EQ(b["method"].asString(), "coulomb+voltage");
    EXPECT_DOUBLE_EQ(b["assumed_current_a"].asDouble(), 24.5);
    EXPECT_FALSE(b["low"].asBool());
    EXPECT_EQ(b["as_of_unix_ms"].asInt64(), kStartMs + 100'000);

    kivhost::write_metrics({state}, now, text);
    for (const char* line : {
             "kivhost_battery_on_battery{data_id=\"7\"} 1\n",
             "kivhost_battery_low{data_id=\"7\"} 0\n",
             "kivhost_battery_recharging{data_id=\"7\"} 0\n",
             "kivhost_battery_charge_ratio{data_id=\"7\"} 0.625\n",
             "kivhost_battery_runtime_seconds{data_id=\"7\"} 2460\n",
             "kivhost_battery_first_cell_runtime_seconds{data_id=\"7\",cell=\"6\"} 1980\n",
             "kivhost_battery_state_since_timestamp_seconds{data_id=\"7\"} 1799999980\n",
         }) {
        EXPECT_TRUE(has(text, line)) << line << text;
    }
}

// What is not known has no sample: an unknown state none at all, a known
// state without figures its flags only.
TEST(BatteryLive, UnknownFiguresHaveNoSample) {
    struct Case {
        const char* name;
        be::State state;
        std::vector<const char*> present, absent;
    };
    const std::vector<Case> cases = {
        {"unknown", be::State::unknown, {},
         {"kivhost_battery_on_battery{", "kivhost_battery_low{", "kivhost_battery_recharging{",
          "kivhost_battery_charge_ratio{", "kivhost_battery_runtime_seconds{",
          "kivhost_battery_first_cell_runtime_seconds{", "kivhost_battery_state_since_timestamp_seconds{"}},
        {"recharging without figures", be::State::recharging,
         {"kivhost_battery_on_battery{data_id=\"7\"} 0\n", "kivhost_battery_low{data_id=\"7\"} 0\n",
          "kivhost_battery_recharging{data_id=\"7\"} 1\n"},
         {"kivhost_battery_charge_ratio{", "kivhost_battery_runtime_seconds{",
          "kivhost_battery_first_cell_runtime_seconds{", "kivhost_battery_state_since_timestamp_seconds{"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<kivhost::DeviceState>();
        state->info.data_id = 7;
        state->trend = std::make_shared<const kivhost::Trend>(seconds(3600));
        be::Estimate e;
        e.state = c.state;
        e.charge_method = be::Method::unknown_no_current;
        state->battery.estimate = e;
        std::string text;
        kivhost::write_metrics({state}, kivhost::Instant(kStart), text);
        for (const char* line : c.present) EXPECT_TRUE(has(text, line)) << line;
        for (const char* line : c.absent) EXPECT_FALSE(has(text, line)) << line;
        kivhost::write_state_json({state}, kivhost::Instant(kStart), text);
        const Json::Value b = fakes::parse_json(text)["devices"][0]["battery"];
        for (const char* field : {"charge_pct", "runtime_s", "first_cell", "first_cell_runtime_s",
                                  "assumed_current_a", "since_unix_ms", "end_v_per_cell"}) {
            EXPECT_TRUE(b[field].isNull()) << field;
        }
        EXPECT_EQ(b["charge_method"].asString(), "unknown: no current module");
    }
}

namespace {

kivhost::DeviceSetup battery_config(const std::string& host_keys, const kivhost::CommandLine& cli = {}) {
    const std::string json = R"({"appSetting":{"number":24,"tc_addr":32,"discharge_v":48.0},)"
                             R"("host":{"port":"/dev/x")" + host_keys + "}}";
    return kivhost::make_run_config(json, cli, "string1.json").devices.at(0);
}

}  // namespace

// The rating comes from the configuration's "host" keys, the command line's
// options of the same names overriding them; the estimator also gets the
// pass's cells and the plug-in's discharge level.
TEST(BatteryLive, RatingIsReadPerDeviceWithTheCommandLineOverriding) {
    const auto none = battery_config("");
    EXPECT_FALSE(none.battery.rating.rated_ah);
    EXPECT_FALSE(none.battery.rating.complete());

    kivhost::CommandLine cli;
    cli.rated_minutes = 180;
    cli.current_signed = true;
    const auto d = battery_config(
        R"(,"rated_ah":100,"rated_minutes":600,"end_v":1.75,"peukert":1.15,"runtime_low_s":600)", cli);
    EXPECT_EQ(d.battery.rating.rated_ah, 100.0);
    EXPECT_EQ(d.battery.rating.rated_minutes, 180.0);
    EXPECT_EQ(d.battery.rating.end_v, 1.75);
    EXPECT_EQ(d.battery.rating.peukert, 1.15);
    EXPECT_EQ(d.battery.rating.runtime_low_s, 600.0);
    EXPECT_TRUE(d.battery.current_signed);
    EXPECT_EQ(d.battery.cells, 24);
    EXPECT_EQ(d.battery.discharge_v, 48.0f);
    EXPECT_EQ(d.config["host"]["rated_minutes"].asDouble(), 180.0) << "as the device receives it";
}

// A rating that cannot be used ends the start (exit 2) with one line naming
// the setting.
TEST(BatteryLive, WrongRatingIsRefusedNamingTheSetting) {
    struct Case {
        const char* name;
        std::string host_keys;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"Ah alone", R"(,"rated_ah":100)", "--rated-minutes (host \"rated_minutes\") is missing"},
        {"no end voltage", R"(,"rated_ah":100,"rated_minutes":600)", "--end-v (host \"end_v\") is missing"},
        {"no capacity", R"(,"rated_minutes":600,"end_v":1.75)", "--rated-ah (host \"rated_ah\") is missing"},
        {"not a number", R"(,"rated_ah":"100","rated_minutes":600,"end_v":1.75)",
         "host setting \"rated_ah\" must be a number"},
        {"exponent without rating", R"(,"peukert":1.2)", "--peukert needs the rating"},
        {"low without rating", R"(,"runtime_low_s":120)", "--runtime-low-s needs the rating"},
        {"sign not a flag", R"(,"current_signed":1)", "\"current_signed\" must be true or false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        try {
            battery_config(c.host_keys);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error.rfind("invalid configuration string1.json: ", 0), 0u) << error;
        EXPECT_TRUE(has(error, c.reason)) << error;
        EXPECT_FALSE(has(error, "\n")) << error;
    }
}

// With several devices each has its own rating and NUT file: the command
// line's rating would be one for all, and one NUT file would be shared.
TEST(BatteryLive, SeveralDevicesTakeTheirRatingFromTheirConfiguration) {
    testdir::TempDir dir;
    kivhost::CommandLine base;
    base.configs = {dir.write("a.json", R"({"host":{"port":"/dev/a","data_id":7}})"),
                    dir.write("b.json", R"({"host":{"port":"/dev/b","data_id":8}})")};
    struct Case {
        const char* name;
        void (*set)(kivhost::CommandLine&);
        const char* reason;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"--rated-ah", [](kivhost::CommandLine& c) { c.rated_ah = 100; },
         "--rated-ah applies to one device only"},
        {"--current-signed", [](kivhost::CommandLine& c) { c.current_signed = true; },
         "--current-signed applies to one device only"},
        {"one NUT file", [](kivhost::CommandLine& c) { c.nut_file = "/run/kivhost/ups.dev"; },
         "the name must hold {id}"},
        {"a NUT file each", [](kivhost::CommandLine& c) { c.nut_file = "/run/kivhost/ups-{id}.dev"; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivhost::CommandLine cli = base;
        c.set(cli);
        std::string error;
        kivhost::RunConfig rc;
        try {
            rc = kivhost::load_run_config(cli);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (*c.reason == '\0') {
            ASSERT_EQ(error, "");
            EXPECT_EQ(rc.devices.at(0).nut_file, "/run/kivhost/ups-7.dev");
            EXPECT_EQ(rc.devices.at(1).nut_file, "/run/kivhost/ups-8.dev");
        } else {
            EXPECT_TRUE(has(error, c.reason)) << error;
        }
    }
}

TEST(BatteryLive, RatingOptionThatIsNotANumberIsAUsageError) {
    const char* argv[] = {"kivhost", "--plugin", "p.so", "--config", "c.json", "--rated-ah", "lots"};
    kivhost::CommandLine cli;
    testing::internal::CaptureStderr();
    const auto exit_code = kivhost::parse_command_line(7, argv, cli);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(exit_code.has_value());
    EXPECT_EQ(*exit_code, kivhost::kExitUsage);
}

namespace {

// The readings the feed must have written from the live state at `now`.
std::string expected_nut_text(BatteryRig& rig, bool stale) {
    const kivhost::DeviceState& s = rig.live.state();
    kivhost::NutReadings r;
    if (s.battery.estimate) r.estimate = &*s.battery.estimate;
    const bool cell_read = std::any_of(s.cells.begin(), s.cells.end(), [](const kivhost::CellState& c) {
        return c.live.reading_now();
    });
    if (s.has_record && cell_read) r.group_v = s.group_volts;  // a group of silent cells is no reading
    r.current_a = kivhost::string_current_a(s);
    r.temperature_c = kivhost::string_temperature_c(s);
    r.runtime_low_s = s.info.battery.rating.runtime_low_s;
    r.stale = stale;
    r.device_name = "data id 7";
    return kivhost::nut_definition(r);
}

}  // namespace

// The file follows every record, and is taken away (NUT sees its driver
// gone) as soon as the line goes down or records stop coming, between records.
TEST(BatteryLive, NutFileFollowsTheRecordsAndGoesStaleWithoutThem) {
    testdir::TempDir dir;
    const std::string path = dir.path("ups-7.dev");
    BatteryRig rig(2, kTcSlave, rated(100, 600, 1.75), path);
    rig.round({2250, 2250}, 0);
    const std::string fresh = read_file(path);
    EXPECT_EQ(fresh, expected_nut_text(rig, false));
    EXPECT_TRUE(has(fresh, "device.type: ups\n")) << fresh;
    EXPECT_TRUE(has(fresh, "battery.current: ")) << fresh;

    rig.events.emit(kivhost::event::LineDown{"cable pulled", milliseconds(1000)});
    EXPECT_FALSE(std::filesystem::exists(path)) << "retired at once when the line goes down";
    rig.events.emit(kivhost::event::LineUp{});
    rig.round({2240, 2245}, 10000);
    EXPECT_EQ(read_file(path), expected_nut_text(rig, false));

    // No record for a minute, at rounds of 10 s: stale at the next event.
    rig.now = rig.now + seconds(60);
    rig.ask(1, false);
    EXPECT_FALSE(std::filesystem::exists(path));
    rig.round({2240, 2245}, 10000);
    EXPECT_EQ(read_file(path), expected_nut_text(rig, false));

    // A round in which no cell answered holds nothing current.
    rig.round({0, 0}, 10000);
    EXPECT_FALSE(std::filesystem::exists(path));

    rig.nut->retire();
    EXPECT_TRUE(!std::filesystem::exists(path) || read_file(path) != expected_nut_text(rig, false))
        << "retired at the stop: NUT must not go on reading the last state";
}

// A file that cannot be written is told once per run of failures and never
// stops the polling; it is tried again with each record.
TEST(BatteryLive, FailedNutWritesAreOneEventAndOneLineUntilTheyWorkAgain) {
    testdir::TempDir dir;
    const std::string folder = dir.path("run");
    BatteryRig rig(1, 0, {}, folder + "/ups.dev");
    for (int i = 0; i < 3; ++i) rig.round({2250}, std::nullopt);
    ASSERT_EQ(rig.names.nut.size(), 1u);
    const auto* error = std::get_if<kivhost::event::NutFileError>(&rig.names.nut[0].body);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->path, folder + "/ups.dev");
    EXPECT_TRUE(has(error->reason, "No such file or directory")) << error->reason;
    ASSERT_EQ(rig.warnings.size(), 1u);
    EXPECT_TRUE(has(rig.warnings[0], "No such file or directory")) << rig.warnings[0];
    EXPECT_EQ(rig.live.state().rounds, 3);

    std::filesystem::create_directory(folder);
    rig.round({2250}, std::nullopt);
    ASSERT_EQ(rig.names.nut.size(), 2u);
    const auto* written = std::get_if<kivhost::event::NutFileWritten>(&rig.names.nut[1].body);
    ASSERT_NE(written, nullptr);
    EXPECT_GE(written->failed_writes, 3) << "one a record at least";
    ASSERT_EQ(rig.warnings.size(), 2u);
    EXPECT_TRUE(has(rig.warnings[1], "written again after " + std::to_string(written->failed_writes) +
                                         " failed writes"))
        << rig.warnings[1];
    EXPECT_EQ(read_file(folder + "/ups.dev"), expected_nut_text(rig, false));
}
