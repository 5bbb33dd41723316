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

constexpr int kCells = 24;
constexpr std::int64_t kStep = 600;
constexpr std::int64_t kDay = 86400;
const std::int64_t kStart = day_start(2026, 3, 1);

using Reading = std::function<CellReading(int cell, int day)>;

// Records every 10 minutes over days [from_day, to_day) counted from
// 2026-03-01, dated `shift` seconds later than that.
std::vector<RecordBytes> days(int from_day, int to_day, const Reading& reading, std::int64_t shift = 0,
                              int cells = kCells) {
    std::vector<RecordBytes> out;
    for (std::int64_t t = from_day * kDay; t < to_day * kDay; t += kStep) {
        const int day = static_cast<int>(t / kDay);
        out.push_back(string_record(kStart + t + shift, cells, [&](int c) { return reading(c, day); }));
    }
    return out;
}

CellReading plain(int, int) { return CellReading{}; }

// Every cell plain but `cell`, as `mark` changes it.
Reading marked(int cell, const std::function<void(CellReading&)>& mark) {
    return [=](int c, int) {
        CellReading r;
        if (c == cell) mark(r);
        return r;
    };
}

std::vector<RecordBytes> operator+(std::vector<RecordBytes> a, const std::vector<RecordBytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct CellExpect {
    int cell;
    std::string verdict;
    std::vector<std::string> reasons;
};

struct Case {
    std::string name;
    std::function<std::vector<RecordBytes>(TempDir&)> history;
    std::vector<std::string> options;  // "{dir}" stands for the case's directory
    int code;
    std::string counts;  // replace/watch/ok/insufficient/no reading
    std::vector<CellExpect> cells;
    std::function<void(const Json::Value&)> more;
};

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
    CellReading r;
    r.temp_c = 30.0 - 25.0 * day / 13;
    r.res = static_cast<std::uint16_t>(std::lround(200 * (1 + 0.01 * (25 - r.temp_c))));
    return r;
}

// Cell 7 ages from 0.245 to 0.330 over ten days, is replaced on day 10
// (2026-03-11) by a cell at 0.200 that rises 43 % by day 19; the others
// stay at 0.245.
CellReading replaced(int cell, int day) {
    CellReading r;
    r.res = 245;
    if (cell == 7) {
        r.res = static_cast<std::uint16_t>(day < 10 ? 245 + std::lround(85.0 * day / 9)
                                                    : 200 + std::lround(86.0 * (day - 10) / 9));
    }
    return r;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"one record after an eight-day gap",
         [](TempDir&) {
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
             const std::int64_t reset = day_start(2000, 1, 1) - (kStart + 8 * kDay);
             return days(0, 8, plain) + days(8, 16, marked(9, [](CellReading& r) { r.res = 290; }), reset);
         },
         {}, 0, "0/1/23/0/0",
         {{9, "watch", {"+45.0 % over its baseline", "+45.0 % over the string median"}}},
         [](const Json::Value& h) {
             ASSERT_EQ(h["clock_jumps"].size(), 1u);
             EXPECT_EQ(h["clock_jumps"][0]["from"].asString(), "2026-03-08T23:50:00");
             EXPECT_EQ(h["clock_jumps"][0]["to"].asString(), "2000-01-01T00:00:00");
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
             const Reading silent = [](int c, int) {
                 CellReading r;
                 if (c == kCells) r = CellReading{0, 0.0, 500};
                 return r;
             };
             const Reading zeros = [](int, int) { return CellReading{0, 0.0, 0}; };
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
             return days(0, 3, [](int c, int) { return c == kCells ? CellReading{0, 0.0, 0} : CellReading{}; });
         },
         {"--baseline", "{dir}/pinned.json"}, 0, "0/0/23/0/1", {{24, "no reading", {"never answered"}}},
         [](const Json::Value& h) {
             EXPECT_TRUE(h["baseline"]["pinned"].asBool());
             EXPECT_EQ(h["cell_count"].asInt(), 24);
         }},
        {"a cell floating 65 mV low",
         [](TempDir&) {
             return days(0, 3, marked(13, [](CellReading& r) { r.mv = 2162; }));
         },
         {}, 0, "0/1/23/0/0", {{13, "watch", {"floats 65 mV below the string mean"}}}, nullptr},
        {"a cell 6 degC warmer than the rest",
         [](TempDir&) {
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
    };
    return all;
}

TEST(HistoryVerdicts, OrdinaryConditionsGiveVerdictsAnEngineerWouldSign) {
    for (const Case& k : cases()) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        dir.write("pinned.json", R"({"kind": "balancer-history baseline", "cell_count": 24, "cells": []})");
        const std::string path = write_file(dir.path("string.history"), k.history(dir));
        std::vector<std::string> args = {path, "--health", "--json"};
        for (std::string o : k.options) {
            if (const auto at = o.find("{dir}/"); at != std::string::npos) o.replace(at, 6, dir.path(""));
            args.push_back(o);
        }
        const Outcome r = run_tool(args);
        EXPECT_EQ(r.code, k.code) << r.err;
        const Json::Value h = parse(r.out);
        EXPECT_EQ(counts_of(h["verdicts"]), k.counts);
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
    ASSERT_NE(reset.name.find("clock reset"), std::string::npos);
    const std::string path = write_file(dir.path("string.history"), reset.history(dir));
    const Outcome r = run_tool({path, "--health"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* part :
         {"1 clock jump (a record dated earlier than the one before it); records are taken in stored order:\n"
          "  " /* path */,
          "string.history record 1153: 2026-03-08 23:50:00 then 2000-01-01 00:00:00, 9564.0 days back\n",
          "Now: the last day of the newest stored records, 144 records from 2000-01-08 00:00:00 to "
          "2000-01-08 23:50:00\n",
          "Baseline: the first day of the history, 144 records from 2026-03-01 00:00:00 to 2026-03-01 "
          "23:50:00\n  (the oldest records kept, not a pinned commissioning baseline",
          "0 cells to replace, 1 to watch, 23 ok, 0 without enough readings, 0 without a reading."}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
}

}  // namespace
