#pragma once

// What the simulated module chain looks like: the modules, their register
// values, how those values move from round to round, and which faults each
// module shows on which requests. Read from a JSON scenario file; the format
// is described in docs/simulator.md.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace cellchain {

// A scenario that cannot be used; the message names the offending key.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr int kModuleRegisters = 3;  // every module answers for three registers
using RegisterValues = std::array<int64_t, kModuleRegisters>;

constexpr int64_t kLastRound = std::numeric_limits<int64_t>::max();

// Decides, request by request, whether a fault applies. Every condition that
// is set must hold; a trigger with no condition always fires and a default
// one never does.
class Trigger {
public:
    static Trigger always();
    static Trigger never();

    // nth_request: 1 for the module's first request. round: the chain's round
    // counter when the request arrived. Draws from the seeded generator on
    // every call, so whether it fires depends only on the request sequence.
    bool fires(uint64_t nth_request, int64_t round);

    bool enabled = false;
    std::optional<uint64_t> every;   // requests every, 2 x every, ...
    std::optional<uint64_t> first;   // requests 1 .. first
    std::string pattern;             // cycled over the requests, '1' fires
    std::optional<double> chance;    // probability per request
    uint32_t seed = 1;               // of the generator behind chance
    int64_t from_round = 0;
    int64_t until_round = kLastRound;

private:
    std::mt19937 rng_{1};
    bool seeded_ = false;
};

// From round from_round to until_round (both included) the values move by
// per_round at the start of each round.
struct Change {
    int64_t from_round = 2;
    int64_t until_round = kLastRound;
    RegisterValues per_round{};
};

struct Module {
    int address = 0;
    bool absent = false;       // no module at this address: nothing answers
    int first_register = 0;    // the three registers start here
    // The lowest register a read may ask for (none: first_register); those
    // below first_register read 0. A device whose registers start at 0
    // answers reads its module kind never needs.
    std::optional<int> lowest_register;
    bool accepts_test = false; // register 12 takes the test command
    RegisterValues values{};   // as answered before any change applies
    std::vector<Change> changes;

    Trigger silent = Trigger::never();
    Trigger answers = Trigger::always();
    Trigger bad_crc = Trigger::never();
    Trigger wrong_echo = Trigger::never();
    std::optional<int> wrong_echo_value;  // default: the written value inverted
    Trigger exception = Trigger::never();
    int exception_code = 4;               // server device failure
    int delay_ms = 0;                     // extra pause before an answer ...
    Trigger late = Trigger::always();     // ... on the requests this fires on

    // Wiring faults. A second module set to the same address, answering
    // these values (before any change) at the same time as this one.
    std::optional<RegisterValues> doubled;
    // The module's own line speed; 0: the line's. At another rate than the
    // line's its answers arrive as what a receiver at the line's rate makes
    // of them.
    int baud = 0;
};

struct Scenario {
    int start_addr = 1;
    int cells = 12;
    int wire_baud = 0;              // 0: answer at once; else add the wire time at this rate
    std::vector<Module> cell_modules;  // cells, in address order
    std::optional<Module> tc_module;
};

// Parses a scenario from JSON text. Throws ScenarioError.
Scenario parse_scenario(const std::string& json_text);

// Reads and parses a scenario file. Throws ScenarioError.
Scenario load_scenario(const std::string& path);

// The values a module answers in the given round, before they are cut to 16
// bits.
RegisterValues values_in_round(const Module& module, int64_t round);

}  // namespace cellchain
