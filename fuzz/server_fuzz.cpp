// The page server's connection state machine driven over loopback: clients
// from three addresses open, send parts of heads and whole requests, read,
// half-close, close and reset, against a plain and a TLS server with tiny
// caps and time-outs, so eviction at the caps, handshakes on their thread,
// password checks in their queue and writes cut by their time-out all meet
// whatever order the input picks. After each input the plain server must
// still answer a new client.

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "harness.h"

#include "web/server/http_server.h"

namespace {

using namespace std::chrono_literals;
using kivhost::web::Gate;
using kivhost::web::Request;
using kivhost::web::Response;

// Requests with X-Check go through the password queue; /no is refused.
class FuzzGate final : public Gate {
public:
    Verdict admit(const Request& request, const std::string&, Response& refusal) const override {
        if (request.path() == "/no") {
            refusal = kivhost::web::plain_answer(401);
            return Verdict::Refuse;
        }
        return request.header("X-Check") != nullptr ? Verdict::Check : Verdict::Serve;
    }
    std::optional<Response> check(const Request& request, const std::string&) const override {
        if (request.path() == "/wrong") return kivhost::web::plain_answer(401);
        return std::nullopt;
    }
};

Response answer(const Request& request) {
    static const auto big = std::make_shared<const std::string>(1u << 20, 'x');
    Response r;
    if (request.path() == "/big") r.shared_body = big;
    else r.body = "ok\n";
    return r;
}

// A self-signed EC P-256 certificate and its key, written to files once.
void make_certificate(const std::string& cert, const std::string& key) {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
}

kivhost::web::ServerOptions options(bool tls) {
    kivhost::web::ServerOptions o;
    kivhost::web::Limits& l = o.limits;
    l.max_connections = 4;
    l.max_connections_per_address = 2;
    l.unfinished_grace = 0ms;
    l.head_timeout = 40ms;
    l.idle_timeout = 40ms;
    l.write_timeout = 40ms;
    l.max_pending_bytes = 65536;
    l.max_queued_password_checks = 2;
    l.max_header_bytes = 2048;
    if (tls) {
        const std::string dir = "/tmp/server_fuzz." + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        make_certificate(dir + "/c.pem", dir + "/k.pem");
        o.tls = kivhost::web::TlsSettings{dir + "/c.pem", dir + "/k.pem", "", {}};
    }
    return o;
}

struct Servers {
    kivhost::web::HttpServer plain{options(false)};
    kivhost::web::HttpServer tls{options(true)};
    Servers() {
        plain.start(answer, std::make_shared<FuzzGate>());
        tls.start(answer, std::make_shared<FuzzGate>());
    }
};

Servers& servers() {
    static Servers s;
    return s;
}

int connect_to(int port, int from) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(0x7f000001 + static_cast<uint32_t>(from));
    bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // in progress, or done
    return fd;
}

const char* const kRequests[] = {
    "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /big HTTP/1.1\r\nHost: a\r\n\r\n",
    "HEAD /no HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nX-Check: 1\r\n\r\n",
    "GET /wrong HTTP/1.1\r\nHost: a\r\nX-Check: 1\r\n\r\n",
    "GET / HTTP/1.0\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
    "GET / HTTP/1.1\r\n\r\n",
};

// A new client of the plain server is answered (200, or 503 at a cap) in time.
bool answers_a_newcomer(int port) {
    const int fd = connect_to(port, 3);
    const std::string request = kRequests[0];
    pollfd p{fd, POLLOUT, 0};
    bool answered = false;
    if (poll(&p, 1, 5000) == 1 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
        p.events = POLLIN;
        char buf[64];
        answered = poll(&p, 1, 5000) == 1 && recv(fd, buf, sizeof buf, 0) > 0 &&
                   (std::memcmp(buf, "HTTP/1.1 200", 12) == 0 || std::memcmp(buf, "HTTP/1.1 503", 12) == 0);
    }
    close(fd);
    return answered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Servers& s = servers();
    constexpr std::size_t kClients = 6;
    int fds[kClients];
    std::fill(std::begin(fds), std::end(fds), -1);
    std::size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    int steps = 0;
    while (at < size && ++steps <= 64) {
        const uint8_t op = next();
        const uint8_t arg = next();
        int& fd = fds[arg % kClients];
        switch (op % 8) {
            case 0:  // open, from one of three addresses, to one of the servers
                if (fd < 0) fd = connect_to((arg & 0x80) ? s.tls.port() : s.plain.port(), (arg >> 3) % 3);
                break;
            case 1: {  // a piece of the input as it is
                const std::size_t n = std::min<std::size_t>(next() % 64, size - at);
                if (fd >= 0) [[maybe_unused]] ssize_t r = send(fd, data + at, n, MSG_NOSIGNAL);
                at += n;
                break;
            }
            case 2:  // a whole request
                if (fd >= 0) {
                    const char* r = kRequests[next() % (sizeof kRequests / sizeof *kRequests)];
                    [[maybe_unused]] ssize_t n = send(fd, r, std::strlen(r), MSG_NOSIGNAL);
                }
                break;
            case 3:  // what has come
                if (fd >= 0) {
                    char buf[4096];
                    [[maybe_unused]] ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                }
                break;
            case 4:
                if (fd >= 0) close(fd);
                fd = -1;
                break;
            case 5:  // reset
                if (fd >= 0) {
                    const linger reset{1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    close(fd);
                }
                fd = -1;
                break;
            case 6:
                if (fd >= 0) shutdown(fd, SHUT_WR);
                break;
            case 7: {  // let time pass, past a time-out now and then
                pollfd p{fd, POLLIN, 0};
                poll(&p, fd >= 0 ? 1 : 0, arg % 50);
                break;
            }
        }
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    FUZZ_CHECK(answers_a_newcomer(s.plain.port()));
    return 0;
}
