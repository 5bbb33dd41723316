/*
 * Serves HTTP/1.1, optionally over TLS, with one event thread that accepts connections, reads and
 * checks request heads and writes answers, and a pool of workers that call the handler. A
 * connection moves from Handshake (TLS only) to ReadHead, then Working while a worker has it, then
 * Writing, and after that back to ReadHead to keep it alive, or on to Lingering and Closed. Jobs
 * reach the workers through jobs_ under jobs_mutex_, and serialized answers come back through
 * done_ under done_mutex_, with the eventfd waking the event thread to deliver them. Connections
 * are looked up by an id that is never reused, so an answer for one already finished is dropped,
 * and finished connections are erased only at the end of a loop turn.
 */
#include "web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace kivhost::web {

namespace {

using Clock = std::chrono::steady_clock;

// Header names compare without regard to case; the size check must come first, since std::equal
// reads b for as long as a is.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// RFC 9110 token characters.
bool is_tchar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    // strchr also finds the terminating NUL of its set, so '\0' has to be ruled out on its own.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}
// An empty string is no token, so an empty method or header name is refused.
bool is_token(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// Only spaces and tabs are stripped, from both ends; an all-blank value becomes empty.
std::string trim_ows(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Statuses not listed still get a reason phrase, "Status", so every status line has some text
// after the number.
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 421: return "Misdirected Request";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Status";
    }
}

// The body repeats the status line's text, e.g. "503 Service Unavailable\n" for 503.
Response plain_answer(int status) {
    Response r;
    r.status = status;
    r.body = std::to_string(status) + " " + reason(status) + "\n";
    return r;
}

// The server's threads never take the runner's stop signals (those wake the
// runner's own wait), and a peer that goes away mid-write is an error return,
// not SIGPIPE.
class SignalsBlocked {
public:
    // Blocks the signals in the calling thread and puts its old mask back on destruction; threads
    // started while it lives keep the blocked mask.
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

// Takes the oldest queued OpenSSL error and clears the rest, so stale errors cannot turn up in a
// later failure's message.
std::string openssl_reason() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    const char* r = ERR_reason_error_string(e);
    return r != nullptr ? r : "unknown TLS error";
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Loads the certificate chain, then the key, then checks that they match, throwing runtime_error
// naming the file at the first failure. With client_ca_file set, clients must show a certificate
// that verifies against it, and its names are offered during the handshake.
std::unique_ptr<SSL_CTX, SslCtxFree> make_tls_context(const TlsSettings& t) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw std::runtime_error("cannot set up TLS: " + openssl_reason());
    // TLS 1.3 is the floor only when asked for; otherwise 1.2.
    SSL_CTX_set_min_proto_version(ctx.get(), t.min_version == TlsVersion::Tls13 ? TLS1_3_VERSION
                                                                                 : TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Partial writes let SSL_write report how far it got, as send does for plain sockets, so
    // write_out can go on from out_off; the moving buffer lets a retry pass the same bytes from
    // another address.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), t.cert_file.c_str()) != 1) {
        throw std::runtime_error("cannot use cert_file " + t.cert_file + ": " + openssl_reason());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), t.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot use key_file " + t.key_file + ": " + openssl_reason());
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        throw std::runtime_error("key_file " + t.key_file + " does not match cert_file " + t.cert_file);
    }
    if (!t.client_ca_file.empty()) {
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(t.client_ca_file.c_str());
        if (names == nullptr ||
            SSL_CTX_load_verify_locations(ctx.get(), t.client_ca_file.c_str(), nullptr) != 1) {
            // On failure the name list is freed here; on success SSL_CTX_set_client_CA_list takes
            // it over.
            if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
            throw std::runtime_error("cannot use client_ca_file " + t.client_ca_file + ": " +
                                     openssl_reason());
        }
        SSL_CTX_set_client_CA_list(ctx.get(), names);
        // A client with no certificate fails the handshake, and the certificate is asked for only
        // once per connection.
        SSL_CTX_set_verify(ctx.get(),
                           SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                           nullptr);
    }
    return ctx;
}

// The server's threads run at a lower priority (nice 10) than the devices'
// threads: under a flood of requests on a busy controller, the line's timing
// comes first and the answers wait.
void yield_to_the_line() {
    // With a thread id, setpriority lowers only the calling thread on Linux; a failure is ignored
    // and the thread runs at its old priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
}

}  // namespace

// Builds a context and throws it away, so that unusable certificate or key files fail when
// settings are checked rather than when the server starts.
void check_tls_settings(const TlsSettings& tls) { make_tls_context(tls); }

// The first header of that name in any case, found by a linear scan; nullptr when there is none.
const std::string* Request::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (iequals(h.first, name)) return &h.second;
    }
    return nullptr;
}

// Counts every header of that name, so repeated headers such as a second Host can be refused.
std::size_t Request::count(const std::string& name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// The target up to its first '?', or the whole target when it has none.
std::string Request::path() const { return target.substr(0, target.find('?')); }

// Finds where a head ends without parsing it: Incomplete until a blank line comes, Complete with
// the length through that blank line, TooLarge past the byte or line limits. Example: "GET /
// HTTP/1.1\r\nHost: a\r\n\r\n" gives Complete with length 16 + 9 + 2 = 27.
HeadScan scan_head(const std::string& bytes, const Limits& limits) {
    HeadScan out;
    std::size_t pos = 0;
    std::size_t lines = 0;
    while (true) {
        const std::size_t nl = bytes.find('\n', pos);
        if (nl == std::string::npos) {
            // With no further line end, the whole buffer counts: once past max_header_bytes it can
            // never end as a head within the limit.
            if (bytes.size() > limits.max_header_bytes) out.kind = HeadScan::TooLarge;
            return out;
        }
        // A line end past max_header_bytes, counting any leading blank lines, makes the head too
        // large even if it would have ended right there.
        if (nl + 1 > limits.max_header_bytes) {
            out.kind = HeadScan::TooLarge;
            return out;
        }
        std::size_t end = nl;
        // A bare LF also ends a line; the CR before it is optional.
        if (end > pos && bytes[end - 1] == '\r') --end;
        if (end == pos) {
            // Empty lines before the request line are passed over (RFC 9112 2.2).
            if (lines == 0) {
                pos = nl + 1;
                continue;
            }
            out.kind = HeadScan::Complete;
            out.length = nl + 1;
            return out;
        }
        // lines counts the request line too, so with max_header_count 100 a head may have 101
        // non-blank lines and the 102nd is too many.
        if (++lines > limits.max_header_count + 1) {  // the request line and the headers
            out.kind = HeadScan::TooLarge;
            return out;
        }
        pos = nl + 1;
    }
}

// Splits the head into lines and checks the request line, version, header syntax, Host count and
// body markers; error_status is nonzero when the request is refused, and then the Request is only
// partly filled.
ParsedHead parse_head(const std::string& head) {
    ParsedHead out;
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t nl = head.find('\n', pos);
        if (nl == std::string::npos) nl = head.size();
        std::size_t end = nl;
        if (end > pos && head[end - 1] == '\r') --end;
        // Blank lines before the first line are skipped, as scan_head does; blank lines after it
        // are kept here and trimmed from the end below.
        if (end > pos || !lines.empty()) lines.push_back(head.substr(pos, end - pos));
        pos = nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Sets the status and returns out as it stands, so each check can end the parse in one
    // statement.
    auto bad = [&out](int status) {
        out.error_status = status;
        return out;
    };
    if (lines.empty()) return bad(400);
    for (const auto& l : lines) {
        for (char c : l) {
            const auto u = static_cast<unsigned char>(c);
            // Every byte of every line is checked before any is used; only a tab is allowed among
            // the control characters.
            if ((u < 0x20 && c != '\t') || u == 0x7f) return bad(400);  // a bare CR, NUL or other control
        }
    }

    const std::string& line = lines[0];
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    // The request line needs exactly two spaces: a third is refused here, and "GET  / HTTP/1.1"
    // with a double space leaves an empty target, refused below.
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return bad(400);
    Request& r = out.request;
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = line.substr(sp2 + 1);
    // Only targets starting with '/' are taken, so "*" and absolute URLs are answered 400.
    if (!is_token(r.method) || r.target.empty() || r.target[0] != '/') return bad(400);
    const bool known = r.version == "HTTP/1.1" || r.version == "HTTP/1.0";
    if (!known) {
        const std::string& v = r.version;
        // A well-formed version other than 1.0 or 1.1, e.g. "HTTP/2.0", gets 505; a malformed one
        // such as "HTTP/1" gets 400.
        const bool versioned = v.size() == 8 && v.compare(0, 5, "HTTP/") == 0 &&
                               std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
                               std::isdigit(static_cast<unsigned char>(v[7]));
        return bad(versioned ? 505 : 400);
    }

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& h = lines[i];
        // A line starting with whitespace continues the previous header (obsolete folding) and is
        // refused rather than joined.
        if (h[0] == ' ' || h[0] == '\t') return bad(400);  // obsolete line folding
        const std::size_t colon = h.find(':');
        if (colon == std::string::npos) return bad(400);
        std::string name = h.substr(0, colon);
        if (!is_token(name)) return bad(400);  // also whitespace before the colon
        // Names keep their case, values lose surrounding whitespace, and repeated headers are all
        // kept in order.
        r.headers.emplace_back(std::move(name), trim_ows(h.substr(colon + 1)));
    }

    const bool v11 = r.version == "HTTP/1.1";
    const std::size_t hosts = r.count("Host");
    // HTTP/1.1 needs exactly one Host; HTTP/1.0 may have none, but never two.
    if (hosts > 1 || (v11 && hosts == 0)) return bad(400);

    for (const auto& h : r.headers) {
        // A Transfer-Encoding header marks a body whatever its value.
        if (iequals(h.first, "Transfer-Encoding")) out.has_body = true;
        if (iequals(h.first, "Content-Length")) {
            // A Content-Length must be digits only, so "-1", "+5" or "5, 5" are 400.
            if (h.second.empty() || !std::all_of(h.second.begin(), h.second.end(), ::isdigit)) {
                return bad(400);
            }
            // A length of all zeros, e.g. "000", means no body; any other digits do mean one.
            if (h.second.find_first_not_of('0') != std::string::npos) out.has_body = true;
        }
    }
    // HTTP/1.0 connections close after the answer whatever Connection says; HTTP/1.1 ones stay
    // open unless a "close" token appears.
    out.keep_alive = v11;
    if (const std::string* c = r.header("Connection")) {
        std::string tokens = *c;
        std::transform(tokens.begin(), tokens.end(), tokens.begin(), ::tolower);
        std::size_t at = 0;
        // The test is <= so the token after the last comma is also looked at; e.g. "Keep-Alive,
        // Close" becomes "keep-alive, close" and its second token ends keep-alive.
        while (at <= tokens.size()) {
            std::size_t comma = tokens.find(',', at);
            if (comma == std::string::npos) comma = tokens.size();
            if (trim_ows(tokens.substr(at, comma - at)) == "close") out.keep_alive = false;
            at = comma + 1;
        }
    }
    return out;
}

// Writes the status line, Content-Type and Content-Length first, then the common and the
// response's own headers, and Connection: close when the connection will end. For HEAD the body is
// left off, but Content-Length still gives its size.
std::string serialize(const Response& response, const Headers& common, bool head_only, bool close) {
    std::string out;
    out.reserve(256 + response.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += reason(response.status);
    out += "\r\nContent-Type: ";
    out += response.content_type;
    out += "\r\nContent-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
    // Common headers come before the response's own; a name in both is sent twice.
    for (const Headers* hs : {&common, &response.headers}) {
        for (const auto& h : *hs) {
            out += h.first;
            out += ": ";
            out += h.second;
            out += "\r\n";
        }
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head_only) out += response.body;
    return out;
}

class HttpServer::Impl {
public:
    // The TLS context and the listening socket are set up here, so bad TLS files or an address
    // that cannot be bound throw before start, and port() already gives the bound port.
    explicit Impl(ServerOptions options) : options_(std::move(options)) {
        if (options_.tls) tls_ = make_tls_context(*options_.tls);
        bind_listener();
    }

    // Runs the server: the file limit is raised before any accept, the listener and eventfd are
    // watched, then the workers and the event thread are started.
    void start(Handler handler) {
        handler_ = std::move(handler);
        raise_file_limit();
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epoll_ < 0 || wake_ < 0) {
            cleanup_fds();
            throw std::runtime_error(std::string("cannot start the HTTP server: ") + std::strerror(errno));
        }
        watch(listen_fd_, kListenId, EPOLLIN);
        watch(wake_, kWakeId, EPOLLIN);
        // Built once, so refuse_busy only has to send these bytes.
        busy_answer_ = serialize(plain_answer(503), options_.common_headers, false, true);

        // The signals stay blocked only while the threads are made; the caller's own mask comes
        // back when this goes out of scope.
        SignalsBlocked blocked;  // inherited by the threads started here
        // At least one worker runs even when workers is 0 or negative.
        for (int i = 0; i < std::max(1, options_.limits.workers); ++i) {
            workers_.emplace_back([this] {
                yield_to_the_line();
                work();
            });
        }
        loop_ = std::thread([this] {
            yield_to_the_line();
            run();
        });
    }

    // The event thread stops first, so no job is queued and no connection is touched after that;
    // then the workers stop, leaving queued jobs undone, and only then are the remaining
    // connections closed.
    ~Impl() {
        stopping_ = true;
        notify();
        if (loop_.joinable()) loop_.join();
        {
            std::lock_guard<std::mutex> lock(jobs_mutex_);
            workers_stop_ = true;
        }
        jobs_cv_.notify_all();
        for (auto& w : workers_) w.join();
        for (auto& entry : conns_) release(*entry.second);
        cleanup_fds();
    }

    int port() const { return port_; }
    bool tls() const { return tls_ != nullptr; }

private:
    // Ids 0 and 1 in the epoll data mark the listener and the eventfd, so connection ids start at
    // 2.
    static constexpr uint64_t kListenId = 0;
    static constexpr uint64_t kWakeId = 1;
    // Lingering lasts 2 s; deadlines are checked every kSweepEvery, which is also the epoll
    // timeout, so a deadline can pass by up to about that long before it is acted on.
    static constexpr auto kLinger = std::chrono::seconds(2);
    static constexpr auto kSweepEvery = std::chrono::milliseconds(100);

    enum class State { Handshake, ReadHead, Working, Writing, Lingering, Closed };

    // in holds received bytes not yet taken as a head; out and out_off are the answer and how much
    // of it has gone; deadline means the head, idle, write or linger limit, depending on state.
    struct Conn {
        uint64_t id = 0;
        int fd = -1;
        SSL* ssl = nullptr;
        State state = State::ReadHead;
        std::string in;
        std::string out;
        std::size_t out_off = 0;
        Clock::time_point deadline;
        // Until this is set on a kept-alive connection, the idle deadline applies and a timeout
        // closes it without a 408.
        bool head_begun = false;  // bytes of the next request's head have come
        bool close_after = false;
        bool served = false;  // an answer has been written
        // The epoll events last set, so set_mask can skip a call when nothing changes.
        uint32_t mask = 0;
    };

    struct Job {
        uint64_t id;
        Request request;
        // Tells serialize to add Connection: close, since the event thread will end the connection
        // after this answer.
        bool close;
    };
    struct Done {
        uint64_t id;
        std::string bytes;
    };

    // Some: n bytes moved; Again: the socket would block; Gone: the peer closed or the call
    // failed.
    enum class Io { Some, Again, Gone };
    struct IoResult {
        Io kind;
        std::size_t n = 0;
        bool wants_write = false;  // TLS needs the socket writable to go on
    };

    // Tries each address getaddrinfo returns and keeps the first that both binds and listens; why
    // holds the last failure for the error message.
    void bind_listener() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(options_.port);
        const std::string where = options_.host + ":" + port;
        if (getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
            throw std::runtime_error("cannot listen on " + where + ": not an address");
        }
        std::string why = "no address";
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            const int one = 1;
            // Lets a restart bind the port while connections of an earlier run are still in
            // TIME_WAIT.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
                listen_fd_ = fd;
                break;
            }
            why = std::strerror(errno);
            close(fd);
        }
        freeaddrinfo(found);
        if (listen_fd_ < 0) throw std::runtime_error("cannot listen on " + where + ": " + why);
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
        // The port is read back, so a configured port of 0 yields the one the kernel picked.
        port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }

    // Room for the connection cap and the runner's own files.
    void raise_file_limit() {
        // E.g. max_connections 1000 needs 1256; a lower soft limit is raised to that, capped at
        // the hard limit, and a failure here is ignored, leaving accept's EMFILE handling to cope.
        rlimit r{};
        if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
        const rlim_t need = static_cast<rlim_t>(options_.limits.max_connections) + 256;
        if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < need) {
            r.rlim_cur = r.rlim_max == RLIM_INFINITY ? need : std::min(need, r.rlim_max);
            setrlimit(RLIMIT_NOFILE, &r);
        }
    }

    void cleanup_fds() {
        // Each descriptor is set to -1 after closing, so a second call closes nothing that has
        // since been reused.
        for (int* fd : {&listen_fd_, &epoll_, &wake_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

    // The epoll data carries the connection id, not the descriptor; since ids are never reused, a
    // late event for a finished connection finds no entry or a Closed one.
    void watch(int fd, uint64_t id, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }

    // A mask of 0 leaves the descriptor registered; epoll still reports errors and hang-ups, which
    // on_event turns into finish.
    void set_mask(Conn& c, uint32_t mask) {
        if (c.mask == mask) return;
        epoll_event ev{};
        ev.events = mask;
        ev.data.u64 = c.id;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
        c.mask = mask;
    }

    // Adds 1 to the eventfd counter; several notifies before the event thread reads collapse into
    // one wake-up.
    void notify() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    }

    // --- the event thread -------------------------------------------------

    void run() {
        // Each turn handles up to 64 events, sweeps deadlines every kSweepEvery, resumes a paused
        // listener once its pause is over, and then erases finished connections. Erasing only at
        // the end keeps every Conn reference valid during the turn: a connection finished by an
        // earlier event in the same batch stays in conns_ as Closed and on_event ignores it.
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
                    // Reading resets the counter, so one deliver takes every answer queued so far.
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

    // Accepts until the listener would block, handling each new connection right away.
    void accept_all() {
        while (true) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // These failures concern only that one connection, so the next is tried.
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: stop listening a moment rather than spin.
                    epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_fd_, nullptr);
                    accept_paused_ = true;
                    accept_resume_ = Clock::now() + std::chrono::milliseconds(100);
                }
                return;
            }
            // Over the cap the connection is still accepted, to be answered and closed, so the
            // backlog keeps draining.
            if (open_ >= options_.limits.max_connections) {
                refuse_busy(fd);
                continue;
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto conn = std::make_unique<Conn>();
            Conn& c = *conn;
            c.id = next_id_++;
            c.fd = fd;
            // The head deadline runs from accept, so it covers the TLS handshake too.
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
            // Matches the mask given to watch, so set_mask compares against what epoll really has.
            c.mask = EPOLLIN;
            watch(fd, c.id, EPOLLIN);
            conns_.emplace(c.id, std::move(conn));
            ++open_;
            if (c.ssl != nullptr) {
                // Tried at once, since the client has often sent its first bytes already.
                handshake(c);
            } else {
                read_head(c);
            }
        }
    }

    // Beyond the cap: 503 at once over plain HTTP (whatever the client has
    // already sent is read first, so the close does not reset the answer away).
    void refuse_busy(int fd) {
        // Over TLS there is no handshake to answer through, so the socket is just closed.
        if (!tls_) {
            char sink[4096];
            while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
            [[maybe_unused]] ssize_t n = send(fd, busy_answer_.data(), busy_answer_.size(),
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
            // Sends FIN after the answer, so the client sees its end.
            shutdown(fd, SHUT_WR);
        }
        close(fd);
    }

    // Errors and hang-ups end the connection in any state; one that ends while Working has its
    // answer dropped by deliver.
    void on_event(Conn& c, uint32_t events) {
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

    void handshake(Conn& c) {
        ERR_clear_error();
        const int r = SSL_accept(c.ssl);
        if (r == 1) {
            c.state = State::ReadHead;
            // Read at once, as the handshake may already have brought bytes of the first request.
            read_head(c);
            return;
        }
        const int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
            set_mask(c, EPOLLIN);
        } else if (e == SSL_ERROR_WANT_WRITE) {
            set_mask(c, EPOLLOUT);
        } else {
            ERR_clear_error();
            finish(c);  // no client certificate, a wrong one, or not TLS at all
        }
    }

    // Plain sockets retry on EINTR and report 0 or any other error as Gone; over TLS, WANT_WRITE
    // means the read can only go on once the socket is writable.
    IoResult receive(Conn& c, char* buf, std::size_t cap) {
        if (c.ssl == nullptr) {
            while (true) {
                const ssize_t n = recv(c.fd, buf, cap, 0);
                if (n > 0) return {Io::Some, static_cast<std::size_t>(n)};
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Io::Again};
                return {Io::Gone};
            }
        }
        ERR_clear_error();
        const int n = SSL_read(c.ssl, buf, static_cast<int>(cap));
        if (n > 0) return {Io::Some, static_cast<std::size_t>(n)};
        const int e = SSL_get_error(c.ssl, n);
        if (e == SSL_ERROR_WANT_READ) return {Io::Again};
        if (e == SSL_ERROR_WANT_WRITE) return {Io::Again, 0, true};
        ERR_clear_error();
        return {Io::Gone};
    }

    IoResult transmit(Conn& c, const char* data, std::size_t size) {
        if (c.ssl == nullptr) {
            while (true) {
                const ssize_t n = send(c.fd, data, size, MSG_NOSIGNAL);
                if (n >= 0) return {Io::Some, static_cast<std::size_t>(n)};
                if (errno == EINTR) continue;
                // A full send buffer: the caller waits for EPOLLOUT.
                if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::Again, 0, true};
                return {Io::Gone};
            }
        }
        ERR_clear_error();
        // SSL_write takes an int length, so at most 1 << 30 bytes are offered per call.
        const int n = SSL_write(c.ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n > 0) return {Io::Some, static_cast<std::size_t>(n)};
        const int e = SSL_get_error(c.ssl, n);
        // During a write TLS may need to read first, so the caller waits for EPOLLIN.
        if (e == SSL_ERROR_WANT_READ) return {Io::Again};
        if (e == SSL_ERROR_WANT_WRITE) return {Io::Again, 0, true};
        ERR_clear_error();
        return {Io::Gone};
    }

    void read_head(Conn& c) {
        char buf[16384];
        // take_head can move the connection to Working or Writing, which ends the loop.
        while (c.state == State::ReadHead) {
            const IoResult r = receive(c, buf, sizeof buf);
            if (r.kind == Io::Again) {
                set_mask(c, r.wants_write ? EPOLLOUT : EPOLLIN);
                return;
            }
            if (r.kind == Io::Gone) {
                finish(c);
                return;
            }
            if (!c.head_begun) {
                // The first head's deadline runs from the connection's start.
                c.head_begun = true;
                // On a kept-alive connection, the first byte of the next head swaps the idle
                // deadline for a head deadline that starts now.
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

    // A complete head in the buffer goes to a worker; a bad or oversized one
    // is answered here and its connection closed.
    void take_head(Conn& c) {
        // Waits quietly for more bytes while the head is Incomplete.
        const HeadScan scan = scan_head(c.in, options_.limits);
        if (scan.kind == HeadScan::Incomplete) return;
        if (scan.kind == HeadScan::TooLarge) {
            answer_and_close(c, 431);
            return;
        }
        ParsedHead parsed = parse_head(c.in.substr(0, scan.length));
        // Only the head is removed; bytes after it stay as the start of a pipelined request.
        c.in.erase(0, scan.length);
        if (parsed.error_status != 0) {
            answer_and_close(c, parsed.error_status);
            return;
        }
        // A body is never read: the connection ends with this answer, so no
        // byte of it can be taken for a request of its own.
        c.close_after = !parsed.keep_alive || parsed.has_body;
        // Body bytes already received are dropped along with any pipelined request behind them.
        if (parsed.has_body) c.in.clear();
        c.state = State::Working;
        // With no events asked for, a pipelined request waits in the kernel while the worker runs.
        set_mask(c, 0);
        {
            std::lock_guard<std::mutex> lock(jobs_mutex_);
            jobs_.push_back({c.id, std::move(parsed.request), c.close_after});
        }
        jobs_cv_.notify_one();
    }

    // Drops unread input and sends the plain status answer with Connection: close, after which the
    // connection lingers.
    void answer_and_close(Conn& c, int status) {
        c.close_after = true;
        c.in.clear();
        start_write(c, serialize(plain_answer(status), options_.common_headers, false, true));
    }

    // The write deadline starts here and covers the whole answer.
    void start_write(Conn& c, std::string bytes) {
        c.state = State::Writing;
        c.out = std::move(bytes);
        c.out_off = 0;
        c.deadline = Clock::now() + options_.limits.write_timeout;
        write_out(c);
    }

    void write_out(Conn& c) {
        while (c.out_off < c.out.size()) {
            const IoResult r = transmit(c, c.out.data() + c.out_off, c.out.size() - c.out_off);
            if (r.kind == Io::Some) {
                c.out_off += r.n;
                continue;
            }
            if (r.kind == Io::Again) {
                set_mask(c, r.wants_write ? EPOLLOUT : EPOLLIN);
                return;
            }
            finish(c);
            return;
        }
        // Swapping with an empty string also frees the answer's memory, not just its contents.
        std::string().swap(c.out);
        c.out_off = 0;
        if (c.close_after) {
            linger(c);
            return;
        }
        // The next request: its head may already be buffered (pipelined).
        c.served = true;
        c.state = State::ReadHead;
        // A pipelined head already buffered gets the head deadline; otherwise the idle deadline
        // applies.
        c.head_begun = !c.in.empty();
        c.deadline = Clock::now() + (c.head_begun ? options_.limits.head_timeout : options_.limits.idle_timeout);
        set_mask(c, EPOLLIN);
        if (c.head_begun) take_head(c);
        if (c.state == State::ReadHead) read_head(c);  // TLS may hold decrypted bytes epoll does not see
    }

    // After the last answer: the write side is closed, and what the client
    // still sends is read and dropped for a moment, so that closing does not
    // reset the connection before the client has read the answer.
    void linger(Conn& c) {
        // close_notify is sent once and its result ignored, since the socket's write side closes
        // next anyway.
        if (c.ssl != nullptr) {
            ERR_clear_error();
            SSL_shutdown(c.ssl);
            ERR_clear_error();
        }
        shutdown(c.fd, SHUT_WR);
        c.state = State::Lingering;
        c.deadline = Clock::now() + kLinger;
        std::string().swap(c.in);
        set_mask(c, EPOLLIN);
        drain(c);
    }

    // Reads the raw socket even under TLS, since the bytes are only thrown away; EOF or an error
    // ends the connection, and otherwise sweep ends it when kLinger is up.
    void drain(Conn& c) {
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

    // Working connections have no deadline; a connection partway through a head gets 408, any
    // other that is overdue is closed without an answer. answer_and_close sets a fresh write
    // deadline, so the 408 is not cut off in the same sweep.
    void sweep(Clock::time_point now) {
        for (auto& entry : conns_) {
            Conn& c = *entry.second;
            if (c.state == State::Working || c.state == State::Closed || now < c.deadline) continue;
            if (c.state == State::ReadHead && c.head_begun) {
                answer_and_close(c, 408);
            } else {
                finish(c);
            }
        }
    }

    // Answers from the workers, for connections still open.
    void deliver() {
        // The whole queue is taken in one swap, so done_mutex_ is held only briefly against the
        // workers.
        std::vector<Done> done;
        {
            std::lock_guard<std::mutex> lock(done_mutex_);
            done.swap(done_);
        }
        for (Done& d : done) {
            auto found = conns_.find(d.id);
            // Answers for connections that were closed, or timed out and were answered otherwise,
            // are dropped.
            if (found == conns_.end() || found->second->state != State::Working) continue;
            start_write(*found->second, std::move(d.bytes));
        }
    }

    void release(Conn& c) {
        if (c.ssl != nullptr) SSL_free(c.ssl);
        c.ssl = nullptr;
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
    }

    // Repeat calls do nothing; the descriptor leaves epoll before it is closed, and the entry
    // stays in conns_ until bury, so references held by the caller remain valid.
    void finish(Conn& c) {
        if (c.state == State::Closed) return;
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        release(c);
        c.state = State::Closed;
        --open_;
        graveyard_.push_back(c.id);
    }

    void bury() {
        for (uint64_t id : graveyard_) conns_.erase(id);
        graveyard_.clear();
    }

    // --- the workers --------------------------------------------------------

    void work() {
        // Handler exceptions become 500 answers; the answer is serialized here, off the event
        // thread, then queued in done_.
        while (true) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(jobs_mutex_);
                jobs_cv_.wait(lock, [this] { return workers_stop_ || !jobs_.empty(); });
                // Stops even with jobs left; those connections are closed by the destructor
                // without answers.
                if (workers_stop_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            Response response;
            try {
                response = handler_(job.request);
            } catch (...) {
                response = plain_answer(500);
            }
            std::string bytes =
                serialize(response, options_.common_headers, job.request.method == "HEAD", job.close);
            {
                std::lock_guard<std::mutex> lock(done_mutex_);
                done_.push_back({job.id, std::move(bytes)});
            }
            // Wakes the event thread only after the answer is in done_, so its deliver is sure to
            // find it.
            notify();
        }
    }

    ServerOptions options_;
    Handler handler_;
    std::unique_ptr<SSL_CTX, SslCtxFree> tls_;
    int listen_fd_ = -1;
    int epoll_ = -1;
    int wake_ = -1;
    int port_ = 0;
    std::string busy_answer_;

    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
    std::vector<uint64_t> graveyard_;
    uint64_t next_id_ = 2;
    // Connections accepted and not yet finished, checked against max_connections.
    int open_ = 0;
    bool accept_paused_ = false;
    Clock::time_point accept_resume_;
    // Written by the destroying thread and read by the event thread, hence atomic.
    std::atomic<bool> stopping_{false};
    std::thread loop_;

    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::deque<Job> jobs_;
    bool workers_stop_ = false;
    std::vector<std::thread> workers_;
    std::mutex done_mutex_;
    std::vector<Done> done_;
};

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

void HttpServer::start(Handler handler) { impl_->start(std::move(handler)); }

HttpServer::~HttpServer() = default;

int HttpServer::port() const { return impl_->port(); }
bool HttpServer::tls() const { return impl_->tls(); }

}  // namespace kivhost::web
