// The runner's watch on the plug-in's HTTP posts: what a post carried and
// what came of it, on the watching thread only.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "http/http_tool.h"
#include "local_http_server.h"
#include "services/post_watch.h"

namespace {

// Members are built in declaration order, so posts exists before the watch that appends to it, and
// the watch is destroyed first.
struct Seen {
    std::vector<kivhost::PostSeen> posts;
    kivhost::PostWatch watch{[this](const kivhost::PostSeen& p) { posts.push_back(p); }};
};

}  // namespace

// One post meeting three outcomes: a 200, a 503 and a refused connection.
TEST(PostWatch, SeesTheAddressBodyAndOutcomeOfEachPost) {
    fakes::LocalHttpServer ok_server;
    fakes::LocalHttpServer failing([](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
    });
    const fakes::RefusingLocalPort refusing;
    Seen seen;
    const std::string body = "Play=1&Device_ID=7&SPNames=UPS蓄电池组电压&His_DCV=52";
    const std::string path = "/welcome/discharge/";
    // A fresh HttpTool for each post; the watch sees every post made on this thread.
    for (int port : {ok_server.port(), failing.port(), refusing.port()}) {
        HttpTool http;
        http.set_timeout_s(10);
        http.Post("http://127.0.0.1:" + std::to_string(port) + path, body,
                  "application/x-www-form-urlencoded");
    }
    ASSERT_EQ(seen.posts.size(), 3u);
    EXPECT_EQ(seen.posts[0].url, "http://127.0.0.1:" + std::to_string(ok_server.port()) + path);
    EXPECT_EQ(seen.posts[0].body, body);
    // Any HTTP reply, whatever its status, leaves curl_code at 0.
    EXPECT_EQ(seen.posts[0].curl_code, 0);
    EXPECT_EQ(seen.posts[0].http_status, 200);
    EXPECT_EQ(seen.posts[1].curl_code, 0);
    EXPECT_EQ(seen.posts[1].http_status, 503);
    // No reply at all: a nonzero curl code and status 0, with the body still recorded.
    EXPECT_NE(seen.posts[2].curl_code, 0);
    EXPECT_EQ(seen.posts[2].http_status, 0);
    EXPECT_EQ(seen.posts[2].body, body);
    ASSERT_EQ(ok_server.received().size(), 1u);
    EXPECT_EQ(ok_server.received()[0].body, body) << "the post itself is unchanged";
}

// Only posts made on the thread that holds the watch are seen.
TEST(PostWatch, GetsAndOtherThreadsPostsAreNotSeen) {
    fakes::LocalHttpServer server;
    Seen seen;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/welcome/discharge/";
    {
        HttpTool http;
        http.Get(url, "?x=1");
    }
    // This post reaches the server but is made on another thread.
    std::thread other([&] {
        HttpTool http;
        http.Post(url, "Play=0", "application/x-www-form-urlencoded");
    });
    // Joined before checking, so the other thread's post has finished.
    other.join();
    EXPECT_TRUE(seen.posts.empty());
    // Both requests reached the server, so their absence from posts comes from the watch alone.
    EXPECT_EQ(server.received().size(), 2u);
}
