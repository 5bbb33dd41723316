/*
 * Runs several devices at once, one thread each, and hands console control lines to the device
 * they name. A QueueInbox is a mutex-guarded queue of lines plus a stop flag: the console thread
 * fills it with post() and stop(), and the device's loop drains it with next_line() and sleeps in
 * wait(). A DeviceRun connects its emitter to the round tracker, stop rule and call tracker, then
 * runs the one-device Runner on the calling thread. Fleet::start gives each DeviceRun its own
 * thread and counts ended loops under finished_mutex_, so join_within can wait for all of them;
 * route reads the leading data id and posts the rest to that device.
 */
#include "line/fleet.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "balancer/control_codes.h"

namespace kivhost {

void QueueInbox::post(std::string line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Wakes a device blocked in wait(), so a routed line is taken at once instead of after the
    // full interval.
    changed_.notify_all();
}

void QueueInbox::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

std::optional<std::string> QueueInbox::next_line() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void QueueInbox::wait(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns on a stop, a queued line or the time-out; the predicate filters out spurious
    // wake-ups, and the line itself is taken only by next_line().
    changed_.wait_for(lock, time, [this] { return stop_ || !lines_.empty(); });
}

bool QueueInbox::stop_requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

DeviceRun::DeviceRun(std::unique_ptr<SPModbus> device, std::unique_ptr<ModbusBus> bus,
                     DeviceRunSettings settings, Clock::time_point started)
    : settings_(std::move(settings)),
      device_(std::move(device)),
      bus_(std::move(bus)),
      view_(settings_.config),
      events_(settings_.data_id, started),
      rounds_(view_),
      stop_(settings_.limits, started),
      host_(events_, rounds_, settings_.host) {
    // These sinks are added here so that they are already in place before run() emits anything.
    events_.add(rounds_);
    events_.add(stop_);
    events_.add(calls_);
}

void DeviceRun::run() {
    Runner runner({*device_, *bus_, inbox_, host_, events_, view_, stop_}, settings_.interval);
    runner.track_calls(&calls_);
    runner.run();
    // Goes through control() so the dump is emitted like any other control result.
    if (settings_.dump_at_exit) runner.control(control_code::kDumpText, "");
    host_.finish();
}

std::optional<AddressedLine> parse_addressed_line(const std::string& line) {
    auto words = split_first_word(line);
    if (!words) return std::nullopt;
    const std::string& id = words->word;
    // Only digits pass, so "-1" is refused here even though strtoull would accept the sign and
    // wrap the value.
    if (id.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    errno = 0;
    const unsigned long long value = std::strtoull(id.c_str(), nullptr, 10);
    // "4294967296" parses without ERANGE but exceeds UINT32_MAX, so it is refused.
    if (errno == ERANGE || value > UINT32_MAX) return std::nullopt;
    AddressedLine out;
    out.data_id = static_cast<uint32_t>(value);
    out.rest = std::move(words->rest);
    return out;
}

Fleet::Fleet(std::vector<std::unique_ptr<DeviceRun>> devices,
             std::chrono::steady_clock::time_point started)
    : devices_(std::move(devices)), unaddressed_(std::nullopt, started) {}

Fleet::~Fleet() {
    // Stopping first lets each loop end, so that join() does not block indefinitely.
    stop();
    join();
}

void Fleet::start(ThreadHook hook, std::function<void()> finished) {
    for (auto& device : devices_) {
        DeviceRun* run = device.get();
        threads_.emplace_back([this, run, hook, finished] {
            try {
                // held keeps the hook's result alive until run() returns.
                std::shared_ptr<void> held;
                if (hook) held = hook(*run);
                run->run();
            } catch (const std::exception& e) {
                // One device's failure ends its own loop, never the others'.
                std::fprintf(stderr, "kivhost: device %u stopped: %s\n",
                             static_cast<unsigned>(run->data_id()), e.what());
            }
            // Reached after an exception as well, so all_finished() still counts this device.
            run->mark_finished();
            {
                // Incrementing under the mutex keeps join_within from checking its predicate
                // between the increment and the notify, which would miss the wake-up.
                std::lock_guard<std::mutex> lock(finished_mutex_);
                finished_.fetch_add(1);
            }
            finished_changed_.notify_all();
            if (finished) finished();
        });
    }
}

void Fleet::route(const std::string& line) {
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    // With a single device, the line carries no id and is passed on unchanged.
    if (devices_.size() == 1) {
        devices_.front()->inbox().post(line);
        return;
    }
    const auto addressed = parse_addressed_line(line);
    // A line with an id but nothing after it, such as "7", is refused too.
    if (!addressed || addressed->rest.empty()) {
        unaddressed_.emit(event::ControlRefused{line, "expected ID CODE [PAYLOAD]"});
        return;
    }
    for (auto& device : devices_) {
        if (device->data_id() == addressed->data_id) {
            device->inbox().post(addressed->rest);
            return;
        }
    }
    unaddressed_.emit(event::ControlRefused{
        line, "no device with data id " + std::to_string(addressed->data_id)});
}

void Fleet::stop() {
    for (auto& device : devices_) device->inbox().stop();
}

bool Fleet::join_within(std::chrono::milliseconds time) {
    {
        std::unique_lock<std::mutex> lock(finished_mutex_);
        // On time-out it returns false without joining, because a held thread would block join().
        if (!finished_changed_.wait_for(lock, time, [this] { return all_finished(); })) return false;
    }
    join();
    return true;
}

void Fleet::join() {
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

}  // namespace kivhost
