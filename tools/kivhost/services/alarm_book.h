#pragma once

// The host's alarm bookkeeping: a threshold check raises an alarm when its
// value crosses into the alarm state and clears it when it comes back; a check
// that stays on the same side changes nothing.

#include <map>
#include <optional>
#include <string>

#include <json/value.h>

namespace kivhost {

// Bounds of one CheckThreshold key; a missing bound never alarms.
struct Limit {
    std::optional<float> min;
    std::optional<float> max;
};
using AlarmLimits = std::map<std::string, Limit>;  // CheckThreshold key -> bounds

// Reads "limits" of the configuration's "host" object: {"KEY": {"min": N,
// "max": N}, ...}. Throws std::runtime_error naming the key on a value of the
// wrong kind.
AlarmLimits read_alarm_limits(const Json::Value& host);

struct AlarmChange {
    bool raised = false;   // false: cleared
    std::string id;        // CheckThreshold key or CheckThresholdBool signal identifier
    std::string name;
    int level = 0;         // CheckThresholdBool only
    std::optional<float> value;  // CheckThreshold only
    std::string bound;     // "min" or "max" for a limit alarm
    float limit = 0.0f;    // the bound crossed
};

class JsonObject;

// An alarm's "id", "name" and either "value", "bound" and "limit" (a limit
// alarm) or "level" (a condition alarm): the same in the event lines and in
// /api/state.
void put_alarm_fields(JsonObject& object, const AlarmChange& change);

class AlarmBook {
public:
    explicit AlarmBook(AlarmLimits limits = {});

    // CheckThreshold: in alarm while value < min or value > max of the key's
    // limits. Keys without limits never alarm.
    std::optional<AlarmChange> check(const std::string& key, const std::string& name,
                                     float value);

    // CheckThresholdBool: in alarm while condition is true.
    std::optional<AlarmChange> check_bool(int level, const std::string& id,
                                          const std::string& name, bool condition);

    std::size_t active() const { return active_.size(); }

private:
    AlarmLimits limits_;
    std::map<std::string, std::string> active_;  // alarm id -> bound ("" for boolean alarms)
};

}  // namespace kivhost
