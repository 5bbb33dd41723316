/*
 * Owns the descriptor the chain answers on. open_pty creates a pseudo-terminal master, opens its
 * slave end, puts both in raw mode, makes the master non-blocking and optionally links a path to
 * it. open_serial configures a device for raw 8-bit data at a standard rate. The destructor
 * removes the link only if it still names this terminal, then closes whichever descriptors were
 * opened, including after a failure part way through opening.
 */
#include "line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "modbus/serial_line.h"
#include "system_error.h"

namespace cellchain {

Line::~Line() {
    if (!link_.empty()) {
        // Remove the link only while it still points at this terminal.
        char target[256] = {};
        // readlink does not terminate the string, so n gives the length; one byte is kept spare.
        const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == pty_name_) {
            unlink(link_.c_str());
        }
    }
    if (held_slave_ >= 0) close(held_slave_);
    if (fd_ >= 0) close(fd_);
}

void Line::open_pty(const std::string& link) {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd_ < 0) fail_errno("posix_openpt");
    if (grantpt(fd_) != 0) fail_errno("grantpt");
    if (unlockpt(fd_) != 0) fail_errno("unlockpt");
    char name[128] = {};
    if (ptsname_r(fd_, name, sizeof name) != 0) fail_errno("ptsname");
    pty_name_ = name;
    held_slave_ = open(name, O_RDWR | O_NOCTTY);
    if (held_slave_ < 0) fail_errno("cannot open " + pty_name_);
    make_raw(held_slave_, "pty slave");
    make_raw(fd_, "pty master");
    set_nonblocking();
    if (!link.empty()) {
        struct stat st {};
        // lstat rather than stat, so that a dangling link left by an earlier run is still found
        // and replaced.
        if (lstat(link.c_str(), &st) == 0) {
            // A link left by an earlier run is replaced; anything else is not ours.
            if (!S_ISLNK(st.st_mode)) {
                throw std::runtime_error(link + " exists and is not a symbolic link");
            }
            if (unlink(link.c_str()) != 0) fail_errno("cannot replace " + link);
        }
        if (symlink(name, link.c_str()) != 0) fail_errno("cannot link " + link);
        link_ = link;
    }
}

void Line::open_serial(const std::string& device, int baud, char parity) {
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) fail_errno("cannot open " + device);
    termios t{};
    if (tcgetattr(fd_, &t) != 0) fail_errno("tcgetattr " + device);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // Stop bits and parity are cleared first: 'E' then sets PARENB alone for even parity, 'O' adds
    // PARODD, and 'N' leaves none.
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | PARODD);
    if (parity != 'N') t.c_cflag |= PARENB;
    if (parity == 'O') t.c_cflag |= PARODD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    const auto speed = kiv::rtu::termios_speed(baud);
    if (!speed) throw std::runtime_error("baud rate " + std::to_string(baud) + " is not a standard rate");
    if (cfsetispeed(&t, *speed) != 0 || cfsetospeed(&t, *speed) != 0) fail_errno("baud rate");
    if (tcsetattr(fd_, TCSANOW, &t) != 0) fail_errno("tcsetattr " + device);
    // Discards anything queued in either direction before these settings applied.
    tcflush(fd_, TCIOFLUSH);
}

void Line::make_raw(int fd, const char* what) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) fail_errno(std::string("tcgetattr ") + what);
    cfmakeraw(&t);
    if (tcsetattr(fd, TCSANOW, &t) != 0) fail_errno(std::string("tcsetattr ") + what);
}

void Line::set_nonblocking() {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) fail_errno("fcntl");
}

}  // namespace cellchain
