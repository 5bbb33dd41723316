// The live page's server as an exposed exporter meets the network: stalled
// and hostile clients, Host names, the headers every answer carries, methods,
// pipelining, TLS and passwords, and the web configuration's errors.

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installed_tool.h"
#include "temp_dir.h"
#include "web/page/live_server.h"
#include "web/page/live_state.h"
#include "web/server/access_rules.h"
#include "web/server/http_server.h"
#include "web/server/web_config.h"
#include "web_test_support.h"

namespace {

using namespace std::chrono_literals;
using webtest::Answer;
using webtest::Clock;
using webtest::RawClient;
using webtest::curl_get;

// A runner's HTTP side with one device (data id 5) in its store.
struct Served {
    // The one store that both the sink and the server hold. It is declared first, so it is
    // destroyed last: members go in reverse order, so the server goes first, then the sink, then
    // the store.
    kivhost::SnapshotStore store;
    std::unique_ptr<kivhost::LiveStateSink> live;
    std::unique_ptr<kivhost::LiveServer> server;

    // Each test builds its own server. The defaults are an empty web configuration and a loopback
    // binding. The host argument lets a test bind elsewhere, such as 0.0.0.0.
    explicit Served(const kivhost::web::WebConfig& config = {}, const std::string& host = "127.0.0.1") {
        kivhost::DeviceInfo info;
        info.data_id = 5;
        info.port = "/dev/ttyUSB0";
        // The sink is made before the server and over the same store, so it exists before any
        // request can arrive. The device it describes has data id 5, and the /api/state checks
        // look for a "data_id" field.
        live = std::make_unique<kivhost::LiveStateSink>(store, info, std::set<std::string>{});
        // Port 0 lets the system choose a free port. Tests read it back through port() both to
        // connect and to write Host headers.
        server = std::make_unique<kivhost::LiveServer>(store, kivhost::ListenAddress{host, 0}, config);
    }
    int port() const { return server->port(); }
};

// Every read in these tests is bounded by 30 s. That is long enough for a slow machine, and it
// still turns a hang into a failed test.
Clock::time_point soon() { return Clock::now() + 30s; }

// Sends the text on a fresh connection and reads one answer. It gives nullopt both when the
// connection or the send fails and when no answer comes, so the callers' ASSERT_TRUE covers both.
// Pass head for a HEAD request so the reader does not wait for a body.
std::optional<Answer> ask(int port, const std::string& request, bool head = false) {
    RawClient c(port);
    if (!c.connected() || !c.send_text(request)) return std::nullopt;
    return c.read_answer(soon(), head);
}

// Each stalled request sends its request line, its Host header and the start of a header line with
// no line end, so its head never completes. The server must still answer a 201st connection.
TEST(WebServer, NormalClientIsAnsweredWhileTwoHundredConnectionsStallMidRequest) {
    kivhost::web::WebConfig config;
    config.limits.head_timeout = 120s;  // they stall for the whole test, however slow the machine
    config.limits.max_connections_per_address = 1000;  // all come from 127.0.0.1
    Served s(config);
    std::vector<std::unique_ptr<RawClient>> stalled;
    // If a connection or send fails, the streamed index names which of the 200 it was.
    for (int i = 0; i < 200; ++i) {
        stalled.push_back(std::make_unique<RawClient>(s.port()));
        ASSERT_TRUE(stalled.back()->connected()) << i;
        // No CRLF follows "X-Slow: ", so the server can only wait for more of this head.
        ASSERT_TRUE(stalled.back()->send_text("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    }
    // The normal request runs on its own connection, opened after all 200 stalled ones.
    const auto answer = ask(s.port(), webtest::get("/api/state", s.port()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("\"data_id\""), std::string::npos);
    // Answered while every stalled connection was still held open.
    int open = 0;
    // All 200 must still be open. This shows the answer did not come from the server dropping
    // stalled clients to make room.
    for (auto& c : stalled) open += c->open_now() ? 1 : 0;
    EXPECT_EQ(open, 200);
}

// A client that trickles its head a byte at a time is cut off at the head's
// deadline, counted from the connection's start, with 408.
TEST(WebServer, TricklingHeadIsAnswered408AtItsDeadline) {
    // With a 1 s deadline and up to 200 ms of waiting after each byte, the cut should come after
    // about five bytes, long before the head ends.
    kivhost::web::WebConfig config;
    config.limits.head_timeout = 1s;
    Served s(config);
    RawClient c(s.port());
    const std::string head = webtest::get("/", s.port());
    std::optional<Answer> answer;
    const auto deadline = soon();
    // Only size() - 1 bytes are sent, so the final byte that would end the head is never sent. The
    // loop stops at the first answer, at a failed send (the server may have closed already), or at
    // the 30 s bound.
    for (std::size_t i = 0; i < head.size() - 1 && Clock::now() < deadline; ++i) {
        if (!c.send_text(head.substr(i, 1))) break;
        answer = c.read_answer(Clock::now() + 200ms);
        if (answer) break;
    }
    // If the loop ended without an answer, the 408 may already be on its way, so read once more up
    // to the overall deadline.
    if (!answer) answer = c.read_answer(deadline);
    ASSERT_TRUE(answer) << "the trickling client was never cut off";
    EXPECT_EQ(answer->status, 408);
    // After the 408 the server must also close the connection, not just answer.
    EXPECT_TRUE(c.closed_by(soon()));
}

// Three ways a head can outgrow the limits. Each must get 431, "Connection: close" and a closed
// connection.
TEST(WebServer, OversizedHeadsAre431AndTheConnectionClosed) {
    Served s;
    const std::string big_value(20000, 'a');
    std::string many;
    // Builds 150 headers named X-0 to X-149, each "X-n: 1".
    for (int i = 0; i < 150; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
    struct Case {
        const char* what;
        std::string request;
    } cases[] = {
        {"one header of 20 kB", webtest::get("/", s.port(), "X-Big: " + big_value + "\r\n")},
        {"150 short headers", webtest::get("/", s.port(), many)},
        {"20 kB without an end", "GET /" + big_value},
    };
    // Each case opens its own connection, because the server closes it after the 431. The third
    // case has no line end at all, so the limit must apply while the request line is still being
    // read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(s.port());
        ASSERT_TRUE(client.send_text(c.request));
        const auto answer = client.read_answer(soon());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 431);
        EXPECT_EQ(answer->header("connection"), "close");
        EXPECT_TRUE(client.closed_by(soon()));
    }
}

// The cases are, in order: no Host, a double space in the request line, a space before the colon,
// two Host headers, a folded continuation line, and an absolute URL as the target. The last two
// give two conflicting ways to tell where the body ends.
TEST(WebServer, MalformedRequestIsAnswered400AndTheConnectionClosed) {
    Served s;
    // Each literal is copied into a std::string so the same string can go to SCOPED_TRACE and
    // send_text.
    for (const std::string bad : {"GET / HTTP/1.1\r\n\r\n",  // no Host
                                  "GET  / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                  "GET / HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n",
                                  "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                                  "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n folded\r\n\r\n",
                                  "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n",
                                  // where the request ends would be left to the reader
                                  "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n",
                                  "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
        // Every bad request gets a fresh connection, because each one must end with the server
        // closing it.
        SCOPED_TRACE(bad);
        RawClient c(s.port());
        ASSERT_TRUE(c.send_text(bad));
        const auto answer = c.read_answer(soon());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
        EXPECT_TRUE(c.closed_by(soon()));
    }
    // An unsupported version gets its own status, 505, not 400. ask() is used because closing is
    // not checked here.
    const auto v2 = ask(s.port(), "GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->status, 505);
}

// The cap here is 5 connections in total, not per address.
TEST(WebServer, ConnectionBeyondTheCapIsAnswered503AtOnce) {
    kivhost::web::WebConfig config;
    config.limits.max_connections = 5;
    config.limits.unfinished_grace = 120s;  // none of the five gives way, however slow the machine
    Served s(config);
    std::vector<std::unique_ptr<RawClient>> held;
    // Each held connection sends only "GET", an unfinished request line, so it counts against the
    // cap for the whole 120 s grace.
    for (int i = 0; i < 5; ++i) {
        held.push_back(std::make_unique<RawClient>(s.port()));
        ASSERT_TRUE(held.back()->send_text("GET"));
    }
    // Taken in the order they came, so the sixth is the one beyond the cap.
    RawClient extra(s.port());
    // The extra client sends nothing, yet an answer is expected. So the 503 has to be written as
    // soon as the connection is accepted.
    const auto answer = extra.read_answer(soon());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    // Even this early refusal carries the security headers.
    EXPECT_EQ(answer->header("x-content-type-options"), "nosniff");
    EXPECT_TRUE(extra.closed_by(soon()));
    // Destroying the five clients ends their connections. When the server frees those slots is not
    // fixed, so the loop below retries every 50 ms until it gets a 200 or 30 s pass.
    held.clear();
    // Room again once they are gone.
    std::optional<Answer> later;
    for (auto until = soon(); Clock::now() < until;) {
        later = ask(s.port(), webtest::get("/metrics", s.port()));
        if (later && later->status == 200) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200);
}

TEST(WebServer, HostNamesAnsweredByBinding) {
    struct Case {
        std::string bound;
        std::vector<std::string> listed;
        std::string host;  // "PORT" stands for the server's port
        int status;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", {}, "127.0.0.1:PORT", 200},
        {"127.0.0.1", {}, "localhost:PORT", 200},
        {"127.0.0.1", {}, "LocalHost:PORT", 200},
        {"127.0.0.1", {}, "127.0.0.1", 421},  // the port is not the scheme's default
        {"127.0.0.1", {}, "localhost:1", 421},
        {"127.0.0.1", {}, "rebind.attacker.example:PORT", 421},
        {"127.0.0.1", {}, "127.0.0.2:PORT", 421},
        {"127.0.0.1", {"runner1.plant.example"}, "runner1.plant.example:8443", 200},
        {"127.0.0.1", {"runner1.plant.example"}, "rebind.attacker.example:PORT", 421},
        {"127.0.0.1", {"runner1.plant.example:9100"}, "runner1.plant.example:8443", 421},
        {"0.0.0.0", {}, "rebind.attacker.example:PORT", 200},
        {"0.0.0.0", {}, "10.1.2.3:PORT", 200},
        {"0.0.0.0", {"runner1.plant.example"}, "runner1.plant.example:PORT", 200},
        {"0.0.0.0", {"runner1.plant.example"}, "runner1.plant.example.:PORT", 200},
        {"0.0.0.0", {"runner1.plant.example"}, "127.0.0.1:PORT", 421},
        {"0.0.0.0", {"runner1.plant.example"}, "rebind.attacker.example:PORT", 421},
    };
    // Each case starts its own server, because the binding and the list differ from case to case.
    for (const Case& c : cases) {
        kivhost::web::WebConfig config;
        config.allowed_hosts = c.listed;
        Served s(config, c.bound);
        std::string host = c.host;
        const auto at = host.find("PORT");
        // Only the first "PORT" is replaced, and 4 is its length. For example, "localhost:PORT"
        // with port 41234 becomes "localhost:41234".
        if (at != std::string::npos) host.replace(at, 4, std::to_string(s.port()));
        SCOPED_TRACE(c.bound + " listing " + std::to_string(c.listed.size()) + ", Host: " + host);
        // The request is written by hand rather than with webtest::get so that the Host value is
        // exactly the case's.
        const auto answer = ask(s.port(), "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
    }
}

// The headers must appear on successes and on every refusal kind alike: 404, 405, 421 and the 400
// for a request with no Host.
TEST(WebServer, EveryAnswerCarriesTheSecurityHeaders) {
    Served s;
    const std::string page_request = webtest::get("/", s.port());
    struct Case {
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {page_request, 200},
        {webtest::get("/api/state", s.port()), 200},
        {webtest::get("/metrics", s.port()), 200},
        {webtest::get("/nowhere", s.port()), 404},
        {"POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n", 405},
        {"GET / HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n", 421},
        {"GET / HTTP/1.1\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto a = ask(s.port(), c.request);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status);
        EXPECT_EQ(a->header("x-content-type-options"), "nosniff");
        EXPECT_EQ(a->header("referrer-policy"), "no-referrer");
        EXPECT_EQ(a->header("cache-control"), "no-store");
        const std::string csp = a->header("content-security-policy");
        // The policy is checked piece by piece rather than whole, because the script hash depends
        // on the page. Only the "sha256-" prefix of that hash is checked here.
        for (const char* part : {"default-src 'none'", "script-src 'sha256-", "style-src 'unsafe-inline'",
                                 "connect-src 'self'", "frame-ancestors 'none'", "base-uri 'none'",
                                 "form-action 'none'"}) {
            EXPECT_NE(csp.find(part), std::string::npos) << part << " in " << csp;
        }
    }
}

// The GET and HEAD cases get 200. Every other well-formed method gets 405 with an Allow header.
TEST(WebServer, MethodsOtherThanGetAndHeadAre405WithAllow) {
    Served s;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
    struct Case {
        std::string method;
        int status;
    };
    // Methods are case-sensitive (RFC 9110 9.1): "get" is not GET.
    const std::vector<Case> cases = {{"GET", 200},  {"HEAD", 200},   {"POST", 405}, {"get", 405},
                                     {"Head", 405}, {"BREW", 405},   {"OPTIONS", 405},
                                     {"TRACE", 405}, {"G(T", 400}};
    // "G(T" gets 400, not 405: '(' cannot appear in a method token, so the request line itself is
    // malformed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        RawClient client(s.port());
        ASSERT_TRUE(client.send_text(c.method + " /metrics HTTP/1.1\r\n" + host + "\r\n"));
        // Only the exact "HEAD" is read as a HEAD answer. "Head" is refused with 405 and is read
        // like any other answer.
        const auto a = client.read_answer(soon(), c.method == "HEAD");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status);
        if (c.status == 405) {
            EXPECT_EQ(a->header("allow"), "GET, HEAD");
        }
        if (c.method == "HEAD") {
            // A HEAD answer gives the body's length but sends no body. The connection must still
            // be open 300 ms later, ready for the next request.
            EXPECT_NE(a->header("content-length"), "0");
            EXPECT_FALSE(client.closed_by(Clock::now() + 300ms)) << "no body follows and the connection stays";
        }
    }
}

// The server's own refusals to HEAD carry the length a GET's body would
// have, and no body: the connection ends right after the head.
TEST(WebServer, RefusalsToHeadCarryNoBody) {
    // A password is required, so a HEAD from a client with no credentials is refused with 401.
    kivhost::web::WebConfig config;
    config.users["prometheus"] = webtest::bcrypt_hash("scrape-me");
    Served s(config);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
    struct Case {
        std::string request;
        int status;
    };
    // Three kinds of refusal: the wrong Host (421), no password (401), and conflicting lengths
    // (400).
    const std::vector<Case> cases = {
        {"HEAD / HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n", 421},
        {"HEAD / HTTP/1.1\r\n" + host + "\r\n", 401},
        {"HEAD / HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        RawClient client(s.port());
        ASSERT_TRUE(client.send_text(c.request));
        const auto a = client.read_answer(soon(), true);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status);
        // A refusal to HEAD, like a HEAD answer, gives a nonzero length. Unlike a HEAD answer, the
        // connection must then close. The streamed message is what is reported if it stays open.
        EXPECT_NE(a->header("content-length"), "0");
        EXPECT_TRUE(client.closed_by(soon())) << "a body followed the head";
    }
}

// Three requests are sent in one write. Their answers must come back in the same order on the same
// connection.
TEST(WebServer, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    Served s;
    RawClient c(s.port());
    ASSERT_TRUE(c.send_text(webtest::get("/metrics", s.port()) + webtest::get("/", s.port()) +
                            webtest::get("/api/state", s.port())));
    std::vector<std::string> types;
    for (int i = 0; i < 3; ++i) {
        const auto a = c.read_answer(soon());
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->status, 200);
        // The first 9 characters of the content type are enough to tell the routes apart:
        // "text/plai" for /metrics, "text/html" for the page, "applicati" for /api/state.
        types.push_back(a->header("content-type").substr(0, 9));
    }
    EXPECT_EQ(types, (std::vector<std::string>{"text/plai", "text/html", "applicati"}));
    // Still open for more, as keep-alive.
    ASSERT_TRUE(c.send_text(webtest::get("/api/state", s.port())));
    const auto again = c.read_answer(soon());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);

    // A bad request among them: those before it answered, then 400 and the end.
    RawClient d(s.port());
    // "BAD" is not a request line. The GET before it is answered, then 400, and the GET after it
    // is never answered because the connection is closed.
    ASSERT_TRUE(d.send_text(webtest::get("/", s.port()) + "BAD\r\n\r\n" + webtest::get("/", s.port())));
    const auto first = d.read_answer(soon());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    const auto second = d.read_answer(soon());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 400);
    EXPECT_TRUE(d.closed_by(soon()));
}

// --- TLS and passwords, through libcurl ------------------------------------

class WebTls : public ::testing::Test {
protected:
    // make_test_pki writes a CA, a server certificate and key, and a client certificate and key
    // into the temporary folder. The tests below use them by file name.
    void SetUp() override {
        // openssl is installed with the build's dependencies: a CA it cannot
        // make is a fault of the machine, not a reason to pass unseen.
        if (std::string why; !kivtest::installed_tool("openssl", why)) GTEST_SKIP() << why;
        ASSERT_TRUE(webtest::make_test_pki(dir_.path(""))) << "openssl could not make the test CA";
    }
    // Turns a bare file name into its path inside this test's temporary folder.
    std::string file(const std::string& name) const { return dir_.path(name); }
    testdir::TempDir dir_{"kiv-web-tls"};
};

TEST_F(WebTls, PasswordIsCheckedOnEveryRouteOverTls) {
    kivhost::web::WebConfig config;
    // No client CA is given here, so clients need no certificate of their own; the next test gives
    // one.
    config.tls = kivhost::web::TlsSettings{file("server.crt"), file("server.key"), "", {}};
    config.users["prometheus"] = webtest::bcrypt_hash("scrape-me");
    config.users["engineer"] = webtest::bcrypt_hash("look:at:cells", "$y$");  // yescrypt
    config.users["htpasswd"] = webtest::bcrypt_hash("apache", "$2y$");       // as htpasswd -B makes them
    // The existing comment there explains that no wrong password is waited out.
    config.failed_password_wait = 0ms;  // every wrong password here is checked, none waited out
    Served s(config);
    // rfind with position 0 succeeds only at the start of the string, so this checks that the URL
    // begins with https.
    EXPECT_EQ(s.server->url().rfind("https://127.0.0.1:", 0), 0u) << s.server->url();
    struct Case {
        std::string path, userpwd;
        long status;
    };
    // The user and password split at the first colon, so "engineer:look:at:cells" is user engineer
    // with password "look:at:cells". A password that is right for a different user is refused.
    // /nowhere gets 401 rather than 404.
    const std::vector<Case> cases = {
        {"/metrics", "", 401},
        {"/metrics", "prometheus:wrong", 401},
        {"/metrics", "nobody:scrape-me", 401},
        {"/metrics", "engineer:scrape-me", 401},
        {"/metrics", "prometheus:scrape-me", 200},
        {"/", "prometheus:scrape-me", 200},
        {"/api/state", "engineer:look:at:cells", 200},
        {"/api/state", "engineer:look:at:cells", 200},  // the second time from the cache
        {"/metrics", "htpasswd:apache", 200},
        {"/metrics", "htpasswd:Apache", 401},
        {"/", "", 401},
        {"/nowhere", "", 401},  // nothing is told about routes before the password
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " as " + c.userpwd);
        // The request goes to localhost and trusts only the test CA. CURLE_OK means the exchange
        // itself worked; the HTTP status is checked separately.
        const auto a = curl_get("https://localhost:" + std::to_string(s.port()) + c.path, file("ca.crt"), c.userpwd);
        ASSERT_EQ(a.code, CURLE_OK) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, c.status);
        if (c.status == 401) {
            // Every 401 must name the realm, so that a client knows to send Basic credentials.
            EXPECT_NE(a.headers.find("WWW-Authenticate: Basic realm=\"kivhost\""), std::string::npos) << a.headers;
        }
    }
    // Plain HTTP to the TLS port is no way round it.
    const auto plain = ask(s.port(), webtest::get("/metrics", s.port()));
    // The plain request passes if it gets no answer at all or any status but 200.
    EXPECT_FALSE(plain && plain->status == 200);
}

// With a client CA set, the TLS handshake must fail for a client with no certificate. With the
// test client's certificate it succeeds, and /metrics answers 200.
TEST_F(WebTls, ClientCertificateIsRequiredWhenAClientCaIsGiven) {
    kivhost::web::WebConfig config;
    config.tls = kivhost::web::TlsSettings{file("server.crt"), file("server.key"), file("ca.crt"),
                                           kivhost::web::TlsVersion::Tls13};
    Served s(config);
    const std::string url = "https://127.0.0.1:" + std::to_string(s.port()) + "/metrics";
    const auto without = curl_get(url, file("ca.crt"), "");
    // The failure must come at the transport level, not as an HTTP status.
    EXPECT_NE(without.code, CURLE_OK) << "answered " << without.status << " without a client certificate";
    const auto with = curl_get(url, file("ca.crt"), "", file("client.crt"), file("client.key"));
    ASSERT_EQ(with.code, CURLE_OK) << curl_easy_strerror(with.code);
    EXPECT_EQ(with.status, 200);
    // The body is checked for "kivhost_" to show that real metrics were served.
    EXPECT_NE(with.body.find("kivhost_"), std::string::npos);
}

// --- the web configuration ------------------------------------------------

TEST_F(WebTls, WebConfigurationIsReadOrRefusedWithOneLineReason) {
    // The good configuration sets every key the parser takes here. Relative file names resolve
    // against the folder passed as the second argument, so cert_file "server.crt" becomes
    // file("server.crt").
    const std::string hash = webtest::bcrypt_hash("pw");
    const std::string good = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                             "  client_ca_file: ca.crt\n  client_auth_type: RequireAndVerifyClientCert\n"
                             "  min_version: TLS13\n"
                             "basic_auth_users:\n  prometheus: " + hash + "\n"
                             "kivhost_server_config:\n  allowed_hosts: [runner1.plant.example, '[fd00::1]:9100']\n"
                             "  max_connections: 400\n  request_head_timeout: 2500ms\n  idle_timeout: 1m\n"
                             "  write_timeout: 3s\n  max_header_bytes: 8192\n  max_header_count: 50\n";
    const auto c = kivhost::web::parse_web_config(good, dir_.path(""));
    ASSERT_TRUE(c.tls);
    EXPECT_EQ(c.tls->cert_file, file("server.crt"));
    EXPECT_EQ(c.tls->client_ca_file, file("ca.crt"));
    EXPECT_EQ(c.tls->min_version, kivhost::web::TlsVersion::Tls13);
    EXPECT_EQ(c.users.at("prometheus"), hash);
    EXPECT_EQ(c.allowed_hosts, (std::vector<std::string>{"runner1.plant.example", "[fd00::1]:9100"}));
    EXPECT_EQ(c.limits.max_connections, 400);
    EXPECT_EQ(c.limits.head_timeout, 2500ms);
    // "1m" reads as 60 s, and "2500ms" reads as 2500 milliseconds.
    EXPECT_EQ(c.limits.idle_timeout, 60s);
    EXPECT_EQ(c.limits.write_timeout, 3s);
    EXPECT_EQ(c.limits.max_header_bytes, 8192u);
    EXPECT_EQ(c.limits.max_header_count, 50u);
    // Empty text is accepted and gives no TLS.
    EXPECT_FALSE(kivhost::web::parse_web_config("", "").tls);

    // A readable file that is not a certificate, so that a read error and an unusable file are
    // told apart.
    std::ofstream(file("garbage.pem")) << "not a certificate\n";
    struct Case {
        std::string text, reason;
    };
    // Reasons are matched as substrings. Some include a line number and some a resolved path. The
    // durations refuse an exponent and a leading plus, and the whole numbers refuse a leading
    // plus.
    const std::vector<Case> bad = {
        {"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  ciphers: x\n",
         "line 4: unknown key \"ciphers\" in tls_server_config"},
        {"basic_auth_user:\n  a: b\n", "line 2: unknown key \"basic_auth_user\""},
        {"tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n",
         "line 2: cannot read cert_file " + file("missing.crt") + ": No such file or directory"},
        {"tls_server_config:\n  cert_file: garbage.pem\n  key_file: server.key\n", "cannot use cert_file"},
        {"tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n",
         "cannot use key_file " + file("client.key") + ": key values mismatch"},
        {"tls_server_config:\n  key_file: server.key\n", "tls_server_config needs cert_file"},
        {"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  min_version: TLS11\n",
         "min_version must be TLS12 or TLS13"},
        {"basic_auth_users:\n  prometheus: plaintext-password\n",
         "line 2: basic_auth_users: the hash of user \"prometheus\" is not a crypt hash"},
        {"basic_auth_users:\n  prometheus: $2b$10$tooshort\n",
         "the hash of user \"prometheus\" is a hash this system's crypt cannot read"},
        {"kivhost_server_config:\n  max_connections: 0\n", "max_connections must be a whole number from 1"},
        {"kivhost_server_config:\n  request_head_timeout: soon\n", "request_head_timeout must be a duration"},
        {"kivhost_server_config:\n  request_head_timeout: 1e3ms\n", "request_head_timeout must be a duration"},
        {"kivhost_server_config:\n  idle_timeout: +5s\n", "idle_timeout must be a duration"},
        {"kivhost_server_config:\n  max_connections: +5\n", "max_connections must be a whole number"},
        {"basic_auth_users:\n  prometheus: $1$saltsalt$qjXMvbEw8oaL.CzflDugX/\n", "is MD5-crypt"},
        {"kivhost_server_config:\n  allowed_hosts: [\"bad host\"]\n", "allowed_hosts: not a host name"},
        {"tls_server_config: [\n", "not YAML"},
    };
    // Every bad text must throw invalid_argument, not be accepted with a default.
    for (const Case& b : bad) {
        SCOPED_TRACE(b.text);
        try {
            kivhost::web::parse_web_config(b.text, dir_.path(""));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(b.reason), std::string::npos) << what;
            // A message must fit on one line and must never echo a bcrypt hash from the input.
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
            EXPECT_EQ(what.find("$2b$"), std::string::npos) << "a hash in the message: " << what;
        }
    }
}

// load_web_config checks the file before parsing it. /dev/zero has no end, so it has to be refused
// by size. A folder and a missing file get their own reasons.
TEST_F(WebTls, WebConfigurationFileIsCheckedAsAFile) {
    struct Case {
        std::string path, reason;
    };
    const std::vector<Case> bad = {
        {"/dev/zero", "is larger than 1 MiB"},
        {dir_.path(""), "cannot read it: it is a folder"},
        {file("missing.yml"), "cannot read it: No such file or directory"},
    };
    for (const Case& b : bad) {
        SCOPED_TRACE(b.path);
        try {
            kivhost::web::load_web_config(b.path);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(b.reason), std::string::npos) << e.what();
        }
    }
    // Accepted, but what others may change or read, and cheap hashes, are said.
    const std::string yml = file("web.yml");
    std::ofstream(yml) << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                          "basic_auth_users:\n  prometheus: " << webtest::bcrypt_hash("pw") << "\n";
    // These modes make the configuration writable by others and the key readable by others. Each
    // is expected to produce one warning, and the cheap bcrypt cost produces a third.
    chmod(yml.c_str(), 0666);
    chmod(file("server.key").c_str(), 0644);
    const auto loose = kivhost::web::load_web_config(yml);
    // The warnings are checked by position: first the file's mode, then the key's mode, then the
    // hash cost.
    ASSERT_EQ(loose.warnings.size(), 3u);
    EXPECT_NE(loose.warnings[0].find("any user of this machine may change it"), std::string::npos);
    EXPECT_NE(loose.warnings[1].find("server.key is readable by every user"), std::string::npos);
    EXPECT_NE(loose.warnings[2].find("bcrypt at cost 4"), std::string::npos);
    // With tighter modes and no users at all, there is neither a mode nor a hash cost left to warn
    // about.
    chmod(yml.c_str(), 0640);
    chmod(file("server.key").c_str(), 0640);
    std::ofstream(yml) << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
    EXPECT_TRUE(kivhost::web::load_web_config(yml).warnings.empty());
}

// TLS 1.2 only with forward secrecy and an AEAD cipher.
TEST_F(WebTls, Tls12SuitesWithoutForwardSecrecyOrWithCbcAreRefused) {
    // The HTTP server is used directly, with only TLS set. The handler answers every request with
    // an empty Response, since only the handshake matters here.
    kivhost::web::ServerOptions o;
    o.tls = kivhost::web::TlsSettings{file("server.crt"), file("server.key"), "", {}};
    kivhost::web::HttpServer server(o);
    server.start([](const kivhost::web::Request&) { return kivhost::web::Response{}; });
    struct Case {
        const char* ciphers;
        bool accepted;
    };
    // In these cases, an ECDHE suite with GCM or ChaCha20-Poly1305 is accepted. An ECDHE suite
    // with CBC is refused, and so is each suite without ECDHE, whether GCM or not.
    for (const Case& c : {Case{"ECDHE-ECDSA-AES128-GCM-SHA256", true}, Case{"ECDHE-ECDSA-CHACHA20-POLY1305", true},
                          Case{"ECDHE-ECDSA-AES128-SHA", false}, Case{"AES128-GCM-SHA256", false},
                          Case{"AES256-SHA", false}}) {
        SCOPED_TRACE(c.ciphers);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        // Capping the client at TLS 1.2 keeps TLS 1.3 suites out, so the cipher list alone decides
        // what is offered.
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_security_level(ctx, 0);  // the client offers even what it would not take
        ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, c.ciphers), 1);
        RawClient tcp(server.port());
        SSL* ssl = SSL_new(ctx);
        // The TLS handshake runs over the plain TCP socket that RawClient opened.
        SSL_set_fd(ssl, tcp.fd());
        // SSL_connect returns 1 only for a finished handshake, so any refusal by the server
        // compares as false.
        EXPECT_EQ(SSL_connect(ssl) == 1, c.accepted);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
}

TEST(WebAccess, PageScriptHashMatchesTheInlineScript) {
    // SHA-256 of "alert(1)", base64: the value browsers compute for it.
    EXPECT_NE(kivhost::web::content_security_policy("<p><script>alert(1)</script>")
                  .find("script-src 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='"),
              std::string::npos);
    // A page with no inline script gets script-src 'none' rather than a hash.
    EXPECT_NE(kivhost::web::content_security_policy("<p>no script</p>").find("script-src 'none'"),
              std::string::npos);
}

}  // namespace
