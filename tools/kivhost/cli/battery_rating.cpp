/*
 * Turns a device configuration's "host" keys into the battery estimator's settings, refusing
 * ill-typed or partial ratings with one line. number_key reads each optional number, and
 * discharge_level_v reads the plug-in's discharge level from "appSetting". read_battery_settings
 * gathers them all, checks that the three rating keys come together and finally defers to
 * battery_estimator::check.
 */
#include "cli/battery_rating.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "device/json_read.h"

namespace kivhost {

// The order matters in two places. read_battery_settings picks entries 0 to 2 to name a missing
// rating key, and battery_setting_given in run_config.cpp walks a flag array in this same order.
const RatingKey kRatingKeys[7] = {
    {"rated_ah", "--rated-ah"},       {"rated_minutes", "--rated-minutes"},
    {"end_v", "--end-v"},             {"peukert", "--peukert"},
    {"runtime_low_s", "--runtime-low-s"}, {"float_v", "--float-v"},
    {"current_signed", "--current-signed"},
};

namespace {

// An absent key gives nullopt. A present key holding a boolean, text or a non-finite number throws
// instead of being treated as absent.
std::optional<double> number_key(const Json::Value& host, const char* key) {
    const Json::Value* v = present_member(host, key);
    if (v == nullptr) return std::nullopt;
    if (!v->isNumeric() || v->isBool()) {
        throw std::runtime_error(std::string("host setting \"") + key + "\" must be a number");
    }
    const double value = v->asDouble();
    if (!std::isfinite(value)) {
        throw std::runtime_error(std::string("host setting \"") + key + "\" must be a finite number");
    }
    return value;
}

// The plug-in's own discharge level ("appSetting"/"discharge_v"), read as it
// reads it; 0 (detection off) when absent.
float discharge_level_v(const Json::Value& config) {
    const Json::Value* app = present_member(config, "appSetting");
    const Json::Value* v = app == nullptr ? nullptr : present_member(*app, "discharge_v");
    const auto text = v == nullptr ? std::nullopt : scalar_text(*v);
    return text ? atof_single(*text) : 0.0f;
}

}  // namespace

battery_estimator::Settings read_battery_settings(const Json::Value& config, int cells) {
    const Json::Value* found = present_member(config, "host");
    // An absent "host" is read as an empty object, so every key then reads as absent.
    const Json::Value host = found != nullptr ? *found : Json::Value(Json::objectValue);
    battery_estimator::Settings s;
    battery_estimator::Rating& r = s.rating;
    r.rated_ah = number_key(host, "rated_ah");
    r.rated_minutes = number_key(host, "rated_minutes");
    r.end_v = number_key(host, "end_v");
    const auto peukert = number_key(host, "peukert");
    const auto runtime_low_s = number_key(host, "runtime_low_s");
    // Peukert and runtime_low_s replace Rating's defaults only when given. They are also kept
    // aside for the check below that they need a rating.
    if (peukert) r.peukert = *peukert;
    if (runtime_low_s) r.runtime_low_s = *runtime_low_s;
    if (const auto float_v = number_key(host, "float_v")) s.float_v = static_cast<float>(*float_v);
    if (const Json::Value* v = present_member(host, "current_signed")) {
        if (!v->isBool()) throw std::runtime_error("host setting \"current_signed\" must be true or false");
        s.current_signed = v->asBool();
    }
    s.cells = cells;
    s.discharge_v = discharge_level_v(config);

    // The rating is all or nothing. With rated_ah and end_v but no rated_minutes, given is 2 and
    // the message names --rated-minutes.
    const int given = (r.rated_ah ? 1 : 0) + (r.rated_minutes ? 1 : 0) + (r.end_v ? 1 : 0);
    if (given != 0 && given != 3) {
        const RatingKey& missing = !r.rated_ah ? kRatingKeys[0] : !r.rated_minutes ? kRatingKeys[1] : kRatingKeys[2];
        throw std::runtime_error(std::string("--rated-ah, --rated-minutes and --end-v go together: ") +
                                 missing.option + " (host \"" + missing.key + "\") is missing");
    }
    // With no rating at all, the rating's tuning keys have nothing to apply to, so they are
    // refused too.
    if (given == 0 && (peukert || runtime_low_s)) {
        throw std::runtime_error(std::string(peukert ? "--peukert" : "--runtime-low-s") +
                                 " needs the rating: --rated-ah, --rated-minutes and --end-v");
    }
    if (const auto wrong = battery_estimator::check(s)) throw std::runtime_error(*wrong);
    return s;
}

}  // namespace kivhost
