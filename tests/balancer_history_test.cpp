/*
 * Runs the balancer-history tool and its parts on record files that the tests build from
 * RecordBytes. The tests check CSV and JSON-lines output, the --cells columns, bytes left after
 * the last whole 1461-byte record, mixed data ids, unusable input and command-line mistakes. They
 * also cover local_seconds, discharge periods from HistoryChart, and the SVG chart, whose
 * well-formedness is checked with the external xmllint. run_tool returns exit code, stdout and
 * stderr, so most tests compare those three directly. A last test feeds random bytes and checks
 * only exit codes, line counts and well-formed SVG.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "history_chart.h"
#include "history_command.h"
#include "history_file.h"
#include "history_table.h"
#include "history_test_fixture.h"
#include "temp_dir.h"

namespace {

using namespace balancer_history;
using namespace history_test;

using testdir::TempDir;

// xmllint's verdict on a file: empty when it is well-formed XML.
std::string xmllint_complaints(const std::string& path) {
    // xmllint's combined output is written to a file beside the SVG, then read back.
    const std::string report = path + ".xmllint";
    const int status =
        std::system(("xmllint --noout '" + path + "' > '" + report + "' 2>&1").c_str());
    std::string text = read_text(report);
    // When xmllint fails and prints nothing, the exit status becomes the complaint, so a failure
    // never reads as an empty, passing verdict.
    if (status != 0 && text.empty()) text = "xmllint exited with status " + std::to_string(status);
    return text;
}

// The search moves on one character after each match, so overlapping matches count: "aaa" holds
// "aa" twice.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Three records: cell temperatures in the sign-and-magnitude reading
// (0x8032 is -5.0, 0xFFCE is -3271.8, not -5.0), full-scale raw values, a
// cell 5 with a temperature but no voltage (beyond the default cells), and a
// last record whose month is out of range.
std::vector<RecordBytes> three_records() {
    // Record a gives group 6610 → 6.61 V, module current 1500 → 1.5 A and ambient 231 → 23.1; cell
    // 1 reads 3312 → 3.312 V, 251 → 25.1 and 250 → 0.25. Record c's month 13 is printed as it
    // stands.
    RecordBytes a, b, c;
    a.data_id(7).time(2024, 5, 1, 8, 0, 0).group(6610).module(1500, 231, 0)
        .cell(1, 3312, 251, 250).cell(2, 3298, 0x8032, 1234);
    b.data_id(7).time(2024, 5, 1, 8, 0, 10).group(72125).module(0xFFFF, 0xFFFF, 5)
        .cell(1, 3300, 0xFFCE, 0).cell(2, 3290, 0x8000, 0).cell(3, 0xFFFF, 0x7FFF, 0xFFFF);
    c.data_id(7).time(2024, 13, 1, 8, 0, 20).cell(5, 0, 100, 0);
    return {a, b, c};
}

TEST(BalancerHistory, CsvHasAHeaderAndOneRowPerRecordInSiUnits) {
    TempDir dir;
    const std::string file = write_file(dir.path("h.bin"), three_records());

    // Three cells appear because that is the column count with no --cells given.
    const Outcome r = run_tool({file});  // CSV is the default

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "update_time,data_id,group_voltage_v,current_a,ambient_temp1_c,ambient_temp2_c,"
              "cell1_voltage_v,cell1_temperature_c,cell1_resistance,"
              "cell2_voltage_v,cell2_temperature_c,cell2_resistance,"
              "cell3_voltage_v,cell3_temperature_c,cell3_resistance\n"
              "2024-05-01T08:00:00,7,6.61,1.5,23.1,0,3.312,25.1,0.25,3.298,-5,1.234,0,0,0\n"
              "2024-05-01T08:00:10,7,72.125,65.535,6553.5,0.5,3.3,-3271.8,0,3.29,0,0,"
              "65.535,3276.7,65.535\n"
              "2024-13-01T08:00:20,7,0,0,0,0,0,0,0,0,0,0,0,0,0\n");
    // An explicit --csv must give byte-for-byte the same output as the default.
    EXPECT_EQ(run_tool({file, "--csv"}).out, r.out);
}

TEST(BalancerHistory, JsonLinesNameEveryValueAndListTheChosenCells) {
    TempDir dir;
    const std::string file = write_file(dir.path("h.bin"), three_records());

    const Outcome r = run_tool({file, "--jsonl", "--cells", "2"});

    EXPECT_EQ(r.code, 0);
    std::istringstream lines(r.out);
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first,
              "{\"update_time\":\"2024-05-01T08:00:00\",\"data_id\":7,\"group_voltage_v\":6.61,"
              "\"current_a\":1.5,\"ambient_temp1_c\":23.1,\"ambient_temp2_c\":0,\"cells\":["
              "{\"cell\":1,\"voltage_v\":3.312,\"temperature_c\":25.1,\"resistance\":0.25},"
              "{\"cell\":2,\"voltage_v\":3.298,\"temperature_c\":-5,\"resistance\":1.234}]}");
    // One line per record and no header line, unlike CSV.
    EXPECT_EQ(count(r.out, "\n"), 3u);
    // --cells 2 leaves cell 3 out even where record b has values for it.
    EXPECT_EQ(count(r.out, "\"cell\":3"), 0u);
}

TEST(BalancerHistory, CellsOptionSetsTheColumnsWhateverTheVoltages) {
    TempDir dir;
    const std::string file = write_file(dir.path("h.bin"), three_records());
    struct Case {
        std::string cells;
        std::string last_header_column;
    } cases[] = {
        {"0", "ambient_temp2_c"},
        {"1", "cell1_resistance"},
        {"5", "cell5_resistance"},  // cell 5 has no voltage but is asked for
        {"240", "cell240_resistance"},
    };
    // The last header column shows how many cell groups were written, up to 240.
    for (const Case& c : cases) {
        SCOPED_TRACE("--cells " + c.cells);
        const Outcome r = run_tool({file, "--cells", c.cells});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string header = r.out.substr(0, r.out.find('\n'));
        EXPECT_EQ(header.substr(header.rfind(',') + 1), c.last_header_column);
    }
    // With five cells each row has 6 record columns and 15 cell columns; record c is zero
    // everywhere except cell 5's temperature, 100 → 10.
    const Outcome five = run_tool({file, "--cells", "5"});
    EXPECT_NE(five.out.find("2024-13-01T08:00:20,7,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,10,0\n"),
              std::string::npos);
}

TEST(BalancerHistory, BytesAfterTheLastWholeRecordAreReportedAndSkippedUnlessStrict) {
    TempDir dir;
    const std::vector<RecordBytes> records = three_records();
    // Two whole records followed by 100 bytes that make no record.
    const std::string file = write_file(dir.path("h.bin"), {records[0], records[1]},
                                        std::string(100, '\xAB'));
    const Outcome whole = run_tool({write_file(dir.path("whole.bin"), {records[0], records[1]})});
    ASSERT_EQ(whole.code, 0);

    // The warning on stderr is the same in both modes; only --strict turns it into exit 1.
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "--strict" : "default");
        std::vector<std::string> args = {file};
        if (strict) args.push_back("--strict");
        const Outcome r = run_tool(args);
        EXPECT_EQ(r.code, strict ? 1 : 0);
        EXPECT_EQ(r.out, whole.out);  // the whole records are still shown
        EXPECT_EQ(r.err, "balancer-history: " + file +
                             ": 100 bytes left over after 2 whole records of 1461 bytes\n");
    }
}

// Two runners that wrote one file, or two strings' files given together: one
// line naming both data ids and where, never one string judged from both.
TEST(BalancerHistory, RecordsOfTwoDataIdsAreRefusedWithBothNamed) {
    // Records are numbered from 1 in the message, and the refusal must hold whether a table or a
    // --health report is asked for.
    TempDir dir;
    std::vector<RecordBytes> records = three_records();
    for (RecordBytes& r : records) r.data_id(7);
    records[2].data_id(8);
    const std::string file = write_file(dir.path("s.history"), records);
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--health"}}) {
        std::vector<std::string> args = {file};
        args.insert(args.end(), mode.begin(), mode.end());
        const Outcome r = run_tool(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "balancer-history: records of two strings in one history: data id 7 (" +
                             file + " record 1) and data id 8 (" + file +
                             " record 3); read each string's files apart\n");
    }
}

TEST(BalancerHistory, UnusableInputIsOneErrorLineAndExitTwo) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string path;
        std::string message_part;
    } cases[] = {
        {"empty", write_file(dir.path("empty.bin"), {}), "is empty"},
        {"shorter than a record", write_file(dir.path("short.bin"), {}, std::string(1460, '\0')),
         "holds no whole record (1460 bytes"},
        {"missing", dir.path("missing.bin"), "cannot open"},
        {"a directory", dir.path(""), "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = run_tool({c.path, "--svg", dir.path("never.svg")});
        EXPECT_EQ(r.code, kExitUnusable);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("balancer-history: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::ifstream(dir.path("never.svg")).good());
}

TEST(BalancerHistory, CommandLineMistakesExitTwo) {
    TempDir dir;
    const std::string file = write_file(dir.path("h.bin"), three_records());
    // 240 cells was accepted above, so 241 is the first count refused.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {file, "--csv", "--jsonl"},
        {file, "--cells", "241"},
        {file, "--cells", "-1"},
        {file, "--discharge-v", "50"},  // nothing to shade without a chart
        {file, "--svg", dir.path("c.svg"), "--discharge-v", "-1"},
    };
    for (const auto& args : cases) {
        const Outcome r = run_tool(args);
        EXPECT_EQ(r.code, kExitUnusable) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    }
}

// The bytes reach the reader through /dev/fd, so it cannot seek or learn the size in advance, and
// the 3 bytes of "xyz" must show up as leftover.
TEST(BalancerHistory, ReadsAPipeAsWellAsARegularFile) {
    const std::vector<RecordBytes> records = three_records();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    for (const RecordBytes& r : records) {
        ASSERT_EQ(write(fds[1], r.b.data(), r.b.size()), static_cast<ssize_t>(r.b.size()));
    }
    ASSERT_EQ(write(fds[1], "xyz", 3), 3);
    close(fds[1]);

    std::string error;
    auto file = HistoryFile::open("/dev/fd/" + std::to_string(fds[0]), error);
    // All reads below come after the pipe's read end is closed.
    close(fds[0]);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->records(), 3u);
    EXPECT_EQ(file->leftover_bytes(), 3u);
    OrvexBatteryBalancer160_Data_t record{};
    // Indexes are 0-based: index 1 is record b, and cell_voltage[2] is its cell 3, written as
    // 0xFFFF. Index 3 is past the third record and must fail.
    ASSERT_TRUE(file->read(1, record, error)) << error;
    EXPECT_EQ(record.cell_voltage[2], 0xFFFF);
    EXPECT_FALSE(file->read(3, record, error));
}

TEST(BalancerHistory, LocalSecondsCountsCalendarDaysAndRefusesImpossibleFields) {
    const auto at = [](int y, int mo, int d, int h, int mi, int s) {
        TTime t{};
        t.year = static_cast<std::uint16_t>(y);
        t.month = static_cast<std::uint8_t>(mo);
        t.day = static_cast<std::uint8_t>(d);
        t.hour = static_cast<std::uint8_t>(h);
        t.minute = static_cast<std::uint8_t>(mi);
        t.second = static_cast<std::uint8_t>(s);
        return local_seconds(t);
    };
    // The first two expectations pin the count to seconds since 1970-01-01 00:00:00, with no zone
    // offset applied.
    EXPECT_EQ(at(1970, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(at(2024, 5, 1, 8, 0, 10), 1714550410);
    // From 23:59:59 on 28 February to midnight on 1 March is 1 s plus the whole of 29 February,
    // 86401 s.
    EXPECT_EQ(*at(2024, 3, 1, 0, 0, 0) - *at(2024, 2, 28, 23, 59, 59), 86401);  // 29 February
    for (const auto& bad : {at(2024, 0, 1, 0, 0, 0), at(2024, 13, 1, 0, 0, 0), at(2024, 1, 0, 0, 0, 0),
                            at(2024, 1, 32, 0, 0, 0), at(2024, 1, 1, 24, 0, 0),
                            at(2024, 1, 1, 0, 60, 0), at(2024, 1, 1, 0, 0, 60),
                            at(0, 0, 0, 0, 0, 0)}) {
        EXPECT_FALSE(bad.has_value());
    }
}

// Records 10 s apart with the given group voltages in volts (one cell each).
std::vector<HistoryRow> rows_with_group_volts(const std::vector<double>& volts) {
    std::vector<HistoryRow> rows;
    for (std::size_t i = 0; i < volts.size(); ++i) {
        RecordBytes r;
        // Volts are rounded to the nearest millivolt. Record i is at 08:00 plus i × 10 s, so i = 7
        // is 08:01:10.
        const auto mv = static_cast<std::uint32_t>(volts[i] * 1000 + 0.5);
        r.time(2024, 5, 1, 8, static_cast<int>(i / 6), static_cast<int>(i % 6 * 10))
            .group(mv).cell(1, static_cast<std::uint16_t>(mv / 16), 250, 250);
        OrvexBatteryBalancer160_Data_t record;
        std::memcpy(&record, r.b.data(), sizeof record);
        rows.push_back(decode_row(record));
    }
    return rows;
}

TEST(BalancerHistory, DischargePeriodsAreRunsAtOrBelowTheLevel) {
    constexpr std::int64_t t0 = 1714550400;  // 2024-05-01 08:00:00
    struct Case {
        std::string name;
        std::vector<double> volts;
        std::optional<float> level;
        std::vector<std::pair<int, int>> periods;  // record indexes, first and last
    } cases[] = {
        {"none asked", {53, 49, 48, 53}, std::nullopt, {}},
        {"never reached", {53, 52, 51}, 50.0f, {}},
        {"one run", {53, 52, 50, 49, 50.5, 53}, 50.0f, {{2, 3}}},  // 50 itself counts
        {"two runs, one a single record", {49, 53, 52, 48, 53, 47, 46}, 50.0f, {{0, 0}, {3, 3}, {5, 6}}},
        {"all of it", {40, 41}, 50.0f, {{0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryChart chart(1, c.level, "t");
        for (const HistoryRow& row : rows_with_group_volts(c.volts)) chart.add(row);
        const auto periods = chart.discharge_periods();
        ASSERT_EQ(periods.size(), c.periods.size());
        for (std::size_t i = 0; i < periods.size(); ++i) {
            EXPECT_EQ(periods[i].from, t0 + 10 * c.periods[i].first);
            EXPECT_EQ(periods[i].to, t0 + 10 * c.periods[i].second);
        }
    }
}

TEST(BalancerHistory, DischargePeriodsFollowTheClockNotTheFileOrder) {
    // The clock was set back: the last two records in the file come first in time.
    std::vector<HistoryRow> rows = rows_with_group_volts({53, 49, 53, 49, 49});
    // Sorted by time the volts read 53, 49, 53, 49, 49, so the periods are 10 s to 10 s (length 0)
    // and 30 s to 40 s (length 10).
    std::rotate(rows.begin(), rows.begin() + 3, rows.end());  // 49@30 49@40 53@0 49@10 53@20
    rows.push_back(rows_with_group_volts({53})[0]);
    // Month 0 makes the time invalid, so this row is counted apart and not placed on the clock.
    rows.back().update_time.month = 0;  // no valid time: left out
    HistoryChart chart(1, 50.0f, "t");
    for (const HistoryRow& row : rows) chart.add(row);
    const auto periods = chart.discharge_periods();
    ASSERT_EQ(periods.size(), 2u);
    EXPECT_EQ(periods[0].to - periods[0].from, 0);
    EXPECT_EQ(periods[1].to - periods[1].from, 10);
    EXPECT_EQ(chart.rows_without_time(), 1u);
}

// A discharge through cells 1-4, cell 3 the weakest at the end.
std::vector<RecordBytes> discharge_records() {
    std::vector<RecordBytes> records;
    const int group_mv[] = {53000, 52800, 50500, 49800, 48700, 47900, 49200, 51500, 53100, 53200};
    for (int i = 0; i < 10; ++i) {
        RecordBytes r;
        r.data_id(3).time(2024, 5, 1, 9, 30 + i, 0).group(static_cast<std::uint32_t>(group_mv[i]));
        // Each cell gets the group voltage split sixteen ways, plus its own number so the cells
        // differ; cell 3 is 40 mV lower, which makes it the lowest.
        const int cell_mv = group_mv[i] / 16;
        for (int cell = 1; cell <= 4; ++cell) {
            r.cell(cell, static_cast<std::uint16_t>(cell_mv - (cell == 3 ? 40 : 0) + cell), 250, 300);
        }
        records.push_back(r);
    }
    return records;
}

TEST(BalancerHistory, SvgIsWellFormedAndDrawsSeriesDischargeAndCellBars) {
    TempDir dir;
    // The file name holds & and <, so the chart's title must escape them for xmllint to pass.
    const std::string file = write_file(dir.path("site & <1>.bin"), discharge_records());
    const std::string svg = dir.path("chart.svg");

    const Outcome r = run_tool({file, "--svg", svg, "--discharge-v", "50"});

    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");  // a chart alone writes no table
    EXPECT_EQ(xmllint_complaints(svg), "");
    const std::string text = read_text(svg);
    EXPECT_NE(text.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_NE(text.find("width=\"180.0mm\""), std::string::npos);
    for (const char* part :
         {"class=\"series group-voltage\"", "class=\"series lowest-cell\"",
          "class=\"series highest-cell\"", ">Group voltage (V)<", ">Cell voltage (V)<",
          ">Local time (update time of each record)<", ">Cell<", "site &amp; &lt;1&gt;.bin",
          "2024-05-01 09:30:00 to 2024-05-01 09:39:00", "Lowest: cell 3,"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    // Records 3 to 6 (09:33 to 09:36) are at or below 50 V: one period, in both panels.
    EXPECT_EQ(count(text, "<rect class=\"discharge\""), 2u);
    // One bar per cell, for cells 1 to 4.
    EXPECT_EQ(count(text, "<rect class=\"cell-bar"), 4u);
    const std::size_t lowest = text.find("<rect class=\"cell-bar lowest\"");
    ASSERT_NE(lowest, std::string::npos);
    // The 15 characters compared are "<title>" (7) and "cell 3: " (8), so the bar marked lowest
    // must be cell 3's.
    EXPECT_EQ(text.compare(text.find("<title>", lowest), 15, "<title>cell 3: "), 0);

    const std::string plain = dir.path("plain.svg");
    // Without --discharge-v nothing is shaded.
    ASSERT_EQ(run_tool({file, "--svg", plain, "--csv"}).code, 0);
    EXPECT_EQ(count(read_text(plain), "class=\"discharge\""), 0u);
    EXPECT_EQ(xmllint_complaints(plain), "");
}

TEST(BalancerHistory, SvgWithoutValidTimesOrCellsStaysWellFormed) {
    TempDir dir;
    RecordBytes no_time;
    // Only the group is set, and the test expects this record to have no valid update time.
    no_time.group(1000);
    const std::string file = write_file(dir.path("h.bin"), {no_time, no_time});
    const std::string svg = dir.path("chart.svg");

    const Outcome r = run_tool({file, "--svg", svg, "--discharge-v", "2"});

    // Records without valid times are a warning on stderr, not a failure.
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("2 records have no valid update time"), std::string::npos) << r.err;
    EXPECT_EQ(xmllint_complaints(svg), "");
    const std::string text = read_text(svg);
    EXPECT_NE(text.find("No record with a valid update time"), std::string::npos);
    EXPECT_NE(text.find("No cell with a voltage"), std::string::npos);
}

TEST(BalancerHistory, ArbitraryBytesNeverCrashTheTool) {
    TempDir dir;
    std::mt19937 random(20240501);
    const std::string path = dir.path("random.bin");
    const std::string svg = dir.path("random.svg");
    // Each round's file: 1 to `most_records` whole records (none when 0), then
    // `least_extra` to `most_extra` bytes more, and the exit the tool must give.
    struct Shape {
        const char* name;
        std::size_t most_records;
        std::size_t least_extra, most_extra;
        int code;
    };
    const Shape shapes[] = {
        {"whole records only", 4, 0, 0, 0},
        {"whole records and bytes left over", 4, 1, 1460, 0},
        {"fewer bytes than one record", 0, 0, 1460, 2},
        {"whole records and bytes left over", 4, 1, 1460, 0},
    };
    for (int round = 0; round < 24; ++round) {
        const Shape& shape = shapes[round % 4];
        // A shape with most_records 0 makes a file with no whole record.
        const std::size_t records =
            shape.most_records == 0 ? 0 : 1 + random() % shape.most_records;
        // For "whole records only" the modulus is 1, so no extra bytes are added.
        const std::size_t size = records * 1461 + shape.least_extra +
                                 random() % (shape.most_extra - shape.least_extra + 1);
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        // One string's: the same random data id in every record.
        for (std::size_t at = 1461; at + 4 <= size; at += 1461) bytes.replace(at, 4, bytes, 0, 4);
        // Some with plausible times, so the chart draws random values on a time axis.
        for (std::size_t at = 1454; round % 2 == 1 && at + 7 <= size; at += 1461) {
            const unsigned char t[] = {0xE8, 0x07, 5, 1, 8, static_cast<unsigned char>(random() % 60), 0};
            bytes.replace(at, 7, reinterpret_cast<const char*>(t), 7);
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        SCOPED_TRACE("round " + std::to_string(round) + ", " + shape.name + ", " +
                     std::to_string(size) + " bytes");

        // Every third round, starting at round 0, asks for JSON lines; the rest ask for CSV.
        const Outcome r = run_tool({path, round % 3 ? "--csv" : "--jsonl", "--svg", svg,
                                    "--discharge-v", std::to_string(random() % 2000)});

        EXPECT_EQ(r.code, shape.code) << r.err;
        if (records > 0) {
            // CSV adds a header line and JSON lines do not, so 3 records give 4 or 3 lines.
            EXPECT_EQ(count(r.out, "\n"), records + (round % 3 ? 1 : 0));
            // Only the "whole records and bytes left over" rounds run xmllint, keeping the
            // external calls few.
            if (round % 4 == 1) {
                EXPECT_EQ(xmllint_complaints(svg), "");
            }
        }
    }
}

}  // namespace
