// balancer-history --health on constructed histories of the ordinary
// conditions that mislead a judgement made on resistance alone: an outage,
// a clock reset, a temperature swing, a replaced cell, a silent module, a
// low float, a warm cell, a gradual rise. 24 cells, a record every 10
// minutes from 2026-03-01 unless a case says otherwise; every cell 2.230 V,
// 0.200, 25.0 degC over an ambient of 22.0 but for the case's marks.

#include <gtest/gtest.h>

#include <json/json.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "history_json.h"
#include "history_test_fixture.h"

namespace {

using namespace history_test;
using testdir::TempDir;

// Every case's string has 24 cells unless it passes its own count to days(); the pinned baseline
// written in the first test also says 24.
constexpr int kCells = 24;
// A record every 600 s gives 144 records a day, so record 1153 (8 × 144 + 1) is the first record
// of the ninth day.
constexpr std::int64_t kStep = 600;
constexpr std::int64_t kDay = 86400;
// kStart is the local-clock seconds of 2026-03-01 00:00, the zero that days(), outage() and every
// day number count from.
const std::int64_t kStart = day_start(2026, 3, 1);

using Reading = std::function<CellReading(int cell, int day)>;

// Records every 10 minutes over days [from_day, to_day) counted from
// 2026-03-01, dated `shift` seconds later than that.
std::vector<RecordBytes> days(int from_day, int to_day, const Reading& reading, std::int64_t shift = 0,
                              int cells = kCells, double ambient_c = 22.0) {
    // The loop runs t over [from_day, to_day) whole days in 600 s steps; for example, days(0, 3,
    // plain) gives 432 records.
    std::vector<RecordBytes> out;
    for (std::int64_t t = from_day * kDay; t < to_day * kDay; t += kStep) {
        // The day passed to `reading` comes from t before `shift` is added, so a shifted piece
        // keeps its readings' day numbers while its dates move.
        const int day = static_cast<int>(t / kDay);
        // The inner lambda captures `reading` and `day` by reference; this is sound because
        // string_record calls it at once for cells 1..cells.
        out.push_back(string_record(kStart + t + shift, cells, [&](int c) { return reading(c, day); }, ambient_c));
    }
    return out;
}

// A default CellReading: 2230 mV, 25.0 degC, raw resistance 200 (0.200).
CellReading plain(int, int) { return CellReading{}; }

// Every cell plain but `cell`, as `mark` changes it.
Reading marked(int cell, const std::function<void(CellReading&)>& mark) {
    // The lambda captures `cell` and `mark` by value, so the returned Reading holds its own copy
    // of the std::function and outlives the argument.
    return [=](int c, int) {
        CellReading r;
        if (c == cell) mark(r);
        return r;
    };
}

// Concatenation keeps stored order and never sorts; a later piece dated earlier is how the
// clock-reset case makes a jump.
std::vector<RecordBytes> operator+(std::vector<RecordBytes> a, const std::vector<RecordBytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `reasons` is compared as a whole vector, in order, so an empty list asserts that the cell has no
// reason at all.
struct CellExpect {
    int cell;
    std::string verdict;
    std::vector<std::string> reasons;
};

// One --health run. `history` gets the case's TempDir, `code` is the expected exit status, and
// `more` holds extra checks on the parsed JSON (it may be null).
struct Case {
    std::string name;
    std::function<std::vector<RecordBytes>(TempDir&)> history;
    std::vector<std::string> options;  // "{dir}" stands for the case's directory
    int code;
    std::string counts;  // replace/watch/ok/insufficient/no reading
    std::vector<CellExpect> cells;
    std::function<void(const Json::Value&)> more;
};

// Joins the five verdict counts in the order of Case::counts; a key absent from the JSON reads as
// 0 through jsoncpp's null value.
std::string counts_of(const Json::Value& v) {
    std::string s;
    for (const char* k : {"replace", "watch", "ok", "insufficient", "no reading"}) {
        s += (s.empty() ? "" : "/") + std::to_string(v[k].asInt());
    }
    return s;
}

// Temperature falling evenly from 30 degC on the first day to 5 degC on the
// 14th, the resistance following it by 1 % a degree below 25 degC: no ageing.
CellReading swing(int, int day) {
    // Day 0 is 30 degC and day 13, the last that days(0, 14) passes, is 30 − 25 × 13 / 13 = 5
    // degC; `25.0` keeps the division in double.
    CellReading r;
    r.temp_c = 30.0 - 25.0 * day / 13;
    // At 30 degC this gives 200 × 0.95 = 190 and at 5 degC 200 × 1.20 = 240, so uncorrected the
    // cell reads 240 / 190 = +26.3 %, the figure the uncorrected case expects.
    r.res = static_cast<std::uint16_t>(std::lround(200 * (1 + 0.01 * (25 - r.temp_c))));
    return r;
}

// Cell 7 ages from 0.245 to 0.330 over ten days, is replaced on day 10
// (2026-03-11) by a cell at 0.200 that rises 43 % by day 19; the others
// stay at 0.245.
CellReading replaced(int cell, int day) {
    // Every other cell stays at 245, so after the replacement cell 7's 286 on day 19 is 286 / 245
    // = +16.7 % against the string's old level.
    CellReading r;
    r.res = 245;
    if (cell == 7) {
        // Day 9 gives 245 + 85 = 330, and day 10 drops to 200 (a fall of 130 / 330, 39 %); day 19
        // gives 200 + 86 = 286, +43 % over the new 200.
        r.res = static_cast<std::uint16_t>(day < 10 ? 245 + std::lround(85.0 * day / 9)
                                                    : 200 + std::lround(86.0 * (day - 10) / 9));
    }
    return r;
}

// Days [0, to_day) of plain records but for an outage from `from_s` (seconds
// from 2026-03-01) lasting `discharge_s` at 1.95 V a cell and 30 A, its
// resistance read 0.250; then a recharge at 2.35 V and 5 A, read 0.240, for
// `recharge_s`; then float.
std::vector<RecordBytes> outage(int to_day, std::int64_t from_s, std::int64_t discharge_s, std::int64_t recharge_s) {
    std::vector<RecordBytes> out;
    for (std::int64_t t = 0; t < to_day * kDay; t += kStep) {
        // The windows are half-open and adjacent: discharge over [from_s, from_s + discharge_s),
        // recharge straight after it for recharge_s, float elsewhere.
        const bool discharging = t >= from_s && t < from_s + discharge_s;
        const bool recharging = t >= from_s + discharge_s && t < from_s + discharge_s + recharge_s;
        // The three CellReading values set mV, degC and raw resistance in that order; ambient
        // stays at the default 22.0.
        RecordBytes r = string_record(kStart + t, kCells, [&](int) {
            if (discharging) return CellReading{1950, 25.0, 250};
            if (recharging) return CellReading{2350, 25.0, 240};
            return CellReading{};
        });
        // Offset 1448 is the string current that RecordBytes::module writes; this overwrites
        // string_record's 500 (0.50 A) with 30000 (30 A).
        if (discharging) r.u16(1448, 30000);
        if (recharging) r.u16(1448, 5000);
        out.push_back(r);
    }
    return out;
}

// `records` with the string's current set to `milliamps` (ambient as it was).
std::vector<RecordBytes> at_current(std::vector<RecordBytes> records, std::uint16_t milliamps) {
    // Only the current at 1448 changes; the ambient fields at 1450 and 1452 keep what
    // string_record wrote.
    for (RecordBytes& r : records) r.u16(1448, milliamps);
    return records;
}

// A function-local static builds the table once; the text test reads cases()[1], so the
// clock-reset case must stay second.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"one record after an eight-day gap",
         [](TempDir&) {
             // Ten plain days, then one record eight days later (day 18) with cell 5 at 0.320; the
             // last day then holds a single record, so all 24 cells get insufficient.
             return days(0, 10, plain) + std::vector<RecordBytes>{string_record(
                                             kStart + 18 * kDay, kCells, [](int c) {
                                                 CellReading r;
                                                 if (c == 5) r.res = 320;
                                                 return r;
                                             })};
         },
         {}, 0, "0/0/0/24/0",
         {{5, "insufficient", {"1 reading over 0.0 h in the last day (a verdict needs 6 over 12.0 h)"}}},
         nullptr},
        {"the clock reset to 2000 after eight days",
         [](TempDir&) {
             // The shift moves day 8's first record, at kStart + 8 days, to exactly 2000-01-01
             // 00:00, right after day 7's 2026-03-08 23:50 record.
             const std::int64_t reset = day_start(2000, 1, 1) - (kStart + 8 * kDay);
             // Cell 9 at 290 against 200 gives the expected +45.0 % both over its baseline and
             // over the median.
             return days(0, 8, plain) + days(8, 16, marked(9, [](CellReading& r) { r.res = 290; }), reset);
         },
         {}, 0, "0/1/23/0/0",
         {{9, "watch", {"+45.0 % over its baseline", "+45.0 % over the string median"}}},
         [](const Json::Value& h) {
             ASSERT_EQ(h["clock_jumps"].size(), 1u);
             EXPECT_EQ(h["clock_jumps"][0]["from"].asString(), "2026-03-08T23:50:00");
             EXPECT_EQ(h["clock_jumps"][0]["to"].asString(), "2000-01-01T00:00:00");
             // Records count from 1 here: 1152 records in the first eight days, so the reset
             // record is 1153.
             EXPECT_EQ(h["clock_jumps"][0]["record"].asInt(), 8 * 144 + 1);
             EXPECT_EQ(h["latest"]["to"].asString(), "2000-01-08T23:50:00");
             EXPECT_EQ(h["baseline"]["from"].asString(), "2026-03-01T00:00:00");
             EXPECT_FALSE(h["baseline"]["pinned"].asBool());
         }},
        {"30 degC on the first day, 5 degC on the last, no ageing",
         [](TempDir&) { return days(0, 14, swing); }, {}, 0, "0/0/24/0/0",
         {{1, "ok", {"not judged against its baseline: 30.0 \xC2\xB0" "C then, 5.0 \xC2\xB0" "C now"}}},
         [](const Json::Value& h) {
             const Json::Value& c = cell_entry(h["cells"], 1);
             EXPECT_EQ(c["temperature_c"].asDouble(), 5.0);
             EXPECT_EQ(c["baseline_temperature_c"].asDouble(), 30.0);
             EXPECT_TRUE(c["temperatures_differ"].asBool());
             EXPECT_EQ(c["replacement"]["note"].asString(), "no trend");
         }},
        {"the same swing judged within a 30 degC limit: corrected to 25 degC",
         [](TempDir&) { return days(0, 14, swing); }, {"--temp-diff-limit", "30"}, 0, "0/0/24/0/0",
         {{1, "ok", {}}},
         [](const Json::Value& h) {
             // The 0.3 point tolerance covers the rounding of the resistances to whole raw units
             // in swing().
             EXPECT_NEAR(cell_entry(h["cells"], 1)["vs_baseline_pct"].asDouble(), 0.0, 0.3);
         }},
        {"the same swing uncorrected",
         [](TempDir&) { return days(0, 14, swing); },
         {"--temp-diff-limit", "30", "--temp-coeff", "0"}, 0, "0/24/0/0/0",
         {{1, "watch", {"+26.3 % over its baseline"}}}, nullptr},
        {"a cell replaced on day 10, not said",
         [](TempDir&) { return days(0, 20, replaced); }, {}, 0, "0/0/24/0/0",
         {{7, "ok",
           {"replaced or reconnected on 2026-03-11? its resistance fell 39 % (say so with --replaced "
            "7@2026-03-11)"}}},
         [](const Json::Value& h) {
             // 286 / 245 = 1.167, that is, the new cell's last day measured against the baseline
             // the old cell set.
             EXPECT_EQ(cell_entry(h["cells"], 7)["vs_baseline_pct"].asDouble(), 16.7);
         }},
        {"a cell replaced on day 10, said",
         [](TempDir&) { return days(0, 20, replaced); }, {"--replaced", "7@2026-03-11"}, 0,
         "0/1/23/0/0", {{7, "watch", {"+43.0 % over its baseline"}}},
         [](const Json::Value& h) {
             const Json::Value& c = cell_entry(h["cells"], 7);
             EXPECT_EQ(c["baseline_from"].asString(), "2026-03-11");
             EXPECT_EQ(c["baseline_resistance"].asDouble(), 0.2);
         }},
        {"the last cell never answering (0 V, a stale resistance), and records of all zeros",
         [](TempDir&) {
             // Cell 24 reads 0 V and 0 degC but keeps a nonzero resistance (500), the stale value
             // the case's name describes.
             const Reading silent = [](int c, int) {
                 CellReading r;
                 if (c == kCells) r = CellReading{0, 0.0, 500};
                 return r;
             };
             // The zero records still carry string_record's data id, time, current and ambient;
             // only the cell values and the group are 0.
             const Reading zeros = [](int, int) { return CellReading{0, 0.0, 0}; };
             // Three identical copies share one timestamp at the start of day 3; they give the
             // expected records_without_readings of 3.
             return days(0, 3, silent) +
                    std::vector<RecordBytes>(3, string_record(kStart + 3 * kDay, kCells,
                                                              [&](int c) { return zeros(c, 3); }));
         },
         {"--cells", "24"}, 0, "0/0/23/0/1", {{24, "no reading", {"never answered"}}},
         [](const Json::Value& h) {
             EXPECT_EQ(h["cell_count"].asInt(), 24);
             EXPECT_EQ(h["records_without_readings"].asInt(), 3);
         }},
        {"the last cell never answering, the count from a pinned baseline",
         [](TempDir&) {
             // Here cell 24 also reads resistance 0, and the count of 24 has to come from
             // pinned.json, which has cell_count 24 and no cells.
             return days(0, 3, [](int c, int) { return c == kCells ? CellReading{0, 0.0, 0} : CellReading{}; });
         },
         {"--baseline", "{dir}/pinned.json"}, 0, "0/0/23/0/1", {{24, "no reading", {"never answered"}}},
         [](const Json::Value& h) {
             EXPECT_TRUE(h["baseline"]["pinned"].asBool());
             const std::string file = h["baseline"]["file"].asString();
             // "/pinned.json" is 12 characters, so this compares the tail of the reported path.
             EXPECT_EQ(file.substr(file.size() - 12), "/pinned.json");
             EXPECT_EQ(h["cell_count"].asInt(), 24);
         }},
        {"a cell floating 65 mV low",
         [](TempDir&) {
             // The mean is (23 × 2230 + 2162) / 24 = 2227.2 mV, and 2227.2 − 2162 is the 65 mV in
             // the reason.
             return days(0, 3, marked(13, [](CellReading& r) { r.mv = 2162; }));
         },
         {}, 0, "0/1/23/0/0", {{13, "watch", {"floats 65 mV below the string mean"}}}, nullptr},
        {"a cell 6 degC warmer than the rest",
         [](TempDir&) {
             // 31 degC is 6 above the median cell's 25 and 9 above the 22 degC ambient.
             return days(0, 3, marked(17, [](CellReading& r) { r.temp_c = 31.0; }));
         },
         {}, 0, "0/1/23/0/0",
         {{17, "watch",
           {"6.0 \xC2\xB0" "C above the string's median cell", "9.0 \xC2\xB0" "C above ambient"}}},
         nullptr},
        {"a gradual rise: the replacement date",
         [](TempDir&) {
             return days(0, 20, [](int c, int day) {
                 CellReading r;
                 // 4 raw units a day is 2.0 % of 200; day 19 reads 276 (+38 %), and 300 is reached
                 // on day 25, 2026-03-26.
                 if (c == 21) r.res = static_cast<std::uint16_t>(200 + 4 * day);
                 return r;
             });
         },
         {}, 0, "0/1/23/0/0",
         {{21, "watch", {"+38.0 % over its baseline", "+38.0 % over the string median"}}},
         [](const Json::Value& h) {
             const Json::Value& r = cell_entry(h["cells"], 21)["replacement"];
             EXPECT_EQ(r["date"].asString(), "2026-03-26");  // 6 days of 0.004 to 0.300
             EXPECT_EQ(r["pct_per_day"].asDouble(), 2.0);
             EXPECT_EQ(cell_entry(h["cells"], 1)["replacement"]["note"].asString(), "no trend");
         }},
        {"a cell temperature stuck at 85 degC: not corrected, judged as measured",
         [](TempDir&) { return days(0, 3, plain) + days(3, 6, marked(5, [](CellReading& r) { r.temp_c = 85.0; })); },
         {}, 0, "0/0/24/0/0",
         {{5, "ok",
           {"sensor? 85.0 \xC2\xB0" "C, not a temperature of a cell on float: its correction to 25 \xC2\xB0" "C is not "
            "applied"}}},
         [](const Json::Value& h) {
             EXPECT_EQ(cell_entry(h["cells"], 5)["vs_baseline_pct"].asDouble(), 0.0);
             EXPECT_EQ(cell_entry(h["cells"], 5)["temperature_c"].asDouble(), 85.0);
         }},
        {"a sensor reading 10 degC low no longer hides a +25 % cell",
         [](TempDir&) {
             // Days 3 to 5 read 250 (+25 % over the 200 of days 0 to 2), with a temperature 10
             // below the median cell's 25 and 7 below ambient.
             return days(0, 3, plain) + days(3, 6, marked(8, [](CellReading& r) {
                        r.temp_c = 15.0;
                        r.res = 250;
                    }));
         },
         {}, 0, "0/1/23/0/0",
         {{8, "watch",
           {"+25.0 % over its baseline", "+25.0 % over the string median",
            "sensor? 15.0 \xC2\xB0" "C, 10.0 \xC2\xB0" "C below the string's median cell and 7.0 \xC2\xB0" "C below "
            "ambient: its correction to 25 \xC2\xB0" "C is not applied"}}},
         nullptr},
        {"a cell running hot with the float current rising goes before a cell to replace",
         [](TempDir&) {
             // Cell 3 reads 320 from the first record, so it shows only against the median (320 /
             // 200, +60 %) and not against its own baseline.
             return days(0, 5, marked(3, [](CellReading& r) { r.res = 320; })) +
                    at_current(days(5, 6, [](int c, int) {
                                   CellReading r;
                                   if (c == 3) r.res = 320;
                                   if (c == 11) r.temp_c = 33.0;
                                   return r;
                               }),
                               2000);
         },
         {"--baseline", "{dir}/pinned.json"}, 3, "1/1/22/0/0",
         {{11, "watch",
           {"thermal runaway? 33.0 \xC2\xB0" "C, 8.0 \xC2\xB0" "C above the string's median cell and 11.0 \xC2\xB0" "C "
            "above ambient, the float current up from 0.50 A to 2.00 A"}},
          {3, "replace", {"+60.0 % over the string median"}}},
         [](const Json::Value& h) {
             // The exit status 3 and this order expect the warm cell listed ahead of the cell to
             // replace.
             EXPECT_EQ(h["cells"][0]["cell"].asInt(), 11);
             EXPECT_EQ(h["cells"][1]["cell"].asInt(), 3);
         }},
        {"a string at -5 degC: corrected as at the correction's lowest temperature",
         [](TempDir&) { return days(0, 3, [](int, int) { return CellReading{2230, -5.0, 200}; }); }, {}, 0,
         "0/0/24/0/0",
         {{1, "ok", {"corrected to 25 \xC2\xB0" "C as at 0.0 \xC2\xB0" "C, the end of the correction's range"}}},
         [](const Json::Value& h) {
             EXPECT_EQ(h["string_median_resistance"].asDouble(), 0.16);  // 0.200 / 1.25
         }},
        {"a loose connection for a day, re-torqued: a connection, not a replacement",
         [](TempDir&) {
             return days(0, 16, [](int c, int day) {
                 CellReading r;
                 // Days 3 to 15 read 277 (+38.5 % over 200), except day 10 at 400, which is 400 /
                 // 277 = +44 % for that one day only.
                 if (c == 7 && day >= 3) r.res = day == 10 ? 400 : 277;
                 return r;
             });
         },
         {}, 0, "0/1/23/0/0",
         {{7, "watch",
           {"+38.5 % over its baseline", "+38.5 % over the string median",
            "connection? on 2026-03-11 its resistance rose 44 % for a day and came back"}}},
         nullptr},
        {"two modules exchanged between positions",
         [](TempDir&) {
             return days(0, 20, [](int c, int day) {
                 CellReading r;
                 const bool moved = day >= 10;
                 // Before day 10, position 4 holds the normal reading and 9 the 2260 mV, 289 one;
                 // from day 10 the two swap.
                 if (c == (moved ? 9 : 4)) r = CellReading{2230, 25.0, 200};
                 // 289 / 200 gives the +44.5 % reported for position 4 once it holds this reading.
                 if (c == (moved ? 4 : 9)) r = CellReading{2260, 25.0, 289};
                 return r;
             });
         },
         {}, 0, "0/1/23/0/0",
         {{4, "watch", {"+44.5 % over its baseline", "+44.5 % over the string median", "cells 4 and 9 exchanged on 2026-03-11?"}},
          {9, "ok", {"cells 4 and 9 exchanged on 2026-03-11?"}}},
         nullptr},
        {"a room at 40 degC: every cell ok, the room's cost said",
         [](TempDir&) {
             // The ambient is also 40.0 degC: 15 degC above 25 gives 2^(15/8) = 3.67 and 100 /
             // 3.67 = 27.3 % life.
             return days(0, 3, [](int, int) { return CellReading{2230, 40.0, 200}; }, 0, kCells, 40.0);
         },
         {}, 0, "0/0/24/0/0", {{1, "ok", {}}},
         [](const Json::Value& h) {
             const Json::Value& room = h["room"];
             EXPECT_EQ(room["temperature_c"].asDouble(), 40.0);
             EXPECT_EQ(room["above_25_c"].asDouble(), 15.0);
             EXPECT_EQ(room["ageing_factor"].asDouble(), 3.67);  // 2 ^ (15 / 8)
             EXPECT_EQ(room["life_pct"].asDouble(), 27.3);
             EXPECT_EQ(room["days"].asInt(), 3);
             EXPECT_EQ(h["life_halving_c"].asDouble(), 8.0);
         }},
        {"the day after an outage: judged on the readings on float before it",
         [](TempDir&) { return outage(10, 9 * kDay + 13 * 3600, 3 * 3600, 8 * 3600); }, {}, 0, "0/0/24/0/0",
         {{1, "ok", {}}},
         [](const Json::Value& h) {
             EXPECT_EQ(h["latest"]["float_records"].asInt(), 78);  // 00:00 to 12:50
             // Cell 1 is judged on the morning's float readings of 0.200, not on the outage's
             // 0.250 or the recharge's 0.240.
             EXPECT_EQ(cell_entry(h["cells"], 1)["resistance"].asDouble(), 0.2);
         }},
        {"an outage and a recharge over the whole last day: no float readings",
         [](TempDir&) { return outage(10, 8 * kDay + 23 * 3600, 3600, kDay); }, {}, 0, "0/0/0/24/0",
         {{1, "insufficient",
           {"no float readings since the discharge of 2026-03-09 23:00; full again after about 2.0 h at "
            "float once the charge current settles (100 % put back)"}}},
         [](const Json::Value& h) { EXPECT_EQ(h["latest"]["float_records"].asInt(), 0); }},
    };
    return all;
}

TEST(HistoryVerdicts, OrdinaryConditionsGiveVerdictsAnEngineerWouldSign) {
    for (const Case& k : cases()) {
        SCOPED_TRACE(k.name);
        // Each case gets a fresh directory, and pinned.json is written even for cases that never
        // name it.
        TempDir dir;
        dir.write("pinned.json", R"({"kind": "balancer-history baseline", "cell_count": 24, "cells": []})");
        const std::string path = write_file(dir.path("string.history"), k.history(dir));
        // The history path comes first, then --health --json, then the case's own options in
        // order.
        std::vector<std::string> args = {path, "--health", "--json"};
        for (std::string o : k.options) {
            // Only the first "{dir}/" in an option is replaced; every option here holds at most
            // one.
            if (const auto at = o.find("{dir}/"); at != std::string::npos) o.replace(at, 6, dir.path(""));
            args.push_back(o);
        }
        const Outcome r = run_tool(args);
        EXPECT_EQ(r.code, k.code) << r.err;
        const Json::Value h = parse(r.out);
        EXPECT_EQ(counts_of(h["verdicts"]), k.counts);
        // Only the cells a case lists are checked one by one; the rest show only in the counts.
        for (const CellExpect& e : k.cells) {
            const Json::Value& c = cell_entry(h["cells"], e.cell);
            EXPECT_EQ(c["verdict"].asString(), e.verdict) << "cell " << e.cell;
            std::vector<std::string> reasons;
            for (const Json::Value& why : c["reasons"]) reasons.push_back(why.asString());
            EXPECT_EQ(reasons, e.reasons) << "cell " << e.cell;
        }
        if (k.more) k.more(h);
    }
}

TEST(HistoryVerdicts, TheTextNamesTheClockJumpAndAnUnpinnedBaseline) {
    TempDir dir;
    const Case& reset = cases()[1];
    // This guards the index against a reordering of cases().
    ASSERT_NE(reset.name.find("clock reset"), std::string::npos);
    const std::string path = write_file(dir.path("string.history"), reset.history(dir));
    const Outcome r = run_tool({path, "--health"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Each part is matched as a substring, so the history's directory, which the output prints
    // before the file name, need not be known.
    for (const char* part :
         {"1 clock jump (a record dated earlier than the one before it); records are taken in stored order:\n"
          "  " /* path */,
          "string.history record 1153: 2026-03-08 23:50:00 then 2000-01-01 00:00:00, 9564.0 days back\n",
          "Now: the last day of the newest stored records, 144 records from 2000-01-08 00:00:00 to "
          "2000-01-08 23:50:00\n",
          "Baseline: the first day of the history, 144 records from 2026-03-01 00:00:00 to 2026-03-01 "
          "23:50:00\n  (the oldest records kept, not a pinned commissioning baseline",
          "Room: 22.0 \xC2\xB0" "C on float in the last day (ambient 1), at or below 25 \xC2\xB0" "C: no life lost "
          "to heat (life halves for each 8.0 \xC2\xB0" "C above 25 \xC2\xB0" "C)\n",
          "0 cells to replace, 1 to watch, 23 ok, 0 without enough readings, 0 without a reading."}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
}

// A baseline file as --write-baseline writes it: `cells` cells at 0.200.
std::string baseline_file(int cells, int data_id) {
    // The cell_count and data_id written here are what the refusals compare against the history's
    // count and its data id of 7.
    std::string s = R"({"kind": "balancer-history baseline", "cell_count": )" + std::to_string(cells) +
                    R"(, "data_id": )" + std::to_string(data_id) + R"(, "cells": [)";
    for (int c = 1; c <= cells; ++c) {
        s += (c > 1 ? ", " : "") + std::string(R"({"cell": )") + std::to_string(c) + R"(, "resistance": 0.2})";
    }
    return s + "]}";
}

TEST(HistoryVerdicts, ABaselineOrAReplacementThatCannotBeOfThisStringIsRefusedInOneLine) {
    struct Refused {
        std::string name;
        int cells;                        // the history's
        std::vector<std::string> options;  // "{dir}" stands for the case's directory
        // The message text may hold "{dir}/"; it is expanded the same way as the options before
        // comparing.
        std::string error;                // after "balancer-history: "
    };
    const std::vector<Refused> refused = {
        {"a 16-cell baseline on a 24-cell string", 24, {"--baseline", "{dir}/b16.json"},
         "--baseline {dir}/b16.json: it is of 16 cells, the string has 24: a baseline of another string"},
        {"a 24-cell baseline on a 16-cell string", 16, {"--baseline", "{dir}/b24.json"},
         "--baseline {dir}/b24.json: it gives cell 17 a resistance, but the string has 16 cells: a baseline "
         "of another string"},
        {"the baseline of another device", 24, {"--baseline", "{dir}/other.json"},
         "--baseline {dir}/other.json: it is of data id 9, the device's is 7: a baseline of another string"},
        {"a 24-cell baseline with --cells 20", 24, {"--baseline", "{dir}/b24.json", "--cells", "20"},
         "--baseline {dir}/b24.json: it is of 24 cells, the string has 20: a baseline of another string"},
        {"a replaced cell the string does not have", 24, {"--replaced", "30@2026-03-02"},
         "--replaced 30@2026-03-02: the string has 24 cells"},
        {"a replacement after the history", 24, {"--replaced", "7@2026-04-01"},
         "--replaced 7@2026-04-01: after the history, whose last record is 2026-03-03 23:50:00"},
        {"a replacement before the history", 24, {"--replaced", "7@2026-02-27"},
         "--replaced 7@2026-02-27: before the history, whose first record is 2026-03-01 00:00:00"},
    };
    for (const Refused& k : refused) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        dir.write("b16.json", baseline_file(16, 7));
        dir.write("b24.json", baseline_file(24, 7));
        dir.write("other.json", baseline_file(24, 9));
        // The history is three plain days of k.cells cells, data id 7 from string_record, ending
        // 2026-03-03 23:50:00 as the date refusals expect.
        const std::string path = write_file(dir.path("string.history"), days(0, 3, plain, 0, k.cells));
        std::vector<std::string> args = {path, "--health"};
        const auto placed = [&](std::string s) {
            // Unlike the main test, this replaces every "{dir}/", since an error message can name
            // the directory more than once.
            for (auto at = s.find("{dir}/"); at != std::string::npos; at = s.find("{dir}/")) {
                s.replace(at, 6, dir.path(""));
            }
            return s;
        };
        for (const std::string& o : k.options) args.push_back(placed(o));
        const Outcome r = run_tool(args);
        // A refusal must exit with 2, write exactly one line to stderr and nothing to stdout.
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "balancer-history: " + placed(k.error) + "\n");
        EXPECT_EQ(r.out, "");
    }
    // The same baseline on its own string is taken, and written back with its id.
    TempDir dir;
    dir.write("b24.json", baseline_file(24, 7));
    const std::string path = write_file(dir.path("string.history"), days(0, 3, plain));
    // --write-baseline here writes the baseline the run used; the check below expects its count
    // and its data id of 7 in the file.
    const Outcome own = run_tool({path, "--health", "--json", "--baseline", dir.path("b24.json"),
                                  "--write-baseline", dir.path("again.json")});
    EXPECT_EQ(own.code, 0) << own.err;
    EXPECT_EQ(parse(own.out)["baseline"]["data_id"].asInt(), 7);
    EXPECT_NE(read_text(dir.path("again.json")).find("\"cell_count\": 24, \"data_id\": 7,"), std::string::npos);
}

}  // namespace
