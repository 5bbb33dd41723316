/*
 * Tests how HistoryFiles picks the file for each record from a pattern with {date}, by the local
 * day of an injected clock, and how old dated files are removed. Each HistoryFiles here takes a
 * pattern, an optional count of days to keep, a clock lambda that reads a test-owned time_t by
 * reference so the test can move time between appends, and an optional warning sink.
 * remove_old_history is tested alone over a set of names. load_run_config is tested over
 * command-line values for the history options. run_tool is tested over daily files given out of
 * order, the newest with a torn tail.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/run_config.h"
#include "history_test_fixture.h"
#include "services/history_files.h"
#include "temp_dir.h"

namespace {

using history_test::read_text;
using history_test::RecordBytes;
using history_test::run_tool;
using kivhost::HistoryFiles;
using testdir::TempDir;

// Local time two hours east of UTC, no daylight saving: local midnight is
// 22:00 UTC, so a file changed at UTC midnight would be caught.
class LocalZone {
public:
    LocalZone() {
        // An unset TZ and an empty one both leave saved_ empty, so in either case the destructor
        // unsets TZ rather than restoring a value.
        if (const char* tz = getenv("TZ")) saved_ = tz;
        setenv("TZ", "XYZ-2", 1);
        // tzset makes the C library's local-time functions read the new TZ now rather than a value
        // cached from before.
        tzset();
    }
    ~LocalZone() {
        // Restores the zone the process had, so that later tests in the same binary see their own
        // local day.
        if (saved_.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", saved_.c_str(), 1);
        }
        tzset();
    }

private:
    std::string saved_;
};

// timegm reads the fields as UTC and ignores TZ, so test instants do not move with LocalZone. For
// example, utc(2026, 12, 31, 21, 59, 58) is 23:59:58 on 12-31 in the two-hours-east zone.
std::time_t utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Copies the record's raw bytes into a string so that they can be compared with a file read back
// as text.
std::string bytes(const RecordBytes& r) { return std::string(r.b.begin(), r.b.end()); }

// Appends exactly one whole record, its full byte vector, in a single call.
void store(HistoryFiles& files, const RecordBytes& r) { files.append(r.b.data(), r.b.size()); }

// Lists the entries of one directory, files and subdirectories alike, without descending into
// them. The tests count and compare these names.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        out.insert(e.path().filename().string());
    }
    return out;
}

TEST(HistoryRotation, TheFileChangesAtLocalMidnight) {
    LocalZone zone;
    TempDir dir;
    std::time_t now = utc(2026, 12, 31, 21, 59, 58);  // 23:59:58 local
    std::vector<std::string> warnings;
    // There is no keep-days value, so no retention runs. The clock returns the current value of
    // now on every call, so each increment below is seen by the next append.
    HistoryFiles files(dir.path("string1-{date}.history"), std::nullopt, [&] { return now; },
                       [&](const std::string& w) { warnings.push_back(w); });

    RecordBytes a, b, c;
    a.data_id(1).time(2026, 12, 31, 23, 59, 58).cell(1, 3300, 250, 100);
    b.data_id(1).time(2026, 12, 31, 23, 59, 59).cell(1, 3301, 250, 100);
    c.data_id(1).time(2027, 1, 1, 0, 0, 0).cell(1, 3302, 250, 100);
    store(files, a);
    // now is 21:59:59 UTC, which is 23:59:59 local, so this record still goes to the 12-31 file.
    now += 1;
    store(files, b);
    EXPECT_EQ(files.current_path(), dir.path("string1-2026-12-31.history"));
    now += 1;  // 22:00:00 UTC, local midnight
    store(files, c);
    EXPECT_EQ(files.current_path(), dir.path("string1-2027-01-01.history"));

    EXPECT_EQ(read_text(dir.path("string1-2026-12-31.history")), bytes(a) + bytes(b));
    EXPECT_EQ(read_text(dir.path("string1-2027-01-01.history")), bytes(c));
    // Exactly two entries, so rotating makes no extra or empty file.
    EXPECT_EQ(names_in(dir.path("")).size(), 2u);
    EXPECT_TRUE(warnings.empty());
}

TEST(HistoryRotation, WithoutDateOneFileTakesEverything) {
    TempDir dir;
    std::time_t now = utc(2026, 12, 31, 12, 0, 0);
    // A null warning sink is accepted, and this case never needs one.
    HistoryFiles files(dir.path("h.bin"), std::nullopt, [&] { return now; }, nullptr);
    RecordBytes a, b;
    a.data_id(1);
    b.data_id(2);
    store(files, a);
    // Three days later, 86400 * 3 seconds, the pattern has no {date}, so the same file takes the
    // second record.
    now += 86400 * 3;
    store(files, b);
    EXPECT_EQ(read_text(dir.path("h.bin")), bytes(a) + bytes(b));
}

TEST(HistoryRotation, RetentionRemovesOnlyDatedFilesOfThePatternOlderThanTheDays) {
    TempDir dir;
    struct Case {
        const char* name;
        bool kept;
    };
    // Today 2028-03-02, three days kept (2028 is a leap year: 02-29 exists).
    const Case cases[] = {
        {"s1-2028-03-02.history", true},   // today
        {"s1-2028-02-28.history", true},   // 3 days before
        {"s1-2028-02-27.history", false},  // 4 days before
        {"s1-2027-03-02.history", false},
        {"s1-1999-12-31.history", false},
        {"s1-2028-03-09.history", true},   // a clock put back: the future is kept
        {"s1-2027-02-29.history", true},   // not a date
        {"s1-2027-13-01.history", true},
        {"s1-2027-1-01.history", true},    // not the form
        {"s1-2027-01-01.history.bak", true},
        {"s1-2027-01-01.historyx", true},
        {"xs1-2027-01-01.history", true},
        {"s2-2027-01-01.history", true},   // another device
        {"s1-2027-01-01.csv", true},
        {"s1-abcd-01-01.history", true},
        {"s1-.history", true},
    };
    // Each file holds one byte "x", and the ones with old dated names are still removed. Removal
    // therefore does not need the content to be whole records.
    for (const Case& c : cases) dir.write(c.name, "x");
    // A directory with a matching old name is not a history file.
    std::filesystem::create_directory(dir.path("s1-2001-01-01.history"));

    std::vector<std::string> warnings;
    // Counting back three days from 2028-03-02 goes through 03-01 and 02-29 to 02-28. So 02-28 is
    // the oldest day kept and 02-27 is the first one removed.
    const int removed = kivhost::remove_old_history(
        dir.path("s1-{date}.history"), "2028-03-02", 3,
        [&](const std::string& w) { warnings.push_back(w); });

    const auto left = names_in(dir.path(""));
    int expected_removed = 0;
    for (const Case& c : cases) {
        // Streaming the name makes a failing case say which file it was.
        EXPECT_EQ(left.count(c.name), c.kept ? 1u : 0u) << c.name;
        if (!c.kept) ++expected_removed;
    }
    // The directory has an old dated name but must survive, because only regular files count as
    // history.
    EXPECT_EQ(left.count("s1-2001-01-01.history"), 1u);
    // The returned count must equal the number of cases marked not kept, which is four here.
    EXPECT_EQ(removed, expected_removed);
    EXPECT_TRUE(warnings.empty());
}

TEST(HistoryRotation, RetentionRunsWithTheFirstRecordAndAtEachChangeOfFile) {
    LocalZone zone;
    TempDir dir;
    dir.write("7-2027-06-01.history", "old");
    dir.write("7-2027-06-09.history", "kept");
    std::time_t now = utc(2027, 6, 12, 21, 59, 58);  // 23:59:58 local on 06-12
    // Three days are kept. Retention runs with the first append, not in the constructor.
    HistoryFiles files(dir.path("7-{date}.history"), 3, [&] { return now; }, nullptr);
    RecordBytes r;
    // At 06-12, 06-01 is eleven days back and goes, and 06-09 is three days back and stays. The
    // append also makes 06-12's file.
    store(files, r);  // the first record
    EXPECT_EQ(names_in(dir.path("")),
              (std::set<std::string>{"7-2027-06-09.history", "7-2027-06-12.history"}));

    now += 1;
    // A second append on the same local day removes nothing more, so 06-09 is still there.
    store(files, r);  // the same day: nothing more goes
    EXPECT_EQ(names_in(dir.path("")).count("7-2027-06-09.history"), 1u);
    now += 1;  // 06-13: 06-09 is now four days before
    // This append is the first on 06-13, so retention runs again and 06-09, now four days back, is
    // removed.
    store(files, r);
    EXPECT_EQ(names_in(dir.path("")),
              (std::set<std::string>{"7-2027-06-12.history", "7-2027-06-13.history"}));
}

TEST(HistoryRotation, AFileThatCannotBeOpenedLaterIsToldOnceAndTheRunGoesOn) {
    LocalZone zone;
    TempDir dir;
    std::filesystem::create_directory(dir.path("d"));
    std::time_t now = utc(2027, 6, 12, 12, 0, 0);
    std::vector<std::string> warnings;
    // Built at 12:00 UTC, which is 14:00 local on 06-12, with no retention.
    HistoryFiles files(dir.path("d/{date}.history"), std::nullopt, [&] { return now; },
                       [&](const std::string& w) { warnings.push_back(w); });
    // The next day's name is taken by a directory, so it cannot be opened.
    std::filesystem::create_directory(dir.path("d/2027-06-13.history"));
    RecordBytes r;
    now += 86400;
    // now is one day later, so the store opens 06-13's name, which is a directory, and the open
    // fails.
    store(files, r);
    // A second failure on the same file adds no second warning.
    store(files, r);
    // ASSERT stops the test here, so warnings[0] is never read from an empty vector.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("2027-06-13.history"), std::string::npos) << warnings[0];
    now += 86400;
    store(files, r);
    // On 06-14 writing resumes in a new file that holds only this record, so the records that
    // failed are not carried over.
    EXPECT_EQ(read_text(dir.path("d/2027-06-14.history")), bytes(r));
}

TEST(HistoryRotation, KeepDaysNeedsDateAndAPositiveWholeNumber) {
    TempDir dir;
    // dir.write returns the path of the file it wrote. The config only needs to load, and the
    // history options under test come from the command line.
    const std::string config = dir.write("c.json", R"({"host":{"port":"/dev/null-x"}})");
    struct Case {
        const char* history;
        const char* keep;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"/v/s-{date}.history", "400", nullptr},
        {"/v/s-{id}-{date}.history", "1", nullptr},
        {"/v/s.history", "400", "needs {date}"},
        {"", "400", "needs {date}"},
        {"/v/s-{date}.history", "0", "whole number"},
        {"/v/s-{date}.history", "-3", "whole number"},
        {"/v/s-{date}.history", "2.5", "whole number"},
        {"/v/s-{date}.history", "abc", "whole number"},
        {"/v/s-{date}.history", "9999999", "whole number"},
        {"/v/{date}/s.history", "400", "the file's name only"},
        {"/v/{date}/s-{date}.history", "", "the file's name only"},
    };
    for (const Case& c : cases) {
        // Each failure is labelled with its pattern and keep value.
        SCOPED_TRACE(std::string(c.history) + " / " + c.keep);
        kivhost::CommandLine cli;
        cli.configs = {config};
        cli.history = c.history;
        cli.history_keep_days = c.keep;
        if (c.error == nullptr) {
            const auto rc = kivhost::load_run_config(cli);
            // An accepted value must come back as the same whole number that the string holds.
            EXPECT_EQ(rc.history_keep_days, std::stoi(c.keep));
            continue;
        }
        try {
            kivhost::load_run_config(cli);
            // Reaching this point means a value that should be rejected was accepted.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.error), std::string::npos) << what;
            // Each rejection is one line of text, with no newline in the message.
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
    kivhost::CommandLine none;
    none.configs = {config};
    // With no keep-days option, the loaded value is empty, so retention is off.
    EXPECT_FALSE(kivhost::load_run_config(none).history_keep_days);
}

TEST(HistoryRotation, BalancerHistoryReadsTheDailyFilesInTimeOrder) {
    LocalZone zone;
    TempDir dir;
    // 21:59:50 UTC is 23:59:50 local on 12-30. Each loop step adds a day, so the three records
    // fall ten seconds before three local midnights.
    std::time_t now = utc(2026, 12, 30, 21, 59, 50);
    {
        // This scope ends the writer before the files are touched and read.
        HistoryFiles files(dir.path("9-{date}.history"), std::nullopt, [&] { return now; },
                           nullptr);
        // One record a day around two midnights; the records' own times are local.
        const int local_days[][3] = {{2026, 12, 30}, {2026, 12, 31}, {2027, 1, 1}};
        for (int k = 0; k < 3; ++k) {
            RecordBytes r;
            r.data_id(9)
                .time(local_days[k][0], local_days[k][1], local_days[k][2], 23, 59, 50)
                .group(static_cast<std::uint32_t>(50000 + k));
            // Each record goes to the file of its own local day: 9-2026-12-30, 9-2026-12-31 and
            // 9-2027-01-01.
            store(files, r);
            now += 86400;
        }
    }
    // The newest file is still being written: part of a record at its end.
    const std::string newest = dir.path("9-2027-01-01.history");
    {
        // Appends 100 zero bytes, less than a whole record, to the end of the newest file.
        std::ofstream f(newest, std::ios::binary | std::ios::app);
        f << std::string(100, '\0');
    }
    // Given newest first, as a careless glob or list might.
    const auto r = run_tool({newest, dir.path("9-2026-12-31.history"),
                             dir.path("9-2026-12-30.history")});
    EXPECT_EQ(r.code, 0);  // the torn tail is told and skipped
    EXPECT_NE(r.err.find("100 bytes left over"), std::string::npos) << r.err;
    std::vector<std::string> rows;
    std::istringstream lines(r.out);
    // Only the first 30 characters of each row are kept, and the timestamps sit in the first 19.
    for (std::string line; std::getline(lines, line);) rows.push_back(line.substr(0, 30));
    // There are four rows: rows[0] is not checked, and rows 1 to 3 must be the three records in
    // ascending time.
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_EQ(rows[1].substr(0, 19), "2026-12-30T23:59:50");
    EXPECT_EQ(rows[2].substr(0, 19), "2026-12-31T23:59:50");
    EXPECT_EQ(rows[3].substr(0, 19), "2027-01-01T23:59:50");
    EXPECT_NE(r.out.find(",9,50.002,"), std::string::npos) << r.out;
}

}  // namespace
