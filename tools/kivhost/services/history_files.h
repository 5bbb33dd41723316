#pragma once

// The history store's files: one file, or one a local day when the name holds
// "{date}" (YYYY-MM-DD), with the days older than a retention removed
// (history_retention.h). Records are appended whole or not at all, every
// failure is told, and writing resumes by itself when it can.

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "services/history_retention.h"
#include "services/record_file.h"

namespace kivhost {

// The wall clock, injectable so a test can cross midnight without waiting.
using WallClock = std::function<std::time_t()>;

// fdatasync at most this often: a power cut loses at most the records of the
// last minute (write(2) per record already survives the runner's own end).
inline constexpr std::chrono::milliseconds kHistorySyncEveryMs{60'000};

struct HistoryOptions {
    MonoClock mono{};        // empty: steady_clock
    HistoryNotice notice{};  // history_error, history_removed, history_clock_not_set
    std::unique_ptr<RecordFile> file{};  // empty: a real file (FdRecordFile)
    std::chrono::milliseconds sync_every = kHistorySyncEveryMs;  // 0: every record
};

// Appends records to the pattern's file of the day a record is stored on.
// A record stored while the clock is before the plausible range
// (history_clock.h) goes to the pattern with the clock-not-set word in place
// of the date, which retention never touches.
class HistoryFiles {
public:
    // Opens the first file. Throws std::runtime_error when it cannot be
    // opened. With keep_days, the old days are removed from the first record
    // on (history_retention.h).
    HistoryFiles(std::string pattern, std::optional<int> keep_days, WallClock clock,
                 WarnLine warn, HistoryOptions options = {});
    ~HistoryFiles();
    HistoryFiles(const HistoryFiles&) = delete;
    HistoryFiles& operator=(const HistoryFiles&) = delete;

    // Appends one record whole to the file of the clock's day, changing file
    // first when the day has changed, opening it again when its path was
    // removed or replaced, and cutting back a torn tail (a size that is not
    // a multiple of length) before it. True when the record was written;
    // false, with a history_error, when the file is as it was before.
    bool append(const void* data, std::size_t length);

    // The file being written; the one that could not be opened after a failure.
    const std::string& current_path() const { return path_; }

private:
    std::string path_for(std::time_t wall) const;
    void switch_to(const std::string& path, std::time_t wall,
                   std::chrono::steady_clock::time_point mono);
    bool write_whole(const void* data, std::size_t length);
    bool failed(const std::string& reason);
    void sync_now();

    std::string pattern_;
    WallClock clock_;
    WarnLine warn_;
    MonoClock mono_;
    HistoryNotice notice_;
    std::unique_ptr<RecordFile> file_;
    std::chrono::milliseconds sync_every_;
    bool dated_;
    std::optional<HistoryRetention> retention_;
    std::string path_;
    std::chrono::steady_clock::time_point last_sync_;
    bool retention_ran_ = false;  // once with the first record, then at each change of file
    bool unsynced_ = false;  // records written since the last fdatasync
    bool failing_ = false;   // in a run of failures (told once)
    long lost_ = 0;          // records lost in that run
    long apart_ = 0;         // records stored apart while the clock was not set
};

}  // namespace kivhost
