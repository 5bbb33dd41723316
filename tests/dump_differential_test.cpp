// The value dump and the per-cell checks against the straightforward builds
// they replace (tests/reference/dump_reference.h): the 801 text byte for byte,
// the 803 object member for member, the check arguments bit for bit, over
// edge records and a few thousand random ones.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "balancer/value_dump.h"
#include "fakes.h"
#include "reference/dump_reference.h"

namespace {

using Record = OrvexBatteryBalancer160_Data_t;

#ifndef KIV_RANDOM_RECORDS
// The count can be set at build time to run more or fewer random records.
#define KIV_RANDOM_RECORDS 2000
#endif
constexpr int kRandomRecords = KIV_RANDOM_RECORDS;

Record zero_record() {
    Record r;
    // Zeroing every byte, padding included, fixes the bytes later copied into the device, so the
    // same record always loads the same way.
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    return r;
}

// Floats are compared by their bits so 0 and -0 are told apart, which a float equality check would
// treat as equal.
uint32_t float_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

std::string new_text(float value, int digits) {
    char text[value_dump::kMemberTextMax];
    // The writer returns the end of what it wrote, so the text is the bytes from the buffer start
    // up to that end.
    return std::string(text, value_dump::write_significant(text, value, digits));
}

struct EdgeRecord {
    const char* name;
    std::function<void(Record&)> fill;
};

// The temperature is passed as uint16_t and cast, so 0xFFFF reaches the record as -1 and 0x7FFF as
// the largest positive value.
void every_cell(Record& r, uint16_t voltage, uint16_t resistance, uint16_t temperature) {
    for (int i = 0; i < kMaxCells; ++i) {
        r.cell_voltage[i] = voltage;
        r.cell_resistance[i] = resistance;
        r.cell_temperature[i] = static_cast<int16_t>(temperature);
    }
}

// Values chosen where the text form changes: around powers of ten at 1, 2
// and 3 significant digits, the exponent form, the sign, -0.
const std::vector<EdgeRecord>& edge_records() {
    // Built once on first use; every test and every cell count reads the same table.
    static const std::vector<EdgeRecord> records = {
        {"all zero", [](Record&) {}},
        {"every field at its maximum",
         [](Record& r) {
             every_cell(r, 0xFFFF, 0xFFFF, 0x7FFF);
             r.group_voltage = 0xFFFFFFFF;
             r.current = 0xFFFF;
             r.ambient_temp1 = r.ambient_temp2 = 0xFFFF;
             r.update_time = TTime{65535, 255, 255, 255, 255, 255};
         }},
        {"temperatures negative in two's complement",
         [](Record& r) {
             const int16_t t[] = {-1, -10, -50, -99, -999, -32768, -32767};
             for (int i = 0; i < kMaxCells; ++i) r.cell_temperature[i] = t[i % 7];
         }},
        {"temperatures negative and -0 in sign and magnitude",
         [](Record& r) {
             // The high bit is set in each; the low 15 bits give magnitudes 0, 1, 50, 253, 999,
             // 1000 and 32767, and 0x8000 is the -0 case.
             const uint16_t t[] = {0x8000, 0x8001, 0x8032, 0x80FD, 0x83E7, 0x83E8, 0xFFFF};
             for (int i = 0; i < kMaxCells; ++i) r.cell_temperature[i] = static_cast<int16_t>(t[i % 7]);
         }},
        {"current 0xFFFF", [](Record& r) { r.current = 0xFFFF; }},
        {"group voltage of 240 full cells", [](Record& r) { r.group_voltage = 240u * 65535u; }},
        {"group voltage beyond float precision", [](Record& r) { r.group_voltage = 16777217u * 3u; }},
        {"three digits round up across a power of ten",
         [](Record& r) {
             // At three digits, 9995 thousandths (9.995) and 9999 round up across 10, while 999
             // stays 0.999; offsetting the resistance by three gives it the same values on
             // different cells.
             const uint16_t v[] = {999, 9995, 9999, 1000, 10000, 99, 65534, 1};
             for (int i = 0; i < kMaxCells; ++i) {
                 r.cell_voltage[i] = v[i % 8];
                 r.cell_resistance[i] = v[(i + 3) % 8];
             }
             // 99950 thousandths is 99.95 V, a three-digit rounding point next to 100.
             r.group_voltage = 99950;
             r.current = 9995;
         }},
        {"three digits, group voltage 999.5 V", [](Record& r) { r.group_voltage = 999500; }},
        {"three digits, group voltage 1000 V", [](Record& r) { r.group_voltage = 1000000; }},
        {"two digits round up across a power of ten",
         [](Record& r) {
             const uint16_t t[] = {95, 99, 995, 999, 1000, 0x8000 | 995, 0x8000 | 99, 100};
             for (int i = 0; i < kMaxCells; ++i) r.cell_temperature[i] = static_cast<int16_t>(t[i % 8]);
         }},
        {"one digit round up across a power of ten",
         [](Record& r) {
             // 95 and 995 tenths are 9.5 and 99.5, each at the point where one digit rounds up to
             // the next power of ten.
             r.ambient_temp1 = 95;
             r.ambient_temp2 = 995;
         }},
        {"one digit, ambient 25.3 and 0.1",
         [](Record& r) {
             r.ambient_temp1 = 253;
             r.ambient_temp2 = 1;
         }},
        {"smallest steps",
         [](Record& r) {
             every_cell(r, 1, 1, 1);
             r.group_voltage = 1;
             r.current = 1;
         }},
        {"a usual round",
         [](Record& r) {
             for (int i = 0; i < kMaxCells; ++i) {
                 r.cell_voltage[i] = static_cast<uint16_t>(3300 + i);
                 r.cell_resistance[i] = static_cast<uint16_t>(500 + i);
                 r.cell_temperature[i] = static_cast<int16_t>(250 - i);
             }
             r.group_voltage = 53270;
             r.current = 1500;
             r.ambient_temp1 = 215;
             r.ambient_temp2 = 198;
             r.update_time = TTime{2024, 3, 5, 9, 7, 2};
         }},
    };
    return records;
}

Record edge(const EdgeRecord& e) {
    // Each case starts from all zero, so a fill only names the fields it needs.
    Record r = zero_record();
    e.fill(r);
    return r;
}

// A record with every field uniform over its range, or the previous one with
// a few fields changed (as between rounds), or the previous one unchanged.
class RecordSource {
public:
    Record next() {
        // Kinds 0 to 2 (three in ten) redraw everything, 3 to 8 (six in ten) change 1 to 20
        // fields, and 9 returns the record unchanged, so whole, partial and empty changes all
        // reach the dump.
        const int kind = pick(0, 9);
        if (kind < 3) {
            randomize_all();
        } else if (kind < 9) {
            for (int n = pick(1, 20); n > 0; --n) change_one();
        }
        return r_;
    }

private:
    // The bounds are inclusive, so pick(0, 9) has ten outcomes.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    uint16_t any16() { return static_cast<uint16_t>(pick(0, 0xFFFF)); }
    uint32_t any32() { return std::uniform_int_distribution<uint32_t>()(rng_); }

    void randomize_all() {
        for (int i = 0; i < kMaxCells; ++i) {
            r_.cell_voltage[i] = any16();
            r_.cell_resistance[i] = any16();
            r_.cell_temperature[i] = static_cast<int16_t>(any16());
        }
        // Half the group voltages span all 32 bits; the other half stay within 240 full cells, the
        // range a real chain gives.
        r_.group_voltage = pick(0, 1) ? any32() : static_cast<uint32_t>(pick(0, 240 * 65535));
        r_.current = any16();
        r_.ambient_temp1 = any16();
        r_.ambient_temp2 = any16();
        // Time fields take any byte value, not only calendar ones, so the text of out-of-range
        // dates is checked too.
        r_.update_time = TTime{any16(), static_cast<uint8_t>(pick(0, 255)),
                               static_cast<uint8_t>(pick(0, 255)), static_cast<uint8_t>(pick(0, 255)),
                               static_cast<uint8_t>(pick(0, 255)), static_cast<uint8_t>(pick(0, 255))};
    }

    void change_one() {
        // One index serves the three per-cell cases; the other cases ignore it.
        const int i = pick(0, kMaxCells - 1);
        switch (pick(0, 7)) {
            case 0: r_.cell_voltage[i] = any16(); break;
            case 1: r_.cell_resistance[i] = any16(); break;
            case 2: r_.cell_temperature[i] = static_cast<int16_t>(any16()); break;
            case 3: r_.group_voltage = any32(); break;
            case 4: r_.current = any16(); break;
            case 5: r_.ambient_temp1 = any16(); break;
            case 6: r_.ambient_temp2 = any16(); break;
            default: r_.update_time.second = static_cast<uint8_t>(pick(0, 59)); break;
        }
    }

    // A fixed seed makes every run draw the same records, so a failing record number points to the
    // same record each time.
    std::mt19937 rng_{20240305};
    // The record persists between calls, so changes pile up as they would over successive rounds.
    Record r_ = zero_record();
};

// Empty when the dump's object and text are the reference's for r.
std::string dump_difference(const Json::Value& object, const std::string& text, const Record& r) {
    Json::Value expected;
    // The reference is built into a new object on each call, so it never depends on earlier
    // records.
    reference::rebuild(expected, r);
    const std::string expected_text = reference::compact_text(expected);
    // Text is compared before the object so a mismatch reports the two texts in full.
    if (text != expected_text) return "text differs:\n" + text + "\nexpected:\n" + expected_text;
    if (!(object == expected)) return "object differs: " + reference::compact_text(object);
    return {};
}

}  // namespace

// Every raw value of every 16-bit member formats as the stream does.
TEST(DumpDifferential, EveryRawValueOfTheSixteenBitMembersFormatsAsTheStream) {
    // The counter is 32 bits wide, so the loop ends after 0xFFFF; a 16-bit counter would wrap to 0
    // and never stop.
    for (uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
        const float thousandths = static_cast<float>(raw) / 1000.0f;  // voltage, resistance, current
        const float tenths = static_cast<float>(raw) / 10.0f;        // ambient temperatures
        const float temperature = reference::dump_temperature(static_cast<int16_t>(raw));
        ASSERT_EQ(new_text(thousandths, 3), reference::significant(thousandths, 3)) << raw;
        ASSERT_EQ(new_text(tenths, 1), reference::significant(tenths, 1)) << raw;
        ASSERT_EQ(new_text(temperature, 2), reference::significant(temperature, 2)) << raw;
    }
}

// The integer path the device formats these members by, for every raw value
// and, for the cell temperature, both signs.
TEST(DumpDifferential, EveryRawValueFormatsByIntegersAsTheStream) {
    struct Member {
        const char* name;
        int decimals;
        int digits;
        bool signed_magnitude;
    };
    const Member members[] = {
        {"thousandths (cell voltage, resistance, current)", 3, 3, false},
        {"tenths, ambient temperature", 1, 1, false},
        {"tenths, cell temperature", 1, 2, true},
    };
    for (const Member& m : members) {
        for (uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
            // For the cell temperature the integer path gets the low 15 bits as magnitude; for the
            // others the whole raw value is the magnitude.
            const uint16_t magnitude = static_cast<uint16_t>(m.signed_magnitude ? raw & 0x7FFF : raw);
            const float value = m.signed_magnitude
                                    ? reference::dump_temperature(static_cast<int16_t>(raw))
                                    : static_cast<float>(raw) / (m.decimals == 3 ? 1000.0f : 10.0f);
            char text[value_dump::kMemberTextMax];
            char* end = value_dump::write_significant(text, value, magnitude, m.decimals, m.digits);
            ASSERT_EQ(std::string(text, end), reference::significant(value, m.digits))
                << m.name << ", raw " << raw;
        }
    }
}

TEST(DumpDifferential, GroupVoltagesFormatAsTheStream) {
    // The fixed values sit at three-digit rounding points (99.95 V, 999.5 V), at the float
    // precision limit 2^24 and at the ends of the signed and unsigned 32-bit ranges.
    std::vector<uint32_t> raws = {0, 1, 999, 9995, 99949, 99950, 999499, 999500, 1000000,
                                  15728400, 16777216, 16777217, 0x7FFFFFFF, 0xFFFFFFFF};
    std::mt19937 rng(7);
    for (int k = 0; k < 20000; ++k) raws.push_back(std::uniform_int_distribution<uint32_t>()(rng));
    // Every raw value up to 100 V: each rounding point of three digits, at
    // four decimal scales.
    for (uint32_t raw = 0; raw <= 100000; ++raw) raws.push_back(raw);
    for (uint32_t raw : raws) {
        const float volts = static_cast<float>(raw) / 1000.0f;
        ASSERT_EQ(new_text(volts, 3), reference::significant(volts, 3)) << raw;
    }
}

// Values no reading of the device takes still format as the stream does.
TEST(DumpDifferential, ValuesBeyondTheReadingsFormatAsTheStream) {
    // These reach the exponent form at both ends, a subnormal (1e-40) and a value near the float
    // maximum.
    const float values[] = {1e-7f, -3e-9f, 1.5e-6f, 9.5367431640625e-7f, 4.3e9f, 5e9f, -1e20f, 3.4e38f, 1e-40f};
    for (float value : values) {
        for (int digits = 1; digits <= 3; ++digits) {
            EXPECT_EQ(new_text(value, digits), reference::significant(value, digits)) << value << " " << digits;
        }
    }
}

// One dump carried through the table in order (so members change in part),
// and each record also into a fresh dump.
TEST(DumpDifferential, EdgeRecordsGiveTheReferenceTextAndObject) {
    // The carried dump and object persist across the table, so each update starts from the
    // previous record's members and changes only some of them.
    value_dump::Dump carried;
    Json::Value carried_object;
    for (const EdgeRecord& e : edge_records()) {
        const Record r = edge(e);
        carried.update(carried_object, r);
        EXPECT_EQ(dump_difference(carried_object, carried.text(), r), "") << e.name << ", carried";

        // A fresh dump per record checks the same records built from nothing.
        value_dump::Dump fresh;
        Json::Value fresh_object;
        fresh.update(fresh_object, r);
        EXPECT_EQ(dump_difference(fresh_object, fresh.text(), r), "") << e.name << ", fresh";
    }
}

TEST(DumpDifferential, RandomRecordsGiveTheReferenceTextAndObject) {
    value_dump::Dump dump;
    Json::Value object;
    RecordSource source;
    for (int k = 0; k < kRandomRecords; ++k) {
        const Record r = source.next();
        dump.update(object, r);
        // ASSERT stops at the first mismatch, so the report names the first record that differs
        // rather than every later one.
        ASSERT_EQ(dump_difference(object, dump.text(), r), "") << "record " << k;
    }
}

// An object changed behind the dump's back (only a holder of its 803 address
// could) is filled again by key and written by the library's writer.
TEST(DumpDifferential, AnObjectChangedElsewhereIsRebuiltWhole) {
    value_dump::Dump dump;
    Json::Value object;
    // The last edge record, with every member nonzero and a real time, is the base for the change.
    const Record first = edge(edge_records().back());
    dump.update(object, first);

    Record second = first;
    second.cell_voltage[0] = 1234;
    object["电池2电压"] = 7;            // a number where a string was
    object["extra"] = "kept";           // a member the dump never writes
    dump.update(object, second);

    Json::Value expected;
    reference::rebuild(expected, second);
    // The foreign member survives the rebuild, so the expected object carries it too.
    expected["extra"] = "kept";
    EXPECT_EQ(object, expected);
    EXPECT_EQ(dump.text(), reference::compact_text(expected));
}

// Through the device: the 801 text, the 803 object and the per-cell checks
// of every round, for several cell counts, against the reference built from
// the record the device holds.
TEST(DumpDifferential, DeviceDumpAndChecksMatchTheReference) {
    // Each device record also runs the per-cell checks through the host fake, so a tenth of the
    // random count is used.
    constexpr int kDeviceRandomRecords = kRandomRecords / 10;
    for (int number : {0, 1, 12, 240}) {
        fakes::Rig<OrvexBatteryBalancer160> rig;
        fakes::StdoutCapture quiet;
        OrvexBatteryBalancer160& device = *rig.device;
        Json::Value config;
        config["appSetting"]["number"] = number;
        config["appSetting"]["b_mode"] = 3;
        device.InitSetting(config);

        std::vector<Record> records;
        for (const EdgeRecord& e : edge_records()) records.push_back(edge(e));
        RecordSource source;
        for (int k = 0; k < kDeviceRandomRecords; ++k) records.push_back(source.next());

        std::vector<unsigned char> text(100000);
        for (size_t k = 0; k < records.size(); ++k) {
            rig.clock->current += boost::posix_time::seconds(1);
            // Host calls are cleared per record so the comparison sees only this record's checks.
            rig.host.calls.clear();
            unsigned char bytes[kRecordSize];
            std::memcpy(bytes, &records[k], sizeof bytes);
            ASSERT_EQ(device.LoadFromCache(bytes, kRecordSize), 1);
            // The reference takes the record the device holds after loading, so it gets the same
            // input as the device's own dump and checks.
            const Record& held = device.record();

            std::vector<fakes::HostCall> expected;
            // The callback collects the reference's checks in order, for a one-to-one comparison
            // with the host's calls.
            reference::per_cell_checks(held, number, [&](const std::string& key, const std::string& name,
                                                         float value, int index) {
                fakes::HostCall c;
                c.key = key;
                c.name = name;
                c.value = value;
                c.index = index;
                expected.push_back(c);
            });
            const auto checks = rig.host.only("CheckThreshold");
            ASSERT_EQ(checks.size(), expected.size()) << "record " << k;
            for (size_t c = 0; c < checks.size(); ++c) {
                ASSERT_EQ(checks[c].key, expected[c].key) << "record " << k;
                ASSERT_EQ(checks[c].name, expected[c].name) << "record " << k;
                // Values are compared bit for bit so a -0 or a last-bit difference in the
                // threshold argument fails.
                ASSERT_EQ(float_bits(checks[c].value), float_bits(expected[c].value))
                    << "record " << k << " " << checks[c].key;
                ASSERT_EQ(checks[c].index, expected[c].index) << "record " << k;
            }

            int length = 0;
            ASSERT_EQ(device.DeviceIoControl(801, nullptr, 0, text.data(),
                                             static_cast<int>(text.size()), length), 0);
            const Json::Value* object = nullptr;
            int address_length = 0;
            // The 803 reply is written straight into the pointer variable, one pointer wide.
            ASSERT_EQ(device.DeviceIoControl(803, nullptr, 0,
                                             reinterpret_cast<unsigned char*>(&object),
                                             sizeof object, address_length), 0);
            // The 801 text is cut to the length the device reported, and the object is read
            // through the address 803 gave.
            ASSERT_EQ(dump_difference(*object,
                                      std::string(reinterpret_cast<char*>(text.data()),
                                                  static_cast<size_t>(length)),
                                      held),
                      "")
                << "record " << k << " with " << number << " cells";
        }
    }
}
