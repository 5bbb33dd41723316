#pragma once

// The event sinks of today: every event as one JSON line, and the human view
// (one line per round, alarm change and control answer).

#include <cstdio>

#include "events.h"

namespace kivhost {

// One JSON object per line, flushed at once; see docs/runner.md for the fields.
class JsonLinesSink final : public EventSink {
public:
    explicit JsonLinesSink(std::FILE* out) : out_(out) {}
    void on_event(const Event& event) override;

private:
    std::FILE* out_;
};

class ConsoleSink final : public EventSink {
public:
    explicit ConsoleSink(std::FILE* out) : out_(out) {}
    void on_event(const Event& event) override;

private:
    void show(const std::string& line);

    std::FILE* out_;
    float last_group_voltage_ = 0.0f;  // V, of the last published round
};

}  // namespace kivhost
