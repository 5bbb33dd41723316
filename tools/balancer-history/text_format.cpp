/*
 * Converts times, durations, numbers and strings to the text forms used by the report and JSON
 * output, and reads the JSON time form back. Times go through civil_from_seconds and
 * local_seconds, so iso_seconds and parse_json_time are the writing and reading sides of one form.
 * The other number helpers build on fixed, which also drops the minus sign from a value that
 * rounds to zero.
 */
#include "text_format.h"

#include <cmath>
#include <cstdio>

#include "calendar.h"
#include "history_table.h"

namespace balancer_history {

std::string iso_seconds(std::int64_t seconds) { return iso_time(civil_from_seconds(seconds)); }

// Quoted ISO time, or the bare JSON null when absent.
std::string json_time(const std::optional<std::int64_t>& seconds) {
    return seconds ? "\"" + iso_seconds(*seconds) + "\"" : std::string("null");
}

// Needs exactly six fields. The %c catches any trailing text, so a suffix such as "Z" makes seven
// matches and the parse fails. The fields are not range-checked here; local_seconds receives them
// as parsed.
std::optional<std::int64_t> parse_json_time(const std::string& text) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
        6) {
        return std::nullopt;
    }
    TTime t{};
    t.year = static_cast<std::uint16_t>(y);
    t.month = static_cast<std::uint8_t>(mo);
    t.day = static_cast<std::uint8_t>(d);
    t.hour = static_cast<std::uint8_t>(h);
    t.minute = static_cast<std::uint8_t>(mi);
    t.second = static_cast<std::uint8_t>(s);
    return local_seconds(t);
}

// Hours are not wrapped at a day: 93784 s gives "26:03:04", and -90 gives "-0:01:30".
std::string duration_text(std::int64_t seconds) {
    const bool negative = seconds < 0;
    const std::int64_t s = negative ? -seconds : seconds;
    char text[48];
    std::snprintf(text, sizeof text, "%s%lld:%02d:%02d", negative ? "-" : "",
                  static_cast<long long>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
    return text;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string out = text;
    // A result made only of '-', '0' and '.' loses its sign: -0.04 at one decimal gives "0.0", not
    // "-0.0".
    if (out[0] == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
    return out;
}

// Rounds to `most` decimals, then drops trailing zeros down to `least`. For example (0.15, 4, 3)
// gives "0.150", and (2.0, 2, 0) gives "2", because the bare point is dropped too.
std::string trimmed(double value, int most, int least) {
    std::string out = fixed(value, most);
    const std::size_t point = out.find('.');
    if (point == std::string::npos) return out;
    std::size_t keep = out.size();
    while (keep > point + 1 + static_cast<std::size_t>(least) && out[keep - 1] == '0') --keep;
    if (keep == point + 1) --keep;
    return out.substr(0, keep);
}

std::string resistance_text(const std::optional<float>& value, const char* none) {
    return value ? trimmed(*value, 4, 3) : std::string(none);
}

// Zero gets a plus sign: 0 gives "+0.0", and so does -0.04, since fixed has already dropped its
// minus.
std::string signed_fixed(double value, int decimals) {
    std::string out = fixed(value, decimals);
    if (out[0] != '-') out.insert(out.begin(), '+');
    return out;
}

// Walks the text one UTF-8 sequence at a time, judged by its lead byte. Any byte that does not
// start a complete sequence becomes "?" and the walk moves on by one byte.
std::string json_string(const std::string& raw) {
    std::string out = "\"";
    for (std::size_t i = 0; i < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[i]);
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3
                                              : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= raw.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        }
        if (!valid) {
            out += '?';
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out.append(raw, i, length);
        }
        i += length;
    }
    return out + "\"";
}

}  // namespace balancer_history
