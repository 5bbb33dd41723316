// End to end: the live page says first what state the device is in (the
// line cut and back, every module silent), Prometheus reads the same, a
// current/temperature module that never answered gives no number, and 240
// cells stay readable on a phone. Real processes: the simulator, the runner,
// headless chromium, Prometheus.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "page_bench.h"

#if !defined(ALL_SILENT_SCENARIO) || !defined(CELLS240_SCENARIO)
#error "the paths of the scenarios must be defined"
#endif

namespace {

using namespace std::chrono_literals;
using e2e::banner_state;
using e2e::Clock;
using e2e::matches;
using e2e::PageBench;

bool has_state(const std::string& dom, const std::string& state) { return banner_state(dom) == state; }

// A "left top width height" box the page noted for an element.
struct Box {
    double left = 0, top = 0, width = 0, height = 0;
};
Box box_of(const std::string& element) {
    Box b;
    const auto found = matches(element, R"re(data-box="([^"]*)")re");
    if (!found.empty()) std::istringstream(found.front()) >> b.left >> b.top >> b.width >> b.height;
    return b;
}
Box card_box(const std::string& dom, const std::string& card) {
    const auto found = matches(dom, R"re(<div [^>]*data-card=")re" + card + R"re("[^>]*>)re");
    return found.empty() ? Box{} : box_of(found.front());
}

// Screenshots for the documentation land in $KIV_SCREENSHOT_DIR when it is set.
void keep_screenshot(const std::string& png, const std::string& name) {
    if (const char* dir = getenv("KIV_SCREENSHOT_DIR")) {
        std::filesystem::copy_file(png, std::string(dir) + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace

// The simulator goes away (the far end of the line is gone): the page's
// banner says the line is down within seconds and greys what it shows, and
// Prometheus reads kivhost_line_up 0; the simulator back on the same path,
// the page says it polls again and Prometheus reads 1.
TEST(LiveStatusEndToEnd, ALineCutAndItsReturnAreSaidFirstAndScraped) {
    std::string why;
    if (!e2e::program_present(CHROMIUM_PATH, why) || !e2e::program_present(PROMETHEUS_PATH, why)) {
        GTEST_SKIP() << why;
    }
    PageBench bench(180s);
    ASSERT_NE(bench.start(e2e::demo_scenario("[]", true), e2e::page_config(16, 32, 300)), "");
    e2e::Prometheus prometheus(bench, bench.host_port());
    ASSERT_TRUE(prometheus.started());
    ASSERT_TRUE(bench.rounds(1));
    const std::string line_up = R"(kivhost_line_up{data_id="7"})";
    ASSERT_TRUE(prometheus.reads(line_up, "1")) << prometheus.log();

    bench.stop_simulator();
    const auto cut = Clock::now();
    std::string dom = e2e::dom_until(bench, "profile", [](const std::string& d) { return has_state(d, "line_down"); });
    const auto seconds = std::chrono::duration<double>(Clock::now() - cut).count();
    ASSERT_EQ(banner_state(dom), "line_down") << dom;
    EXPECT_LT(seconds, 30.0) << "the page took that long to say the line was down";
    std::cout << "the page said the line was down " << seconds << " s after the cut\n";
    EXPECT_NE(dom.find("Line down since"), std::string::npos) << dom;
    EXPECT_EQ(matches(dom, R"re(<section class="device old")re").size(), 1u) << "values greyed\n" << dom;
    EXPECT_NE(dom.find("Values from "), std::string::npos) << dom;
    EXPECT_TRUE(prometheus.reads(line_up, "0")) << prometheus.log();

    ASSERT_TRUE(bench.start_simulator());
    dom = e2e::dom_until(bench, "profile", [](const std::string& d) { return has_state(d, "polling"); });
    ASSERT_EQ(banner_state(dom), "polling") << bench.runner_err() << dom;
    EXPECT_EQ(matches(dom, R"re(<section class="device")re").size(), 1u) << "no longer greyed\n" << dom;
    EXPECT_TRUE(prometheus.reads(line_up, "1")) << prometheus.log();
}

// The history's folder removed under a runner that polls well: the banner
// still says it polls, but as a warning, not in the green of a good poll.
TEST(LiveStatusEndToEnd, AHistoryNotKeptIsAWarningWhilePolling) {
    std::string why;
    if (!e2e::program_present(CHROMIUM_PATH, why)) GTEST_SKIP() << why;
    PageBench bench(120s);
    const std::string folder = bench.path("history");
    std::filesystem::create_directory(folder);
    ASSERT_NE(bench.start(e2e::demo_scenario("[]", true), e2e::page_config(16, 32, 300),
                          {"--history", folder + "/s.history"}),
              "");
    ASSERT_TRUE(bench.rounds(1));
    std::filesystem::remove_all(folder);
    const std::string dom = e2e::dom_until(bench, "profile", [](const std::string& d) {
        return d.find("History is not being kept") != std::string::npos;
    });
    ASSERT_NE(dom.find("History is not being kept"), std::string::npos) << bench.runner_err() << dom;
    EXPECT_EQ(banner_state(dom), "polling") << dom;
    EXPECT_EQ(matches(dom, R"re(<div class="banner polling warn")re").size(), 1u) << dom;
}

// Every module silent: the banner says so once no answer has come for
// --silent-after seconds, long before the first round ends (16 cells and the
// current/temperature module, each asked four times, 500 ms each).
TEST(LiveStatusEndToEnd, EveryModuleSilentIsSaidBeforeAnyRound) {
    std::string why;
    if (!e2e::program_present(CHROMIUM_PATH, why)) GTEST_SKIP() << why;
    PageBench bench(90s);
    ASSERT_NE(bench.start(e2e::parse(e2e::read_file(ALL_SILENT_SCENARIO)), e2e::page_config(16, 32, 500),
                          {"--silent-after", "2"}),
              "");
    const std::string dom =
        e2e::dom_until(bench, "profile", [](const std::string& d) { return has_state(d, "no_answers"); });
    ASSERT_EQ(banner_state(dom), "no_answers") << bench.runner_err() << dom;
    EXPECT_NE(dom.find("No module has answered"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<dt>Rounds</dt><dd>0</dd>"), std::string::npos) << "no round yet\n" << dom;
    EXPECT_NE(dom.find("No record yet"), std::string::npos) << dom;
}

// 240 cells, two neighbours silent, the current/temperature module never
// answering, read on a phone 390 px wide: every cell keeps a box of 8 px or
// more inside the screen, every axis label is whole, each silent cell has its
// own mark, the banner, the alarms and the weakest cells come before the
// chart; the 237 cells at 3.300 V are a tie, not one "highest" cell; and
// neither the page nor /metrics gives a current the module never sent.
TEST(LiveStatusEndToEnd, Cells240OnAPhoneAndAModuleThatNeverAnswered) {
    std::string why;
    if (!e2e::program_present(CHROMIUM_PATH, why)) GTEST_SKIP() << why;
    PageBench bench(180s);
    ASSERT_NE(bench.start(e2e::parse(e2e::read_file(CELLS240_SCENARIO)), e2e::page_config(240, 245, 150, 115200)),
              "");
    ASSERT_TRUE(bench.rounds(1));

    const auto metrics = bench.get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->find("\nkivhost_current_amperes{"), std::string::npos) << *metrics;
    EXPECT_EQ(matches(*metrics, R"re(\nkivhost_tc_up\{[^}]*\} (\S+))re"), std::vector<std::string>{"0"}) << *metrics;

    // The document up to its script, whose source holds the same markup as text.
    std::string dom = e2e::dump_dom(bench, e2e::phone_profile(bench, "phone", 390), "500,2400");
    dom = dom.substr(0, dom.find("<script>"));
    ASSERT_NE(dom.find(R"(data-viewport="390")"), std::string::npos) << "not laid out 390 px wide\n" << dom;

    const auto cells = e2e::elements(dom, "<g class=\"cell", "</g>");
    ASSERT_EQ(cells.size(), 240u) << dom;
    for (const auto& cell : cells) {
        const Box b = box_of(cell);
        EXPECT_GE(b.width, 8.0) << cell;
        EXPECT_GE(b.left, 0.0) << cell;
        EXPECT_LE(b.left + b.width, 390.0) << cell;
    }
    const auto labels = e2e::elements(dom, "<text class=\"axis-x\"", "</text>");
    ASSERT_FALSE(labels.empty()) << dom;
    for (const auto& label : labels) {
        const Box b = box_of(label);
        EXPECT_GT(b.width, 0.0) << label;
        EXPECT_GE(b.left, 0.0) << label;
        EXPECT_LE(b.left + b.width, 390.0) << label;
    }
    EXPECT_NE(labels.back().find(">240</text>"), std::string::npos) << labels.back();

    const auto missing = matches(dom, R"re(<g class="cell missing[^"]*" data-cell="(\d+)")re");
    EXPECT_EQ(missing, (std::vector<std::string>{"41", "42"})) << dom;
    for (const auto& cell : cells) {
        if (cell.find("cell missing") != std::string::npos) {
            EXPECT_EQ(matches(cell, R"re(class="mark">\?</text>)re").size(), 1u) << cell;
        }
    }
    EXPECT_EQ(matches(dom, R"re(<g class="cell[^"]*\blowest\b[^"]*" data-cell="(\d+)")re"),
              std::vector<std::string>{"6"});
    EXPECT_TRUE(matches(dom, R"re(<g class="cell[^"]*\bhighest\b)re").empty());
    EXPECT_NE(dom.find("237 cells at 3.300 V"), std::string::npos) << dom;

    const double banner = box_of(matches(dom, R"re(<div [^>]*role="alert"[^>]*data-state[^>]*>)re").at(0)).top;
    const double alarms = card_box(dom, "alarms").top, weakest = card_box(dom, "weakest").top;
    const double chart = card_box(dom, "chart").top;
    EXPECT_LT(banner, alarms);
    EXPECT_LT(alarms, chart);
    EXPECT_LT(weakest, chart);
    EXPECT_GT(chart, 0.0);

    EXPECT_EQ(dom.find("0.000 A"), std::string::npos) << dom;
    EXPECT_NE(dom.find("never answered"), std::string::npos) << dom;

    // What a phone shows: the screenshot is the window's size.
    const std::string png = bench.path("phone-240.png");
    ASSERT_TRUE(e2e::screenshot(bench, "shot", "390,2500", png));
    EXPECT_EQ(e2e::png_size(png), (std::pair<uint32_t, uint32_t>{390, 2500}));
    keep_screenshot(png, "live-page-240-phone.png");
}
