#pragma once

// Requests and answers of the page server, and the parser of request heads:
// the part of the server that reads what a client on the plant network sends,
// so it is kept strict and has a fuzz target of its own (fuzz/http_fuzz).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kivhost::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Limits {
    int max_connections = 1000;  // open at once, lingering closes included
    // Open at once from one client address; at either cap a stalled or idle
    // connection (of that address, or of all) is closed for the new one.
    int max_connections_per_address = 100;
    // At a cap, a connection whose TLS handshake or request head is not
    // complete this long after it began gives way before any idle one.
    std::chrono::milliseconds unfinished_grace{1000};
    // The whole request head, from the connection's start (the TLS handshake
    // included) or, on a kept-alive connection, from the next request's first byte.
    std::chrono::milliseconds head_timeout{5000};
    std::chrono::milliseconds idle_timeout{30000};   // between requests on a kept-alive connection
    std::chrono::milliseconds write_timeout{10000};  // for one answer to be taken
    std::size_t max_header_bytes = 16384;            // request line and header lines
    std::size_t max_header_count = 100;
    // Bytes of answers waiting for their clients to take them; beyond it a
    // new request is answered 503 at once.
    std::size_t max_pending_bytes = 64u << 20;
    // Password checks waiting for the hash worker; beyond it, or beyond an
    // address's share of it, 503 at once.
    std::size_t max_queued_password_checks = 8;
    int workers = 2;
};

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
    // When set, the body instead of `body`: one rendering shared by every
    // answer that carries it, held by reference until sent.
    std::shared_ptr<const std::string> shared_body;
    Headers headers;  // beyond Content-Type and Content-Length

    const std::string& content() const { return shared_body ? *shared_body : body; }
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
    bool keep_alive = false;   // HTTP/1.1 without "close" in any Connection header
};
ParsedHead parse_head(const std::string& head);

bool iequals(const std::string& a, const std::string& b);

// The server's own answer with that status: a one-line body.
Response plain_answer(int status);

// The status line and headers of an answer, its blank line included.
std::string serialize_head(const Response& response, const Headers& common, bool close);

// The bytes of an answer: the head and (unless `head_only`) the body.
std::string serialize(const Response& response, const Headers& common, bool head_only, bool close);

}  // namespace kivhost::web
