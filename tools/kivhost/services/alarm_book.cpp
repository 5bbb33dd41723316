/*
 * Reads the per-key min/max limits from the host object and keeps the host's alarm state. check
 * and check_bool share one map of active ids and report only transitions: a raise when an id
 * enters alarm, a clear when it leaves, and nullopt otherwise. put_alarm_fields writes a change,
 * telling a limit alarm from a condition alarm by whether value is set.
 */
#include "services/alarm_book.h"

#include "host/host_setting.h"
#include "services/json_writer.h"

namespace kivhost {

namespace {

using host_setting::bad;

std::optional<float> bound_of(const Json::Value& limit, const char* bound, const std::string& key) {
    // An absent or null bound stays nullopt and never alarms. A non-numeric one is rejected
    // through bad with the path limits/KEY/min or limits/KEY/max.
    if (!limit.isMember(bound) || limit[bound].isNull()) return std::nullopt;
    if (!limit[bound].isNumeric()) bad("limits/" + key + "/" + bound, "a number");
    return limit[bound].asFloat();
}

}  // namespace

AlarmLimits read_alarm_limits(const Json::Value& host) {
    AlarmLimits out;
    // Without a host object or a "limits" member no key has limits, so check never alarms.
    if (!host.isObject() || !host.isMember("limits") || host["limits"].isNull()) return out;
    const Json::Value& m = host["limits"];
    if (!m.isObject()) bad("limits", "an object");
    for (const auto& key : m.getMemberNames()) {
        const Json::Value& l = m[key];
        if (!l.isObject()) bad("limits/" + key, "an object with \"min\" and/or \"max\"");
        out[key] = Limit{bound_of(l, "min", key), bound_of(l, "max", key)};
    }
    return out;
}

void put_alarm_fields(JsonObject& o, const AlarmChange& c) {
    o.text("id", c.id);
    o.text("name", c.name);
    if (c.value) {
        o.number("value", *c.value);
        o.text("bound", c.bound);
        o.number("limit", c.limit);
    } else {
        o.number("level", c.level);
    }
}

AlarmBook::AlarmBook(AlarmLimits limits) : limits_(std::move(limits)) {}

std::optional<AlarmChange> AlarmBook::check(const std::string& key, const std::string& name,
                                            float value) {
    const auto limit = limits_.find(key);
    if (limit == limits_.end()) return std::nullopt;

    AlarmChange change;
    change.id = key;
    change.name = name;
    change.value = value;
    // The minimum is tested first. With min 10 and max 20, a value of 9 gives bound "min" and
    // limit 10, 25 gives "max" and limit 20, and 15 leaves bound empty.
    if (limit->second.min && value < *limit->second.min) {
        change.bound = "min";
        change.limit = *limit->second.min;
    } else if (limit->second.max && value > *limit->second.max) {
        change.bound = "max";
        change.limit = *limit->second.max;
    }

    const auto was = active_.find(key);
    if (change.bound.empty()) {
        if (was == active_.end()) return std::nullopt;
        // The clear reports the bound that had been crossed: after 9 raised "min", a later 15
        // clears with bound "min" and limit 10.
        change.bound = was->second;
        change.limit = was->second == "min" ? limit->second.min.value_or(0.0f)
                                            : limit->second.max.value_or(0.0f);
        active_.erase(was);
        return change;
    }
    // Going from below the minimum straight above the maximum raises anew.
    if (was != active_.end() && was->second == change.bound) return std::nullopt;
    // The entry is overwritten, not erased, so a jump from "min" to "max" gives one raise and no
    // clear in between.
    active_[key] = change.bound;
    change.raised = true;
    return change;
}

std::optional<AlarmChange> AlarmBook::check_bool(int level, const std::string& id,
                                                 const std::string& name, bool condition) {
    const bool was_active = active_.count(id) != 0;
    // A repeated true or a repeated false matches the recorded state and reports nothing.
    if (condition == was_active) return std::nullopt;
    AlarmChange change;
    change.raised = condition;
    change.id = id;
    change.name = name;
    change.level = level;
    if (condition) {
        // Boolean alarms are stored with an empty bound, so active() counts them together with
        // limit alarms.
        active_[id] = "";
    } else {
        active_.erase(id);
    }
    return change;
}

}  // namespace kivhost
