/*
 * Turns request-log entries into text lines and back, and formats dropped bytes as a garbage line.
 * write lays out the request fields, then the outcome word with its numbers, then the markers in a
 * fixed order. parse reads the head up to the first separator, then strips the markers from the
 * end in the reverse of that order, so only the outcome word and its numbers remain to be read. A
 * request line it cannot read raises std::runtime_error carrying the whole line.
 */
#include "request_log.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "modbus/rtu.h"

namespace cellchain::request_log {

namespace {

std::runtime_error failure(const char* why, const std::string& line) {
    return std::runtime_error(std::string("simulator log: ") + why + ": " + line);
}

// Reads a whole decimal number into `out`; false if the text is anything
// else or the number does not fit.
template <typename Number>
bool read_number(const std::string& text, Number& out) {
    std::istringstream in(text);
    long long value = 0;
    // The eof check rejects trailing text such as "12x", and a leading '+' is refused outright; a
    // number beyond long long fails the extraction itself.
    if (text.empty() || text[0] == '+' || !(in >> value) || !in.eof()) return false;
    // The round trip below cannot catch this: "-1" cast to uint64_t gives 18446744073709551615,
    // which casts back to -1 and would compare equal.
    if (std::is_unsigned_v<Number> && value < 0) return false;
    out = static_cast<Number>(value);
    return static_cast<long long>(out) == value;
}

// Reads `key=number`; false if the token is anything else.
template <typename Number>
bool read_key(const std::string& token, const char* key, Number& out) {
    const std::size_t n = std::strlen(key);
    return token.size() > n && token.compare(0, n, key) == 0 && token[n] == '=' &&
           read_number(token.substr(n + 1), out);
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

const char* kind_word(Entry::Kind kind) {
    switch (kind) {
        case Entry::Kind::kAnswer: return "answer";
        case Entry::Kind::kEcho: return "echo";
        case Entry::Kind::kWrongEcho: return "wrong echo";
        case Entry::Kind::kSilent: return "silent";
        case Entry::Kind::kNoModule: return "no module";
        case Entry::Kind::kException: return "exception";
    }
    return "?";
}

const char* field_key(int function) {
    // A write-single-register request carries a value and every other function a count, so the key
    // depends on the function.
    return function == kiv::rtu::kFnWriteSingleRegister ? kValueKey : kCountKey;
}

// Markers go out as bad crc, two modules, rate, delay; parse removes them from the end in the
// opposite order, so the two orders must stay matched.
std::string write(const Entry& e) {
    std::ostringstream line;
    line << kRequestTag << ' ' << e.sequence << ' ' << kSlaveKey << '=' << e.slave << ' '
         << kFunctionKey << '=' << e.function << ' ' << kRegisterKey << '=' << e.reg << ' '
         << field_key(e.function) << '=' << e.field << ' ' << kRoundKey << '=' << e.round
         << kOutcomeSeparator << kind_word(e.kind);
    if (e.kind == Entry::Kind::kException) line << ' ' << e.exception_code;
    for (uint16_t r : e.registers) line << ' ' << r;
    if (e.bad_crc) line << ' ' << kBadCrcMarker;
    if (e.two_modules) line << ' ' << kTwoModulesMarker;
    if (e.module_baud != 0) {
        line << ' ' << kOtherRateMarkerOpen << e.module_baud << kOtherRateMarkerClose;
    }
    if (e.delayed_ms > 0) line << ' ' << kDelayedMarkerOpen << e.delayed_ms << kDelayedMarkerClose;
    return line.str();
}

std::optional<Entry> parse(const std::string& line) {
    // Lines without the tag and a space, such as garbage lines, are skipped rather than treated as
    // errors.
    if (line.rfind(std::string(kRequestTag) + ' ', 0) != 0) return std::nullopt;
    const std::size_t separator = line.find(kOutcomeSeparator);
    if (separator == std::string::npos) throw failure("no outcome", line);

    Entry e;
    {
        std::istringstream head(line.substr(0, separator));
        std::string tag, sequence, slave, function, reg, field, round, extra;
        head >> tag >> sequence >> slave >> function >> reg >> field >> round;
        // Exactly seven tokens: a failed extraction or an eighth token rejects the head. The &&
        // chain runs left to right, so e.function is already read when field_key chooses between
        // count and value.
        const bool read = !head.fail() && !(head >> extra) && tag == kRequestTag &&
                          read_number(sequence, e.sequence) &&
                          read_key(slave, kSlaveKey, e.slave) &&
                          read_key(function, kFunctionKey, e.function) &&
                          read_key(reg, kRegisterKey, e.reg) &&
                          read_key(field, field_key(e.function), e.field) &&
                          read_key(round, kRoundKey, e.round);
        if (!read) throw failure("unreadable request", line);
    }

    std::string rest = line.substr(separator + std::strlen(kOutcomeSeparator));
    const std::string delayed = std::string(" ") + kDelayedMarkerOpen;
    // The delay marker is the last thing write emits, so it is handled first, and everything from
    // it on is cut off. For "(delayed 80 ms)" the stream reads 80 and getline leaves " ms)", which
    // must equal the closing text exactly.
    if (const std::size_t at = rest.find(delayed); at != std::string::npos) {
        const std::string inside = rest.substr(at + delayed.size());
        rest.erase(at);
        std::istringstream in(inside);
        std::string close;
        if (!(in >> e.delayed_ms) || !std::getline(in, close) || close != kDelayedMarkerClose) {
            throw failure("unreadable delay", line);
        }
    }
    const std::string other_rate = std::string(" ") + kOtherRateMarkerOpen;
    // This is a rate marker only when rest ends with the closing text; "(at 9600 baud)" leaves
    // "9600 baud)", and cutting the closing characters gives 9600.
    if (const std::size_t at = rest.rfind(other_rate);
        at != std::string::npos && ends_with(rest, kOtherRateMarkerClose)) {
        const std::string inside = rest.substr(at + other_rate.size());
        if (!read_number(inside.substr(0, inside.size() - std::strlen(kOtherRateMarkerClose)),
                         e.module_baud)) {
            throw failure("unreadable rate", line);
        }
        rest.erase(at);
    }
    const std::string two_modules = std::string(" ") + kTwoModulesMarker;
    if (ends_with(rest, two_modules)) {
        e.two_modules = true;
        rest.erase(rest.size() - two_modules.size());
    }
    const std::string bad_crc = std::string(" ") + kBadCrcMarker;
    if (ends_with(rest, bad_crc)) {
        e.bad_crc = true;
        rest.erase(rest.size() - bad_crc.size());
    }

    // "wrong echo" before "echo": the longer word first.
    bool known = false;
    for (const Entry::Kind kind : {Entry::Kind::kWrongEcho, Entry::Kind::kEcho,
                                   Entry::Kind::kAnswer, Entry::Kind::kSilent,
                                   Entry::Kind::kNoModule, Entry::Kind::kException}) {
        const char* word = kind_word(kind);
        const std::size_t n = std::strlen(word);
        // The word must be followed by the end of rest or a space, so a longer word that merely
        // starts with it does not match.
        if (rest.compare(0, n, word) == 0 && (rest.size() == n || rest[n] == ' ')) {
            e.kind = kind;
            rest.erase(0, n);
            known = true;
            break;
        }
    }
    if (!known) throw failure("unknown outcome", line);
    std::istringstream numbers(rest);
    long value = 0;
    std::vector<long> values;
    while (numbers >> value) values.push_back(value);
    // The loop stops at the first non-number, and only reaching the end of the text counts as
    // success; an outcome with no numbers leaves values empty.
    if (!numbers.eof()) throw failure("unreadable values", line);
    if (e.kind == Entry::Kind::kException) {
        if (values.size() != 1) throw failure("an exception needs its code", line);
        e.exception_code = static_cast<int>(values[0]);
    } else {
        for (long v : values) {
            if (v < 0 || v > 0xFFFF) throw failure("a register out of range", line);
            e.registers.push_back(static_cast<uint16_t>(v));
        }
    }
    return e;
}

std::string garbage_line(const std::vector<uint8_t>& bytes) {
    std::string text = std::string(kGarbageTag) + ' ' + std::to_string(bytes.size()) + " bytes:";
    // Four bytes hold a space, two hex digits and the terminator, so each byte appends text such
    // as " ff".
    char hex[4];
    for (uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, " %02x", b);
        text += hex;
    }
    return text;
}

}  // namespace cellchain::request_log
