#pragma once

// A device's state in words, judged in this one place from its snapshot and
// the clock: /api/state and /metrics call it when they are built, so a state
// that comes with time alone (a line silent for 30 s) needs no event. Every
// lapse is measured on the monotonic clock, so a step of the wall clock
// neither delays nor hastens a state; the times shown are where the state's
// moments fall on the wall clock as it reads now. The rules, first that
// holds wins:
//
//   line_down   the last line event was a line_down, with no line_up since;
//   no_answers  requests went out and none has been answered for at least
//               silent_after, counted from the first request sent after the
//               last answer (or after the line came back);
//   stale       no record for longer than 3 x the expected round time,
//               counted from the last record, or from the first request
//               before the first record;
//   starting    no record published yet;
//   polling     none of these.

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "web/page/live_state.h"

namespace kivhost {

enum class Condition { kStarting, kPolling, kLineDown, kNoAnswers, kStale };

// In the order /metrics lists them.
constexpr std::array<Condition, 5> kConditions = {Condition::kStarting, Condition::kPolling,
                                                  Condition::kLineDown, Condition::kNoAnswers,
                                                  Condition::kStale};

// "starting", "polling", "line_down", "no_answers", "stale".
const char* condition_name(Condition condition);

struct DeviceStatus {
    Condition state = Condition::kStarting;
    std::string text;  // for a person, e.g. "No module has answered for 2 min"
    // On the wall clock as it reads at the judgement.
    std::optional<std::chrono::system_clock::time_point> since;         // when this state began
    std::optional<std::chrono::system_clock::time_point> next_attempt;  // line_down only
    std::string rule;  // the rule that holds, in words
};

// How many expected round times without a record make a device stale.
constexpr int kStaleRounds = 3;
// The driver's pause between two cell modules.
constexpr std::chrono::milliseconds kCellPause{50};
// One exchange: a read request and the answer of three registers.
constexpr std::size_t kExchangeCharacters = 8 + 11;

// One exchange's time on the device's line, at its rate and framing.
std::chrono::microseconds exchange_wire_time(const DeviceInfo& info);

// The least a round and its interval can take: the current/temperature
// module's exchange (if it is in the pass), every cell's pause and exchange,
// and the polling interval.
std::chrono::microseconds round_time_floor(const DeviceInfo& info);

// The floor, or the median of the latest rounds (each with the interval) if
// that is longer.
std::chrono::microseconds expected_round_time(const DeviceState& state);

DeviceStatus device_status(const DeviceState& state, const Instant& now);

// "History is not being kept since 10:02:13: PATH: REASON" while the last
// record to store was not written; nullopt otherwise.
std::optional<std::string> history_warning(const DeviceState& state);

// "10:02:13" (with_seconds) or "10:02", in the runner's local time.
std::string clock_text(std::chrono::system_clock::time_point t, bool with_seconds = true);
// "45 s", "2 min", "3 h": a lapse rounded down to its largest unit that
// leaves at least 2 of them.
std::string lapse_text(std::chrono::milliseconds lapse);

}  // namespace kivhost
