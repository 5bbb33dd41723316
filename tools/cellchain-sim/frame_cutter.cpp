/*
 * Buffers bytes across calls and peels off requests whose length rtu::request_length gives and
 * that rtu::parse_request accepts. Bytes that start none are gathered into one garbage piece,
 * handed out before the next good request or at the end of the call. flush gives back the raw
 * remainder when the line goes quiet.
 */
#include "frame_cutter.h"

namespace cellchain {

std::vector<Piece> FrameCutter::feed(const uint8_t* data, std::size_t length) {
    buffer_.insert(buffer_.end(), data, data + length);
    std::vector<Piece> pieces;
    rtu::Frame dropped;
    std::size_t start = 0;
    while (buffer_.size() - start >= 2) {
        const uint8_t* at = buffer_.data() + start;
        const auto need = rtu::request_length(at, buffer_.size() - start);
        // When request_length gives no length, nothing is awaited: the byte is dropped at once.
        if (need && buffer_.size() - start < *need) break;  // wait for the rest
        if (need && rtu::parse_request(at, *need)) {
            if (!dropped.empty()) pieces.push_back({true, std::move(dropped)});
            dropped.clear();
            pieces.push_back({false, rtu::Frame(at, at + *need)});
            start += *need;
            continue;
        }
        dropped.push_back(*at);
        ++start;
    }
    if (!dropped.empty()) pieces.push_back({true, std::move(dropped)});
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
    return pieces;
}

rtu::Frame FrameCutter::flush() {
    rtu::Frame rest;
    rest.swap(buffer_);
    return rest;
}

}  // namespace cellchain
