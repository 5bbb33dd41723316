#include "balancer/number_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace value_dump {

namespace {

constexpr uint32_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000};

// Writes `kept` (its `length` digits, no trailing zero) times 10^(exponent -
// length + 1) as printf's %g with `digits` significant digits would.
char* write_general(char* out, uint32_t kept, int length, int exponent, int digits) {
    char d[5] = {};  // digits of `kept`, most significant first
    for (int k = length - 1; k >= 0; --k, kept /= 10) d[k] = static_cast<char>('0' + kept % 10);

    if (exponent < -4 || exponent >= digits) {
        *out++ = d[0];
        if (length > 1) {
            *out++ = '.';
            for (int k = 1; k < length; ++k) *out++ = d[k];
        }
        *out++ = 'e';
        *out++ = exponent < 0 ? '-' : '+';
        const int e = std::abs(exponent);
        *out++ = static_cast<char>('0' + e / 10);
        *out++ = static_cast<char>('0' + e % 10);
    } else if (exponent >= 0) {
        for (int k = 0; k <= exponent; ++k) *out++ = k < length ? d[k] : '0';
        if (length > exponent + 1) {
            *out++ = '.';
            for (int k = exponent + 1; k < length; ++k) *out++ = d[k];
        }
    } else {
        *out++ = '0';
        *out++ = '.';
        for (int k = -1; k > exponent; --k) *out++ = '0';
        for (int k = 0; k < length; ++k) *out++ = d[k];
    }
    return out;
}

// Rounds `kept` (with `length` digits) to `digits` digits, half to even when
// `tie_up` says nothing else, and writes it; `exponent` is that of its
// leading digit.
constexpr uint64_t kPow10[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
                               10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL,
                               100000000000ULL, 1000000000000ULL, 10000000000000ULL};

// The float's exact value m * 2^e, times 10^k, as a fraction num / den.
// Valid for 2^-20 <= |value| < 2^32 and results below 10^4: every product
// stays inside 64 bits there.
struct Scaled {
    uint64_t num;
    uint64_t den;
};

Scaled scaled(uint32_t m, int e, int k) {
    Scaled s{m, 1};
    if (e >= 0) s.num <<= e; else s.den <<= -e;
    if (k >= 0) s.num *= kPow10[k]; else s.den *= kPow10[-k];
    return s;
}

}  // namespace

// printf rounds the float's exact binary value; so does this, with integers
// over the range the device's readings take (a group voltage is at most
// 2^32 thousandths). Outside it, the C library formats, with its point
// made a point whatever the host's locale says.
char* write_significant(char* out, float value, int digits) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (bits >> 31) *out++ = '-';
    const int biased = static_cast<int>((bits >> 23) & 0xFF);
    const uint32_t fraction = bits & 0x7FFFFF;
    if (biased == 0 && fraction == 0) {
        *out++ = '0';
        return out;
    }
    const int binary_exponent = biased - 127;  // of the leading bit
    if (biased == 0 || binary_exponent < -20 || binary_exponent >= 32) {
        char text[kMemberTextMax];
        const int n = std::snprintf(text, sizeof text, "%.*g", digits, std::fabs(static_cast<double>(value)));
        for (int i = 0; i < n && i < static_cast<int>(sizeof text) - 1; ++i) {
            const char c = text[i];
            const bool plain = (c >= '0' && c <= '9') || c == 'e' || c == '+' || c == '-' ||
                               (c >= 'a' && c <= 'z');
            *out++ = plain ? c : '.';
        }
        return out;
    }
    const uint32_t m = fraction | (1u << 23);
    const int e = binary_exponent - 23;
    // Decimal exponent of the leading digit: floor(binary_exponent * log10 2),
    // then corrected by the exact digits below.
    int exponent = (binary_exponent * 78913) >> 18;
    Scaled s = scaled(m, e, digits - 1 - exponent);
    uint64_t kept = s.num / s.den;
    if (kept >= kPow10[digits]) {
        ++exponent;
        s = scaled(m, e, digits - 1 - exponent);
        kept = s.num / s.den;
    } else if (kept < kPow10[digits - 1]) {
        --exponent;
        s = scaled(m, e, digits - 1 - exponent);
        kept = s.num / s.den;
    }
    const uint64_t twice_rest = 2 * (s.num % s.den);
    if (twice_rest > s.den || (twice_rest == s.den && (kept & 1) != 0)) {
        if (++kept == kPow10[digits]) {
            kept = kPow10[digits - 1];
            ++exponent;
        }
    }
    int length = digits;
    while (kept % 10 == 0) {
        kept /= 10;
        --length;
    }
    return write_general(out, static_cast<uint32_t>(kept), length, exponent, digits);
}

// The value is within a 2^-24 part of magnitude / 10^decimals, nearer than
// any decimal rounding point other than the quotient itself: rounding the
// quotient gives the float's digits, except on an exact tie, where the float
// lies above, below or on it (then to even, as printf rounds).
char* write_significant(char* out, float value, uint16_t magnitude, int decimals, int digits) {
    if (std::signbit(value)) *out++ = '-';
    if (magnitude == 0) {
        *out++ = '0';
        return out;
    }
    int length = 1;  // decimal digits of the magnitude
    while (length < 5 && magnitude >= kPowersOfTen[length]) ++length;
    int exponent = length - 1 - decimals;
    uint32_t kept = magnitude;
    if (length > digits) {
        length -= digits;
        const uint32_t unit = kPowersOfTen[length];
        kept = magnitude / unit;
        const uint32_t dropped = magnitude % unit;
        bool up = dropped > unit / 2;
        if (dropped == unit / 2) {
            // Exact: a float times 10 or 1000 fits a double's mantissa.
            const double scaled = std::fabs(static_cast<double>(value)) * kPowersOfTen[decimals];
            up = scaled > magnitude || (scaled == magnitude && (kept & 1) != 0);
        }
        if (up && ++kept == kPowersOfTen[digits]) {
            kept = kPowersOfTen[digits - 1];
            ++exponent;
        }
        length = digits;
    }
    while (kept % 10 == 0) {
        kept /= 10;
        --length;
    }
    return write_general(out, kept, length, exponent, digits);
}

}  // namespace value_dump
