/*
 * Builds a Scenario from JSON. The top-level keys set the address range and line rate, a "cell"
 * object gives the settings every cell starts from, "overrides" replace keys for chosen addresses,
 * and an optional "tc" object adds one more module. Key names are checked against per-kind lists
 * before values are read, and each value is range-checked as its module is built, with errors
 * naming the JSON path. Triggers decide, request by request, whether a fault applies, and
 * values_in_round adds the per-round changes to a module's starting values.
 */
#include "scenario.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>

#include <json/json.h>

#include "one_line_errors.h"

#include "balancer/register_map.h"

namespace cellchain {

namespace {

// Register names as they appear in a scenario, per kind of module, in
// register order.
using RegisterNames = std::array<const char*, kModuleRegisters>;
// Index i of each name list is register i of values, defaults and per_round, so this order fixes
// which JSON key sets which register.
constexpr RegisterNames kCellRegisterNames = {"voltage_mv", "temperature", "resistance"};
constexpr RegisterNames kTcRegisterNames = {"current", "ambient_temp1", "ambient_temp2"};

constexpr RegisterValues kCellDefaults = {3300, 250, 500};  // 3.3 V, 25.0 degC
constexpr RegisterValues kTcDefaults = {0, 250, 250};

// A register carries 16 bits; negative values go out in two's complement.
constexpr int64_t kRegisterMin = -32768;
// The range accepts both the signed and the unsigned reading of a 16-bit register, so -1 and 65535
// are both valid.
constexpr int64_t kRegisterMax = 65535;

constexpr int kMaxCellModules = 240;  // as many as the driver polls
constexpr int kMaxDelayMs = 60'000;
constexpr int kMinBaud = 300;
constexpr int kMaxBaud = 4'000'000;

// Keys every module takes besides its register values.
const char* const kCommonModuleKeys[] = {"changes",    "silent",           "answers",
                                         "bad_crc",    "wrong_echo",       "wrong_echo_value",
                                         "exception",  "exception_code",   "delay_ms",
                                         "late",       "doubled",          "baud"};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw ScenarioError(where + ": " + what);
}

void only_keys(const Json::Value& object, const std::string& where,
               const std::vector<std::string>& allowed) {
    // This also serves as the object check for every section, so a list or a number where an
    // object belongs fails here.
    if (!object.isObject()) fail(where, "must be an object");
    for (const auto& key : object.getMemberNames()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            fail(where + "/" + key, "unknown key");
        }
    }
}

int64_t integer(const Json::Value& v, const std::string& where, int64_t min, int64_t max) {
    if (!v.isInt64()) fail(where, "must be an integer");
    const int64_t n = v.asInt64();
    if (n < min || n > max) {
        fail(where, "must be from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return n;
}

int small_int(const Json::Value& v, const std::string& where, int min, int max) {
    return static_cast<int>(integer(v, where, min, max));
}

Trigger parse_trigger(const Json::Value& v, const std::string& where) {
    // true and false map to the always and never presets. Any other form starts from always, so an
    // empty object fires on every request.
    if (v.isBool()) return v.asBool() ? Trigger::always() : Trigger::never();
    Trigger t = Trigger::always();
    if (v.isString()) {
        t.pattern = v.asString();
    } else {
        only_keys(v, where,
                  {"every", "first", "pattern", "chance", "seed", "from_round", "until_round"});
        if (v.isMember("every")) t.every = integer(v["every"], where + "/every", 1, kLastRound);
        if (v.isMember("first")) t.first = integer(v["first"], where + "/first", 0, kLastRound);
        if (v.isMember("pattern")) {
            if (!v["pattern"].isString()) fail(where + "/pattern", "must be a text of 0 and 1");
            t.pattern = v["pattern"].asString();
        }
        if (v.isMember("chance")) {
            const Json::Value& c = v["chance"];
            if (!c.isNumeric() || c.asDouble() < 0.0 || c.asDouble() > 1.0) {
                fail(where + "/chance", "must be a number from 0 to 1");
            }
            t.chance = c.asDouble();
        }
        if (v.isMember("seed")) {
            t.seed = static_cast<uint32_t>(integer(v["seed"], where + "/seed", 0, UINT32_MAX));
        }
        if (v.isMember("from_round")) {
            t.from_round = integer(v["from_round"], where + "/from_round", 0, kLastRound);
        }
        if (v.isMember("until_round")) {
            t.until_round = integer(v["until_round"], where + "/until_round", 0, kLastRound);
        }
    }
    if (v.isString() || v.isMember("pattern")) {
        // A pattern such as "101" fires on requests 1 and 3, then repeats from request 4.
        if (t.pattern.empty() || t.pattern.find_first_not_of("01") != std::string::npos) {
            fail(where, "a pattern must be a non-empty text of 0 and 1");
        }
    }
    return t;
}

std::vector<std::string> module_keys(const RegisterNames& names,
                                     std::initializer_list<const char*> more) {
    // The common keys come first, then this kind's register names, then kind-specific extras such
    // as "absent" for cells or "addr" for the tc.
    std::vector<std::string> keys(std::begin(kCommonModuleKeys), std::end(kCommonModuleKeys));
    keys.insert(keys.end(), names.begin(), names.end());
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

Change parse_change(const Json::Value& v, const std::string& where, const RegisterNames& names) {
    std::vector<std::string> keys{"from_round", "until_round"};
    keys.insert(keys.end(), names.begin(), names.end());
    only_keys(v, where, keys);
    Change c;
    if (v.isMember("from_round")) {
        // Rounds start at 1. The lower bound for until_round is the from_round already read, so
        // until_round is never below from_round.
        c.from_round = integer(v["from_round"], where + "/from_round", 1, kLastRound);
    }
    if (v.isMember("until_round")) {
        c.until_round = integer(v["until_round"], where + "/until_round", c.from_round, kLastRound);
    }
    for (int i = 0; i < kModuleRegisters; ++i) {
        if (v.isMember(names[i])) {
            // A step may be as large as a whole register in either direction.
            c.per_round[i] = integer(v[names[i]], where + "/" + names[i], -kRegisterMax, kRegisterMax);
        }
    }
    return c;
}

// Builds one module from its merged settings. Keys were checked by the caller.
Module parse_module(const Json::Value& v, const std::string& where, const RegisterNames& names,
                    const RegisterValues& defaults) {
    Module m;
    m.values = defaults;
    for (int i = 0; i < kModuleRegisters; ++i) {
        if (v.isMember(names[i])) {
            m.values[i] = integer(v[names[i]], where + "/" + names[i], kRegisterMin, kRegisterMax);
        }
    }
    if (v.isMember("changes")) {
        const Json::Value& list = v["changes"];
        if (!list.isArray()) fail(where + "/changes", "must be a list");
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            m.changes.push_back(
                parse_change(list[i], where + "/changes/" + std::to_string(i), names));
        }
    }
    const std::pair<const char*, Trigger*> triggers[] = {{"silent", &m.silent},
                                                         {"answers", &m.answers},
                                                         {"bad_crc", &m.bad_crc},
                                                         {"wrong_echo", &m.wrong_echo},
                                                         {"exception", &m.exception},
                                                         {"late", &m.late}};
    for (const auto& [key, trigger] : triggers) {
        // A missing key keeps the Module default: silent, bad_crc, wrong_echo and exception never
        // fire, while answers and late always do.
        if (v.isMember(key)) *trigger = parse_trigger(v[key], where + "/" + key);
    }
    if (v.isMember("wrong_echo_value")) {
        m.wrong_echo_value = small_int(v["wrong_echo_value"], where + "/wrong_echo_value", 0, 0xFFFF);
    }
    if (v.isMember("exception_code")) {
        m.exception_code = small_int(v["exception_code"], where + "/exception_code", 1, 255);
    }
    if (v.isMember("delay_ms")) {
        m.delay_ms = small_int(v["delay_ms"], where + "/delay_ms", 0, kMaxDelayMs);
    }
    if (v.isMember("doubled")) {
        const Json::Value& d = v["doubled"];
        const std::string at = where + "/doubled";
        if (d.isBool()) {
            // true copies the values as set above, before any change, and false leaves doubled
            // unset. An object starts from the same copy and replaces only the registers it names.
            if (d.asBool()) m.doubled = m.values;
        } else {
            only_keys(d, at, std::vector<std::string>(names.begin(), names.end()));
            RegisterValues second = m.values;
            for (int i = 0; i < kModuleRegisters; ++i) {
                if (d.isMember(names[i])) {
                    second[i] = integer(d[names[i]], at + "/" + names[i], kRegisterMin, kRegisterMax);
                }
            }
            m.doubled = second;
        }
    }
    if (v.isMember("baud")) m.baud = small_int(v["baud"], where + "/baud", kMinBaud, kMaxBaud);
    // Only the cell key list contains this key; the tc key list rejects it before this runs.
    if (v.isMember("absent")) {
        if (!v["absent"].isBool()) fail(where + "/absent", "must be true or false");
        m.absent = v["absent"].asBool();
    }
    return m;
}

std::vector<int> override_addresses(const Json::Value& v, const std::string& where,
                                    const Scenario& s) {
    // Each address must lie within the configured cells: with start_addr 5 and 3 cells, only 5 to
    // 7 are accepted.
    const int last = s.start_addr + s.cells - 1;
    std::vector<int> out;
    auto take = [&](const Json::Value& a, const std::string& w) {
        out.push_back(small_int(a, w, s.start_addr, last));
    };
    if (v.isArray()) {
        if (v.empty()) fail(where, "must name at least one address");
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) take(v[i], where + "/" + std::to_string(i));
    } else {
        take(v, where);
    }
    return out;
}

}  // namespace

Trigger Trigger::always() {
    Trigger t;
    t.enabled = true;
    return t;
}

Trigger Trigger::never() { return Trigger{}; }

bool Trigger::fires(uint64_t nth_request, int64_t round) {
    bool draw = true;
    if (chance) {
        // The generator is seeded on the first draw, so a seed assigned after construction, as
        // parse_trigger does, still takes effect.
        if (!seeded_) {
            rng_.seed(seed);
            seeded_ = true;
        }
        // Compared on the generator's own 32-bit output so the sequence is the
        // same with every standard library.
        draw = static_cast<double>(rng_()) < *chance * 4294967296.0;
    }
    if (!enabled) return false;
    // every 3 passes requests 3, 6, 9; first 2 passes requests 1 and 2 only; the pattern index is
    // 0 for request 1.
    if (every && nth_request % *every != 0) return false;
    if (first && nth_request > *first) return false;
    if (!pattern.empty() && pattern[(nth_request - 1) % pattern.size()] != '1') return false;
    if (round < from_round || round > until_round) return false;
    return draw;
}

RegisterValues values_in_round(const Module& module, int64_t round) {
    RegisterValues v = module.values;
    for (const Change& c : module.changes) {
        // Each change counts the rounds it has covered so far, capped at its until_round. For a
        // change from round 2 until round 5 at -10 per round: round 1 adds nothing, round 4 adds
        // -30, and round 9 adds -40.
        const int64_t last = std::min(round, c.until_round);
        if (last < c.from_round) continue;
        const int64_t rounds = last - c.from_round + 1;
        for (int i = 0; i < kModuleRegisters; ++i) v[i] += c.per_round[i] * rounds;
    }
    return v;
}

Scenario parse_scenario(const std::string& json_text) {
    Json::CharReaderBuilder builder;
    // Duplicate keys and text after the JSON value are both errors.
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    Json::Value root;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(json_text.data(), json_text.data() + json_text.size(), &root, &errors)) {
        throw ScenarioError("not valid JSON: " + cli_common::json_errors_line(errors));
    }
    only_keys(root, "scenario", {"start_addr", "cells", "wire_baud", "cell", "overrides", "tc"});

    Scenario s;
    if (root.isMember("cells")) s.cells = small_int(root["cells"], "cells", 1, kMaxCellModules);
    if (root.isMember("start_addr")) {
        s.start_addr = small_int(root["start_addr"], "start_addr", 1, regmap::kMaxSlaveAddress);
    }
    // This is checked after both values are read, since either one can push the last address out
    // of range; start_addr 240 with 12 cells puts the last module at 251.
    if (s.start_addr + s.cells - 1 > regmap::kMaxSlaveAddress) {
        fail("cells", "the last module's address would be above " +
                          std::to_string(regmap::kMaxSlaveAddress));
    }
    if (root.isMember("wire_baud")) {
        s.wire_baud = small_int(root["wire_baud"], "wire_baud", 0, kMaxBaud);
        // 0 means answers go out at once; any other rate must be at least kMinBaud, so 100 is
        // rejected.
        if (s.wire_baud != 0 && s.wire_baud < kMinBaud) {
            fail("wire_baud", "must be 0 or from " + std::to_string(kMinBaud));
        }
    }

    const std::vector<std::string> cell_keys = module_keys(kCellRegisterNames, {"absent"});
    Json::Value defaults(Json::objectValue);
    if (root.isMember("cell")) {
        defaults = root["cell"];
        only_keys(defaults, "cell", cell_keys);
    }
    // Each cell gets its own copy of the defaults, so an override for one address never touches
    // another.
    std::vector<Json::Value> merged(s.cells, defaults);
    if (root.isMember("overrides")) {
        const Json::Value& list = root["overrides"];
        if (!list.isArray()) fail("overrides", "must be a list");
        std::vector<std::string> override_keys = cell_keys;
        override_keys.push_back("addr");
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            const std::string where = "overrides/" + std::to_string(i);
            const Json::Value& o = list[i];
            only_keys(o, where, override_keys);
            if (!o.isMember("addr")) fail(where + "/addr", "is missing");
            for (int address : override_addresses(o["addr"], where + "/addr", s)) {
                Json::Value& target = merged[address - s.start_addr];
                for (const auto& key : o.getMemberNames()) {
                    // Keys are replaced whole, not merged: an override's "silent" object replaces
                    // the default trigger entirely. Overrides apply in list order, so a later one
                    // wins for an address named twice.
                    if (key != "addr") target[key] = o[key];
                }
            }
        }
    }
    for (int i = 0; i < s.cells; ++i) {
        const int address = s.start_addr + i;
        // Values are checked only here, per cell, so a bad value in "cell" is reported at the
        // first cell that uses it, under that cell's address.
        Module m = parse_module(merged[i], "cell " + std::to_string(address), kCellRegisterNames,
                                kCellDefaults);
        m.address = address;
        m.first_register = regmap::kCellFirstRegister;
        m.accepts_test = true;
        s.cell_modules.push_back(std::move(m));
    }

    if (root.isMember("tc")) {
        const Json::Value& tc = root["tc"];
        only_keys(tc, "tc", module_keys(kTcRegisterNames, {"addr", "registers_from"}));
        if (!tc.isMember("addr")) fail("tc/addr", "is missing");
        const int address = small_int(tc["addr"], "tc/addr", 1, regmap::kMaxSlaveAddress);
        // The tc may take the address of an absent cell, but not the address of a present one.
        if (address >= s.start_addr && address < s.start_addr + s.cells &&
            !s.cell_modules[address - s.start_addr].absent) {
            fail("tc/addr", "is the address of a cell module");
        }
        Module m = parse_module(tc, "tc", kTcRegisterNames, kTcDefaults);
        m.address = address;
        m.first_register = regmap::kTcFirstRegister;
        if (tc.isMember("registers_from")) {
            // registers_from may go down to 0 but not above first_register, which lets reads start
            // below the three registers.
            m.lowest_register = small_int(tc["registers_from"], "tc/registers_from", 0, m.first_register);
        }
        s.tc_module = std::move(m);
    }
    return s;
}

Scenario load_scenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return parse_scenario(text.str());
    } catch (const ScenarioError& e) {
        throw ScenarioError(path + ": " + e.what());
    }
}

}  // namespace cellchain
