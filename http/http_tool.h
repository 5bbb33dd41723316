#pragma once

// A small blocking HTTP client on libcurl's easy interface. One call is one
// whole transfer on the calling thread; calls on one object run one at a time.

#include <string>

#include <boost/thread/mutex.hpp>

#include "http/http_limits.h"

class HttpTool {
public:
    HttpTool() = default;
    HttpTool(const HttpTool&) = delete;
    HttpTool& operator=(const HttpTool&) = delete;

    // POSTs body (up to its first zero byte). `header` is handed to libcurl
    // as one header line, followed by "charset:utf-8"; libcurl sends a line
    // only if it has a colon, so a bare media type (what the discharge report
    // passes) is dropped and the request carries libcurl's default
    // "Content-Type: application/x-www-form-urlencoded" and "charset:utf-8".
    // Returns libcurl's result code, 0 on success, whatever the HTTP status;
    // the response body is left in response().
    int Post(const std::string& url, std::string body, std::string header);

    // GETs url and query joined with nothing between, with no header lines of
    // its own. Returns as Post. Nothing in the plug-in calls it, and the host
    // cannot: the plug-in exports get_providers alone.
    int Get(const std::string& url, std::string query);

    // The limit of one whole transfer, in seconds (libcurl's CURLOPT_TIMEOUT);
    // kHttpToolDefaultTimeoutS until set.
    void set_timeout_s(long seconds) { timeout_s_ = seconds; }

    // The body of the last transfer, complete or partial.
    const std::string& response() const { return response_; }

private:
    std::string response_;
    boost::mutex mutex_;
    long timeout_s_ = kHttpToolDefaultTimeoutS;
};
