// A request head as a client on the plant network sends it: the page
// server's head scanner and parser, the answer's framing, then the access
// decision (Host, credentials, method) every request passes before a route.

#include "harness.h"

#include "web/server/access_rules.h"
#include "web/server/http_message.h"

namespace {

using kivhost::web::AccessRules;
using kivhost::web::BasicAuth;
using kivhost::web::Gate;
using kivhost::web::HostCheck;

// sha256crypt at its fewest rounds, cheap enough to check on every input;
// the password is "fuzz" (a seed holds it).
const std::map<std::string, std::string> kUsers = {
    {"scraper", "$5$rounds=1000$fuzzsalt$nDG8NhMaO6d8R1iIZ1TqDWmzVTsKRx3zI7szxv1gBT2"}};

// All three gates answer on port 9110; only the open one has no credentials, and the loopback one
// is checked below to admit only its own Host.
struct Rules {
    AccessRules loopback{HostCheck("127.0.0.1", 9110, false, {}), std::make_shared<const BasicAuth>(kUsers),
                         std::chrono::milliseconds(0)};
    AccessRules named{HostCheck("0.0.0.0", 9110, true, {"runner1.plant.example", "10.20.0.15:9110"}),
                      std::make_shared<const BasicAuth>(kUsers), std::chrono::milliseconds(0)};
    AccessRules open{HostCheck("0.0.0.0", 9110, false, {}), nullptr};
};

// A function-local static, built on first use and then shared by every input.
const Rules& rules() {
    static const Rules r;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    kivhost::web::Limits limits;
    limits.max_header_bytes = 4096;
    limits.max_header_count = 32;
    const auto scan = kivhost::web::scan_head(bytes, limits);
    // Partial or oversized heads end the input here; only a complete one within the limits goes
    // on.
    if (scan.kind != kivhost::web::HeadScan::Complete) return 0;
    FUZZ_CHECK(scan.length <= bytes.size() && scan.length <= limits.max_header_bytes);

    // Only the scanned head reaches the parser, never the bytes after it, such as a body.
    const auto parsed = kivhost::web::parse_head(bytes.substr(0, scan.length));
    if (parsed.error_status != 0) {
        FUZZ_CHECK(parsed.error_status == 400 || parsed.error_status == 505);
        return 0;
    }
    const kivhost::web::Request& r = parsed.request;
    FUZZ_CHECK(!r.target.empty() && r.target[0] == '/');
    FUZZ_CHECK(r.version == "HTTP/1.1" || r.version == "HTTP/1.0");
    // HTTP/1.1 needs exactly one Host; 1.0 may have none, but never two.
    FUZZ_CHECK(r.count("Host") <= 1 && (r.version == "HTTP/1.0" || r.count("Host") == 1));
    for (const auto& h : r.headers) {
        // No CR, LF or NUL may be left in any header name or value.
        for (char c : h.first + h.second) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
    }

    kivhost::web::Response answer;
    // The target becomes the body, so its arbitrary bytes test that framing puts the body last
    // with a matching Content-Length.
    answer.body = r.target;
    const std::string framed = kivhost::web::serialize(answer, {}, false, !parsed.keep_alive);
    FUZZ_CHECK(framed.size() >= answer.body.size() &&
               framed.compare(framed.size() - answer.body.size(), std::string::npos, answer.body) == 0);
    FUZZ_CHECK(framed.find("Content-Length: " + std::to_string(answer.body.size()) + "\r\n") != std::string::npos);

    for (const AccessRules* rule : {&rules().loopback, &rules().named, &rules().open}) {
        kivhost::web::Response refusal;
        const Gate::Verdict v = rule->admit(r, "192.0.2.7", refusal);
        if (v == Gate::Verdict::Refuse) {
            FUZZ_CHECK(refusal.status == 401 || refusal.status == 405 || refusal.status == 421 ||
                       refusal.status == 429);
            continue;
        }
        // Both gates holding BasicAuth must refuse any request without an Authorization header.
        if (rule != &rules().open) FUZZ_CHECK(r.header("Authorization") != nullptr);
        std::string host;
        int port = -1;
        if (rule == &rules().loopback) {
            FUZZ_CHECK(kivhost::web::split_host(*r.header("Host"), host, port));
            FUZZ_CHECK((host == "127.0.0.1" || host == "localhost") && port == 9110);
        }
        bool served = v == Gate::Verdict::Serve;
        // Check hands the password test to check(), which may still refuse, with 401 or 405 only.
        if (v == Gate::Verdict::Check) {
            const auto refused = rule->check(r, "192.0.2.7");
            if (refused) FUZZ_CHECK(refused->status == 401 || refused->status == 405);
            served = !refused;
        }
        // Whatever gets through any gate, only GET and HEAD are served.
        if (served) FUZZ_CHECK(r.method == "GET" || r.method == "HEAD");
    }
    return 0;
}
