// The discharge report's form body read back: what the plug-in composes,
// parse and read give back field by field; read refuses a body that is not
// a well-formed report. Its wire text is pinned in discharge_test.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "balancer/discharge_form.h"

TEST(DischargeForm, WhatTheDeviceComposesReadsBackWhole) {
    struct Case {
        int32_t play;
        uint32_t data_id;
        float volts;
        const char* volts_text;  // as the body carries it: six significant digits
        float volts_read;
    };
    const Case cases[] = {
        {1, 0, 52.0f, "52", 52.0f},
        {0, 4294967295u, 53.27f, "53.27", 53.27f},
        {1, 7, 12.3456789f, "12.3457", 12.3457f},
        {0, 23, 0.0f, "0", 0.0f},
    };
    for (const Case& c : cases) {
        const std::string body = discharge_form::compose(c.play, c.data_id, c.volts);
        SCOPED_TRACE(body);

        const discharge_form::Fields f = discharge_form::parse(body);
        EXPECT_EQ(f.play, std::to_string(c.play));
        EXPECT_EQ(f.device_id, std::to_string(c.data_id));
        EXPECT_EQ(f.signal_id, "130410010010");
        EXPECT_EQ(f.signal_names, "UPS蓄电池组电压");
        EXPECT_EQ(f.reference_volts, c.volts_text);

        const std::optional<discharge_form::Report> r = discharge_form::read(body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->play, c.play);
        EXPECT_EQ(r->device_id, c.data_id);
        EXPECT_EQ(r->reference_volts, c.volts_read);
    }
}

TEST(DischargeForm, ParseTakesTheFirstOfEachNameAndPassesOverTheRest) {
    const discharge_form::Fields f =
        discharge_form::parse("x=1&&Play=1&novalue&Play=0&His_DCV=&Device_ID=7&His_DCV=9");
    EXPECT_EQ(f.play, "1");
    EXPECT_EQ(f.device_id, "7");
    EXPECT_EQ(f.reference_volts, "");  // present, and empty
    EXPECT_EQ(f.signal_id, "");        // absent
}

TEST(DischargeForm, ReadRefusesAMalformedBodyWithoutThrowing) {
    const char* const bodies[] = {
        "",
        "&&&&",
        "Device_ID=7&His_DCV=52",                  // no Play
        "Play=&Device_ID=7&His_DCV=52",
        "Play=2&Device_ID=7&His_DCV=52",           // neither 0 nor 1
        "Play=01&Device_ID=7&His_DCV=52",
        "Play=1&His_DCV=52",                       // no data id
        "Play=1&Device_ID=&His_DCV=52",
        "Play=1&Device_ID=seven&His_DCV=52",
        "Play=1&Device_ID=-7&His_DCV=52",
        "Play=1&Device_ID=+7&His_DCV=52",
        "Play=1&Device_ID=7 &His_DCV=52",
        "Play=1&Device_ID=4294967296&His_DCV=52",  // beyond 32 bits
        "Play=1&Device_ID=99999999999999999999&His_DCV=52",
        "Play=1&Device_ID=7",                      // no voltage
        "Play=1&Device_ID=7&His_DCV=",
        "Play=1&Device_ID=7&His_DCV=52V",
        "Play=1&Device_ID=7&His_DCV=52,5",
        "Play=1&Device_ID=7&His_DCV=nan",
        "Play=1&Device_ID=7&His_DCV=inf",
        "Play=1&Device_ID=7&His_DCV=-inf",
        "Play=1&Device_ID=7&His_DCV=1e40",         // beyond a float
        "Play=1&&Device_ID=7&His_DCV",             // a name without '=' is no field
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        std::optional<discharge_form::Report> r;
        EXPECT_NO_THROW(r = discharge_form::read(body));
        EXPECT_FALSE(r);
    }
}

// Stray separators and unknown names around well-formed fields are passed
// over; a later repeat of a name does not replace the first.
TEST(DischargeForm, ReadPassesOverNoiseAroundWellFormedFields) {
    struct Case {
        const char* body;
        int32_t play;
        uint32_t data_id;
        float volts;
    };
    const Case cases[] = {
        {"&&Play=1&&&Device_ID=7&His_DCV=52&", 1, 7, 52.0f},
        {"x=1&Play=0&y&Device_ID=0&His_DCV=47.5&Play=1", 0, 0, 47.5f},
        {"His_DCV=-3&Device_ID=4294967295&Play=1&His_DCV=9", 1, 4294967295u, -3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::optional<discharge_form::Report> r = discharge_form::read(c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->play, c.play);
        EXPECT_EQ(r->device_id, c.data_id);
        EXPECT_EQ(r->reference_volts, c.volts);
    }
}
