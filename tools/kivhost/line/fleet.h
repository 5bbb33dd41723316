#pragma once

// Several devices in one runner, as the host runs them: each device with its
// own line, its own parts and a thread of its own running the one-device loop
// (runner.h). What the devices share are the event sinks given to them (which
// take events from several threads) and the console, whose control lines are
// routed to the device they name.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "balancer_view/balancer_view.h"
#include "host/contract/sp_modbus.h"
#include "line/bus.h"
#include "line/runner.h"
#include "services/call_tracker.h"
#include "services/events.h"
#include "services/host_services.h"
#include "services/inbox.h"
#include "services/round_tracker.h"

namespace kivhost {

// A device's inbox, fed from another thread: the control lines routed to it,
// and the stop.
class QueueInbox final : public Inbox {
public:
    void post(std::string line);
    void stop();

    std::optional<std::string> next_line() override;
    void wait(std::chrono::milliseconds time) override;
    bool stop_requested() override;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool stop_ = false;
};

struct DeviceRunSettings {
    uint32_t data_id = 1;
    Json::Value config;         // the device's configuration, for what its outputs mean
    HostServicesSettings host;  // history file (its final name) and alarm limits
    std::chrono::milliseconds interval{1000};
    RunLimits limits;           // this device's own stop
    bool dump_at_exit = false;
};

// One device and everything that is its own: line, events, round tracker,
// host services, stop rule and inbox. Sinks are added to events() before the
// run starts.
class DeviceRun {
public:
    using Clock = std::chrono::steady_clock;

    // The device has been initialised and has taken its configuration.
    // Throws std::runtime_error when the history file cannot be opened.
    DeviceRun(std::unique_ptr<SPModbus> device, std::unique_ptr<ModbusBus> bus,
              DeviceRunSettings settings, Clock::time_point started);
    DeviceRun(const DeviceRun&) = delete;
    DeviceRun& operator=(const DeviceRun&) = delete;

    uint32_t data_id() const { return settings_.data_id; }
    Emitter& events() { return events_; }
    const BalancerView& view() const { return view_; }
    ModbusBus& bus() { return *bus_; }
    QueueInbox& inbox() { return inbox_; }
    long rounds() const { return stop_.rounds(); }
    // Where its thread is in the plug-in; what it published and did not store.
    CallTracker& calls() { return calls_; }
    // Its loop has ended (set by the thread that ran it).
    bool finished() const { return finished_.load(); }
    void mark_finished() { finished_.store(true); }

    // Polls on the calling thread until the device's stop rule holds or a
    // stop is asked for, then dumps its values if asked to.
    void run();

private:
    DeviceRunSettings settings_;
    std::unique_ptr<SPModbus> device_;
    std::unique_ptr<ModbusBus> bus_;
    BalancerView view_;
    Emitter events_;
    RoundTracker rounds_;
    StopRule stop_;
    HostServices host_;
    QueueInbox inbox_;
    CallTracker calls_;
    std::atomic<bool> finished_{false};
};

// "ID CODE [PAYLOAD]" cut at the id: the id and the rest of the line.
// nullopt when the line does not start with a decimal data id.
struct AddressedLine {
    uint32_t data_id = 0;
    std::string rest;
};
std::optional<AddressedLine> parse_addressed_line(const std::string& line);

class Fleet {
public:
    // Runs on the device's thread before its loop; what it returns lives
    // while the loop runs (a watcher of the thread's own calls, for one).
    using ThreadHook = std::function<std::shared_ptr<void>(DeviceRun&)>;

    // The devices' data ids are distinct (run_config.h checks it).
    explicit Fleet(std::vector<std::unique_ptr<DeviceRun>> devices,
                   std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());
    ~Fleet();  // stops and joins the threads that still run
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Events that concern no device (a control line for an unknown one).
    Emitter& unaddressed_events() { return unaddressed_; }
    std::vector<std::unique_ptr<DeviceRun>>& devices() { return devices_; }

    // Starts every device's thread. `finished` is called on a device's thread
    // once its loop has ended.
    void start(ThreadHook hook = {}, std::function<void()> finished = {});

    // Hands one control line to its device: with one device the line is
    // "CODE [PAYLOAD]", with several "ID CODE [PAYLOAD]". A line for no
    // device is refused with a "control_refused" event.
    void route(const std::string& line);

    void stop();
    bool all_finished() const { return finished_.load() == devices_.size(); }
    void join();
    // Joins the threads if every device's loop ends within `time`; false,
    // joining none, if one is still held (inside a plug-in call that does
    // not return). The held ones are then those not finished().
    bool join_within(std::chrono::milliseconds time);

private:
    std::vector<std::unique_ptr<DeviceRun>> devices_;
    Emitter unaddressed_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> finished_{0};
    std::mutex finished_mutex_;
    std::condition_variable finished_changed_;
};

}  // namespace kivhost
