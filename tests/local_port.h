#pragma once

// Ports on 127.0.0.1 that a test holds for as long as it needs them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace fakes {

// A TCP socket bound to 127.0.0.1 on a port the kernel picks, not listening
// yet: its descriptor (closed on exec), the port in `port`. Throws when no
// port can be had.
inline int bind_local_port(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("bind_local_port: no socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind_local_port: cannot bind 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// A port on 127.0.0.1 where nothing listens: bound and held, never listened
// on, so connections to it are refused for as long as the object lives and
// no other process can start listening there.
class RefusingLocalPort {
public:
    RefusingLocalPort() : fd_(bind_local_port(port_)) {}
    ~RefusingLocalPort() { ::close(fd_); }
    RefusingLocalPort(const RefusingLocalPort&) = delete;
    RefusingLocalPort& operator=(const RefusingLocalPort&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_ = 0;
    int fd_ = -1;
};

}  // namespace fakes
