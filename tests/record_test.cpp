/*
 * Checks that the stored record's fields sit at fixed byte offsets in little-endian order, and
 * that get_ttime splits a boost time into its six fields, with all zeros for a not-a-date-time.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "balancer/record.h"

// The record is a stored format: these bytes are what history readers see.
TEST(Record, FieldsLandAtTheirByteOffsetsLittleEndian) {
    OrvexBatteryBalancer160_Data_t r;
    // Zeroing first makes every byte the test does not set, padding included, known before the raw
    // copy below.
    std::memset(&r, 0, sizeof r);
    r.data_id = 0x04030201;
    r.cell_voltage[0] = 0x0CF0;        // 3312 mV
    r.cell_resistance[239] = 0xBEEF;
    r.cell_temperature[1] = -50;
    r.group_voltage = 0x0001D01E;
    r.current = 0xFFFF;
    r.ambient_temp1 = 0x00FD;
    r.ambient_temp2 = 0x0102;
    r.update_time = TTime{2024, 3, 5, 9, 7, 2};

    unsigned char b[kRecordSize];
    std::memcpy(b, &r, sizeof b);

    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[3], 0x04);
    EXPECT_EQ(b[4], 0xF0);
    EXPECT_EQ(b[5], 0x0C);
    // Resistances start at 484, right after 240 two-byte voltages from offset 4; cell 239's lands
    // at 962, so the temperatures follow at 964.
    EXPECT_EQ(b[484 + 2 * 239], 0xEF);
    EXPECT_EQ(b[484 + 2 * 239 + 1], 0xBE);
    EXPECT_EQ(b[964 + 2], 0xCE);  // -50 as two's complement: 0xFFCE
    EXPECT_EQ(b[964 + 3], 0xFF);
    // The group voltage takes four bytes from 1444: 0x0001D01E puts 1E at 1444 and 01 at 1446.
    EXPECT_EQ(b[1444], 0x1E);
    EXPECT_EQ(b[1446], 0x01);
    EXPECT_EQ(b[1448], 0xFF);
    EXPECT_EQ(b[1450], 0xFD);
    EXPECT_EQ(b[1452], 0x02);
    EXPECT_EQ(b[1453], 0x01);
    // The year goes low byte first: 2024 is E8 07.
    EXPECT_EQ(b[1454], 0xE8);
    EXPECT_EQ(b[1455], 0x07);
    EXPECT_EQ(b[1456], 3);
    EXPECT_EQ(b[1457], 5);
    EXPECT_EQ(b[1458], 9);
    EXPECT_EQ(b[1459], 7);
    EXPECT_EQ(b[1460], 2);
}

TEST(Record, GetTtimeSplitsALocalTimeAndGivesZeroForNotADateTime) {
    const TTime t = get_ttime(boost::posix_time::time_from_string("2024-12-31 23:59:58"));
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 12);
    EXPECT_EQ(t.day, 31);
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.minute, 59);
    EXPECT_EQ(t.second, 58);

    const TTime none = get_ttime(boost::posix_time::ptime());
    EXPECT_EQ(none.year, 0);
    EXPECT_EQ(none.second, 0);
}
