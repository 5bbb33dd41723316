#include "http/http_tool.h"

#include <curl/curl.h>

namespace {

constexpr long kTransferLimitS = 2000;  // whole-transfer limit, seconds

size_t write_callback(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

int HttpTool::Post(const std::string& url, std::string body, std::string header) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    response_.clear();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return CURLE_FAILED_INIT;

    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    if (headers != nullptr) {
        curl_slist* more = curl_slist_append(headers, "charset:utf-8");
        if (more != nullptr) headers = more;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferLimitS);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response_);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());

    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return static_cast<int>(result);
}

int HttpTool::Get(const std::string& url, std::string query) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    response_.clear();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return CURLE_FAILED_INIT;

    curl_easy_setopt(curl, CURLOPT_URL, (url + query).c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferLimitS);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response_);

    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return static_cast<int>(result);
}
