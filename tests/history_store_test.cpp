// The history store under faults: writes that fail part-way or not at all, a
// file removed under it, a torn tail, and wall clocks that cannot be trusted.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "history_clock.h"
#include "balancer_view/balancer_view.h"
#include "line/port_lock.h"
#include "services/history_files.h"
#include "services/host_services.h"
#include "services/record_file.h"
#include "services/round_tracker.h"
#include "services/sinks.h"
#include "temp_dir.h"
#include "web/page/live_state.h"
#include "web/page/metrics.h"
#include "web/page/state_json.h"

namespace {

using kivhost::HistoryFiles;
using testdir::TempDir;
using Mono = std::chrono::steady_clock::time_point;

// The size of one history record in bytes. The torn-write cases below count in it, as in "887 of
// 1461 bytes", and a file is whole when its size is a multiple of it.
constexpr std::size_t kRecord = 1461;

// Every byte is the letter 'A' + k, so each record in a file can be told apart, and record(0) is
// all 'A'.
std::string record(int k) { return std::string(kRecord, static_cast<char>('A' + k)); }

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A missing or unreadable file yields an empty string, because the stream iterator stops at
    // once.
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A limit on the size of the files this process writes (RLIMIT_FSIZE), with
// SIGXFSZ ignored so that a write past it falls short, then fails with EFBIG,
// as on a disk that fills; both set back when it goes.
class FileSizeLimit {
public:
    FileSizeLimit() {
        // The limit and the SIGXFSZ handler in force are saved here so that the destructor can
        // restore both. Until set is called, nothing is lowered.
        getrlimit(RLIMIT_FSIZE, &before_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &signal_before_);
    }
    ~FileSizeLimit() {
        // The limit is restored before the signal's old handler, so the process is never left at a
        // low limit with SIGXFSZ no longer ignored.
        lift();
        sigaction(SIGXFSZ, &signal_before_, nullptr);
    }
    void set(long long bytes) {
        rlimit limit = before_;
        // Only the soft limit changes, and the hard limit stays as it was, so lift can raise it
        // again without privilege.
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    void lift() { setrlimit(RLIMIT_FSIZE, &before_); }

private:
    rlimit before_{};
    struct sigaction signal_before_ {};
};

// The local day is UTC, so that a test's days are the ones it names.
class UtcZone {
public:
    UtcZone() {
        // "UTC0" is a POSIX zone of UTC with no offset. The destructor unsets TZ and does not
        // restore what was there before.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    ~UtcZone() {
        unsetenv("TZ");
        tzset();
    }
};

// The default hour of 12 keeps the instant in the middle of the day it names, in UTC.
std::time_t at(int y, int mo, int d, int h = 12) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    return timegm(&tm);
}

// A real file whose next calls fail as the test asks.
class FaultyFile : public kivhost::RecordFile {
public:
    struct Write {
        // A value of {887} lets one write call put down at most 887 bytes. {-ENOSPC} makes the
        // call return -ENOSPC without writing anything.
        long long bytes;  // >= 0: write only this many; < 0: fail with -bytes as errno
    };
    std::deque<Write> writes;   // for the next write calls, in order
    int open_error = 0;         // every open fails with it while set
    int truncate_errors = 0;    // how many truncate calls fail (EROFS)
    std::deque<int> syncs;      // the next sync calls' errors (0: a real sync)

    // While open_error is non-zero, every open returns it and the real file is never opened.
    int open(const std::string& path) override {
        return open_error != 0 ? open_error : real_.open(path);
    }
    int lock() override { return real_.lock(); }
    void close() override { real_.close(); }
    bool is_open() const override { return real_.is_open(); }
    long long size() override { return real_.size(); }
    // Each queued entry is used by exactly one write call, in order. When the queue is empty, the
    // call goes straight to the real file.
    long long write(const void* data, std::size_t length) override {
        if (writes.empty()) return real_.write(data, length);
        const Write w = writes.front();
        writes.pop_front();
        if (w.bytes < 0) return w.bytes;
        return real_.write(data, std::min<std::size_t>(length, static_cast<std::size_t>(w.bytes)));
    }
    int truncate(long long length) override {
        // The first truncate_errors calls fail with EROFS, the count going down by one each time.
        // The calls after them truncate for real.
        if (truncate_errors > 0) {
            --truncate_errors;
            return EROFS;
        }
        return real_.truncate(length);
    }
    long long read_at(long long offset, void* data, std::size_t length) override {
        return real_.read_at(offset, data, length);
    }
    int sync() override {
        // Each queued entry applies to one sync. An entry of 0 still performs a real sync, so a
        // case can let one sync through and fail the next.
        if (syncs.empty()) return real_.sync();
        const int error = syncs.front();
        syncs.pop_front();
        return error != 0 ? error : real_.sync();
    }
    bool still_named(const std::string& path) override { return real_.still_named(path); }

private:
    kivhost::FdRecordFile real_;
};

// What the store said: its events by name and its lines.
struct Told {
    std::vector<std::string> events;
    std::vector<std::string> lines;

    // Turns each store event into a short line that the cases can compare. A HistoryError with the
    // sync flag becomes "lost N unsynced", and otherwise "history_error: " plus its reason. Event
    // kinds not listed here are dropped.
    kivhost::HistoryNotice notice() {
        return [this](kivhost::EventBody body) {
            if (const auto* e = std::get_if<kivhost::event::HistoryError>(&body)) {
                events.push_back(e->sync ? "lost " + std::to_string(e->records) + " unsynced"
                                         : "history_error: " + e->reason);
            } else if (const auto* r = std::get_if<kivhost::event::HistoryRemoved>(&body)) {
                // Only the file name is kept, so the expected text does not depend on the
                // temporary directory.
                events.push_back("removed " + std::filesystem::path(r->path).filename().string());
            } else if (const auto* st = std::get_if<kivhost::event::HistoryStored>(&body)) {
                events.push_back("stored " + std::to_string(st->records));
            } else if (const auto* cut = std::get_if<kivhost::event::HistoryCut>(&body)) {
                events.push_back("cut " + std::filesystem::path(cut->path).filename().string() +
                                 " " + std::to_string(cut->bytes));
            } else if (const auto* h = std::get_if<kivhost::event::HistoryRetention>(&body)) {
                events.push_back(h->holding ? "retention holds" : "retention resumes");
            } else if (const auto* c = std::get_if<kivhost::event::HistoryClockNotSet>(&body)) {
                events.push_back("clock_not_set " +
                                 std::filesystem::path(c->path).filename().string() + " " +
                                 std::to_string(c->records));
            }
        };
    }
    // Collects the store's warning lines in the order they were said.
    kivhost::WarnLine warn() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
    // True when any collected line contains part as a substring.
    bool said(const std::string& part) const {
        for (const auto& l : lines) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

// A balancer record of data id `id` taken at the local time given.
std::string own(std::uint32_t id, int y, int mo, int d, int h = 12, int mi = 0, int sec = 0) {
    // Builds a zero-filled record. data id is copied into bytes 0 to 3 in host byte order, the
    // year goes into bytes 1454 and 1455 low byte first, and month, day, hour, minute and second
    // go into bytes 1456 to 1460, the last byte of the record.
    std::string r(kRecord, '\0');
    std::memcpy(&r[0], &id, sizeof id);
    r[1454] = static_cast<char>(y & 0xFF);
    r[1455] = static_cast<char>(y >> 8);
    const int rest[] = {mo, d, h, mi, sec};
    for (int k = 0; k < 5; ++k) r[1456 + k] = static_cast<char>(rest[k]);
    return r;
}

std::set<std::string> plus_day(std::set<std::string> days, const std::string& day) {
    // days is taken by value, so the caller's set is left unchanged.
    days.insert(day);
    return days;
}

std::string joined(const std::vector<std::string>& list) {
    // Each item ends with a newline, so unequal lists print one item per line when a check fails.
    std::string out;
    for (const auto& s : list) out += s + "\n";
    return out;
}

TEST(HistoryStore, WriteFaultsLeaveWholeRecordsAndEachLostRecordIsAnError) {
    const std::string kNoSpace = std::strerror(ENOSPC);
    const std::string kReadOnly = std::strerror(EROFS);
    struct Case {
        const char* name;
        std::string before;  // the file's bytes before the run
        // Set up before the append of that number (1 to 4).
        std::function<void(FaultyFile&, const std::string& path, int append)> fault;
        std::string file;                 // the bytes expected at the end
        std::vector<std::string> events;  // "history" for a record stored
        std::vector<std::string> lines;   // a part of each line, in order
    };
    const Case cases[] = {
        {"a short write then no space is cut back; the next record follows it", "",
         [](FaultyFile& f, const std::string&, int n) {
             // Append 2 puts down 887 bytes and then fails with ENOSPC. The store cuts the partial
             // bytes back, so record 3 starts right after record 1 and record 2 is the one lost.
             if (n == 2) f.writes = {{887}, {-ENOSPC}};
         },
         record(1) + record(3) + record(4),
         {"history", "history_error: " + kNoSpace + " (after 887 of 1461 bytes)", "history",
          "history"},
         {"cannot write history file", "written again after 1 record lost"}},
        {"no space, then space: one line each way, an error per record", "",
         [](FaultyFile& f, const std::string&, int n) {
             // Appends 2 and 3 each fail outright. There is one warning when writing stops and one
             // when it resumes, counting 2 lost records, but one error event per record.
             if (n == 2 || n == 3) f.writes = {{-ENOSPC}};
         },
         record(1) + record(4),
         {"history", "history_error: " + kNoSpace, "history_error: " + kNoSpace, "history"},
         {"cannot write history file", "written again after 2 records lost"}},
        {"read-only from the second record: nothing more is written", "",
         [](FaultyFile& f, const std::string&, int n) {
             // From append 2 onward, both opens and writes fail with EROFS, so writing never
             // resumes and there is no "written again" line.
             if (n >= 2) {
                 f.writes = {{-EROFS}};
                 f.open_error = EROFS;
             }
         },
         record(1),
         {"history", "history_error: " + kReadOnly, "history_error: " + kReadOnly,
          "history_error: " + kReadOnly},
         {"cannot write history file"}},
        {"a torn write that cannot be cut is cut before the next record", "",
         [](FaultyFile& f, const std::string&, int n) {
             if (n == 2) {
                 f.writes = {{887}, {-ENOSPC}};
                 // Cutting the torn 887 bytes fails once, so they stay until the next append cuts
                 // them ("cut h.history 887") before writing record 3.
                 f.truncate_errors = 1;
             }
         },
         record(1) + record(3) + record(4),
         {"history", "history_error: " + kNoSpace + " (after 887 of 1461 bytes)",
          "cut h.history 887", "history", "history"},
         {"cannot write history file", "cut 887 bytes of a torn record",
          "written again after 1 record lost"}},
        {"a torn tail found at start is cut before the first record",
         record(0) + std::string(100, 'x'), [](FaultyFile&, const std::string&, int) {},
         record(0) + record(1) + record(2) + record(3) + record(4),
         {"cut h.history 100", "history", "history", "history", "history"},
         {"cut 100 bytes of a torn record"}},
        {"a path removed under the store is made again", "",
         [](FaultyFile&, const std::string& path, int n) {
             // The file is unlinked before append 3. The store makes it again, so records 1 and 2
             // go with the old file and the new one holds only records 3 and 4.
             if (n == 3) unlink(path.c_str());
         },
         record(3) + record(4), {"history", "history", "history", "history"},
         {"was removed or replaced; it is made again"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.path("h.history");
        // A file exists before the run only in the torn-tail case.
        if (!c.before.empty()) dir.write("h.history", c.before);
        Told told;
        kivhost::HistoryOptions options;
        auto file = std::make_unique<FaultyFile>();
        // A reference is kept before ownership moves into options, so the case's fault can change
        // the FaultyFile while the store holds it.
        FaultyFile& faulty = *file;
        options.file = std::move(file);
        options.notice = told.notice();
        // The clock is fixed at noon on 2027-03-10 and there is no retention, so every record goes
        // to h.history.
        HistoryFiles store(path, std::nullopt, [] { return at(2027, 3, 10); }, told.warn(),
                           std::move(options));
        for (int n = 1; n <= 4; ++n) {
            c.fault(faulty, path, n);
            const std::string r = record(n);
            // The test adds "history" to the same list as the store's events, so the expected
            // lists also check where each event falls between appends.
            if (store.append(r.data(), r.size())) told.events.push_back("history");
        }
        const std::string bytes = read_all(path);
        // Whatever the fault, the file must end on a record boundary.
        EXPECT_EQ(bytes.size() % kRecord, 0u);
        // A failure reports the size and not the full 1461-byte strings.
        EXPECT_TRUE(bytes == c.file) << bytes.size() << " bytes";
        EXPECT_EQ(joined(told.events), joined(c.events));
        ASSERT_EQ(told.lines.size(), c.lines.size()) << joined(told.lines);
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_NE(told.lines[i].find(c.lines[i]), std::string::npos) << told.lines[i];
        }
    }
}

TEST(HistoryStore, RetentionRemovesNothingWhileTheWallClockCannotBeTrusted) {
    UtcZone zone;
    const std::string kNotSet =
        std::string("s-") + kiv_history::kClockNotSetWord + "-boot1.history";
    struct Step {
        std::time_t wall;
        long mono_s;  // the monotonic clock, seconds from the start
    };
    struct Case {
        const char* name;
        // Each step gives both clocks. The first step is read at construction, and each later step
        // is read by one append.
        std::vector<Step> steps;            // the first at construction, then one a record
        bool future;                        // a stored file dated 03-20
        std::set<std::string> left;         // the stored days left (MM-DD of 2027)
        std::vector<std::string> events;    // removals and the clock's setting
        std::vector<std::string> lines;     // a part of some line said
    };
    const std::time_t today = at(2027, 3, 10);
    // Today is 03-10 with three days kept, so 03-07 to 03-10 stay and 03-01, 03-04 and 03-06 are
    // removed.
    const std::set<std::string> all = {"03-01", "03-04", "03-06", "03-07",
                                       "03-08", "03-09", "03-10"};
    const std::set<std::string> kept = {"03-07", "03-08", "03-09", "03-10"};
    const std::vector<std::string> removed = {"removed s-2027-03-01.history",
                                              "removed s-2027-03-04.history",
                                              "removed s-2027-03-06.history"};
    auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::string> holds = {"retention holds"};
    const std::vector<std::string> holds_then_resumes = {"retention holds", "retention resumes"};
    const Case cases[] = {
        {"a plausible clock removes the days older than kept, each one told",
         {{today, 0}, {today, 10}}, false, kept, removed, {"removed history file"}},
        {"2099 at start", {{at(2099, 6, 1), 0}, {at(2099, 6, 1), 10}}, false, all, holds,
         {"history retention holds", "decades after"}},
        {"2099 mid-run and back, then the next day",
         {{today, 0}, {today, 10}, {at(2099, 6, 1), 20}, {today, 30}, {at(2027, 3, 11), 86'400}},
         false, {"03-08", "03-09", "03-10", "03-11"},
         plus(plus(removed, {"removed s-2027-03-07.history"}), holds_then_resumes),
         {"history retention holds", "s-2099-06-01.history is dated after today"}},
        {"a step of years holds while the clock has not held still for a day",
         {{today, 0}, {today, 10}, {at(2030, 1, 1), 20}, {at(2030, 1, 2), 3'620}}, false,
         kept, plus(removed, holds), {"against the monotonic clock"}},
        {"a correction of three days is taken once the clock has held still for a day",
         {{today, 0}, {today, 10}, {at(2027, 3, 13), 20}, {at(2027, 3, 14), 86'420}}, false,
         {"03-13", "03-14"},
         plus(plus(removed, holds_then_resumes),
              {"removed s-2027-03-07.history", "removed s-2027-03-08.history",
               "removed s-2027-03-09.history", "removed s-2027-03-10.history"}),
         {"history retention holds", "history retention resumes"}},
        {"a clock wrong since boot that would remove every stored day",
         {{at(2028, 6, 1), 0}, {at(2028, 6, 1), 10}}, false, all, holds,
         {"every stored day would go"}},
        {"a file dated in the future is named and kept, and holds nothing",
         {{today, 0}, {today, 10}}, true, plus_day(kept, "03-20"), removed,
         {"s-2027-03-20.history is dated after today"}},
        {"a boot at 1970, then a step to today",
         {{at(1970, 1, 1, 0), 0}, {at(1970, 1, 1, 0) + 1, 1}, {at(1970, 1, 1, 0) + 30, 30},
          {today, 60}},
         false, kept, plus(plus({"clock_not_set " + kNotSet + " 2"}, removed), holds_then_resumes),
         {"before this release", "their times not real"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A 32-bit time_t (the mipsel target) cannot hold 2099: no clock
        // reads it there.
        if (std::any_of(c.steps.begin(), c.steps.end(),
                        [](const Step& s) { return s.wall == static_cast<std::time_t>(-1); })) {
            continue;
        }
        TempDir dir;
        for (const std::string& day : all) dir.write("s-2027-" + day + ".history", record(0));
        if (c.future) dir.write("s-2027-03-20.history", record(0));
        // The store reads the first step's wall time when it is built.
        std::time_t wall = c.steps[0].wall;
        // The monotonic clock starts at a fixed point. Each step sets it to that start plus
        // mono_s, so the cases read in seconds from the start.
        Mono mono = Mono() + std::chrono::hours(1000);
        const Mono start = mono;
        Told told;
        kivhost::HistoryOptions options;
        options.notice = told.notice();
        // The lambda reads mono by reference, so the store sees each value the loop sets.
        options.mono = [&] { return mono; };
        options.boot_id = "boot1";
        HistoryFiles store(dir.path("s-{date}.history"), 3, [&] { return wall; }, told.warn(),
                           std::move(options));
        for (std::size_t i = 1; i < c.steps.size(); ++i) {
            wall = c.steps[i].wall;
            mono = start + std::chrono::seconds(c.steps[i].mono_s);
            const std::string r = record(static_cast<int>(i));
            // Every append succeeds, even while retention holds, because holding stops removal and
            // not writing.
            EXPECT_TRUE(store.append(r.data(), r.size()));
        }
        std::set<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir.path(""))) {
            const std::string name = e.path().filename().string();
            // Only the 2027 dated files are counted. substr(7, 5) takes MM-DD after "s-2027-", so
            // "s-2027-03-08.history" gives "03-08".
            if (name.rfind("s-2027-", 0) == 0) left.insert(name.substr(7, 5));
        }
        EXPECT_EQ(left, c.left);
        std::vector<std::string> events, expected = c.events;
        for (const std::string& e : told.events) {
            // "stored" events depend on when syncs fall due and are not compared here. Only
            // removals, retention and clock notices remain.
            if (e.rfind("stored ", 0) != 0) events.push_back(e);
        }
        // Both lists are sorted, so removal order within a run does not matter.
        std::sort(events.begin(), events.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(joined(events), joined(expected)) << joined(told.lines);
        for (const std::string& part : c.lines) EXPECT_TRUE(told.said(part)) << part << "\n" << joined(told.lines);
    }
}

// Through the host's services to the page: a record lost is a history_error
// and no history event, counted and on the banner until one is written again.
TEST(HistoryStore, ALostRecordIsSeenOnThePageAndInTheMetricsUntilWritingResumes) {
    TempDir dir;
    kivhost::BalancerView view;
    kivhost::Emitter events{7, std::chrono::steady_clock::now()};
    kivhost::RoundTracker tracker{view};
    FaultyFile* faulty = nullptr;
    kivhost::HostServicesSettings settings;
    settings.history_path = dir.path("h.history");
    settings.clock = [] { return at(2027, 3, 10); };
    settings.warn = [](const std::string&) {};
    // The factory records a pointer to the file it makes. The pointer is null until the services
    // first open history, hence the assertion after the first save.
    settings.history_file = [&faulty] {
        auto file = std::make_unique<FaultyFile>();
        faulty = file.get();
        return file;
    };
    kivhost::HostServices host(events, tracker, std::move(settings));
    kivhost::SnapshotStore store;
    kivhost::DeviceInfo info;
    info.data_id = 7;
    info.pass = view.pass();
    kivhost::LiveStateSink live(store, info, {});
    // Keeps only the History and HistoryError events, in the order they were emitted.
    struct Names : kivhost::EventSink {
        std::vector<std::string> seen;
        void on_event(const kivhost::Event& e) override {
            if (std::holds_alternative<kivhost::event::History>(e.body)) seen.push_back("history");
            if (std::holds_alternative<kivhost::event::HistoryError>(e.body)) seen.push_back("error");
        }
    } names;
    // The live-state sink feeds the snapshot store that the page and the metrics are rendered
    // from.
    events.add(live);
    events.add(names);

    KivVDevice device;
    const std::string r = record(1);
    // Renders the metrics and the state JSON from the same snapshots at one instant.
    auto page = [&store](std::string& metrics, std::string& state) {
        const kivhost::Instant now = kivhost::Instant::now();
        kivhost::write_metrics(store.all(), now, metrics);
        kivhost::write_state_json(store.all(), now, state);
    };
    std::string metrics, state;

    host.save_history(device, r.data(), static_cast<int>(r.size()));
    ASSERT_NE(faulty, nullptr);
    // The next two saves each fail with ENOSPC, giving two lost records and two error events.
    faulty->writes = {{-ENOSPC}, {-ENOSPC}};
    host.save_history(device, r.data(), static_cast<int>(r.size()));
    host.save_history(device, r.data(), static_cast<int>(r.size()));
    page(metrics, state);
    EXPECT_NE(metrics.find("kivhost_history_write_errors_total{data_id=\"7\"} 2\n"), std::string::npos);
    EXPECT_NE(metrics.find("kivhost_history_last_write_timestamp_seconds{data_id=\"7\"}"), std::string::npos);
    EXPECT_NE(state.find("History is not being kept since"), std::string::npos) << state;
    EXPECT_NE(state.find(std::strerror(ENOSPC)), std::string::npos) << state;

    // This save succeeds. The banner goes, but the error total stays at 2 because it is a count
    // over the whole run.
    host.save_history(device, r.data(), static_cast<int>(r.size()));
    page(metrics, state);
    EXPECT_EQ(state.find("History is not being kept"), std::string::npos) << state;
    EXPECT_NE(metrics.find("kivhost_history_write_errors_total{data_id=\"7\"} 2\n"), std::string::npos);
    EXPECT_EQ(joined(names.seen), joined({"history", "error", "error", "history"}));
    EXPECT_EQ(read_all(dir.path("h.history")), r + r);
    // The two records written are still pending, because no sync has fallen due on the real steady
    // clock yet.
    EXPECT_NE(metrics.find("kivhost_history_pending_records{data_id=\"7\"} 2\n"), std::string::npos);

    // The run's end puts the pending records on the disk; a retention that
    // holds is on the page and in the metrics until it resumes.
    host.finish();
    // The retention event is emitted straight on the emitter to drive the page. No store produces
    // it here.
    events.emit(kivhost::event::HistoryRetention{true, "is decades after this release's date"});
    page(metrics, state);
    EXPECT_NE(metrics.find("kivhost_history_pending_records{data_id=\"7\"} 0\n"), std::string::npos);
    EXPECT_NE(metrics.find("kivhost_history_last_stored_timestamp_seconds{data_id=\"7\"}"), std::string::npos);
    EXPECT_NE(metrics.find("kivhost_history_retention_holding{data_id=\"7\"} 1\n"), std::string::npos);
    EXPECT_NE(state.find("History retention holds since"), std::string::npos) << state;
    events.emit(kivhost::event::HistoryRetention{false, ""});
    page(metrics, state);
    EXPECT_NE(metrics.find("kivhost_history_retention_holding{data_id=\"7\"} 0\n"), std::string::npos);
    EXPECT_EQ(state.find("History retention holds"), std::string::npos) << state;
}

// What the path names is written only when it is this device's history: a
// link, another file or another string's history is refused at start with
// one line naming the real file, and left byte for byte as it was.
TEST(HistoryStore, AFileThatIsNotTheDevicesHistoryIsRefusedAndNeverChanged) {
    UtcZone zone;
    const std::string mine = own(7, 2027, 3, 10);
    struct Case {
        const char* name;
        std::function<void(TempDir&)> make;  // what "h.history" is before the run
        std::string file;                    // the bytes the named file then holds
        const char* refusal;                 // a part of the line; empty: accepted
    };
    const std::string passwd = "root:x:0:0:root:/root:/bin/bash\n" + std::string(1269, 'p');
    // This config text is 59 bytes long, the number the refusal quotes.
    const std::string config = R"({"appSetting":{"number":16},"host":{"port":"/dev/ttyUSB0"}})";
    const Case cases[] = {
        {"a link to another file", [&](TempDir& d) {
             d.write("passwd", passwd);
             // h.history is made a symbolic link to the passwd file, so the store must see the
             // link and refuse it without writing through it.
             symlink(d.path("passwd").c_str(), d.path("h.history").c_str());
         }, passwd, "is a symbolic link (to "},
        {"a configuration given by mistake", [&](TempDir& d) { d.write("h.history", config); },
         config, "is not this device's history (59 bytes, not whole 1461-byte records"},
        {"another string's whole records", [&](TempDir& d) { d.write("h.history", own(8, 2027, 3, 9)); },
         own(8, 2027, 3, 9), "its last record is not the device's"},
        {"records with no date in their stamp", [&](TempDir& d) { d.write("h.history", std::string(kRecord, '\0') + "x"); },
         std::string(kRecord, '\0') + "x", "is not this device's history"},
        {"its own records and a torn tail: cut, then appended", [&](TempDir& d) {
             // Whole records of id 7 plus the first 100 bytes of another. The tail is cut and mine
             // is appended after the first record.
             d.write("h.history", own(7, 2027, 3, 9) + own(7, 2027, 3, 10).substr(0, 100));
         }, own(7, 2027, 3, 9) + mine, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir);
        Told told;
        kivhost::HistoryOptions options;
        options.notice = told.notice();
        // With the format for data id 7, records of id 8 count as another string's.
        options.format = kivhost::BalancerView::history_format(7);
        std::string refused;
        try {
            HistoryFiles store(dir.path("h.history"), std::nullopt, [] { return at(2027, 3, 10); },
                               told.warn(), std::move(options));
            EXPECT_TRUE(store.append(mine.data(), mine.size()));
            store.flush();
        } catch (const std::runtime_error& e) {
            refused = e.what();
        }
        // An empty refusal means the store must open, cut the 100-byte tail and store one record.
        if (*c.refusal == '\0') {
            EXPECT_EQ(refused, "");
            EXPECT_EQ(joined(told.events), joined({"cut h.history 100", "stored 1"}));
        } else {
            EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
            EXPECT_EQ(refused.find('\n'), std::string::npos);
            // The real file is named, not the link.
            EXPECT_EQ(refused.find(std::filesystem::canonical(dir.path("")).string() + "/passwd") !=
                          std::string::npos,
                      std::string(c.name).find("link") != std::string::npos) << refused;
        }
        const bool linked = std::string(c.name).find("link") != std::string::npos;
        // For a link, the target is checked and must be unchanged. In the other cases h.history
        // itself must hold the expected bytes.
        EXPECT_TRUE(read_all(dir.path(linked ? "passwd" : "h.history")) == c.file);
    }
}

TEST(HistoryStore, ASecondRunnerOnTheSameFileIsRefusedNamingTheFirst) {
    TempDir dir;
    // The first store holds the file for as long as it lives. Null clock and warning callbacks are
    // accepted.
    HistoryFiles first(dir.path("s.history"), std::nullopt, nullptr, nullptr);
    try {
        HistoryFiles second(dir.path("s.history"), std::nullopt, nullptr, nullptr);
        ADD_FAILURE() << "a second writer was let in";
    } catch (const std::runtime_error& e) {
        // Both stores run in this process, so the pid named must be this process's own.
        EXPECT_NE(std::string(e.what()).find("is being written by another runner (process " +
                                             std::to_string(getpid()) + ")"),
                  std::string::npos)
            << e.what();
    }
}

// A record is stored once it is synced: a failed fdatasync loses every record
// it covered, told as such and cut back out of the file, at a periodic sync
// and at the end alike.
TEST(HistoryStore, AFailedSyncLosesEveryRecordItCoveredAndSaysSo) {
    struct Case {
        const char* name;
        std::deque<int> syncs;             // the sync calls' errors, in order
        std::string file;                  // the bytes at the end
        std::vector<std::string> events;   // "history" for a record written
    };
    const Case cases[] = {
        {"every sync succeeds", {0, 0}, record(1) + record(2) + record(3) + record(4),
         {"history", "history", "history", "stored 3", "history", "stored 1"}},
        {"the once-a-minute sync fails", {EIO, 0}, record(4),
         {"history", "history", "history", "lost 3 unsynced", "history", "stored 1"}},
        {"the sync at the end fails", {0, EIO}, record(1) + record(2) + record(3),
         {"history", "history", "history", "stored 3", "history", "lost 1 unsynced"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Told told;
        Mono mono{};
        kivhost::HistoryOptions options;
        auto file = std::make_unique<FaultyFile>();
        file->syncs = c.syncs;
        options.file = std::move(file);
        options.notice = told.notice();
        options.mono = [&] { return mono; };
        HistoryFiles store(dir.path("h.history"), std::nullopt, [] { return at(2027, 3, 10); },
                           told.warn(), std::move(options));
        for (int n = 1; n <= 4; ++n) {
            // The sync falls due with the third record, a minute after the start.
            const int at_s[] = {12, 24, 60, 72};
            mono = Mono() + std::chrono::seconds(at_s[n - 1]);
            // "history" is pushed before the append, so an event the append emits follows it in
            // the list.
            told.events.push_back("history");
            const std::string r = record(n);
            EXPECT_TRUE(store.append(r.data(), r.size()));
            EXPECT_EQ(store.pending(), n == 3 ? 0 : (n == 4 ? 1 : n));
        }
        // flush performs the final sync. Its failure loses record 4, and its success reports
        // "stored 1".
        store.flush();
        EXPECT_TRUE(read_all(dir.path("h.history")) == c.file) << c.name;
        EXPECT_EQ(joined(told.events), joined(c.events));
    }
}

// A file system gone read-only refuses the next write as well as the sync:
// the pending records are lost when their sync falls due, not at the stop.
TEST(HistoryStore, PendingRecordsAreLostOnTimeWhenWritesFailToo) {
    TempDir dir;
    Told told;
    Mono mono{};
    kivhost::HistoryOptions options;
    auto file = std::make_unique<FaultyFile>();
    // The first two writes put down whole 1461-byte records, and the third fails with EROFS.
    file->writes = {{1461}, {1461}, {-EROFS}};
    // The sync that falls due also fails, and the cut that follows fails once.
    file->syncs = {EROFS};
    file->truncate_errors = 1;
    options.file = std::move(file);
    options.notice = told.notice();
    options.mono = [&] { return mono; };
    HistoryFiles store(dir.path("h.history"), std::nullopt, [] { return at(2027, 3, 10); }, told.warn(),
                       std::move(options));
    for (const int at_s : {12, 24}) {
        mono = Mono() + std::chrono::seconds(at_s);
        // record(12) and record(24) are simply two distinct records.
        const std::string r = record(at_s);
        EXPECT_TRUE(store.append(r.data(), r.size()));
    }
    // At 60 s the sync falls due with the third append. Both the write and the sync fail, so the
    // two pending records are lost now and the append returns false.
    mono = Mono() + std::chrono::seconds(60);
    const std::string r = record(3);
    EXPECT_FALSE(store.append(r.data(), r.size()));
    EXPECT_EQ(store.pending(), 0);
    EXPECT_EQ(joined(told.events),
              joined({std::string("history_error: ") + std::strerror(EROFS), "lost 2 unsynced"}));
}

// Records go to the file of the day they were taken on, and records taken
// before the clock was set to a file of their boot's.
TEST(HistoryStore, ARecordIsFiledByItsOwnTimeAndEachBootApart) {
    UtcZone zone;
    TempDir dir;
    const std::string pattern = dir.path("s-{date}.history");
    // This record was taken on 03-10 while the clock already reads 03-11. It is filed by its own
    // time, into the 03-10 file.
    const std::string late = own(7, 2027, 3, 10, 23, 59, 54);
    const std::string next = own(7, 2027, 3, 11, 0, 0, 6);
    // Records stamped 1970 were taken before the clock was set. Each boot's go to a file named by
    // its boot id.
    const std::string boot_a = own(7, 1970, 1, 1, 0, 0, 30);
    const std::string boot_b = own(7, 1970, 1, 1, 0, 0, 40);
    for (const char* boot : {"aaaa1111", "bbbb2222"}) {
        kivhost::HistoryOptions options;
        options.format = kivhost::BalancerView::history_format(7);
        options.boot_id = boot;
        // Clock fixed at 00:00:05 UTC on 03-11. The next record is stamped a second after it and
        // is still filed by its own time.
        HistoryFiles store(pattern, std::nullopt, [] { return at(2027, 3, 11, 0) + 5; }, nullptr,
                           std::move(options));
        const std::string& early = boot[0] == 'a' ? boot_a : boot_b;
        for (const std::string* r : {&early, &late, &next}) {
            // The second boot writes only its 1970 record, so each dated file holds one record.
            if (boot[0] == 'b' && r != &early) continue;
            EXPECT_TRUE(store.append(r->data(), r->size()));
        }
    }
    EXPECT_TRUE(read_all(dir.path("s-2027-03-10.history")) == late);
    EXPECT_TRUE(read_all(dir.path("s-2027-03-11.history")) == next);
    EXPECT_TRUE(read_all(dir.path("s-clock-not-set-aaaa1111.history")) == boot_a);
    EXPECT_TRUE(read_all(dir.path("s-clock-not-set-bbbb2222.history")) == boot_b);
}

// A torn tail in a day's file that is closed is cut at start (no record will
// come to cut it), each one an event; a file that is not the device's is left.
TEST(HistoryStore, TornTailsOfTheOtherDaysAreCutAtStart) {
    UtcZone zone;
    TempDir dir;
    // The 03-08 and not-set files hold id 7 records with torn tails and get cut. The 03-07 file
    // holds id 8 and is left with its tail and warned about. The .gz name does not match the
    // pattern.
    const std::string a = own(7, 2027, 3, 8), b = own(7, 1970, 1, 1), other = own(8, 2027, 3, 7);
    dir.write("s-2027-03-08.history", a + a.substr(0, 100));
    dir.write("s-clock-not-set-0ld0b00t.history", b + b.substr(0, 5));
    dir.write("s-2027-03-07.history", other + other.substr(0, 9));
    dir.write("s-2027-03-06.history.gz", a.substr(0, 9));
    Told told;
    kivhost::HistoryOptions options;
    options.notice = told.notice();
    options.format = kivhost::BalancerView::history_format(7);
    HistoryFiles store(dir.path("s-{date}.history"), std::nullopt, [] { return at(2027, 3, 10); },
                       told.warn(), std::move(options));
    EXPECT_TRUE(told.events.empty());  // told with the first record, once a sink hears
    const std::string r = own(7, 2027, 3, 10);
    EXPECT_TRUE(store.append(r.data(), r.size()));
    std::vector<std::string> events = told.events;
    // Sorted, because the order of cuts across files is not fixed.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(joined(events), joined({"cut s-2027-03-08.history 100",
                                      "cut s-clock-not-set-0ld0b00t.history 5"}));
    EXPECT_TRUE(read_all(dir.path("s-2027-03-08.history")) == a);
    EXPECT_TRUE(read_all(dir.path("s-clock-not-set-0ld0b00t.history")) == b);
    EXPECT_TRUE(read_all(dir.path("s-2027-03-07.history")) == other + other.substr(0, 9));
    // The file that does not match the pattern keeps all 9 of its bytes.
    EXPECT_EQ(read_all(dir.path("s-2027-03-06.history.gz")).size(), 9u);
    EXPECT_TRUE(told.said("s-2027-03-07.history is named like this history but is not the device's"));
}

// The events file on a full disk: a line that falls short is cut back out,
// so the next one never glues onto it; each event it did not take is counted
// for its device and in the metrics, and a run of failures is told once.
TEST(HistoryStore, TheEventsFileOnAFullDiskKeepsWholeLinesAndCountsEachLostEvent) {
    enum class Target { kFile, kDevFull };
    struct Case {
        const char* name;
        Target target;
        // The limit set after the first event, as bytes past the first line;
        // lifted after the second when `lift`.
        long long past_first;
        bool lift;
        std::vector<int> kept;  // the events (0 to 2) whose lines the file holds
        uint64_t lost;
        std::vector<std::string> lines;  // a part of each warning, in order
    };
    const std::string kTooLarge = std::strerror(EFBIG);
    const Case cases[] = {
        {"a line that falls short is cut back; the next follows whole", Target::kFile, 10, true,
         {0, 2}, 1, {"cannot write the events file: " + kTooLarge, "written again"}},
        {"a full file takes nothing more, each event counted, told once", Target::kFile, 0, false,
         {0}, 2, {"cannot write the events file: " + kTooLarge}},
        {"/dev/full takes nothing", Target::kDevFull, 0, false, {}, 3,
         {"cannot write the events file: " + std::string(std::strerror(ENOSPC))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.path("events.jsonl");
        std::FILE* out = std::fopen(c.target == Target::kFile ? path.c_str() : "/dev/full", "a");
        ASSERT_NE(out, nullptr);
        std::vector<std::string> warned;
        // The sink under test writes to the events file, or to /dev/full, where every write fails
        // with ENOSPC.
        kivhost::JsonLinesSink sink(out, [&](const std::string& l) { warned.push_back(l); });
        // The lines as they were meant, from a sink that cannot fail.
        char* meant_text = nullptr;
        std::size_t meant_size = 0;
        // open_memstream collects in memory the lines the events should have produced, to compare
        // with what reached the file.
        std::FILE* meant_out = open_memstream(&meant_text, &meant_size);
        ASSERT_NE(meant_out, nullptr);
        kivhost::JsonLinesSink meant(meant_out);

        kivhost::SnapshotStore store;
        kivhost::DeviceInfo info;
        info.data_id = 7;
        // The live state reads this sink's lost-event count for data id 7, which the metrics
        // report.
        info.event_write_errors = [&sink] { return sink.write_errors(7); };
        kivhost::LiveStateSink live(store, info, {});
        kivhost::Emitter events{7, std::chrono::steady_clock::now()};
        events.add(meant);
        events.add(sink);
        events.add(live);

        FileSizeLimit limit;
        for (int n = 0; n < 3; ++n) {
            events.emit(kivhost::event::LineDown{"serial port /dev/ttyUSB0: event " + std::to_string(n),
                                                 std::chrono::milliseconds(1000 * (n + 1))});
            // After the first line, the file may grow only past_first more bytes. With 10, the
            // second line falls short and is cut back. With 0, nothing more fits.
            if (n == 0 && c.target == Target::kFile) limit.set(static_cast<long long>(read_all(path).size()) + c.past_first);
            // With lift set, the limit goes before event 2, so that line is written whole after
            // the cut one.
            if (n == 1 && c.lift) limit.lift();
        }
        limit.lift();
        std::fclose(out);
        std::fclose(meant_out);
        const std::string all_meant(meant_text, meant_size);
        std::free(meant_text);
        std::vector<std::string> meant_lines;
        // Splits on newlines and keeps each '\n', so that the kept lines concatenate into the
        // expected file text.
        for (std::size_t at = 0, end; (end = all_meant.find('\n', at)) != std::string::npos; at = end + 1) {
            meant_lines.push_back(all_meant.substr(at, end - at + 1));
        }
        ASSERT_EQ(meant_lines.size(), 3u);

        if (c.target == Target::kFile) {
            std::string expected;
            for (int k : c.kept) expected += meant_lines[static_cast<std::size_t>(k)];
            EXPECT_EQ(read_all(path), expected);
        }
        EXPECT_EQ(sink.write_errors(7), c.lost);
        // Lost events are counted per data id, so id 8 has none.
        EXPECT_EQ(sink.write_errors(8), 0u);
        std::string metrics;
        kivhost::write_metrics(store.all(), kivhost::Instant::now(), metrics);
        EXPECT_NE(metrics.find("kivhost_events_write_errors_total{data_id=\"7\"} " +
                               std::to_string(c.lost) + "\n"),
                  std::string::npos)
            << metrics;
        ASSERT_EQ(warned.size(), c.lines.size()) << joined(warned);
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_NE(warned[i].find(c.lines[i]), std::string::npos) << warned[i];
        }
    }
}

}  // namespace
