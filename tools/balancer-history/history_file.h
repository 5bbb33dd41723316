#pragma once

// A history file as `kivhost --history` writes it: whole 1461-byte records,
// one after another, nothing else. A file cut short (a run stopped mid-write,
// a copy cut off) ends in a part of a record, which is counted, never read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "balancer/record.h"

namespace balancer_history {

class HistoryFile {
public:
    // Opens `path` for reading. Regular files are read record by record where
    // they lie; anything else (a pipe, /dev/stdin) is read whole first. On
    // failure returns nothing and sets `error` to one line naming the file.
    static std::optional<HistoryFile> open(const std::string& path, std::string& error);

    HistoryFile(HistoryFile&& other) noexcept;
    HistoryFile& operator=(HistoryFile&& other) noexcept;
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;
    ~HistoryFile();

    const std::string& path() const { return path_; }
    std::uint64_t size_bytes() const { return size_; }
    std::uint64_t records() const { return size_ / kRecordSize; }
    // Bytes after the last whole record.
    std::uint64_t leftover_bytes() const { return size_ % kRecordSize; }
    // A regular file, read where it lies (not held in memory).
    bool regular() const { return fd_ >= 0; }

    // Reads record `index` (below records()) into `out`. Returns false and
    // sets `error` if the file could not be read there (it shrank, an I/O
    // error).
    bool read(std::uint64_t index, OrvexBatteryBalancer160_Data_t& out, std::string& error) const;
    // Reads records `first` .. `first + count - 1` (all below records()) into
    // `out` in one go; false and `error` as read().
    bool read_run(std::uint64_t first, std::size_t count, OrvexBatteryBalancer160_Data_t* out,
                  std::string& error) const;

private:
    HistoryFile() = default;

    std::string path_;
    int fd_ = -1;                      // a regular file, read in place
    std::vector<unsigned char> bytes_; // or its whole contents
    std::uint64_t size_ = 0;
};

}  // namespace balancer_history
