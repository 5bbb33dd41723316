#pragma once

// The commissioning scan of a module chain: every address of a range asked
// as the driver asks a cell module and as it asks the current/temperature
// module; then what the answers say about the wiring. Knows nothing of the
// line: an exchange is a function given the time-out to wait, and time comes
// from a clock it is given, so the tests scan the simulated chain in the same
// process without waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "line/bus.h"

namespace cellchain_scan {

namespace rtu = kiv::rtu;
using Exchange = kivhost::Exchange;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// Asks one request, waiting up to the time-out for its answer to start.
using Ask = std::function<Exchange(const rtu::Request&, milliseconds timeout)>;

constexpr int kFirstAddress = 1;    // the first unicast slave address
constexpr int kLastAddress = 247;   // the last one
constexpr int kTries = 3;           // an address whose answers arrive damaged is asked this often
// A cell further than this from the median of the cells is implausible.
constexpr double kImplausibleShare = 0.20;

// Once this many exchanges have been answered, the time-out is shortened to
// kTimeoutPerAnswer times the longest of them, but never below the floor
// (Settings::shortest_timeout: the exchange's wire time and a margin).
constexpr int kAnswersToLearn = 3;
constexpr int kTimeoutPerAnswer = 2;

enum class Kind { kCell, kTc };

// Which read made a module what it is. A device whose registers start at 0
// answers the cell read (registers 1 to 3) as well as its own: a cell read of
// 0 V beside an answered current/temperature read is that module.
enum class Decided {
    kCellRead,          // only the cell read answered
    kCellReadOverTc,    // both answered; the voltage is not 0, so a cell
    kTcRead,            // only the current/temperature read answered
    kTcReadOverZeroVolts,  // both answered; the cell read's 0 V is no cell
};
// "cell read", "cell read over tc read", "tc read", "tc read over 0 V cell read"
const char* decided_name(Decided d);

// An address that answered with its registers.
struct Module {
    int address = 0;
    Kind kind = Kind::kCell;
    std::vector<uint16_t> registers;  // the three registers of its kind's read
    int damaged_before = 0;           // damaged answers before the good one
    Decided decided_by = Decided::kCellRead;
};

// An address whose answers arrived damaged on every try.
struct Damaged {
    int address = 0;
    Kind asked = Kind::kCell;  // the read that drew them
    int tries = 0;
    rtu::Outcome outcome = rtu::Outcome::kBadCrc;  // of the last try
    std::string detail;                            // likewise
    rtu::Frame bytes;                              // what arrived on the last try
    // The bytes start with the address asked: two modules set to it,
    // answering at once. Otherwise the bytes are not a frame from it at
    // all: most likely a module at another rate.
    bool two_modules() const { return !bytes.empty() && bytes[0] == (address & 0xFF); }
};

// An address that refused both reads with a Modbus exception: a module is
// there, but it is neither kind.
struct Refusing {
    int address = 0;
    int exception = 0;  // the code of the last refusal
};

struct Settings {
    int from = kFirstAddress;
    int to = kLastAddress;
    // The time-out the scan starts with, and its longest. No default: it
    // follows from the line's speed, which only the caller knows.
    milliseconds timeout{0};
    // 0: the time-out stays as given. Else the time-out learned from the
    // answers (kTimeoutPerAnswer) is never shorter than this.
    milliseconds shortest_timeout{0};
    std::function<Clock::time_point()> now = &Clock::now;
};

// Where the scan is, for a progress line.
struct Progress {
    int address = 0;    // asked now
    int done = 0;       // addresses finished
    int total = 0;
    int cells = 0, tc = 0;  // found so far
    std::chrono::milliseconds left{0};  // at the pace so far
};

struct Scan {
    Settings settings;
    std::vector<Module> modules;   // in address order, both kinds
    std::vector<Damaged> damaged;
    std::vector<Refusing> refusing;
    std::optional<std::string> line_lost;  // the port failed: why; the scan stopped there
    milliseconds took{0};
    milliseconds longest_answer{0};  // the slowest answered exchange
    milliseconds timeout{0};         // the time-out at the end: Settings::timeout, or learned
    // Addresses inside the run of cells where nothing answered at a learned
    // time-out: asked again at Settings::timeout.
    std::vector<int> asked_again;
};

// Asks every address from settings.from to settings.to the cell read (3
// registers from register 1) and the current/temperature module's read (3
// from register 3), except where the cell read's answers arrive damaged on
// every try. A read whose answer arrives damaged is asked again, kTries times
// in all. With a shortest_timeout, the time-out shortens as answers come in
// (kTimeoutPerAnswer); silent addresses inside the run of cells are then
// asked again at settings.timeout before the scan ends.
Scan scan(const Settings& settings, const Ask& ask,
          const std::function<void(const Progress&)>& progress = {});

// The readings of a cell module, in SI units, as the record view converts them.
struct CellReading {
    double volts = 0.0;
    double celsius = 0.0;   // the value dump's reading: bit 15 the sign
    double resistance = 0.0;  // raw / 1000, unit not stated by the modules
};
CellReading cell_reading(const Module& m);

struct TcReading {
    double amperes = 0.0;
    double ambient1_celsius = 0.0, ambient2_celsius = 0.0;
};
TcReading tc_reading(const Module& m);

// A cell whose voltage cannot be that of a connected cell.
struct Implausible {
    int address = 0;
    double volts = 0.0;
    std::string why;  // "0 V: no cell connected?" or "34 % below the median 3.300 V"
};

// What the driver should be set to, and what looks wrong.
struct Findings {
    std::vector<int> cells;     // addresses of the cell modules that answered
    std::vector<int> tc;        // addresses of current/temperature modules
    // The run of cells: from the first to the last cell that answered.
    int first = 0, last = 0;    // 0 when no cell answered
    std::vector<int> gaps;      // addresses inside the run where nothing answered
    std::vector<int> damaged_in_run;  // addresses inside the run with damaged answers
    std::vector<int> tc_in_run;       // current/temperature modules inside the run
    double median_volts = 0.0;
    std::vector<Implausible> implausible;
    // The configuration: start_addr and number span the run (gaps and damaged
    // addresses included, since the driver polls a range); tc_addr the first
    // current/temperature module outside it, or 0.
    int start_addr = 0, number = 0, tc_addr = 0;
    bool anything = false;      // some address answered, even if damaged
};
Findings find(const Scan& scan);

// What a configuration says of the chain and where it disagrees with the scan.
struct Disagreement {
    std::string key;   // "start_addr", "number", "tc_addr", or "address N"
    std::string configured, found;
    std::string text;  // one line
};

struct ConfigCheck {
    std::string file;
    int start_addr = 0, number = 0, tc_addr = 0;  // as configured (read as the driver reads them)
    std::vector<Disagreement> disagreements;
};

// Compares the device configuration `config` (the JSON object a device
// receives) with the scan. The pass is bounded as the driver bounds it.
ConfigCheck check_config(const Json::Value& config, const std::string& file, const Scan& scan,
                         const Findings& findings);

}  // namespace cellchain_scan
