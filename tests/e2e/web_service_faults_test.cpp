// End to end, in the alarm mode with a discharge: the web service that takes
// the reports misbehaves (refuses connections, answers 500, answers after
// 3 s, or accepts and never answers). Whatever it does, the discharge goes on
// as if every report had arrived, polling resumes as soon as a post returns,
// and nothing crashes. The service is a small receiver on 127.0.0.1 inside
// the test.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "harness.h"

#if !defined(KIVHOST_PATH) || !defined(SIM_PATH) || !defined(PLUGIN_PATH)
#error "the paths of the built programs must be defined"
#endif

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using e2e::parse;
using e2e::Process;

// Safety nets only: every wait ends on an event long before them.
constexpr auto kTestBudget = 150s;
constexpr double kSlowAnswerMs = 3000;

enum class Fault { Refuses, Answers500, AnswersAfter3s, NeverAnswers };

// A web service on 127.0.0.1 with one fault. It records each report's body
// as soon as it has read it, before it answers (or fails to).
class FaultyService {
public:
    explicit FaultyService(Fault fault) : fault_(fault) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "cannot bind 127.0.0.1";
            return;
        }
        port_ = ntohs(a.sin_port);
        // Bound but not listening: the port stays ours and every connection
        // to it is refused.
        if (fault_ == Fault::Refuses) return;
        listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~FaultyService() {
        stop_ = true;
        release();
        if (thread_.joinable()) thread_.join();
        for (auto& h : holders_) h.join();
        if (fd_ >= 0) close(fd_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }
    // Waits until n reports have been read; false at the deadline.
    bool wait_for_reports(size_t n, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return bodies_.size() >= n; });
    }
    // Closes the connections held without an answer, and answers the ones
    // that come later at once.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const std::string body = read_body(c);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                bodies_.push_back(body);
                changed_.notify_all();
            }
            respond(c);
        }
    }

    void respond(int c) {
        const char* ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        switch (fault_) {
            case Fault::Answers500:
                send_text(c, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n"
                             "Connection: close\r\n\r\nerror");
                break;
            case Fault::AnswersAfter3s:
                std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kSlowAnswerMs)));
                send_text(c, ok);
                break;
            case Fault::NeverAnswers: {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!released_) {
                    // Held open; the client waits until it gives up or the
                    // test releases it. Serve the next connection meanwhile.
                    holders_.emplace_back([this, c] {
                        {
                            std::unique_lock<std::mutex> l(mutex_);
                            changed_.wait(l, [&] { return released_; });
                        }
                        close(c);
                    });
                    return;
                }
                lock.unlock();
                send_text(c, ok);
                break;
            }
            case Fault::Refuses:
                break;
        }
        close(c);
    }

    static void send_text(int c, const std::string& text) {
        [[maybe_unused]] ssize_t n = send(c, text.data(), text.size(), MSG_NOSIGNAL);
    }

    // The body of one request: headers up to the blank line, then
    // Content-Length bytes. Gives up after 10 s of silence.
    static std::string read_body(int c) {
        std::string data;
        size_t need = std::string::npos;
        size_t head_end = std::string::npos;
        char buffer[4096];
        while (need == std::string::npos || data.size() < need) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            const ssize_t n = recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<size_t>(n));
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                std::string head = data.substr(0, head_end);
                for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                const size_t at = head.find("content-length:");
                const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
                need = head_end + 4 + length;
            }
        }
        return head_end == std::string::npos ? std::string() : data.substr(head_end + 4);
    }

    Fault fault_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> bodies_;
    std::vector<std::thread> holders_;  // one per connection held open
    bool released_ = false;
};

// Group voltage by round: 6.6, 6.4, 6.2, 6.0, 6.2, 6.4 V. With the level at
// 6.3 V and a step of 0.15 V the rounds 3 to 6 each send one report.
constexpr const char* kFallingThenRising = R"({"start_addr": 1, "cells": 2,
  "cell": {"voltage_mv": 3300, "changes": [
    {"from_round": 2, "until_round": 4, "voltage_mv": -100},
    {"from_round": 5, "until_round": 6, "voltage_mv": 100}]}})";
constexpr int kRounds = 6;
const std::vector<int> kReportingRounds = {3, 4, 5, 6};

std::vector<std::string> expected_reports() {
    const std::string head = "Play=1&Device_ID=7&SPID_1=130410010010&SPNames=UPS蓄电池组电压&His_DCV=";
    const std::string end = "Play=0&Device_ID=7&SPID_1=130410010010&SPNames=UPS蓄电池组电压&His_DCV=";
    return {head + "6.4", head + "6", head + "6.2", end + "6.4"};
}

// The simulator and the runner in a directory of their own; the runner's
// events read as they come.
class Chain {
public:
    Chain() : dir_("web-faults"), deadline_(Clock::now() + kTestBudget) {}
    ~Chain() {
        host_.reset();
        sim_.reset();
    }

    void start(const std::string& report_url, const std::string& extra_app = "") {
        sim_ = e2e::start_simulator(dir_.write("scenario.json", kFallingThenRising), path("chain"),
                                    deadline_);
        if (!sim_) return;
        std::ofstream(path("config.json"))
            << R"({"appSetting": {"number": 2, "b_mode": 2, "discharge_v": 6.3, "group_v_diff": 0.15,
                                  "report_base_url": ")"
            << report_url << "\"" << extra_app << R"(},
                   "host": {"data_id": 7, "interval_ms": 50, "response_timeout_ms": 1000}})";
        host_ = e2e::start_runner(path("config.json"), path("chain"),
                                  {"--events", "-", "--rounds", std::to_string(kRounds)});
    }

    // The next event that satisfies `want`, reading until `until`.
    std::optional<Json::Value> event_until(const std::function<bool(const Json::Value&)>& want,
                                           Clock::time_point until) {
        return e2e::next_event(*host_, want, std::min(until, deadline_), events_);
    }
    std::optional<Json::Value> event_named(const std::string& name) {
        return event_until([&](const Json::Value& e) { return e["event"].asString() == name; },
                           deadline_);
    }
    // Reads to the end of the runner's output; its exit status.
    std::optional<int> finish() {
        event_until([](const Json::Value&) { return false; }, deadline_);
        return host_->wait_exit(deadline_);
    }

    // Milliseconds, by the runner's clock, from each round's publication to
    // its history record: the time its threshold checks (and any report
    // post) took. Then from the history record to the next request on the line.
    struct RoundTimes {
        double checks_ms;
        std::optional<double> to_next_request_ms;
    };
    std::vector<RoundTimes> round_times() const {
        std::vector<RoundTimes> out;
        bool published = false;
        double published_at = 0;
        for (size_t i = 0; i < events_.size(); ++i) {
            const std::string name = events_[i]["event"].asString();
            const double t = events_[i]["t"].asDouble();
            if (name == "publish") {
                published = true;
                published_at = t;
            }
            if (name == "history" && published) {
                RoundTimes r{t - published_at, std::nullopt};
                for (size_t j = i + 1; j < events_.size(); ++j) {
                    if (events_[j]["event"].asString() == "request") {
                        r.to_next_request_ms = events_[j]["t"].asDouble() - t;
                        break;
                    }
                }
                out.push_back(r);
                published = false;
            }
        }
        return out;
    }
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const auto& e : events_) n += e["event"].asString() == name;
        return n;
    }

    Process& host() { return *host_; }
    Clock::time_point deadline() const { return deadline_; }

private:
    std::string path(const std::string& name) const { return dir_.path(name); }

    e2e::TempDir dir_;
    Clock::time_point deadline_;
    std::unique_ptr<Process> sim_, host_;
    std::vector<Json::Value> events_;
};

bool reports_in(int round) {
    for (int r : kReportingRounds) {
        if (r == round) return true;
    }
    return false;
}

// Every round completes and is stored; the runner ends at its round limit.
void expect_every_round_done(Chain& run) {
    EXPECT_EQ(run.finish(), 0) << run.host().err_text();
    EXPECT_EQ(run.count("publish"), static_cast<size_t>(kRounds));
    EXPECT_EQ(run.count("history"), static_cast<size_t>(kRounds));
    EXPECT_EQ(run.host().err_text().find("AddressSanitizer"), std::string::npos);
}

}  // namespace

TEST(WebServiceFaults, RefusedConnectionsCostNothingAndChangeNothingElse) {
    FaultyService service(Fault::Refuses);
    Chain run;
    run.start(service.url());
    expect_every_round_done(run);
    // A refused connection returns at once: no round waits on its report.
    const auto times = run.round_times();
    ASSERT_EQ(times.size(), static_cast<size_t>(kRounds));
    // Net: far below any time limit of a post.
    for (const auto& t : times) EXPECT_LT(t.checks_ms, 10000.0);
}

TEST(WebServiceFaults, AnErrorStatusChangesNothingButThePost) {
    FaultyService service(Fault::Answers500);
    Chain run;
    run.start(service.url());
    expect_every_round_done(run);
    EXPECT_EQ(service.bodies(), expected_reports())
        << "each report as if the one before had been taken";
}

TEST(WebServiceFaults, SlowServiceHoldsTheRoundUntilItAnswersThenPollingResumes) {
    FaultyService service(Fault::AnswersAfter3s);
    Chain run;
    run.start(service.url());
    expect_every_round_done(run);
    EXPECT_EQ(service.bodies(), expected_reports());

    const auto times = run.round_times();
    ASSERT_EQ(times.size(), static_cast<size_t>(kRounds));
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto& t = times[static_cast<size_t>(round - 1)];
        if (reports_in(round)) {
            EXPECT_GE(t.checks_ms, kSlowAnswerMs) << "the round waits for the answer";
            // Net: the post ends with the answer, not at some later limit.
            EXPECT_LT(t.checks_ms, kSlowAnswerMs + 20000);
        }
        if (t.to_next_request_ms) {
            // Net: the polling interval is 50 ms.
            EXPECT_LT(*t.to_next_request_ms, 20000.0);
        }
    }
}

TEST(WebServiceFaults, ServiceThatNeverAnswersStopsPollingUntilTheConnectionCloses) {
    FaultyService service(Fault::NeverAnswers);
    Chain run;
    run.start(service.url());
    // Round 3 starts the discharge; its report is read and never answered.
    ASSERT_TRUE(service.wait_for_reports(1, run.deadline()));
    int published = 0;
    ASSERT_TRUE(run.event_until(
        [&](const Json::Value& e) { return e["event"].asString() == "publish" && ++published == 3; },
        run.deadline()));
    const auto held_since = Clock::now();
    // While the post hangs, nothing goes on the line.
    const auto request = run.event_until(
        [](const Json::Value& e) { return e["event"].asString() == "request"; }, held_since + 1500ms);
    EXPECT_FALSE(request) << "polled while the report was pending";
    EXPECT_EQ(run.count("history"), 2u) << "round 3 waits for its report";

    service.release();
    ASSERT_TRUE(run.event_named("history")) << "round 3 completes once the post has failed";
    ASSERT_TRUE(run.event_named("request")) << "polling resumes";
    expect_every_round_done(run);
    EXPECT_EQ(service.bodies(), expected_reports());
}

TEST(WebServiceFaults, ReportTimeoutBoundsAPostToAServiceThatNeverAnswers) {
    FaultyService service(Fault::NeverAnswers);
    Chain run;
    run.start(service.url(), R"(, "report_timeout_s": 1)");
    expect_every_round_done(run);
    EXPECT_EQ(service.bodies(), expected_reports()) << "every report given up, none left out";

    const auto times = run.round_times();
    ASSERT_EQ(times.size(), static_cast<size_t>(kRounds));
    for (int round : kReportingRounds) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto& t = times[static_cast<size_t>(round - 1)];
        EXPECT_GE(t.checks_ms, 1000.0) << "the post waits out its limit";
        EXPECT_LT(t.checks_ms, 20000.0) << "net: and no longer";
    }
}
