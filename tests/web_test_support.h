#pragma once

// What the tests of the live page's server share: a raw HTTP client that
// sends exactly the bytes given and reads answers one by one, a test CA with
// a server and a client certificate made by the openssl program, and crypt
// hashes of test passwords.

#include <arpa/inet.h>
#include <crypt.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace webtest {

using Clock = std::chrono::steady_clock;

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& lower_name) const {
        auto f = headers.find(lower_name);
        return f == headers.end() ? "" : f->second;
    }
};

class RawClient {
public:
    // `from`: the loopback address to connect from (127.0.0.1 when empty),
    // so that one test can play several clients' addresses.
    explicit RawClient(int port, const char* from = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from != nullptr) {
            sockaddr_in own{};
            own.sin_family = AF_INET;
            inet_pton(AF_INET, from, &own.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send_text(const std::string& text) {
        std::size_t off = 0;
        while (off < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next answer, read up to its Content-Length (none for HEAD when
    // `head` is set); nullopt when the connection ends or the deadline passes first.
    std::optional<Answer> read_answer(Clock::time_point deadline, bool head = false) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(deadline)) return std::nullopt;
        }
        Answer a;
        const std::string top = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        std::size_t line_end = top.find("\r\n");
        const std::string status_line = top.substr(0, line_end);
        if (status_line.size() < 12) return std::nullopt;
        a.status = std::atoi(status_line.c_str() + 9);
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = top.find("\r\n", start);
            const std::string h = top.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const std::size_t colon = h.find(':');
            if (colon == std::string::npos) continue;
            std::string name = h.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = h.substr(colon + 1);
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            a.headers[name] = value;
        }
        const std::size_t length = head ? 0 : std::strtoul(a.header("content-length").c_str(), nullptr, 10);
        while (buffer_.size() < length) {
            if (!fill(deadline)) return std::nullopt;
        }
        a.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return a;
    }

    // True once the server has closed the connection (end of stream or reset)
    // with nothing more to read, waiting up to the deadline.
    bool closed_by(Clock::time_point deadline) {
        while (true) {
            if (!buffer_.empty()) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char c[4096];
            const ssize_t n = recv(fd_, c, sizeof c, 0);
            if (n <= 0) return true;
            buffer_.append(c, static_cast<std::size_t>(n));
        }
    }

    // Still open and silent right now.
    bool open_now() {
        char c;
        const ssize_t n = recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    bool fill(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char c[16384];
        const ssize_t n = recv(fd_, c, sizeof c, 0);
        if (n <= 0) return false;
        buffer_.append(c, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

inline std::string get(const std::string& path, int port, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

// A GET through libcurl: verified against `ca`, with a user and password
// ("user:password") and a client certificate when given.
struct CurlAnswer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
};

inline CurlAnswer curl_get(const std::string& url, const std::string& ca, const std::string& userpwd,
                    const std::string& cert = "", const std::string& key = "") {
    CurlAnswer out;
    CURL* curl = curl_easy_init();
    auto append = +[](char* p, size_t size, size_t n, void* to) {
        static_cast<std::string*>(to)->append(p, size * n);
        return size * n;
    };
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!userpwd.empty()) curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
    if (!cert.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSLCERT, cert.c_str());
        curl_easy_setopt(curl, CURLOPT_SSLKEY, key.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
    out.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_cleanup(curl);
    return out;
}

// A crypt hash of `password`: bcrypt ("$2b$", "$2y$") or another method by
// its prefix ("$y$" yescrypt), at the lowest cost, quick for tests.
inline std::string bcrypt_hash(const std::string& password, const char* prefix = "$2b$") {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const unsigned long cost = prefix[1] == '2' ? 4 : 1;
    if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting) == nullptr) return "";
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    return out != nullptr ? out : "";
}

// A CA, a server certificate for 127.0.0.1 and localhost, and a client
// certificate, all signed by the CA, in `dir` (ca.crt, server.crt/.key,
// client.crt/.key, other-ca.crt). False when openssl failed.
inline bool make_test_pki(const std::string& dir) {
    std::ofstream(dir + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    const std::string d = "'" + dir + "'";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    const std::string cmd =
        "set -e; cd " + d + "; "
        "openssl req -x509 " + key + " -keyout ca.key -out ca.crt -days 2 -subj /CN=kivhost-test-ca; "
        "openssl req -x509 " + key + " -keyout other-ca.key -out other-ca.crt -days 2 -subj /CN=other-ca; "
        "openssl req " + key + " -keyout server.key -out server.csr -subj /CN=localhost; "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
        "-days 2 -extfile server.ext; "
        "openssl req " + key + " -keyout client.key -out client.csr -subj /CN=prometheus; "
        "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2";
    return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace webtest
