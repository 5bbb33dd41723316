#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "web/server/server_impl.h"

namespace kivhost::web {

void HttpServer::Impl::answer_and_close(Conn& c, Response response, bool head_only) {
    c.close_after = true;
    c.in.clear();
    start_write(c, Done{c.id, serialize(response, options_.common_headers, head_only, true), nullptr, true});
}

void HttpServer::Impl::start_write(Conn& c, Done done) {
    c.state = State::Writing;
    update_phase(c);
    c.close_after = c.close_after || done.close;
    c.out = std::move(done.head);
    c.out_body = std::move(done.body);
    if (c.out_body && c.out_body->size() < kInlineBodyBytes) {
        c.out += *c.out_body;
        c.out_body.reset();
    }
    c.out_off = 0;
    pending_bytes_ += c.out_size();
    c.deadline = Clock::now() + options_.limits.write_timeout;
    write_out(c);
}

void HttpServer::Impl::write_out(Conn& c) {
    const std::size_t total = c.out_size();
    while (c.out_off < total) {
        const bool in_head = c.out_off < c.out.size();
        const char* data = in_head ? c.out.data() + c.out_off : c.out_body->data() + (c.out_off - c.out.size());
        const std::size_t size = in_head ? c.out.size() - c.out_off : total - c.out_off;
        const IoResult r = stream_write(c.fd, c.ssl, data, size);
        if (r.kind == Io::Some) {
            c.out_off += r.n;
            pending_bytes_ -= r.n;
            continue;
        }
        if (r.kind == Io::Again) {
            set_mask(c, r.wants_write ? EPOLLOUT : EPOLLIN);
            return;
        }
        finish(c);
        return;
    }
    std::string().swap(c.out);
    c.out_body.reset();
    c.out_off = 0;
    if (c.close_after) {
        linger(c);
        return;
    }
    // The next request: its head may already be buffered (pipelined).
    c.served = true;
    c.state = State::ReadHead;
    c.head_begun = !c.in.empty();
    c.deadline = Clock::now() + (c.head_begun ? options_.limits.head_timeout : options_.limits.idle_timeout);
    update_phase(c);
    set_mask(c, EPOLLIN);
    if (c.head_begun) take_head(c);
    if (c.state == State::ReadHead) read_head(c);  // TLS may hold decrypted bytes epoll does not see
}

// After the last answer: the write side is closed, and what the client
// still sends is read and dropped for a moment, so that closing does not
// reset the connection before the client has read the answer.
void HttpServer::Impl::linger(Conn& c) {
    if (c.ssl != nullptr) tls_close_notify(c.ssl);
    shutdown(c.fd, SHUT_WR);
    c.state = State::Lingering;
    c.deadline = Clock::now() + kLinger;
    std::string().swap(c.in);
    set_mask(c, EPOLLIN);
    drain(c);
}

void HttpServer::Impl::drain(Conn& c) {
    char sink[16384];
    while (true) {
        const ssize_t n = recv(c.fd, sink, sizeof sink, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        finish(c);
        return;
    }
}

// An answer a client does not take by its time-out is dropped with a reset:
// a plain close would leave the kernel holding it, and sending it on.
void HttpServer::Impl::abort(Conn& c) {
    if (c.fd >= 0 && !c.handshaking) {
        const ::linger reset{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    finish(c);
}

bool HttpServer::Impl::unsent(const Conn& c) const {
    int queued = 0;
    return c.fd >= 0 && ioctl(c.fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

void HttpServer::Impl::release(Conn& c) {
    if (c.ssl != nullptr) SSL_free(c.ssl);
    c.ssl = nullptr;
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
}

void HttpServer::Impl::finish(Conn& c) {
    if (c.state == State::Closed) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    if (c.handshaking) {
        // The handshake thread still works on them.
        orphans_.emplace(c.id, Orphan{c.fd, c.ssl});
        c.fd = -1;
        c.ssl = nullptr;
    }
    release(c);
    if (c.state == State::Writing) pending_bytes_ -= c.out_size() - c.out_off;
    std::string().swap(c.out);
    c.out_body.reset();
    c.state = State::Closed;
    caps_.closed(c.id);
    graveyard_.push_back(c.id);
}

void HttpServer::Impl::bury() {
    for (uint64_t id : graveyard_) conns_.erase(id);
    graveyard_.clear();
}

}  // namespace kivhost::web
