#include "http/http_tool.h"

#include <memory>

#include <curl/curl.h>

namespace {

// The handle and the header list live for one transfer. Declared list first,
// handle second, so the handle (which points at the list) goes first.
struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// Appends every received byte to the target text and lets the transfer go on.
// Nothing may be thrown back through libcurl's C frames: if the text cannot
// grow, the short count makes libcurl end the transfer with
// CURLE_WRITE_ERROR instead.
size_t write_callback(char* data, size_t size, size_t count, void* target) noexcept {
    const size_t bytes = size * count;
    try {
        static_cast<std::string*>(target)->append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

}  // namespace

int HttpTool::Post(const std::string& url, std::string body, std::string header) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    response_.clear();
    HeaderList headers;
    CurlHandle curl(curl_easy_init());
    if (!curl) return CURLE_FAILED_INIT;

    // libcurl drops a line without a colon (such as a bare media type); it
    // then sends its default form content type.
    headers.reset(curl_slist_append(nullptr, header.c_str()));
    // Appending keeps the head of the list; a failed append leaves it as it was.
    if (headers) curl_slist_append(headers.get(), "charset:utf-8");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Without this libcurl saves, replaces and restores the process-wide
    // SIGPIPE disposition around the transfer (and may arm SIGALRM for the
    // limit): posts of several devices' threads would interleave those steps
    // and leave the host's own handler replaced. Nothing changes on the wire.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_s_);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response_);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_callback);
    // Not copied by libcurl: `body` outlives the transfer. Sent up to its
    // first zero byte, as no length is given.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());

    return static_cast<int>(curl_easy_perform(curl.get()));
}

int HttpTool::Get(const std::string& url, std::string query) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    response_.clear();
    CurlHandle curl(curl_easy_init());
    if (!curl) return CURLE_FAILED_INIT;

    // libcurl keeps its own copy of the URL text.
    curl_easy_setopt(curl.get(), CURLOPT_URL, (url + query).c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_s_);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response_);

    return static_cast<int>(curl_easy_perform(curl.get()));
}
