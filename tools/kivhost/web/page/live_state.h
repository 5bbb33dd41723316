#pragma once

// What the live page, /api/state and /metrics show: each device's latest
// state as an immutable snapshot. The device's own thread follows every event
// as it happens (requests, answers, silences, the line, rounds, alarms,
// controls, reports) and publishes a copy into the store: at once when the
// line, a round, an alarm, a control, a report, a module's up or down or the
// status inputs change, otherwise at most every 250 ms (a pending change goes
// out with the next event). The HTTP threads only read the latest copies and
// judge the status against their own clock (device_status.h). Nothing on the
// HTTP side can reach the device or the line, and a slow reader holds the
// store's lock only long enough to copy pointers.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "balancer_view/balancer_view.h"
#include "estimator.h"
#include "services/alarm_book.h"
#include "services/clocks.h"
#include "services/events.h"
#include "web/page/live_trend.h"

namespace kivhost {

// What a device is and how it is reached; fixed for the run.
struct DeviceInfo {
    uint32_t data_id = 1;
    std::string port;
    int baud = 9600;
    char parity = 'N';
    int data_bits = 8;
    int stop_bits = 1;
    int response_timeout_ms = 500;
    int interval_ms = 1000;
    PassBounds pass;
    // No answer to any request for this long: the device is "no_answers".
    std::chrono::milliseconds silent_after{30'000};
    std::chrono::seconds trend_window{3600};
    // Each cell's commissioning resistance (--baseline), cell 1 first; empty
    // without one.
    std::vector<std::optional<float>> baseline_resistance{};
    // The device's events the --events file did not take; empty without one.
    std::function<uint64_t()> event_write_errors{};
    // The string's rating and the estimator's settings; without a rating the
    // estimator gives the state alone.
    battery_estimator::Settings battery{};
};

// A module as its requests tell it, whatever the records say.
struct ModuleLiveness {
    // Its latest request sequence (a request and its repeats) answered;
    // false once it ended unanswered (the runner moved on to another slave,
    // or the round ended); none while it has never been asked.
    std::optional<bool> up;
    std::optional<std::chrono::system_clock::time_point> last_answer;
    uint32_t unanswered_in_row = 0;  // requests in a row without an answer
    // It had answered before the last record was published, so that record
    // holds a reading of it (a never-answered module's fields are zeros).
    bool in_record = false;

    // Its reading in the last record is current.
    bool reading_now() const { return up == true && in_record; }
};

// The readings are the balancer's (balancer_view.h).
struct CellState : CellValues {
    ModuleLiveness live;
};

struct LineState {
    bool up = true;
    Instant since;       // of this state
    std::string reason;  // the last line_down's
    std::optional<std::chrono::milliseconds> retry_in;
    std::optional<Instant> next_attempt;
};

struct ActiveAlarm {
    AlarmChange change;                            // the one that raised it
    std::chrono::system_clock::time_point since;
};

struct AlarmEntry {
    std::chrono::system_clock::time_point time;
    AlarmChange change;
};

struct ControlEntry {
    std::chrono::system_clock::time_point time;
    int code = 0;
    int ret = 0;
    int result_length = 0;
};

struct ReportEntry {
    std::chrono::system_clock::time_point time;
    std::string url, body;
    int curl_code = 0;    // libcurl's result, 0 when the transfer completed
    long http_status = 0;  // 0 when no HTTP answer came
    bool ok() const { return curl_code == 0 && http_status >= 200 && http_status < 300; }
};

// Counts of unanswered requests by their reason, in rtu::Outcome order
// (kSilence first: index = outcome - 1).
constexpr std::size_t kUnansweredReasons = 5;
const char* unanswered_reason_label(std::size_t index);  // "no_answer", "exception", ...

// The history store as its events tell it; all empty when the run keeps none.
struct HistoryState {
    uint64_t write_errors = 0;  // records the device stored that were not written
    std::optional<std::chrono::system_clock::time_point> last_write;
    // The last record to store was not written: history is not being kept.
    bool failing = false;
    std::chrono::system_clock::time_point failing_since;  // the run of failures' first
    std::string path, reason;                             // of the last failure
    uint64_t pending = 0;  // records written and not yet on the disk (fdatasync)
    std::optional<std::chrono::system_clock::time_point> last_stored;  // the last good sync
    // Retention removes nothing, and why (history_retention.h).
    bool retention_holding = false;
    std::string retention_reason;
    std::chrono::system_clock::time_point retention_since;
};

// What the battery estimator made of the records so far.
struct BatteryView {
    // After the last record; none before the first. A record that comes no
    // more leaves it as it was: `as_of` tells from when.
    std::optional<battery_estimator::Estimate> estimate;
    Instant as_of;  // when the record it was made from was published
};

// How many of the latest rounds the expected round time takes the median of.
constexpr std::size_t kRoundsForMedian = 9;

// The last step of the wall clock, as the device's thread noticed it.
struct ClockStepSeen {
    std::chrono::milliseconds step{0};  // forward positive
    Instant at;                         // when it was noticed
};

struct GuardReplacedSeen {
    GuardReplaced guard;
    Instant at;  // when it was noticed
};

// Times that ages and states are judged by are Instants: their monotonic
// reading measures, their wall reading is shown.
struct DeviceState {
    using TimePoint = Instant;

    DeviceInfo info;
    TimePoint started;  // when the live state began following the device

    long rounds = 0;
    bool has_round = false;
    TimePoint round_time;  // when the last record was published
    std::optional<TimePoint> first_record;
    long round_ms = 0;                                  // the last round's duration
    std::vector<event::SkippedCell> skipped;            // cells silent in the last round
    bool tc_asked = false, tc_answered = false;
    // The latest rounds' durations plus the polling interval (the time from
    // one record to the next), newest at recent_rounds_next - 1.
    // Time with the line down is left out: it would raise the stale rule's wait.
    std::array<long, kRoundsForMedian> recent_rounds_ms{};
    std::size_t recent_rounds_count = 0, recent_rounds_next = 0;

    // What the status is judged by (device_status.h).
    LineState line;
    std::optional<TimePoint> first_request;
    std::optional<TimePoint> last_answer;  // from any module
    // The first request sent since the last answer (or since the line came
    // back): the start of the silence the no-answer rule measures.
    std::optional<TimePoint> silent_since;
    // When the device last left the line_down, no_answers or stale state.
    std::optional<TimePoint> recovered;

    // The last balancer record's readings; empty before the first one.
    bool has_record = false;
    std::string update_time;  // the record's own time stamp, as the device writes it
    float group_volts = 0.0f;
    float current_amperes = 0.0f;
    float ambient1_celsius = 0.0f, ambient2_celsius = 0.0f;
    std::vector<CellState> cells;  // the pass's cells, cell 1 first
    ModuleLiveness tc;             // the current/temperature module (pass.tc != 0)
    BatteryView battery;

    uint64_t requests = 0;
    std::array<uint64_t, kUnansweredReasons> unanswered{};

    std::map<std::string, std::string> alarm_ids;  // every id that can alarm -> its name
    std::map<std::string, ActiveAlarm> active_alarms;
    std::deque<AlarmEntry> alarm_changes;  // newest last

    std::deque<ControlEntry> controls;  // newest last

    // Discharge, as the last report that reads as one tells it; a body that
    // does not leaves both as they were.
    int play = 0;
    bool discharging = false;
    std::optional<float> reference_volts;  // His_DCV; none before such a report
    uint64_t reports = 0, reports_failed = 0;
    std::deque<ReportEntry> recent_reports;  // newest last

    HistoryState history;
    uint64_t event_write_errors = 0;  // events the --events file did not take
    std::optional<ClockStepSeen> clock_step;  // the latest
    uint64_t clock_steps = 0;
    std::optional<GuardReplacedSeen> port_guard;  // the latest death of the port's guard
    uint64_t port_guard_deaths = 0;

    // Shared by the snapshots until the next round replaces it.
    std::shared_ptr<const Trend> trend;
};

using Snapshot = std::shared_ptr<const DeviceState>;

// The latest snapshot of every device, keyed by data id.
class SnapshotStore {
public:
    void publish(Snapshot snapshot);
    std::vector<Snapshot> all() const;  // ordered by data id

private:
    mutable std::mutex mutex_;
    std::map<uint32_t, Snapshot> latest_;
};

// Builds one device's state from its events and publishes it. Runs on the
// device's thread, like every sink of that device.
class LiveStateSink final : public EventSink {
public:
    // Both clocks at once (a function returning a wall time only is a clock
    // that never steps; see clocks.h).
    using Clocks = std::function<Instant()>;

    // `limit_keys`: the CheckThreshold keys that have limits, so that their
    // alarms are known (as not raised) before they first fire.
    LiveStateSink(SnapshotStore& store, DeviceInfo info, std::set<std::string> limit_keys,
                  Clocks clocks = Instant::now);

    void on_event(const Event& event) override;

    // A discharge report the device posted; see services/post_watch.h.
    void on_report(ReportEntry report);

    static constexpr std::size_t kRecentAlarmChanges = 20;
    static constexpr std::size_t kRecentControls = 5;
    static constexpr std::size_t kRecentReports = 10;
    // A change that needs no publication at once waits at most this long
    // (until the next event after it).
    static constexpr std::chrono::milliseconds kPublishEvery{250};

    // Snapshots published so far (for the tests and the benchmark).
    uint64_t publications() const { return publications_; }

    // The state as it is now, for a reader on the device's own thread (a
    // later sink of the same device).
    const DeviceState& state() const { return state_; }

private:
    using TimePoint = Instant;

    // What an event changed: nothing, something that can wait, or something
    // the page must see at once.
    enum class Change { kNone, kCoalesced, kAtOnce };

    Change take(const Event& event, TimePoint now);
    Change take_request(const ModbusRequest& request, TimePoint now);
    Change take_answer(const ModbusRequest& request, TimePoint now);
    Change take_round(const event::Round& round, TimePoint now);
    Change take_history(const Event& e, TimePoint now);
    Change end_sequence();  // the pending module's requests ended
    ModuleLiveness* module_of(int slave);
    void publish(TimePoint now);

    SnapshotStore& store_;
    BalancerView view_;  // over the device's pass
    std::set<std::string> limit_keys_;
    Clocks clocks_;
    DeviceState state_;
    battery_estimator::Estimator estimator_;  // fed every balancer record
    std::vector<unsigned char> record_;  // the last published record

    ModuleLiveness* asked_ = nullptr;  // the module of the latest request
    bool asked_answered_ = false;      // and whether that request was answered
    bool pending_ = false;             // a change not yet published
    TimePoint last_publish_;
    uint64_t publications_ = 0;
};

}  // namespace kivhost
