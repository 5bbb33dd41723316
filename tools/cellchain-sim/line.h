#pragma once

#include <string>

namespace cellchain {

// The line the chain answers on: the master side of a pseudo-terminal (with
// its slave side held open, so the line stays up between clients) or a
// serial device.
class Line {
public:
    Line() = default;
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Opens a new pseudo-terminal; with a link, also makes that path a
    // symbolic link to it (replacing a link left by an earlier run).
    void open_pty(const std::string& link);
    // Opens a serial device at a standard rate (8 data bits, 1 stop bit).
    void open_serial(const std::string& device, int baud, char parity);

    int fd() const { return fd_; }
    const std::string& pty_name() const { return pty_name_; }

private:
    static void make_raw(int fd, const char* what);
    void set_nonblocking();

    int fd_ = -1;
    int held_slave_ = -1;
    std::string pty_name_;
    std::string link_;
};

}  // namespace cellchain
