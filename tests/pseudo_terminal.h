#pragma once

// The master side of a pseudo-terminal, with the test playing the far end of
// a serial line; the code under test opens the slave side (path()) as it
// would a serial port.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "modbus/rtu.h"

namespace fakes {

class Pty {
public:
    Pty() {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ >= 0 && grantpt(fd_) == 0 && unlockpt(fd_) == 0) path_ = ptsname(fd_);
        // Raw, so that the bytes written here reach the other side unchanged
        // whatever the opener sets: no line editing, no CR/LF translation.
        termios t{};
        if (tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~Pty() {
        if (fd_ >= 0) close(fd_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& path() const { return path_; }

    // What came from the other side once `count` bytes have, or `wait` has
    // passed (then fewer, possibly none).
    kiv::rtu::Frame read_bytes(std::size_t count, std::chrono::milliseconds wait) {
        kiv::rtu::Frame f;
        const auto until = std::chrono::steady_clock::now() + wait;
        while (f.size() < count && std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t b[64];
            const ssize_t n = read(fd_, b, std::min(sizeof b, count - f.size()));
            if (n > 0) f.insert(f.end(), b, b + n);
        }
        return f;
    }
    // The next request frame, or what came of it after `wait`.
    kiv::rtu::Frame read_request(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        return read_bytes(kiv::rtu::kRequestBytes, wait);
    }

    void write_bytes(const kiv::rtu::Frame& f) {
        ASSERT_EQ(write(fd_, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    }

    // Waits until `bytes` bytes wait unread on the slave side, as a second
    // descriptor of that side sees them; false after `wait`.
    bool pending_on_slave_side(int bytes, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const int fd = open(path_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return false;
        const auto until = std::chrono::steady_clock::now() + wait;
        int have = 0;
        while ((ioctl(fd, FIONREAD, &have) != 0 || have < bytes) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        close(fd);
        return have >= bytes;
    }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace fakes
