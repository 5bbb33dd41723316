#pragma once

// The value dump behind control codes 801 and 803: one JSON object of 725
// string members (three per cell position, five for the group) and its
// compact text. The object is what 803 hands out; the text is what 801
// copies, byte for byte what the compact writer makes of the object.
//
// Both are kept between requests. An update formats only the members whose
// raw field moved, and the text is rewritten from the object's own member
// strings, so the two cannot disagree; a repeat 801 copies the text as it is.

#include <cstddef>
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

class Dump {
public:
    // Brings `object` (null before the first call, afterwards only ever
    // updated through here) and the text up to date with `record`: the first
    // call assigns every member, later calls only those whose raw field
    // differs from the one the object shows. Allocates only the moved members'
    // new strings, and the text's buffer when the text outgrows it.
    void update(Json::Value& object, const OrvexBatteryBalancer160_Data_t& record);

    // The compact text of the object: "null\n" before the first update.
    const std::string& text() const { return text_; }

private:
    // Where each member's text is, in key order.
    struct Spans {
        const char* begins[kMembers];
        const char* ends[kMembers];
    };
    void assign_all(Json::Value& object, const OrvexBatteryBalancer160_Data_t& record);
    bool walk(Json::Value& object, const OrvexBatteryBalancer160_Data_t* record, Spans& spans);
    void write_text(const Spans& spans);

    OrvexBatteryBalancer160_Data_t shown_{};  // the raw fields the object shows
    bool built_ = false;
    std::string text_ = "null\n";
};

}  // namespace value_dump
