// End to end, as a person or a monitoring system meets the live page: the
// simulator with the demo chain, the runner with --http on a free port, and
// then a headless browser reading the page, or a Prometheus server scraping
// /metrics. How the page tells a line cut, silent modules and 240 cells:
// live_status_e2e_test.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_bench.h"

namespace {

using namespace std::chrono_literals;
using e2e::matches;
using e2e::PageBench;

}  // namespace

TEST(LivePageEndToEnd, BrowserShowsEveryCellTheLowestTheAlarmAndASilentModule) {
    std::string why;
    if (!e2e::program_present(CHROMIUM_PATH, why)) GTEST_SKIP() << why;
    {
        PageBench bench(90s);
        // Steady: the browser reads the page while later rounds go on.
        ASSERT_NE(bench.start(e2e::demo_scenario("[]", true), e2e::page_config(16, 32, 2000)), "");
        ASSERT_TRUE(bench.rounds(2));
        const std::string dom = e2e::dump_dom(bench, "profile1");

        EXPECT_EQ(e2e::banner_state(dom), "polling") << dom;
        const auto cells = matches(dom, R"re(<g class="cell[^"]*" data-cell="(\d+)")re");
        EXPECT_EQ(cells.size(), 16u) << dom;
        EXPECT_EQ(matches(dom, R"re(<g class="cell[^"]*\blowest\b[^"]*" data-cell="(\d+)")re"),
                  std::vector<std::string>{"6"})
            << dom;
        // The other fifteen share the highest voltage: told as a tie, none marked.
        EXPECT_TRUE(matches(dom, R"re(<g class="cell[^"]*\bhighest\b)re").empty()) << dom;
        EXPECT_NE(dom.find("15 cells at 3.300 V"), std::string::npos) << dom;
        EXPECT_TRUE(matches(dom, R"re(<g class="cell[^"]*\bmissing\b)re").empty()) << dom;
        EXPECT_EQ(matches(dom, R"re(<li class="alarm raised" data-alarm="(\d+)")re"),
                  std::vector<std::string>{"110410040010"})
            << dom;
        // The device's own unpadded time stamp, shown zero-padded.
        EXPECT_EQ(matches(dom, R"re(class="record-time">(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)<)re").size(), 1u)
            << dom;
    }
    // A second run in which the module at address 9 never answers: drawn as
    // missing with one mark, not as a zero bar, and never the lowest cell.
    PageBench bench(120s);
    ASSERT_NE(bench.start(e2e::demo_scenario(R"([{"addr": 9, "silent": true}])", true),
                          e2e::page_config(16, 32, 300)),
              "");
    ASSERT_TRUE(bench.rounds(2));
    const std::string dom = e2e::dump_dom(bench, "profile2");
    EXPECT_EQ(matches(dom, R"re(<g class="cell[^"]*" data-cell="(\d+)")re").size(), 16u) << dom;
    EXPECT_EQ(matches(dom, R"re(<g class="cell[^"]*\bmissing\b[^"]*" data-cell="(\d+)")re"),
              std::vector<std::string>{"9"})
        << dom;
    EXPECT_EQ(matches(dom, R"re(<g class="cell[^"]*\blowest\b[^"]*" data-cell="(\d+)")re"),
              std::vector<std::string>{"6"})
        << dom;
    EXPECT_NE(dom.find("Not answering now: cell 9"), std::string::npos) << "named in the banner\n" << dom;
    EXPECT_NE(dom.find(R"(id="skipped-7">cell 9 )"), std::string::npos) << "listed as skipped\n" << dom;
}

// A real Prometheus server scrapes the runner once a second; a cell's voltage
// comes back through its query API as the scenario set it.
TEST(LivePageEndToEnd, PrometheusScrapesTheCellVoltagesOfTheScenario) {
    std::string why;
    if (!e2e::program_present(PROMETHEUS_PATH, why)) GTEST_SKIP() << why;
    PageBench bench(90s);
    ASSERT_NE(bench.start(e2e::demo_scenario("[]", true), e2e::page_config(16, 32, 2000)), "");
    e2e::Prometheus prometheus(bench, bench.host_port());
    ASSERT_TRUE(prometheus.started());

    const auto result = prometheus.until(R"(kivhost_cell_voltage_volts{cell="6"})",
                                         [](const Json::Value& r) { return r.size() > 0; });
    ASSERT_TRUE(result) << "Prometheus never had the sample; it said: " << prometheus.log();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0]["metric"]["data_id"].asString(), "7");
    EXPECT_EQ((*result)[0]["metric"]["job"].asString(), "kivhost");
    // The demo scenario's weak cell: 3050 mV.
    EXPECT_EQ((*result)[0]["value"][1].asString(), "3.05");
}
