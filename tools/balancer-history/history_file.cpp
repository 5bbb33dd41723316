/*
 * Opens one history file and reads records from it by index, copying each record's bytes straight
 * into OrvexBatteryBalancer160_Data_t; the static_assert limits this to little-endian hosts. A
 * regular file keeps its descriptor open, and records are read on demand with pread. Any other
 * kind of file except a directory, such as a pipe, is read whole into bytes_ at open and served
 * from memory. HistoryFile owns the descriptor: a move hands it over and leaves -1 behind, and the
 * destructor closes it.
 */
#include "history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

// The record is the memory image of the struct on the little-endian
// controller: copied in as it lies.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "history records are little-endian");

namespace balancer_history {
namespace {

std::string errno_text(int error_number) { return std::strerror(error_number); }

constexpr std::size_t kReadChunkBytes = 64 * 1024;

}  // namespace

std::optional<HistoryFile> HistoryFile::open(const std::string& path, std::string& error) {
    HistoryFile file;
    file.path_ = path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + errno_text(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = "cannot read " + path + ": " + errno_text(errno);
        ::close(fd);
        return std::nullopt;
    }
    // Opening a directory read-only succeeds, so directories are refused here explicitly.
    if (S_ISDIR(st.st_mode)) {
        error = "cannot read " + path + ": " + errno_text(EISDIR);
        ::close(fd);
        return std::nullopt;
    }
    if (S_ISREG(st.st_mode)) {
        // Read front to back in large runs: let the kernel read ahead.
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        file.fd_ = fd;
        // size_ is the size at open; a file that shrinks later is caught by read_run.
        file.size_ = static_cast<std::uint64_t>(st.st_size);
        return file;
    }
    // A non-regular input is read to its end in 64 KiB chunks, and reads interrupted by a signal
    // are retried.
    unsigned char chunk[kReadChunkBytes];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "cannot read " + path + ": " + errno_text(errno);
            ::close(fd);
            return std::nullopt;
        }
        file.bytes_.insert(file.bytes_.end(), chunk, chunk + n);
    }
    ::close(fd);
    file.size_ = file.bytes_.size();
    return file;
}

HistoryFile::HistoryFile(HistoryFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      bytes_(std::move(other.bytes_)),
      size_(other.size_) {}

HistoryFile& HistoryFile::operator=(HistoryFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        bytes_ = std::move(other.bytes_);
        size_ = other.size_;
    }
    return *this;
}

HistoryFile::~HistoryFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool HistoryFile::read(std::uint64_t index, OrvexBatteryBalancer160_Data_t& out,
                       std::string& error) const {
    return read_run(index, 1, &out, error);
}

bool HistoryFile::read_run(std::uint64_t first, std::size_t count,
                           OrvexBatteryBalancer160_Data_t* out, std::string& error) const {
    // first >= records() is tested first so that records() - first cannot underflow, and comparing
    // count against that difference avoids overflow in first + count.
    if (first >= records() || count > records() - first) {
        error = "record " + std::to_string(first + count) + " is beyond the end of " + path_;
        return false;
    }
    const std::uint64_t offset = first * kRecordSize;
    const std::size_t bytes = count * static_cast<std::size_t>(kRecordSize);
    auto* dest = reinterpret_cast<unsigned char*>(out);
    if (fd_ < 0) {
        std::memcpy(dest, bytes_.data() + offset, bytes);
        return true;
    }
    std::size_t done = 0;
    while (done < bytes) {
        // pread may return fewer bytes than asked, so the loop resumes at the next offset. A
        // return of 0 means the file ended early, and the message names the record holding the
        // first missing byte, counting from 1.
        const ssize_t n = ::pread(fd_, dest + done, bytes - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::uint64_t at = first + done / static_cast<std::size_t>(kRecordSize);
            error = "cannot read " + path_ + " at record " + std::to_string(at + 1) + ": " +
                    (n == 0 ? std::string("the file became shorter") : errno_text(errno));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace balancer_history
