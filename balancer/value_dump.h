#pragma once

// The value dump behind control codes 801 and 803: one JSON object of 725
// string members (three per cell position, five for the group) and its
// compact text. The object is what 803 hands out; the text is what 801
// copies, byte for byte what the compact writer makes of the object.
//
// An update formats only the members whose raw field moved and replaces only
// the values whose text changed. The device keeps no text of its own: 801
// writes the text straight into the caller's buffer from the process-wide
// quoted keys and the device's copy of each member's value text, which an
// update keeps equal to the object's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "balancer/record.h"

namespace value_dump {

constexpr int kMembers = 3 * kMaxCells + 5;

// Significant digits of each member.
constexpr int kVoltageDigits = 3;
constexpr int kResistanceDigits = 3;
constexpr int kCellTemperatureDigits = 2;
constexpr int kCurrentDigits = 3;
constexpr int kAmbientDigits = 1;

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

class Dump {
public:
    Dump();
    ~Dump();
    Dump(const Dump&) = delete;
    Dump& operator=(const Dump&) = delete;

    // Brings `object` (null before the first call, afterwards only ever
    // updated through here) and the text up to date with `record`: the first
    // call assigns every member, later calls only those whose text changed.
    // Allocates only the changed members' new strings (and, at the first
    // call, the device's copy of the value texts).
    void update(Json::Value& object, const OrvexBatteryBalancer160_Data_t& record);

    // The compact text of the object ("null\n" before the first update):
    // its length, and the text written at `out`, exactly that many bytes.
    std::size_t text_length() const;
    void write_text(char* out) const;
    std::string text() const;

private:
    struct Shown;
    bool walk(Json::Value& object, const OrvexBatteryBalancer160_Data_t* record);
    void assign_all(Json::Value& object, const OrvexBatteryBalancer160_Data_t& record);

    std::unique_ptr<Shown> shown_;  // what the object shows; from the first update on
    bool in_step_ = false;          // shown_ is the object's, member for member
    std::string foreign_text_;      // the writer's text of an object changed elsewhere
};

}  // namespace value_dump
