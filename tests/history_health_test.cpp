// balancer-history's judgement of a string: --health, --baseline and
// --write-baseline, --discharges, and several files read as one history, on
// the synthetic string of history_test_fixture.h.

#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <sstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "history_json.h"
#include "history_test_fixture.h"

namespace {

using namespace history_test;
using testdir::TempDir;

// Collects the "cell" numbers in the order the array lists them, so a test can compare the tool's
// ranking as one vector rather than cell by cell.
std::vector<int> cell_order(const Json::Value& cells) {
    std::vector<int> order;
    for (const Json::Value& c : cells) order.push_back(c["cell"].asInt());
    return order;
}

// Each test gets a fresh temporary directory and the whole synthetic history written there as
// string1.history before its body runs; `whole` holds that path. SetUp can use `dir` and
// `synthetic` because members are built before it is called.
class HistoryHealth : public ::testing::Test {
protected:
    void SetUp() override { whole = write_file(dir.path("string1.history"), synthetic.all()); }

    TempDir dir;
    SyntheticString synthetic;
    std::string whole;
};

TEST_F(HistoryHealth, JudgesRanksAndExitsThreeWhenACellIsToBeReplaced) {
    // Exit code 3 is what the tool gives here because one cell is judged "replace"; the threshold
    // cases below show that a run with only "watch" cells exits 0.
    const Outcome r = run_tool({whole, "--health", "--json", "--discharge-v", "32"});

    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.err, "");
    const Json::Value h = parse(r.out);
    EXPECT_EQ(h["cell_count"].asInt(), 16);
    EXPECT_EQ(h["latest"]["records"].asInt(), 72);       // the last 24 h: day 31 and its discharge
    // Less the discharge (61 records at 32 V or less) and its recharge, until
    // the string held float for two hours: full again.
    EXPECT_EQ(h["latest"]["float_records"].asInt(), 9);
    EXPECT_EQ(h["baseline"]["records"].asInt(), 8);        // the first 24 h
    EXPECT_EQ(h["baseline"]["source"].asString(), "the first day of the history");
    // Most cells sit at 0.2, so the median is 0.2 and each cell's vs_string_pct is measured
    // against it: cell 3 at 0.32 is 60 % over, cell 8 at 0.25 is 25 % over.
    EXPECT_DOUBLE_EQ(h["string_median_resistance"].asDouble(), 0.2);
    // Worst first; among equals the furthest float voltage; the silent position last.
    EXPECT_EQ(cell_order(h["cells"]),
              (std::vector<int>{3, 8, 5, 11, 1, 2, 4, 6, 7, 9, 10, 13, 14, 15, 16, 12}));

    // The figures are Json::Value so that a null can mean "the tool must report null here", as for
    // the silent cell 12, while numbers are compared with a 1e-4 tolerance.
    struct Expect {
        int cell;
        std::string verdict;
        Json::Value rank, resistance, vs_baseline, vs_string, float_dev, temp_rise;
    } cases[] = {
        {3, "replace", 1, 0.32, 60.0, 60.0, -0.002, 3.0},
        {8, "watch", 2, 0.25, 25.0, 25.0, -0.002, 3.0},
        {11, "ok", 4, 0.2, 0.0, 0.0, 0.028, 3.0},
        // 6 degC over the others and 9 over ambient; 0.200 at 31 degC is 0.213 at 25.
        {5, "watch", 3, 0.2, 0.0, 6.4, -0.002, 9.0},
        {12, "no reading", Json::nullValue, Json::nullValue, Json::nullValue, Json::nullValue,
         Json::nullValue, Json::nullValue},
    };
    for (const Expect& e : cases) {
        SCOPED_TRACE("cell " + std::to_string(e.cell));
        // Cells are looked up by number, not by position, because the array is in rank order and
        // the silent cell comes last.
        const Json::Value& c = cell_entry(h["cells"], e.cell);
        EXPECT_EQ(c["verdict"].asString(), e.verdict);
        EXPECT_EQ(c["rank"], e.rank);
        const std::pair<const char*, const Json::Value*> figures[] = {
            {"resistance", &e.resistance},       {"vs_baseline_pct", &e.vs_baseline},
            {"vs_string_pct", &e.vs_string},     {"float_deviation_v", &e.float_dev},
            {"temperature_rise_c", &e.temp_rise}};
        // A null expectation checks that the key is null; any other value is compared as a double.
        for (const auto& [key, want] : figures) {
            if (want->isNull()) {
                EXPECT_TRUE(c[key].isNull()) << key << ": " << c[key];
            } else {
                EXPECT_NEAR(c[key].asDouble(), want->asDouble(), 1e-4) << key;
            }
        }
    }
    EXPECT_EQ(h["verdicts"]["replace"].asInt(), 1);
    EXPECT_EQ(h["verdicts"]["no reading"].asInt(), 1);

    // The same judgement as an aligned table: rank and cell lead each row.
    const Outcome text = run_tool({whole, "--health", "--discharge-v", "32"});
    EXPECT_EQ(text.code, 3);
    std::vector<std::string> rows;
    // The regex takes the rank (digits, or "-" for an unranked cell), the cell number and the
    // verdict from the start of a row. Headers and summary lines do not match and are skipped,
    // which leaves exactly one row per cell.
    const std::regex row(R"(^ *(\d+|-) +(\d+) +(replace|watch|ok|no reading) )");
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row)) rows.push_back(m[1].str() + "/" + m[2].str() + "/" + m[3].str());
    }
    ASSERT_EQ(rows.size(), 16u) << text.out;
    EXPECT_EQ(rows[0], "1/3/replace");
    EXPECT_EQ(rows[1], "2/8/watch");
    EXPECT_EQ(rows[15], "-/12/no reading");
    // The summary counts must add up to the 16 cells: 1 + 2 + 12 + 0 + 1.
    EXPECT_NE(text.out.find("1 cell to replace, 2 to watch, 12 ok, 0 without enough readings, 1 without a reading."),
              std::string::npos) << text.out;
}

// Raising either threshold one point past a cell's figure moves it down one verdict. With no
// replace verdict left the exit code drops from 3 to 0.
TEST_F(HistoryHealth, ThresholdsAreOptions) {
    struct Case {
        std::vector<std::string> options;
        std::string cell3, cell8;
        int code;
    } cases[] = {
        {{}, "replace", "watch", 3},
        {{"--watch-pct", "20", "--replace-pct", "70"}, "watch", "watch", 0},
        {{"--watch-pct", "25", "--replace-pct", "60"}, "replace", "watch", 3},  // at the threshold
        {{"--watch-pct", "26", "--replace-pct", "61"}, "watch", "ok", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        std::vector<std::string> args = {whole, "--health", "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome r = run_tool(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        const Json::Value h = parse(r.out);
        EXPECT_EQ(cell_entry(h["cells"], 3)["verdict"].asString(), c.cell3);
        EXPECT_EQ(cell_entry(h["cells"], 8)["verdict"].asString(), c.cell8);
    }
}

TEST_F(HistoryHealth, WithoutADischargeLevelTheDischargeIsStillToldByItsCellsAndCurrent) {
    // With no --discharge-v the output carries a null discharge_v. The latest window still
    // excludes the discharge and its recharge, so float_records stays at the 9 found with a level
    // of 32.
    const Json::Value h = parse(run_tool({whole, "--health", "--json"}).out);
    EXPECT_TRUE(h["discharge_v"].isNull());
    EXPECT_EQ(h["latest"]["float_records"].asInt(), 9);
}

TEST_F(HistoryHealth, AWrittenBaselineReadBackGivesTheSameVerdicts) {
    const std::string json = dir.path("baseline.json");
    // The baseline JSON is written as a side effect of an ordinary --health run, which still exits
    // 3 for cell 3.
    const Outcome first = run_tool({whole, "--health", "--json", "--write-baseline", json});
    ASSERT_EQ(first.code, 3) << first.err;
    const std::string written = read_text(json);
    // In the written baseline cell 3 has 0.2, its first-day resistance, not the 0.32 it reaches
    // later. Cell 5 keeps its 31 degC, and the silent cell 12 is written with nulls rather than
    // left out.
    for (const char* part : {"\"cell_count\": 16,", "{\"cell\": 3, \"resistance\": 0.2, \"temperature_c\": 25}",
                             "{\"cell\": 5, \"resistance\": 0.2, \"temperature_c\": 31}",
                             "{\"cell\": 12, \"resistance\": null, \"temperature_c\": null}"}) {
        EXPECT_NE(written.find(part), std::string::npos) << part << "\n" << written;
    }

    const std::string commissioning = write_file(dir.path("commissioning.history"), synthetic.span(0, 0));
    // Reading back the written JSON and reading a history file built from span(0, 0) as the
    // baseline must both give the same cells array as the first run.
    for (const std::string& baseline : {json, commissioning}) {
        SCOPED_TRACE(baseline);
        const Outcome again = run_tool({whole, "--health", "--json", "--baseline", baseline});
        EXPECT_EQ(again.code, 3) << again.err;
        EXPECT_EQ(parse(again.out)["cells"], parse(first.out)["cells"]);
    }

    // A replaced cell's own day goes into the file and comes back from it.
    const std::string replaced = dir.path("replaced.json");
    // Writing a baseline alone, with no judgement mode, exits 0. "--replaced 7@date" gives cell 7
    // its own baseline date, stored as "from" at midnight.
    ASSERT_EQ(run_tool({whole, "--write-baseline", replaced, "--replaced", "7@2026-01-20"}).code, 0);
    EXPECT_NE(read_text(replaced).find("{\"cell\": 7, \"resistance\": 0.2, \"temperature_c\": 25, "
                                       "\"from\": \"2026-01-20T00:00:00\"}"),
              std::string::npos)
        << read_text(replaced);
    // Reading that file back reports the cell's date as baseline_from, and the baseline as pinned.
    const Json::Value back = parse(run_tool({whole, "--health", "--json", "--baseline", replaced}).out);
    EXPECT_EQ(cell_entry(back["cells"], 7)["baseline_from"].asString(), "2026-01-20");
    EXPECT_TRUE(back["baseline"]["pinned"].asBool());

    // A baseline of our own: cell 3 already at 0.32, cell 8 unknown. Cell 3
    // stays "replace" on the string median alone; cell 8 is judged on it.
    const std::string own = dir.write(
        "own.json",
        R"({"kind": "balancer-history baseline", "cells": [{"cell": 3, "resistance": 0.32},
            {"cell": 8, "resistance": null}]})");
    const Outcome r = run_tool({whole, "--health", "--json", "--baseline", own});
    EXPECT_EQ(r.code, 3) << r.err;
    const Json::Value cells = parse(r.out)["cells"];
    // A cell 3 baseline of 0.32 leaves it 0 % over its own baseline, yet it stays "replace"
    // because it is still 60 % over the string median.
    EXPECT_EQ(cell_entry(cells, 3)["vs_baseline_pct"].asDouble(), 0.0);
    EXPECT_EQ(cell_entry(cells, 3)["verdict"].asString(), "replace");
    // A null baseline resistance gives a null vs_baseline_pct, not 0. Cell 8 is then judged on the
    // median alone: 25 % over, so "watch".
    EXPECT_TRUE(cell_entry(cells, 8)["vs_baseline_pct"].isNull());
    EXPECT_EQ(cell_entry(cells, 8)["verdict"].asString(), "watch");
}

TEST_F(HistoryHealth, DischargeTable) {
    const Outcome r = run_tool({whole, "--discharges", "--json", "--discharge-v", "32", "--cutoff-v", "1.8"});

    ASSERT_EQ(r.code, 0) << r.err;
    const Json::Value all = parse(r.out);
    ASSERT_EQ(all["discharges"].size(), 1u) << r.out;
    const Json::Value& d = all["discharges"][0];
    EXPECT_EQ(d["start"].asString(), "2026-01-31T22:00:00");
    EXPECT_EQ(d["end"].asString(), "2026-01-31T23:00:00");
    // Half a record interval at each edge: 15 s after the float record at
    // 21:59:30, 30 s before the one at 23:01.
    EXPECT_EQ(d["duration_s"].asInt(), 3645);
    EXPECT_EQ(d["records"].asInt(), 61);  // the group register's 34.5 V at 22:30 is not what its cells say
    EXPECT_NEAR(d["lowest_group_voltage_v"].asDouble(), 29.19, 1e-6);
    // Worked from the edges: 19.917 Ah over the records, plus 15 s at 10 A (0.042 Ah), plus 30 s
    // at 20 A (0.167 Ah), gives 20.125 Ah, the figure the text output prints.
    EXPECT_NEAR(d["ah"].asDouble(), 19.917 + 15 * 10 / 3600.0 + 30 * 20 / 3600.0, 0.001);
    ASSERT_EQ(d["cutoff_reached"].size(), 2u);
    EXPECT_EQ(d["cutoff_reached"][0]["cell"].asInt(), 6);
    EXPECT_EQ(d["cutoff_reached"][0]["at"].asString(), "2026-01-31T22:38:00");
    EXPECT_EQ(d["cutoff_reached"][1]["cell"].asInt(), 9);  // 1.8 V exactly counts
    EXPECT_EQ(d["cutoff_reached"][1]["at"].asString(), "2026-01-31T23:00:00");

    struct Expect {
        int cell;
        double start_v, lowest_v, end_v, drop_v;
    } ranked[] = {{6, 2.23, 1.62, 1.62, 0.61}, {9, 2.23, 1.8, 1.8, 0.43}};
    for (std::size_t i = 0; i < 2; ++i) {
        const Json::Value& c = d["cells"][static_cast<int>(i)];
        SCOPED_TRACE("rank " + std::to_string(i + 1));
        EXPECT_EQ(c["rank"].asInt(), static_cast<int>(i + 1));
        EXPECT_EQ(c["cell"].asInt(), ranked[i].cell);
        EXPECT_NEAR(c["start_v"].asDouble(), ranked[i].start_v, 1e-6);
        EXPECT_NEAR(c["lowest_v"].asDouble(), ranked[i].lowest_v, 1e-6);
        EXPECT_NEAR(c["end_v"].asDouble(), ranked[i].end_v, 1e-6);
        EXPECT_NEAR(c["drop_v"].asDouble(), ranked[i].drop_v, 1e-6);
    }
    // A cell with no readings is listed last, with null rank and null drop, rather than left out
    // of the discharge table.
    const Json::Value& silent = d["cells"][d["cells"].size() - 1];
    EXPECT_EQ(silent["cell"].asInt(), 12);
    EXPECT_TRUE(silent["rank"].isNull());
    EXPECT_TRUE(silent["drop_v"].isNull());

    const Outcome text = run_tool({whole, "--discharges", "--discharge-v", "32", "--cutoff-v", "1.8"});
    for (const char* part :
         {"Discharge 1: 2026-01-31 22:00:00 to 2026-01-31 23:00:00 (1:00:45, 61 records), ended by recharge",
          "lowest group voltage 29.19 V at 2026-01-31 23:00:00, 20.125 Ah delivered",
          "reached 1.8 V: cell 6 at 2026-01-31 22:38:00 (after 0:38:15), cell 9 at 2026-01-31 23:00:00"}) {
        EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
    }
}

TEST_F(HistoryHealth, AGroupRegisterAtOddsWithItsCellsDoesNotSplitADischarge) {
    // At 22:30 the register reads 34.5 V while every cell still discharges:
    // the cells decide, so no recharge is seen there, whatever the gap.
    for (const std::vector<std::string>& gap : {std::vector<std::string>{}, {"--discharge-gap", "90"}}) {
        SCOPED_TRACE(testing::PrintToString(gap));
        std::vector<std::string> args = {whole, "--discharges", "--json", "--discharge-v", "32"};
        args.insert(args.end(), gap.begin(), gap.end());
        const Json::Value d = parse(run_tool(args).out)["discharges"];
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0]["start"].asString(), "2026-01-31T22:00:00");
        EXPECT_EQ(d[0]["records"].asInt(), 61);
        EXPECT_EQ(d[0]["gaps"].size(), 0u);
    }
}

TEST_F(HistoryHealth, SeveralFilesOutOfOrderAreOneHistoryInTimeOrder) {
    // Three rotated files, the newest still being written (a torn record at its end).
    const std::string a = write_file(dir.path("string1-a.history"), synthetic.span(0, 9));
    const std::string b = write_file(dir.path("string1-b.history"), synthetic.span(10, 19));
    // The trailing 100 bytes are not a whole record; they stand for a record torn while the file
    // was being written.
    const std::string c = write_file(dir.path("string1-c.history"), synthetic.span(20, 30),
                                     std::string(100, '\x5A'));
    const std::string torn = "balancer-history: " + c +
                             ": 100 bytes left over after 152 whole records of 1461 bytes\n";

    // --strict turns the leftover bytes into exit 1 for --csv and --discharges. The health run
    // exits 3 in both modes because its verdict code decides.
    struct Case {
        std::vector<std::string> mode;
        int code;         // strict
        int lenient_code;
    } cases[] = {
        {{"--csv"}, 1, 0},
        {{"--health", "--json", "--discharge-v", "32"}, 3, 3},  // "replace" before the torn record
        {{"--discharges", "--json", "--discharge-v", "32"}, 1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.mode));
        std::vector<std::string> one = {whole};
        // The files are given newest first, to show the tool orders the records by time and not by
        // argument order.
        std::vector<std::string> three = {c, a, b};
        one.insert(one.end(), k.mode.begin(), k.mode.end());
        three.insert(three.end(), k.mode.begin(), k.mode.end());
        const Outcome single = run_tool(one);
        const Outcome lenient = run_tool(three);
        three.push_back("--strict");
        const Outcome strict = run_tool(three);

        EXPECT_EQ(strict.code, k.code);
        EXPECT_EQ(lenient.code, k.lenient_code);
        // In both modes the leftover bytes are reported once on stderr with the same message and
        // are never read as a record.
        EXPECT_EQ(strict.err, torn);  // counted and told, never read
        EXPECT_EQ(lenient.err, torn);
        if (k.mode[0] == "--csv") {
            // CSV output of the three files must match the single file byte for byte. The JSON
            // modes are compared field by field instead, because their "files" lists differ.
            EXPECT_EQ(strict.out, single.out);
            continue;
        }
        const Json::Value s = parse(single.out), m = parse(strict.out);
        // The file list comes out in time order a, b, c, whatever order the arguments gave.
        EXPECT_EQ(m["files"], parse(R"([")" + a + R"(", ")" + b + R"(", ")" + c + R"("])"));
        EXPECT_EQ(m["records"], s["records"]);
        EXPECT_EQ(m["cells"], s["cells"]);
        EXPECT_EQ(m["discharges"], s["discharges"]);
    }
}

TEST_F(HistoryHealth, RecordsStoredWhileTheClockWasNotSetAreLeftOutOfTheAnalysis) {
    // A controller without a real-time clock booted at 2000: the runner kept
    // those records apart. Read as the oldest, they would be the baseline.
    std::vector<RecordBytes> boot;
    // Eight records one minute apart at 2000-01-01 00:00 to 00:07. Read as the oldest, they would
    // become the first day and so the baseline.
    for (int k = 0; k < 8; ++k) {
        RecordBytes r;
        r.data_id(7).time(2000, 1, 1, 0, k, 0).module(500, 220, 215);
        for (int c = 1; c <= SyntheticString::kCells; ++c) r.cell(c, 2230, 250, 100);
        boot.push_back(r.group(SyntheticString::kCells * 2230));
    }
    const std::string not_set = write_file(dir.path("string1-clock-not-set.history"), boot);
    const Outcome with = run_tool({not_set, whole, "--health", "--json", "--discharge-v", "32"});
    const Outcome without = run_tool({whole, "--health", "--json", "--discharge-v", "32"});
    // The warning goes to stderr only; the exit code matches a run without those records.
    EXPECT_EQ(with.code, without.code);
    EXPECT_EQ(with.err, "balancer-history: " + not_set +
                            ": 8 records stored while the clock was not set: their times are not "
                            "real; left out of the analysis\n");
    Json::Value a = parse(with.out), b = parse(without.out);
    // Only the file list differs between the two runs; once it is removed the whole JSON must be
    // equal.
    a.removeMember("files");
    b.removeMember("files");
    EXPECT_EQ(a, b);
    // The table shows them as stored, with the warning.
    const Outcome table = run_tool({not_set, "--csv"});
    EXPECT_EQ(table.code, 0);
    EXPECT_NE(table.err.find("their times are not real\n"), std::string::npos) << table.err;
    // Those records on their own leave nothing to analyse, so --health exits 2, while --csv still
    // prints them.
    EXPECT_EQ(run_tool({not_set, "--health"}).code, 2) << "nothing left to analyse";
}

TEST_F(HistoryHealth, CommandLineMistakesExitTwo) {
    const std::string not_baseline = dir.write("other.json", R"({"kind": "something else"})");
    const std::vector<std::vector<std::string>> cases = {
        {whole, "--discharges"},                        // no level
        {whole, "--json"},                              // nothing to write as JSON
        {whole, "--health", "--discharges"},
        {whole, "--health", "--svg", dir.path("c.svg")},
        {whole, "--health", "--cutoff-v", "1.8"},      // no discharges to cut off
        {whole, "--discharges", "--discharge-v", "32", "--watch-pct", "20"},
        {whole, "--health", "--watch-pct", "60", "--replace-pct", "50"},
        {whole, "--health", "--watch-pct", "0"},
        {whole, "--health", "--replaced", "7"},
        {whole, "--health", "--replaced", "0@2026-01-01"},
        {whole, "--health", "--replaced", "7@2026-02-30"},
        {whole, "--health", "--min-hours", "30"},
        {whole, "--health", "--baseline", not_baseline},
        {whole, "--health", "--baseline", dir.path("missing.json")},
        {whole, "--report", dir.path("no-such-dir/report.html")},
    };
    // Every one of these mistakes must exit 2 with nothing on stdout and a message on stderr.
    for (const auto& args : cases) {
        const Outcome r = run_tool(args);
        EXPECT_EQ(r.code, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
        EXPECT_NE(r.err, "") << testing::PrintToString(args);
    }
}

}  // namespace
