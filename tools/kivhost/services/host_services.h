#pragma once

// The host's duties towards one device, as the stand-in performs them:
// publication, the history store, the alarm book and the batch rules' answer.
// Each host call becomes an event; the record's publication also closes the
// round.

#include <memory>
#include <optional>
#include <string>

#include "host/seams.h"
#include "services/alarm_book.h"
#include "services/events.h"
#include "services/history_files.h"
#include "services/round_tracker.h"

namespace kivhost {

struct HostServicesSettings {
    std::string history_path;  // file every stored record is appended to; empty: none
    AlarmLimits limits;
    // With "{date}" in history_path: the days of files kept (older ones removed).
    std::optional<int> history_keep_days{};
    std::chrono::milliseconds history_sync_every = kHistorySyncEveryMs;  // 0: every record
    WallClock clock{};  // the day a record is stored on; empty: the system's
    MonoClock mono_clock{};  // judges the wall clock's steps; empty: steady_clock
    std::function<std::unique_ptr<RecordFile>()> history_file{};  // empty: a real file
    WarnLine warn{};    // a history failure that does not stop the run; empty: stderr
    RecordFormat history_format{};  // the device's records, as the history store judges them
};

class HostServices final : public kiv::HostObserver {
public:
    // Throws std::runtime_error when the history file cannot be opened.
    HostServices(Emitter& events, RoundTracker& rounds, HostServicesSettings settings);
    ~HostServices() override;
    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;

    void send_sp(KivVDevice& device, int data_type, const void* data, int length,
                 bool delayed) override;
    void save_history(KivVDevice& device, const void* data, int length) override;
    void check_threshold(KivVDevice& device, const std::string& key, const std::string& name,
                         float value, int index) override;
    void check_threshold_bool(KivVDevice& device, int level, const std::string& id,
                              const std::string& id2, const std::string& name,
                              const std::string& name2, bool condition,
                              uint16_t count) override;
    bool batch_check(KivVDevice& device, const std::vector<rule_value>& rules) override;
    void reset(KivVDevice& device) override;
    void open_port(KivVDevice& device) override;

    // The run ends: the history's pending records are put on the disk, and
    // any that cannot be are told lost.
    void finish();

private:
    Emitter& events_;
    RoundTracker& rounds_;
    std::unique_ptr<HistoryFiles> history_;
    AlarmBook alarms_;
};

}  // namespace kivhost
