#pragma once

// The inside of HttpServer, shared by the files it is cut into: the event
// thread's connection loop (server_loop.cpp), its writes and closes
// (server_write.cpp), the worker, password and handshake threads
// (server_workers.cpp), and starting and stopping (http_server.cpp).

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "web/server/connection_caps.h"
#include "web/server/http_server.h"

namespace kivhost::web {

class HttpServer::Impl {
public:
    explicit Impl(ServerOptions options);
    void start(Handler handler, std::shared_ptr<const Gate> gate);
    ~Impl();

    int port() const { return port_; }
    bool tls() const { return tls_ != nullptr; }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr uint64_t kListenId = 0;
    static constexpr uint64_t kWakeId = 1;
    static constexpr auto kLinger = std::chrono::seconds(2);
    static constexpr auto kSweepEvery = std::chrono::milliseconds(100);
    // A handshake step may cost a signature (about 1 ms on a desk with an EC
    // key, 10 ms with RSA-4096, far more on a controller): steps run on a
    // thread of their own, below the event thread, so a flood of handshakes
    // cannot delay the requests of connections already open.
    static constexpr int kHandshakeNice = 15;
    static constexpr int kServerNice = 10;
    // Bodies shorter than this are copied behind the head, to go in one write.
    static constexpr std::size_t kInlineBodyBytes = 16384;
    static constexpr const char* kRetryAfterSeconds = "1";

    enum class State { Handshake, ReadHead, Working, Writing, Lingering, Closed };

    struct Conn {
        uint64_t id = 0;
        int fd = -1;
        SSL* ssl = nullptr;
        std::string peer;
        State state = State::ReadHead;
        std::string in;
        std::string out;                             // the head, and a short body
        std::shared_ptr<const std::string> out_body;  // a long body, shared
        std::size_t out_off = 0;
        Clock::time_point deadline;
        bool head_begun = false;  // bytes of the next request's head have come
        bool close_after = false;
        bool served = false;  // an answer has been written
        bool handshaking = false;  // a handshake step is on the handshake thread
        bool head_only = false;    // the request being answered is HEAD
        uint32_t mask = 0;

        std::size_t out_size() const { return out.size() + (out_body ? out_body->size() : 0); }
    };

    struct Job {
        uint64_t id = 0;
        Request request;
        std::string peer;
        bool close = false;
    };
    struct Done {
        uint64_t id = 0;
        std::string head;
        std::shared_ptr<const std::string> body;
        bool close = false;
    };
    // One step of a connection's handshake, and its outcome.
    struct Step {
        uint64_t id = 0;
        SSL* ssl = nullptr;
    };
    struct Stepped {
        uint64_t id = 0;
        IoResult result{Io::Gone};
    };
    // A connection closed while its handshake step was out: its socket and
    // TLS state are freed when the step comes back.
    struct Orphan {
        int fd = -1;
        SSL* ssl = nullptr;
    };

    // server_loop.cpp: the event thread
    void run();
    void accept_all();
    bool make_room(const std::string& peer, Clock::time_point now);
    bool evict(uint64_t id);
    void refuse_busy(int fd);
    void on_event(Conn& c, uint32_t events);
    void handshake(Conn& c);
    void handshake_stepped(const Stepped& s);
    void read_head(Conn& c);
    void take_head(Conn& c);
    void admit(Conn& c, Job job);
    // Queues a password check within its address's share of the queue; a
    // check of an address beyond its share may give way (`displaced`: its job).
    bool queue_check(Job& job, std::optional<Job>& displaced);
    void sweep(Clock::time_point now);
    void deliver();
    void watch(int fd, uint64_t id, uint32_t events);
    void set_mask(Conn& c, uint32_t mask);
    void update_phase(Conn& c);

    // server_write.cpp: answers out, connections closed
    // The server's own answer; without a body when `head_only` (to HEAD).
    void answer_and_close(Conn& c, Response response, bool head_only);
    void start_write(Conn& c, Done done);
    void write_out(Conn& c);
    void linger(Conn& c);
    void drain(Conn& c);
    void release(Conn& c);
    void finish(Conn& c);
    // Closed with a reset: what the kernel still holds for the client is dropped.
    void abort(Conn& c);
    // Bytes written to the socket that its client has not yet acknowledged.
    bool unsent(const Conn& c) const;
    void bury();

    // server_workers.cpp: the threads that build answers and check passwords
    // The next job of `queue`; false when the server stops.
    bool take(std::deque<Job>& queue, std::condition_variable& cv, Job& job);
    void work();
    void check_passwords();
    void step_handshakes();
    void post(Done done);
    void notify();
    Done render(const Job& job, Response response) const;
    Response retry_later() const;

    ServerOptions options_;
    Handler handler_;
    std::shared_ptr<const Gate> gate_;
    TlsContext tls_;
    int listen_fd_ = -1;
    int epoll_ = -1;
    int wake_ = -1;
    int port_ = 0;
    std::string busy_answer_;

    // The event thread's own.
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
    std::vector<uint64_t> graveyard_;
    std::unordered_map<uint64_t, Orphan> orphans_;
    ConnectionCaps caps_;
    uint64_t next_id_ = 2;
    std::size_t pending_bytes_ = 0;  // of answers not yet taken by their clients
    bool accept_paused_ = false;
    Clock::time_point accept_resume_;
    std::atomic<bool> stopping_{false};
    std::thread loop_;

    std::mutex jobs_mutex_;  // guards jobs_, checks_, checks_from_, steps_ and workers_stop_
    std::condition_variable jobs_cv_;
    std::condition_variable checks_cv_;
    std::condition_variable steps_cv_;
    std::deque<Job> jobs_;
    std::deque<Job> checks_;
    std::unordered_map<std::string, std::size_t> checks_from_;  // queued per address
    std::deque<Step> steps_;
    bool workers_stop_ = false;
    std::vector<std::thread> workers_;
    std::mutex done_mutex_;  // guards done_ and stepped_
    std::vector<Done> done_;
    std::vector<Stepped> stepped_;
};

}  // namespace kivhost::web
