/*
 * Turns each host callback for one device into an event on the shared emitter. Publication also
 * closes the current round through the round tracker, and threshold checks pass through the alarm
 * book, which adds an Alarm event only when it reports a change. When a history path is set, the
 * constructor builds a HistoryFiles store whose notices go out on the same emitter, and finish
 * flushes that store. Without a history path, save_history only reports the record's length.
 */
#include "services/host_services.h"

#include <cstdio>

namespace kivhost {

HostServices::HostServices(Emitter& events, RoundTracker& rounds, HostServicesSettings settings)
    : events_(events), rounds_(rounds), alarms_(std::move(settings.limits)) {
    if (!settings.history_path.empty()) {
        // Without a warn callback in the settings, history warnings become a line on stderr
        // prefixed "kivhost: ".
        WarnLine warn = settings.warn ? std::move(settings.warn) : [](const std::string& line) {
            std::fprintf(stderr, "kivhost: %s\n", line.c_str());
        };
        HistoryOptions options;
        // The lambda captures this and reaches events_, which outlives nothing it needs, since
        // history_ is a member destroyed with this object.
        options.notice = [this](EventBody body) { events_.emit(std::move(body)); };
        // The file factory is called once, here. When it is empty, options.file stays unset and
        // the store opens its own file.
        if (settings.history_file) options.file = settings.history_file();
        options.mono = std::move(settings.mono_clock);
        options.format = std::move(settings.history_format);
        options.sync_every = settings.history_sync_every;
        history_ = std::make_unique<HistoryFiles>(std::move(settings.history_path),
                                                  settings.history_keep_days,
                                                  std::move(settings.clock), std::move(warn),
                                                  std::move(options));
    }
}

HostServices::~HostServices() = default;

void HostServices::send_sp(KivVDevice&, int data_type, const void* data, int length,
                           bool delayed) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    event::Publish e;
    e.type = data_type;
    e.length = length;
    e.delayed = delayed;
    // The record copy stays empty on null data or a non-positive length, but the event still
    // carries the given length. The round is closed after the Publish event in every case, with
    // the raw pointer and length.
    if (bytes != nullptr && length > 0) e.record.assign(bytes, bytes + length);
    events_.emit(std::move(e));
    events_.emit(rounds_.close(bytes, length));
}

void HostServices::save_history(KivVDevice&, const void* data, int length) {
    // Without a store, every call is reported as a History event with an empty path, even one with
    // null data. With a store, null or empty records are dropped, and the length is only cast to
    // size_t after it is known to be positive.
    if (history_ == nullptr) {
        events_.emit(event::History{length, ""});
    } else if (data != nullptr && length > 0) {
        history_->append(data, static_cast<std::size_t>(length));  // tells its own events
    }
}

void HostServices::finish() {
    if (history_ != nullptr) history_->flush();
}

void HostServices::check_threshold(KivVDevice&, const std::string& key, const std::string& name,
                                   float value, int index) {
    events_.emit(event::CheckThreshold{key, name, value, index});
    if (auto change = alarms_.check(key, name, value)) events_.emit(event::Alarm{*change});
}

void HostServices::check_threshold_bool(KivVDevice&, int level, const std::string& id,
                                        const std::string& id2, const std::string& name,
                                        const std::string& name2, bool condition,
                                        uint16_t count) {
    events_.emit(event::CheckThresholdBool{level, id, id2, name, name2, condition, count});
    if (auto change = alarms_.check_bool(level, id, name, condition)) {
        events_.emit(event::Alarm{*change});
    }
}

bool HostServices::batch_check(KivVDevice&, const std::vector<rule_value>& rules) {
    // The stand-in host keeps no batch rules of its own, so none can fire.
    events_.emit(event::BatchCheck{rules.size(), false});
    return false;
}

void HostServices::reset(KivVDevice&) { events_.emit(event::Reset{}); }

void HostServices::open_port(KivVDevice&) { events_.emit(event::OpenPort{}); }

}  // namespace kivhost
