/*
 * Creates the server's listening socket, trying each address the host name resolves to, and
 * reports the port actually bound. It raises the process's descriptor soft limit so the connection
 * cap fits beside the runner's own files. It accepts each client with its socket options set and
 * renders the client's address as text.
 */
#include "web/server/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kivhost::web {

// Resolves with AI_PASSIVE and tries each result in turn; the first that both binds and listens is
// kept, and `why` holds the reason the last one failed.
Listener bind_listener(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const std::string where = host + ":" + service;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        throw std::runtime_error("cannot listen on " + where + ": not an address");
    }
    Listener out;
    std::string why = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const int one = 1;
        // SO_REUSEADDR lets a restarted server bind a port whose old connections are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
            out.fd = fd;
            break;
        }
        why = std::strerror(errno);
        close(fd);
    }
    freeaddrinfo(found);
    if (out.fd < 0) throw std::runtime_error("cannot listen on " + where + ": " + why);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // Reading the address back gives the port the kernel chose when port 0 was asked for.
    getsockname(out.fd, reinterpret_cast<sockaddr*>(&bound), &len);
    out.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return out;
}

void fit_file_limit(int max_connections) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    // For example, max_connections 1000 needs a limit of 1000 + 256 = 1256 descriptors.
    const rlim_t need = static_cast<rlim_t>(max_connections) + kOwnFiles;
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= need) return;
    // An unprivileged process cannot raise its soft limit past the hard limit, so a hard limit
    // below the need fails here.
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < need) {
        throw std::runtime_error(
            "max_connections " + std::to_string(max_connections) + " is more than this process may open: " +
            "its descriptor limit is " + std::to_string(r.rlim_max) + ", of which " +
            std::to_string(kOwnFiles) + " are kept for the runner's own files (raise LimitNOFILE, or lower max_connections)");
    }
    // Only the soft limit is raised; the hard limit is left as it was.
    r.rlim_cur = need;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
        throw std::runtime_error("cannot raise the descriptor limit for max_connections " +
                                 std::to_string(max_connections) + ": " + std::strerror(errno));
    }
}

int accept_client(int listen_fd, std::string& peer) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return fd;
    const int one = 1;
    // Disabling Nagle sends each answer's last small segment at once instead of waiting for an
    // acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int send_buffer = kSendBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    // For an address family other than IPv4 or IPv6, the peer is left empty.
    char text[INET6_ADDRSTRLEN] = "";
    if (from.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    } else if (from.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr;
        // For an IPv4-mapped address the IPv4 address is its last four bytes, so one client has
        // the same peer text on a dual-stack socket as on an IPv4 one.
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &a, text, sizeof text);
        }
    }
    peer = text;
    return fd;
}

}  // namespace kivhost::web
