#pragma once

// A small HTTP/1.1 server for the runner's live page, built to be exposed on
// a plant network: one event thread (epoll) reads every connection's request
// head and writes every answer, so a slow or stalled client costs a buffer,
// never a thread; only complete request heads reach the worker threads that
// build answers. TLS through OpenSSL. Requests carry no body: one that
// announces a body is answered and its connection closed.
//
// The server answers by itself, with the extra headers given, and then closes
// the connection: 400 for a malformed head, 408 when the head is not complete
// by its deadline, 431 beyond the header limits, 505 for an HTTP version
// other than 1.0 or 1.1, and 503 to a connection beyond the cap (plain HTTP
// only; over TLS that connection is closed at once).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivhost::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Limits {
    int max_connections = 1000;  // open at once, lingering closes included
    // The whole request head, from the connection's start (the TLS handshake
    // included) or, on a kept-alive connection, from the next request's first byte.
    std::chrono::milliseconds head_timeout{5000};
    std::chrono::milliseconds idle_timeout{30000};   // between requests on a kept-alive connection
    std::chrono::milliseconds write_timeout{10000};  // for one answer to be taken
    std::size_t max_header_bytes = 16384;            // request line and header lines
    std::size_t max_header_count = 100;
    int workers = 2;
};

enum class TlsVersion { Tls12, Tls13 };

struct TlsSettings {
    std::string cert_file;       // PEM, the chain after the server's certificate
    std::string key_file;        // PEM
    std::string client_ca_file;  // non-empty: clients must show a certificate it signed
    TlsVersion min_version = TlsVersion::Tls12;
};

// Loads the certificate, key and client CA as serving would; throws
// std::runtime_error with a one-line reason when they cannot be used.
void check_tls_settings(const TlsSettings& tls);

struct Request {
    std::string method;
    std::string target;   // origin form: "/path?query"
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    Headers headers;      // names as sent
    // The value of the one header of that name (case-insensitive); null when
    // absent. With several of that name, the first.
    const std::string* header(const std::string& name) const;
    std::size_t count(const std::string& name) const;
    std::string path() const;  // the target without its query
};

struct Response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    Headers headers;  // beyond Content-Type and Content-Length
};

using Handler = std::function<Response(const Request&)>;

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    Limits limits;
    std::optional<TlsSettings> tls;
    Headers common_headers;  // on every answer, the server's own included
};

// What a connection's buffered bytes hold.
struct HeadScan {
    enum Kind { Incomplete, Complete, TooLarge } kind = Incomplete;
    std::size_t length = 0;  // Complete: bytes of the head, its blank line included
};
HeadScan scan_head(const std::string& bytes, const Limits& limits);

// A complete head (as scan_head found it) parsed; the status to answer with
// (400, 505) when it cannot be served.
struct ParsedHead {
    Request request;
    int error_status = 0;
    bool has_body = false;     // Content-Length other than 0, or Transfer-Encoding
    bool keep_alive = false;   // HTTP/1.1 without "Connection: close"
};
ParsedHead parse_head(const std::string& head);

// The bytes of an answer: status line, headers, blank line and (unless
// `head_only`) the body.
std::string serialize(const Response& response, const Headers& common, bool head_only, bool close);

class HttpServer {
public:
    // Binds; throws std::runtime_error with a one-line reason when the
    // address cannot be had or the TLS files cannot be used.
    explicit HttpServer(ServerOptions options);
    // Serves every request through `handler`, called on the worker threads.
    void start(Handler handler);
    ~HttpServer();  // stops serving, closes every connection, joins its threads
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;
    bool tls() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivhost::web
