#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "balancer/record_view.h"

namespace {

OrvexBatteryBalancer160_Data_t zero_record() {
    OrvexBatteryBalancer160_Data_t r;
    std::memset(&r, 0, sizeof r);
    return r;
}

}  // namespace

// The one field read two ways: the threshold checks see two's complement,
// the value dump sign and magnitude. Bit 15 clear reads the same in both.
TEST(RecordView, CellTemperatureHasTwoReadingsThatAgreeOnlyWithoutBit15) {
    struct Case {
        uint16_t bits;
        float checked;
        float dumped;
    };
    const Case cases[] = {
        {0xFFCE, -5.0f, -3271.8f},  // -50 in two's complement
        {0x8032, -3271.8f, -5.0f},  // sign bit and magnitude 50
        {0xFFF6, -1.0f, -3275.8f},  // -10
        {0x00FD, 25.3f, 25.3f},
        {0x7FFF, 3276.7f, 3276.7f},
        {0x0000, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        auto r = zero_record();
        r.cell_temperature[7] = static_cast<int16_t>(c.bits);
        EXPECT_FLOAT_EQ(record_view::checked_cell_temperature_degrees(r, 7), c.checked) << c.bits;
        EXPECT_FLOAT_EQ(record_view::dump_cell_temperature_degrees(r, 7), c.dumped) << c.bits;
    }

    // The sign bit alone is a negative zero in the dump, a large negative in the checks.
    const float minus_zero = record_view::dump_cell_temperature_degrees(int16_t(-32768));
    EXPECT_EQ(minus_zero, 0.0f);
    EXPECT_TRUE(std::signbit(minus_zero));
    EXPECT_FLOAT_EQ(record_view::checked_cell_temperature_degrees(int16_t(-32768)), -3276.8f);
}

// Each reading is one single-precision division of the converted integer:
// the float nearest the decimal quotient, even where that is not exact in
// binary. (A double quotient rounded to float would give the same float: a
// double's 53 bits are at least 2 x 24 + 2, so a quotient of two floats, as
// every 16-bit input is, rounded twice cannot land on another float.)
TEST(RecordView, ReadingsAreSinglePrecisionQuotientsOfTheRawFields) {
    auto r = zero_record();
    r.group_voltage = 53270;
    r.current = 0xFFFF;
    r.ambient_temp1 = 253;
    r.ambient_temp2 = 0xFFFF;  // unsigned: never a negative ambient temperature
    r.cell_voltage[239] = 512;
    r.cell_resistance[0] = 250;

    EXPECT_EQ(record_view::group_voltage_volts(r), 53.27f);
    EXPECT_EQ(record_view::current_amps(r), 65.535f);
    EXPECT_EQ(record_view::ambient_temp1_degrees(r), 25.3f);
    EXPECT_EQ(record_view::ambient_temp2_degrees(r), 6553.5f);
    EXPECT_EQ(record_view::cell_voltage_volts(r, 239), 0.512f);
    EXPECT_EQ(record_view::cell_resistance(r, 0), 0.25f);
}

TEST(RecordView, UpdateTimeIsPlainDecimalWithoutLeadingZeros) {
    struct Case {
        TTime time;
        const char* text;
    };
    const Case cases[] = {
        {TTime{2024, 3, 5, 9, 7, 2}, "2024-3-5 9:7:2"},
        {TTime{0, 0, 0, 0, 0, 0}, "0-0-0 0:0:0"},
        {TTime{65535, 255, 255, 255, 255, 255}, "65535-255-255 255:255:255"},
    };
    for (const Case& c : cases) {
        char buffer[record_view::kUpdateTimeTextMax];
        const char* end = record_view::write_update_time(buffer, c.time);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(end - buffer)), c.text);
    }
}
