#pragma once

// The runner's one way of writing JSON, for the event lines (--events) and
// /api/state: straight into a string, members in the order they are written,
// no indentation. Member names are plain ASCII and written as given; text
// values are escaped, UTF-8 passing as it is.

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>

namespace kivhost {

// Appends a number as the shortest text that reads back as the same value
// ("3.3" for the float 3.3f, not "3.2999999523"); integers as they are. The
// caller has ruled out NaN and infinities. Also the numbers of /metrics.
template <class T>
void put_number(std::string& out, T value) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a number");
    char buffer[32];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// A number as a JSON value: null for NaN and infinities, which JSON lacks.
template <class T>
void put_json_number(std::string& out, T value) {
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) {
            out += "null";
            return;
        }
    }
    put_number(out, value);
}

// A quoted, escaped JSON string.
void put_json_string(std::string& out, std::string_view text);

// Writes one object: `{` now, `}` when it goes, a comma before every member
// but the first. A member whose value is an object or an array is written on
// the string key() returns: `JsonObject inner(outer.key("name"));`.
class JsonObject {
public:
    explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
    ~JsonObject() { out_ += '}'; }
    JsonObject(const JsonObject&) = delete;
    JsonObject& operator=(const JsonObject&) = delete;

    std::string& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    template <class T>
    void number(std::string_view name, T value) {
        put_json_number(key(name), value);
    }
    void text(std::string_view name, std::string_view value) { put_json_string(key(name), value); }
    void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
    void null(std::string_view name) { key(name) += "null"; }

private:
    std::string& out_;
    bool first_ = true;
};

// Writes one array: `[` now, `]` when it goes. An item that is an object or
// an array is written on the string item() returns.
class JsonArray {
public:
    explicit JsonArray(std::string& out) : out_(out) { out_ += '['; }
    ~JsonArray() { out_ += ']'; }
    JsonArray(const JsonArray&) = delete;
    JsonArray& operator=(const JsonArray&) = delete;

    std::string& item() {
        if (!first_) out_ += ',';
        first_ = false;
        return out_;
    }
    template <class T>
    void number(T value) {
        put_json_number(item(), value);
    }
    void text(std::string_view value) { put_json_string(item(), value); }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace kivhost
