#include "balancer/value_dump.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <json/writer.h>

#include "balancer/dump_keys.h"
#include "balancer/record_view.h"

namespace value_dump {

namespace {

using Record = OrvexBatteryBalancer160_Data_t;

enum class Field : uint8_t {
    CellVoltage,
    CellResistance,
    CellTemperature,
    GroupVoltage,
    Current,
    AmbientTemp1,
    AmbientTemp2,
    UpdateTime,
};

// Room for a member's value text: "-3.3e+03" and "4.29e+06" are the longest
// numbers, the update time is longer.
constexpr std::size_t kNumberTextMax = 8;
constexpr std::size_t kValueBytes = (kMembers - 1) * kNumberTextMax + record_view::kUpdateTimeTextMax;

struct Member {
    Field field;
    uint8_t position;  // cell position 0 .. kMaxCells-1, cell members only
    uint16_t value_at;  // where the value text is kept in Dump::Shown::values
    std::string key;    // UTF-8, as the object holds it
};

// The members in the object's key order (ascending bytes of the UTF-8 key),
// which is the order the compact writer walks them in; and the text between
// the values as the writer emits it: `{"key":"` before the first, `","key":"`
// before each other one, `"}` and a line feed at the end.
struct Table {
    std::vector<Member> members;
    std::string between;
    uint32_t between_at[kMembers + 1];  // piece k is [between_at[k], between_at[k+1])
};

Table* make_table() {
    std::vector<Member> unsorted;
    unsorted.reserve(kMembers);
    auto add = [&unsorted](Field field, int position, std::string key) {
        unsorted.push_back(Member{field, static_cast<uint8_t>(position), 0, std::move(key)});
    };
    const Field cell_fields[] = {Field::CellVoltage, Field::CellResistance, Field::CellTemperature};
    for (int i = 0; i < kMaxCells; ++i) {
        for (int r = 0; r < 3; ++r) add(cell_fields[r], i, dump_keys::cell_key(i + 1, dump_keys::kCellReadings[r]));
    }
    add(Field::GroupVoltage, 0, dump_keys::kGroupVoltage);
    add(Field::Current, 0, dump_keys::kCurrent);
    add(Field::AmbientTemp1, 0, dump_keys::kAmbientTemp1);
    add(Field::AmbientTemp2, 0, dump_keys::kAmbientTemp2);
    add(Field::UpdateTime, 0, dump_keys::kUpdateTime);

    // Sorted once, through pointers and the C library's sort: sorting the
    // members themselves would put a sort of strings into the plug-in.
    std::vector<Member*> order;
    for (Member& m : unsorted) order.push_back(&m);
    std::qsort(order.data(), order.size(), sizeof(Member*), [](const void* a, const void* b) {
        return (*static_cast<Member* const*>(a))->key.compare((*static_cast<Member* const*>(b))->key);
    });
    Table* t = new Table;
    t->members.reserve(kMembers);
    uint16_t value_at = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        Member& m = *order[k];
        m.value_at = value_at;
        value_at += m.field == Field::UpdateTime ? record_view::kUpdateTimeTextMax : kNumberTextMax;
        t->between_at[k] = static_cast<uint32_t>(t->between.size());
        t->between += k == 0 ? "{" : "\",";
        // The library's own quoting, so the escapes are the writer's whatever its version.
        t->between += Json::valueToQuotedString(m.key.c_str());
        t->between += ":\"";
        t->members.push_back(std::move(m));
    }
    t->between_at[kMembers] = static_cast<uint32_t>(t->between.size());
    t->between += "\"}\n";
    return t;
}

// Built on first use, immutable, shared by every device of the process, and
// freed when the library is unloaded: nothing a host keeps may point into it.
__attribute__((noinline)) const Table& table() {
    static const std::unique_ptr<const Table> t(make_table());
    return *t;
}

bool raw_differs(const Member& m, const Record& a, const Record& b) {
    const int i = m.position;
    switch (m.field) {
        case Field::CellVoltage: return a.cell_voltage[i] != b.cell_voltage[i];
        case Field::CellResistance: return a.cell_resistance[i] != b.cell_resistance[i];
        case Field::CellTemperature: return a.cell_temperature[i] != b.cell_temperature[i];
        case Field::GroupVoltage: return a.group_voltage != b.group_voltage;
        case Field::Current: return a.current != b.current;
        case Field::AmbientTemp1: return a.ambient_temp1 != b.ambient_temp1;
        case Field::AmbientTemp2: return a.ambient_temp2 != b.ambient_temp2;
        case Field::UpdateTime:
            return std::memcmp(&a.update_time, &b.update_time, sizeof a.update_time) != 0;
    }
    return true;
}

constexpr int kThousandths = 3;
constexpr int kTenths = 1;

char* write_member(char* out, const Member& m, const Record& r) {
    const int i = m.position;
    switch (m.field) {
        case Field::CellVoltage:
            return write_significant(out, record_view::cell_voltage_volts(r, i), r.cell_voltage[i],
                                     kThousandths, kVoltageDigits);
        case Field::CellResistance:
            return write_significant(out, record_view::cell_resistance(r, i), r.cell_resistance[i],
                                     kThousandths, kResistanceDigits);
        case Field::CellTemperature: {
            const uint16_t magnitude = static_cast<uint16_t>(r.cell_temperature[i]) & 0x7FFF;
            return write_significant(out, record_view::dump_cell_temperature_degrees(r, i),
                                     magnitude, kTenths, kCellTemperatureDigits);
        }
        case Field::GroupVoltage:
            // A 32-bit sum: beyond a float's integers, so the float's own digits.
            return write_significant(out, record_view::group_voltage_volts(r), kVoltageDigits);
        case Field::Current:
            return write_significant(out, record_view::current_amps(r), r.current, kThousandths,
                                     kCurrentDigits);
        case Field::AmbientTemp1:
            return write_significant(out, record_view::ambient_temp1_degrees(r), r.ambient_temp1,
                                     kTenths, kAmbientDigits);
        case Field::AmbientTemp2:
            return write_significant(out, record_view::ambient_temp2_degrees(r), r.ambient_temp2,
                                     kTenths, kAmbientDigits);
        case Field::UpdateTime: {
            const TTime t = r.update_time;
            return record_view::write_update_time(out, t);
        }
    }
    return out;
}

__attribute__((noinline)) std::string compact_text(const Json::Value& object) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
#pragma GCC diagnostic pop
    return writer.write(object);
}

constexpr char kNullText[] = "null\n";

}  // namespace

// The raw fields and value texts the object shows.
struct Dump::Shown {
    Record raw;
    std::size_t values_length = 0;   // the value texts' lengths together
    uint8_t lengths[kMembers] = {};  // in key order
    char values[kValueBytes] = {};   // each at its member's value_at
};

Dump::Dump() = default;
Dump::~Dump() = default;

// After the first fill the object has the table's members with the values
// shown_ keeps, unless a holder of its address changed it: an update then
// fills it again by key, and the text is the library's writer's for as long
// as the object is not exactly the device's.
void Dump::update(Json::Value& object, const Record& record) {
    if (!shown_) shown_.reset(new Shown);
    object_ = &object;
    const bool was_in_step = in_step_;
    in_step_ = false;  // until this update is whole: one cut short is redone by key
    bool whole = was_in_step && walk(object, &record);
    if (!whole) {
        assign_all(object, record);
        whole = walk(object, nullptr);
    }
    std::memcpy(static_cast<void*>(&shown_->raw), &record, sizeof shown_->raw);
    if (whole) std::string().swap(foreign_text_);
    in_step_ = whole;
}

// Each key is the object's own copy, as in any object the library builds: a
// copy of the object that outlives the device, or the library, stays whole.
void Dump::assign_all(Json::Value& object, const Record& record) {
    Shown& s = *shown_;
    const std::vector<Member>& members = table().members;
    for (std::size_t k = 0; k < members.size(); ++k) {
        const Member& m = members[k];
        char text[kMemberTextMax];
        const char* end = write_member(text, m, record);
        const std::size_t length = static_cast<std::size_t>(end - text);
        assert(m.field == Field::UpdateTime || length <= kNumberTextMax);
        object[m.key] = Json::Value(text, end);
        s.values_length = s.values_length - s.lengths[k] + length;
        s.lengths[k] = static_cast<uint8_t>(length);
        std::memcpy(s.values + m.value_at, text, length);
    }
}

// Walks the object's members alongside the table, both in key order, and
// checks each against the table's key and the value text kept for it; with
// a record, replaces the members whose raw field moved and whose text
// changed with it. False, possibly part way, at a member that is not the one
// kept (another key, not a string value, another text) or a member count
// that is not the table's.
bool Dump::walk(Json::Value& object, const Record* record) {
    Shown& s = *shown_;
    const std::vector<Member>& members = table().members;
    if (!object.isObject() || object.size() != members.size()) return false;
    auto it = object.begin();
    for (std::size_t k = 0; k < members.size(); ++k, ++it) {
        const Member& m = members[k];
        const char* key_end = nullptr;
        const char* key = it.memberName(&key_end);
        if (static_cast<std::size_t>(key_end - key) != m.key.size() ||
            std::memcmp(key, m.key.data(), m.key.size()) != 0) {
            return false;
        }
        const char* begin = nullptr;
        const char* end = nullptr;
        char* kept = s.values + m.value_at;
        const std::size_t kept_length = s.lengths[k];
        if (!(*it).getString(&begin, &end) || static_cast<std::size_t>(end - begin) != kept_length ||
            std::memcmp(begin, kept, kept_length) != 0) {
            return false;
        }
        if (record == nullptr || !raw_differs(m, s.raw, *record)) continue;

        char text[kMemberTextMax];
        const char* text_end = write_member(text, m, *record);
        const std::size_t length = static_cast<std::size_t>(text_end - text);
        assert(m.field == Field::UpdateTime || length <= kNumberTextMax);
        if (length == kept_length && std::memcmp(text, kept, length) == 0) continue;
        *it = Json::Value(text, text_end);
        s.values_length = s.values_length - kept_length + length;
        s.lengths[k] = static_cast<uint8_t>(length);
        std::memcpy(kept, text, length);
    }
    return true;
}

// Nobody else can change an object whose address the device never lent;
// one lent (803) is walked before each text, since its holder may have
// changed it at any time since.
std::size_t Dump::text_length() {
    if (object_ == nullptr) return sizeof kNullText - 1;
    if (in_step_ && lent_ && !walk(*object_, nullptr)) in_step_ = false;
    if (!in_step_) {
        foreign_text_ = compact_text(*object_);
        return foreign_text_.size();
    }
    return table().between.size() + shown_->values_length;
}

Json::Value* Dump::lend(Json::Value& object) {
    object_ = &object;
    lent_ = true;
    return &object;
}

// {"key":"value",...} and a line feed. The values are digits, signs,
// points, 'e', spaces and colons: nothing the writer would escape.
void Dump::write_text(char* out) const {
    if (object_ == nullptr) {
        std::memcpy(out, kNullText, sizeof kNullText - 1);
        return;
    }
    if (!in_step_) {
        std::memcpy(out, foreign_text_.data(), foreign_text_.size());
        return;
    }
    const Table& t = table();
    const Shown& s = *shown_;
    const char* between = t.between.data();
    for (std::size_t k = 0; k < t.members.size(); ++k) {
        const std::size_t n = t.between_at[k + 1] - t.between_at[k];
        std::memcpy(out, between + t.between_at[k], n);
        out += n;
        // A number is copied as a whole slot, which the next member's key
        // overwrites past the number's end: cheaper than a copy of its length.
        const char* value = s.values + t.members[k].value_at;
        if (k + 1 < t.members.size() && t.members[k].field != Field::UpdateTime) {
            std::memcpy(out, value, kNumberTextMax);
        } else {
            std::memcpy(out, value, s.lengths[k]);
        }
        out += s.lengths[k];
    }
    std::memcpy(out, between + t.between_at[kMembers], t.between.size() - t.between_at[kMembers]);
}

std::string Dump::text() {
    std::string text(text_length(), '\0');
    write_text(&text[0]);
    return text;
}

}  // namespace value_dump
