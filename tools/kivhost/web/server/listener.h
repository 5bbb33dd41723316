#pragma once

// The listening socket and what accepting needs: the bound port, room in the
// descriptor limit for the connection cap, and each client's address.

#include <string>

namespace kivhost::web {

struct Listener {
    int fd = -1;
    int port = 0;
};

// A non-blocking listening socket on host:port (port 0: a free one); throws
// std::runtime_error with a one-line reason.
Listener bind_listener(const std::string& host, int port);

// Raises the descriptor limit to hold `max_connections` and the runner's own
// files; throws std::runtime_error when the hard limit cannot hold them.
void fit_file_limit(int max_connections);

// Descriptors kept for the runner's own files beside the connections.
constexpr int kOwnFiles = 256;

// The kernel's send buffer of each connection (it doubles this for its own
// bookkeeping): answers beyond it wait in the server, counted against
// max_pending_bytes, so clients that do not read cannot fill the host's TCP
// memory. 64 KiB in flight still carries 60 MB/s at a 1 ms round trip.
constexpr int kSendBufferBytes = 32768;

// The next pending connection (non-blocking, close-on-exec, its send buffer
// set), its peer's address in `peer` (IPv4-mapped IPv6 as IPv4); -1 with
// errno as accept4.
int accept_client(int listen_fd, std::string& peer);

}  // namespace kivhost::web
