#include "balancer/value_dump.h"

#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

#include <json/writer.h>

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

struct Member {
    Field field;
    uint8_t position;        // cell position 0 .. kMaxCells-1, cell members only
    std::string key;         // UTF-8, as the object holds it
    std::string quoted_key;  // "key": as the compact writer emits it, escapes included
};

// The members in the object's key order (ascending bytes of the UTF-8 key),
// which is the order the compact writer walks them in.
struct Table {
    std::vector<Member> members;
    std::size_t quoted_keys_length = 0;
};

Table make_table() {
    Table t;
    t.members.reserve(kMembers);
    auto add = [&t](Field field, int position, std::string key) {
        t.members.push_back(Member{field, static_cast<uint8_t>(position), std::move(key), {}});
    };
    for (int i = 0; i < kMaxCells; ++i) {
        const std::string n = std::to_string(i + 1);
        add(Field::CellVoltage, i, "电池" + n + "电压");
        add(Field::CellResistance, i, "电池" + n + "内阻");
        add(Field::CellTemperature, i, "电池" + n + "温度");
    }
    add(Field::GroupVoltage, 0, "整组电压");
    add(Field::Current, 0, "充放电电流");
    add(Field::AmbientTemp1, 0, "环境温度1");
    add(Field::AmbientTemp2, 0, "环境温度2");
    add(Field::UpdateTime, 0, "更新时间");

    // Sorted once, through pointers and the C library's sort: sorting the
    // members themselves would put a sort of strings into the plug-in.
    std::vector<Member*> order;
    for (Member& m : t.members) order.push_back(&m);
    std::qsort(order.data(), order.size(), sizeof(Member*), [](const void* a, const void* b) {
        return (*static_cast<Member* const*>(a))->key.compare((*static_cast<Member* const*>(b))->key);
    });
    std::vector<Member> sorted;
    sorted.reserve(order.size());
    for (Member* m : order) sorted.push_back(std::move(*m));
    t.members = std::move(sorted);
    for (Member& m : t.members) {
        // The library's own quoting, so the escapes are the writer's whatever its version.
        m.quoted_key = Json::valueToQuotedString(m.key.c_str()) + ':';
        t.quoted_keys_length += m.quoted_key.size();
    }
    return t;
}

// Built on first use and never destroyed: immutable, shared by every device
// of the process, and safe for a request still running while the process exits.
const Table& table() {
    static const Table* const t = new Table(make_table());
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

char* write_member(char* out, const Member& m, const Record& r) {
    const int i = m.position;
    switch (m.field) {
        case Field::CellVoltage:
            return write_significant(out, record_view::cell_voltage_volts(r, i), kVoltageDigits);
        case Field::CellResistance:
            return write_significant(out, record_view::cell_resistance(r, i), kResistanceDigits);
        case Field::CellTemperature:
            return write_significant(out, record_view::dump_cell_temperature_degrees(r, i),
                                     kCellTemperatureDigits);
        case Field::GroupVoltage:
            return write_significant(out, record_view::group_voltage_volts(r), kVoltageDigits);
        case Field::Current:
            return write_significant(out, record_view::current_amps(r), kCurrentDigits);
        case Field::AmbientTemp1:
            return write_significant(out, record_view::ambient_temp1_degrees(r), kAmbientDigits);
        case Field::AmbientTemp2:
            return write_significant(out, record_view::ambient_temp2_degrees(r), kAmbientDigits);
        case Field::UpdateTime: {
            const TTime t = r.update_time;
            return record_view::write_update_time(out, t);
        }
    }
    return out;
}

Json::Value member_value(const Member& m, const Record& r) {
    char text[kMemberTextMax];
    const char* end = write_member(text, m, r);
    return Json::Value(text, end);
}

std::string compact_text(const Json::Value& object) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
#pragma GCC diagnostic pop
    return writer.write(object);
}

}  // namespace

char* write_significant(char* out, float value, int digits) {
    return std::to_chars(out, out + kMemberTextMax, value, std::chars_format::general, digits).ptr;
}

// The object is only ever changed here, so after the first fill it has the
// table's members under the table's own key strings; an object that someone
// else changed is filled again by key, and written by the library's writer
// if it still is not the table's.
void Dump::update(Json::Value& object, const Record& record) {
    Spans spans;
    bool in_step = built_ && walk(object, &record, spans);
    built_ = false;  // until this update is whole: one cut short is redone by key
    if (!in_step) {
        assign_all(object, record);
        in_step = walk(object, nullptr, spans);
    }
    built_ = true;
    std::memcpy(static_cast<void*>(&shown_), &record, sizeof shown_);
    if (in_step) {
        write_text(spans);
    } else {
        text_ = compact_text(object);
    }
}

// The keys are the table's own strings, which live as long as the process
// (the table is never freed): the object does not copy 725 keys per device,
// and a copy of the object that outlives the device keeps valid keys.
void Dump::assign_all(Json::Value& object, const Record& record) {
    for (const Member& m : table().members) {
        object[Json::StaticString(m.key.c_str())] = member_value(m, record);
    }
}

// Walks the object's members alongside the table, both in key order: with a
// record, assigns the members whose raw field moved; notes where each
// member's text is. False, possibly part way, at a member that is not the
// table's (another key string, not a string value) or a member count that
// is not the table's.
bool Dump::walk(Json::Value& object, const Record* record, Spans& spans) {
    const std::vector<Member>& members = table().members;
    if (!object.isObject() || object.size() != members.size()) return false;
    auto it = object.begin();
    for (std::size_t k = 0; k < members.size(); ++k, ++it) {
        const Member& m = members[k];
        const char* key_end = nullptr;
        if (it.memberName(&key_end) != m.key.c_str()) return false;
        if (record != nullptr && raw_differs(m, shown_, *record)) *it = member_value(m, *record);
        if (!(*it).getString(&spans.begins[k], &spans.ends[k])) return false;
    }
    return true;
}

// {"key":"value",...} and a line feed. The values are digits, signs,
// points, 'e', spaces and colons: nothing the writer would escape.
void Dump::write_text(const Spans& spans) {
    const std::vector<Member>& members = table().members;
    // Braces and line feed, two quotes per member, commas between members.
    std::size_t length = table().quoted_keys_length + 2 + members.size() * 3;
    for (std::size_t k = 0; k < members.size(); ++k) {
        length += static_cast<std::size_t>(spans.ends[k] - spans.begins[k]);
    }

    // Grown to the exact length when needed, never shrunk: a repeat of a
    // dump of the same size allocates nothing.
    if (length > text_.capacity()) {
        std::string().swap(text_);  // the old text goes first: at most one text at a time
        text_.reserve(length);
    }
    text_.resize(length);
    char* out = &text_[0];
    *out++ = '{';
    for (std::size_t k = 0; k < members.size(); ++k) {
        if (k > 0) *out++ = ',';
        const std::string& key = members[k].quoted_key;
        std::memcpy(out, key.data(), key.size());
        out += key.size();
        *out++ = '"';
        const std::size_t n = static_cast<std::size_t>(spans.ends[k] - spans.begins[k]);
        std::memcpy(out, spans.begins[k], n);
        out += n;
        *out++ = '"';
    }
    *out++ = '}';
    *out = '\n';
}

}  // namespace value_dump
