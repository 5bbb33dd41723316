#include "web/server/http_server.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "web/server/listener.h"
#include "web/server/server_impl.h"

namespace kivhost::web {

namespace {

// The server's threads never take the runner's stop signals (those wake the
// runner's own wait), and a peer that goes away mid-write is an error return,
// not SIGPIPE.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

// The server's threads run at a lower priority than the devices' threads:
// under a flood of requests on a busy controller, the line's timing comes
// first and the answers wait.
void lower_priority(int nice) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

}  // namespace

HttpServer::Impl::Impl(ServerOptions options) : options_(std::move(options)) {
    if (options_.tls) tls_ = make_tls_context(*options_.tls);
    fit_file_limit(options_.limits.max_connections);
    const Listener l = bind_listener(options_.host, options_.port);
    listen_fd_ = l.fd;
    port_ = l.port;
}

void HttpServer::Impl::start(Handler handler, std::shared_ptr<const Gate> gate) {
    handler_ = std::move(handler);
    gate_ = std::move(gate);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) {
        throw std::runtime_error(std::string("cannot start the HTTP server: ") + std::strerror(errno));
    }
    watch(listen_fd_, kListenId, EPOLLIN);
    watch(wake_, kWakeId, EPOLLIN);
    Response busy = plain_answer(503);
    busy.headers.emplace_back("Retry-After", kRetryAfterSeconds);
    busy_answer_ = serialize(busy, options_.common_headers, false, true);

    SignalsBlocked blocked;  // inherited by the threads started here
    for (int i = 0; i < std::max(1, options_.limits.workers); ++i) {
        workers_.emplace_back([this] {
            lower_priority(kServerNice);
            work();
        });
    }
    if (gate_) {
        workers_.emplace_back([this] {
            lower_priority(kServerNice);
            check_passwords();
        });
    }
    if (tls_) {
        workers_.emplace_back([this] {
            lower_priority(kHandshakeNice);
            step_handshakes();
        });
    }
    loop_ = std::thread([this] {
        lower_priority(kServerNice);
        run();
    });
}

HttpServer::Impl::~Impl() {
    stopping_ = true;
    notify();
    if (loop_.joinable()) loop_.join();
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        workers_stop_ = true;
    }
    jobs_cv_.notify_all();
    checks_cv_.notify_all();
    steps_cv_.notify_all();
    for (auto& w : workers_) w.join();
    for (auto& entry : conns_) release(*entry.second);
    for (auto& entry : orphans_) {
        SSL_free(entry.second.ssl);
        close(entry.second.fd);
    }
    for (int* fd : {&listen_fd_, &epoll_, &wake_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

void HttpServer::start(Handler handler, std::shared_ptr<const Gate> gate) {
    impl_->start(std::move(handler), std::move(gate));
}

HttpServer::~HttpServer() = default;

int HttpServer::port() const { return impl_->port(); }
bool HttpServer::tls() const { return impl_->tls(); }

}  // namespace kivhost::web
