// End to end, in the alarm mode with a discharge: the web service that takes
// the reports misbehaves (refuses connections, answers 500, answers after
// 3 s, or accepts and never answers). Whatever it does, every report is
// posted, the discharge goes on as if each had arrived, polling resumes as
// soon as a post returns, and nothing crashes. The service is a small
// receiver on 127.0.0.1 inside the test; what came of each post the runner's
// live state says.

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

#include <curl/curl.h>
#include <json/json.h>

#include "balancer/discharge_form.h"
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
        fd_ = e2e::bind_loopback(port_);
        if (fd_ < 0) return;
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
    using discharge_form::compose;
    return {compose(1, 7, 6.4f), compose(1, 7, 6.0f), compose(1, 7, 6.2f), compose(0, 7, 6.4f)};
}

// The body of a GET of `path` from 127.0.0.1:port (HTTP/1.0, read to the
// end); empty when nothing answered.
std::string http_get(int port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string data;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request =
            "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 10000) > 0) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                data.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    const size_t head_end = data.find("\r\n\r\n");
    return head_end == std::string::npos ? "" : data.substr(head_end + 4);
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

    // The runner stops by itself after kRounds rounds; or, `watched`, polls
    // on (up to a net of 120 s) with its live state served, until stopped.
    void start(const std::string& report_url, const std::string& extra_app = "",
               bool watched = false) {
        sim_ = e2e::start_simulator(dir_.write("scenario.json", kFallingThenRising), path("chain"),
                                    deadline_);
        if (!sim_) return;
        std::ofstream(path("config.json"))
            << R"({"appSetting": {"number": 2, "b_mode": 2, "discharge_v": 6.3, "group_v_diff": 0.15,
                                  "report_base_url": ")"
            << report_url << "\"" << extra_app << R"(},
                   "host": {"data_id": 7, "interval_ms": 50, "response_timeout_ms": 1000}})";
        std::vector<std::string> args = {"--events", "-"};
        if (watched) {
            args.insert(args.end(), {"--seconds", "120", "--http", "0"});
        } else {
            args.insert(args.end(), {"--rounds", std::to_string(kRounds)});
        }
        host_ = e2e::start_runner(path("config.json"), path("chain"), args);
    }

    // The port of the runner's live state, once it has said where it is; 0 if
    // it has not by the deadline.
    int live_port() {
        const std::string marker = "kivhost: live page at http://127.0.0.1:";
        while (Clock::now() < deadline_) {
            const std::string& err = host_->err_text();
            const size_t at = err.find(marker);
            if (at != std::string::npos && err.find('/', at + marker.size()) != std::string::npos) {
                return std::atoi(err.c_str() + at + marker.size());
            }
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }

    // The device's "discharge" part of the live state once it counts n
    // reports; null at the deadline.
    Json::Value discharge_after_reports(int port, Json::UInt64 n) {
        while (Clock::now() < deadline_) {
            host_->err_text();  // keeps its standard error from filling up
            const Json::Value state = parse(http_get(port, "/api/state"));
            const Json::Value& discharge = state["devices"][0]["discharge"];
            if (discharge["reports_total"].asUInt64() >= n) return discharge;
            std::this_thread::sleep_for(50ms);
        }
        return Json::Value();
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
    void read_rest() {
        event_until([](const Json::Value&) { return false; }, deadline_);
    }
    // Reads to the end of the runner's output; its exit status.
    std::optional<int> finish() {
        read_rest();
        return host_->wait_exit(deadline_);
    }
    // Stops the runner; its exit status, once its output has been read.
    std::optional<int> stop() {
        const std::optional<int> status = host_->terminate(deadline_);
        read_rest();
        return status;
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

// Each fault, a run of kRounds rounds and more: every report is posted (the
// live state saw the post and what came of it), polling goes on, and each
// reporting round waits only as long as the fault makes its post take.
TEST(WebServiceFaults, EveryReportIsPostedAndEachRoundWaitsOnlyForItsPost) {
    // A quick post's round: far below the slow service's 3 s.
    constexpr double kQuickMs = 2000;
    struct Case {
        const char* name;
        Fault fault;
        const char* extra_app;
        bool service_reads_bodies;
        int curl_code;
        long http_status;
        double min_checks_ms;  // of a round that posts a report
        double max_checks_ms;  // a net: the post ends with its fault, not at a later limit
    };
    const Case cases[] = {
        {"refused connections", Fault::Refuses, "", false, CURLE_COULDNT_CONNECT, 0, 0, kQuickMs},
        {"error status", Fault::Answers500, "", true, CURLE_OK, 500, 0, kQuickMs},
        {"slow answer", Fault::AnswersAfter3s, "", true, CURLE_OK, 200, kSlowAnswerMs,
         kSlowAnswerMs + 20000},
        {"no answer within report_timeout_s", Fault::NeverAnswers, R"(, "report_timeout_s": 1)",
         true, CURLE_OPERATION_TIMEDOUT, 0, 1000, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyService service(c.fault);
        Chain run;
        run.start(service.url(), c.extra_app, true);
        const int port = run.live_port();
        ASSERT_NE(port, 0) << run.host().err_text();

        int stored = 0;
        ASSERT_TRUE(run.event_until(
            [&](const Json::Value& e) { return e["event"].asString() == "history" && ++stored == kRounds; },
            run.deadline()))
            << run.host().err_text();
        const Json::Value discharge =
            run.discharge_after_reports(port, static_cast<Json::UInt64>(kReportingRounds.size()));
        ASSERT_FALSE(discharge.isNull()) << "the live state never counted every report";

        // Newest first in the state.
        std::vector<std::string> posted;
        const Json::Value& recent = discharge["recent_reports"];
        for (Json::ArrayIndex i = recent.size(); i-- > 0;) {
            const Json::Value& report = recent[i];
            posted.push_back(report["body"].asString());
            EXPECT_EQ(report["url"].asString(), service.url() + "/welcome/discharge/");
            EXPECT_EQ(report["curl_code"].asInt(), c.curl_code);
            EXPECT_EQ(report["http_status"].asInt64(), c.http_status);
        }
        EXPECT_EQ(posted, expected_reports()) << "each report as if the one before had been taken";
        EXPECT_EQ(discharge["reports_failed_total"].asUInt64(), c.http_status == 200 ? 0u : 4u);
        EXPECT_EQ(service.bodies(), c.service_reads_bodies ? expected_reports()
                                                           : std::vector<std::string>{});

        ASSERT_TRUE(run.event_until([](const Json::Value& e) { return e["event"].asString() == "request"; },
                                    run.deadline()))
            << "polling goes on after the last report";
        EXPECT_EQ(run.stop(), 0) << "SIGTERM ends the run cleanly: " << run.host().err_text();
        EXPECT_EQ(run.host().err_text().find("AddressSanitizer"), std::string::npos);
        const auto times = run.round_times();
        ASSERT_GE(times.size(), static_cast<size_t>(kRounds));
        for (int round = 1; round <= kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const auto& t = times[static_cast<size_t>(round - 1)];
            if (reports_in(round)) {
                EXPECT_GE(t.checks_ms, c.min_checks_ms) << "the round waits for its post";
                EXPECT_LT(t.checks_ms, c.max_checks_ms);
            }
            // Net: the polling interval is 50 ms.
            ASSERT_TRUE(t.to_next_request_ms);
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
