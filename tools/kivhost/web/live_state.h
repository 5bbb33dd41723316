#pragma once

// What the live page, /api/state and /metrics show: each device's latest
// state as an immutable snapshot. The device's own thread builds the state
// from its events and publishes a copy into the store after each round, alarm
// change, control answer and discharge report; the HTTP threads only read the
// latest copies. Nothing on the HTTP side can reach the device or the line,
// and a slow reader holds the store's lock only long enough to copy pointers.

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
#include "services/alarm_book.h"
#include "services/events.h"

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
};

// The readings are the balancer's (balancer_view.h).
struct CellState : CellValues {
    bool answered = false;  // the module answered in the last round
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

struct DeviceState {
    DeviceInfo info;

    long rounds = 0;
    bool has_round = false;
    std::chrono::system_clock::time_point round_time;  // when the last record was published
    long round_ms = 0;                                  // the last round's duration
    std::vector<event::SkippedCell> skipped;            // cells silent in the last round
    bool tc_asked = false, tc_answered = false;

    // The last balancer record's readings; empty before the first one.
    bool has_record = false;
    std::string update_time;  // the record's own time stamp, as the device writes it
    float group_volts = 0.0f;
    float current_amperes = 0.0f;
    float ambient1_celsius = 0.0f, ambient2_celsius = 0.0f;
    std::vector<CellState> cells;  // the pass's cells, cell 1 first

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
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // `limit_keys`: the CheckThreshold keys that have limits, so that their
    // alarms are known (as not raised) before they first fire.
    LiveStateSink(SnapshotStore& store, DeviceInfo info, std::set<std::string> limit_keys,
                  WallClock wall_clock = std::chrono::system_clock::now);

    void on_event(const Event& event) override;

    // A discharge report the device posted; see services/post_watch.h.
    void on_report(ReportEntry report);

    static constexpr std::size_t kRecentAlarmChanges = 20;
    static constexpr std::size_t kRecentControls = 5;
    static constexpr std::size_t kRecentReports = 10;

private:
    void publish();
    void take_round(const event::Round& round);

    SnapshotStore& store_;
    BalancerView view_;  // over the device's pass
    std::set<std::string> limit_keys_;
    WallClock wall_clock_;
    DeviceState state_;
    std::vector<unsigned char> record_;  // the last published record
};

}  // namespace kivhost
