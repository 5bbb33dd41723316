/*
 * Decides whether a request may be answered. HostCheck compares the Host header with names fixed
 * at construction, BasicAuth checks HTTP Basic credentials against crypt hashes, and AccessRules
 * applies these and a method check in that order. admit uses only cheap tests: the Host,
 * credentials remembered as accepted, and whether the peer is still waiting after a failure. When
 * only a hash can decide, it returns Check, and check runs the hash, records the outcome per peer
 * in the failure throttle, then checks the method. The file also builds a Content-Security-Policy
 * from hashes of a page's inline scripts, and the headers every answer carries.
 */
#include "web/server/access_rules.h"

#include <arpa/inet.h>
#include <crypt.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kivhost::web {

namespace {

// Takes a copy and lowers it byte by byte, so host names and the "basic" scheme compare without
// regard to case.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The crypt of `password` with the setting `hash`; empty when crypt fails.
std::string crypt_of(const std::string& password, const std::string& hash) {
    // Each call gets its own crypt_data work area for the reentrant crypt_rn, so checks on
    // different threads share no crypt state.
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    // A null result and a result starting with '*' both mean crypt failed; both become "", so
    // callers test a single case.
    if (out == nullptr || out[0] == '*') return "";
    return out;
}

// Every byte is compared, whatever the position of the first difference, so the time taken does
// not show how much of a hash matched; only a length difference returns early.
bool same_bytes(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Strict base64: the length must be a multiple of 4, and '=' may appear only in the last two
// places. Each character adds 6 bits to acc, and a byte is emitted whenever 8 are held. For
// example, "TWE=" decodes as follows: T(19) then W(22) emit 'M', E(4) emits 'a', and '=' only
// counts padding, giving "Ma".
bool base64_decode(const std::string& in, std::string& out) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (in.empty() || in.size() % 4 != 0) return false;
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '=') {
            // If at least two characters follow this '=', it is not among the last two, so the
            // input is refused.
            if (i + 2 < in.size()) return false;
            ++pad;
            continue;
        }
        // A data character after padding has begun is refused, so "AB=C" fails.
        if (pad > 0) return false;
        const std::size_t v = alphabet.find(c);
        if (v == std::string::npos) return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return true;
}

// Returns the raw 32-byte digest, not hex, because a CSP hash source is the base64 of the binary
// digest.
std::string sha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string base64(const std::string& data) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes (rounded up) plus a NUL. The +1 makes
    // room for that NUL, and the resize to the returned count drops it. For a 32-byte digest, the
    // buffer is 45 and n is 44.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Allowing at most five ASCII digits means stoi cannot overflow; 65536 to 99999 fail the range
// test. An empty port, as in "host:", is refused.
bool parse_port(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    port = std::stoi(text);
    return port <= 65535;
}

}  // namespace

// inet_pton decides the form. ntohl puts the first IPv4 octet in the top byte, and in an
// IPv4-mapped IPv6 address, byte 12 holds that octet. Names other than "localhost" are never
// resolved.
bool is_loopback(const std::string& address) {
    if (lower(address) == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// A bracketed host must be a valid IPv6 literal. Otherwise the host runs to the first ':' and may
// hold only letters, digits, '-', '.' and '_', so an unbracketed "::1" fails on its empty host.
// For example, "[::1]:8080" gives "::1" and 8080, and "Example.COM." gives "example.com" and -1.
bool split_host(const std::string& text, std::string& host, int& port) {
    port = -1;
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        in6_addr v6{};
        if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    } else {
        const std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
        if (host.empty()) return false;
        for (char c : host) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
        }
    }
    // Whatever follows the host must be empty or ':' plus a valid port; "[::1]x" fails.
    if (!rest.empty() && (rest[0] != ':' || !parse_port(rest.substr(1), port))) return false;
    host = lower(host);
    // A lone "." is kept, because only a trailing dot after at least one other character is
    // dropped.
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    return true;
}

// A malformed allowed name throws here, so a bad setting fails at start rather than refusing every
// request.
HostCheck::HostCheck(const std::string& bound, int port, bool tls, const std::vector<std::string>& allowed) {
    for (const std::string& a : allowed) {
        Name n;
        if (!split_host(a, n.host, n.port)) throw std::invalid_argument("not a host name: " + a);
        names_.push_back(n);
    }
    if (is_loopback(bound)) {
        // The port may go unsaid only where the scheme implies it.
        const bool implied = port == (tls ? 443 : 80);
        std::vector<std::string> own = {lower(bound), "localhost"};
        // Bound to "localhost", the list would otherwise name localhost twice; instead, both
        // loopback literals are added beside it.
        if (own[0] == "localhost") own = {"localhost", "127.0.0.1", "::1"};
        for (const std::string& h : own) {
            names_.push_back({h, port});
            if (implied) names_.push_back({h, -2});  // -2: no port given
        }
    } else {
        // Bound elsewhere with nothing listed, any_ lets allows pass every request, even one with
        // no Host header.
        any_ = allowed.empty();
    }
}

// An entry port of -1 matches any port, -2 matches only a Host that gives none, and any other
// value must equal the given port. A missing or malformed Host is refused unless any_ is set.
bool HostCheck::allows(const std::string* header) const {
    if (any_) return true;
    std::string host;
    int port = -1;
    if (header == nullptr || !split_host(*header, host, port)) return false;
    for (const Name& n : names_) {
        if (n.host != host) continue;
        if (n.port == -1 || n.port == port || (n.port == -2 && port == -1)) return true;
    }
    return false;
}

void check_password_hash(const std::string& hash) {
    // Modern crypt hashes only: a "$id$" prefix. Without one, crypt would read
    // a plain password as an old DES hash.
    if (hash.size() < 4 || hash[0] != '$') {
        throw std::invalid_argument("is not a crypt hash (bcrypt, yescrypt, ...: it starts with $)");
    }
    // MD5-crypt: a thousand rounds of MD5, guessed at billions a second.
    if (hash.compare(0, 3, "$1$") == 0) {
        throw std::invalid_argument("is MD5-crypt ($1$), too quick to guess: make it with bcrypt or yescrypt");
    }
    // An empty password is run with the hash as the setting. A hash that crypt fully reads comes
    // back at its own length, so any other length means crypt could not use it.
    const std::string out = crypt_of("", hash);
    if (out.empty() || out.size() != hash.size()) {
        throw std::invalid_argument("is a hash this system's crypt cannot read");
    }
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
    // Starting at min() makes the first user's time exceed it, so costliest_ is always set when
    // any user exists; with none, both stay empty and zero.
    auto longest = std::chrono::steady_clock::duration::min();
    for (const auto& user : users_) {
        const auto start = std::chrono::steady_clock::now();
        crypt_of("", user.second);
        const auto took = std::chrono::steady_clock::now() - start;
        if (took > longest) {
            longest = took;
            costliest_ = user.second;
        }
    }
    if (!users_.empty()) costliest_at_start_ = longest;
}

// A last-run value of 0, before any run, leaves the start-up time in force.
std::chrono::nanoseconds BasicAuth::failure_cost() const {
    return std::max(costliest_at_start_, std::chrono::nanoseconds(costliest_last_ns_.load()));
}

// The scheme is matched without regard to case and any run of spaces after it is skipped. The
// decoded pair is split at its first colon, so a password may hold colons but a user name may not.
// For example, "Basic dTpw" gives user "u" and password "p".
bool BasicAuth::parse(const std::string* authorization, Credentials& out) {
    if (authorization == nullptr) return false;
    const std::string& a = *authorization;
    const std::size_t space = a.find(' ');
    if (space == std::string::npos || lower(a.substr(0, space)) != "basic") return false;
    std::size_t at = space;
    while (at < a.size() && a[at] == ' ') ++at;
    std::string pair;
    if (!base64_decode(a.substr(at), pair)) return false;
    const std::size_t colon = pair.find(':');
    if (colon == std::string::npos) return false;
    out.user = pair.substr(0, colon);
    out.password = pair.substr(colon + 1);
    // crypt takes a C string, so a password holding a NUL would be checked on its prefix alone;
    // such a password is refused.
    return out.password.find('\0') == std::string::npos;
}

// The NUL separators keep user "ab" with password "c" apart from user "a" with password "bc".
std::string BasicAuth::key(const Credentials& c, const std::string& hash) {
    return c.user + '\0' + c.password + '\0' + hash;
}

BasicAuth::Quick BasicAuth::quick(const std::string* authorization) const {
    // With no users configured, every request passes.
    if (users_.empty()) return Quick::Accepted;
    Credentials c;
    if (!parse(authorization, c)) return Quick::Refused;
    const auto found = users_.find(c.user);
    // A name not in the map also yields Unknown, so it goes on to the full, equally costly check.
    if (found != users_.end() && accepted_.use(key(c, found->second), std::chrono::steady_clock::now())) {
        return Quick::Accepted;
    }
    return Quick::Unknown;
}

bool BasicAuth::allows(const std::string* authorization) const {
    const Quick q = quick(authorization);
    if (q != Quick::Unknown) return q == Quick::Accepted;
    Credentials c;
    // This parse cannot fail, because quick already parsed the same header to reach Unknown.
    parse(authorization, c);
    const auto found = users_.find(c.user);
    // An unknown user costs the costliest hash, so the time taken does not
    // tell which names exist.
    const std::string& hash = found != users_.end() ? found->second : costliest_;
    const auto start = std::chrono::steady_clock::now();
    // crypt with the stored hash as setting reproduces that hash only for the right password.
    const bool match = same_bytes(crypt_of(c.password, hash), hash);
    // Every run of the costliest hash updates the last cost, whether the user named was known or
    // not.
    if (hash == costliest_) {
        costliest_last_ns_.store(std::chrono::nanoseconds(std::chrono::steady_clock::now() - start).count());
    }
    if (found == users_.end() || !match) {
        // A user with a cheaper hash fails as slowly as an unknown one.
        std::this_thread::sleep_until(start + failure_cost());
        return false;
    }
    // The key uses the same hash that quick will look up, so the next request with these
    // credentials is accepted without hashing.
    accepted_.add(key(c, hash), std::chrono::steady_clock::now());
    return true;
}

// Only the exact bytes between the opening tag's '>' and "</script>" are hashed, so any change to
// an inline script changes the policy. The page must therefore be passed exactly as it is served.
// An unterminated tag or block ends the scan, keeping the hashes already found; with no script at
// all, script-src is 'none'.
std::string content_security_policy(const std::string& page) {
    std::string scripts;
    std::size_t at = 0;
    while ((at = page.find("<script", at)) != std::string::npos) {
        const std::size_t open_end = page.find('>', at);
        if (open_end == std::string::npos) break;
        const std::size_t close = page.find("</script>", open_end);
        if (close == std::string::npos) break;
        scripts += " 'sha256-" + base64(sha256(page.substr(open_end + 1, close - open_end - 1))) + "'";
        at = close;
    }
    if (scripts.empty()) scripts = " 'none'";
    return "default-src 'none'; script-src" + scripts +
           "; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
           "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
}

Headers security_headers(const std::string& csp) {
    return {{"Cache-Control", "no-store"},
            {"X-Content-Type-Options", "nosniff"},
            {"Content-Security-Policy", csp},
            {"Referrer-Policy", "no-referrer"}};
}

namespace {

Response refusal_of(int status, const std::string& body) {
    Response r;
    r.status = status;
    r.body = body;
    return r;
}

Response no_password() {
    Response r = refusal_of(401, "a user name and password are needed\n");
    // The WWW-Authenticate header makes a browser prompt for a user name and password.
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"kivhost\"");
    return r;
}

std::optional<Response> wrong_method(const Request& request) {
    if (request.method == "GET" || request.method == "HEAD") return std::nullopt;
    Response r = refusal_of(405, "only GET and HEAD\n");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
}

}  // namespace

std::optional<Response> AccessRules::waiting(const std::string& peer) const {
    const auto wait = failures_.wait(peer, FailureThrottle::Clock::now());
    if (wait.count() == 0) return std::nullopt;
    Response refusal = refusal_of(429, "too many wrong passwords from this address: try again later\n");
    // Rounding up keeps Retry-After at least 1 for any positive wait; 1500 ms gives 2.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    refusal.headers.emplace_back("Retry-After", std::to_string(seconds));
    return refusal;
}

// A wrong Host is refused before the password is asked for. A wrong method is checked only after
// the password, so a client without credentials gets 401, not 405.
Gate::Verdict AccessRules::admit(const Request& request, const std::string& peer, Response& refusal) const {
    if (!hosts_.allows(request.header("Host"))) {
        refusal = refusal_of(421, "this server is not reached by that name\n");
        return Verdict::Refuse;
    }
    if (auth_) {
        switch (auth_->quick(request.header("Authorization"))) {
            case BasicAuth::Quick::Accepted: break;
            case BasicAuth::Quick::Refused: refusal = no_password(); return Verdict::Refuse;
            case BasicAuth::Quick::Unknown: {
                auto wait = waiting(peer);
                if (!wait) return Verdict::Check;
                refusal = std::move(*wait);
                return Verdict::Refuse;
            }
        }
    }
    if (auto wrong = wrong_method(request)) {
        refusal = std::move(*wrong);
        return Verdict::Refuse;
    }
    return Verdict::Serve;
}

// A check queued before a failure from its address came back waits as a new
// one would: a burst of guesses sent at once costs one hash, not a queue's worth.
std::optional<Response> AccessRules::check(const Request& request, const std::string& peer) const {
    if (auth_) {
        const std::string* authorization = request.header("Authorization");
        // Only credentials not yet remembered are asked about waiting, because a failure from this
        // peer may have been recorded after admit let the request through.
        if (auth_->quick(authorization) != BasicAuth::Quick::Accepted) {
            if (auto wait = waiting(peer)) return wait;
        }
        if (!auth_->allows(authorization)) {
            // The failure is charged to the client address, which lengthens its wait for the next
            // guess.
            failures_.failed(peer, FailureThrottle::Clock::now());
            return no_password();
        }
        failures_.succeeded(peer, FailureThrottle::Clock::now());
    }
    // The method is still checked after a password is accepted, so a POST with good credentials
    // gets 405.
    return wrong_method(request);
}

std::optional<Response> AccessRules::refuse(const Request& request, const std::string& peer) const {
    Response refusal;
    switch (admit(request, peer, refusal)) {
        case Verdict::Serve: return std::nullopt;
        case Verdict::Refuse: return refusal;
        case Verdict::Check: return check(request, peer);
    }
    return std::nullopt;
}

}  // namespace kivhost::web
