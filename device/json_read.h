#pragma once

// Read-only access to a device configuration that never throws: the JSON
// library throws when a text key is looked up on an array or a number, or
// when an array or object is converted to text.

#include <optional>
#include <string>

#include <json/value.h>

// The member key of obj, when obj is an object holding it with a non-null value.
inline const Json::Value* present_member(const Json::Value& obj, const char* key) {
    if (!obj.isObject()) return nullptr;
    const Json::Value* v = obj.find(key, key + std::char_traits<char>::length(key));
    return (v == nullptr || v->isNull()) ? nullptr : v;
}

// A scalar as the JSON library's text conversion gives it (a string unchanged,
// a number as decimal text, a boolean as "true"/"false"); nullopt for an
// array or object.
inline std::optional<std::string> scalar_text(const Json::Value& v) {
    if (v.isArray() || v.isObject()) return std::nullopt;
    return v.asString();
}
