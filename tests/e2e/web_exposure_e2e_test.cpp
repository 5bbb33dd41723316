// End to end, the live page exposed as an installer would: the runner with
// --web-config (TLS from a CA the test makes with openssl, passwords as
// bcrypt hashes), read by a real Prometheus server and by headless Chromium;
// and the runner refusing a wrong web configuration at start. Every process
// is stopped by its id.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "../web_test_support.h"
#include "harness.h"
#include "page_bench.h"

#if !defined(DEMO_SCENARIO) || !defined(CHROMIUM_PATH) || !defined(PROMETHEUS_PATH)
#error "the paths of the programs must be defined"
#endif

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using e2e::Process;

constexpr const char* kConfig = R"({
  "appSetting": {"number": 16, "start_addr": 1, "tc_addr": 32, "b_mode": 2,
                 "discharge_v": 51.5, "group_v_diff": 0.5, "report_base_url": "http://127.0.0.1:9"},
  "host": {"data_id": 7, "baud": 9600, "interval_ms": 100, "response_timeout_ms": 2000}
})";

// The demo chain held steady behind a runner serving its page over TLS to
// the users "prometheus" and "engineer"; the page's address, or "".
std::string start_exposed(e2e::PageBench& bench) {
    if (!webtest::make_test_pki(bench.path(""))) {
        ADD_FAILURE() << "openssl could not make the test CA";
        return "";
    }
    std::ofstream(bench.path("web.yml"))
        << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
        << "basic_auth_users:\n"
        << "  prometheus: " << webtest::bcrypt_hash("scrape-me") << "\n"
        << "  engineer: " << webtest::bcrypt_hash("cells-please") << "\n";
    return bench.start(e2e::demo_scenario("[]", true), kConfig, {"--web-config", bench.path("web.yml")},
                       e2e::ClientTls{bench.path("ca.crt"), "engineer", "cells-please"});
}

}  // namespace

TEST(WebExposureEndToEnd, PrometheusScrapesOverTlsWithAPassword) {
    std::string why;
    if (!e2e::program_present(PROMETHEUS_PATH, why)) GTEST_SKIP() << why;
    e2e::PageBench bench(120s);
    ASSERT_NE(start_exposed(bench), "");
    e2e::Prometheus prometheus(bench, bench.host_port(),
                               e2e::ClientTls{bench.path("ca.crt"), "prometheus", "scrape-me"});
    ASSERT_TRUE(prometheus.started());
    const auto result = prometheus.until(R"(kivhost_cell_voltage_volts{cell="6"})",
                                         [](const Json::Value& r) { return r.size() > 0; });
    ASSERT_TRUE(result) << "Prometheus never had the sample; it said: " << prometheus.log();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0]["metric"]["data_id"].asString(), "7");
    EXPECT_EQ((*result)[0]["value"][1].asString(), "3.05");  // the demo's weak cell, 3050 mV
}

// A person's browser types the password into its dialog once; headless, the
// same is done by a first window opened with the credentials in its address,
// whose answer fills the browser's password cache, before the page itself is
// opened at its plain address (a page opened with credentials in its address
// may not fetch relative addresses).
TEST(WebExposureEndToEnd, BrowserShowsTheCellsOverTlsWithAPassword) {
    std::string why;
    if (!e2e::program_present(CHROMIUM_PATH, why)) GTEST_SKIP() << why;
    e2e::PageBench bench(120s);
    const std::string url = start_exposed(bench);
    ASSERT_NE(url, "");
    ASSERT_TRUE(bench.rounds(2));
    const std::string with_password = "https://engineer:cells-please@" + url.substr(8);
    std::ofstream(bench.path("open.html"))
        << "<!doctype html><script>window.open('" << with_password << "metrics');"
        << "setTimeout(function () { location.href = '" << url << "'; }, 1500);</script>";
    Process browser({CHROMIUM_PATH, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-popup-blocking", "--ignore-certificate-errors",
                     "--user-data-dir=" + bench.path("profile"), "--window-size=1280,1000",
                     "--virtual-time-budget=8000", "--dump-dom", "file://" + bench.path("open.html")});
    std::string dom;
    while (auto line = browser.read_line(bench.deadline())) dom += *line + "\n";
    ASSERT_NE(dom, "") << "chromium printed no DOM: " << browser.err_text();
    // Each cell is drawn as <g class="cell ..." data-cell="N">.
    int cells = 0;
    for (std::size_t at = dom.find("<g class=\"cell"); at != std::string::npos;
         at = dom.find("<g class=\"cell", at + 1)) {
        const std::string tag = dom.substr(at, dom.find('>', at) - at);
        if (tag.find(" data-cell=\"") != std::string::npos) ++cells;
    }
    EXPECT_EQ(cells, 16) << dom;
}

TEST(WebExposureEndToEnd, WrongWebConfigurationStopsTheRunnerWithOneLine) {
    e2e::TempDir dir("kivhost-webconf");
    ASSERT_TRUE(webtest::make_test_pki(dir.path("")));
    std::ofstream(dir.path("config.json")) << kConfig;
    struct Case {
        std::string yaml;  // empty: no such file
        std::string said;
        std::vector<std::string> http = {"--http", "0"};
    };
    const std::vector<Case> cases = {
        {"", "web.yml: cannot read it: No such file or directory"},
        {"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  cert: x\n",
         "web.yml: line 4: unknown key \"cert\" in tls_server_config"},
        {"tls_server_config:\n  cert_file: nothing.crt\n  key_file: server.key\n",
         "web.yml: line 2: cannot read cert_file " + dir.path("nothing.crt")},
        {"tls_server_config:\n  cert_file: server.crt\n  key_file: ca.key\n", "cannot use key_file"},
        {"basic_auth_users:\n  prometheus: $2b$10$notahash\n",
         "the hash of user \"prometheus\" is a hash this system's crypt cannot read"},
        {"{}\n", "--web-config needs --http", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        const std::string file = dir.path("web.yml");
        std::remove(file.c_str());
        if (!c.yaml.empty()) std::ofstream(file) << c.yaml;
        std::vector<std::string> extra = c.http;
        extra.insert(extra.end(), {"--web-config", file});
        auto runner = e2e::start_runner(dir.path("config.json"), dir.path("no-such-port") + std::to_string(n++), extra);
        const auto code = runner->wait_exit(Clock::now() + 60s);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 2);
        const std::string said = runner->err_text();
        EXPECT_EQ(said.rfind("kivhost: ", 0), 0u) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_EQ(said.find("$2b$10$notahash"), std::string::npos) << "the hash was shown: " << said;
    }
}
