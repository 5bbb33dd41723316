// The history store under faults: writes that fail part-way or not at all, a
// file removed under it, a torn tail, and wall clocks that cannot be trusted.

#include <gtest/gtest.h>

#include <stdlib.h>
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
#include "services/history_files.h"
#include "services/host_services.h"
#include "services/record_file.h"
#include "services/round_tracker.h"
#include "temp_dir.h"
#include "web/live_state.h"
#include "web/metrics.h"
#include "web/state_json.h"

namespace {

using kivhost::HistoryFiles;
using testdir::TempDir;
using Mono = std::chrono::steady_clock::time_point;

constexpr std::size_t kRecord = 1461;

std::string record(int k) { return std::string(kRecord, static_cast<char>('A' + k)); }

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The local day is UTC, so that a test's days are the ones it names.
class UtcZone {
public:
    UtcZone() {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    ~UtcZone() {
        unsetenv("TZ");
        tzset();
    }
};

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
        long long bytes;  // >= 0: write only this many; < 0: fail with -bytes as errno
    };
    std::deque<Write> writes;   // for the next write calls, in order
    int open_error = 0;         // every open fails with it while set
    int truncate_errors = 0;    // how many truncate calls fail (EROFS)
    std::deque<int> syncs;      // the next sync calls' errors (0: a real sync)

    int open(const std::string& path) override {
        return open_error != 0 ? open_error : real_.open(path);
    }
    int lock() override { return real_.lock(); }
    void close() override { real_.close(); }
    bool is_open() const override { return real_.is_open(); }
    long long size() override { return real_.size(); }
    long long write(const void* data, std::size_t length) override {
        if (writes.empty()) return real_.write(data, length);
        const Write w = writes.front();
        writes.pop_front();
        if (w.bytes < 0) return w.bytes;
        return real_.write(data, std::min<std::size_t>(length, static_cast<std::size_t>(w.bytes)));
    }
    int truncate(long long length) override {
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

    kivhost::HistoryNotice notice() {
        return [this](kivhost::EventBody body) {
            if (const auto* e = std::get_if<kivhost::event::HistoryError>(&body)) {
                events.push_back("history_error: " + e->reason);
            } else if (const auto* r = std::get_if<kivhost::event::HistoryRemoved>(&body)) {
                events.push_back("removed " + std::filesystem::path(r->path).filename().string());
            } else if (const auto* c = std::get_if<kivhost::event::HistoryClockNotSet>(&body)) {
                events.push_back("clock_not_set " +
                                 std::filesystem::path(c->path).filename().string() + " " +
                                 std::to_string(c->records));
            }
        };
    }
    kivhost::WarnLine warn() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
    bool said(const std::string& part) const {
        for (const auto& l : lines) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

std::set<std::string> plus_day(std::set<std::string> days, const std::string& day) {
    days.insert(day);
    return days;
}

std::string joined(const std::vector<std::string>& list) {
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
             if (n == 2) f.writes = {{887}, {-ENOSPC}};
         },
         record(1) + record(3) + record(4),
         {"history", "history_error: " + kNoSpace + " (after 887 of 1461 bytes)", "history",
          "history"},
         {"cannot write history file", "written again after 1 record lost"}},
        {"no space, then space: one line each way, an error per record", "",
         [](FaultyFile& f, const std::string&, int n) {
             if (n == 2 || n == 3) f.writes = {{-ENOSPC}};
         },
         record(1) + record(4),
         {"history", "history_error: " + kNoSpace, "history_error: " + kNoSpace, "history"},
         {"cannot write history file", "written again after 2 records lost"}},
        {"read-only from the second record: nothing more is written", "",
         [](FaultyFile& f, const std::string&, int n) {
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
                 f.truncate_errors = 1;
             }
         },
         record(1) + record(3) + record(4),
         {"history", "history_error: " + kNoSpace + " (after 887 of 1461 bytes)", "history",
          "history"},
         {"cannot write history file", "cut 887 bytes of a torn record",
          "written again after 1 record lost"}},
        {"a torn tail found at start is cut before the first record",
         record(0) + std::string(100, 'x'), [](FaultyFile&, const std::string&, int) {},
         record(0) + record(1) + record(2) + record(3) + record(4),
         {"history", "history", "history", "history"}, {"cut 100 bytes of a torn record"}},
        {"a path removed under the store is made again", "",
         [](FaultyFile&, const std::string& path, int n) {
             if (n == 3) unlink(path.c_str());
         },
         record(3) + record(4), {"history", "history", "history", "history"},
         {"was removed or replaced; it is made again"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.path("h.history");
        if (!c.before.empty()) dir.write("h.history", c.before);
        Told told;
        kivhost::HistoryOptions options;
        auto file = std::make_unique<FaultyFile>();
        FaultyFile& faulty = *file;
        options.file = std::move(file);
        options.notice = told.notice();
        HistoryFiles store(path, std::nullopt, [] { return at(2027, 3, 10); }, told.warn(),
                           std::move(options));
        for (int n = 1; n <= 4; ++n) {
            c.fault(faulty, path, n);
            const std::string r = record(n);
            if (store.append(r.data(), r.size())) told.events.push_back("history");
        }
        const std::string bytes = read_all(path);
        EXPECT_EQ(bytes.size() % kRecord, 0u);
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
        std::vector<Step> steps;            // the first at construction, then one a record
        bool future;                        // a stored file dated 03-20
        std::set<std::string> left;         // the stored days left (MM-DD of 2027)
        std::vector<std::string> events;    // removals and the clock's setting
        std::vector<std::string> lines;     // a part of some line said
    };
    const std::time_t today = at(2027, 3, 10);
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
    const Case cases[] = {
        {"a plausible clock removes the days older than kept, each one told",
         {{today, 0}, {today, 10}}, false, kept, removed, {"removed history file"}},
        {"2099 at start", {{at(2099, 6, 1), 0}, {at(2099, 6, 1), 10}}, false, all, {},
         {"history retention holds", "decades after"}},
        {"2099 mid-run and back, then the next day",
         {{today, 0}, {today, 10}, {at(2099, 6, 1), 20}, {today, 30}, {at(2027, 3, 11), 86'400}},
         false, {"03-08", "03-09", "03-10", "03-11"},
         plus(removed, {"removed s-2027-03-07.history"}),
         {"history retention holds", "s-2099-06-01.history is dated after today"}},
        {"a step of years within the range holds until the clock comes back",
         {{today, 0}, {today, 10}, {at(2030, 1, 1), 20}, {at(2030, 1, 2), 86'420}}, false,
         kept, removed, {"against the monotonic clock"}},
        {"a clock wrong since boot that would remove every stored day",
         {{at(2028, 6, 1), 0}, {at(2028, 6, 1), 10}}, false, all, {},
         {"every stored day would go"}},
        {"a file dated in the future is kept, named, and holds retention",
         {{today, 0}, {today, 10}}, true, plus_day(all, "03-20"), {},
         {"s-2027-03-20.history is dated after today", "newest stored file"}},
        {"a boot at 1970, then a step to today",
         {{at(1970, 1, 1, 0), 0}, {at(1970, 1, 1, 0) + 1, 1}, {at(1970, 1, 1, 0) + 30, 30},
          {today, 60}},
         false, kept, plus({"clock_not_set " + kNotSet + " 2"}, removed),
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
        std::time_t wall = c.steps[0].wall;
        Mono mono = Mono() + std::chrono::hours(1000);
        const Mono start = mono;
        Told told;
        kivhost::HistoryOptions options;
        options.notice = told.notice();
        options.mono = [&] { return mono; };
        options.boot_id = "boot1";
        HistoryFiles store(dir.path("s-{date}.history"), 3, [&] { return wall; }, told.warn(),
                           std::move(options));
        for (std::size_t i = 1; i < c.steps.size(); ++i) {
            wall = c.steps[i].wall;
            mono = start + std::chrono::seconds(c.steps[i].mono_s);
            const std::string r = record(static_cast<int>(i));
            EXPECT_TRUE(store.append(r.data(), r.size()));
        }
        std::set<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir.path(""))) {
            const std::string name = e.path().filename().string();
            if (name.rfind("s-2027-", 0) == 0) left.insert(name.substr(7, 5));
        }
        EXPECT_EQ(left, c.left);
        std::vector<std::string> events = told.events, expected = c.events;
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
    struct Names : kivhost::EventSink {
        std::vector<std::string> seen;
        void on_event(const kivhost::Event& e) override {
            if (std::holds_alternative<kivhost::event::History>(e.body)) seen.push_back("history");
            if (std::holds_alternative<kivhost::event::HistoryError>(e.body)) seen.push_back("error");
        }
    } names;
    events.add(live);
    events.add(names);

    KivVDevice device;
    const std::string r = record(1);
    auto page = [&store](std::string& metrics, std::string& state) {
        const auto now = std::chrono::system_clock::now();
        kivhost::write_metrics(store.all(), now, metrics);
        kivhost::write_state_json(store.all(), now, state);
    };
    std::string metrics, state;

    host.save_history(device, r.data(), static_cast<int>(r.size()));
    ASSERT_NE(faulty, nullptr);
    faulty->writes = {{-ENOSPC}, {-ENOSPC}};
    host.save_history(device, r.data(), static_cast<int>(r.size()));
    host.save_history(device, r.data(), static_cast<int>(r.size()));
    page(metrics, state);
    EXPECT_NE(metrics.find("kivhost_history_write_errors_total{data_id=\"7\"} 2\n"), std::string::npos);
    EXPECT_NE(metrics.find("kivhost_history_last_write_timestamp_seconds{data_id=\"7\"}"), std::string::npos);
    EXPECT_NE(state.find("History is not being kept since"), std::string::npos) << state;
    EXPECT_NE(state.find(std::strerror(ENOSPC)), std::string::npos) << state;

    host.save_history(device, r.data(), static_cast<int>(r.size()));
    page(metrics, state);
    EXPECT_EQ(state.find("History is not being kept"), std::string::npos) << state;
    EXPECT_NE(metrics.find("kivhost_history_write_errors_total{data_id=\"7\"} 2\n"), std::string::npos);
    EXPECT_EQ(joined(names.seen), joined({"history", "error", "error", "history"}));
    EXPECT_EQ(read_all(dir.path("h.history")), r + r);
}

}  // namespace
