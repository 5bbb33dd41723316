#pragma once

// The event sinks of today: every event as one JSON line, and the human view
// (one line per round, alarm change and control answer).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "services/events.h"

namespace kivhost {

class JsonObject;

// A replaced port guard's fields ("port", "dead_pid", "pid": null when none
// could be started), as the event and /api/state both give them.
void put_guard_fields(JsonObject& object, const GuardReplaced& guard);

// One JSON object per line, written at once; see docs/runner.md for the
// fields. Devices on several threads may share one: each line goes out whole
// or not at all (a line cut short in a file is cut back out; in a pipe the
// next line starts on a line of its own). Each line that cannot be written
// is counted for its device, and told on standard error once a run of
// failures.
class JsonLinesSink final : public EventSink {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // warn: where a run of failures is told; empty: standard error.
    explicit JsonLinesSink(std::FILE* out, std::function<void(const std::string&)> warn = {});
    void on_event(const Event& event) override;

    // Writes the event only as far as it can before deadline, never waiting
    // past it (for a stop that cannot wait on its output); true when written.
    bool emit_before(const Event& event, Deadline deadline);

    // The events of device data_id that could not be written.
    uint64_t write_errors(uint32_t data_id) const;

private:
    bool write_line(const std::string& line, const Deadline* deadline);
    void count_error(const Event& event, const std::string& reason);

    std::FILE* out_;
    int fd_ = -1;
    bool seekable_ = false;
    bool torn_ = false;  // a pipe was left a part of a line
    bool failing_ = false;
    std::function<void(const std::string&)> warn_;
    std::timed_mutex mutex_;
    mutable std::mutex errors_mutex_;
    std::map<uint32_t, uint64_t> errors_;
};

// One a device: it remembers the device's last group voltage. With several
// devices each line starts with `prefix` (the data id), so they can share the
// stream.
class ConsoleSink final : public EventSink {
public:
    explicit ConsoleSink(std::FILE* out, std::string prefix = "")
        : out_(out), prefix_(std::move(prefix)) {}
    void on_event(const Event& event) override;

private:
    void show(const std::string& line);

    std::FILE* out_;
    std::string prefix_;
    float last_group_voltage_ = 0.0f;  // V, of the last published round
};

}  // namespace kivhost
