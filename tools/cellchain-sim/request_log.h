#pragma once

// The simulator's request log: one line per request it read and how the
// module answered, in arrival order, and a line for bytes it dropped. Written
// by cellchain-sim (--log), read by soak-check; this is the one definition of
// the format for both. A request line:
//
//   req 12 slave=4 fn=3 reg=1 count=3 round=3: answer 3300 65526 500 (bad crc) (delayed 80 ms)
//   req 5 slave=2 fn=6 reg=12 value=61680 round=1: wrong echo 3855
//   req 6 slave=4 fn=3 reg=1 count=3 round=1: exception 6
//
// that is, the request (its number from 1, slave, function, first register,
// count of a read or value of a write, the round counter after it), then the
// outcome word and its numbers (registers answered, the echoed value, or the
// exception code), then the markers. docs/simulator.md describes it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cellchain::request_log {

// The request part, as `key=value` fields after "req N".
constexpr const char* kRequestTag = "req";
constexpr const char* kSlaveKey = "slave";
constexpr const char* kFunctionKey = "fn";
constexpr const char* kRegisterKey = "reg";
constexpr const char* kCountKey = "count";  // the field of a read
constexpr const char* kValueKey = "value";  // the field of a write (function 6)
constexpr const char* kRoundKey = "round";
// Between the request and the outcome.
constexpr const char* kOutcomeSeparator = ": ";

// After the outcome: the frame's CRC was spoilt on purpose; the module's own
// delay held the answer back (the wire time is not included).
constexpr const char* kBadCrcMarker = "(bad crc)";
// Wiring faults: two modules answered at once, and what arrived is their
// collision; the module answered at another rate than the line's.
constexpr const char* kTwoModulesMarker = "(two modules)";
constexpr const char* kOtherRateMarkerOpen = "(at ";
constexpr const char* kOtherRateMarkerClose = " baud)";
constexpr const char* kDelayedMarkerOpen = "(delayed ";
constexpr const char* kDelayedMarkerClose = " ms)";

// Bytes that made no request: "garbage 2 bytes: ff 00".
constexpr const char* kGarbageTag = "garbage";

struct Entry {
    // What the module did, by the outcome word.
    enum class Kind {
        kAnswer,     // "answer" and the registers read
        kEcho,       // "echo" and the value written
        kWrongEcho,  // "wrong echo" and the value echoed instead
        kSilent,     // "silent": the module sent nothing
        kNoModule,   // "no module" at that address
        kException,  // "exception" and its code
    };

    uint64_t sequence = 0;
    int slave = 0;
    int function = 0;
    int reg = 0;
    int field = 0;  // the count of a read, the value of a write
    int64_t round = 0;
    Kind kind = Kind::kSilent;
    std::vector<uint16_t> registers;  // read registers, or the echoed value
    int exception_code = 0;
    bool bad_crc = false;
    bool two_modules = false;
    int module_baud = 0;  // not 0: the module answered at this rate, not the line's
    int delayed_ms = 0;  // the module's own delay before the answer; 0: none

    // What went out is no frame a master may take, whatever the outcome
    // word says: a spoilt CRC, two modules' collision, or a module heard at
    // another rate than the line's.
    bool damaged() const { return bad_crc || two_modules || module_baud != 0; }
};

const char* kind_word(Entry::Kind kind);
// kCountKey, or kValueKey for a write.
const char* field_key(int function);

// The entry's line, without a line end.
std::string write(const Entry& entry);
// nullopt for a line that is not a request (garbage); throws
// std::runtime_error, naming the line, for a request line it cannot read.
std::optional<Entry> parse(const std::string& line);

std::string garbage_line(const std::vector<uint8_t>& bytes);

}  // namespace cellchain::request_log
