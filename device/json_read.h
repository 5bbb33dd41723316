#pragma once

// Read-only access to a device configuration that never throws: the JSON
// library throws when a text key is looked up on an array or a number, or
// when an array or object is converted to text.

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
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

// The controllers' atoi: strtol with a 32-bit long, which saturates. On a
// 64-bit long a plain atoi would wrap instead (4294967297 reads as 1), so every
// platform reads through a wider strtoll and saturates at the 32-bit limits.
inline int32_t atoi32(const std::string& text) {
    const long long wide = std::strtoll(text.c_str(), nullptr, 10);
    if (wide > INT32_MAX) return INT32_MAX;
    if (wide < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(wide);
}

// atof narrowed to single precision. A value beyond the float range becomes
// an infinity of its sign (the narrowing itself would be undefined); NaN
// stays NaN.
inline float atof_single(const std::string& text) {
    const double wide = std::atof(text.c_str());
    if (wide > FLT_MAX) return std::numeric_limits<float>::infinity();
    if (wide < -FLT_MAX) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(wide);
}
