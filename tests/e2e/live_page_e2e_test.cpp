// End to end, as a person or a monitoring system meets the live page: the
// simulator with the demo chain, the runner with --http on a free port, and
// then a headless browser reading the page, or a Prometheus server scraping
// /metrics. Every process is stopped by its id.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/json.h>

#include "harness.h"

#if !defined(KIVHOST_PATH) || !defined(SIM_PATH) || !defined(PLUGIN_PATH) || \
    !defined(DEMO_SCENARIO) || !defined(CHROMIUM_PATH) || !defined(PROMETHEUS_PATH)
#error "the paths of the programs must be defined"
#endif

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using e2e::parse;
using e2e::Process;

// The demo's chain and alarm settings, with the over-voltage alarm's level
// set below the chain's 52.55 V so that it is raised from the first round.
std::string config(int response_timeout_ms) {
    return R"({
  "appSetting": {"number": 16, "start_addr": 1, "tc_addr": 32, "b_mode": 2,
                 "discharge_v": 51.5, "group_v_diff": 0.5, "report_base_url": "http://127.0.0.1:9"},
  "host": {"data_id": 7, "baud": 9600, "interval_ms": 100, "response_timeout_ms": )" +
           std::to_string(response_timeout_ms) + R"(,
           "threshold_levels": {"110410040010": 2, "110410050010": 2},
           "threshold_values": {"110410040010": 52.0, "110410050010": 51.0}}
})";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A port free at the moment it is asked for.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// The simulator and the runner with its page, in a directory of their own.
class PageBench {
public:
    explicit PageBench(std::chrono::seconds budget)
        : dir_("kivhost-page"), deadline_(Clock::now() + budget) {}
    ~PageBench() { stop(); }

    std::string path(const std::string& name) const { return dir_.path(name); }
    Clock::time_point deadline() const { return deadline_; }

    // The demo chain with `overrides` added; then the runner, until its page
    // is up. Its address ("http://127.0.0.1:PORT/").
    // `steady`: without the scenario's changes, every reading stays as set.
    std::string start(const std::string& extra_overrides, int response_timeout_ms,
                      bool steady = false) {
        Json::Value scenario = parse(read_file(DEMO_SCENARIO));
        Json::Value extra = parse(extra_overrides);
        for (const auto& o : extra) scenario["overrides"].append(o);
        if (steady) {
            scenario["cell"].removeMember("changes");
            scenario["tc"].removeMember("changes");
            for (auto& o : scenario["overrides"]) o.removeMember("changes");
        }
        std::ofstream(path("scenario.json")) << scenario.toStyledString();
        std::ofstream(path("config.json")) << config(response_timeout_ms);
        sim_ = e2e::start_simulator(path("scenario.json"), path("chain"), deadline_);
        if (!sim_) return "";
        host_ = e2e::start_runner(path("config.json"), path("chain"), {"--http", "0"});
        const std::string marker = "kivhost: live page at ";
        while (Clock::now() < deadline_) {
            const std::string& err = host_->err_text();
            const auto at = err.find(marker);
            if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
                const auto start = at + marker.size();
                url_ = err.substr(start, err.find('\n', at) - start);
                return url_;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "the runner never gave its page's address: " << host_->err_text();
        return "";
    }

    // Waits, by the runner's own /api/state, until `n` rounds have been published.
    bool rounds(long n) {
        const std::string host_port = url_.substr(7, url_.size() - 8);  // "http://" ... "/"
        httplib::Client client("http://" + host_port);
        while (Clock::now() < deadline_) {
            host_->err_text();  // keeps its standard error from filling up
            const auto res = client.Get("/api/state");
            if (res && res->status == 200 &&
                parse(res->body)["devices"][0]["rounds"].asInt64() >= n) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "fewer than " << n << " rounds; the runner said: " << host_->err_text();
        return false;
    }

    void stop() {
        host_.reset();
        sim_.reset();
    }

private:
    e2e::TempDir dir_;
    std::string url_;
    Clock::time_point deadline_;
    std::unique_ptr<Process> sim_, host_;
};

// The DOM after the page's script has run, as the browser holds it.
std::string dump_dom(const PageBench& bench, const std::string& url, const std::string& profile) {
    Process browser({CHROMIUM_PATH, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + bench.path(profile), "--window-size=1280,1000",
                     "--virtual-time-budget=5000", "--dump-dom", url});
    std::string dom;
    while (auto line = browser.read_line(bench.deadline())) dom += *line + "\n";
    EXPECT_NE(dom, "") << "chromium printed no DOM: " << browser.err_text();
    return dom;
}

std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        out.push_back(it->size() > 1 ? (*it)[1].str() : it->str());
    }
    return out;
}

bool program_present(const char* path, std::string& why) {
    if (*path == '\0') {
        why = "not a native build: the program runs on the build machine only";
        return false;
    }
    if (access(path, X_OK) != 0) {
        why = std::string(path) + " is not installed (scripts/install-deps.sh installs it)";
        return false;
    }
    return true;
}

}  // namespace

TEST(LivePageEndToEnd, BrowserShowsEveryCellTheLowestTheAlarmAndASilentModule) {
    std::string why;
    if (!program_present(CHROMIUM_PATH, why)) GTEST_SKIP() << why;
    {
        PageBench bench(90s);
        // Steady: the browser reads the page while later rounds go on.
        const std::string url = bench.start("[]", 2000, true);
        ASSERT_NE(url, "");
        ASSERT_TRUE(bench.rounds(2));
        const std::string dom = dump_dom(bench, url, "profile1");

        const auto cells = matches(dom, R"re(<g class="cell[^"]*" data-cell="(\d+)")re");
        EXPECT_EQ(cells.size(), 16u) << dom;
        EXPECT_EQ(matches(dom, R"re(<g class="cell[^"]*\blowest\b[^"]*" data-cell="(\d+)")re"),
                  std::vector<std::string>{"6"})
            << dom;
        EXPECT_TRUE(matches(dom, R"re(<g class="cell[^"]*\bmissing\b)re").empty()) << dom;
        EXPECT_EQ(matches(dom, R"re(<li class="alarm raised" data-alarm="(\d+)")re"),
                  std::vector<std::string>{"110410040010"})
            << dom;
    }
    // A second run in which the module at address 9 never answers: drawn as
    // missing, not as a zero bar, and never the lowest cell.
    PageBench bench(120s);
    const std::string url = bench.start(R"([{"addr": 9, "silent": true}])", 300, true);
    ASSERT_NE(url, "");
    ASSERT_TRUE(bench.rounds(2));
    const std::string dom = dump_dom(bench, url, "profile2");
    EXPECT_EQ(matches(dom, R"re(<g class="cell[^"]*" data-cell="(\d+)")re").size(), 16u) << dom;
    EXPECT_EQ(matches(dom, R"re(<g class="cell[^"]*\bmissing\b[^"]*" data-cell="(\d+)")re"),
              std::vector<std::string>{"9"})
        << dom;
    EXPECT_EQ(matches(dom, R"re(<g class="cell[^"]*\blowest\b[^"]*" data-cell="(\d+)")re"),
              std::vector<std::string>{"6"})
        << dom;
    EXPECT_NE(dom.find("cell 9"), std::string::npos) << "listed as skipped";
}

// A real Prometheus server scrapes the runner once a second; a cell's voltage
// comes back through its query API as the scenario set it.
TEST(LivePageEndToEnd, PrometheusScrapesTheCellVoltagesOfTheScenario) {
    std::string why;
    if (!program_present(PROMETHEUS_PATH, why)) GTEST_SKIP() << why;
    PageBench bench(90s);
    const std::string url = bench.start("[]", 2000, true);
    ASSERT_NE(url, "");
    const std::string target = url.substr(std::string("http://").size(), url.size() - 8);

    std::ofstream(bench.path("prometheus.yml"))
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        << "scrape_configs:\n  - job_name: kivhost\n    static_configs:\n"
        << "      - targets: ['" << target << "']\n";
    const int port = free_port();
    Process prometheus({PROMETHEUS_PATH, "--config.file=" + bench.path("prometheus.yml"),
                        "--storage.tsdb.path=" + bench.path("tsdb"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(prometheus.started());

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    Json::Value result;
    while (Clock::now() < bench.deadline()) {
        std::this_thread::sleep_for(200ms);
        prometheus.err_text();  // keeps its log from filling the pipe
        const auto res = client.Get(
            "/api/v1/query?query=kivhost_cell_voltage_volts%7Bcell%3D%226%22%7D");
        if (res && res->status == 200) {
            result = parse(res->body)["data"]["result"];
            if (result.size() > 0) break;
        }
    }
    ASSERT_EQ(result.size(), 1u) << "Prometheus never had the sample; it said: " << prometheus.err_text();
    EXPECT_EQ(result[0]["metric"]["data_id"].asString(), "7");
    EXPECT_EQ(result[0]["metric"]["job"].asString(), "kivhost");
    // The demo scenario's weak cell: 3050 mV.
    EXPECT_EQ(result[0]["value"][1].asString(), "3.05");
}
