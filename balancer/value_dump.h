#pragma once

// The value dump behind control codes 801 and 803: one JSON object of 725
// string members (three per cell position, five for the group) and its
// compact text. The object is what 803 hands out; the text is what 801
// copies, byte for byte what the compact writer makes of the object.
//
// An update formats only the members whose raw field moved and replaces only
// the values whose text changed. The device keeps no text of its own: 801
// writes the text straight into the caller's buffer from the process-wide
// quoted keys and the device's copy of each member's value text, as long as
// the object still holds exactly those members and texts. A holder of the
// object's address (803) may change it: while it differs, until an update
// makes it the device's again, the text is the library's writer's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "balancer/number_text.h"
#include "balancer/record.h"

namespace value_dump {

constexpr int kMembers = 3 * kMaxCells + 5;

// Significant digits of each member.
constexpr int kVoltageDigits = 3;
constexpr int kResistanceDigits = 3;
constexpr int kCellTemperatureDigits = 2;
constexpr int kCurrentDigits = 3;
constexpr int kAmbientDigits = 1;

class Dump {
public:
    Dump();
    ~Dump();
    Dump(const Dump&) = delete;
    Dump& operator=(const Dump&) = delete;

    // Brings `object` (the same one at every call, null before the first)
    // and the text up to date with `record`: the first call assigns every
    // member, later calls only those whose text changed, unless the object
    // was changed elsewhere: then every member, by key. Allocates only the
    // changed members' new strings (and, at the first call, the object's
    // keys and the device's copy of the value texts).
    void update(Json::Value& object, const OrvexBatteryBalancer160_Data_t& record);

    // The compact text of the object ("null\n" before it was updated or
    // lent), as it is now: its length, and then, with nothing
    // changed in between, the text written at `out`, exactly that many bytes.
    std::size_t text_length();
    void write_text(char* out) const;
    std::string text();

    // Hands out the address of `object` (the one updated, or to be): from
    // now on its holder may change it, so each text_length first checks
    // that it still holds what the device wrote.
    Json::Value* lend(Json::Value& object);

private:
    struct Shown;
    bool walk(Json::Value& object, const OrvexBatteryBalancer160_Data_t* record);
    void assign_all(Json::Value& object, const OrvexBatteryBalancer160_Data_t& record);

    std::unique_ptr<Shown> shown_;    // what the device wrote; from the first update on
    Json::Value* object_ = nullptr;   // the object last updated or lent
    bool lent_ = false;               // its address was handed out
    bool in_step_ = false;            // the object holds shown_, member for member
    std::string foreign_text_;        // the writer's text while it does not
};

}  // namespace value_dump
