#pragma once

// The HTTP side of the runner (--http): the live page, /api/state and
// /metrics, served by web/server/http_server on threads of its own from the snapshot
// store. It reads snapshots and nothing else: no request can reach a device or
// the line. Every request passes web/server/access_rules first (Host, password, GET
// and HEAD only); 404 for any other path, and no file is ever served from disk.
// /api/state and /metrics are rendered once per published set of snapshots
// (web/page/answer_cache.h) and shared by every request that reads them.

#include <memory>
#include <string>

#include "web/page/answer_cache.h"
#include "web/page/live_state.h"
#include "web/server/web_config.h"

namespace kivhost::web {
class HttpServer;
struct Request;
struct Response;
}

namespace kivhost {

struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
};

// "PORT" (on 127.0.0.1), "ADDR:PORT" or "[V6ADDR]:PORT". Throws
// std::invalid_argument with a one-line reason.
ListenAddress parse_listen_address(const std::string& text);

class LiveServer {
public:
    // Binds at once; throws std::runtime_error when the address cannot be had
    // or the web configuration's TLS files cannot be used.
    LiveServer(const SnapshotStore& store, const ListenAddress& address,
               const web::WebConfig& web = {});
    ~LiveServer();  // stops serving and joins the threads
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:8080/", "https://..." with TLS
    std::string url() const;

private:
    web::Response route(const web::Request& request) const;

    const SnapshotStore& store_;
    // mutable: the renderings are a cache, route() changes nothing visible
    mutable RenderedAnswer state_json_;
    mutable RenderedAnswer metrics_;
    const std::shared_ptr<const std::string> page_;
    std::unique_ptr<web::HttpServer> server_;
    std::string host_;
    int port_ = 0;
};

// The page itself: HTML with its CSS, script and drawings inline.
extern const char* const kLivePageHtml;

}  // namespace kivhost
