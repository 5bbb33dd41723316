#pragma once

// A small HTTP/1.1 server for the runner's live page, built to be exposed on
// a plant network: one event thread (epoll) reads every connection's request
// head and writes every answer, so a slow or stalled client costs a buffer,
// never a thread; only complete request heads that the gate admits reach the
// worker threads that build answers, and password hashes are checked on a
// thread of their own behind a short queue, each client address held to a
// share of it. TLS through OpenSSL; handshake steps run on a thread of their
// own, below the event thread. Requests carry no body: one that announces a
// body is answered and its connection closed.
//
// The server answers by itself, with the extra headers given, and then closes
// the connection: 400 for a malformed head, 408 when a head has begun but is
// not complete by its deadline (a connection that sent no byte of a head is
// closed unanswered), 431 beyond the header limits, 505 for an HTTP version
// other than 1.0 or 1.1, and 503 with Retry-After when the answers waiting to
// be sent pass their budget or the password checks' queue (or the address's
// share of it) is full; to HEAD, without a body. A new connection beyond a
// cap takes the place of one whose handshake or request head has stalled
// past a grace time, or else of the oldest idle one; with neither it gets 503
// (plain HTTP; over TLS it is closed at once). Every answer with a status of
// 400 or more closes its connection. An answer not taken by its time-out is
// dropped with a reset, and each connection's kernel send buffer is bounded.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web/server/http_message.h"
#include "web/server/tls_stream.h"

namespace kivhost::web {

using Handler = std::function<Response(const Request&)>;

// Who may be served, decided for every request before it is queued.
class Gate {
public:
    virtual ~Gate() = default;
    enum class Verdict { Serve, Refuse, Check };
    // On the event thread, so without slow work: Serve, Refuse (`refusal`
    // filled in) or Check when a password must be hashed. `peer`: the client's address.
    virtual Verdict admit(const Request& request, const std::string& peer, Response& refusal) const = 0;
    // On the password thread, after admit said Check: the refusal, or nothing
    // when the request may be served.
    virtual std::optional<Response> check(const Request& request, const std::string& peer) const = 0;
};

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    Limits limits;
    std::optional<TlsSettings> tls;
    Headers common_headers;  // on every answer, the server's own included
};

class HttpServer {
public:
    // Binds; throws std::runtime_error with a one-line reason when the
    // address cannot be had, the TLS files cannot be used, or the connection
    // cap is beyond the descriptors this process may open.
    explicit HttpServer(ServerOptions options);
    // Serves every request `gate` admits (all, when null) through `handler`,
    // called on the worker threads.
    void start(Handler handler, std::shared_ptr<const Gate> gate = nullptr);
    ~HttpServer();  // stops serving, closes every connection, joins its threads
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;
    bool tls() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivhost::web
