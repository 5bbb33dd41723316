#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "host/seams.h"
#include "http/http_tool.h"
#include "local_http_server.h"

namespace {

using fakes::LocalHttpServer;
using namespace std::chrono_literals;

const std::string kFormType = "application/x-www-form-urlencoded";

class HttpToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kiv::host_startup(); }
};

// Counts the requests the server works on at once, and the most seen. Each
// request is held until a second one has arrived or `hold` has passed.
// wait_for_first() returns once the first request is being held.
struct OverlapMeter {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int now = 0;
    int most = 0;

    LocalHttpServer::Responder slow_echo(std::chrono::milliseconds hold) {
        return [this, hold](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            most = std::max(most, ++now);
            changed.notify_all();
            changed.wait_for(lock, hold, [this] { return arrived >= 2; });
            --now;
            res.set_content("echo:" + req.body, "text/plain");
        };
    }
    void wait_for_first() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return arrived >= 1; });
    }
    int most_at_once() {
        std::lock_guard<std::mutex> lock(mutex);
        return most;
    }
};

}  // namespace

TEST_F(HttpToolTest, PostToAServerAnswering200OkReturnsZeroAndKeepsTheBody) {
    LocalHttpServer server;
    HttpTool http;

    EXPECT_EQ(http.Post(server.base_url() + "/welcome/discharge/", "a=1", kFormType), CURLE_OK);
    EXPECT_EQ(http.response(), "ok");
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].method, "POST");
    EXPECT_EQ(server.received()[0].path, "/welcome/discharge/");
}

TEST_F(HttpToolTest, PostWhereNothingListensFailsAtOnceAndLeavesNoResponse) {
    LocalHttpServer server;
    HttpTool http;
    ASSERT_EQ(http.Post(server.base_url(), "a=1", kFormType), CURLE_OK);
    ASSERT_EQ(http.response(), "ok");  // the failing call below must empty it

    const fakes::RefusingLocalPort refusing;
    const auto started = std::chrono::steady_clock::now();
    const int result = http.Post(refusing.base_url() + "/", "a=1", kFormType);

    // Refused, not timed out. The limit is only a net far below libcurl's
    // connect time-out (300 s) and the transfer limit, and far above a slow run.
    EXPECT_EQ(result, CURLE_COULDNT_CONNECT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(http.response(), "");
}

TEST_F(HttpToolTest, ErrorStatusStillReturnsZeroWithItsBody) {
    LocalHttpServer server([](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("service broke", "text/plain");
    });
    HttpTool http;

    EXPECT_EQ(http.Post(server.base_url() + "/x", "a=1", kFormType), CURLE_OK);
    EXPECT_EQ(http.response(), "service broke");
}

TEST_F(HttpToolTest, PostSendsBodyBytesUnchangedUpToTheFirstZeroByte) {
    LocalHttpServer server;
    HttpTool http;
    const std::string sent_part = "Play=1&SPNames=UPS蓄电池组电压&raw=%41+ &x=\x01\xff";
    const std::string body = sent_part + std::string(1, '\0') + "never=sent";

    ASSERT_EQ(http.Post(server.base_url() + "/form", body, kFormType), CURLE_OK);

    ASSERT_EQ(server.received().size(), 1u);
    const auto request = server.received()[0];
    EXPECT_EQ(request.body, sent_part);
    EXPECT_EQ(request.header("Content-Length"), std::to_string(sent_part.size()));
}

TEST_F(HttpToolTest, PostSendsItsHeaderLineThenCharsetUtf8) {
    // A bare media type has no colon, so it is not a header line of its own:
    // the form type arrives as the default content type of posted data.
    struct Case {
        const char* header;
        const char* content_type;
        const char* extra_name;
        const char* extra_value;
    };
    const Case cases[] = {
        {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded", nullptr,
         nullptr},
        {"X-Report: discharge", "application/x-www-form-urlencoded", "X-Report", "discharge"},
        {"Content-Type: text/plain", "text/plain", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        LocalHttpServer server;
        HttpTool http;
        ASSERT_EQ(http.Post(server.base_url() + "/", "a=1", c.header), CURLE_OK);

        ASSERT_EQ(server.received().size(), 1u);
        const auto request = server.received()[0];
        EXPECT_EQ(request.header("charset"), "utf-8");
        EXPECT_EQ(request.header("Content-Type"), c.content_type);
        if (c.extra_name != nullptr) {
            EXPECT_EQ(request.header(c.extra_name), c.extra_value);
        }
    }
}

TEST_F(HttpToolTest, GetJoinsUrlAndQueryWithNothingBetween) {
    struct Case {
        const char* query;
        const char* target;
    };
    const Case cases[] = {
        {"?id=7&kind=group", "/service?id=7&kind=group"},
        {"/status", "/service/status"},
        {"x", "/servicex"},
        {"", "/service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        LocalHttpServer server;
        HttpTool http;

        EXPECT_EQ(http.Get(server.base_url() + "/service", c.query), CURLE_OK);

        EXPECT_EQ(http.response(), "ok");
        ASSERT_EQ(server.received().size(), 1u);
        const auto request = server.received()[0];
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, c.target);
        EXPECT_FALSE(request.has_header("charset"));
    }
}

TEST_F(HttpToolTest, ChunkedResponseArrivesWholeAndInOrder) {
    // Chunks larger than libcurl's receive buffer, each with its own content,
    // so a lost, repeated or reordered piece shows.
    constexpr int kChunks = 12;
    constexpr size_t kChunkBytes = 20'000;
    auto chunk = [](int i) { return std::string(kChunkBytes, static_cast<char>('a' + i)); };
    std::string whole;
    for (int i = 0; i < kChunks; ++i) whole += chunk(i);

    LocalHttpServer server([&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            const int i = static_cast<int>(offset / kChunkBytes);
            if (i >= kChunks) {
                sink.done();
                return true;
            }
            const std::string piece = chunk(i);
            return sink.write(piece.data(), piece.size());
        });
    });
    HttpTool http;

    EXPECT_EQ(http.Post(server.base_url() + "/", "a=1", kFormType), CURLE_OK);
    EXPECT_EQ(http.response().size(), whole.size());
    EXPECT_TRUE(http.response() == whole) << "chunks lost, repeated or out of order";

    EXPECT_EQ(http.Get(server.base_url() + "/", ""), CURLE_OK);
    EXPECT_TRUE(http.response() == whole) << "Get: chunks lost, repeated or out of order";
}

TEST_F(HttpToolTest, TwoPostsOnOneObjectFromTwoThreadsRunOneAfterTheOther) {
    // The second call starts while the first request is held; were the two
    // not serialised, it would arrive within the hold and release the first.
    // Only a fault can make this test wait out its hold.
    OverlapMeter meter;
    LocalHttpServer server(meter.slow_echo(1s));
    HttpTool http;
    int results[2] = {-1, -1};

    std::thread first([&] { results[0] = http.Post(server.base_url() + "/", "one", kFormType); });
    meter.wait_for_first();
    std::thread second([&] { results[1] = http.Post(server.base_url() + "/", "two", kFormType); });
    first.join();
    second.join();

    EXPECT_EQ(results[0], CURLE_OK);
    EXPECT_EQ(results[1], CURLE_OK);
    EXPECT_EQ(meter.most_at_once(), 1);
    // The later call started with an empty response: only its own answer is left.
    ASSERT_EQ(server.received().size(), 2u);
    EXPECT_EQ(http.response(), "echo:" + server.received()[1].body);
}

TEST_F(HttpToolTest, PostsOnSeparateObjectsRunSideBySide) {
    // Each request is released by the other's arrival; the hold is only a net
    // for a fault that serialises them.
    OverlapMeter meter;
    LocalHttpServer server(meter.slow_echo(60s));
    HttpTool one;
    HttpTool two;

    std::thread a([&] { one.Post(server.base_url() + "/", "one", kFormType); });
    std::thread b([&] { two.Post(server.base_url() + "/", "two", kFormType); });
    a.join();
    b.join();

    EXPECT_EQ(meter.most_at_once(), 2);
    EXPECT_EQ(one.response(), "echo:one");
    EXPECT_EQ(two.response(), "echo:two");
}
