#pragma once

// The days of a dated history ("{date}" in its name, YYYY-MM-DD) and their
// retention, which goes by the stored files as much as by the wall clock:
// nothing is removed while the clock cannot be trusted.

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/events.h"

namespace kivhost {

// Where a failure that does not stop the run is told: one line, no newline.
using WarnLine = std::function<void(const std::string&)>;
// Where the history store's events go (history_error, history_removed, ...).
using HistoryNotice = std::function<void(EventBody)>;
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr const char* kDatePlaceholder = "{date}";

// How long a doubted wall clock must hold still against the monotonic clock
// before retention takes it as right.
inline constexpr long kRetentionSteadyS = 86'400;

bool has_date_placeholder(const std::string& pattern);

// "YYYY-MM-DD" of t in the local time zone.
std::string local_day(std::time_t t);

// Every "{date}" of the pattern becomes day.
std::string dated_path(const std::string& pattern, const std::string& day);

// Days from 1970-01-01 of a "YYYY-MM-DD" that is a real calendar date;
// nullopt for anything else.
std::optional<long> day_number(const std::string& day);

struct DatedFile {
    std::string path;
    long day = 0;  // day_number of its date
    bool empty = false;  // holds no record
};

// The regular files of the pattern's directory whose names are the pattern
// with a valid date in place of its (first) "{date}" (a second one reads as
// today). A directory that cannot be listed is told through warn.
std::vector<DatedFile> dated_history_files(const std::string& pattern, const std::string& today,
                                           const WarnLine& warn);

// Removes the pattern's dated files more than keep_days days before today;
// nothing else. Each removal goes to removed; a file that cannot be removed
// is told through warn. Returns how many were removed. Trusts today: the
// caller judges the clock (HistoryRetention).
int remove_old_history(const std::string& pattern, const std::string& today, int keep_days,
                       const WarnLine& warn,
                       const std::function<void(const std::string&)>& removed = nullptr);

// Retention of one dated history, run at start and at each change of day.
// The wall clock is doubted, and nothing removed, while it is
//  - outside the plausible range (history_clock.h: before the release, or
//    decades after it);
//  - more than a day away from where the monotonic clock puts it since the
//    last check it passed (a step), until it comes back or has held still
//    against the monotonic clock for kRetentionSteadyS (an NTP correction
//    after a boot from a saved clock is then taken as right);
//  - before any check has passed, more than keep_days after the newest file
//    found at start, so that every stored day would go (a clock wrong since
//    boot), until it has been steady for kRetentionSteadyS.
// Holding and resuming are each a history_retention event and a line. A
// file dated after today is kept and named once in a warning; a clock that
// went back removes less, never more, so such a file holds nothing.
class HistoryRetention {
public:
    // Reads the stored days as they are before the run adds to them.
    HistoryRetention(std::string pattern, int keep_days, std::time_t wall, WarnLine warn,
                     HistoryNotice notice);

    void run(std::time_t wall, std::chrono::steady_clock::time_point mono);

private:
    // Why the clock is doubted now; nullopt when it is trusted.
    std::optional<std::string> doubt(std::time_t wall, std::chrono::steady_clock::time_point mono,
                                     long today, const std::vector<DatedFile>& files);

    std::string pattern_;
    int keep_days_;
    WarnLine warn_;
    HistoryNotice notice_;
    std::optional<long> newest_at_start_;  // day of the newest plausible file before the run
    struct Check {
        std::time_t wall;
        std::chrono::steady_clock::time_point mono;
    };
    std::optional<Check> trusted_;  // the last check the clock passed
    std::optional<long> offset_;    // wall minus monotonic at the last run, s
    std::chrono::steady_clock::time_point steady_since_{};  // since the last step seen
    bool steady_known_ = false;
    bool held_ = false;             // the last check doubted the clock (told once)
    std::set<std::string> future_told_;
};

}  // namespace kivhost
