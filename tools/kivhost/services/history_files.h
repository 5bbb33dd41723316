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
#include <vector>

#include "services/history_retention.h"
#include "services/record_file.h"

namespace kivhost {

// The wall clock, injectable so a test can cross midnight without waiting.
using WallClock = std::function<std::time_t()>;

// fdatasync at most this often: a power cut loses at most the records of the
// last minute (write(2) per record already survives the runner's own end).
inline constexpr std::chrono::milliseconds kHistorySyncEveryMs{60'000};

// What the store knows of the device's records, so that it never cuts or
// appends to a file that is not this device's history, and files each
// record by its own time. Empty members: no such knowledge (every record is
// taken as the device's; a record is filed by the clock when stored).
struct RecordFormat {
    std::size_t length = 0;  // bytes of a record; 0: not known
    // Whether these bytes (a whole record, or the first bytes of one) are
    // the device's own: its data id, a time stamp that is a date.
    std::function<bool(const unsigned char* bytes, std::size_t length)> ours{};
    // When the record was taken, by its own time stamp; nullopt when it
    // carries none that reads as a date.
    std::function<std::optional<std::time_t>(const unsigned char* bytes, std::size_t length)>
        taken{};
};

struct HistoryOptions {
    MonoClock mono{};        // empty: steady_clock
    HistoryNotice notice{};  // the store's events: history, history_stored, history_error ...
    std::unique_ptr<RecordFile> file{};  // empty: a real file (FdRecordFile)
    std::chrono::milliseconds sync_every = kHistorySyncEveryMs;  // 0: every record
    RecordFormat format{};
    // Keeps the records of one boot apart from another's in the clock-not-set
    // file's name; empty: the kernel's boot id.
    std::string boot_id{};
};

// The first 8 characters of the kernel's boot id (a fresh one each boot);
// "unknown-boot" when it cannot be read.
std::string current_boot_id();

// Appends records to the pattern's file of the day a record was taken on (its
// own time stamp, else the clock when stored). A record taken while the clock
// was before the plausible range (history_clock.h) goes to the pattern with
// the clock-not-set word and the boot's id in place of the date, which
// retention never touches.
//
// A file is written only when it is a regular file reached without a
// symbolic link, its lock (flock) is free, and what it holds is this device's
// history; it is never changed otherwise. A record is stored once fdatasync
// has put it on the disk: until then it is pending, and a failed sync loses
// every record it covered (told as lost, and cut back out of the file).
class HistoryFiles {
public:
    // Opens the first file and cuts the torn tails of the history's other
    // files (told with the first record). Throws std::runtime_error, one line
    // naming the file, when it cannot be opened, is not this device's
    // history, or another runner holds it. With keep_days, the old days are
    // removed from the first record on (history_retention.h).
    HistoryFiles(std::string pattern, std::optional<int> keep_days, WallClock clock,
                 WarnLine warn, HistoryOptions options = {});
    ~HistoryFiles();
    HistoryFiles(const HistoryFiles&) = delete;
    HistoryFiles& operator=(const HistoryFiles&) = delete;

    // Appends one record whole to the file of the record's day, changing file
    // first when the day has changed, opening it again when its path was
    // removed or replaced, and cutting back a torn tail (a size that is not
    // a multiple of length) before it; then syncs when the last sync is
    // sync_every old. True when the record was written, told by a history
    // event before the history_stored (or the history_error of a failed
    // sync) that counts it; false, with a history_error, when the file is as
    // it was before.
    bool append(const void* data, std::size_t length);

    // Puts the pending records on the disk (the run's end): history_stored,
    // or a history_error for each record lost.
    void flush();

    // Records written and not yet synced.
    long pending() const { return pending_; }

    // The file being written; the one that could not be opened after a failure.
    const std::string& current_path() const { return path_; }

private:
    std::string path_for(std::time_t when) const;
    std::string clock_not_set_path() const;
    void switch_to(const std::string& path, std::time_t wall,
                   std::chrono::steady_clock::time_point mono);
    // Opens path as this device's history and locks it; why not otherwise
    // (the file is closed and left as it was).
    std::optional<std::string> open_checked(const std::string& path);
    // Why the open file does not look like this device's history.
    std::optional<std::string> not_ours(const std::string& path);
    void cut_other_torn_tails();
    bool write_whole(const void* data, std::size_t length);
    bool failed(const std::string& reason);
    void sync_pending(std::chrono::steady_clock::time_point mono);
    // Syncs the records written since the last sync once the sync span has passed.
    void sync_if_due(std::chrono::steady_clock::time_point mono);
    void tell(EventBody body);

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
    RecordFormat format_;
    std::string boot_id_;
    std::chrono::steady_clock::time_point last_sync_;
    bool retention_ran_ = false;  // once with the first record, then at each change of file
    long pending_ = 0;              // records written since the last fdatasync
    long long synced_size_ = 0;     // the open file's size at its last good sync
    bool started_ = false;           // the first record came: sinks hear events
    std::vector<EventBody> untold_;  // events from before any sink could hear them
    bool failing_ = false;   // in a run of failures (told once)
    long lost_ = 0;          // records lost in that run
    long apart_ = 0;         // records stored apart while the clock was not set
};

}  // namespace kivhost
