#pragma once

// Keeps a device's NUT definition file (--nut-file) in step with its battery
// estimate: written after every record, and between records as soon as the
// readings stop or start being current (the line goes down or comes back, the
// modules go silent, no record comes); while they are not, the file is
// retired (NUT sees its driver gone), so NUT never shows a state the runner
// cannot see. A write that fails is never fatal: the first of a run of
// failures is a "nut_file_error" event and one line, the first success after
// it a "nut_file_written" event and one line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "services/clocks.h"
#include "services/events.h"
#include "web/live_state.h"

namespace kivhost {

class NutFeed final : public EventSink {
public:
    using Notice = std::function<void(EventBody)>;              // an event of the device
    using WarnLine = std::function<void(const std::string&)>;  // one line for a person

    // Between records, whether the readings are current is looked at no
    // more often than this.
    static constexpr std::chrono::milliseconds kCheckEvery{1000};

    // Reads the device's state from `live`, which must be added to the
    // device's events before this feed (it has taken each event first).
    // `notice` may emit into the same events: the feed ignores its own.
    NutFeed(std::string path, const LiveStateSink& live, LiveStateSink::Clocks clocks,
            Notice notice, WarnLine warn);
    // Retires the file (retire()).
    ~NutFeed() override;
    NutFeed(const NutFeed&) = delete;
    NutFeed& operator=(const NutFeed&) = delete;

    void on_event(const Event& event) override;

    // The run stops: the file is retired (services/nut_file.h) and written no
    // more. Called again, does nothing.
    void retire();

    const std::string& path() const { return path_; }

private:
    bool stale_at(const Instant& now) const;
    void write(const Instant& now, bool stale);

    std::string path_;
    const LiveStateSink& live_;
    LiveStateSink::Clocks clocks_;
    Notice notice_;
    WarnLine warn_;
    std::optional<bool> written_stale_;  // the last file written: its readings' staleness
    std::optional<Instant> last_check_;
    long failed_writes_ = 0;  // in the present run of failures
    bool retired_ = false;
};

}  // namespace kivhost
