// A device's state in words, judged from a snapshot and a clock: each state,
// which one wins, where each rule starts to hold, the expected round time and
// the texts a person reads.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "web/page/device_status.h"
#include "web/page/live_state.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using Time = system_clock::time_point;

const Time kT0 = Time(std::chrono::seconds(1'800'000'000));  // 08:00:00 UTC

// A moment of the test's one clock, which never steps: the status is judged
// on the monotonic reading and shown on the wall one.
kivhost::Instant at(Time wall) { return kivhost::Instant(wall); }

class DeviceStatusTest : public testing::Test {
protected:
    void SetUp() override {
        // The texts give the runner's local time: pin it.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// 16 cells at 9600 8N1, no current module, 1 s interval: a floor of 2.117 s,
// so stale after 6.35 s.
kivhost::DeviceState device() {
    kivhost::DeviceState s;
    s.info.pass = PassBounds{1, 16, 0};
    s.info.interval_ms = 1000;
    s.started = at(kT0);
    s.line.since = at(kT0);
    return s;
}

void polled(kivhost::DeviceState& s, Time record, Time answer) {
    s.first_request = at(kT0 + 1s);
    s.has_round = true;
    s.first_record = at(record);
    s.round_time = at(record);
    s.last_answer = at(answer);
}

void down(kivhost::DeviceState& s, Time since, Time next) {
    s.line.up = false;
    s.line.since = at(since);
    s.line.reason = "cannot open serial port /dev/ttyUSB0: No such file or directory";
    s.line.retry_in = std::chrono::duration_cast<std::chrono::milliseconds>(next - since);
    s.line.next_attempt = at(next);
}

}  // namespace

// One table: how the device stands, when it is judged, and what it is told.
TEST_F(DeviceStatusTest, EachStateWithItsTextAndRuleAndThePrecedence) {
    struct Case {
        std::string name;
        std::function<void(kivhost::DeviceState&)> setup;
        Time now;
        std::string state, text, rule;
        std::optional<Time> since, next_attempt;
    };
    const std::vector<Case> cases = {
        {"nothing yet", [](auto&) {}, kT0 + 1s, "starting", "Waiting for the first record",
         "no record published yet", kT0, std::nullopt},
        {"first request 5 s ago: not yet 3 x 2.117 s", [](auto& s) { s.first_request = at(kT0); },
         kT0 + 5s, "starting", "Waiting for the first record", "no record published yet", kT0,
         std::nullopt},
        {"no record 40 s after the first request",
         [](auto& s) {
             s.first_request = at(kT0);
             s.last_answer = at(kT0 + 39s);  // modules answer, the round never ends
         },
         kT0 + 40s, "stale", "No record yet, 40 s after the first request",
         "no record for more than 3 x the expected round time (2.1 s)", kT0 + 6'349'968us,
         std::nullopt},
        {"records coming", [](auto& s) { polled(s, kT0 + 10s, kT0 + 11s); }, kT0 + 12s, "polling",
         "Polling",
         "a record within 3 x the expected round time (2.1 s) and an answer within 30 s",
         kT0 + 10s, std::nullopt},
        {"polling since the line came back",
         [](auto& s) {
             polled(s, kT0 + 10s, kT0 + 11s);
             s.recovered = at(kT0 + 15s);
             s.round_time = at(kT0 + 20s);
         },
         kT0 + 21s, "polling", "Polling",
         "a record within 3 x the expected round time (2.1 s) and an answer within 30 s",
         kT0 + 15s, std::nullopt},
        {"last record 5 min ago, answers still coming",
         [](auto& s) {
             polled(s, kT0, kT0 + 299s);
             s.silent_since = at(kT0 + 299s + 100ms);
         },
         kT0 + 300s, "stale", "No new record for 5 min: values below are from 08:00",
         "no record for more than 3 x the expected round time (2.1 s)", kT0 + 6'349'968us,
         std::nullopt},
        {"every module silent 2 min",
         [](auto& s) {
             polled(s, kT0, kT0);
             s.silent_since = at(kT0 + 50ms);
         },
         kT0 + 50ms + 125s, "no_answers", "No module has answered for 2 min",
         "no answer to any request for 30 s or more", kT0 + 50ms + 30s, std::nullopt},
        {"line down beats silence and staleness",
         [](auto& s) {
             polled(s, kT0, kT0);
             s.silent_since = at(kT0);
             down(s, kT0 + 2min + 13s, kT0 + 2min + 21s);
         },
         kT0 + 2min + 14s, "line_down", "Line down since 08:02:13, next try in 7 s",
         "the last line event was line_down, with no line_up since", kT0 + 2min + 13s,
         kT0 + 2min + 21s},
        {"line down, its try due", [](auto& s) { down(s, kT0, kT0 + 1s); }, kT0 + 1s, "line_down",
         "Line down since 08:00:00, trying again now",
         "the last line event was line_down, with no line_up since", kT0, kT0 + 1s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivhost::DeviceState s = device();
        c.setup(s);
        const kivhost::DeviceStatus st = kivhost::device_status(s, at(c.now));
        EXPECT_EQ(kivhost::condition_name(st.state), c.state);
        EXPECT_EQ(st.text, c.text);
        EXPECT_EQ(st.rule, c.rule);
        EXPECT_EQ(st.since, c.since);
        EXPECT_EQ(st.next_attempt, c.next_attempt);
    }
}

// The no-answer rule holds from exactly silent_after on; the stale rule only
// past 3 x the expected round time.
TEST_F(DeviceStatusTest, RulesStartToHoldAtTheirBoundaries) {
    struct Case {
        std::string name;
        std::chrono::microseconds after;  // past the rule's start
        std::string state;
    };
    kivhost::DeviceState silent = device();
    polled(silent, kT0 + 5s, kT0 + 5s);  // the record: stale only after 11.35 s
    silent.info.silent_after = 4s;
    silent.silent_since = at(kT0 + 5s);
    for (const Case& c : std::vector<Case>{{"1 ms short", -1000us, "polling"},
                                           {"exactly", 0us, "no_answers"},
                                           {"1 ms past", 1000us, "no_answers"}}) {
        const kivhost::DeviceStatus st = kivhost::device_status(silent, at(kT0 + 9s + c.after));
        EXPECT_EQ(kivhost::condition_name(st.state), c.state) << "no_answers, " << c.name;
    }
    kivhost::DeviceState stale = device();
    polled(stale, kT0, kT0);
    const Time limit = kT0 + 3 * 2'116'656us;
    for (const Case& c : std::vector<Case>{{"exactly", 0us, "polling"}, {"1 us past", 1us, "stale"}}) {
        EXPECT_EQ(kivhost::condition_name(kivhost::device_status(stale, at(limit + c.after)).state),
                  c.state)
            << "stale, " << c.name;
    }
}

// Per cell: the 50 ms pause and one exchange (8 + 11 characters at the
// line's framing); the current module's exchange; the interval.
TEST_F(DeviceStatusTest, ExpectedRoundTimeFloorFromCellsLineAndInterval) {
    struct Case {
        int cells, tc, baud;
        char parity;
        int stop_bits, interval_ms;
        long long floor_us;
    };
    const std::vector<Case> cases = {
        {16, 0, 9600, 'N', 1, 1000, 2'116'656},     // 19 x 10 bits: 19 791 us an exchange
        {16, 32, 9600, 'N', 1, 1000, 2'136'447},
        {240, 0, 9600, 'N', 1, 1000, 17'749'840},
        {240, 241, 9600, 'N', 1, 1000, 17'769'631},
        {16, 0, 9600, 'E', 1, 1000, 2'148'320},     // 11 bits: 21 770 us
        {16, 0, 9600, 'N', 2, 1000, 2'148'320},
        {240, 241, 115200, 'N', 1, 100, 12'497'409},  // 1 649 us
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cells) + " cells, tc " + std::to_string(c.tc) + ", " +
                     std::to_string(c.baud) + c.parity + std::to_string(c.stop_bits));
        kivhost::DeviceState s = device();
        s.info.pass = PassBounds{1, c.cells, c.tc};
        s.info.baud = c.baud;
        s.info.parity = c.parity;
        s.info.stop_bits = c.stop_bits;
        s.info.interval_ms = c.interval_ms;
        EXPECT_EQ(kivhost::round_time_floor(s.info).count(), c.floor_us);
        EXPECT_EQ(kivhost::expected_round_time(s).count(), c.floor_us) << "no round yet";
    }
}

// The median of the latest rounds (each with the interval) when it is above
// the floor of 2 116 656 us; the mean of the middle two for an even count.
TEST_F(DeviceStatusTest, ExpectedRoundTimeIsTheMedianOfTheLatestRoundsAboveTheFloor) {
    struct Case {
        std::vector<long> rounds_ms;
        long long expected_us;
    };
    const std::vector<Case> cases = {
        {{3000, 2500, 9000, 2600, 2700}, 2'700'000},
        {{3000, 2500, 9000, 2600}, 2'800'000},
        {{9000}, 9'000'000},
        {{1500, 1600, 30000}, 2'116'656},  // below the floor
        {{2700, 2701, 2702, 2703, 2704, 2705, 2706, 2707, 60000}, 2'704'000},
    };
    for (const Case& c : cases) {
        kivhost::DeviceState s = device();
        for (long ms : c.rounds_ms) s.recent_rounds_ms[s.recent_rounds_count++] = ms;
        EXPECT_EQ(kivhost::expected_round_time(s).count(), c.expected_us) << c.rounds_ms.size();
    }
}

// The sink keeps the latest 9 rounds, each with the interval.
TEST_F(DeviceStatusTest, SinkKeepsTheLatestNineRoundsForTheMedian) {
    kivhost::SnapshotStore store;
    kivhost::DeviceInfo info;
    info.pass = PassBounds{1, 16, 0};
    info.interval_ms = 1000;
    kivhost::LiveStateSink sink(store, info, {}, [] { return at(kT0); });
    kivhost::event::Round round;
    for (int i = 0; i < 12; ++i) {
        round.milliseconds = i < 3 ? 60'000 : 4000;  // the first three drop out
        sink.on_event({1, {}, round});
    }
    EXPECT_EQ(kivhost::expected_round_time(*store.all().front()).count(), 5'000'000);
}

TEST(LapseText, LargestUnitWithAtLeastTwo) {
    const std::vector<std::pair<long long, std::string>> cases = {
        {0, "0 s"},          {999, "0 s"},        {45'000, "45 s"},   {119'999, "119 s"},
        {120'000, "2 min"},  {7'199'000, "119 min"}, {7'200'000, "2 h"}, {-5'000, "0 s"},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(kivhost::lapse_text(std::chrono::milliseconds(ms)), text) << ms;
    }
}
