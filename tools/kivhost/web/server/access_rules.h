#pragma once

// Who may be answered, checked for every request before any route sees it:
// the Host the client named (against DNS rebinding), the password (HTTP Basic
// against crypt hashes), the method; and the headers every answer carries.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/server/http_server.h"
#include "web/server/password_guard.h"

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
    // checked by check_password_hash beforehand. Each hash is run once here,
    // to find the costliest, which an unknown user is checked against and
    // every failed check is made to last as long as.
    explicit BasicAuth(std::map<std::string, std::string> users);
    bool required() const { return !users_.empty(); }

    // Without any hash: Accepted when these credentials were accepted lately,
    // Refused when they cannot be right (none, or not Basic user:password),
    // Unknown when only a hash can tell.
    enum class Quick { Accepted, Refused, Unknown };
    Quick quick(const std::string* authorization) const;
    // The whole check, hashing when needed; what it accepts is remembered.
    // A refusal takes at least failure_cost(), whichever user was named.
    bool allows(const std::string* authorization) const;
    // The hash an unknown user is checked against.
    const std::string& costliest_hash() const { return costliest_; }
    // How long the costliest hash took: at start, or when it was last run if
    // that was longer (a loaded host runs it slower).
    std::chrono::nanoseconds failure_cost() const;

private:
    struct Credentials {
        std::string user;
        std::string password;
    };
    static bool parse(const std::string* authorization, Credentials& out);
    // The key of the credentials in accepted_: they and the hash they are checked against.
    static std::string key(const Credentials& c, const std::string& hash);

    std::map<std::string, std::string> users_;
    std::string costliest_;  // the hash that takes longest to check
    std::chrono::nanoseconds costliest_at_start_{0};
    mutable std::atomic<int64_t> costliest_last_ns_{0};
    mutable AcceptedCredentials accepted_;
};

// The page's policy: its own inline script (by hash) and styles, requests to
// its own origin, nothing from elsewhere, no framing.
std::string content_security_policy(const std::string& page_html);
Headers security_headers(const std::string& csp);

// The gate every request passes: Host first, then the password, then the
// method. A password not remembered as accepted goes to the hash check, unless
// its client address is still waiting after a failure (429 with Retry-After),
// asked both before the check is queued and before its hash is run.
class AccessRules final : public Gate {
public:
    AccessRules(HostCheck hosts, std::shared_ptr<const BasicAuth> auth,
                std::chrono::milliseconds failed_password_wait = FailureThrottle::kFirstWait)
        : hosts_(std::move(hosts)), auth_(std::move(auth)), failures_(failed_password_wait) {}

    Verdict admit(const Request& request, const std::string& peer, Response& refusal) const override;
    std::optional<Response> check(const Request& request, const std::string& peer) const override;
    // admit and check in one: the refusing answer (421, 401, 429, 405), or
    // nothing when `request` may be served.
    std::optional<Response> refuse(const Request& request, const std::string& peer = "") const;

private:
    // 429 with Retry-After while `peer` waits after a failure.
    std::optional<Response> waiting(const std::string& peer) const;

    HostCheck hosts_;
    std::shared_ptr<const BasicAuth> auth_;
    mutable FailureThrottle failures_;
};

}  // namespace kivhost::web
