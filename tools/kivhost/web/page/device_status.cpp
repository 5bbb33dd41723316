/*
 * Turns a device snapshot and one Instant into a condition, a text for a person and the rule that
 * holds. device_status tries line down, silence, staleness, starting and polling in that order and
 * returns the first that holds. Staleness is judged against kStaleRounds times the expected round
 * time. That time is the wire-time floor from the line settings, raised to the median of the
 * recent round durations. clock_text and lapse_text format the moments and lapses that go into the
 * texts and rules.
 */
#include "web/page/device_status.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "modbus/wire_time.h"

namespace kivhost {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Wall = std::chrono::system_clock::time_point;

// "1.2 s" for the rules' round times: a tenth of a second is enough there.
std::string seconds_text(microseconds t) {
    char buffer[32];
    // Microseconds to seconds with one decimal: 1,234,567 µs gives "1.2 s".
    std::snprintf(buffer, sizeof buffer, "%.1f s", static_cast<double>(t.count()) / 1e6);
    return buffer;
}

DeviceStatus line_down(const DeviceState& s, const Instant& now) {
    DeviceStatus st;
    st.state = Condition::kLineDown;
    // The monotonic moment the line went down, placed on the wall clock as it reads now.
    st.since = now.wall_of(s.line.since);
    st.text = "Line down since " + clock_text(*st.since);
    if (s.line.next_attempt) {
        st.next_attempt = now.wall_of(*s.line.next_attempt);
        // Rounded up, so 0.3 s left shows "1 s". A due or past attempt gives zero or less and
        // reads "trying again now".
        const auto left = std::chrono::ceil<std::chrono::seconds>(s.line.next_attempt->mono - now.mono);
        st.text += left.count() > 0 ? ", next try in " + std::to_string(left.count()) + " s"
                                    : ", trying again now";
    }
    st.rule = "the last line event was line_down, with no line_up since";
    return st;
}

}  // namespace

const char* condition_name(Condition c) {
    switch (c) {
        case Condition::kStarting: return "starting";
        case Condition::kPolling: return "polling";
        case Condition::kLineDown: return "line_down";
        case Condition::kNoAnswers: return "no_answers";
        case Condition::kStale: return "stale";
    }
    // Reached only for a value outside the enumerators.
    return "starting";
}

microseconds exchange_wire_time(const DeviceInfo& info) {
    // The exchange's 19 characters at the line's bits per character and baud.
    return kiv::rtu::wire_time(kExchangeCharacters, info.baud,
                               kiv::rtu::bits_per_character(info.data_bits, info.parity,
                                                            info.stop_bits));
}

microseconds round_time_floor(const DeviceInfo& info) {
    const microseconds exchange = exchange_wire_time(info);
    // The module's exchange if tc is in the pass, plus per cell the 50 ms pause and an exchange,
    // plus the interval: with 16 cells and exchange E, that is E + 16 × (50 ms + E) + interval.
    microseconds floor = (info.pass.tc != 0 ? exchange : microseconds(0)) +
                         info.pass.cells * (duration_cast<microseconds>(kCellPause) + exchange) +
                         duration_cast<microseconds>(milliseconds(info.interval_ms));
    return floor;
}

microseconds expected_round_time(const DeviceState& s) {
    const microseconds floor = round_time_floor(s.info);
    const std::size_t n = s.recent_rounds_count;
    // With no recent rounds only the floor is known.
    if (n == 0) return floor;
    // Sorts a copy, and only its first n entries, so the snapshot's ring is untouched.
    std::array<long, kRoundsForMedian> sorted = s.recent_rounds_ms;
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n));
    // The middle one, or the mean of the middle two.
    const long long twice_median_ms =
        n % 2 == 1 ? 2LL * sorted[n / 2] : static_cast<long long>(sorted[n / 2 - 1]) + sorted[n / 2];
    // Never below the floor.
    return std::max(floor, microseconds(twice_median_ms * 500));
}

DeviceStatus device_status(const DeviceState& s, const Instant& now) {
    // A down line outranks every other condition.
    if (!s.line.up) return line_down(s, now);

    if (s.silent_since && now.since(*s.silent_since) >= s.info.silent_after) {
        DeviceStatus st;
        st.state = Condition::kNoAnswers;
        // The condition began once the silence reached silent_after, not when the silence started.
        st.since = now.wall_of(*s.silent_since + s.info.silent_after);
        st.text = "No module has answered for " +
                  lapse_text(duration_cast<milliseconds>(now.since(*s.silent_since)));
        st.rule = "no answer to any request for " +
                  lapse_text(duration_cast<milliseconds>(s.info.silent_after)) + " or more";
        return st;
    }

    const microseconds expected = expected_round_time(s);
    // Counted from the last round, or from the first request before any record. With neither there
    // is no stale judgement.
    const std::optional<Instant> counted_from =
        s.has_round ? std::optional<Instant>(s.round_time) : s.first_request;
    // With an expected time of 1.2 s, the device is stale after 3.6 s without a record.
    if (counted_from && now.since(*counted_from) > kStaleRounds * expected) {
        DeviceStatus st;
        st.state = Condition::kStale;
        st.since = now.wall_of(*counted_from + kStaleRounds * expected);
        const std::string lapse = lapse_text(duration_cast<milliseconds>(now.since(*counted_from)));
        st.text = s.has_round ? "No new record for " + lapse + ": values below are from " +
                                    clock_text(now.wall_of(s.round_time), false)
                              : "No record yet, " + lapse + " after the first request";
        st.rule = "no record for more than " + std::to_string(kStaleRounds) +
                  " x the expected round time (" + seconds_text(expected) + ")";
        return st;
    }

    DeviceStatus st;
    if (!s.has_round) {
        st.state = Condition::kStarting;
        st.since = now.wall_of(s.started);
        st.text = "Waiting for the first record";
        st.rule = "no record published yet";
        return st;
    }
    st.state = Condition::kPolling;
    std::optional<Instant> since = s.first_record;
    // A recovery later than the first record starts the polling state afresh.
    if (s.recovered && (!since || s.recovered->mono > since->mono)) since = s.recovered;
    if (since) st.since = now.wall_of(*since);
    st.text = "Polling";
    st.rule = "a record within " + std::to_string(kStaleRounds) + " x the expected round time (" +
              seconds_text(expected) + ") and an answer within " +
              lapse_text(duration_cast<milliseconds>(s.info.silent_after));
    return st;
}

std::optional<std::string> history_warning(const DeviceState& s) {
    const HistoryState& h = s.history;
    // A failing history takes precedence over the retention hold.
    if (!h.failing) {
        if (!h.retention_holding) return std::nullopt;
        return "History retention holds since " + clock_text(h.retention_since) +
               ", nothing is removed: the wall clock " + h.retention_reason;
    }
    return "History is not being kept since " + clock_text(h.failing_since) + ": " + h.path +
           ": " + h.reason;
}

std::string clock_text(Wall t, bool with_seconds) {
    const time_t seconds = std::chrono::system_clock::to_time_t(t);
    struct tm local {};
    // A time that cannot be converted to local time shows "?".
    if (localtime_r(&seconds, &local) == nullptr) return "?";
    char buffer[16];
    std::strftime(buffer, sizeof buffer, with_seconds ? "%H:%M:%S" : "%H:%M", &local);
    return buffer;
}

std::string lapse_text(milliseconds lapse) {
    // A negative lapse counts as 0, and whole seconds are rounded down.
    const long long s = std::max<long long>(0, lapse.count() / 1000);
    // 119 s stays "119 s", 120 s gives "2 min", 7199 s gives "119 min" and 7200 s gives "2 h".
    if (s < 120) return std::to_string(s) + " s";
    if (s < 120 * 60) return std::to_string(s / 60) + " min";
    return std::to_string(s / 3600) + " h";
}

}  // namespace kivhost
