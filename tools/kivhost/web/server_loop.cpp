#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "web/listener.h"
#include "web/server_impl.h"

namespace kivhost::web {

void HttpServer::Impl::watch(int fd, uint64_t id, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void HttpServer::Impl::set_mask(Conn& c, uint32_t mask) {
    if (c.mask == mask) return;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = c.id;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    c.mask = mask;
}

// Epoll is level-triggered: a connection passed over in one turn (its
// handshake beyond the turn's share) is reported again in the next.
void HttpServer::Impl::run() {
    epoll_event events[64];
    Clock::time_point next_sweep = Clock::now() + kSweepEvery;
    while (!stopping_) {
        const int n = epoll_wait(epoll_, events, 64, static_cast<int>(kSweepEvery.count()));
        handshakes_left_ = kHandshakesPerTurn;
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == kListenId) {
                accept_all();
            } else if (id == kWakeId) {
                uint64_t count;
                [[maybe_unused]] ssize_t r = read(wake_, &count, sizeof count);
                deliver();
            } else {
                auto found = conns_.find(id);
                if (found != conns_.end()) on_event(*found->second, events[i].events);
            }
        }
        const Clock::time_point now = Clock::now();
        if (now >= next_sweep) {
            sweep(now);
            next_sweep = now + kSweepEvery;
        }
        if (accept_paused_ && now >= accept_resume_) {
            accept_paused_ = false;
            watch(listen_fd_, kListenId, EPOLLIN);
        }
        bury();
    }
}

void HttpServer::Impl::accept_all() {
    while (true) {
        std::string peer;
        const int fd = accept_client(listen_fd_, peer);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop listening a moment rather than spin.
                epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_fd_, nullptr);
                accept_paused_ = true;
                accept_resume_ = Clock::now() + std::chrono::milliseconds(100);
            }
            return;
        }
        if (!make_room(peer)) {
            refuse_busy(fd);
            continue;
        }
        auto conn = std::make_unique<Conn>();
        Conn& c = *conn;
        c.id = next_id_++;
        c.fd = fd;
        c.peer = std::move(peer);
        c.deadline = Clock::now() + options_.limits.head_timeout;
        if (tls_) {
            c.ssl = SSL_new(tls_.get());
            if (c.ssl == nullptr || SSL_set_fd(c.ssl, fd) != 1) {
                if (c.ssl != nullptr) SSL_free(c.ssl);
                close(fd);
                continue;
            }
            c.state = State::Handshake;
        }
        c.mask = EPOLLIN;
        watch(fd, c.id, EPOLLIN);
        caps_.opened(c.id, c.peer);
        conns_.emplace(c.id, std::move(conn));
        // A handshake beyond this turn's share waits for epoll to report its
        // connection again.
        if (c.ssl == nullptr) {
            read_head(c);
        } else if (handshakes_left_ > 0) {
            handshake(c);
        }
    }
}

// Room for one more connection from `peer`: at the address's cap, or at the
// server's, the oldest idle connection (of that address, or of all) is closed.
bool HttpServer::Impl::make_room(const std::string& peer) {
    const Limits& l = options_.limits;
    if (caps_.open_from(peer) >= static_cast<std::size_t>(l.max_connections_per_address) &&
        !evict(caps_.oldest_idle(&peer))) {
        return false;
    }
    return caps_.open() < static_cast<std::size_t>(l.max_connections) || evict(caps_.oldest_idle());
}

bool HttpServer::Impl::evict(uint64_t id) {
    const auto found = conns_.find(id);
    if (found == conns_.end()) return false;
    Conn& c = *found->second;
    if (c.state != State::ReadHead || c.head_begun) return false;
    finish(c);
    return true;
}

// No room: 503 at once over plain HTTP (whatever the client has already sent
// is read first, so the close does not reset the answer away).
void HttpServer::Impl::refuse_busy(int fd) {
    if (!tls_) {
        char sink[4096];
        while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        [[maybe_unused]] ssize_t n =
            send(fd, busy_answer_.data(), busy_answer_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        shutdown(fd, SHUT_WR);
    }
    close(fd);
}

void HttpServer::Impl::on_event(Conn& c, uint32_t events) {
    if (c.state == State::Closed) return;
    if (events & (EPOLLERR | EPOLLHUP)) {
        finish(c);
        return;
    }
    switch (c.state) {
        case State::Handshake:
            if (handshakes_left_ > 0) handshake(c);
            break;
        case State::ReadHead: read_head(c); break;
        case State::Writing: write_out(c); break;
        case State::Lingering: drain(c); break;
        case State::Working:
        case State::Closed: break;
    }
}

void HttpServer::Impl::handshake(Conn& c) {
    --handshakes_left_;
    const IoResult r = tls_accept(c.ssl);
    if (r.kind == Io::Some) {
        c.state = State::ReadHead;
        read_head(c);
    } else if (r.kind == Io::Again) {
        set_mask(c, r.wants_write ? EPOLLOUT : EPOLLIN);
    } else {
        finish(c);
    }
}

// Idle: waiting for a request of which no byte has come; such a connection
// may give way to a new one at a cap.
void HttpServer::Impl::mark_idle(Conn& c) {
    caps_.set_idle(c.id, c.state == State::ReadHead && !c.head_begun);
}

void HttpServer::Impl::read_head(Conn& c) {
    char buf[16384];
    while (c.state == State::ReadHead) {
        const IoResult r = stream_read(c.fd, c.ssl, buf, sizeof buf);
        if (r.kind == Io::Again) {
            set_mask(c, r.wants_write ? EPOLLOUT : EPOLLIN);
            mark_idle(c);
            return;
        }
        if (r.kind == Io::Gone) {
            finish(c);
            return;
        }
        if (!c.head_begun) {
            // The first head's deadline runs from the connection's start.
            c.head_begun = true;
            mark_idle(c);
            if (c.served) c.deadline = Clock::now() + options_.limits.head_timeout;
        }
        c.in.append(buf, r.n);
        // A head can only end, or grow too many lines, with a line end:
        // bytes without one are not scanned again (a client sending one
        // byte at a time would otherwise cost a scan of the whole buffer each).
        if (std::memchr(buf, '\n', r.n) != nullptr || c.in.size() > options_.limits.max_header_bytes) {
            take_head(c);
        }
    }
}

// A complete head in the buffer goes to the gate and then a worker; a bad or
// oversized one is answered here and its connection closed.
void HttpServer::Impl::take_head(Conn& c) {
    const HeadScan scan = scan_head(c.in, options_.limits);
    if (scan.kind == HeadScan::Incomplete) return;
    if (scan.kind == HeadScan::TooLarge) {
        answer_and_close(c, plain_answer(431));
        return;
    }
    ParsedHead parsed = parse_head(c.in.substr(0, scan.length));
    c.in.erase(0, scan.length);
    if (parsed.error_status != 0) {
        answer_and_close(c, plain_answer(parsed.error_status));
        return;
    }
    if (pending_bytes_ > options_.limits.max_pending_bytes) {
        answer_and_close(c, retry_later());
        return;
    }
    // A body is never read: the connection ends with this answer, so no
    // byte of it can be taken for a request of its own.
    c.close_after = !parsed.keep_alive || parsed.has_body;
    if (parsed.has_body) c.in.clear();
    admit(c, Job{c.id, std::move(parsed.request), c.peer, c.close_after});
}

void HttpServer::Impl::admit(Conn& c, Job job) {
    Gate::Verdict verdict = Gate::Verdict::Serve;
    Response refusal;
    if (gate_) verdict = gate_->admit(job.request, c.peer, refusal);
    if (verdict == Gate::Verdict::Refuse) {
        answer_and_close(c, std::move(refusal));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        if (verdict == Gate::Verdict::Check) {
            if (checks_.size() >= options_.limits.max_queued_password_checks) verdict = Gate::Verdict::Refuse;
            else checks_.push_back(std::move(job));
        } else {
            jobs_.push_back(std::move(job));
        }
    }
    if (verdict == Gate::Verdict::Refuse) {
        answer_and_close(c, retry_later());
        return;
    }
    c.state = State::Working;
    set_mask(c, 0);
    mark_idle(c);
    (verdict == Gate::Verdict::Check ? checks_cv_ : jobs_cv_).notify_one();
}

void HttpServer::Impl::sweep(Clock::time_point now) {
    for (auto& entry : conns_) {
        Conn& c = *entry.second;
        if (c.state == State::Working || c.state == State::Closed || now < c.deadline) continue;
        if (c.state == State::ReadHead && c.head_begun) {
            answer_and_close(c, plain_answer(408));
        } else {
            finish(c);
        }
    }
}

// Answers from the workers, for connections still open.
void HttpServer::Impl::deliver() {
    std::vector<Done> done;
    {
        std::lock_guard<std::mutex> lock(done_mutex_);
        done.swap(done_);
    }
    for (Done& d : done) {
        auto found = conns_.find(d.id);
        if (found == conns_.end() || found->second->state != State::Working) continue;
        start_write(*found->second, std::move(d));
    }
}

}  // namespace kivhost::web
