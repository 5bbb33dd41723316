#include "line/port_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kivhost {

std::string DeviceIdentity::device_numbers() const {
    return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

std::optional<pid_t> lock_holder(const std::string& port) {
    struct stat st {};
    if (stat(port.c_str(), &st) != 0) return std::nullopt;
    std::ifstream locks("/proc/locks");
    std::string line;
    // "3: FLOCK  ADVISORY  WRITE 1234 00:19:6 0 EOF"; the device of the file
    // system in hexadecimal, the inode in decimal. Waiters are "3: -> FLOCK ...".
    while (std::getline(locks, line)) {
        char kind[16] = {}, mode[16] = {}, access[16] = {};
        int pid = 0;
        unsigned int dev_major = 0, dev_minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %d %x:%x:%lu", kind, mode, access, &pid,
                        &dev_major, &dev_minor, &inode) != 7) {
            continue;
        }
        if (std::strcmp(kind, "FLOCK") != 0) continue;
        if (dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) && inode == st.st_ino) {
            return static_cast<pid_t>(pid);
        }
    }
    return std::nullopt;
}

std::string port_busy_message(const std::string& port) {
    const auto pid = lock_holder(port);
    if (pid) {
        return "serial port " + port + " is in use by another master (process " +
               std::to_string(*pid) + ")";
    }
    return "serial port " + port + " is in use by another program (held for exclusive use)";
}

PortLock::PortLock(const std::string& port) : port_(port) {
    fd_ = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        // EBUSY: another program has set TIOCEXCL on the terminal.
        if (error == EBUSY) throw PortBusy(port_busy_message(port));
        throw std::runtime_error("cannot open serial port " + port + ": " + std::strerror(error));
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK) throw PortBusy(port_busy_message(port));
        throw std::runtime_error("cannot lock serial port " + port + ": " + std::strerror(error));
    }
    struct stat st {};
    if (fstat(fd_, &st) == 0) identity_ = DeviceIdentity{st.st_rdev, st.st_dev, st.st_ino};
}

PortLock::~PortLock() {
    if (fd_ < 0) return;
    // The flag lives as long as the terminal is open anywhere (a simulator
    // holds its side open): cleared here, the next master can open it.
    if (exclusive_) ioctl(fd_, TIOCNXCL);
    close(fd_);  // drops the lock
}

void PortLock::make_exclusive() {
    // Not a terminal (a test's plain file): nothing to make exclusive.
    exclusive_ = ioctl(fd_, TIOCEXCL) == 0;
}

}  // namespace kivhost
