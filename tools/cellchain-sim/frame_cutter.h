#pragma once

// Cuts the byte stream a slave receives into request frames. RTU marks frame
// ends by silence, which a pseudo-terminal does not keep; so frames are cut by
// the length their function code implies and checked by their CRC. Bytes that
// do not start a valid request are dropped one at a time until the stream is
// in step again.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modbus/rtu.h"

namespace cellchain {

namespace rtu = kiv::rtu;

struct Piece {
    bool garbage = false;  // true: bytes dropped; false: one whole request with a good CRC
    rtu::Frame bytes;
};

class FrameCutter {
public:
    // Takes the bytes received and returns what they complete, in stream
    // order. An incomplete request stays buffered for the next call.
    std::vector<Piece> feed(const uint8_t* data, std::size_t length);

    // The line has been silent for a frame gap: whatever is buffered can no
    // longer become a request. Returns it (empty when nothing was buffered).
    rtu::Frame flush();

    bool empty() const { return buffer_.empty(); }

private:
    rtu::Frame buffer_;
};

}  // namespace cellchain
