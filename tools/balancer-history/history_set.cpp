/*
 * Opens a list of history files as one ordered set and streams their records through one reused
 * buffer. HistorySet::open reads each file's size, whole-record count and leftover bytes, and
 * probes its first and last valid update times. It keeps only non-regular files open in `held`,
 * then stable-sorts the parts by first time and takes the set's earliest and latest times.
 * RecordStream walks the parts in that order, reopening regular files by path, and reads runs of
 * up to kStreamRecords. It checks every record's data id against the first one seen; next() serves
 * from the buffer and calls refill() when it runs dry.
 */
#include "history_set.h"

#include <algorithm>

#include "calendar.h"

namespace balancer_history {
namespace {

// About 3 MB a read: large enough for the disk, small enough for the cache.
constexpr std::size_t kStreamRecords = 2048;
// How far from each end of a file a valid update time is looked for.
constexpr std::uint64_t kTimeProbeRecords = 64;

// Scans forward from record 0 until a record yields a time, and backward from the last record the
// same way, each at most kTimeProbeRecords deep. With n = 10 both scans may cover all 10 records;
// with n = 0 probe is 0 and both times stay empty. A failed read returns false with `error` set by
// the read.
bool probe_times(const HistoryFile& file, HistoryPart& part, std::string& error) {
    OrvexBatteryBalancer160_Data_t record{};
    const std::uint64_t n = file.records();
    const std::uint64_t probe = std::min(n, kTimeProbeRecords);
    for (std::uint64_t i = 0; i < probe && !part.first_time; ++i) {
        if (!file.read(i, record, error)) return false;
        part.first_time = record_time(record);
    }
    for (std::uint64_t i = 0; i < probe && !part.last_time; ++i) {
        // i < probe <= n, so n - 1 - i stays in range; i = 0 is the file's last whole record.
        if (!file.read(n - 1 - i, record, error)) return false;
        part.last_time = record_time(record);
    }
    return true;
}

}  // namespace

std::optional<std::int64_t> record_time(const OrvexBatteryBalancer160_Data_t& record) {
    return local_seconds(record.update_time);
}

std::optional<HistorySet> HistorySet::open(const std::vector<std::string>& paths,
                                           std::string& error) {
    HistorySet set;
    for (const std::string& path : paths) {
        // Any file that fails ends the whole open; the parts gathered so far are dropped.
        std::optional<HistoryFile> file = HistoryFile::open(path, error);
        if (!file) return std::nullopt;
        HistoryPart part;
        part.path = path;
        part.size_bytes = file->size_bytes();
        part.records = file->records();
        part.leftover_bytes = file->leftover_bytes();
        if (!probe_times(*file, part, error)) return std::nullopt;
        // A regular file is closed when `file` leaves scope at the end of this iteration;
        // RecordStream opens it again by path.
        if (!file->regular()) part.held = std::make_shared<HistoryFile>(std::move(*file));
        set.records_ += part.records;
        set.parts_.push_back(std::move(part));
    }
    // Timed parts come before untimed ones and ascend by first time. Two untimed parts compare
    // false both ways, so the stable sort keeps their given order: first times 300, none, 100 give
    // 100, 300, none.
    std::stable_sort(set.parts_.begin(), set.parts_.end(),
                     [](const HistoryPart& a, const HistoryPart& b) {
                         if (!b.first_time) return a.first_time.has_value();
                         return a.first_time && *a.first_time < *b.first_time;
                     });
    // last_time needs the full scan even after sorting, because a file that starts earlier may end
    // later than the files after it.
    for (const HistoryPart& part : set.parts_) {
        if (part.first_time && (!set.first_time_ || *part.first_time < *set.first_time_)) {
            set.first_time_ = part.first_time;
        }
        if (part.last_time && (!set.last_time_ || *part.last_time > *set.last_time_)) {
            set.last_time_ = part.last_time;
        }
    }
    return set;
}

// The buffer is sized once; refill() never reads more than buffer_.size() records into it.
RecordStream::RecordStream(const HistorySet& set) : set_(set), buffer_(kStreamRecords) {}

const OrvexBatteryBalancer160_Data_t* RecordStream::refill() {
    // The previous run's final record is saved before the buffer is reused, so last() still
    // answers once filled_ drops to 0 at the end.
    if (filled_ > 0) last_ = buffer_[filled_ - 1];
    position_ = filled_ = 0;
    // Once an error is set, every later call ends the stream at once.
    if (!error_.empty()) return nullptr;
    const std::vector<HistoryPart>& parts = set_.parts();
    while (part_ < parts.size()) {
        const HistoryPart& part = parts[part_];
        // A finished part, or one with 0 records, releases its file and moves on; an empty part is
        // never opened again.
        if (part_record_ >= part.records) {
            file_.reset();
            ++part_;
            part_record_ = 0;
            continue;
        }
        if (!file_) {
            if (part.held) {
                file_ = part.held;
            } else {
                std::optional<HistoryFile> file = HistoryFile::open(part.path, error_);
                if (!file) return nullptr;
                // Only the records counted at open are read, so growth since then is ignored; a
                // shorter file cannot supply them.
                if (file->records() < part.records) {
                    error_ = "cannot read " + part.path + ": the file became shorter";
                    return nullptr;
                }
                file_ = std::make_shared<HistoryFile>(std::move(*file));
            }
        }
        // Runs are capped by the buffer and by what is left of the part: 5000 records are read as
        // 2048, 2048 and 904.
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer_.size(), part.records - part_record_));
        if (!file_->read_run(part_record_, count, buffer_.data(), error_)) return nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t id = buffer_[i].data_id;
            // Record numbers in messages count from 1 within their own file.
            const std::string where = part.path + " record " + std::to_string(part_record_ + i + 1);
            if (!data_id_) {
                data_id_ = id;
                data_id_where_ = where;
            } else if (id != *data_id_) {
                error_ = "records of two strings in one history: data id " +
                         std::to_string(*data_id_) + " (" + data_id_where_ + ") and data id " +
                         std::to_string(id) + " (" + where +
                         "); read each string's files apart";
                return nullptr;
            }
        }
        part_record_ += count;
        filled_ = count;
        // buffer_[0] is handed out by this call, so the next call to next() starts at 1.
        position_ = 1;
        return &buffer_[0];
    }
    // All parts read: end of stream with error() empty.
    return nullptr;
}

}  // namespace balancer_history
