#pragma once

// Who may be answered, checked for every request before any route sees it:
// the Host the client named (against DNS rebinding), the password (HTTP Basic
// against crypt hashes), the method; and the headers every answer carries.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "web/http_server.h"

namespace kivhost::web {

// 127.0.0.0/8, ::1 (also as ::ffff:127.x.y.z) or the name "localhost".
bool is_loopback(const std::string& address);

// Bound to a loopback address: the Host must be that address or "localhost",
// with the server's port (or none when that port is the scheme's default), or
// one of the listed names. Bound elsewhere: one of the listed names if any
// are listed, any Host otherwise. A listed name matches with any port; a
// listed "name:port" with that port only.
class HostCheck {
public:
    HostCheck(const std::string& bound, int port, bool tls, const std::vector<std::string>& allowed);
    bool allows(const std::string* host) const;

private:
    struct Name {
        std::string host;
        int port = -1;  // -1: any
    };
    std::vector<Name> names_;
    bool any_ = false;
};

// A Host header's name (lower case, brackets kept off an IPv6 literal, a
// final dot dropped) and port (-1 when none); false when it is no host.
bool split_host(const std::string& text, std::string& host, int& port);

// Fails with std::invalid_argument when crypt cannot check passwords against
// `hash` (the reason never holds the hash).
void check_password_hash(const std::string& hash);

class BasicAuth {
public:
    BasicAuth() = default;
    // User names to crypt hashes ($2b$ bcrypt, $y$ yescrypt, ...), each
    // checked by check_password_hash beforehand.
    explicit BasicAuth(std::map<std::string, std::string> users);
    bool required() const { return !users_.empty(); }
    bool allows(const std::string* authorization) const;

private:
    std::map<std::string, std::string> users_;
    // Accepted passwords, as SHA-256 of user, password and hash: crypt is
    // slow by design, and the page asks every second.
    mutable std::mutex mutex_;
    mutable std::set<std::string> accepted_;
};

// The page's policy: its own inline script (by hash) and styles, requests to
// its own origin, nothing from elsewhere, no framing.
std::string content_security_policy(const std::string& page_html);
Headers security_headers(const std::string& csp);

class AccessRules {
public:
    AccessRules(HostCheck hosts, std::shared_ptr<const BasicAuth> auth)
        : hosts_(std::move(hosts)), auth_(std::move(auth)) {}
    // The answer refusing `request` (421, 401, 405), or nothing when it may be served.
    std::optional<Response> refuse(const Request& request) const;

private:
    HostCheck hosts_;
    std::shared_ptr<const BasicAuth> auth_;
};

}  // namespace kivhost::web
