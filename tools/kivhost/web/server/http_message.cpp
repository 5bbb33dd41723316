/*
 * Reads and writes HTTP/1.1 messages. scan_head looks at the bytes received so far to find where a
 * request head ends, applying byte and line limits. parse_head then splits that head into a
 * Request, giving an error status when the framing is malformed or ambiguous. serialize_head and
 * serialize write the status line, Content-Type, Content-Length, the common headers, the
 * response's own headers and, when closing, Connection: close.
 */
#include "web/server/http_message.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace kivhost::web {

namespace {

// RFC 9110 token characters.
bool is_tchar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    // strchr also matches the terminating NUL, so '\0' is ruled out explicitly.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}
bool is_token(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string trim_ows(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Any status not listed gets the generic text "Status".
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 421: return "Misdirected Request";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Status";
    }
}

}  // namespace

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

Response plain_answer(int status) {
    Response r;
    r.status = status;
    r.body = std::to_string(status) + " " + reason(status) + "\n";
    return r;
}

// Returns the first header with a matching name; count shows whether there are more.
const std::string* Request::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (iequals(h.first, name)) return &h.second;
    }
    return nullptr;
}

std::size_t Request::count(const std::string& name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

std::string Request::path() const { return target.substr(0, target.find('?')); }

// The byte limit applies to everything up to each newline, including skipped leading blank lines.
// The line limit allows the request line plus max_header_count headers; with a limit of 2, the
// fourth non-empty line makes the head TooLarge. With no full line yet, the kind is left unchanged
// unless the bytes already exceed the limit.
HeadScan scan_head(const std::string& bytes, const Limits& limits) {
    HeadScan out;
    std::size_t pos = 0;
    std::size_t lines = 0;
    while (true) {
        const std::size_t nl = bytes.find('\n', pos);
        if (nl == std::string::npos) {
            if (bytes.size() > limits.max_header_bytes) out.kind = HeadScan::TooLarge;
            return out;
        }
        if (nl + 1 > limits.max_header_bytes) {
            out.kind = HeadScan::TooLarge;
            return out;
        }
        std::size_t end = nl;
        // A line may end in LF alone or in CRLF.
        if (end > pos && bytes[end - 1] == '\r') --end;
        if (end == pos) {
            // Empty lines before the request line are passed over (RFC 9112 2.2).
            if (lines == 0) {
                pos = nl + 1;
                continue;
            }
            out.kind = HeadScan::Complete;
            // The length runs through the blank line's newline, so the caller can cut the head off
            // from what follows.
            out.length = nl + 1;
            return out;
        }
        if (++lines > limits.max_header_count + 1) {  // the request line and the headers
            out.kind = HeadScan::TooLarge;
            return out;
        }
        pos = nl + 1;
    }
}

ParsedHead parse_head(const std::string& head) {
    ParsedHead out;
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t nl = head.find('\n', pos);
        if (nl == std::string::npos) nl = head.size();
        std::size_t end = nl;
        if (end > pos && head[end - 1] == '\r') --end;
        // Empty lines are kept only once a non-empty line has been seen, which drops leading blank
        // lines as scan_head does.
        if (end > pos || !lines.empty()) lines.push_back(head.substr(pos, end - pos));
        pos = nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    auto bad = [&out](int status) {
        out.error_status = status;
        return out;
    };
    if (lines.empty()) return bad(400);
    for (const auto& l : lines) {
        for (char c : l) {
            const auto u = static_cast<unsigned char>(c);
            // Any CR still inside a line after splitting was not part of a line ending, so it is
            // refused.
            if ((u < 0x20 && c != '\t') || u == 0x7f) return bad(400);  // a bare CR, NUL or other control
        }
    }

    const std::string& line = lines[0];
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    // There must be exactly two single spaces. A double space leaves an empty target, which the
    // target check below refuses.
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return bad(400);
    Request& r = out.request;
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = line.substr(sp2 + 1);
    // Only targets starting with '/' are accepted, so absolute-form targets and "*" get 400.
    if (!is_token(r.method) || r.target.empty() || r.target[0] != '/') return bad(400);
    const bool known = r.version == "HTTP/1.1" || r.version == "HTTP/1.0";
    if (!known) {
        const std::string& v = r.version;
        // A well-formed "HTTP/x.y" other than 1.0 or 1.1 gets 505; anything else gets 400.
        const bool versioned = v.size() == 8 && v.compare(0, 5, "HTTP/") == 0 &&
                               std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
                               std::isdigit(static_cast<unsigned char>(v[7]));
        return bad(versioned ? 505 : 400);
    }

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& h = lines[i];
        if (h[0] == ' ' || h[0] == '\t') return bad(400);  // obsolete line folding
        const std::size_t colon = h.find(':');
        if (colon == std::string::npos) return bad(400);
        std::string name = h.substr(0, colon);
        if (!is_token(name)) return bad(400);  // also whitespace before the colon
        r.headers.emplace_back(std::move(name), trim_ows(h.substr(colon + 1)));
    }

    const bool v11 = r.version == "HTTP/1.1";
    const std::size_t hosts = r.count("Host");
    // HTTP/1.1 needs exactly one Host header; HTTP/1.0 allows zero or one.
    if (hosts > 1 || (v11 && hosts == 0)) return bad(400);

    // Two lengths that differ, or a length beside a transfer coding, leave
    // where the request ends open to the reader: the way requests are
    // smuggled past a proxy (RFC 9112 6.3).
    std::optional<std::string> length;  // the first, leading zeros dropped
    for (const auto& h : r.headers) {
        if (iequals(h.first, "Transfer-Encoding")) out.has_body = true;
        if (iequals(h.first, "Content-Length")) {
            if (h.second.empty() || !std::all_of(h.second.begin(), h.second.end(), is_digit)) {
                return bad(400);
            }
            // Dropping leading zeros makes "010" and "10" agree. "000" becomes empty, which means
            // length 0 and no body.
            const std::string value = h.second.substr(std::min(h.second.find_first_not_of('0'), h.second.size()));
            if (length && *length != value) return bad(400);
            length = value;
            if (!value.empty()) out.has_body = true;
        }
    }
    if (length && r.count("Transfer-Encoding") > 0) return bad(400);
    // HTTP/1.0 always closes here, even with "Connection: keep-alive".
    out.keep_alive = v11;
    // Every Connection header counts: "close" in any of them closes.
    for (const auto& h : r.headers) {
        if (!iequals(h.first, "Connection")) continue;
        std::size_t at = 0;
        // Looping while at <= size also visits an empty last element; the loop stops when at
        // reaches size + 1.
        while (at <= h.second.size()) {
            std::size_t comma = h.second.find(',', at);
            if (comma == std::string::npos) comma = h.second.size();
            if (iequals(trim_ows(h.second.substr(at, comma - at)), "close")) out.keep_alive = false;
            at = comma + 1;
        }
    }
    return out;
}

std::string serialize_head(const Response& response, const Headers& common, bool close) {
    std::string out;
    out.reserve(512);
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += reason(response.status);
    out += "\r\nContent-Type: ";
    out += response.content_type;
    out += "\r\nContent-Length: ";
    // The length is that of the full content even when serialize omits the body for HEAD, so it
    // states what a GET would return.
    out += std::to_string(response.content().size());
    out += "\r\n";
    // The common headers are written first, then the response's own; no names are merged or
    // deduplicated.
    for (const Headers* hs : {&common, &response.headers}) {
        for (const auto& h : *hs) {
            out += h.first;
            out += ": ";
            out += h.second;
            out += "\r\n";
        }
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

std::string serialize(const Response& response, const Headers& common, bool head_only, bool close) {
    std::string out = serialize_head(response, common, close);
    if (!head_only) out += response.content();
    return out;
}

}  // namespace kivhost::web
