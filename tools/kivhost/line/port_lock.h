#pragma once

// One master per serial line. Two masters on one RS-485 line talk over each
// other and garble each other's answers, so whoever opens a port for Modbus
// (the runner, the scan) takes it for its own use first:
//
// - flock(LOCK_EX | LOCK_NB) on a descriptor of the device, which every such
//   program takes; the kernel drops it with the last descriptor, so a killed
//   master leaves no stale lock behind, and it holds whatever name the port
//   was opened by (/dev/serial/by-id/..., /dev/ttyUSB0, a simulator's link);
// - TIOCEXCL once the line is set up, so that any other program without
//   CAP_SYS_ADMIN gets EBUSY when it opens the terminal, whether it knows of
//   the lock or not. The flag outlives its setter for as long as the
//   terminal is open anywhere (a pseudo-terminal's other side, held by a
//   simulator), so a small guard process, forked with it, clears it when the
//   master ends however it ends (SIGKILL included).
//
// A terminal that refuses to open (EBUSY) is only "in use by another master"
// when a live process holds its lock; without one, the flag is a leftover
// (or another program's): the port is tried again rather than given up.

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace kivhost {

// Which device file a port opened: the device number it stands for and the
// file itself. A re-created pseudo-terminal or a re-enumerated adapter behind
// the same name differs in one of them.
struct DeviceIdentity {
    dev_t rdev = 0;  // the character device (major:minor)
    dev_t dev = 0;   // the file system the device file is on ...
    ino_t ino = 0;   // ... and its inode

    bool operator==(const DeviceIdentity& o) const {
        return rdev == o.rdev && dev == o.dev && ino == o.ino;
    }
    bool operator!=(const DeviceIdentity& o) const { return !(*this == o); }

    // "136:3" (the device numbers) and the inode as "inode 6".
    std::string device_numbers() const;
};

// The port is held by another master. The message names the port, and the
// holder's process id when /proc/locks tells it.
class PortBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The terminal is held for exclusive use, but no live process holds its
// lock: a master that ended without letting it go, or a program that knows
// nothing of the lock. It may clear; the port is worth trying again.
class PortLeftExclusive : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A guard that ended on its own while its master lived, and the one started
// in its place.
struct GuardReplaced {
    std::string port;
    pid_t dead = -1;
    // -1 when none could be started: the flag is then cleared only by the
    // master's own ordinary end.
    pid_t started = -1;
};

class PortLock {
public:
    // Opens `port` and takes its lock. Throws PortBusy when another master
    // holds it, PortLeftExclusive when it is exclusive with no live holder of
    // the lock, std::runtime_error "cannot open serial port PORT: REASON"
    // when it cannot be opened at all. Nothing about the line is changed.
    explicit PortLock(const std::string& port);
    ~PortLock();  // lets others open the terminal again, then drops the lock
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // Sets TIOCEXCL and starts its guard. Called once the master's own
    // descriptor of the line is open, since from then on the terminal cannot
    // be opened again.
    void make_exclusive();

    // When the guard has died (killed on its own), starts another and says
    // so, once; nullopt while the guard lives or there is none.
    std::optional<GuardReplaced> replace_dead_guard();
    // The guard's process id; -1 without one.
    pid_t guard() const { return guard_; }

    const DeviceIdentity& identity() const { return identity_; }
    const std::string& port() const { return port_; }

private:
    void start_guard();

    std::string port_;
    int fd_ = -1;
    bool exclusive_ = false;
    DeviceIdentity identity_;
    pid_t guard_ = -1;      // the guard process, while the flag is set
    int guard_pipe_ = -1;   // its end of file tells the guard this process is gone
};

// Whether process `pid` is alive (it may belong to another user).
bool process_alive(pid_t pid);

// The process holding a flock on the file `port` names, from /proc/locks;
// nullopt when none does or it cannot be told.
std::optional<pid_t> lock_holder(const std::string& port);

// The one-line reason for a port held by another master.
std::string port_busy_message(const std::string& port);

}  // namespace kivhost
