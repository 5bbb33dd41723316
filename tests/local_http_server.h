#pragma once

// A real HTTP server on 127.0.0.1 inside the test process, on a free port.
// It records every GET and POST it receives, body included, before it answers.
// (A port that refuses connections: local_port.h.)

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "local_port.h"

namespace fakes {

class LocalHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;  // path and query as sent
        std::string path;
        std::string body;
        httplib::Headers headers;

        std::string header(const std::string& name) const {
            auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
        bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    };

    // Decides the answer to every GET and POST; the default answers 200 "ok".
    // Runs on the server's threads, after the request has been recorded.
    using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit LocalHttpServer(Responder respond = {}) : respond_(std::move(respond)) {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back({req.method, req.target, req.path, req.body, req.headers});
            }
            if (respond_) {
                respond_(req, res);
            } else {
                res.set_content("ok", "text/plain");
            }
        };
        server_.Get(".*", handle);
        server_.Post(".*", handle);

        // The socket is bound and listening from here on and kept until the
        // server goes: no other process can take the port in between.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("LocalHttpServer: cannot bind 127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is a no-op until the accept loop runs, so wait for it, with no
        // deadline: on a loaded machine the thread may take its time to start.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~LocalHttpServer() {
        server_.stop();
        thread_.join();
    }

    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<Request> received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& r : received()) out.push_back(r.body);
        return out;
    }

private:
    Responder respond_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Request> received_;
};

}  // namespace fakes
