// The live page's battery card in headless Chromium: the runner and the
// simulator give the page and the device's state, and a small proxy on
// loopback puts in the `battery` object of each case (a discharge, low
// battery, figures unknown, the line cut during the outage, the recharge,
// full again, float before any outage), so every case is shown exactly.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "page_bench.h"

namespace {

using namespace std::chrono_literals;
using e2e::matches;
using e2e::PageBench;

// The page shows times as the browser's clock reads them: both run in UTC here.
std::string utc_hhmm(long long unix_ms, bool seconds = false) {
    const time_t t = static_cast<time_t>(unix_ms / 1000);
    tm parts{};
    gmtime_r(&t, &parts);
    // gmtime_r converts to UTC whatever TZ says; for example 3'661'000 ms is 3661 s, which prints
    // "01:01", or "01:01:01" with seconds. The 16-byte buffer holds the eight characters of
    // "HH:MM:SS" plus the terminator.
    char text[16];
    std::snprintf(text, sizeof text, seconds ? "%02d:%02d:%02d" : "%02d:%02d", parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    return text;
}

// Serves the runner's page, and its /api/state with the first device's
// `battery` replaced by the case's answers in turn (the last one again and
// again; none: the runner's own), its status made "line_down" when
// `line_down`.
class StateProxy {
public:
    // The handlers run on the server's own thread, while answer() runs on the test's thread, so
    // every member they share is read and written under lock_.
    explicit StateProxy(const std::string& runner) : runner_(runner) {
        server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            // A new client is made for each request; if the runner gives no reply, the proxy
            // answers 502 instead of an empty page.
            httplib::Client client("http://" + runner_);
            const auto page = client.Get("/");
            if (page) res.set_content(page->body, "text/html; charset=utf-8");
            else res.status = 502;
        });
        server_.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
            httplib::Client client("http://" + runner_);
            const auto state = client.Get("/api/state");
            if (!state) {
                res.status = 502;
                return;
            }
            Json::Value doc = e2e::parse(state->body);
            // Only the first device is changed. Json::Value's operator[] creates any member that
            // is missing instead of failing.
            Json::Value& device = doc["devices"][0];
            std::lock_guard<std::mutex> hold(lock_);
            if (!answers_.empty()) {
                // The index is clamped to the last answer. With {recharging, full}, the first
                // request gets recharging, and the second and every later one gets full. served_
                // keeps counting past the end, but the clamp keeps the index in range.
                device["battery"] = answers_[std::min(served_, answers_.size() - 1)];
                ++served_;
            }
            if (group_current_a_) device["group"]["current_a"] = *group_current_a_;
            if (line_down_) {
                device["status"]["state"] = "line_down";
                device["status"]["text"] = "Line down since a moment ago";
            }
            res.set_content(Json::writeString(Json::StreamWriterBuilder(), doc), "application/json");
        });
        // Binding happens before the listening thread starts, so port_ is already set when url()
        // is first called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop() makes listen_after_bind return; without it, join() would wait forever.
    ~StateProxy() {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // `group_current_a`: the group's current shown with them (the screenshot's).
    void answer(const std::vector<Json::Value>& answers, bool line_down,
                std::optional<double> group_current_a = std::nullopt) {
        // served_ is reset, so each case's sequence starts again from its first answer.
        std::lock_guard<std::mutex> hold(lock_);
        answers_ = answers;
        served_ = 0;
        line_down_ = line_down;
        group_current_a_ = group_current_a;
    }

private:
    std::string runner_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<Json::Value> answers_;
    std::size_t served_ = 0;
    bool line_down_ = false;
    std::optional<double> group_current_a_;
};

// The document up to its script (whose source holds the card's words as text).
std::string page_dom(const PageBench& bench, const std::string& url, const std::string& profile) {
    // With --dump-dom, chromium prints the document once the page has loaded and then exits. Lines
    // are read until it ends or the bench's deadline passes.
    auto argv = e2e::chromium_args(bench, profile, "1280,1000");
    argv.insert(argv.end(), {"--dump-dom", url});
    e2e::Process browser(argv);
    std::string dom;
    while (auto line = browser.read_line(bench.deadline())) dom += *line + "\n";
    EXPECT_NE(dom, "") << "chromium printed no DOM: " << browser.err_text();
    // When there is no "<script>", find returns npos and substr keeps the whole document.
    return dom.substr(0, dom.find("<script>"));
}

struct Card {
    bool found = false, shown = false;
    std::string classes, role, text;
};
// Device 7's battery card: its classes, role and text without the markup.
Card battery_card(const std::string& dom) {
    Card card;
    // The card is found by its id. Its opening tag is the nearest "<div " before the id, and its
    // content runs up to the first "</div>" after it.
    const auto id = dom.find(R"(id="battery-7")");
    if (id == std::string::npos) return card;
    const auto open = dom.rfind("<div ", id), close = dom.find('>', id), end = dom.find("</div>", id);
    if (open == std::string::npos || close == std::string::npos || end == std::string::npos) return card;
    const std::string tag = dom.substr(open, close - open), inner = dom.substr(close + 1, end - close - 1);
    card.found = true;
    // Any " hidden" in the opening tag counts as hidden, attribute or not.
    card.shown = tag.find(" hidden") == std::string::npos;
    const auto attr = [&](const char* name) {
        const auto v = matches(tag, std::string(" ") + name + R"re(="([^"]*)")re");
        return v.empty() ? std::string() : v.front();
    };
    // The classes are padded with spaces, so a case's " low " or " low stale " matches whole class
    // names, in that order.
    card.classes = " " + attr("class") + " ";
    card.role = attr("role");
    // Each "</p>" becomes a newline before all tags are stripped. This is why every paragraph of
    // the expected texts ends in "\n".
    card.text = std::regex_replace(std::regex_replace(inner, std::regex("</p>"), "\n"), std::regex("<[^>]*>"), "");
    return card;
}

// The result is a battery object with every figure null and the method "unknown"; each case then
// sets only what it needs. The values 1.75 and 300 s are what make "1.75 V/cell" and "below 5 min"
// appear in the expected texts.
Json::Value battery(const char* state, long long since_ms) {
    Json::Value b;
    b["state"] = state;
    b["rule"] = "as the estimator said";
    b["since_unix_ms"] = Json::Int64(since_ms);
    b["full_since_unix_ms"] = Json::nullValue;
    for (const char* k : {"charge_pct", "recharged_pct", "runtime_s", "runtime_end_unix_ms", "first_cell",
                          "first_cell_runtime_s", "assumed_current_a"}) {
        b[k] = Json::nullValue;
    }
    b["charge_method"] = b["method"] = "unknown";
    b["end_v_per_cell"] = 1.75;
    b["runtime_low_s"] = 300.0;
    b["low"] = false;
    b["as_of_unix_ms"] = Json::Int64(since_ms);
    return b;
}

}  // namespace

TEST(LiveBatteryCard, SaysWhatTheStringHasLeftThroughAnOutage) {
    std::string why;
    if (!e2e::program_present(CHROMIUM_PATH, why)) GTEST_SKIP() << why;
    // TZ is set before the bench starts, so the processes it starts see UTC and agree with
    // utc_hhmm.
    setenv("TZ", "UTC", 1);
    PageBench bench(240s);
    ASSERT_NE(bench.start(e2e::demo_scenario("[]", true), e2e::page_config(16, 32, 300)), "");
    ASSERT_TRUE(bench.rounds(1));
    const auto first = bench.get("/api/state");
    ASSERT_TRUE(first);
    // All the times in the cases are taken relative to the runner's own clock, not the test's.
    const long long now = e2e::parse(*first)["now_unix_ms"].asInt64();
    StateProxy proxy(bench.host_port());

    const long long outage = now - 15 * 60'000;
    Json::Value discharging = battery("discharging", outage);
    discharging["charge_pct"] = 62.4;
    discharging["charge_method"] = discharging["method"] = "coulomb+voltage";
    // 2460 s shows as "41 min" and ends at now + 2460 s. first_cell_runtime_s of 1980 s shows as
    // "33 min".
    discharging["runtime_s"] = 2460.0;
    discharging["runtime_end_unix_ms"] = Json::Int64(now + 2460'000);
    discharging["first_cell"] = 6;
    discharging["first_cell_runtime_s"] = 1980.0;
    discharging["assumed_current_a"] = 42.0;
    discharging["as_of_unix_ms"] = Json::Int64(now);

    Json::Value no_current = battery("discharging", outage);
    no_current["charge_method"] = no_current["method"] = "unknown: no current module";

    Json::Value low = discharging;
    low["low"] = true;
    // A runtime of 240 s is under runtime_low_s (300 s) and shows as "4 min". The first cell's 200
    // s shows as "3 min 20 s".
    low["runtime_s"] = 240.0;
    low["runtime_end_unix_ms"] = Json::Int64(now + 240'000);
    low["first_cell_runtime_s"] = 200.0;
    Json::Value low_before_cut = low;
    // Values 4 minutes old, together with line_down, make the card stale. Its text then gives the
    // time with seconds.
    low_before_cut["as_of_unix_ms"] = Json::Int64(now - 4 * 60'000);

    // Mains came back 5 minutes ago, which is 10 minutes after the outage began.
    const long long mains_back = now - 5 * 60'000;
    Json::Value recharging = battery("recharging", mains_back);
    recharging["recharged_pct"] = 38.2;
    recharging["charge_pct"] = 80.0;
    recharging["charge_method"] = "coulomb+voltage";
    Json::Value full = battery("on_float", now - 60'000);
    full["full_since_unix_ms"] = Json::Int64(now - 60'000);
    Json::Value float_all_along = battery("on_float", now - 3'600'000);
    float_all_along["full_since_unix_ms"] = Json::Int64(now - 3'600'000);

    struct Case {
        const char* name;
        std::vector<Json::Value> answers;
        bool line_down;
        bool shown;
        std::string role, classes, text;  // text: a regular expression the card's text matches
    };
    // The outage start is formatted once, because three of the expected texts share it.
    const std::string since = utc_hhmm(outage);
    const std::vector<Case> cases = {
        {"the runner's own estimate, no outage", {}, false, false, "", "", ""},
        {"float before any outage", {float_all_along}, false, false, "", "", ""},
        {"discharge", {discharging}, false, true, "status", " discharging ",
         "^On battery since " + since + " — 41 min to 1.75 V/cell \\(about " + utc_hhmm(now + 2460'000) +
             "\\); cell 6 gets there first, in 33 min; charge 62 %\nAssumes 42.0 A. Runtime: coulomb\\+voltage; "
             "charge: coulomb\\+voltage. Low battery below 5 min left.\n$"},
        {"no current module", {no_current}, false, true, "status", " discharging ",
         "^On battery since " + since + " — time to 1.75 V/cell unknown \\(unknown: no current module\\); "
             "charge unknown \\(unknown: no current module\\)\nRuntime: unknown: no current module; charge: "
             "unknown: no current module. Low battery below 5 min left.\n$"},
        {"low battery", {low}, false, true, "alert", " low ",
         "^LOW BATTERY — on battery since " + since + " — 4 min to 1.75 V/cell [^;]*; cell 6 gets there first, "
             "in 3 min 20 s; charge 62 %\n"},
        {"line cut at low battery", {low_before_cut}, true, true, "alert", " low stale ",
         "^LOW BATTERY — on battery since [^\n]*\nAs of " + utc_hhmm(now - 4 * 60'000, true) +
             ", \\d+ min( \\d+ s)? ago: not current\n"},
        {"recharging", {recharging}, false, true, "status", " recharging ",
         "^Recharging since " + utc_hhmm(mains_back) + ", 38 % back in\nCharge 80 % \\(coulomb\\+voltage\\)\\.\n$"},
        {"full after the recharge", {recharging, full}, false, true, "status", " on_float ",
         "^Full since " + utc_hhmm(now - 60'000) + "\n$"},
    };
    int profile = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.answer(c.answers, c.line_down);
        // Each case gets a profile name of its own, profile1, profile2 and so on, and the proxy
        // answers it from that case's sequence.
        const std::string dom = page_dom(bench, proxy.url(), "profile" + std::to_string(++profile));
        bench.runner_err();  // keeps the runner's standard error from filling up
        const Card card = battery_card(dom);
        ASSERT_TRUE(card.found) << dom;
        EXPECT_EQ(card.shown, c.shown) << dom;
        // A hidden card is only checked for being present and hidden.
        if (!c.shown) continue;
        EXPECT_EQ(card.role, c.role) << dom;
        EXPECT_NE(card.classes.find(c.classes), std::string::npos) << card.classes;
        EXPECT_TRUE(std::regex_search(card.text, std::regex(c.text))) << card.text;
        // Greyed with the rest of the device while its values are not current.
        EXPECT_EQ(dom.find(R"(<section class="device old")") != std::string::npos, c.line_down) << dom;
        EXPECT_EQ(card.classes.find(" stale ") != std::string::npos, c.line_down) << card.classes;
        // This rejects a figure of zero, such as "0 %", "0 min" or "0 s", when it does not follow
        // another digit. "20 s" passes, because the 0 follows a 2.
        EXPECT_FALSE(std::regex_search(card.text, std::regex(R"((^|\D)0 (%|min|s)\b)"))) << card.text;
    }

    // The picture in docs/live-page.md: the card during the discharge.
    if (const char* dir = getenv("KIV_SCREENSHOT_DIR")) {
        // The screenshot uses the discharge answer and a group current of 42 A.
        proxy.answer({discharging}, false, 42.0);
        auto argv = e2e::chromium_args(bench, "shot", "900,560");
        const std::string png = bench.path("battery.png");
        argv.insert(argv.end(), {"--screenshot=" + png, proxy.url()});
        e2e::Process browser(argv);
        browser.wait_exit(bench.deadline());
        // The image must be exactly the window's 900 by 560 before it is copied.
        ASSERT_EQ(e2e::png_size(png), (std::pair<uint32_t, uint32_t>{900, 560}));
        std::filesystem::copy_file(png, std::string(dir) + "/live-page-battery.png",
                                   std::filesystem::copy_options::overwrite_existing);
    }
}
