#pragma once

// A device's battery rating and the estimator's settings, per device as the
// runner's other settings are: keys of the configuration's "host" object
// ("rated_ah", "rated_minutes", "end_v", "peukert", "runtime_low_s",
// "float_v", "current_signed"), which the command line's options of the same
// names (--rated-ah ...) override with one device only.

#include <json/value.h>

#include "rating.h"

namespace kivhost {

// The host keys' names beside their options'.
struct RatingKey {
    const char* key;     // "rated_ah"
    const char* option;  // "--rated-ah"
};
extern const RatingKey kRatingKeys[7];

// Reads the battery settings of a device whose configuration (its "host"
// object, the overrides applied) is `config`, polling `cells` cells. Throws
// std::runtime_error with one line naming the setting when a key is of the
// wrong kind, when the rating is given in part (--rated-ah, --rated-minutes
// and --end-v go together; --peukert and --runtime-low-s need them), or when
// battery_estimator::check refuses it. No rating at all is not an error: the
// estimator then gives the state alone.
battery_estimator::Settings read_battery_settings(const Json::Value& config, int cells);

}  // namespace kivhost
