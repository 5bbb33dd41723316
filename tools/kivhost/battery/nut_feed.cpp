/*
 * Writes a device's NUT file from the live state, after LiveStateSink has taken each event. Each
 * Round writes at once. Other events re-check staleness at most once per kCheckEvery, though line
 * up and line down always re-check, and write only when the staleness differs from the last
 * successful write. write counts failures so only the first of a run and the first recovery are
 * reported. retire ends writing once and for all.
 */
#include "battery/nut_feed.h"

#include <utility>
#include <variant>

#include "battery/battery_sample.h"
#include "services/nut_file.h"
#include "web/cell_stats.h"
#include "web/device_status.h"

namespace kivhost {

NutFeed::NutFeed(std::string path, const LiveStateSink& live, LiveStateSink::Clocks clocks,
                 Notice notice, WarnLine warn)
    : path_(std::move(path)),
      live_(live),
      clocks_(std::move(clocks)),
      notice_(std::move(notice)),
      warn_(std::move(warn)) {}

NutFeed::~NutFeed() { retire(); }

void NutFeed::retire() {
    // exchange makes a second retire, such as the destructor's after an explicit call, do nothing.
    if (std::exchange(retired_, true)) return;
    retire_nut_file(path_);
}

// Not current: the device is not polling (line down, no module answering, no
// record for the stale rule's wait, no record yet), or its last record holds
// no cell's reading.
bool NutFeed::stale_at(const Instant& now) const {
    const DeviceState& s = live_.state();
    if (device_status(s, now).state != Condition::kPolling) return true;
    return cell_stats(s).count == 0;
}

void NutFeed::on_event(const Event& e) {
    // The feed ignores its own notices, so emitting them into the same events cannot trigger
    // another write.
    if (retired_ || std::holds_alternative<event::NutFileError>(e.body) ||
        std::holds_alternative<event::NutFileWritten>(e.body)) {
        return;
    }
    const Instant now = clocks_();
    if (std::holds_alternative<event::Round>(e.body)) {
        write(now, stale_at(now));
        return;
    }
    const bool line_event = std::holds_alternative<event::LineDown>(e.body) ||
                            std::holds_alternative<event::LineUp>(e.body);
    // For example, an event 0.4 s after the last check is dropped unless it is a line event.
    if (!line_event && last_check_ && now.since(*last_check_) < kCheckEvery) return;
    last_check_ = now;
    const bool stale = stale_at(now);
    // written_stale_ is empty until a write succeeds, so the first check always writes, and after
    // a failure a later check tries again.
    if (!written_stale_ || *written_stale_ != stale) write(now, stale);
}

void NutFeed::write(const Instant& now, bool stale) {
    // Setting the check time here lets a round's write restart the throttle.
    last_check_ = now;
    const DeviceState& s = live_.state();
    NutReadings r;
    if (s.battery.estimate) r.estimate = &*s.battery.estimate;
    // A group voltage is given only when some cell is reading now.
    if (s.has_record && cell_stats(s).count > 0) r.group_v = s.group_volts;
    r.current_a = string_current_a(s);
    r.temperature_c = string_temperature_c(s);
    r.runtime_low_s = s.info.battery.rating.runtime_low_s;
    r.stale = stale;
    r.device_name = "data id " + std::to_string(s.info.data_id);

    // Stale readings retire the file: NUT then sees the driver gone.
    if (const auto failure = publish_nut_file(path_, r)) {
        // Post-increment: only the first failure of a run is announced.
        if (failed_writes_++ == 0) {
            notice_(event::NutFileError{path_, *failure});
            warn_("NUT file " + path_ + ": " + *failure +
                  "; NUT is not told the battery's state until it can be (tried again with each "
                  "record)");
        }
        return;
    }
    // Recorded only on success, so on_event keeps comparing against what the file actually holds.
    written_stale_ = stale;
    if (failed_writes_ > 0) {
        notice_(event::NutFileWritten{path_, failed_writes_});
        warn_("NUT file " + path_ + " written again after " + std::to_string(failed_writes_) +
              " failed writes");
        failed_writes_ = 0;
    }
}

}  // namespace kivhost
