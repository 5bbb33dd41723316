#pragma once

// The event sinks of today: every event as one JSON line, and the human view
// (one line per round, alarm change and control answer).

#include <cstdio>
#include <string>

#include "services/events.h"

namespace kivhost {

// One JSON object per line, flushed at once; see docs/runner.md for the fields.
// Devices on several threads may share one: each line goes out whole.
class JsonLinesSink final : public EventSink {
public:
    explicit JsonLinesSink(std::FILE* out) : out_(out) {}
    void on_event(const Event& event) override;

private:
    std::FILE* out_;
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
