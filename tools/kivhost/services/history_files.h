#pragma once

// The history store's files: one file, or one a local day when the name holds
// "{date}" (YYYY-MM-DD), with the days older than a retention removed.

#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace kivhost {

// The wall clock, injectable so a test can cross midnight without waiting.
using WallClock = std::function<std::time_t()>;
// Where a failure that does not stop the run is told: one line, no newline.
using WarnLine = std::function<void(const std::string&)>;

inline constexpr const char* kDatePlaceholder = "{date}";

bool has_date_placeholder(const std::string& pattern);

// "YYYY-MM-DD" of t in the local time zone.
std::string local_day(std::time_t t);

// Every "{date}" of the pattern becomes day.
std::string dated_path(const std::string& pattern, const std::string& day);

// Days from 1970-01-01 of a "YYYY-MM-DD" that is a real calendar date;
// nullopt for anything else.
std::optional<long> day_number(const std::string& day);

// Removes the files of the pattern's directory whose names are the pattern
// with a valid date in place of its (first) "{date}" and whose date is more
// than keep_days days before today; nothing else. A file that cannot be
// removed is told through warn. Returns how many were removed.
int remove_old_history(const std::string& pattern, const std::string& today, int keep_days,
                       const WarnLine& warn);

// Appends records to the pattern's file of the day a record is stored on.
class HistoryFiles {
public:
    // Opens today's file and, with keep_days, removes the old ones. Throws
    // std::runtime_error when that first file cannot be opened.
    HistoryFiles(std::string pattern, std::optional<int> keep_days, WallClock clock,
                 WarnLine warn);
    ~HistoryFiles();
    HistoryFiles(const HistoryFiles&) = delete;
    HistoryFiles& operator=(const HistoryFiles&) = delete;

    // Writes one record whole to the file of the clock's day, changing file
    // first when the day has changed. A file that cannot be opened later is
    // told once and its records are lost until one can.
    void append(const void* data, std::size_t length);

    // The file being written; empty when none is open.
    const std::string& current_path() const { return path_; }

private:
    bool open(const std::string& day);

    std::string pattern_;
    std::optional<int> keep_days_;
    WallClock clock_;
    WarnLine warn_;
    bool dated_;
    std::string day_;   // the day of the open file ("" without {date})
    std::string path_;  // the file open, or the one that could not be opened
    std::FILE* file_ = nullptr;
    bool told_ = false;  // the open failure of path_ was told
};

}  // namespace kivhost
