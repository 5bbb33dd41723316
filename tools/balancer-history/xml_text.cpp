/*
 * Copies raw bytes to XML text one UTF-8 sequence at a time, escaping markup and replacing what
 * cannot stand.
 */
#include "xml_text.h"

namespace balancer_history {

std::string xml_text(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[i]);
        // A continuation byte or an invalid lead byte gets length 0, which marks the sequence
        // invalid.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3
                                        : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= raw.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        }
        // Only one byte is skipped, so the bytes after a broken sequence are each checked again as
        // a possible lead byte.
        if (!valid || (c < 0x20 && c != '\t')) {
            out += '?';
            ++i;
            continue;
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.append(raw, i, length);
        }
        i += length;
    }
    return out;
}

}  // namespace balancer_history
