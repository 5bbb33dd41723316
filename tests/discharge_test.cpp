/*
 * Checks the discharge report of the balancer in its alarm mode, starting with the form body: the
 * exact text compose writes, and that the global locale leaves it unchanged. It then checks the
 * start, intermediate and end reports that a run of group voltages produces. DischargeRig
 * configures a device with a level and a step and feeds each voltage as a cached record. A
 * LocalHttpServer collects the posted bodies, and each test compares them with the device's play
 * and His_DCV reference after every cycle. Further cases cover an unreachable service, detection
 * switched off, and the report address.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "balancer/discharge.h"
#include "balancer/discharge_form.h"
#include "balancer/orvex_battery_balancer160.h"
#include "fakes.h"
#include "host/seams.h"
#include "local_http_server.h"

namespace {

using fakes::LocalHttpServer;

// Passed to Init and written into every cached record, so each expected report carries 7 as
// Device_ID.
constexpr uint32_t kDataId = 7;

// The body of this device's report. Its wire text is pinned once, in
// DischargeReportBody below.
std::string report(int play, float his_dcv) { return discharge_form::compose(play, kDataId, his_dcv); }

// A balancer in the alarm mode, with data id 7, reporting to base_url. Each
// cycle hands it a cached record carrying the group voltage, which completes
// a round like a polled one.
struct DischargeRig : fakes::Rig<OrvexBatteryBalancer160> {
    // The defaults give level 48 V, step 0.5 V and mode 2, the alarm mode the tables assume. A
    // null discharge_v leaves the level out of the settings entirely, while group_v_diff is always
    // set.
    explicit DischargeRig(const std::string& base_url, const char* discharge_v = "48",
                          const char* group_v_diff = "0.5", int mode = 2) {
        kiv::host_startup();
        device->Init({}, kDataId, Json::Value());
        Json::Value config;
        Json::Value& app = config["appSetting"];
        app["b_mode"] = mode;
        if (discharge_v != nullptr) app["discharge_v"] = discharge_v;
        app["group_v_diff"] = group_v_diff;
        app["report_base_url"] = base_url;
        configure(config);
    }

    void configure(const Json::Value& config) {
        fakes::StdoutCapture quiet;
        device->InitSetting(config);
    }

    // Volts become whole millivolts through lround rather than a truncating cast, so a product a
    // hair below a millivolt, such as 47899.9999, still gives 47900.
    void cycle(double volts) {
        OrvexBatteryBalancer160_Data_t record{};
        record.data_id = kDataId;
        record.group_voltage = static_cast<uint32_t>(std::lround(volts * 1000.0));
        fakes::StdoutCapture quiet;
        // An ASSERT inside this helper returns only from cycle, so the calling test goes on with
        // its next check after a refused record.
        ASSERT_EQ(device->LoadFromCache(reinterpret_cast<const unsigned char*>(&record),
                                        kRecordSize),
                  1);
    }

    int play() const { return device->discharge_play(); }
    float his_dcv() const { return device->his_dcv_value(); }
};

// D 48.0 V, G 0.5 V, a new device, consecutive alarm-mode cycles.
struct SequenceStep {
    double volts;
    std::optional<float> reported;  // His_DCV of the report this cycle sends, with the new play
    int play;
    float his_dcv;
};
// Traced step by step: 52 is above 48, so nothing is posted and 52 is kept. 47.9 falls below,
// starting with play 1 and the previous 52. 47.6 moves only 0.3 V from the reference and posts
// nothing. 47.3 moves 0.6 V, at least G, and becomes the reference; 47.0 then moves only 0.3 V and
// posts nothing. 48.5 rises above the level, ending with play 0 and clearing the reference to 0.
// 48.6 is then tracked without a post.
const std::vector<SequenceStep> kDischargeSequence = {
    {52.0, std::nullopt, 0, 52.0f},
    {47.9, 52.0f, 1, 47.9f},
    {47.6, std::nullopt, 1, 47.9f},  // moved 0.3 V only
    {47.3, 47.3f, 1, 47.3f},
    {47.0, std::nullopt, 1, 47.3f},
    {48.5, 48.5f, 0, 0.0f},
    {48.6, std::nullopt, 0, 48.6f},
};

}  // namespace

// Six significant digits with trailing zeros dropped, as a default stream prints a float. So
// 12.3456789 becomes 12.3457, and 1234567 switches to exponent form as 1.23457e+06.
TEST(DischargeReportBody, WritesVoltsAsADefaultStreamWritesAFloat) {
    struct Case {
        int play;
        uint32_t data_id;
        float volts;
        const char* expected;
    };
    const Case cases[] = {
        {1, 7, 52.0f, "Play=1&Device_ID=7&SPID_1=130410010010&SPNames=UPS蓄电池组电压&His_DCV=52"},
        {1, 7, 53.27f, "Play=1&Device_ID=7&SPID_1=130410010010&SPNames=UPS蓄电池组电压&His_DCV=53.27"},
        {1, 7, 12.3456789f, "Play=1&Device_ID=7&SPID_1=130410010010&SPNames=UPS蓄电池组电压&His_DCV=12.3457"},
        {0, 7, 0.0f, "Play=0&Device_ID=7&SPID_1=130410010010&SPNames=UPS蓄电池组电压&His_DCV=0"},
        {0, 4294967295u, 1234567.0f,
         "Play=0&Device_ID=4294967295&SPID_1=130410010010&SPNames=UPS蓄电池组电压&His_DCV=1.23457e+06"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(discharge_form::compose(c.play, c.data_id, c.volts), c.expected);
    }
}

// The id 123456 and the volts 53.27 would show grouping and a decimal comma if compose followed
// the global locale. The body composed under that locale must equal the one composed once the
// previous global locale is back.
TEST(DischargeReportBody, IgnoresAProcessLocaleWithDecimalCommaAndGrouping) {
    struct CommaGrouping : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new CommaGrouping));

    const std::string body = discharge_form::compose(1, 123456, 53.27f);
    // Restored before any check, so a failing expectation leaves no comma locale behind for later
    // tests.
    std::locale::global(previous);

    EXPECT_EQ(body, discharge_form::compose(1, 123456, 53.27f));
}

// Bodies are compared after every cycle, not only at the end, so each post must have reached the
// server by the time LoadFromCache returns. The fixed path and the headers are then checked on
// every request.
TEST(DischargeDetection, SevenCycleDischargePostsStartIntermediateAndEnd) {
    LocalHttpServer server;
    DischargeRig rig(server.base_url());

    std::vector<std::string> expected_bodies;
    for (size_t i = 0; i < kDischargeSequence.size(); ++i) {
        const SequenceStep& step = kDischargeSequence[i];
        SCOPED_TRACE("cycle " + std::to_string(i + 1));
        rig.cycle(step.volts);
        if (step.reported) expected_bodies.push_back(report(step.play, *step.reported));

        EXPECT_EQ(server.bodies(), expected_bodies);
        EXPECT_EQ(rig.play(), step.play);
        EXPECT_FLOAT_EQ(rig.his_dcv(), step.his_dcv);
    }

    for (const auto& request : server.received()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/welcome/discharge/");
        EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(request.header("charset"), "utf-8");
    }
}

// Posts to a refused port fail, yet play and the reference follow the same sequence as they do
// with a server.
TEST(DischargeDetection, UnreachableServiceChangesTheStateAsIfEveryPostHadSucceeded) {
    const fakes::RefusingLocalPort refusing;
    DischargeRig rig(refusing.base_url());

    for (size_t i = 0; i < kDischargeSequence.size(); ++i) {
        const SequenceStep& step = kDischargeSequence[i];
        SCOPED_TRACE("cycle " + std::to_string(i + 1));
        rig.cycle(step.volts);
        EXPECT_EQ(rig.play(), step.play);
        EXPECT_FLOAT_EQ(rig.his_dcv(), step.his_dcv);
    }
}

TEST(DischargeDetection, FollowsTheStateTable) {
    // D 48.0 V, G 0.5 V. `before` are the cycles that lead to the starting
    // state; the case checks only the cycle at `volts`.
    struct Case {
        const char* name;
        std::vector<double> before;
        double volts;
        std::string body;  // empty: no report
        int play;
        float his_dcv;
    };
    const Case cases[] = {
        {"idle, falls below the level: start with the previous voltage", {50.0}, 47.0,
         report(1, 50.0f), 1, 47.0f},
        {"idle, exactly at the level: start", {50.0}, 48.0, report(1, 50.0f), 1, 48.0f},
        {"idle, first cycle of a new device already at the level: start with this voltage", {},
         47.0, report(1, 47.0f), 1, 47.0f},
        {"idle, first cycle after an end already below the level: start with this voltage",
         {50.0, 47.0, 49.0}, 47.5, report(1, 47.5f), 1, 47.5f},
        {"idle, above the level: no report, voltage tracked", {50.0}, 49.0, "", 0, 49.0f},
        {"discharging, rises above the level: end", {50.0, 47.0}, 48.2,
         report(0, 48.2f), 0, 0.0f},
        {"discharging, back exactly at the level: no end, a 1 V change", {50.0, 47.0}, 48.0,
         report(1, 48.0f), 1, 48.0f},
        {"discharging, falls by more than G: intermediate", {50.0, 47.0}, 46.4,
         report(1, 46.4f), 1, 46.4f},
        {"discharging, rises by more than G below the level: intermediate", {50.0, 47.0}, 47.6,
         report(1, 47.6f), 1, 47.6f},
        {"discharging, moves by exactly G: intermediate", {50.0, 47.5}, 47.0,
         report(1, 47.0f), 1, 47.0f},
        {"discharging, moves by less than G: no report, reference kept", {50.0, 47.0}, 46.8,
         "", 1, 47.0f},
    };
    // Each case gets a fresh server and rig. Posts made by the before cycles are counted and
    // sliced off, so only the checked cycle's post is compared. For example, 47.5 to 47.0 is
    // exactly G and posts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer server;
        DischargeRig rig(server.base_url());
        for (double v : c.before) rig.cycle(v);
        const size_t reports_before = server.received().size();

        rig.cycle(c.volts);

        const auto bodies = server.bodies();
        // Guards the slice below, whose start would otherwise lie past the end of bodies.
        ASSERT_GE(bodies.size(), reports_before);
        const std::vector<std::string> sent(bodies.begin() + reports_before, bodies.end());
        EXPECT_EQ(sent, c.body.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.body});
        EXPECT_EQ(rig.play(), c.play);
        EXPECT_FLOAT_EQ(rig.his_dcv(), c.his_dcv);
    }
}

// Detection off: no report ever, and His_DCV shows whether it took the first
// cycle's voltage as its reference (alarm mode) or never ran (other modes).
TEST(DischargeDetection, SendsNoReportWhenOffOrOutsideTheAlarmMode) {
    struct Case {
        const char* what;
        const char* discharge_v;  // nullptr: not configured
        int mode;
        std::vector<double> cycles;
        float his_dcv;
    };
    // Crosses the level both ways, so any running detection would have posted both a start and an
    // end.
    const std::vector<double> falls_and_rises = {52.0, 40.0, 30.0, 60.0};
    const std::vector<double> falls = {50.0, 47.0, 45.0};
    const Case cases[] = {
        {"level absent", nullptr, 2, falls_and_rises, 52.0f},
        {"level 0", "0", 2, falls_and_rises, 52.0f},
        // 0.01 as configured is the float just below 0.01, so it stays off too.
        {"level 0.01", "0.01", 2, falls_and_rises, 52.0f},
        {"level -5", "-5", 2, falls_and_rises, 52.0f},
        {"level nan", "nan", 2, falls_and_rises, 52.0f},
        {"b_mode 1", "48", 1, falls, 0.0f},
        {"b_mode 3", "48", 3, falls, 0.0f},
        {"b_mode 0", "48", 0, falls, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocalHttpServer server;
        DischargeRig rig(server.base_url(), c.discharge_v, "0.5", c.mode);

        for (double v : c.cycles) rig.cycle(v);

        EXPECT_TRUE(server.received().empty());
        EXPECT_EQ(rig.play(), 0);
        EXPECT_FLOAT_EQ(rig.his_dcv(), c.his_dcv);
    }
}

TEST(DischargeReportAddress, IsTheConfiguredBaseFollowedByTheFixedPath) {
    LocalHttpServer server;
    DischargeRig rig(server.base_url() + "/");  // a trailing slash adds no empty segment

    rig.cycle(47.0);

    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].target, "/welcome/discharge/");
}

// The second configure carries only report_base_url. The refused ftp address keeps the first
// address, and a first cycle at 47 V still posts a start there, so the partial settings left
// detection on.
TEST(DischargeReportAddress, RefusedValueKeepsTheAddressInUse) {
    LocalHttpServer server;
    DischargeRig rig(server.base_url());
    Json::Value config;
    config["appSetting"]["report_base_url"] = "ftp://127.0.0.1";
    rig.configure(config);

    rig.cycle(47.0);

    EXPECT_EQ(rig.device->report_url(), server.base_url());
    EXPECT_EQ(server.bodies(), std::vector<std::string>{report(1, 47.0f)});
}
