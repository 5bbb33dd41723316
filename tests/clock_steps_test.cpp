// The wall clock stepped under a running device: states, ages and the trend
// go by the monotonic clock, a step is noticed and told, and the time the
// line was down stays out of the expected round time.

#include <gtest/gtest.h>

#include <json/json.h>

#include <stdlib.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "balancer/record.h"
#include "balancer_view/balancer_view.h"
#include "fakes.h"
#include "services/clocks.h"
#include "services/events.h"
#include "services/round_tracker.h"
#include "web/page/device_status.h"
#include "web/page/live_state.h"
#include "web/page/state_json.h"

namespace {

using namespace std::chrono_literals;
using kivhost::Instant;

const Instant::Wall kT0 = Instant::Wall(std::chrono::seconds(1'800'000'000));  // 2027-01-15
// 2099-01-01 00:00:00 UTC, a real-time clock gone wrong.
const Instant::Wall k2099 = Instant::Wall(std::chrono::seconds(4'070'908'800));

// Both clocks, moved together by the test; the wall clock also steps alone.
struct TwoClocks {
    Instant::Mono mono = Instant::Mono(5h);  // since boot
    Instant::Wall wall = kT0;
    void advance(std::chrono::milliseconds d) {
        mono += d;
        wall += d;
    }
    Instant now() const { return {mono, wall}; }
};

std::vector<unsigned char> balancer_record() {
    OrvexBatteryBalancer160_Data_t record{};
    record.cell_voltage[0] = 3300;
    record.group_voltage = 3300;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    return std::vector<unsigned char>(bytes, bytes + sizeof record);
}

// One device's live state on the two clocks.
struct Rig {
    TwoClocks clocks;
    kivhost::SnapshotStore store;
    kivhost::LiveStateSink sink;

    Rig() : sink(store, info(), {}, [this] { return clocks.now(); }) {}

    static kivhost::DeviceInfo info() {
        kivhost::DeviceInfo i;
        i.data_id = 7;
        i.pass = PassBounds{1, 16, 0};
        i.silent_after = 30s;
        return i;
    }
    void emit(kivhost::EventBody body) { sink.on_event({7, {}, std::move(body)}); }
    void round(long number) {
        kivhost::event::Publish publish;
        publish.record = balancer_record();
        publish.length = static_cast<int>(publish.record.size());
        emit(publish);
        kivhost::event::Round r;
        r.number = number;
        r.milliseconds = 2000;
        emit(r);
    }
    Json::Value state() {
        std::string text;
        kivhost::write_state_json(store.all(), clocks.now(), text);
        return fakes::parse_json(text)["devices"][0];
    }
};

}  // namespace

TEST(ClockStepWatch, TellsAStepBeyondTheToleranceOnce) {
    struct Case {
        std::string name;
        std::chrono::milliseconds wall_step;
        std::optional<std::chrono::milliseconds> told;
    };
    const std::vector<Case> cases = {
        {"none", 0ms, std::nullopt},
        {"a slew within the tolerance", 999ms, std::nullopt},
        {"back an hour", -3600s, -3600s},
        {"forward past the tolerance", 1001ms, 1001ms},
        {"to 2099", std::chrono::duration_cast<std::chrono::milliseconds>(k2099 - kT0),
         std::chrono::duration_cast<std::chrono::milliseconds>(k2099 - kT0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivhost::ClockStepWatch watch;
        TwoClocks clocks;
        EXPECT_FALSE(watch.check(clocks.now())) << "the first check only takes the offset";
        clocks.advance(10s);
        clocks.wall += c.wall_step;
        EXPECT_EQ(watch.check(clocks.now()), c.told);
        clocks.advance(10s);
        EXPECT_FALSE(watch.check(clocks.now())) << "told once";
    }
}

// Every module silent from 1 s on, a round published at 0 s; the wall clock
// steps at 2 s (and at 3 s). The no-answer state comes exactly 30 s after the
// silence began whatever the steps, the record's age is the monotonic lapse,
// and the trend goes on from the buckets before the step.
TEST(ClockSteps, StatesAgesAndTrendGoByTheMonotonicClock) {
    struct Case {
        std::string name;
        std::vector<std::chrono::milliseconds> steps;
    };
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const milliseconds to_2099 = duration_cast<milliseconds>(k2099 - kT0);
    const std::vector<Case> cases = {
        {"no step", {}},
        {"back an hour", {-3600s}},
        {"forward an hour", {3600s}},
        {"to 2099 and back", {to_2099, -to_2099}},
        {"back to 1970", {-duration_cast<milliseconds>(kT0.time_since_epoch())}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.round(1);
        rig.clocks.advance(1s);
        rig.emit(kivhost::event::Request{fakes::cell_read(1)});
        std::optional<long> no_answers_after_s;
        for (long s = 1; s <= 40; ++s) {
            const std::size_t at = static_cast<std::size_t>(s - 2);
            if (at < c.steps.size()) {
                rig.clocks.wall += c.steps[at];
                rig.emit(kivhost::event::ClockStep{c.steps[at], rig.clocks.wall});
            }
            const Json::Value state = rig.state();
            EXPECT_DOUBLE_EQ(state["record_age_s"].asDouble(), static_cast<double>(s)) << s;
            if (!no_answers_after_s && state["status"]["state"].asString() == "no_answers") {
                no_answers_after_s = s - 1;
                // Shown on the wall clock as it reads now: 1 s ago.
                EXPECT_EQ(state["status"]["since_unix_ms"].asInt64(),
                          duration_cast<milliseconds>(rig.clocks.wall.time_since_epoch()).count());
            }
            rig.clocks.advance(1s);
            rig.emit(kivhost::event::NoAnswer{fakes::cell_read(static_cast<int>(s % 16) + 1), {}});
            rig.emit(kivhost::event::Request{fakes::cell_read(static_cast<int>(s % 16) + 2)});
        }
        EXPECT_EQ(no_answers_after_s, 30L);

        rig.emit(kivhost::event::Answer{fakes::cell_read(1), {3300, 250, 520}});
        rig.round(2);
        const Json::Value state = rig.state();
        const Json::Value& points = state["trend"]["points"];
        ASSERT_EQ(points.size(), 2u) << "a bucket 41 s after the first";
        const long long now_ms = duration_cast<milliseconds>(rig.clocks.wall.time_since_epoch()).count();
        EXPECT_EQ(now_ms - points[0][0].asInt64(), 41'000) << "shown on the wall clock of now";
        EXPECT_LE(now_ms - points[1][0].asInt64(), 10'000);
        if (c.steps.empty()) {
            EXPECT_TRUE(state["clock_step"].isNull());
        } else {
            EXPECT_EQ(state["clock_step"]["step_s"].asDouble(),
                      std::chrono::duration<double>(c.steps.back()).count());
            EXPECT_EQ(state["clock_step"]["steps_total"].asUInt64(), c.steps.size());
            EXPECT_DOUBLE_EQ(state["clock_step"]["age_s"].asDouble(), 40.0 - static_cast<double>(c.steps.size()));
        }
    }
}

// The stale rule's wait stays three rounds of the modules' own time: a round
// that spanned three outages of the line counts without them.
TEST(ClockSteps, LineDownTimeStaysOutOfTheExpectedRoundTime) {
    const kivhost::BalancerView view(PassBounds{1, 16, 0});
    std::chrono::steady_clock::time_point mono{5h};
    kivhost::RoundTracker tracker(view, [&] { return mono; });
    Rig rig;
    auto at = [&](std::chrono::milliseconds d, kivhost::EventBody body) {
        mono += d;
        rig.clocks.advance(d);
        const kivhost::Event e{7, {}, std::move(body)};
        tracker.on_event(e);
        rig.sink.on_event(e);
    };
    auto close = [&](long number) {
        kivhost::event::Round r = tracker.close(nullptr, 0);
        r.number = number;
        rig.sink.on_event({7, {}, r});
        return r;
    };
    // Rounds of 6 s, with the 1 s interval 7 s from record to record.
    for (long n = 1; n <= 5; ++n) {
        at(1s, kivhost::event::Request{fakes::cell_read(1)});
        mono += 6s;
        rig.clocks.advance(6s);
        close(n);
    }
    // Round 6: 51 s, of which 5 + 10 + 30 s with the line down (told again at
    // each failed try).
    at(1s, kivhost::event::Request{fakes::cell_read(1)});
    at(1s, kivhost::event::LineDown{"gone", 1000ms});
    at(2s, kivhost::event::LineDown{"gone", 2000ms});
    at(3s, kivhost::event::LineUp{});
    at(1s, kivhost::event::LineDown{"gone", 1000ms});
    at(10s, kivhost::event::LineUp{});
    at(1s, kivhost::event::LineDown{"gone", 1000ms});
    at(30s, kivhost::event::LineUp{});
    mono += 3s;
    rig.clocks.advance(3s);
    const kivhost::event::Round spanning = close(6);
    EXPECT_EQ(spanning.milliseconds, 51'000);
    EXPECT_EQ(spanning.line_down_ms, 45'000);

    const kivhost::Snapshot snapshot = rig.store.all().front();
    EXPECT_EQ(kivhost::expected_round_time(*snapshot), 7'000'000us);
    // A record 37 s old is stale where a round takes 7 s.
    EXPECT_EQ(kivhost::condition_name(kivhost::device_status(*snapshot, rig.clocks.now() + 37s).state),
              std::string("stale"));
}
