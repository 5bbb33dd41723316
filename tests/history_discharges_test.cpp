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

TEST(HistoryDischarges, WithoutASignTheChargeCurrentCannotBeToldFromALoad) {
    TempDir dir;
    const std::string file = write_file(dir.path("string.history"), two_outages(false).records);
    const Json::Value d = parse(run_tool({file, "--discharges", "--json", "--discharge-v", "17"}).out)["discharges"];
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["records"].asInt(), 63);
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

TEST(HistoryDischarges, TheRatingGoesTogetherAndNeedsALevel) {
    TempDir dir;
    const std::string file = write_file(dir.path("string.history"), capacity_discharge(250).records);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {file, "--discharges", "--discharge-v", "17", "--rated-ah", "40"},
             {file, "--health", "--rated-ah", "40", "--rated-minutes", "120", "--end-v", "1.75"},
             {file, "--discharges", "--discharge-v", "17", "--rated-ah", "40", "--rated-minutes", "0", "--end-v", "1.75"},
             {file, "--health", "--current-signed"},
         }) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome r = run_tool(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("balancer-history: "), std::string::npos) << r.err;
    }
}

}  // namespace
