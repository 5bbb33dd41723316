/*
 * Implements RecordFile over one POSIX descriptor kept in fd_, which is -1 while nothing is open.
 * open checks what it opened; every other call is a thin wrapper that returns 0 or a count on
 * success and errno or -errno on failure. write, read_at and lock retry when a signal interrupts
 * them. If these are called with nothing open, they pass -1 to the system, which reports EBADF.
 */
#include "services/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kivhost {

FdRecordFile::~FdRecordFile() { close(); }

int FdRecordFile::open(const std::string& path) {
    // Closing first means that a failed open leaves nothing open.
    close();
    // O_NONBLOCK: a FIFO without a reader fails here instead of hanging the
    // device's thread; it changes nothing for a regular file.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                 0644);
    if (fd_ < 0) return errno;
    struct stat st {};
    // fstat on the descriptor checks the file that was actually opened, not whatever the name
    // points at later.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        close();
        return error;
    }
    return 0;
}

int FdRecordFile::lock() {
    int r;
    do {
        // LOCK_NB makes a second holder fail at once with EWOULDBLOCK instead of waiting.
        r = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

long long FdRecordFile::read_at(long long offset, void* data, std::size_t length) {
    ssize_t n;
    do {
        // pread does not move the file offset; with O_APPEND, writes go to the end anyway.
        n = ::pread(fd_, data, length, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    // One signed return carries both results, e.g. a bad descriptor gives -EBADF.
    return n < 0 ? -errno : static_cast<long long>(n);
}

void FdRecordFile::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a second close harmless and makes is_open report false.
    fd_ = -1;
}

long long FdRecordFile::size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -errno;
    return static_cast<long long>(st.st_size);
}

long long FdRecordFile::write(const void* data, std::size_t length) {
    ssize_t n;
    do {
        // One write call only; a short count is returned to the caller, not retried here.
        n = ::write(fd_, data, length);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : static_cast<long long>(n);
}

int FdRecordFile::truncate(long long length) {
    return ::ftruncate(fd_, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

int FdRecordFile::sync() { return ::fdatasync(fd_) == 0 ? 0 : errno; }

bool FdRecordFile::still_named(const std::string& path) {
    struct stat open_st {}, named_st {};
    // lstat, not stat, so a symbolic link now placed at path counts as a different file; any stat
    // failure gives false.
    if (::fstat(fd_, &open_st) != 0 || ::lstat(path.c_str(), &named_st) != 0) return false;
    return open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

}  // namespace kivhost
