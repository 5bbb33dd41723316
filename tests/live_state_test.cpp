// The runner's live state, /api/state and /metrics, fed by the same events
// and host calls the runner makes. The server that serves them:
// live_server_test.cpp.

#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "balancer/record.h"
#include "balancer_view/balancer_view.h"
#include "fakes.h"
#include "installed_tool.h"
#include "services/clocks.h"
#include "services/events.h"
#include "services/host_services.h"
#include "services/round_tracker.h"
#include "web/page/live_state.h"
#include "web/page/metrics.h"
#include "web/page/state_json.h"

namespace {

using std::chrono::system_clock;

// A fixed wall-clock start 1'800'000'000 s after the epoch, so the tests can write every expected
// unix_ms out exactly. This instant is 1'800'000'000'000 ms, and 10 ms later is 1'800'000'000'010.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1'800'000'000));

// One device's host services and round tracker feeding a live state sink,
// on a clock the test moves.
struct LiveRig {
    // The sink reads the time only through the lambda given at its construction, so a test moves
    // time by assigning to now.
    kivhost::Instant now{kNow};
    kivhost::BalancerView view;
    // The emitter's id 7 is the data_id that info() gives the sink, and it is the data_id the
    // expected metric lines carry.
    kivhost::Emitter events{7, std::chrono::steady_clock::now()};
    kivhost::RoundTracker tracker{view};
    kivhost::HostServices host;
    kivhost::SnapshotStore store;
    kivhost::LiveStateSink live;
    KivVDevice device;

    // Members are initialised in declaration order, so view exists before the tracker and host
    // take it. The sink gets the limit keys so it can list alarms as not raised before any check.
    // The tracker is added to the emitter before the live sink.
    explicit LiveRig(kivhost::ChainSettings chain, kivhost::AlarmLimits limits = {})
        : view(chain),
          host(events, tracker, kivhost::HostServicesSettings{"", limits}),
          live(store, info(view), keys(limits), [this] { return now; }) {
        events.add(tracker);
        events.add(live);
    }

    static kivhost::DeviceInfo info(const kivhost::BalancerView& view) {
        kivhost::DeviceInfo i;
        i.data_id = 7;
        i.port = "/dev/ttyUSB0";
        i.pass = view.pass();
        return i;
    }
    static std::set<std::string> keys(const kivhost::AlarmLimits& limits) {
        std::set<std::string> out;
        for (const auto& l : limits) out.insert(l.first);
        return out;
    }

    // asked, answered and silent emit the Request, Answer and NoAnswer events the runner would
    // send for a read of one slave. The values in an Answer are not what the page shows; readings
    // come from the record that publish() hands over.
    void asked(int slave) { events.emit(kivhost::event::Request{fakes::cell_read(slave)}); }
    void answered(int slave) {
        events.emit(kivhost::event::Answer{fakes::cell_read(slave), {3300, 250, 520}});
    }
    void silent(int slave) {
        // A default Exchange is counted under no_answer, as the counter tests show.
        events.emit(kivhost::event::NoAnswer{fakes::cell_read(slave), kivhost::Exchange{}});
    }
    void publish(const OrvexBatteryBalancer160_Data_t& record) {
        // The record goes through host services, the same call the runner makes, so it reaches the
        // sink by the same route.
        host.send_sp(device, 5060, &record, sizeof record, false);
    }

    // As a reader 2.5 s after the rig's clock sees it.
    Json::Value state() {
        std::string text;
        // The state is read 2.5 s after the rig's clock, so a record published at now has an age
        // of 2.5 s in both the JSON and the metrics.
        kivhost::write_state_json(store.all(), now + std::chrono::milliseconds(2500), text);
        // Index 0 is enough because the store holds only this rig's sink.
        return fakes::parse_json(text)["devices"][0];
    }
    std::string metrics() {
        std::string text;
        kivhost::write_metrics(store.all(), now + std::chrono::milliseconds(2500), text);
        return text;
    }
};

// A tc_addr of 0 is how these tests build a chain with no current module; 32 is used where they
// want one.
kivhost::ChainSettings chain(int start_addr, int number, int tc_addr = 0) {
    return kivhost::ChainSettings{start_addr, number, tc_addr};
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// The stale value a silent module leaves in the record is neither drawn nor
// counted: here it would otherwise be the highest cell.
TEST(LiveState, CellSilentInTheLastRoundIsMissingNotItsStaleValue) {
    // Slaves 3, 4 and 5 become cells 1, 2 and 3. Cells are numbered from 1 along the chain, not by
    // slave address, as skipped_cells and the slave field show.
    LiveRig rig(chain(3, 3));
    rig.asked(3);
    rig.answered(3);
    rig.asked(4);  // never answers
    rig.silent(4);
    rig.asked(5);
    rig.answered(5);
    // The record is zero-initialised, so only the fields set below carry readings.
    OrvexBatteryBalancer160_Data_t record{};
    record.cell_voltage[0] = 3312;
    // Cell 2's 3400 mV is the stale value. If it were counted it would be the highest and would
    // widen the spread.
    record.cell_voltage[1] = 3400;
    record.cell_voltage[2] = 3105;
    record.group_voltage = 9817;
    rig.publish(record);

    const Json::Value s = rig.state();
    ASSERT_EQ(s["cells"].size(), 3u);
    EXPECT_FALSE(s["cells"][0]["missing"].asBool());
    EXPECT_TRUE(s["cells"][1]["missing"].asBool());
    EXPECT_TRUE(s["cells"][1]["voltage_v"].isNull());
    EXPECT_EQ(s["cells"][1]["slave"].asInt(), 4);
    // With cell 2 left out, the stats use 3312 and 3105 mV. Cell 1 is highest, cell 3 is lowest,
    // and the spread is 3.312 - 3.105 = 0.207 V.
    EXPECT_EQ(s["cell_stats"]["count"].asInt(), 2);
    EXPECT_EQ(s["cell_stats"]["highest_cell"].asInt(), 1);
    EXPECT_EQ(s["cell_stats"]["lowest_cell"].asInt(), 3);
    EXPECT_NEAR(s["cell_stats"]["spread_v"].asDouble(), 0.207, 1e-6);
    EXPECT_EQ(s["last_round"]["skipped_cells"][0]["cell"].asInt(), 2);
    EXPECT_DOUBLE_EQ(s["record_age_s"].asDouble(), 2.5);

    const std::string m = rig.metrics();
    // Millivolts go out as volts, so 3312 becomes 3.312.
    EXPECT_TRUE(has(m, "kivhost_cell_voltage_volts{data_id=\"7\",cell=\"1\"} 3.312\n")) << m;
    // No family gets a sample for the missing cell, rather than one with a zero or stale value.
    for (const char* family : {"kivhost_cell_voltage_volts", "kivhost_cell_temperature_celsius",
                                "kivhost_cell_internal_resistance"}) {
        EXPECT_FALSE(has(m, std::string(family) + "{data_id=\"7\",cell=\"2\"}")) << family;
    }
    EXPECT_TRUE(has(m, "kivhost_skipped_modules{data_id=\"7\"} 1\n")) << m;
    EXPECT_TRUE(has(m, "kivhost_record_age_seconds{data_id=\"7\"} 2.5\n")) << m;
}

// Temperatures as the value dump reads them (sign and magnitude), resistance
// as the device shows it.
TEST(LiveState, CellReadingsAreTheValueDumpsReadings) {
    struct Case {
        uint16_t raw_temperature;
        double celsius;
        uint16_t raw_resistance;
        double reading;
    };
    // Temperatures are sign and magnitude in tenths of a degree: the top bit is the sign and the
    // other 15 bits the size. So 0x8032 is -50 tenths (-5.0), and 0xFFF6 is -0x7FF6 = -32758
    // tenths (-3275.8). Resistance is shown as raw/1000, so 520 becomes 0.52.
    const std::vector<Case> cases = {
        {250, 25.0, 520, 0.52},
        {0x8032, -5.0, 910, 0.91},
        {0xFFF6, -3275.8, 0, 0.0},  // two's complement would say -1.0
    };
    LiveRig rig(chain(1, static_cast<int>(cases.size())));
    OrvexBatteryBalancer160_Data_t record{};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        rig.asked(static_cast<int>(i) + 1);
        rig.answered(static_cast<int>(i) + 1);
        record.cell_voltage[i] = 3300;
        // The field is signed, and the cast keeps the raw bit pattern, which is what the
        // sign-and-magnitude reading decodes.
        record.cell_temperature[i] = static_cast<int16_t>(cases[i].raw_temperature);
        record.cell_resistance[i] = cases[i].raw_resistance;
    }
    rig.publish(record);
    const Json::Value cells = rig.state()["cells"];
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(cells[static_cast<int>(i)]["temperature_c"].asDouble(), cases[i].celsius, 1e-4);
        EXPECT_NEAR(cells[static_cast<int>(i)]["resistance_reading"].asDouble(), cases[i].reading, 1e-6);
    }
}

// Before any event the device is still listed with its port and a starting state. Every cell of
// the chain appears as missing with up null, so the page can draw all of them. The metrics give
// counters at 0 but no per-cell sample.
TEST(LiveState, BeforeTheFirstRoundTheDeviceIsShownWithoutReadings) {
    LiveRig rig(chain(1, 4));
    const Json::Value s = rig.state();
    EXPECT_EQ(s["data_id"].asInt(), 7);
    EXPECT_EQ(s["line"]["port"].asString(), "/dev/ttyUSB0");
    EXPECT_EQ(s["status"]["state"].asString(), "starting");
    EXPECT_TRUE(s["last_round"].isNull());
    EXPECT_TRUE(s["last_record_unix_ms"].isNull());
    EXPECT_TRUE(s["group"].isNull());
    ASSERT_EQ(s["cells"].size(), 4u);
    EXPECT_TRUE(s["cells"][3]["up"].isNull());
    EXPECT_TRUE(s["cells"][3]["missing"].asBool());
    EXPECT_TRUE(s["cells"][3]["voltage_v"].isNull());
    EXPECT_TRUE(s["cell_stats"].isNull());
    EXPECT_TRUE(s["tc"].isNull());
    const std::string m = rig.metrics();
    EXPECT_FALSE(has(m, "kivhost_cell_voltage_volts{")) << m;
    EXPECT_FALSE(has(m, "kivhost_cell_up{")) << "no cell asked yet: " << m;
    EXPECT_TRUE(has(m, "kivhost_rounds_total{data_id=\"7\"} 0\n")) << m;
    EXPECT_TRUE(has(m, "kivhost_device_state{data_id=\"7\",state=\"starting\"} 1\n")) << m;
}

TEST(LiveState, WithoutTheCurrentModuleCurrentAndAmbientAreNull) {
    // Both rigs get the same record. Only the rig whose chain names a current module at 32, and
    // where that module answered, shows current and ambient.
    LiveRig with_tc(chain(1, 1, 32)), without(chain(1, 1));
    OrvexBatteryBalancer160_Data_t record{};
    // 35000 is shown as 35.0 A and 238 as 23.8 degrees, that is raw/1000 and raw/10.
    record.current = 35000;
    record.ambient_temp1 = 238;
    for (LiveRig* rig : {&with_tc, &without}) {
        rig->asked(1);
        rig->answered(1);
    }
    with_tc.asked(32);
    with_tc.answered(32);
    for (LiveRig* rig : {&with_tc, &without}) rig->publish(record);
    EXPECT_DOUBLE_EQ(with_tc.state()["group"]["current_a"].asDouble(), 35.0);
    EXPECT_NEAR(with_tc.state()["group"]["ambient_temperature_1_c"].asDouble(), 23.8, 1e-5);
    EXPECT_TRUE(has(with_tc.metrics(), "kivhost_ambient_temperature_celsius{data_id=\"7\",sensor=\"1\"} 23.8\n"));
    // Without a current module the field is null, and the current family has no sample at all
    // rather than one at 0 A.
    EXPECT_TRUE(without.state()["group"]["current_a"].isNull());
    EXPECT_FALSE(has(without.metrics(), "kivhost_current_amperes{"));
}

// A limit key is known (as not raised) before it first fires; a raised alarm
// is listed until it clears, and the changes are kept newest first.
TEST(LiveState, AlarmsAreListedWhileRaisedAndTheirChangesKept) {
    kivhost::AlarmLimits limits;
    // The limit has only a lower bound of 3.0, so 3.2 raises nothing and 2.9 raises with bound
    // "min".
    limits["cell_v"] = kivhost::Limit{3.0f, std::nullopt};
    LiveRig rig(chain(1, 1), limits);
    rig.host.check_threshold(rig.device, "cell_v", "cell voltage", 3.2f, 1);
    // The key is known from the limits given at construction, so it already has an active sample
    // of 0 and an info sample naming it.
    EXPECT_TRUE(has(rig.metrics(), "kivhost_alarm_active{data_id=\"7\",id=\"cell_v\"} 0\n"));
    EXPECT_TRUE(has(rig.metrics(), "kivhost_alarm_info{data_id=\"7\",id=\"cell_v\",name=\"cell voltage\"} 1\n"));

    // This boolean alarm is raised before cell_v fires. The active list keeps that order, so it
    // comes first.
    rig.host.check_threshold_bool(rig.device, 2, "110410050010", "", "UPS蓄电池组电压过低", "", true, 1);
    rig.host.check_threshold(rig.device, "cell_v", "cell voltage", 2.9f, 1);
    Json::Value alarms = rig.state()["alarms"];
    ASSERT_EQ(alarms["active"].size(), 2u);
    EXPECT_EQ(alarms["active"][0]["id"].asString(), "110410050010");
    EXPECT_EQ(alarms["active"][0]["level"].asInt(), 2);
    EXPECT_EQ(alarms["active"][1]["bound"].asString(), "min");
    EXPECT_FLOAT_EQ(alarms["active"][1]["value"].asFloat(), 2.9f);

    rig.host.check_threshold_bool(rig.device, 2, "110410050010", "", "UPS蓄电池组电压过低", "", false, 1);
    alarms = rig.state()["alarms"];
    ASSERT_EQ(alarms["active"].size(), 1u);
    EXPECT_EQ(alarms["active"][0]["id"].asString(), "cell_v");
    // There are three changes, newest first: the clear just made, then cell_v raised, then the
    // boolean alarm raised.
    ASSERT_EQ(alarms["changes"].size(), 3u);
    EXPECT_EQ(alarms["changes"][0]["state"].asString(), "cleared");
    EXPECT_EQ(alarms["changes"][0]["id"].asString(), "110410050010");
    const std::string m = rig.metrics();
    // A cleared alarm keeps its sample, now at 0, instead of disappearing from the output.
    EXPECT_TRUE(has(m, "kivhost_alarm_active{data_id=\"7\",id=\"110410050010\"} 0\n")) << m;
    EXPECT_TRUE(has(m, "kivhost_alarm_active{data_id=\"7\",id=\"cell_v\"} 1\n")) << m;
    EXPECT_TRUE(has(m, "kivhost_alarm_info{data_id=\"7\",id=\"110410050010\",name=\"UPS蓄电池组电压过低\"} 1\n")) << m;
}

// The state a report announces holds whether it arrived or not; a report is
// failed unless it got a 2xx answer.
TEST(LiveState, DischargeReportsTellThePlayStateAndCountFailures) {
    LiveRig rig(chain(1, 1));
    const std::string url = "http://127.0.0.1:8080/welcome/discharge/";
    const std::string body = "Play=1&Device_ID=7&SPID_1=130410010010&SPNames=UPS蓄电池组电压&His_DCV=";
    // The fields are the time, URL and body, then a fourth and fifth field that the cases below
    // use for a connection failure and an HTTP status. A report counts as ok only with a 2xx
    // status.
    rig.live.on_report({kNow, url, body + "52", 0, 200});
    rig.live.on_report({kNow, url, body + "47.3", 7, 0});      // refused connection
    rig.live.on_report({kNow, url, body + "46.8", 0, 500});    // answered with an error
    // play and the reference voltage come from the last report even though that report failed,
    // giving 46.8 V. Two of the three reports failed: one with status 0 and one with status 500.
    Json::Value d = rig.state()["discharge"];
    EXPECT_EQ(d["play"].asInt(), 1);
    EXPECT_TRUE(d["discharging"].asBool());
    EXPECT_FLOAT_EQ(d["reference_voltage_v"].asFloat(), 46.8f);
    EXPECT_EQ(d["reports_total"].asInt(), 3);
    EXPECT_EQ(d["reports_failed_total"].asInt(), 2);
    // recent_reports are newest first: index 0 is the 500, and index 2 is the first report, the
    // only one answered with 200.
    EXPECT_EQ(d["recent_reports"][0]["http_status"].asInt(), 500);
    EXPECT_FALSE(d["recent_reports"][0]["ok"].asBool());
    EXPECT_TRUE(d["recent_reports"][2]["ok"].asBool());
    EXPECT_TRUE(has(rig.metrics(), "kivhost_discharge_in_progress{data_id=\"7\"} 1\n"));

    // Play=0 ends the discharge. The failure count stays at 2 because this report succeeded.
    rig.live.on_report({kNow, url, "Play=0&Device_ID=7&SPID_1=130410010010&SPNames=x&His_DCV=48.5", 0, 200});
    d = rig.state()["discharge"];
    EXPECT_EQ(d["play"].asInt(), 0);
    EXPECT_FALSE(d["discharging"].asBool());
    EXPECT_FLOAT_EQ(d["reference_voltage_v"].asFloat(), 48.5f);
    EXPECT_TRUE(has(rig.metrics(), "kivhost_discharge_in_progress{data_id=\"7\"} 0\n"));
    EXPECT_TRUE(has(rig.metrics(), "kivhost_discharge_reports_failed_total{data_id=\"7\"} 2\n"));
}

// A body that does not read as a report is counted and listed, but says
// nothing of the discharge: no reference of 0 V, no change of state.
TEST(LiveState, BodyThatIsNotAReportLeavesTheDischargeStateAlone) {
    const std::string url = "http://127.0.0.1:8080/welcome/discharge/";
    // Each body fails to read as a report for one reason: empty text, no Device_ID, an empty
    // His_DCV, a Play of 2, a non-finite voltage, or a Device_ID that is not a number.
    for (const char* body : {"", "Play=1", "Play=1&Device_ID=7&His_DCV=", "Play=2&Device_ID=7&His_DCV=50",
                             "Play=1&Device_ID=7&His_DCV=inf", "Play=1&Device_ID=x&His_DCV=50"}) {
        SCOPED_TRACE(body);
        // A fresh rig for each body, so a reports_total of 1 counts only this body.
        LiveRig rig(chain(1, 1));
        EXPECT_TRUE(rig.state()["discharge"]["reference_voltage_v"].isNull());
        rig.live.on_report({kNow, url, body, 0, 200});
        Json::Value d = rig.state()["discharge"];
        EXPECT_EQ(d["reports_total"].asInt(), 1);
        EXPECT_EQ(d["play"].asInt(), 0);
        EXPECT_TRUE(d["reference_voltage_v"].isNull());

        // A valid report sets play to 1 and the reference to 51.25 V, then the bad body arrives
        // again. It is listed first among recent reports but leaves both values and the metric as
        // they were.
        rig.live.on_report({kNow, url, "Play=1&Device_ID=7&SPID_1=130410010010&SPNames=x&His_DCV=51.25", 0, 200});
        rig.live.on_report({kNow, url, body, 0, 200});
        d = rig.state()["discharge"];
        EXPECT_EQ(d["play"].asInt(), 1);
        EXPECT_FLOAT_EQ(d["reference_voltage_v"].asFloat(), 51.25f);
        EXPECT_EQ(d["recent_reports"][0]["body"].asString(), body);
        EXPECT_TRUE(has(rig.metrics(), "kivhost_discharge_in_progress{data_id=\"7\"} 1\n"));
    }
}

// The reasons follow rtu::Outcome's order; each outcome is counted under its
// own label in the state and the metrics.
TEST(LiveState, UnansweredRequestsAreCountedUnderTheirOutcomesLabel) {
    // Each outcome is paired with the label it must get. The size check against kUnansweredReasons
    // fails if an outcome is added without a case here.
    const std::vector<std::pair<kivhost::Outcome, std::string>> cases = {
        {kivhost::Outcome::kSilence, "no_answer"},   {kivhost::Outcome::kException, "exception"},
        {kivhost::Outcome::kBadCrc, "bad_crc"},      {kivhost::Outcome::kOtherSlave, "other_slave"},
        {kivhost::Outcome::kMalformed, "malformed"},
    };
    ASSERT_EQ(cases.size(), kivhost::kUnansweredReasons);
    for (const auto& [outcome, label] : cases) {
        SCOPED_TRACE(label);
        LiveRig rig(chain(1, 1));
        kivhost::Exchange unanswered;
        unanswered.outcome = outcome;
        rig.events.emit(kivhost::event::NoAnswer{fakes::cell_read(1), unanswered});
        rig.events.emit(kivhost::event::Round{});  // the state is published after a round
        const Json::Value counts = rig.state()["unanswered_total"];
        ASSERT_EQ(counts.size(), kivhost::kUnansweredReasons);
        // Every reason label is present: the matching one at 1 and the others at 0.
        for (const auto& name : counts.getMemberNames()) {
            EXPECT_EQ(counts[name].asInt(), name == label ? 1 : 0) << name;
        }
        EXPECT_TRUE(has(rig.metrics(), "kivhost_unanswered_requests_total{data_id=\"7\",reason=\"" +
                                           label + "\"} 1\n"));
    }
}

TEST(LiveState, StoreHoldsTheLatestSnapshotOfEachDeviceByDataId) {
    kivhost::SnapshotStore store;
    kivhost::DeviceInfo a, b;
    a.data_id = 9;
    b.data_id = 3;
    // Constructing a sink is enough to add its device to the store, before any event.
    kivhost::LiveStateSink first(store, a, {}), second(store, b, {});
    const auto before = store.all();
    ASSERT_EQ(before.size(), 2u);
    // all() is ordered by data_id, so 3 comes before 9 even though 9 was registered first.
    EXPECT_EQ(before[0]->info.data_id, 3u);
    EXPECT_EQ(before[1]->info.data_id, 9u);
    // on_event is called directly here, with no emitter, and the Round is what publishes the
    // request.
    first.on_event(kivhost::Event{9, {}, kivhost::event::Request{fakes::cell_read(1)}});
    first.on_event(kivhost::Event{9, {}, kivhost::event::Round{}});
    const auto after = store.all();
    EXPECT_EQ(after[1]->requests, 1u);
    // before keeps pointing at the old snapshot, because publishing puts a new snapshot in the
    // store.
    EXPECT_EQ(before[1]->requests, 0u) << "a snapshot once taken never changes";
}

// Label values are escaped as the exposition format asks, and the whole
// output passes Prometheus's own checker.
TEST(LiveMetrics, OutputPassesPromtoolWithEveryFamilyFilled) {
    kivhost::AlarmLimits limits;
    // The key holds a double quote and a backslash so that escaping is exercised. The limit has
    // only an upper bound of 1.0, so the value 2.0 below raises it.
    limits["odd \"key\" \\ here"] = kivhost::Limit{std::nullopt, 1.0f};
    // Two cells and a current module at 32, with one cell silent, a record, an alarm and a report,
    // so that the families promtool checks have samples.
    LiveRig rig(chain(1, 2, 32), limits);
    rig.asked(1);
    rig.answered(1);
    rig.asked(2);
    rig.silent(2);
    rig.asked(32);
    rig.answered(32);
    OrvexBatteryBalancer160_Data_t record{};
    record.cell_voltage[0] = 3300;
    rig.publish(record);
    rig.host.check_threshold(rig.device, "odd \"key\" \\ here", "名称", 2.0f, 0);
    rig.live.on_report({kNow, "http://x/welcome/discharge/",
                        "Play=1&Device_ID=7&SPID_1=130410010010&SPNames=x&His_DCV=50", 0, 200});

    const std::string m = rig.metrics();
    // Escaped as the exposition format asks: a double quote becomes \" and a backslash becomes \\,
    // while the non-ASCII name passes through unchanged.
    EXPECT_TRUE(has(m, "id=\"odd \\\"key\\\" \\\\ here\",name=\"名称\"} 1\n")) << m;
    EXPECT_TRUE(has(m, "kivhost_unanswered_requests_total{data_id=\"7\",reason=\"no_answer\"} 1\n")) << m;

    std::string why;
    // If promtool is missing the test fails, or is skipped when KIV_SKIP_MISSING_TOOLS=1;
    // installed_tool decides which.
    if (!kivtest::installed_tool("promtool", why)) GTEST_SKIP() << why;
    const std::string path = testing::TempDir() + "live_metrics.txt";
    std::ofstream(path) << m;
    // stderr is merged into the pipe so any warning lands in said, and the path is in single
    // quotes for the shell.
    const std::string command = "promtool check metrics < '" + path + "' 2>&1";
    std::FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) said += buffer;
    // promtool must both exit with 0 and print nothing.
    EXPECT_EQ(pclose(p), 0) << said << "\n" << m;
    EXPECT_EQ(said, "") << m;
}

// Counters move with each event, not each round: a change waits at most
// 250 ms and goes out with the next event after that.
TEST(LiveState, CountersMoveWithEachEventAtMostEveryQuarterSecond) {
    LiveRig rig(chain(1, 2));
    rig.asked(1);  // the first request is published at once
    EXPECT_EQ(rig.state()["requests_total"].asInt(), 1);
    // 100 ms later, the request's silence, a second request and its silence all wait, because less
    // than 250 ms has passed since the last publish.
    rig.now = rig.now + std::chrono::milliseconds(100);
    rig.silent(1);
    rig.asked(1);
    rig.silent(1);
    EXPECT_EQ(rig.state()["requests_total"].asInt(), 1) << "coalesced";
    // Now 250 ms have passed since the first publish, so the next event sends out everything held:
    // 3 requests and 2 silences.
    rig.now = rig.now + std::chrono::milliseconds(150);
    rig.asked(1);
    Json::Value s = rig.state();
    EXPECT_EQ(s["requests_total"].asInt(), 3);
    EXPECT_EQ(s["unanswered_total"]["no_answer"].asInt(), 2);
    EXPECT_EQ(s["cells"][0]["unanswered_in_row"].asInt(), 2);
    EXPECT_TRUE(s["cells"][0]["up"].isNull()) << "asked, not yet skipped";
    // No round has ended yet.
    EXPECT_EQ(s["rounds"].asInt(), 0);
    const std::string m = rig.metrics();
    EXPECT_TRUE(has(m, "kivhost_requests_total{data_id=\"7\"} 3\n")) << m;
    EXPECT_TRUE(has(m, "kivhost_unanswered_requests_total{data_id=\"7\",reason=\"no_answer\"} 2\n")) << m;
}

// A module is silent as soon as the runner moves on to the next slave, long
// before the round ends; its last answer and reading go with it.
TEST(LiveState, CellIsSilentAsSoonAsTheRunnerMovesOnToTheNextSlave) {
    LiveRig rig(chain(1, 3));
    OrvexBatteryBalancer160_Data_t record{};
    record.cell_voltage[0] = 3300;
    record.cell_voltage[1] = 3200;
    record.cell_voltage[2] = 3250;
    // Each of the three cells answers once and a record is published, so each cell's last answer
    // is the start instant.
    for (int slave = 1; slave <= 3; ++slave) {
        rig.asked(slave);
        rig.answered(slave);
    }
    rig.publish(record);
    // 2 s later cell 1 answers again, so its last answer moves to 1'800'000'002'000 ms, while cell
    // 2 stays silent twice.
    rig.now = rig.now + std::chrono::seconds(2);
    rig.asked(1);
    rig.answered(1);
    rig.asked(2);
    rig.silent(2);
    rig.asked(2);
    rig.silent(2);
    EXPECT_TRUE(rig.state()["cells"][1]["up"].asBool()) << "its requests go on";
    rig.asked(3);  // no time passes: published at once all the same
    // Asking slave 3 is what marks cell 2 down. Its voltage goes, but its two unanswered requests
    // and its last answer from the first pass stay. Cell 3's 3250 mV becomes the lowest.
    const Json::Value s = rig.state();
    const Json::Value& cell = s["cells"][1];
    EXPECT_FALSE(cell["up"].asBool());
    EXPECT_TRUE(cell["missing"].asBool());
    EXPECT_TRUE(cell["voltage_v"].isNull());
    EXPECT_EQ(cell["unanswered_in_row"].asInt(), 2);
    EXPECT_EQ(cell["last_answer_unix_ms"].asInt64(), 1'800'000'000'000);
    EXPECT_EQ(s["cells"][0]["last_answer_unix_ms"].asInt64(), 1'800'000'002'000);
    EXPECT_EQ(s["cell_stats"]["lowest_cell"].asInt(), 3) << "cell 2 no longer counts";
    EXPECT_EQ(s["rounds"].asInt(), 1);
    const std::string m = rig.metrics();
    EXPECT_TRUE(has(m, "kivhost_cell_up{data_id=\"7\",cell=\"2\"} 0\n")) << m;
    EXPECT_TRUE(has(m, "kivhost_cell_up{data_id=\"7\",cell=\"3\"} 1\n")) << m;
    EXPECT_FALSE(has(m, "kivhost_cell_voltage_volts{data_id=\"7\",cell=\"2\"}")) << m;
    EXPECT_TRUE(has(m, "kivhost_cell_voltage_volts{data_id=\"7\",cell=\"3\"} 3.25\n")) << m;
    // The last-answer metric is in seconds, so 1'800'000'000'000 ms becomes 1800000000.
    EXPECT_TRUE(has(m, "kivhost_cell_last_answer_timestamp_seconds{data_id=\"7\",cell=\"2\"} 1800000000\n")) << m;
}

// A current module that never answered has no reading: null, never 0 A, and
// no sample; once it answers and a record holds it, the reading shows.
TEST(LiveState, NeverAnsweredCurrentModuleHasNoReading) {
    // A chain of one cell plus a current module at 32, which is asked but stays silent.
    LiveRig rig(chain(1, 1, 32));
    OrvexBatteryBalancer160_Data_t record{};
    record.cell_voltage[0] = 3300;
    rig.asked(1);
    rig.answered(1);
    rig.asked(32);
    rig.silent(32);
    rig.publish(record);
    Json::Value s = rig.state();
    EXPECT_TRUE(s["group"]["current_a"].isNull());
    // Ambient is null along with the current while the current module has not answered.
    EXPECT_TRUE(s["group"]["ambient_temperature_1_c"].isNull());
    EXPECT_FALSE(s["tc"]["up"].asBool());
    EXPECT_TRUE(s["tc"]["last_answer_unix_ms"].isNull());
    std::string m = rig.metrics();
    EXPECT_FALSE(has(m, "kivhost_current_amperes{")) << m;
    EXPECT_FALSE(has(m, "kivhost_ambient_temperature_celsius{")) << m;
    EXPECT_TRUE(has(m, "kivhost_tc_up{data_id=\"7\"} 0\n")) << m;
    EXPECT_FALSE(has(m, "kivhost_tc_last_answer_timestamp_seconds{")) << m;

    // The current is set before the module answers, but the rig publishes only later, so the
    // reading first shows after publish(): 1500 as 1.5 A.
    record.current = 1500;
    rig.asked(1);
    rig.answered(1);
    rig.asked(32);
    rig.answered(32);
    EXPECT_TRUE(rig.state()["group"]["current_a"].isNull()) << "no record holds its reading yet";
    rig.publish(record);
    EXPECT_DOUBLE_EQ(rig.state()["group"]["current_a"].asDouble(), 1.5);
    EXPECT_TRUE(has(rig.metrics(), "kivhost_current_amperes{data_id=\"7\"} 1.5\n"));
}

// On a tie no single cell is the highest: all of them are listed.
TEST(LiveState, TieForHighestListsEveryCellAndNamesNone) {
    LiveRig rig(chain(1, 4));
    OrvexBatteryBalancer160_Data_t record{};
    // Cells 1, 3 and 4 tie at 3400 mV, and cell 2 alone is lowest at 3100 mV.
    const uint16_t mv[] = {3400, 3100, 3400, 3400};
    for (int i = 0; i < 4; ++i) {
        record.cell_voltage[i] = mv[i];
        rig.asked(i + 1);
        rig.answered(i + 1);
    }
    rig.publish(record);
    const Json::Value st = rig.state()["cell_stats"];
    // A tie leaves highest_cell null and lists the tied cells in cell order. With a single lowest,
    // lowest_cell names it and lowest_cells has one entry.
    EXPECT_TRUE(st["highest_cell"].isNull());
    ASSERT_EQ(st["highest_cells"].size(), 3u);
    EXPECT_EQ(st["highest_cells"][0].asInt(), 1);
    EXPECT_EQ(st["highest_cells"][1].asInt(), 3);
    EXPECT_EQ(st["highest_cells"][2].asInt(), 4);
    EXPECT_EQ(st["lowest_cell"].asInt(), 2);
    EXPECT_EQ(st["lowest_cells"].size(), 1u);
}

// Line down and up show at once in line_state, the status and kivhost_line_up.
TEST(LiveState, LineDownAndUpAreShownAtOnce) {
    LiveRig rig(chain(1, 1));
    rig.asked(1);
    rig.now = rig.now + std::chrono::milliseconds(10);
    // The line goes down 10 ms in with an 8000 ms retry, so the next attempt is 1'800'000'000'010
    // + 8000 = 1'800'000'008'010 ms.
    rig.events.emit(kivhost::event::LineDown{"cannot open serial port /dev/ttyUSB0: gone",
                                             std::chrono::milliseconds(8000)});
    Json::Value s = rig.state();
    EXPECT_FALSE(s["line_state"]["up"].asBool());
    EXPECT_EQ(s["line_state"]["reason"].asString(), "cannot open serial port /dev/ttyUSB0: gone");
    EXPECT_EQ(s["line_state"]["since_unix_ms"].asInt64(), 1'800'000'000'010);
    EXPECT_EQ(s["line_state"]["retry_in_ms"].asInt(), 8000);
    EXPECT_EQ(s["line_state"]["next_attempt_unix_ms"].asInt64(), 1'800'000'008'010);
    EXPECT_EQ(s["status"]["state"].asString(), "line_down");
    EXPECT_EQ(s["status"]["next_attempt_unix_ms"].asInt64(), 1'800'000'008'010);
    std::string m = rig.metrics();
    EXPECT_TRUE(has(m, "kivhost_line_up{data_id=\"7\"} 0\n")) << m;
    // device_state has one sample per state: 1 for the current state and 0 for the others.
    EXPECT_TRUE(has(m, "kivhost_device_state{data_id=\"7\",state=\"line_down\"} 1\n")) << m;
    EXPECT_TRUE(has(m, "kivhost_device_state{data_id=\"7\",state=\"starting\"} 0\n")) << m;

    rig.now = rig.now + std::chrono::milliseconds(10);
    // LineUp at 20 ms clears the reason and the next attempt, and moves since to
    // 1'800'000'000'020. The status goes back to starting because no round has run yet.
    rig.events.emit(kivhost::event::LineUp{});
    s = rig.state();
    EXPECT_TRUE(s["line_state"]["up"].asBool());
    EXPECT_TRUE(s["line_state"]["reason"].isNull());
    EXPECT_TRUE(s["line_state"]["next_attempt_unix_ms"].isNull());
    EXPECT_EQ(s["line_state"]["since_unix_ms"].asInt64(), 1'800'000'000'020);
    EXPECT_EQ(s["status"]["state"].asString(), "starting");
    EXPECT_TRUE(has(rig.metrics(), "kivhost_line_up{data_id=\"7\"} 1\n"));
}

// A guard that died on its own is counted and on the page, with whether
// another took its place (without one, a kill of the runner leaves the port
// exclusive).
TEST(LiveState, ADeadPortGuardIsCountedAndShown) {
    LiveRig rig(chain(1, 1));
    // Before any guard dies there is no port_guard entry, but the death counter already has a
    // sample at 0.
    EXPECT_TRUE(rig.state()["port_guard"].isNull());
    EXPECT_TRUE(has(rig.metrics(), "kivhost_port_guard_deaths_total{data_id=\"7\"} 0\n"));
    rig.now = rig.now + std::chrono::milliseconds(10);
    // The fields are the port, the dead guard's pid and its replacement's pid. The age is 2.5 s
    // because the state is read 2.5 s after the event.
    rig.events.emit(kivhost::event::PortGuardReplaced{{"/dev/ttyUSB0", 4100, 4200}});
    Json::Value g = rig.state()["port_guard"];
    EXPECT_EQ(g["port"].asString(), "/dev/ttyUSB0");
    EXPECT_EQ(g["dead_pid"].asInt(), 4100);
    EXPECT_EQ(g["pid"].asInt(), 4200);
    EXPECT_EQ(g["time_unix_ms"].asInt64(), 1'800'000'000'010);
    EXPECT_DOUBLE_EQ(g["age_s"].asDouble(), 2.5);

    // A replacement pid of -1 is shown as a null pid, and the count reaches 2 across both deaths.
    rig.events.emit(kivhost::event::PortGuardReplaced{{"/dev/ttyUSB0", 4200, -1}});
    g = rig.state()["port_guard"];
    EXPECT_EQ(g["dead_pid"].asInt(), 4200);
    EXPECT_TRUE(g["pid"].isNull()) << g;
    EXPECT_EQ(g["deaths_total"].asInt(), 2);
    EXPECT_TRUE(has(rig.metrics(), "kivhost_port_guard_deaths_total{data_id=\"7\"} 2\n"));
}

// The trend in /api/state: one point per 10 s bucket, oldest first, with
// the fields it names; buckets older than the window are left out.
TEST(LiveState, TrendListsBucketsOfTheWindow) {
    // Two cells and a current module, with rounds run at 0 s, 5 s and 10 s.
    LiveRig rig(chain(1, 2, 32));
    OrvexBatteryBalancer160_Data_t record{};
    record.cell_voltage[0] = 3300;
    record.cell_voltage[1] = 3100;
    record.group_voltage = 6400;
    record.current = 2500;
    // Each round asks every slave, all of them answer, and then the record is published.
    auto round = [&] {
        for (int slave : {1, 2, 32}) {
            rig.asked(slave);
            rig.answered(slave);
        }
        rig.publish(record);
    };
    round();
    rig.now = rig.now + std::chrono::seconds(5);
    // The second round lowers cell 2 to 3000 mV, still within the first 10 s bucket.
    record.cell_voltage[1] = 3000;
    round();
    rig.now = rig.now + std::chrono::seconds(5);
    round();
    const Json::Value trend = rig.state()["trend"];
    EXPECT_EQ(trend["window_s"].asInt(), 3600);
    EXPECT_EQ(trend["bucket_s"].asInt(), 10);
    EXPECT_EQ(trend["fields"][1].asString(), "group_v");
    // Buckets start on 10 s boundaries. The rounds at 0 s and 5 s share the bucket at
    // 1'800'000'000'000, and the round at 10 s opens the next one.
    ASSERT_EQ(trend["points"].size(), 2u);
    const Json::Value& first = trend["points"][0];
    EXPECT_EQ(first[0].asInt64(), 1'800'000'000'000);
    // Index 1 is group_v, 6400 mV shown as 6.4 V. Index 2 drops to 3.0 because of the second
    // round, and indexes 3 and 4 read 3.3 and 2.5.
    EXPECT_DOUBLE_EQ(first[1].asDouble(), 6.4);
    EXPECT_DOUBLE_EQ(first[2].asDouble(), 3.0) << "the lowest over the bucket's rounds";
    EXPECT_DOUBLE_EQ(first[3].asDouble(), 3.3);
    EXPECT_DOUBLE_EQ(first[4].asDouble(), 2.5);
    EXPECT_EQ(first[5].asInt(), 0);
    EXPECT_EQ(trend["points"][1][0].asInt64(), 1'800'000'010'000);

    // Read an hour later (2.5 s after the rig's clock): the first bucket ended
    // before the window, the second within it; 10 s on, both are out.
    rig.now = rig.now + std::chrono::minutes(60);
    // Reading at 10 s + 3600 s + 2.5 s puts the window's start at 12.5 s. The first bucket ended
    // at 10 s and drops out, while the second runs to 20 s and stays. 10 s later the start is 22.5
    // s and both are gone.
    ASSERT_EQ(rig.state()["trend"]["points"].size(), 1u);
    EXPECT_EQ(rig.state()["trend"]["points"][0][0].asInt64(), 1'800'000'010'000);
    rig.now = rig.now + std::chrono::seconds(10);
    EXPECT_EQ(rig.state()["trend"]["points"].size(), 0u);
}
