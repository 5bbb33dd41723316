// The runner's HTTP side: the address it listens on, its routes and the
// methods it answers, and a page that fetches nothing from elsewhere. What it
// serves: live_state_test.cpp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json/json.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>

#include "fakes.h"
#include "web/page/live_server.h"
#include "web/page/live_state.h"

using testing::HasSubstr;
using testing::Not;

// A bare number is a port on the loopback address, so the runner listens only locally unless a
// host is written before the colon. An IPv6 host comes in brackets and is returned without them:
// "[::1]:81" gives host "::1" and port 81. Port 0 is accepted, and the next test relies on it.
TEST(LiveServer, ListenAddressIsLoopbackUnlessOneIsGiven) {
    struct Case {
        std::string text;
        std::string host;
        int port;
    };
    for (const Case& c : std::vector<Case>{{"8080", "127.0.0.1", 8080},
                                          {"0", "127.0.0.1", 0},
                                          {"0.0.0.0:9100", "0.0.0.0", 9100},
                                          {"[::1]:81", "::1", 81}}) {
        const auto a = kivhost::parse_listen_address(c.text);
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
    // Each of these must throw std::invalid_argument: empty or non-numeric text, a port above
    // 65535 or below 0, no host before the colon, letters after the port, or a host with no port.
    for (const char* bad : {"", "x", "65536", "-1", ":80", "80x", "host:"}) {
        EXPECT_THROW(kivhost::parse_listen_address(bad), std::invalid_argument) << bad;
    }
}

TEST(LiveServer, ServesOnlyItsThreeRoutesAndOnlyToGetAndHead) {
    kivhost::SnapshotStore store;
    kivhost::DeviceInfo info;
    info.data_id = 5;
    // The sink is built on the same store before the server, so /api/state already lists one
    // device. Its data_id 5 is checked after the loop.
    kivhost::LiveStateSink live(store, info, {});
    // Port 0 leaves the choice to the system, and server.port() gives the port actually bound,
    // which the client then uses.
    kivhost::LiveServer server(store, kivhost::ListenAddress{"127.0.0.1", 0});
    httplib::Client client("127.0.0.1", server.port());

    struct Case {
        std::string method, path;
        int status;
        std::string type;  // the start of the content type, when 200
    };
    // Unknown paths answer 404 only to GET. Any other method gets 405 with an Allow header even on
    // an unknown path, as POST /nowhere shows. The traversal path is handled as just another
    // unknown path.
    const std::vector<Case> cases = {
        {"GET", "/", 200, "text/html"},
        {"GET", "/api/state", 200, "application/json"},
        {"GET", "/metrics", 200, "text/plain; version=0.0.4"},
        {"HEAD", "/metrics", 200, "text/plain; version=0.0.4"},
        {"GET", "/index.html", 404, ""},
        {"GET", "/api/", 404, ""},
        {"GET", "/../../etc/passwd", 404, ""},
        {"POST", "/", 405, ""},
        {"PUT", "/api/state", 405, ""},
        {"DELETE", "/metrics", 405, ""},
        {"OPTIONS", "/", 405, ""},
        {"POST", "/nowhere", 405, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        // send() takes the method as text, so PUT, DELETE and OPTIONS go through the same call as
        // GET.
        const auto res = client.send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 200) {
            // rfind from position 0 is a prefix test, so a content type with parameters after the
            // expected start still passes.
            EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type, 0), 0u)
                << res->get_header_value("Content-Type");
            // A HEAD answer must have no body and a GET answer must have one.
            EXPECT_EQ(c.method == "HEAD", res->body.empty());
        }
        if (c.status == 405) {
            EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
        }
    }
    const auto state = client.Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(fakes::parse_json(state->body)["devices"][0]["data_id"].asInt(), 5);
}

// Benches and controllers are offline: the page may not fetch anything from
// elsewhere.
TEST(LiveServer, PageNamesNoOutsideResource) {
    const std::string page = kivhost::kLivePageHtml;
    // Absolute and protocol-relative URLs, CSS imports, link elements and any src attribute would
    // each let the page load something from another host.
    for (const char* outside : {"http://", "https://", "//cdn", "@import", "<link", "src="}) {
        EXPECT_THAT(page, Not(HasSubstr(outside)));
    }
    EXPECT_THAT(page, HasSubstr("/api/state"));
    EXPECT_THAT(page, HasSubstr("name=\"viewport\""));
}
