#pragma once

// What the live page's end-to-end tests share: the simulator and the runner
// with its page on a free port, in a directory of their own; a headless
// browser that prints the page's DOM or takes a screenshot; a Prometheus
// server scraping the runner. Every process is stopped by its id.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/json.h>

#include "../local_port.h"
#include "harness.h"
#include "installed_tool.h"

#if !defined(CHROMIUM_PATH) || !defined(PROMETHEUS_PATH) || !defined(DEMO_SCENARIO)
#error "the paths of the browser, of Prometheus and of the demo scenario must be defined"
#endif

namespace e2e {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a client reaches a page served over TLS with passwords: the CA that
// signed the runner's certificate, and a user's name and password.
struct ClientTls {
    std::string ca_file;
    std::string user;
    std::string password;
};

// A device configuration with the demo's alarm settings: the over-voltage
// alarm's level set below 16 cells at 3.3 V, so that it is raised from the
// first round. `tc_addr` 0: no current/temperature module.
inline std::string page_config(int cells, int tc_addr, int response_timeout_ms, int baud = 9600) {
    return R"({
  "appSetting": {"number": )" + std::to_string(cells) + R"(, "start_addr": 1, "tc_addr": )" +
           std::to_string(tc_addr) + R"(, "b_mode": 2,
                 "discharge_v": 51.5, "group_v_diff": 0.5, "report_base_url": "http://127.0.0.1:9"},
  "host": {"data_id": 7, "baud": )" + std::to_string(baud) + R"(, "interval_ms": 100, "response_timeout_ms": )" +
           std::to_string(response_timeout_ms) + R"(,
           "threshold_levels": {"110410040010": 2, "110410050010": 2},
           "threshold_values": {"110410040010": 52.0, "110410050010": 51.0}}
})";
}

// The simulator and the runner with its page, in a directory of their own.
class PageBench {
public:
    explicit PageBench(std::chrono::seconds budget)
        : dir_("kivhost-page"), deadline_(Clock::now() + budget) {}
    ~PageBench() { stop(); }

    std::string path(const std::string& name) const { return dir_.path(name); }
    Clock::time_point deadline() const { return deadline_; }
    const std::string& url() const { return url_; }
    // "127.0.0.1:PORT", from "http://127.0.0.1:PORT/" or "https://...".
    std::string host_port() const {
        const auto from = url_.find("://") + 3;
        return url_.substr(from, url_.size() - 1 - from);
    }

    // The simulator on `scenario`, then the runner on `config` with
    // `runner_args`, until its page is up. The page's address
    // ("http://127.0.0.1:PORT/", or https with a --web-config giving TLS, in
    // which case `tls` says how this bench's own requests reach it), or ""
    // with a failure.
    std::string start(const Json::Value& scenario, const std::string& config,
                      const std::vector<std::string>& runner_args = {},
                      std::optional<ClientTls> tls = std::nullopt) {
        tls_ = std::move(tls);
        std::ofstream(path("scenario.json")) << scenario.toStyledString();
        std::ofstream(path("config.json")) << config;
        if (!start_simulator()) return "";
        std::vector<std::string> args = {"--http", "0"};
        args.insert(args.end(), runner_args.begin(), runner_args.end());
        host_ = start_runner(path("config.json"), path("chain"), args);
        const std::string marker = "kivhost: live page at ";
        while (Clock::now() < deadline_) {
            const std::string& err = host_->err_text();
            const auto at = err.find(marker);
            if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
                const auto begin = at + marker.size();
                url_ = err.substr(begin, err.find('\n', at) - begin);
                return url_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the runner never gave its page's address: " << host_->err_text();
        return "";
    }

    // The simulator (again) on the same scenario and link.
    bool start_simulator() {
        sim_ = e2e::start_simulator(path("scenario.json"), path("chain"), deadline_);
        return sim_ != nullptr;
    }
    // Ends the simulator: the far end of the runner's line goes away.
    void stop_simulator() { sim_.reset(); }

    // A route of the runner's page; its body, or nullopt.
    std::optional<std::string> get(const std::string& route) {
        httplib::Client client(url_.substr(0, url_.size() - 1));
        client.set_connection_timeout(2);
        if (tls_) {
            client.set_ca_cert_path(tls_->ca_file.c_str());
            client.set_basic_auth(tls_->user.c_str(), tls_->password.c_str());
        }
        if (host_) host_->err_text();  // keeps its standard error from filling up
        const auto res = client.Get(route.c_str());
        if (!res || res->status != 200) return std::nullopt;
        return res->body;
    }

    // Waits, by the runner's own /api/state, until `n` rounds have been published.
    bool rounds(long n) {
        while (Clock::now() < deadline_) {
            const auto body = get("/api/state");
            if (body && parse(*body)["devices"][0]["rounds"].asInt64() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "fewer than " << n << " rounds; the runner said: " << host_->err_text();
        return false;
    }

    std::string runner_err() { return host_ ? host_->err_text() : ""; }

    void stop() {
        host_.reset();
        sim_.reset();
    }

private:
    TempDir dir_;
    std::string url_;
    std::optional<ClientTls> tls_;
    Clock::time_point deadline_;
    std::unique_ptr<Process> sim_, host_;
};

// The demo's chain (examples/scenarios/demo16.json) with `extra_overrides`
// added; `steady`: without its changes, every reading stays as set.
inline Json::Value demo_scenario(const std::string& extra_overrides, bool steady) {
    Json::Value scenario = parse(read_file(DEMO_SCENARIO));
    for (const auto& o : parse(extra_overrides)) scenario["overrides"].append(o);
    if (steady) {
        scenario["cell"].removeMember("changes");
        scenario["tc"].removeMember("changes");
        for (auto& o : scenario["overrides"]) o.removeMember("changes");
    }
    return scenario;
}

inline std::vector<std::string> chromium_args(const PageBench& bench, const std::string& profile,
                                              const std::string& window) {
    return {CHROMIUM_PATH, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--hide-scrollbars", "--user-data-dir=" + bench.path(profile),
            "--window-size=" + window, "--virtual-time-budget=4000"};
}

// The DOM after the page's script has run for a few seconds, as the browser
// holds it; the window is `window` ("WIDTH,HEIGHT") CSS pixels.
inline std::string dump_dom(const PageBench& bench, const std::string& profile,
                            const std::string& window = "1280,1000") {
    auto argv = chromium_args(bench, profile, window);
    argv.insert(argv.end(), {"--dump-dom", bench.url()});
    Process browser(argv);
    std::string dom;
    while (auto line = browser.read_line(bench.deadline())) dom += *line + "\n";
    EXPECT_NE(dom, "") << "chromium printed no DOM: " << browser.err_text();
    return dom;
}

// A browser profile whose pages are zoomed so that a window of chromium's
// smallest width, 500 px, is `css_width` CSS pixels wide, as a phone's; its
// name. (A smaller --window-size is raised to 500 for the DOM, and only a
// screenshot is taken at the size asked for.)
inline std::string phone_profile(const PageBench& bench, const std::string& name, int css_width) {
    std::filesystem::create_directories(bench.path(name + "/Default"));
    const double level = std::log(500.0 / css_width) / std::log(1.2);  // zoom = 1.2 ^ level
    std::ofstream(bench.path(name + "/Default/Preferences"))
        << R"({"partition": {"default_zoom_level": {"x": )" << std::setprecision(12) << level << "}}}";
    return name;
}

// Reads the page's DOM again and again until `want` holds for it; the last
// DOM read, which fails `want` if the deadline passed first.
inline std::string dom_until(const PageBench& bench, const std::string& profile,
                             const std::function<bool(const std::string&)>& want,
                             const std::string& window = "1280,1000") {
    std::string dom;
    while (Clock::now() < bench.deadline()) {
        dom = dump_dom(bench, profile, window);
        if (want(dom)) break;
    }
    return dom;
}

// A screenshot of the page's window into `png`; whether one was written.
inline bool screenshot(const PageBench& bench, const std::string& profile, const std::string& window,
                       const std::string& png) {
    auto argv = chromium_args(bench, profile, window);
    argv.insert(argv.end(), {"--screenshot=" + png, bench.url()});
    Process browser(argv);
    const auto status = browser.wait_exit(bench.deadline());
    const bool written = status && *status == 0 && access(png.c_str(), R_OK) == 0;
    EXPECT_TRUE(written) << "chromium took no screenshot: " << browser.err_text();
    return written;
}

// A PNG's width and height from its header; {0, 0} if it is not one.
inline std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
    const std::string bytes = read_file(png);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

// Every match of `pattern` in `text`: its first group, or the whole match.
inline std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        out.push_back(it->size() > 1 ? (*it)[1].str() : it->str());
    }
    return out;
}

// The state the page's banner names (its data-state), "" if it has none.
inline std::string banner_state(const std::string& dom) {
    const auto found = matches(dom, R"re(<div [^>]*role="alert"[^>]*data-state="(\w+)")re");
    return found.empty() ? "" : found.front();
}

// The text of every element opened by `open` up to the next `close`, in
// document order (the cells' groups hold no nested groups).
inline std::vector<std::string> elements(const std::string& dom, const std::string& open,
                                         const std::string& close) {
    std::vector<std::string> out;
    for (auto at = dom.find(open); at != std::string::npos; at = dom.find(open, at + 1)) {
        const auto end = dom.find(close, at);
        if (end == std::string::npos) break;
        out.push_back(dom.substr(at, end + close.size() - at));
    }
    return out;
}

inline bool program_present(const char* path, std::string& why) {
    if (*path == '\0') {
        why = "not a native build: the program runs on the build machine only";
        return false;
    }
    return kivtest::installed_tool(path, why);
}

// A Prometheus server scraping the runner once a second, over TLS with a
// password when `tls` is given.
class Prometheus {
public:
    Prometheus(const PageBench& bench, const std::string& target,
               const std::optional<ClientTls>& tls = std::nullopt)
        : deadline_(bench.deadline()) {
        std::ofstream config(bench.path("prometheus.yml"));
        config << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               << "scrape_configs:\n  - job_name: kivhost\n";
        if (tls) {
            config << "    scheme: https\n    tls_config:\n      ca_file: " << tls->ca_file << "\n"
                   << "    basic_auth:\n      username: " << tls->user << "\n      password: "
                   << tls->password << "\n";
        }
        config << "    static_configs:\n      - targets: ['" << target << "']\n";
        config.close();
        // A port the kernel had free (no port at all throws). Prometheus must
        // bind it itself, so it is let go just before: should another program
        // take it in between, Prometheus ends and the test fails on its log.
        const int held = fakes::bind_local_port(port_);
        ::close(held);
        process_ = std::make_unique<Process>(std::vector<std::string>{
            PROMETHEUS_PATH, "--config.file=" + bench.path("prometheus.yml"),
            "--storage.tsdb.path=" + bench.path("tsdb"),
            "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
    }

    bool started() const { return process_->started(); }

    // Asks `query` again and again until `want` holds for its result (the
    // "result" array of an instant query); that result, or nullopt.
    std::optional<Json::Value> until(const std::string& query,
                                     const std::function<bool(const Json::Value&)>& want) {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(2);
        while (Clock::now() < deadline_) {
            process_->err_text();  // keeps its log from filling the pipe
            const auto res = client.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
            if (res && res->status == 200) {
                const Json::Value result = parse(res->body)["data"]["result"];
                if (want(result)) return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return std::nullopt;
    }

    // Waits until `query` has one sample with the value `value` (as Prometheus writes it).
    bool reads(const std::string& query, const std::string& value) {
        return until(query, [&](const Json::Value& r) {
                   return r.size() == 1 && r[0]["value"][1].asString() == value;
               }).has_value();
    }

    std::string log() { return process_->err_text(); }

private:
    int port_ = 0;
    Clock::time_point deadline_;
    std::unique_ptr<Process> process_;
};

}  // namespace e2e
