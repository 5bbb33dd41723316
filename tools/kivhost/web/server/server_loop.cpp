#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "web/server/listener.h"
#include "web/server/server_impl.h"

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

// Epoll is level-triggered: what one turn leaves unread is reported again.
void HttpServer::Impl::run() {
    epoll_event events[64];
    Clock::time_point next_sweep = Clock::now() + kSweepEvery;
    while (!stopping_) {
        const int n = epoll_wait(epoll_, events, 64, static_cast<int>(kSweepEvery.count()));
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
        const Clock::time_point now = Clock::now();
        if (!make_room(peer, now)) {
            refuse_busy(fd);
            continue;
        }
        auto conn = std::make_unique<Conn>();
        Conn& c = *conn;
        c.id = next_id_++;
        c.fd = fd;
        c.peer = std::move(peer);
        c.deadline = now + options_.limits.head_timeout;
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
        caps_.opened(c.id, c.peer, now);
        conns_.emplace(c.id, std::move(conn));
        // A handshake starts when its client's first bytes are reported.
        if (c.ssl == nullptr) read_head(c);
    }
}

// Room for one more connection from `peer`: at the address's cap, or at the
// server's, a stalled or else an idle connection (of that address, or of all)
// is closed.
bool HttpServer::Impl::make_room(const std::string& peer, Clock::time_point now) {
    const Limits& l = options_.limits;
    const Clock::time_point stalled_before = now - l.unfinished_grace;
    if (caps_.open_from(peer) >= static_cast<std::size_t>(l.max_connections_per_address) &&
        !evict(caps_.give_way(&peer, stalled_before))) {
        return false;
    }
    return caps_.open() < static_cast<std::size_t>(l.max_connections) ||
           evict(caps_.give_way(nullptr, stalled_before));
}

bool HttpServer::Impl::evict(uint64_t id) {
    const auto found = conns_.find(id);
    if (found == conns_.end()) return false;
    Conn& c = *found->second;
    if (c.state != State::ReadHead && c.state != State::Handshake) return false;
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
        case State::Handshake: handshake(c); break;
        case State::ReadHead: read_head(c); break;
        case State::Writing: write_out(c); break;
        case State::Lingering: drain(c); break;
        case State::Working:
        case State::Closed: break;
    }
}

// The next step goes to the handshake thread; the connection is not watched
// (but for errors) until it comes back.
void HttpServer::Impl::handshake(Conn& c) {
    if (c.handshaking) return;
    c.handshaking = true;
    set_mask(c, 0);
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        steps_.push_back(Step{c.id, c.ssl});
    }
    steps_cv_.notify_one();
}

void HttpServer::Impl::handshake_stepped(const Stepped& s) {
    const auto orphan = orphans_.find(s.id);
    if (orphan != orphans_.end()) {
        SSL_free(orphan->second.ssl);
        close(orphan->second.fd);
        orphans_.erase(orphan);
        return;
    }
    const auto found = conns_.find(s.id);
    if (found == conns_.end() || found->second->state != State::Handshake) return;
    Conn& c = *found->second;
    c.handshaking = false;
    if (s.result.kind == Io::Some) {
        c.state = State::ReadHead;
        read_head(c);
    } else if (s.result.kind == Io::Again) {
        set_mask(c, s.result.wants_write ? EPOLLOUT : EPOLLIN);
    } else {
        finish(c);
    }
}

// Where the connection stands for the caps: a head or handshake not yet
// complete may give way to a new connection after a grace time, an idle
// kept-alive one at once.
void HttpServer::Impl::update_phase(Conn& c) {
    using Phase = ConnectionCaps::Phase;
    Phase p = Phase::Busy;
    if (c.state == State::Handshake) p = Phase::Unfinished;
    if (c.state == State::ReadHead) p = c.served && !c.head_begun ? Phase::Idle : Phase::Unfinished;
    caps_.set_phase(c.id, p, Clock::now());
}

void HttpServer::Impl::read_head(Conn& c) {
    char buf[16384];
    while (c.state == State::ReadHead) {
        const IoResult r = stream_read(c.fd, c.ssl, buf, sizeof buf);
        if (r.kind == Io::Again) {
            set_mask(c, r.wants_write ? EPOLLOUT : EPOLLIN);
            update_phase(c);
            return;
        }
        if (r.kind == Io::Gone) {
            finish(c);
            return;
        }
        if (!c.head_begun) {
            // The first head's deadline runs from the connection's start.
            c.head_begun = true;
            update_phase(c);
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
        answer_and_close(c, plain_answer(431), false);
        return;
    }
    ParsedHead parsed = parse_head(c.in.substr(0, scan.length));
    c.in.erase(0, scan.length);
    const bool head_only = parsed.request.method == "HEAD";
    if (parsed.error_status != 0) {
        answer_and_close(c, plain_answer(parsed.error_status), head_only);
        return;
    }
    if (pending_bytes_ > options_.limits.max_pending_bytes) {
        answer_and_close(c, retry_later(), head_only);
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
    const bool head_only = job.request.method == "HEAD";
    if (gate_) verdict = gate_->admit(job.request, c.peer, refusal);
    if (verdict == Gate::Verdict::Refuse) {
        answer_and_close(c, std::move(refusal), head_only);
        return;
    }
    std::optional<Job> displaced;
    if (verdict == Gate::Verdict::Check) {
        if (!queue_check(job, displaced)) verdict = Gate::Verdict::Refuse;
    } else {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
    }
    if (displaced) {
        const auto found = conns_.find(displaced->id);
        if (found != conns_.end() && found->second->state == State::Working) {
            answer_and_close(*found->second, retry_later(), displaced->request.method == "HEAD");
        }
    }
    if (verdict == Gate::Verdict::Refuse) {
        answer_and_close(c, retry_later(), head_only);
        return;
    }
    c.state = State::Working;
    set_mask(c, 0);
    update_phase(c);
    (verdict == Gate::Verdict::Check ? checks_cv_ : jobs_cv_).notify_one();
}

// Each address may hold an equal share of the queue among the addresses that
// have checks in it, this one included, and at least one place: a flood of
// wrong passwords from a few addresses cannot keep every other out. When
// the queue is full, the newest check of an address beyond its share gives way.
bool HttpServer::Impl::queue_check(Job& job, std::optional<Job>& displaced) {
    const std::size_t capacity = options_.limits.max_queued_password_checks;
    std::lock_guard<std::mutex> lock(jobs_mutex_);
    const auto own = checks_from_.find(job.peer);
    const std::size_t held = own == checks_from_.end() ? 0 : own->second;
    const std::size_t addresses = checks_from_.size() + (held == 0 ? 1 : 0);
    const std::size_t share = std::max<std::size_t>(1, capacity / addresses);
    if (held >= share) return false;
    if (checks_.size() >= capacity) {
        auto most = checks_from_.end();
        for (auto it = checks_from_.begin(); it != checks_from_.end(); ++it) {
            if (most == checks_from_.end() || it->second > most->second) most = it;
        }
        if (most == checks_from_.end() || most->second <= share) return false;
        for (auto it = checks_.rbegin(); it != checks_.rend(); ++it) {
            if (it->peer != most->first) continue;
            displaced = std::move(*it);
            checks_.erase(std::next(it).base());
            break;
        }
        if (--most->second == 0) checks_from_.erase(most);
    }
    ++checks_from_[job.peer];
    checks_.push_back(std::move(job));
    return true;
}

void HttpServer::Impl::sweep(Clock::time_point now) {
    for (auto& entry : conns_) {
        Conn& c = *entry.second;
        if (c.state == State::Working || c.state == State::Closed || now < c.deadline) continue;
        if (c.state == State::ReadHead && c.head_begun) {
            answer_and_close(c, plain_answer(408), false);
        } else if (c.state == State::Writing || (c.state == State::Lingering && unsent(c))) {
            abort(c);
        } else {
            finish(c);
        }
    }
}

// Answers from the workers, for connections still open, and handshake steps.
void HttpServer::Impl::deliver() {
    std::vector<Done> done;
    std::vector<Stepped> stepped;
    {
        std::lock_guard<std::mutex> lock(done_mutex_);
        done.swap(done_);
        stepped.swap(stepped_);
    }
    for (const Stepped& s : stepped) handshake_stepped(s);
    for (Done& d : done) {
        auto found = conns_.find(d.id);
        if (found == conns_.end() || found->second->state != State::Working) continue;
        start_write(*found->second, std::move(d));
    }
}

}  // namespace kivhost::web
