/*
 * Parses the [ADDR:]PORT listen option and runs the live page's HTTP server. The constructor
 * builds the server options, starts the server with access rules (a host check and basic auth),
 * and routes requests through route(). The state and metrics routes render through RenderedAnswer
 * over the store's latest snapshots, so requests that see the same set within a second share one
 * body. The page itself is one shared string.
 */
#include "web/page/live_server.h"

#include <stdexcept>

#include "web/server/access_rules.h"
#include "web/server/http_server.h"
#include "web/page/metrics.h"
#include "web/page/state_json.h"

namespace kivhost {

namespace {

constexpr int kMaxPort = 65535;

}  // namespace

ListenAddress parse_listen_address(const std::string& text) {
    ListenAddress a;
    std::string port = text;
    // The last colon splits off the port, so "[::1]:8080" gives host "[::1]", unbracketed below.
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') {
            a.host = a.host.substr(1, a.host.size() - 2);
        }
        // ":8080" names no address and is refused.
        if (a.host.empty()) throw std::invalid_argument("no address before ':' in " + text);
    }
    std::size_t used = 0;
    int value = -1;
    try {
        value = std::stoi(port, &used);
    } catch (const std::exception&) {
        // stoi throws on text that is not a number or out of range, and used = 0 makes the test
        // below fail.
        used = 0;
    }
    // Trailing text is refused: "8080x" uses 4 of 5 characters.
    if (port.empty() || used != port.size() || value < 0 || value > kMaxPort) {
        throw std::invalid_argument("expected [ADDR:]PORT with a port of 0 to 65535, not " + text);
    }
    a.port = value;
    return a;
}

LiveServer::LiveServer(const SnapshotStore& store, const ListenAddress& address,
                       const web::WebConfig& config)
    : store_(store), state_json_(write_state_json), metrics_(write_metrics),
      page_(std::make_shared<const std::string>(kLivePageHtml)),
      host_(address.host) {
    web::ServerOptions options;
    options.host = address.host;
    options.port = address.port;
    options.limits = config.limits;
    options.tls = config.tls;
    options.common_headers = web::security_headers(web::content_security_policy(kLivePageHtml));
    server_ = std::make_unique<web::HttpServer>(std::move(options));
    port_ = server_->port();
    // The host check uses the port the server reports, not the one asked for.
    auto rules = std::make_shared<const web::AccessRules>(
        web::HostCheck(address.host, port_, config.tls.has_value(), config.allowed_hosts),
        std::make_shared<const web::BasicAuth>(config.users), config.failed_password_wait);
    server_->start([this](const web::Request& req) { return route(req); }, rules);
}

web::Response LiveServer::route(const web::Request& req) const {
    web::Response res;
    const std::string path = req.path();
    if (path == "/") {
        res.content_type = "text/html; charset=utf-8";
        res.shared_body = page_;
    } else if (path == "/api/state") {
        res.content_type = "application/json";
        // Each request takes the store's current snapshots, and the answer is rendered again only
        // when they differ or a second has passed.
        res.shared_body = state_json_.get(store_.all(), Instant::now());
    } else if (path == "/metrics") {
        res.content_type = "text/plain; version=0.0.4; charset=utf-8";
        res.shared_body = metrics_.get(store_.all(), Instant::now());
    } else {
        res.status = 404;
        res.body = "not found\n";
    }
    return res;
}

LiveServer::~LiveServer() = default;

std::string LiveServer::url() const {
    const bool v6 = host_.find(':') != std::string::npos;
    return (server_->tls() ? "https://" : "http://") + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "/";
}

}  // namespace kivhost
