#pragma once

// The file a history is appended to, as a small interface: the store over a
// real file descriptor in the runner, and a test's fake that fails on demand.
// Every call says what went wrong as an errno value, so the store can tell it.

#include <cstddef>
#include <memory>
#include <string>

namespace kivhost {

class RecordFile {
public:
    virtual ~RecordFile() = default;

    // Opens path for appending and reading, creating it; closes the file
    // open before. Never through a symbolic link (ELOOP), and only a regular
    // file (EINVAL for anything else). Returns 0 or the errno of the failure
    // (nothing is open then).
    virtual int open(const std::string& path) = 0;
    // Takes the open file's lock (flock, exclusive, without waiting): 0, or
    // EWOULDBLOCK while another open file holds it.
    virtual int lock() = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;

    // The open file's size in bytes, or -errno.
    virtual long long size() = 0;
    // One write at the end of the file: the bytes written (possibly fewer
    // than asked), or -errno.
    virtual long long write(const void* data, std::size_t length) = 0;
    // Reads up to length bytes at offset: the bytes read, or -errno.
    virtual long long read_at(long long offset, void* data, std::size_t length) = 0;
    // Cuts the open file to length bytes: 0 or errno.
    virtual int truncate(long long length) = 0;
    // Puts the file's data on the disk (fdatasync): 0 or errno.
    virtual int sync() = 0;
    // Whether path still names the open file (the same device and inode),
    // false once it was removed or replaced.
    virtual bool still_named(const std::string& path) = 0;
};

// Over a file descriptor opened with O_APPEND | O_NOFOLLOW.
class FdRecordFile : public RecordFile {
public:
    FdRecordFile() = default;
    ~FdRecordFile() override;
    FdRecordFile(const FdRecordFile&) = delete;
    FdRecordFile& operator=(const FdRecordFile&) = delete;

    int open(const std::string& path) override;
    int lock() override;
    void close() override;
    bool is_open() const override { return fd_ >= 0; }
    long long size() override;
    long long write(const void* data, std::size_t length) override;
    long long read_at(long long offset, void* data, std::size_t length) override;
    int truncate(long long length) override;
    int sync() override;
    bool still_named(const std::string& path) override;

private:
    int fd_ = -1;
};

}  // namespace kivhost
