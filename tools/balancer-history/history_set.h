#pragma once

// Several history files read as one history: a run's files after rotation
// (string1-2026-12-*.history), in time order. The files are ordered by the
// update time of their first record (the first valid one); records within a
// file stay as stored. Files that overlap in time are not merged: each file's
// records follow the previous file's. Each file's part of a record at its end
// (a file still being written) is counted, never read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "balancer/record.h"
#include "history_file.h"

namespace balancer_history {

struct HistoryPart {
    std::string path;
    std::uint64_t size_bytes = 0;
    std::uint64_t records = 0;         // whole records when the file was opened
    std::uint64_t leftover_bytes = 0;  // after the last whole record
    // local_seconds of the first and the last record with a valid update time
    // (looked for among the first and last few records).
    std::optional<std::int64_t> first_time;
    std::optional<std::int64_t> last_time;
    // A pipe's bytes, read once when opened; regular files are opened again
    // when their turn comes, so that a year of daily files does not hold a
    // descriptor each.
    std::shared_ptr<const HistoryFile> held;
};

// local_seconds of the record's update time, if it is a calendar time.
std::optional<std::int64_t> record_time(const OrvexBatteryBalancer160_Data_t& record);

class HistorySet {
public:
    // Opens every file and orders them. On failure (a file cannot be opened
    // or read) returns nothing and sets `error` to one line naming the file.
    static std::optional<HistorySet> open(const std::vector<std::string>& paths,
                                          std::string& error);

    // In history order: by first update time; files without a valid time
    // last, in the order given.
    const std::vector<HistoryPart>& parts() const { return parts_; }
    std::uint64_t records() const { return records_; }
    // The earliest first and the latest last update time over the files.
    std::optional<std::int64_t> first_time() const { return first_time_; }
    std::optional<std::int64_t> last_time() const { return last_time_; }

private:
    std::vector<HistoryPart> parts_;
    std::uint64_t records_ = 0;
    std::optional<std::int64_t> first_time_;
    std::optional<std::int64_t> last_time_;
};

// The records of a set, one after another, read in large runs into one
// buffer that is reused: no allocation per record. A history is one
// string's: a record whose data id is not the first record's (two runners
// that wrote one file, files of two strings given together) ends the stream
// with an error naming both ids and where each was found.
class RecordStream {
public:
    explicit RecordStream(const HistorySet& set);

    // The next record, valid until the following call; nullptr at the end or
    // on a read error (then error() says what).
    const OrvexBatteryBalancer160_Data_t* next() {
        if (position_ < filled_) return &buffer_[position_++];
        return refill();
    }
    const std::string& error() const { return error_; }
    // The last record next() gave, if any (a copy, valid after the end).
    const std::optional<OrvexBatteryBalancer160_Data_t>& last() {
        if (filled_ > 0) last_ = buffer_[position_ - 1];
        return last_;
    }

private:
    const OrvexBatteryBalancer160_Data_t* refill();

    const HistorySet& set_;
    std::vector<OrvexBatteryBalancer160_Data_t> buffer_;
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    std::size_t part_ = 0;            // the part being read
    std::uint64_t part_record_ = 0;   // its next record
    std::shared_ptr<const HistoryFile> file_;
    std::string error_;
    std::optional<OrvexBatteryBalancer160_Data_t> last_;
    std::optional<std::uint32_t> data_id_;  // the first record's
    std::string data_id_where_;             // "FILE record N"
};

}  // namespace balancer_history
