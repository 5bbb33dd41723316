#pragma once

// The value dump's numbers: printf's %g, written without the C library's
// formatting (and its locale) over the range the device's readings take.

#include <cstddef>
#include <cstdint>

namespace value_dump {

// Longest text of one member: a number such as "-3.3e+03" or the update
// time "65535-255-255 255:255:255".
constexpr std::size_t kMemberTextMax = 32;

// Writes value in the stream's default notation with `digits` significant
// digits (printf's %g of the value widened to double): 3.312 with 3 digits is
// "3.31", 100 with 2 is "1e+02", -0 is "-0". `out` has room for
// kMemberTextMax chars; returns the end of the text (no terminator).
char* write_significant(char* out, float value, int digits);

// The same text for a value that is a 16-bit magnitude, negated or not,
// divided by 10^decimals (1 or 3) in single precision, by integer arithmetic
// on the magnitude: the float only decides on which side of a decimal tie it
// lies. `digits` is 1 to 3.
char* write_significant(char* out, float value, uint16_t magnitude, int decimals, int digits);

}  // namespace value_dump
