// The trend's fixed buckets: what a bucket keeps of its rounds, and the ring
// that bounds a device's trend however long the runner runs.

#include <gtest/gtest.h>

#include <cmath>

#include "web/page/live_trend.h"

namespace {

constexpr int64_t kT0 = 1'800'000'000'000;  // a bucket's start

kivhost::TrendSample sample(float group, float low, float high, float current = NAN,
                            bool discharging = false) {
    return kivhost::TrendSample{group, low, high, current, discharging};
}

}  // namespace

// A bucket keeps its last round's group voltage, current and discharge flag,
// and the lowest and highest cell over all its rounds.
TEST(Trend, BucketKeepsItsLastRoundAndItsExtremes) {
    kivhost::Trend trend(std::chrono::minutes(60));
    trend.add(kT0 + 1'000, sample(52.1f, 3.05f, 3.31f, 1.5f));
    trend.add(kT0 + 4'000, sample(52.3f, 3.10f, 3.40f, NAN, true));
    trend.add(kT0 + 9'999, sample(52.2f, NAN, NAN, 2.0f));  // no cell with a reading
    trend.add(kT0 + 10'000, sample(51.9f, 3.00f, 3.20f));
    ASSERT_EQ(trend.size(), 2u);
    const kivhost::TrendPoint& first = trend.at(0);
    EXPECT_EQ(first.t_ms, kT0);
    EXPECT_FLOAT_EQ(first.group_v, 52.2f);
    EXPECT_FLOAT_EQ(first.lowest_v, 3.05f);
    EXPECT_FLOAT_EQ(first.highest_v, 3.40f);
    EXPECT_FLOAT_EQ(first.current_a, 2.0f);
    EXPECT_FALSE(first.discharging);
    EXPECT_EQ(trend.at(1).t_ms, kT0 + 10'000);
    EXPECT_FLOAT_EQ(trend.at(1).lowest_v, 3.00f);
    EXPECT_TRUE(std::isnan(trend.at(1).current_a));
}

// An hour is 360 buckets, allocated once; a day of rounds keeps the last 360.
TEST(Trend, RingHoldsOneWindowOfBucketsAndDropsTheOldest) {
    kivhost::Trend trend(std::chrono::minutes(60));
    EXPECT_EQ(trend.capacity(), 360u);
    for (int64_t i = 0; i < 8640; ++i) {
        trend.add(kT0 + i * 10'000, sample(static_cast<float>(i), 3.0f, 3.3f));
    }
    ASSERT_EQ(trend.size(), 360u);
    EXPECT_EQ(trend.capacity(), 360u);
    EXPECT_EQ(trend.at(0).t_ms, kT0 + 8280 * 10'000);
    EXPECT_FLOAT_EQ(trend.at(0).group_v, 8280.0f);
    EXPECT_EQ(trend.at(359).t_ms, kT0 + 8639 * 10'000);
    EXPECT_EQ(kivhost::Trend(std::chrono::minutes(1)).capacity(), 6u);
    EXPECT_EQ(kivhost::Trend(std::chrono::minutes(1440)).capacity(), 8640u);
    EXPECT_EQ(sizeof(kivhost::TrendPoint), 32u) << "the bound docs/live-page.md states";
}

// A round stamped before the last bucket (the clock set back) updates that
// bucket rather than going out of order.
TEST(Trend, ClockSetBackUpdatesTheLastBucket) {
    kivhost::Trend trend(std::chrono::minutes(60));
    trend.add(kT0 + 20'000, sample(52.0f, 3.1f, 3.2f));
    trend.add(kT0 - 3'600'000, sample(50.0f, 2.9f, 3.3f));
    ASSERT_EQ(trend.size(), 1u);
    EXPECT_EQ(trend.at(0).t_ms, kT0 + 20'000);
    EXPECT_FLOAT_EQ(trend.at(0).group_v, 50.0f);
    EXPECT_FLOAT_EQ(trend.at(0).lowest_v, 2.9f);
}
