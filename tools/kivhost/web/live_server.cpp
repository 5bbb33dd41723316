/*
 * Serves the runner's read-only web endpoints on a cpp-httplib server. The constructor registers a
 * 405 filter for anything but GET and HEAD, the page, state and metrics routes, and a no-store
 * hook; it then binds and listens on its own thread. State and metrics are rendered from the
 * SnapshotStore on each request, on the server's threads. The destructor stops that loop and joins
 * the thread.
 */
#include "web/live_server.h"

#include <signal.h>

#include <stdexcept>

#include <httplib.h>

#include "web/metrics.h"
#include "web/state_json.h"

namespace kivhost {

namespace {

constexpr int kMaxPort = 65535;
constexpr time_t kClientTimeoutS = 5;  // a stalled client gives up its thread after this

// The server's threads never take the runner's stop signals: those wake the
// runner's own wait.
class SignalsBlocked {
public:
    // Keeps the caller's prior mask, so the destructor can restore it once the server thread has
    // inherited the blocked one.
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

}  // namespace

// Splits at the last colon, so a bracketed IPv6 host keeps its own colons: "[::1]:8080" gives host
// ::1 and port 8080, and "8080" leaves the host as ListenAddress sets it.
ListenAddress parse_listen_address(const std::string& text) {
    ListenAddress a;
    std::string port = text;
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') {
            a.host = a.host.substr(1, a.host.size() - 2);
        }
        if (a.host.empty()) throw std::invalid_argument("no address before ':' in " + text);
    }
    std::size_t used = 0;
    int value = -1;
    try {
        value = std::stoi(port, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Rejects trailing text such as "80x", where stoi stops early and used is less than the size,
    // as well as unreadable numbers and ports beyond 65535.
    if (port.empty() || used != port.size() || value < 0 || value > kMaxPort) {
        throw std::invalid_argument("expected [ADDR:]PORT with a port of 0 to 65535, not " + text);
    }
    a.port = value;
    return a;
}

LiveServer::LiveServer(const SnapshotStore& store, const ListenAddress& address)
    : store_(store), server_(std::make_unique<httplib::Server>()), host_(address.host) {
    httplib::Server& s = *server_;
    s.set_read_timeout(kClientTimeoutS, 0);
    s.set_write_timeout(kClientTimeoutS, 0);
    // Runs before routing, so a POST to a known path gets 405 with Allow, not 404.
    s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content("only GET and HEAD\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    s.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kLivePageHtml, "text/html; charset=utf-8");
    });
    s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
        std::string body;
        write_state_json(store_.all(), std::chrono::system_clock::now(), body);
        res.set_content(std::move(body), "application/json");
    });
    s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        std::string body;
        write_metrics(store_.all(), std::chrono::system_clock::now(), body);
        res.set_content(std::move(body), "text/plain; version=0.0.4; charset=utf-8");
    });

    // bind_to_any_port returns the chosen port, or a negative value on failure. bind_to_port only
    // reports success, so -1 stands for failure here.
    if (address.port == 0) {
        port_ = s.bind_to_any_port(address.host);
    } else {
        port_ = s.bind_to_port(address.host, address.port) ? address.port : -1;
    }
    if (port_ <= 0) {
        throw std::runtime_error("cannot listen on " + address.host + ":" +
                                 std::to_string(address.port) + " for --http");
    }
    // Must precede the thread's creation; the mask is restored when the constructor returns.
    SignalsBlocked blocked;  // inherited by the server's threads
    thread_ = std::thread([this, &s] {
        s.listen_after_bind();
        listening_done_ = true;
    });
}

LiveServer::~LiveServer() {
    // A stop that came before the listening loop began would be lost.
    while (!server_->is_running() && !listening_done_) std::this_thread::yield();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LiveServer::url() const {
    const bool v6 = host_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "/";
}

}  // namespace kivhost
