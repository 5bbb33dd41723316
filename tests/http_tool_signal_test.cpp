// A plug-in runs inside its host's process: posting discharge reports from
// several device threads must leave the host's SIGPIPE disposition alone.
// libcurl, unless told not to use signals, saves, replaces and restores the
// process-wide disposition around each transfer; two threads interleaving
// those steps leave "ignore" behind in place of the host's handler.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "host/seams.h"
#include "http/http_tool.h"
#include "local_port.h"

namespace {

void host_sigpipe_handler(int) {}

// The handler currently installed for SIGPIPE, or SIG_IGN / SIG_DFL.
void (*sigpipe_disposition())(int) {
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler;
}

}  // namespace

TEST(HttpToolSignalTest, PostsFromFourThreadsLeaveTheHostsSigpipeHandlerInPlace) {
    // The host initialises libcurl once before its devices start.
    kiv::host_startup();
    const fakes::RefusingLocalPort refusing;
    const std::string url = refusing.base_url() + "/welcome/discharge/";

    struct sigaction host {}, before {};
    host.sa_handler = host_sigpipe_handler;
    sigemptyset(&host.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &host, &before), 0);

    // Refused connections end each transfer quickly, so the threads' saves
    // and restores overlap only if they start together: every round releases
    // all four at once, and the rounds give the interleaving many chances.
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    constexpr int kPostsPerRound = 4;
    std::atomic<int> ready{0};
    std::atomic<int> round{-1};
    std::atomic<int> failed_posts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                ready.fetch_add(1);
                while (round.load() < r) std::this_thread::yield();
                for (int p = 0; p < kPostsPerRound; ++p) {
                    HttpTool http;
                    if (http.Post(url, "type=1", "application/x-www-form-urlencoded") != CURLE_OK)
                        failed_posts.fetch_add(1);
                }
            }
        });
    }
    for (int r = 0; r < kRounds; ++r) {
        while (ready.load() < (r + 1) * kThreads) std::this_thread::yield();
        round.store(r);
    }
    for (auto& thread : threads) thread.join();

    const auto after = sigpipe_disposition();
    sigaction(SIGPIPE, &before, nullptr);

    EXPECT_EQ(failed_posts.load(), kThreads * kRounds * kPostsPerRound)
        << "every post to a refusing port reports an error";
    EXPECT_TRUE(after == host_sigpipe_handler)
        << "SIGPIPE disposition after the posts: "
        << (after == SIG_IGN ? "ignore" : after == SIG_DFL ? "default" : "another handler");
}
