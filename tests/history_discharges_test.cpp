// balancer-history --discharges on constructed strings with known answers:
// missing records, recharges, sparse records, silent modules, records of
// nothing; the cells' ranking by the cut-off; the capacity test.

#include <gtest/gtest.h>

#include <json/json.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "history_test_fixture.h"

namespace {

using namespace history_test;
using testdir::TempDir;

constexpr int kMinute = 60;
constexpr std::uint16_t kTwentyAmps = 20000;
// Charging at 30 A: two's complement of -30000 mA.
constexpr std::uint16_t kMinusThirtyAmps = 0x10000 - 30000;

Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors << "\n" << text;
    return root;
}

// Eight cells floating at 2.250 V (18.0 V) for ten minutes before 10:00.
StringBuilder floating_before() {
    StringBuilder b;
    for (int m = -10; m < 0; ++m) b.floating(m * kMinute);
    return b;
}

auto every_cell(std::uint16_t mv) {
    return [mv](int) { return mv; };
}

// Two hours at 20 A from 10:00, a record a minute, none from 10:51 to 11:09;
// the cells fall 3 mV a minute from 2.050 V, cell 3 6 mV, cell 5 4 mV; cell 7
// starts 10 mV lower.
StringBuilder two_hours_with_a_hole() {
    StringBuilder b = floating_before();
    for (int m = 0; m < 120; ++m) {
        if (m > 50 && m < 70) continue;
        b.add(m * kMinute, [m](int c) {
            const int fall = c == 3 ? 6 : c == 5 ? 4 : 3;
            return static_cast<std::uint16_t>((c == 7 ? 2040 : 2050) - fall * m);
        }, kTwentyAmps);
    }
    return b.floating(120 * kMinute).floating(121 * kMinute);
}

// Two outages of 30 min at 20 A with 3 min of 30 A charging between: the
// charger above float (unsigned current), or still below the level with a
// signed current.
StringBuilder two_outages(bool charger_above_float) {
    StringBuilder b = floating_before();
    for (int m = 0; m < 63; ++m) {
        if (m >= 30 && m < 33) {
            if (charger_above_float) {
                b.add(m * kMinute, every_cell(2350), 30000);
            } else {
                b.add(m * kMinute, every_cell(2080), kMinusThirtyAmps);
            }
        } else {
            b.add(m * kMinute, every_cell(2000), kTwentyAmps);
        }
    }
    return b.floating(63 * kMinute).floating(64 * kMinute);
}

// A record every 10 min at hh:x5: an outage from 10:00 to 11:00 at 20 A holds
// six of them, 10:05 to 10:55.
StringBuilder one_hour_in_ten_minute_records() {
    StringBuilder b;
    b.floating(-25 * kMinute).floating(-15 * kMinute).floating(-5 * kMinute);
    for (int m = 5; m < 60; m += 10) b.add(m * kMinute, every_cell(2000), kTwentyAmps);
    return b.floating(65 * kMinute).floating(75 * kMinute);
}

// Cells 6 to 8 answer, then fall silent for an hour: the group register
// (the sum of what answered) reads 11.25 V.
StringBuilder silent_modules() {
    StringBuilder b = floating_before();
    for (int m = 0; m < 60; ++m) b.add(m * kMinute, [](int c) { return std::uint16_t(c <= 5 ? 2250 : 0); }, 500);
    return b.floating(60 * kMinute);
}

// 30 min at 20 A from 10:00; the UPS cuts off at 10:30 and nothing is
// stored until 10:50; then 0 A, the cells resting at 2.050 V (below the
// level) until 10:59; float again at 11:00.
StringBuilder cut_off_then_zero_amps() {
    StringBuilder b = floating_before();
    for (int m = 0; m < 30; ++m) b.add(m * kMinute, every_cell(2000), kTwentyAmps);
    for (int m = 50; m < 60; ++m) b.add(m * kMinute, every_cell(2050), 0);
    return b.floating(60 * kMinute).floating(61 * kMinute);
}

// 20 min at 20 A, then a load shed to 10 A at 10:20 for 20 min: the cells
// jump back 60 mV (more than a charger's rise) and fall on, 2 mV a minute.
StringBuilder load_shed() {
    StringBuilder b = floating_before();
    for (int m = 0; m < 40; ++m) {
        const auto mv = static_cast<std::uint16_t>(m < 20 ? 2000 - 2 * m : 2022 - 2 * (m - 20));
        b.add(m * kMinute, every_cell(mv), m < 20 ? kTwentyAmps : 10000);
    }
    return b.floating(40 * kMinute).floating(41 * kMinute);
}

StringBuilder three_records_of_nothing() {
    StringBuilder b = floating_before();
    b.silent(0).silent(20).silent(40);
    for (int m = 1; m < 10; ++m) b.floating(m * kMinute);
    return b;
}

struct Expected {
    std::string start, end;
    int records;
    int duration_s;
    double ah;
    std::string ended_by;
    std::vector<std::pair<std::string, double>> gaps;  // from, Ah estimated
};

TEST(HistoryDischarges, KindsOfHistoryGiveTheDischargesAnEngineerWouldSign) {
    struct Case {
        const char* name;
        std::function<StringBuilder()> build;
        std::vector<std::string> args;
        std::vector<Expected> discharges;
        int records_without_readings = 0;
    } cases[] = {
        {"20 min missing inside a 40 Ah discharge: one discharge, the gap named and estimated",
         two_hours_with_a_hole, {},
         {{"2026-03-02T10:00:00", "2026-03-02T11:59:00", 101, 7200, 40.0, "recharge",
           {{"2026-03-02T10:50:00", 6.667}}}}},
        {"3 min of charging above float between two outages: two discharges",
         [] { return two_outages(true); }, {},
         {{"2026-03-02T10:00:00", "2026-03-02T10:29:00", 30, 1800, 10.0, "recharge", {}},
          {"2026-03-02T10:33:00", "2026-03-02T11:02:00", 30, 1800, 10.0, "back above the level", {}}}},
        {"a charge current below the level, read signed: two discharges",
         [] { return two_outages(false); }, {"--current-signed"},
         {{"2026-03-02T10:00:00", "2026-03-02T10:29:00", 30, 1800, 10.0, "recharge", {}},
          {"2026-03-02T10:33:00", "2026-03-02T11:02:00", 30, 1800, 10.0, "back above the level", {}}}},
        {"without a sign, the group rising while the current flows is the charger: two discharges, "
         "the charge not delivered",
         [] { return two_outages(false); }, {},
         {{"2026-03-02T10:00:00", "2026-03-02T10:29:00", 30, 1800, 10.0, "recharge", {}},
          {"2026-03-02T10:33:00", "2026-03-02T11:02:00", 30, 1800, 10.0, "back above the level", {}}}},
        {"a load shed lifts the group with the current down: one discharge",
         load_shed, {},
         {{"2026-03-02T10:00:00", "2026-03-02T10:39:00", 40, 2400, 10.0, "recharge", {}}}},
        {"0 A after a cut-off is a reading: the 21 min gap before it gets half a record at 20 A, "
         "not 21 min at 10 A",
         cut_off_then_zero_amps, {},
         {{"2026-03-02T10:00:00", "2026-03-02T10:59:00", 40, 3600, 10.0, "recharge",
           {{"2026-03-02T10:29:00", 0.167}}}}},
        {"1 h at 20 A in 10-minute records: 60 min and 20 Ah, half a record at each edge",
         one_hour_in_ten_minute_records, {},
         {{"2026-03-02T10:05:00", "2026-03-02T10:55:00", 6, 3600, 20.0, "recharge", {}}}},
        {"silent modules make no discharge", silent_modules, {}, {}},
        {"records of nothing are skipped and counted", three_records_of_nothing, {}, {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = write_file(dir.path("string.history"), c.build().records);
        std::vector<std::string> args = {file, "--discharges", "--json", "--discharge-v", "17"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run_tool(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const Json::Value all = parse(r.out);
        EXPECT_EQ(all["records_without_readings"].asInt(), c.records_without_readings);
        const Json::Value& d = all["discharges"];
        ASSERT_EQ(d.size(), c.discharges.size()) << r.out;
        for (Json::ArrayIndex i = 0; i < d.size(); ++i) {
            const Expected& e = c.discharges[i];
            EXPECT_EQ(d[i]["start"].asString(), e.start);
            EXPECT_EQ(d[i]["end"].asString(), e.end);
            EXPECT_EQ(d[i]["records"].asInt(), e.records);
            EXPECT_EQ(d[i]["duration_s"].asInt(), e.duration_s);
            EXPECT_NEAR(d[i]["ah"].asDouble(), e.ah, 0.002);
            EXPECT_EQ(d[i]["ended_by"].asString(), e.ended_by);
            ASSERT_EQ(d[i]["gaps"].size(), e.gaps.size());
            for (Json::ArrayIndex g = 0; g < e.gaps.size(); ++g) {
                EXPECT_EQ(d[i]["gaps"][g]["from"].asString(), e.gaps[g].first);
                EXPECT_NEAR(d[i]["gaps"][g]["ah_estimated"].asDouble(), e.gaps[g].second, 0.002);
            }
        }
    }
}

TEST(HistoryDischarges, CellsRankByWhenTheyReachedTheCutOffThenByLowestVoltage) {
    TempDir dir;
    const std::string file = write_file(dir.path("string.history"), two_hours_with_a_hole().records);
    const Outcome r = run_tool({file, "--discharges", "--json", "--discharge-v", "17", "--cutoff-v", "1.75"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json::Value cells = parse(r.out)["discharges"][0]["cells"];
    std::vector<int> order;
    for (const Json::Value& c : cells) order.push_back(c["cell"].asInt());
    // 3 at 10:50, 5 at 11:15, 7 at 11:37 (10 mV lower), the rest together at
    // 11:40 and alike: by position.
    EXPECT_EQ(order, (std::vector<int>{3, 5, 7, 1, 2, 4, 6, 8}));
    EXPECT_EQ(cells[0]["cutoff_at"].asString(), "2026-03-02T10:50:00");
    EXPECT_EQ(cells[0]["cutoff_after_s"].asInt(), 50 * kMinute + 30);  // half a record before 10:00
    EXPECT_NEAR(cells[0]["lowest_v"].asDouble(), 2.050 - 0.006 * 119, 1e-6);

    const Outcome text = run_tool({file, "--discharges", "--discharge-v", "17", "--cutoff-v", "1.75"});
    for (const char* part : {"(2:00:00, 101 records), ended by recharge",
                             "40.000 Ah delivered (6.667 Ah of it estimated)",
                             "gap: no records from 2026-03-02 10:50:00 to 2026-03-02 11:10:00 (0:20:00), "
                             "bridged, 6.667 Ah estimated",
                             "reached 1.75 V: cell 3 at 2026-03-02 10:50:00 (after 0:50:30), cell 5 at"}) {
        EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
    }
}

// 143 min at 20 A, every cell falling 3 mV a minute from 2.047 V: the mean
// reaches 1.75 V at 11:39, 99.5 min after the discharge began (half a record
// before 10:00). From `start_mv` 2.017 V it does so after 89.5 min.
StringBuilder capacity_discharge(std::uint16_t temp_tenths, int minutes = 143, std::uint16_t milliamps = kTwentyAmps,
                                 int start_mv = 2047) {
    StringBuilder b = floating_before();
    for (int m = 0; m < minutes; ++m) {
        b.add(m * kMinute, every_cell(static_cast<std::uint16_t>(start_mv - 3 * m)), milliamps, temp_tenths);
    }
    return b.floating(minutes * kMinute);
}

TEST(HistoryDischarges, ACapacityTestByTheTimeAdjustedOrTheRateAdjustedMethod) {
    struct Case {
        std::uint16_t temp_tenths;
        int minutes;
        std::vector<std::string> rating;  // --rated-ah, --rated-minutes, --end-v
        std::string method;
        Json::Value pct;
        std::string verdict;
        std::uint16_t milliamps = kTwentyAmps;
        int start_mv = 2047;
    } cases[] = {
        {250, 143, {"40", "120", "1.75"}, "time-adjusted", 82.9, "ok"},
        {183, 143, {"40", "120", "1.75"}, "time-adjusted", 90.2, "ok"},  // Kt 0.9195: a cold string runs shorter
        // 65 degF, 89.5 of 120 min at 50 A: 89.5 / (120 x 0.920) is ok; 0.940 would have made it 79.3 %, replace.
        {183, 143, {"100", "120", "1.75"}, "time-adjusted", 81.1, "ok", 50000, 2017},
        // 5 degC, rated under an hour: tested at 20 A / 1.224 (the 60-65 degF line carried on).
        {50, 143, {"10", "30", "1.96"}, "rate-adjusted", Json::Value(),
         "not judged: 20.0 A, not the 16.3 A the test asks for"},
        {50, 143, {"10", "30", "1.96"}, "rate-adjusted", 98.3, "ok", 16340},
        // 5 degC lies below the published points: Kt 0.882 - 0.01368 x 10.56 = 0.738 by their line.
        {50, 143, {"40", "120", "1.75"}, "time-adjusted", 112.4, "ok"},
        {250, 143, {"50", "150", "1.75"}, "time-adjusted", 66.3, "replace: below 80 % of rated"},
        {250, 143, {"10", "30", "1.96"}, "rate-adjusted", 98.3, "ok"},  // 29.5 min
        {250, 143, {"40", "120", "1.6"}, "time-adjusted", 119.2, "ok (ended before the end voltage)"},
        {250, 143, {"50", "120", "1.75"}, "time-adjusted", Json::Value(),
         "not judged: 20.0 A, not the 25.0 A the test asks for"},
        {250, 20, {"40", "120", "1.6"}, "time-adjusted", Json::Value(),
         "too short to judge: ended before the end voltage after 20.0 min"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.rating) + " at " + std::to_string(c.temp_tenths));
        TempDir dir;
        const std::string file = write_file(dir.path("string.history"),
                                            capacity_discharge(c.temp_tenths, c.minutes, c.milliamps, c.start_mv).records);
        const Outcome r = run_tool({file, "--discharges", "--json", "--discharge-v", "17", "--rated-ah", c.rating[0],
                                    "--rated-minutes", c.rating[1], "--end-v", c.rating[2]});
        ASSERT_EQ(r.code, 0) << r.err;
        const Json::Value capacity = parse(r.out)["discharges"][0]["capacity"];
        EXPECT_EQ(capacity["method"].asString(), c.method);
        if (c.pct.isNull()) {
            EXPECT_TRUE(capacity["pct"].isNull()) << capacity;
        } else {
            EXPECT_NEAR(capacity["pct"].asDouble(), c.pct.asDouble(), 1e-9) << capacity;
        }
        EXPECT_EQ(capacity["verdict"].asString(), c.verdict);
    }

    TempDir dir;
    const std::string file = write_file(dir.path("string.history"), capacity_discharge(250).records);
    const Outcome text = run_tool({file, "--discharges", "--discharge-v", "17", "--rated-ah", "40",
                                   "--rated-minutes", "120", "--end-v", "1.75"});
    EXPECT_NE(text.out.find("capacity test: 99.5 min to 1.75 V/cell at 20.0 A, 25.0 \xC2\xB0" "C, Kt 1.000, "
                            "time-adjusted: 82.9 % of rated: ok"),
              std::string::npos)
        << text.out;
}

// The 143 min capacity discharge as stored with a part missing.
// Floating before it from `float_minutes` before 10:00 until 10:00 less
// `float_gap_minutes`.
StringBuilder capacity_discharge_without(int from_minute, int to_minute, int float_minutes = 10,
                                         int float_gap_minutes = 0) {
    StringBuilder b;
    for (int m = -float_minutes; m < -float_gap_minutes; ++m) b.floating(m * kMinute);
    for (int m = 0; m < 143; ++m) {
        if (m >= from_minute && m < to_minute) continue;
        b.add(m * kMinute, every_cell(static_cast<std::uint16_t>(2047 - 3 * m)), kTwentyAmps);
    }
    return b.floating(143 * kMinute);
}

TEST(HistoryDischarges, ACapacityVerdictNeedsTheWholeDischargeFromFull) {
    // An outage 30 min before the test: the string was not full again.
    StringBuilder twice;
    for (int m = -60; m < -40; ++m) twice.floating(m * kMinute);
    for (int m = -40; m < -30; ++m) twice.add(m * kMinute, every_cell(2000), kTwentyAmps);
    for (int m = -30; m < 0; ++m) twice.floating(m * kMinute);
    for (int m = 0; m < 143; ++m) {
        twice.add(m * kMinute, every_cell(static_cast<std::uint16_t>(2047 - 3 * m)), kTwentyAmps);
    }
    twice.floating(143 * kMinute);
    struct Case {
        const char* name;
        StringBuilder history;
        std::string verdict;
        double ah;  // still counted, the gap's part estimated
    } cases[] = {
        // Judged from 10:40 it would be 49.6 %: replace.
        {"the history starts 40 min into it", capacity_discharge_without(0, 40, 0),
         "not judged: the history starts inside it", 34.333},
        {"no record in the half hour before it", capacity_discharge_without(0, 0, 50, 40),
         "not judged: its start is missing: no record in the 0:30:00 before it", 47.667},
        {"21 min bridged inside it", capacity_discharge_without(50, 70),
         "not judged: 0:21:00 of records missing inside it (bridged, 7.0 Ah estimated)", 47.667},
        {"30 min after an earlier outage", twice, "not judged: not full: 0:31:00 after the previous discharge",
         47.667},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = write_file(dir.path("string.history"), c.history.records);
        const Outcome r = run_tool({file, "--discharges", "--json", "--discharge-v", "17", "--rated-ah", "40",
                                    "--rated-minutes", "120", "--end-v", "1.75"});
        ASSERT_EQ(r.code, 0) << r.err;
        const Json::Value d = parse(r.out)["discharges"];
        ASSERT_GE(d.size(), 1u);
        const Json::Value& test = d[d.size() - 1];
        EXPECT_EQ(test["capacity"]["verdict"].asString(), c.verdict);
        EXPECT_TRUE(test["capacity"]["pct"].isNull());
        EXPECT_NEAR(test["ah"].asDouble(), c.ah, 0.002);
    }
}

TEST(HistoryDischarges, AClockSetBackInsideATestIsMeasuredOnEffectiveTimeAndNamed) {
    // The 143 min test, the clock put back an hour after 10:59: the record
    // taken at 11:00 says 10:00. Across the jump no time passes (as --health
    // counts it), so one minute of the 99.5 is lost, never an hour gained.
    StringBuilder b = floating_before();
    for (int m = 0; m < 143; ++m) {
        const int shown = m < 60 ? m : m - 60;
        b.add(shown * kMinute, every_cell(static_cast<std::uint16_t>(2047 - 3 * m)), kTwentyAmps);
    }
    b.floating(83 * kMinute);
    TempDir dir;
    const std::string file = write_file(dir.path("string.history"), b.records);
    const Outcome r = run_tool({file, "--discharges", "--json", "--discharge-v", "17", "--rated-ah", "40",
                                "--rated-minutes", "120", "--end-v", "1.75"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json::Value d = parse(r.out)["discharges"];
    ASSERT_EQ(d.size(), 1u) << r.out;
    EXPECT_EQ(d[0]["start"].asString(), "2026-03-02T10:00:00");
    EXPECT_EQ(d[0]["end"].asString(), "2026-03-02T11:22:00");
    EXPECT_EQ(d[0]["records"].asInt(), 143);
    EXPECT_EQ(d[0]["duration_s"].asInt(), 142 * kMinute);
    EXPECT_NEAR(d[0]["ah"].asDouble(), 47.333, 0.002);
    ASSERT_EQ(d[0]["clock_steps"].size(), 1u);
    EXPECT_EQ(d[0]["clock_steps"][0]["from"].asString(), "2026-03-02T10:59:00");
    EXPECT_EQ(d[0]["clock_steps"][0]["to"].asString(), "2026-03-02T10:00:00");
    EXPECT_EQ(d[0]["clock_steps"][0]["back_s"].asInt(), 3540);
    EXPECT_NEAR(d[0]["capacity"]["minutes_to_end_v"].asDouble(), 98.5, 1e-9);
    EXPECT_NEAR(d[0]["capacity"]["pct"].asDouble(), 82.1, 1e-9);
    // The cells' times are the records' own.
    EXPECT_EQ(d[0]["cells"][0]["lowest_at"].asString(), "2026-03-02T11:22:00");

    const Outcome text = run_tool({file, "--discharges", "--discharge-v", "17"});
    EXPECT_NE(text.out.find("clock set back 0:59:00 after 2026-03-02 10:59:00 (the next record says "
                            "2026-03-02 10:00:00): measured across it as if no time passed"),
              std::string::npos)
        << text.out;
}

// Three hours on float, then 143 min at 20 A, every cell falling 3 mV a
// minute from 2.047 V but cell 3, 30 mV lower: it reaches 1.75 V at 11:29,
// the string's mean at 11:38, 98.5 min after the discharge began.
StringBuilder weak_cell_discharge() {
    StringBuilder b;
    for (int m = -180; m < 0; ++m) b.floating(m * kMinute);
    for (int m = 0; m < 143; ++m) {
        const auto mv = static_cast<std::uint16_t>(2047 - 3 * m);
        b.add(m * kMinute, [mv](int c) { return static_cast<std::uint16_t>(c == 3 ? mv - 30 : mv); }, kTwentyAmps);
    }
    return b.floating(143 * kMinute);
}

TEST(HistoryDischarges, TheEstimatorReplayedSaysWhatItWouldHaveSaidAgainstWhatWasLeft) {
    TempDir dir;
    const std::string file = write_file(dir.path("string.history"), weak_cell_discharge().records);
    const Outcome r = run_tool({file, "--discharges", "--json", "--discharge-v", "17", "--rated-ah", "40",
                                "--rated-minutes", "120", "--end-v", "1.75"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json::Value d = parse(r.out)["discharges"][0];
    const Json::Value& p = d["runtime_predictions"];
    ASSERT_EQ(p.size(), 4u) << d;
    struct Moment {
        double fraction;
        const char* at;
        int actual_s, first_cell_actual_s;
    } moments[] = {{0.25, "2026-03-02T10:24:00", 4440, 3900},
                   {0.5, "2026-03-02T10:48:00", 3000, 2460},
                   {0.75, "2026-03-02T11:13:00", 1500, 960},
                   {0.9, "2026-03-02T11:28:00", 600, 60}};
    for (Json::ArrayIndex i = 0; i < p.size(); ++i) {
        const Moment& m = moments[i];
        SCOPED_TRACE(m.fraction);
        EXPECT_DOUBLE_EQ(p[i]["at_fraction"].asDouble(), m.fraction);
        EXPECT_EQ(p[i]["at"].asString(), m.at);
        EXPECT_EQ(p[i]["actual_s"].asInt(), m.actual_s);
        EXPECT_EQ(p[i]["first_cell_actual_s"].asInt(), m.first_cell_actual_s);
        ASSERT_TRUE(p[i]["predicted_s"].isNumeric()) << p[i];
        EXPECT_NE(p[i]["method"].asString().rfind("unknown", 0), 0u) << p[i];
    }
    // The estimate itself is the estimator's: here only that it is of the
    // time this discharge had left, not of some other moment's.
    for (const Json::ArrayIndex i : {1u, 2u}) {
        EXPECT_NEAR(p[i]["predicted_s"].asDouble(), p[i]["actual_s"].asDouble(), 0.25 * p[i]["actual_s"].asDouble());
    }
    EXPECT_EQ(p[2]["first_cell"].asInt(), 3);
    ASSERT_TRUE(d["low_battery_lead_s"].isNumeric()) << d;
    EXPECT_GE(d["low_battery_lead_s"].asInt(), 0);

    // Never at the end voltage: nothing true to set it against.
    const Outcome short_one = run_tool({file, "--discharges", "--json", "--discharge-v", "17", "--rated-ah", "40",
                                        "--rated-minutes", "120", "--end-v", "1.6"});
    const Json::Value q = parse(short_one.out)["discharges"][0];
    EXPECT_TRUE(q["runtime_predictions"][0]["actual_s"].isNull()) << q;
    EXPECT_TRUE(q["low_battery_lead_s"].isNull());

    const Outcome text = run_tool({file, "--discharges", "--discharge-v", "17", "--rated-ah", "40",
                                   "--rated-minutes", "120", "--end-v", "1.75"});
    EXPECT_NE(text.out.find("  at 50 % (10:48:00): said "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("50.0 min true; first cell 3 in "), std::string::npos) << text.out;
}

TEST(HistoryDischarges, TheRuntimeFitGivesTheOptionsThatExplainTheDischarges) {
    // Two outages from full, at 20 A and at 40 A: 99.5 and 41.5 min to
    // 1.75 V, so the exponent is ln(99.5 / 41.5) / ln 2 = 1.26.
    StringBuilder b;
    b.day = 60;
    for (int m = -180; m < 0; ++m) b.floating(m * kMinute);
    for (int m = 0; m < 143; ++m) b.add(m * kMinute, every_cell(static_cast<std::uint16_t>(2047 - 3 * m)), kTwentyAmps);
    for (int m = 143; m < 400; ++m) b.floating(m * kMinute);
    for (int m = 0; m < 60; ++m) {
        b.add((400 + m) * kMinute, every_cell(static_cast<std::uint16_t>(2047 - 7.39 * m)), 40000);
    }
    b.floating(460 * kMinute);
    TempDir dir;
    const std::string file = write_file(dir.path("string.history"), b.records);
    const Outcome r = run_tool({file, "--fit-runtime", "--discharge-v", "17", "--rated-ah", "40", "--rated-minutes",
                                "120", "--end-v", "1.75"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Runtime fit: 2 of 2 discharges from full"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", Peukert 1.26 (given 1.20)"), std::string::npos) << r.out;
    // 20 A for 99.5 min at k 1.26: the current that lasts 120 min is
    // 20 x (99.5 / 120)^(1 / 1.26) = 17.2 A, 34.5 Ah.
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_EQ(last, "--rated-ah 34.5 --rated-minutes 120 --end-v 1.75 --peukert 1.26\n");

    // Nothing from full that reached the end voltage: nothing to fit.
    const Outcome none = run_tool({file, "--fit-runtime", "--discharge-v", "17", "--rated-ah", "40",
                                   "--rated-minutes", "120", "--end-v", "1.2"});
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("nothing to fit"), std::string::npos) << none.err;
}

TEST(HistoryDischarges, TheRatingGoesTogetherAndNeedsALevel) {
    TempDir dir;
    const std::string file = write_file(dir.path("string.history"), capacity_discharge(250).records);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {file, "--discharges", "--discharge-v", "17", "--rated-ah", "40"},
             {file, "--health", "--rated-ah", "40", "--rated-minutes", "120", "--end-v", "1.75"},
             {file, "--discharges", "--discharge-v", "17", "--rated-ah", "40", "--rated-minutes", "0", "--end-v", "1.75"},
             {file, "--health", "--current-signed"},
             {file, "--discharges", "--discharge-v", "17", "--rated-ah", "40", "--rated-minutes", "120", "--end-v", "2.6"},
             {file, "--discharges", "--discharge-v", "17", "--rated-ah", "40", "--rated-minutes", "120", "--end-v", "1.75",
              "--peukert", "0.5"},
             {file, "--discharges", "--discharge-v", "17", "--peukert", "1.3"},
             {file, "--fit-runtime", "--discharge-v", "17"},
         }) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome r = run_tool(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("balancer-history: "), std::string::npos) << r.err;
    }
}

}  // namespace
