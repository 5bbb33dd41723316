// The page server against clients that would starve or exhaust it: password
// checks behind a short queue, failures waited out per address, one address's
// many connections, answers waiting to be sent, and TLS sessions resumed with
// a client certificate.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "installed_tool.h"
#include "temp_dir.h"
#include "web/page/answer_cache.h"
#include "web/server/access_rules.h"
#include "web/server/http_server.h"
#include "web/server/listener.h"
#include "web/server/web_config.h"
#include "web_test_support.h"

namespace {

using namespace std::chrono_literals;
using kivhost::web::Gate;
using kivhost::web::Request;
using kivhost::web::Response;
using webtest::RawClient;

webtest::Clock::time_point soon() { return webtest::Clock::now() + 30s; }

Response ok_answer(const Request& request) {
    Response r;
    r.body = "ok " + request.path() + "\n";
    return r;
}

// A gate that sends every request with "X-Check" to the password thread and
// holds it there until released, and serves the rest.
class HeldGate final : public Gate {
public:
    Verdict admit(const Request& request, const std::string&, Response&) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++admitted_;
        changed_.notify_all();
        return request.header("X-Check") != nullptr ? Verdict::Check : Verdict::Serve;
    }
    // Requests read and decided on by the event thread, which takes a new
    // connection only after it has placed the request it is deciding on.
    bool wait_admitted(int n) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return admitted_ >= n; });
    }
    std::optional<Response> check(const Request&, const std::string&) const override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return std::nullopt;
    }
    bool wait_started(int n) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return started_ >= n; });
    }
    void release() const {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Lets the held checks go when a test ends early, so that the server,
    // declared before it, can stop its password thread.
    struct ReleaseAtEnd {
        const HeldGate& gate;
        ~ReleaseAtEnd() { gate.release(); }
    };

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int admitted_ = 0;
    mutable int started_ = 0;
    mutable bool released_ = false;
};

struct Server {
    kivhost::web::HttpServer http;
    explicit Server(kivhost::web::Limits limits, kivhost::web::Handler handler = ok_answer,
                    std::shared_ptr<const Gate> gate = nullptr)
        : http(options(limits)) {
        http.start(std::move(handler), std::move(gate));
    }
    static kivhost::web::ServerOptions options(kivhost::web::Limits limits) {
        kivhost::web::ServerOptions o;
        o.limits = limits;
        return o;
    }
    int port() const { return http.port(); }
};

TEST(WebPasswords, FullCheckQueueIsAnswered503AtOnceWhileAdmittedRequestsGoOn) {
    kivhost::web::Limits limits;
    limits.max_queued_password_checks = 1;
    auto gate = std::make_shared<HeldGate>();
    Server s(limits, ok_answer, gate);
    const HeldGate::ReleaseAtEnd let_go{*gate};
    const std::string checked = webtest::get("/a", s.port(), "X-Check: 1\r\n");
    RawClient hashing(s.port()), queued(s.port()), beyond(s.port());
    ASSERT_TRUE(hashing.send_text(checked));
    ASSERT_TRUE(gate->wait_started(1));
    ASSERT_TRUE(queued.send_text(checked));
    ASSERT_TRUE(gate->wait_admitted(2));  // in the queue before `beyond` is read
    ASSERT_TRUE(beyond.send_text(checked));
    const auto refused = beyond.read_answer(soon());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->header("retry-after"), "1");
    // A request that needs no hash is answered while the hash thread is held.
    RawClient other(s.port());
    ASSERT_TRUE(other.send_text(webtest::get("/b", s.port())));
    const auto served = other.read_answer(soon());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "ok /b\n");
    gate->release();
    for (RawClient* c : {&hashing, &queued}) {
        const auto a = c->read_answer(soon());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
    }
}

// Each address holds at most an equal share of the queue among the addresses
// in it: a newcomer takes the place of the newest check of one beyond its share.
TEST(WebPasswords, OneAddressCannotHoldMoreThanItsShareOfTheCheckQueue) {
    kivhost::web::Limits limits;
    limits.max_queued_password_checks = 4;
    auto gate = std::make_shared<HeldGate>();
    Server s(limits, ok_answer, gate);
    const HeldGate::ReleaseAtEnd let_go{*gate};
    const std::string checked = webtest::get("/", s.port(), "X-Check: 1\r\n");
    RawClient hashing(s.port(), "127.0.0.2");
    ASSERT_TRUE(hashing.send_text(checked));
    ASSERT_TRUE(gate->wait_started(1));
    std::vector<std::unique_ptr<RawClient>> queued;
    for (int i = 0; i < 4; ++i) {  // alone, one address may fill the queue
        queued.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
        ASSERT_TRUE(queued.back()->send_text(checked));
        ASSERT_TRUE(gate->wait_admitted(2 + i));
    }
    RawClient beyond(s.port(), "127.0.0.2");
    ASSERT_TRUE(beyond.send_text(checked));
    const auto refused = beyond.read_answer(soon());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    RawClient other(s.port(), "127.0.0.3");
    ASSERT_TRUE(other.send_text(checked));
    const auto displaced = queued.back()->read_answer(soon());
    ASSERT_TRUE(displaced);
    EXPECT_EQ(displaced->status, 503) << "the newest of the address beyond its share gives way";
    gate->release();
    for (RawClient* c : {&hashing, queued[0].get(), queued[1].get(), queued[2].get(), &other}) {
        const auto a = c->read_answer(soon());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
    }
}

Request with_password(const std::string& userpwd) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char c : userpwd) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) b64 += alphabet[(acc >> (bits -= 6)) & 63];
    }
    if (bits > 0) b64 += alphabet[(acc << (6 - bits)) & 63];
    while (b64.size() % 4 != 0) b64 += '=';
    Request r;
    r.method = "GET";
    r.target = "/metrics";
    r.version = "HTTP/1.1";
    r.headers = {{"Host", "127.0.0.1:9110"}, {"Authorization", "Basic " + b64}};
    return r;
}

// The gate's decisions in order, as the server takes them: admit on the event
// thread, check on the password thread.
TEST(WebPasswords, FailuresAreWaitedOutPerAddressButRememberedPasswordsPass) {
    auto auth = std::make_shared<const kivhost::web::BasicAuth>(
        std::map<std::string, std::string>{{"prometheus", webtest::bcrypt_hash("scrape-me")}});
    const kivhost::web::AccessRules rules(kivhost::web::HostCheck("127.0.0.1", 9110, false, {}), auth, 5s);
    const Request right = with_password("prometheus:scrape-me");
    const Request wrong = with_password("prometheus:guess");
    Response refusal;

    ASSERT_EQ(rules.admit(right, "10.0.0.1", refusal), Gate::Verdict::Check);
    EXPECT_FALSE(rules.check(right, "10.0.0.1"));
    EXPECT_EQ(rules.admit(right, "10.0.0.1", refusal), Gate::Verdict::Serve) << "remembered: no hash";

    // Two guesses sent at once: both pass admit before either is hashed.
    ASSERT_EQ(rules.admit(wrong, "10.0.0.2", refusal), Gate::Verdict::Check);
    ASSERT_EQ(rules.admit(wrong, "10.0.0.2", refusal), Gate::Verdict::Check);
    EXPECT_EQ(rules.check(wrong, "10.0.0.2")->status, 401);
    const auto second = rules.check(wrong, "10.0.0.2");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 429) << "the wait is asked again before the queued one is hashed";
    // 10.0.0.2 now waits: a new password from it is refused unchecked ...
    ASSERT_EQ(rules.admit(wrong, "10.0.0.2", refusal), Gate::Verdict::Refuse);
    EXPECT_EQ(refusal.status, 429);
    ASSERT_EQ(refusal.headers.size(), 1u);
    EXPECT_EQ(refusal.headers[0], std::make_pair(std::string("Retry-After"), std::string("5")));
    // ... even after a right password from it, checked in the meantime ...
    EXPECT_FALSE(rules.check(right, "10.0.0.2"));
    EXPECT_EQ(rules.admit(wrong, "10.0.0.2", refusal), Gate::Verdict::Refuse);
    // ... but a remembered one still passes, and other addresses are checked.
    EXPECT_EQ(rules.admit(right, "10.0.0.2", refusal), Gate::Verdict::Serve);
    EXPECT_EQ(rules.admit(wrong, "10.0.0.3", refusal), Gate::Verdict::Check);
    // No password, or a malformed one, is refused without a hash.
    Request none = right;
    none.headers.pop_back();
    ASSERT_EQ(rules.admit(none, "10.0.0.4", refusal), Gate::Verdict::Refuse);
    EXPECT_EQ(refusal.status, 401);
}

// bcrypt at cost 4 and at cost 10 (64 times the work): an unknown user must
// cost the dear one, whichever name sorts first.
TEST(WebPasswords, UnknownUsersAreCheckedAgainstTheCostliestHash) {
    const std::string cheap = webtest::bcrypt_hash("pw");
    std::string dear = cheap;
    dear.replace(4, 2, "10");  // the same salt and digest length, 64 times the rounds
    const kivhost::web::BasicAuth auth({{"aaa-cheap", cheap}, {"zzz-dear", dear}});
    EXPECT_EQ(auth.costliest_hash(), dear);
    // A wrong password of the cheap user takes as long as the dear hash.
    const Request wrong = with_password("aaa-cheap:guess");
    const auto start = webtest::Clock::now();
    EXPECT_FALSE(auth.allows(wrong.header("Authorization")));
    EXPECT_GE(webtest::Clock::now() - start, auth.failure_cost());
    EXPECT_GT(auth.failure_cost(), 0s);
}

// The wait doubles with each failure in a row; a success forgets the
// failures only once their wait has passed.
TEST(WebPasswords, FailureWaitsDoubleAndOutliveASuccessWithinThem) {
    using T = kivhost::web::FailureThrottle;
    const auto t0 = T::Clock::now();
    T throttle(100ms);
    throttle.failed("a", t0);
    EXPECT_EQ(throttle.wait("a", t0 + 40ms), 60ms);
    throttle.failed("a", t0 + 100ms);
    EXPECT_EQ(throttle.wait("a", t0 + 100ms), 200ms);
    throttle.succeeded("a", t0 + 150ms);
    EXPECT_EQ(throttle.wait("a", t0 + 150ms), 150ms) << "a success within the wait forgets nothing";
    throttle.failed("a", t0 + 300ms);
    EXPECT_EQ(throttle.wait("a", t0 + 300ms), 400ms);
    throttle.succeeded("a", t0 + 700ms);
    throttle.failed("a", t0 + 700ms);
    EXPECT_EQ(throttle.wait("a", t0 + 700ms), 100ms) << "after the wait, a success starts over";
    EXPECT_EQ(throttle.wait("b", t0), 0ms);
}

TEST(WebPasswords, AcceptedCredentialsLiveOnWhileUsedAndTheLeastUsedGivesWay) {
    using C = kivhost::web::AcceptedCredentials;
    const auto t0 = C::Clock::now();
    C cache(2, 10s);
    cache.add("a", t0);
    cache.add("b", t0 + 1s);
    EXPECT_TRUE(cache.use("a", t0 + 9s));
    EXPECT_TRUE(cache.use("a", t0 + 18s)) << "each use renews the lifetime";
    EXPECT_FALSE(cache.use("c", t0 + 18s));
    cache.add("c", t0 + 19s);  // full: "b", unused the longest, gives way though "a" came first
    EXPECT_TRUE(cache.use("a", t0 + 20s));
    EXPECT_TRUE(cache.use("c", t0 + 20s));
    EXPECT_FALSE(cache.use("b", t0 + 20s));
    EXPECT_FALSE(cache.use("a", t0 + 30s)) << "unused for its lifetime, it expires";
}

// --- connections --------------------------------------------------------

TEST(WebConnections, AtTheAddressCapTheOldestIdleConnectionGivesWay) {
    kivhost::web::Limits limits;
    limits.max_connections_per_address = 3;
    Server s(limits);
    std::vector<std::unique_ptr<RawClient>> kept;
    for (int i = 0; i < 3; ++i) {
        kept.push_back(std::make_unique<RawClient>(s.port()));
        ASSERT_TRUE(kept.back()->send_text(webtest::get("/", s.port())));
        ASSERT_TRUE(kept.back()->read_answer(soon()));
    }
    RawClient newcomer(s.port());
    ASSERT_TRUE(newcomer.send_text(webtest::get("/new", s.port())));
    const auto a = newcomer.read_answer(soon());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(kept[0]->closed_by(soon())) << "the oldest idle connection is closed";
    EXPECT_TRUE(kept[1]->open_now());
    EXPECT_TRUE(kept[2]->open_now());
}

// At the cap, connections that have not completed a request head give way
// before idle kept-alive ones, the one begun the longest ago first.
TEST(WebConnections, StalledConnectionsGiveWayBeforeIdleOnes) {
    kivhost::web::Limits limits;
    limits.max_connections = 3;
    limits.unfinished_grace = 0ms;
    Server s(limits);
    RawClient idle(s.port());
    ASSERT_TRUE(idle.send_text(webtest::get("/", s.port())));
    ASSERT_TRUE(idle.read_answer(soon()));
    RawClient one_byte(s.port()), silent(s.port());
    ASSERT_TRUE(one_byte.send_text("G"));
    struct Step {
        const char* what;
        RawClient* closed;
    };
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (const Step& step : {Step{"the oldest stalled", &one_byte}, Step{"the next stalled", &silent},
                             Step{"with none stalled, the oldest idle", &idle}}) {
        SCOPED_TRACE(step.what);
        newcomers.push_back(std::make_unique<RawClient>(s.port()));
        ASSERT_TRUE(newcomers.back()->send_text(webtest::get("/new", s.port())));
        const auto a = newcomers.back()->read_answer(soon());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_TRUE(step.closed->closed_by(soon()));
    }
}

TEST(WebConnections, StalledConnectionsWithinTheirGraceAreKept) {
    kivhost::web::Limits limits;
    limits.max_connections = 2;
    limits.unfinished_grace = 60s;
    Server s(limits);
    RawClient idle(s.port());
    ASSERT_TRUE(idle.send_text(webtest::get("/", s.port())));
    ASSERT_TRUE(idle.read_answer(soon()));
    RawClient fresh(s.port());
    ASSERT_TRUE(fresh.send_text("GET / HT"));
    RawClient newcomer(s.port());
    ASSERT_TRUE(newcomer.send_text(webtest::get("/new", s.port())));
    const auto a = newcomer.read_answer(soon());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(idle.closed_by(soon())) << "the idle one gives way, not one still within its grace";
    EXPECT_TRUE(fresh.open_now());
}

TEST(WebConnections, WithNoConnectionIdleTheNewOneIsRefused) {
    kivhost::web::Limits limits;
    limits.max_connections = 2;
    auto gate = std::make_shared<HeldGate>();  // holds both requests on the password thread
    limits.max_queued_password_checks = 2;
    Server s(limits, ok_answer, gate);
    const HeldGate::ReleaseAtEnd let_go{*gate};
    RawClient busy1(s.port()), busy2(s.port());
    ASSERT_TRUE(busy1.send_text(webtest::get("/", s.port(), "X-Check: 1\r\n")));
    ASSERT_TRUE(gate->wait_started(1));
    ASSERT_TRUE(busy2.send_text(webtest::get("/", s.port(), "X-Check: 1\r\n")));
    // Once busy2's request is read, neither connection is idle.
    ASSERT_TRUE(gate->wait_admitted(2));
    RawClient third(s.port());
    ASSERT_TRUE(third.send_text(webtest::get("/", s.port())));
    const auto a = third.read_answer(soon());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(a->header("retry-after"), "1");
    gate->release();
    for (RawClient* c : {&busy1, &busy2}) {
        const auto served = c->read_answer(soon());
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200);
    }
}

TEST(WebConnections, ErrorAnswersCloseTheirConnection) {
    kivhost::web::Limits limits;
    Server s(limits, [](const Request& r) {
        Response res = ok_answer(r);
        if (r.path() != "/") res.status = 404;
        return res;
    });
    RawClient c(s.port());
    ASSERT_TRUE(c.send_text(webtest::get("/", s.port()) + webtest::get("/nowhere", s.port())));
    const auto first = c.read_answer(soon());
    const auto second = c.read_answer(soon());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->header("connection"), "");
    EXPECT_EQ(second->status, 404);
    EXPECT_EQ(second->header("connection"), "close");
    EXPECT_TRUE(c.closed_by(soon()));
}

TEST(WebConnections, EveryConnectionHeaderIsRead) {
    const auto parsed = kivhost::web::parse_head(
        "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nConnection: Close\r\n\r\n");
    EXPECT_EQ(parsed.error_status, 0);
    EXPECT_FALSE(parsed.keep_alive);
}

// Answers not taken count against the budget; beyond it a new request gets
// 503 at once instead of another answer held in memory.
TEST(WebConnections, AnswersWaitingBeyondTheirBudgetTurnNewRequestsAway) {
    kivhost::web::Limits limits;
    limits.max_pending_bytes = 1 << 20;
    const auto big = std::make_shared<const std::string>(32u << 20, 'x');  // beyond any socket buffer
    Server s(limits, [big](const Request& r) {
        Response res = ok_answer(r);
        if (r.path() == "/big") res.shared_body = big;
        return res;
    });
    RawClient hoarder(s.port());
    ASSERT_TRUE(hoarder.send_text(webtest::get("/big", s.port())));  // and never read
    std::optional<webtest::Answer> a;
    for (int tries = 0; tries < 200; ++tries) {
        RawClient c(s.port());
        ASSERT_TRUE(c.send_text(webtest::get("/small", s.port())));
        a = c.read_answer(soon());
        if (a && a->status == 503) break;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(a->header("retry-after"), "1");
}

// An answer not taken by its time-out is dropped with a reset, not left to
// the kernel to send on; and the kernel holds little of it meanwhile.
TEST(WebConnections, AnswerNotTakenByItsTimeOutIsDroppedWithAReset) {
    kivhost::web::Limits limits;
    limits.write_timeout = 100ms;
    const auto big = std::make_shared<const std::string>(32u << 20, 'x');
    Server s(limits, [big](const Request& r) {
        Response res = ok_answer(r);
        res.shared_body = big;
        return res;
    });
    RawClient hoarder(s.port());
    ASSERT_TRUE(hoarder.send_text(webtest::get("/big", s.port())));  // and never read
    pollfd p{hoarder.fd(), 0, 0};  // errors and hang-ups only: a reset, not the end of the data
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    // A reset leaves an error on the socket; an orderly close does not. The
    // error's number is not compared: qemu-user hands SO_ERROR over in the
    // build machine's numbering, not the target's.
    EXPECT_TRUE(p.revents & POLLERR) << p.revents;
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(hoarder.fd(), SOL_SOCKET, SO_ERROR, &error, &size);
    EXPECT_NE(error, 0);
}

TEST(WebConnections, AcceptedConnectionsHaveABoundedSendBuffer) {
    const kivhost::web::Listener l = kivhost::web::bind_listener("127.0.0.1", 0);
    RawClient client(l.port);
    pollfd p{l.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    std::string peer;
    const int fd = kivhost::web::accept_client(l.fd, peer);
    ASSERT_GE(fd, 0);
    int size = 0;
    socklen_t len = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
    EXPECT_LE(size, 2 * kivhost::web::kSendBufferBytes);  // the kernel doubles what is asked
    EXPECT_EQ(peer, "127.0.0.1");
    close(fd);
    close(l.fd);
}

// Run in a child of its own: the descriptor limit lowered cannot be raised again.
[[noreturn]] void start_beyond_the_descriptor_limit() {
    rlimit r{};
    r.rlim_cur = r.rlim_max = 512;
    setrlimit(RLIMIT_NOFILE, &r);
    kivhost::web::ServerOptions o;
    o.limits.max_connections = 1000;
    try {
        kivhost::web::HttpServer server(o);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::exit(7);
    }
    std::exit(0);
}

TEST(WebConnections, ConnectionCapBeyondTheDescriptorLimitIsRefusedAtStart) {
    EXPECT_EXIT(start_beyond_the_descriptor_limit(), ::testing::ExitedWithCode(7),
                "max_connections 1000 is more than this process may open");
}

TEST(WebConnections, LimitsAreReadFromTheWebConfiguration) {
    const auto config = kivhost::web::parse_web_config(
        "kivhost_server_config:\n  max_connections_per_address: 7\n  max_pending_bytes: 1048576\n"
        "  max_queued_password_checks: 3\n  failed_password_wait: 2s\n", "");
    EXPECT_EQ(config.limits.max_connections_per_address, 7);
    EXPECT_EQ(config.limits.max_pending_bytes, 1048576u);
    EXPECT_EQ(config.limits.max_queued_password_checks, 3u);
    EXPECT_EQ(config.failed_password_wait, 2s);
    EXPECT_THROW(kivhost::web::parse_web_config("kivhost_server_config:\n  max_pending_bytes: 100\n", ""),
                 std::invalid_argument);
}

// --- answers rendered once ------------------------------------------------

int renderings = 0;
void count_rendering(const std::vector<kivhost::Snapshot>& devices, const kivhost::Instant&,
                     std::string& out) {
    ++renderings;
    out = std::to_string(devices.size()) + " devices, rendering " + std::to_string(renderings);
}

TEST(WebAnswers, OneRenderingPerSnapshotSetSharedUntilItsAgesGrowStale) {
    renderings = 0;
    kivhost::RenderedAnswer answer(count_rendering);
    const kivhost::Instant t0 = kivhost::Instant::now();
    const std::vector<kivhost::Snapshot> one = {std::make_shared<const kivhost::DeviceState>()};
    const auto first = answer.get(one, t0);
    EXPECT_EQ(answer.get(one, t0 + 999ms), first) << "the same body, shared";
    const std::vector<kivhost::Snapshot> newer = {std::make_shared<const kivhost::DeviceState>()};
    const auto second = answer.get(newer, t0 + 999ms);
    EXPECT_NE(second, first);
    EXPECT_NE(answer.get(newer, t0 + 999ms + kivhost::RenderedAnswer::kFreshFor), second);
    EXPECT_EQ(renderings, 3);
    EXPECT_EQ(*first, "1 devices, rendering 1") << "a body handed out is never changed";
}

// --- TLS sessions resumed with a client certificate -------------------------

class WebTlsResume : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // openssl is installed with the build's dependencies: a CA it cannot
        // make is a fault of the machine, not a reason to pass unseen.
        if (std::string why; !kivtest::installed_tool("openssl", why)) GTEST_SKIP() << why;
        ASSERT_TRUE(webtest::make_test_pki(dir_.path(""))) << "openssl could not make the test CA";
    }
    std::string file(const std::string& name) const { return dir_.path(name); }
    testdir::TempDir dir_{"kiv-web-resume"};
};

struct TlsAnswer {
    bool answered = false;
    bool resumed = false;
    std::string text;
};

// One request on a new connection, offering `session` to resume; the session
// to offer next is left in `session`.
TlsAnswer tls_get(SSL_CTX* ctx, int port, SSL_SESSION*& session) {
    TlsAnswer out;
    RawClient tcp(port);
    if (!tcp.connected()) return out;
    timeval net{30, 0};
    setsockopt(tcp.fd(), SOL_SOCKET, SO_RCVTIMEO, &net, sizeof net);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, tcp.fd());
    if (session != nullptr) SSL_set_session(ssl, session);
    if (SSL_connect(ssl) == 1) {
        const std::string req = webtest::get("/", port, "Connection: close\r\n");
        SSL_write(ssl, req.data(), static_cast<int>(req.size()));
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.text.append(buf, static_cast<std::size_t>(n));
        out.answered = out.text.rfind("HTTP/1.1 200", 0) == 0;
        out.resumed = SSL_session_reused(ssl) == 1;
        SSL_shutdown(ssl);  // a session ended without close_notify is not offered again
        if (session != nullptr) SSL_SESSION_free(session);
        session = SSL_get1_session(ssl);
    }
    SSL_free(ssl);
    return out;
}

TEST_P(WebTlsResume, SessionWithAClientCertificateIsResumed) {
    kivhost::web::ServerOptions o;
    o.tls = kivhost::web::TlsSettings{file("server.crt"), file("server.key"), file("ca.crt"), {}};
    kivhost::web::HttpServer server(o);
    server.start(ok_answer);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, GetParam());
    SSL_CTX_set_max_proto_version(ctx, GetParam());
    SSL_CTX_load_verify_locations(ctx, file("ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, file("client.crt").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, file("client.key").c_str(), SSL_FILETYPE_PEM), 1);
    SSL_SESSION* session = nullptr;
    const TlsAnswer first = tls_get(ctx, server.port(), session);
    const TlsAnswer second = tls_get(ctx, server.port(), session);
    if (session != nullptr) SSL_SESSION_free(session);
    SSL_CTX_free(ctx);
    EXPECT_TRUE(first.answered) << first.text;
    EXPECT_TRUE(second.answered) << "the reconnect failed: " << second.text;
    EXPECT_TRUE(second.resumed);
}

INSTANTIATE_TEST_SUITE_P(Versions, WebTlsResume, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13"; });

}  // namespace
