/*
 * Walks the address range, asking each address a cell read and then a current/temperature read,
 * and classifies it as a cell module, a tc module, damaged, refusing or silent. Scanner holds the
 * state shared across addresses: the Scan it appends to and the time-out in force, which it
 * shortens once enough answers show how fast modules reply. After the sweep, scan() takes a first
 * look with find() and asks again, at the full time-out, the silent addresses inside the cell run
 * that were asked with a shortened one. find() turns a Scan into the run, gaps, tc address and
 * implausible voltages, and check_config compares a configuration's chain settings with those
 * findings.
 */
#include "scan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "balancer/pass_bounds.h"
#include "balancer/record_view.h"
#include "balancer/register_map.h"
#include "balancer_view/chain_settings.h"

namespace cellchain_scan {

namespace {

using rtu::Outcome;

// These outcomes mean bytes came back but could not be used; they are retried, while a time-out,
// an exception or an answer ends the tries at once.
bool is_damaged(Outcome o) {
    return o == Outcome::kBadCrc || o == Outcome::kMalformed || o == Outcome::kOtherSlave;
}

// add_module and address() rebuild this same request to decode an answer's registers against it.
rtu::Request read_of(int address, Kind kind) {
    return kind == Kind::kCell
               ? rtu::read_registers(address, regmap::kCellFirstRegister, regmap::kCellRegisterCount)
               : rtu::read_registers(address, regmap::kTcFirstRegister, regmap::kTcRegisterCount);
}

// One read, asked again while its answer arrives damaged, kTries times in all.
struct Tried {
    Exchange last;
    int damaged = 0;  // damaged answers among the tries
    // A lost line never counts as answered, even when the last outcome reads kAnswer.
    bool answered() const { return !last.line_lost && last.outcome == Outcome::kAnswer; }
};

std::string volts_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f V", v);
    return text;
}

bool contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Asks addresses, and shortens the time-out as answers show how quickly the
// modules on this line answer.
class Scanner {
public:
    Scanner(const Settings& s, const Ask& ask, Scan& out)
        : settings_(s), ask_(ask), out_(out), timeout_(s.timeout) {}

    // Asks one address and adds what holds it to the scan; false once the
    // line is lost. `nothing` is set when no read drew anything at all.
    bool address(int address, bool& nothing);
    milliseconds timeout() const { return timeout_; }
    // Keeps the time-out at `t` from here on, whatever answers follow.
    void keep_timeout(milliseconds t) {
        timeout_ = t;
        learning_ = false;
    }

private:
    Tried ask_read(int address, Kind kind);
    void learn(Clock::duration took);
    void add_module(int address, Kind kind, const Tried& read, Decided decided);

    const Settings& settings_;
    const Ask& ask_;
    Scan& out_;
    milliseconds timeout_;
    bool learning_ = true;
    int answers_ = 0;
};

// Stops at the first try that is not damaged, or on a lost line, so damaged equals kTries only
// when every try came back damaged. Two damaged tries followed by an answer leave damaged at 2,
// with last holding the answer.
Tried Scanner::ask_read(int address, Kind kind) {
    Tried t;
    const rtu::Request request = read_of(address, kind);
    for (int i = 0; i < kTries; ++i) {
        const auto sent = settings_.now();
        t.last = ask_(request, timeout_);
        // Only answers and exceptions feed the time-out learning; time-outs and damaged frames are
        // not timed.
        if (t.last.outcome == Outcome::kAnswer || t.last.outcome == Outcome::kException) {
            learn(settings_.now() - sent);
        }
        if (t.last.line_lost || !is_damaged(t.last.outcome)) break;
        ++t.damaged;
    }
    return t;
}

// Tracks the slowest round trip on every call, rounded up to whole milliseconds (12.3 ms counts as
// 13 ms). It changes the time-out only while learning is on, shortest_timeout is non-zero and
// kAnswersToLearn answers have been counted. answers_ rises only while the first two conditions
// hold.
void Scanner::learn(Clock::duration took) {
    out_.longest_answer = std::max(out_.longest_answer, std::chrono::ceil<milliseconds>(took));
    if (!learning_ || settings_.shortest_timeout.count() == 0 || ++answers_ < kAnswersToLearn) return;
    // kTimeoutPerAnswer times the slowest answer, clamped to [shortest_timeout, settings.timeout]:
    // with bounds of 100 ms and 1000 ms, 60 ms becomes 100 ms and 1500 ms becomes 1000 ms. It is
    // recomputed on each later answer, so it can grow again.
    const milliseconds learned = kTimeoutPerAnswer * out_.longest_answer;
    timeout_ = std::max(settings_.shortest_timeout, std::min(settings_.timeout, learned));
}

void Scanner::add_module(int address, Kind kind, const Tried& read, Decided decided) {
    out_.modules.push_back({address, kind, read.last.registers(read_of(address, kind)), read.damaged, decided});
}

// Returns false only on a lost line, after storing its detail in line_lost. A module already
// decided from the cell read is still recorded when the tc read loses the line.
bool Scanner::address(int address, bool& nothing) {
    nothing = false;
    const Tried cell = ask_read(address, Kind::kCell);
    if (cell.last.line_lost) {
        out_.line_lost = cell.last.detail;
        return false;
    }
    // Every cell try came back damaged, so the address is recorded as damaged and the tc read is
    // skipped.
    if (!cell.answered() && cell.damaged == kTries) {
        out_.damaged.push_back({address, Kind::kCell, kTries, cell.last.outcome, cell.last.detail,
                                cell.last.frame});
        return true;
    }
    // Both reads, even where the cell read answers: a current/temperature
    // module may answer it too.
    const Tried tc = ask_read(address, Kind::kTc);
    // A cell read whose first register is 0, while the tc read also answers, is taken as a tc
    // module. Any other answered cell read makes a cell module, noting when the tc read answered
    // too.
    if (cell.answered()) {
        const bool zero_volts = cell.last.registers(read_of(address, Kind::kCell)).at(0) == 0;
        if (tc.answered() && zero_volts) {
            add_module(address, Kind::kTc, tc, Decided::kTcReadOverZeroVolts);
        } else {
            add_module(address, Kind::kCell, cell, tc.answered() ? Decided::kCellReadOverTc : Decided::kCellRead);
        }
    } else if (tc.answered()) {
        add_module(address, Kind::kTc, tc, Decided::kTcRead);
    } else if (tc.damaged == kTries) {
        // Every tc try came back damaged, after a cell read that was not entirely damaged.
        out_.damaged.push_back({address, Kind::kTc, kTries, tc.last.outcome, tc.last.detail, tc.last.frame});
    } else if (tc.last.outcome == Outcome::kException || cell.last.outcome == Outcome::kException) {
        // Something is there: it refused what it was asked.
        const int code = tc.last.outcome == Outcome::kException ? tc.last.exception : cell.last.exception;
        // The tc read's exception code is preferred when both reads were refused.
        out_.refusing.push_back({address, code});
    } else {
        // Silent on both reads. A lost line during the tc read does not count as silence, so such
        // an address is never queued to be asked again.
        nothing = !tc.last.line_lost;
    }
    // Any result from the cell read has already been recorded above before the line is reported
    // lost.
    if (tc.last.line_lost) {
        out_.line_lost = tc.last.detail;
        return false;
    }
    return true;
}

// stable_sort keeps entries with the same address in the order they were added.
template <typename T>
void sort_by_address(std::vector<T>& list) {
    std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.address < b.address; });
}

}  // namespace

// Gives the names for the JSON "decided_by" field; an unlisted value gives an empty string.
const char* decided_name(Decided d) {
    switch (d) {
        case Decided::kCellRead: return "cell read";
        case Decided::kCellReadOverTc: return "cell read over tc read";
        case Decided::kTcRead: return "tc read";
        case Decided::kTcReadOverZeroVolts: return "tc read over 0 V cell read";
    }
    return "";
}

Scan scan(const Settings& settings, const Ask& ask,
          const std::function<void(const Progress&)>& progress) {
    Scan out;
    out.settings = settings;
    const auto started = settings.now();
    Progress p;
    // Both ends count: 1 to 247 gives 247 addresses.
    p.total = settings.to - settings.from + 1;
    Scanner scanner(settings, ask, out);
    std::vector<int> silent_at_learned;

    for (int address = settings.from; address <= settings.to; ++address) {
        if (progress) {
            p.address = address;
            // Estimates the time left from the average so far: 10 addresses done in 5000 ms out of
            // 247 give 5000 × 237 / 10 = 118500 ms. No estimate is made before the first address
            // is done.
            if (p.done > 0) {
                const auto spent = std::chrono::duration_cast<milliseconds>(settings.now() - started);
                p.left = spent * (p.total - p.done) / p.done;
            }
            // The counts are recomputed from the modules found so far at each report.
            p.cells = static_cast<int>(std::count_if(out.modules.begin(), out.modules.end(),
                                                     [](const Module& m) { return m.kind == Kind::kCell; }));
            p.tc = static_cast<int>(out.modules.size()) - p.cells;
            progress(p);
        }
        ++p.done;
        // Taken before address() runs, because answers during it may shorten the time-out; silence
        // counts as suspect only when this value was below the full time-out.
        const milliseconds asked_with = scanner.timeout();
        bool nothing = false;
        // A lost line ends the sweep, and later addresses are not asked.
        if (!scanner.address(address, nothing)) break;
        if (nothing && asked_with < settings.timeout) silent_at_learned.push_back(address);
    }

    // A module slower than the learned time-out inside the run would
    // otherwise pass for a gap.
    const Findings first_look = find(out);
    // out.timeout records the learned time-out before keep_timeout restores the full one and stops
    // learning, so the re-asks wait the whole configured time.
    out.timeout = scanner.timeout();
    scanner.keep_timeout(settings.timeout);
    // Skips addresses outside the first look's run, and skips all remaining ones once the line is
    // lost.
    for (int address : silent_at_learned) {
        if (out.line_lost || address < first_look.first || address > first_look.last) continue;
        // Listed before asking, so the address appears in asked_again even if it stays silent.
        out.asked_again.push_back(address);
        bool nothing = false;
        scanner.address(address, nothing);
    }
    // Re-asked addresses were appended after the sweep; sorting puts them back in address order,
    // which find() relies on when it takes the first and last cell.
    sort_by_address(out.modules);
    sort_by_address(out.damaged);
    sort_by_address(out.refusing);
    // The duration includes the re-asks.
    out.took = std::chrono::duration_cast<milliseconds>(settings.now() - started);
    return out;
}

// Fewer than three registers leave the reading at its defaults. Register 1 is reinterpreted as
// signed 16-bit before conversion, so 0xFFF6 becomes a raw value of -10.
CellReading cell_reading(const Module& m) {
    CellReading r;
    if (m.registers.size() < 3) return r;
    r.volts = record_view::volts_from_millivolts(m.registers[0]);
    r.celsius = record_view::dump_cell_temperature_degrees(static_cast<int16_t>(m.registers[1]));
    r.resistance = record_view::resistance_from_raw(m.registers[2]);
    return r;
}

// Follows the same rule as cell_reading: fewer than three registers leave the defaults.
TcReading tc_reading(const Module& m) {
    TcReading r;
    if (m.registers.size() < 3) return r;
    r.amperes = record_view::amps_from_milliamps(m.registers[0]);
    r.ambient1_celsius = record_view::degrees_from_tenths(m.registers[1]);
    r.ambient2_celsius = record_view::degrees_from_tenths(m.registers[2]);
    return r;
}

// The cells and tc lists follow the order of scan.modules, so first and last below assume the
// modules are sorted by address.
Findings find(const Scan& scan) {
    Findings f;
    f.anything = !scan.modules.empty() || !scan.damaged.empty() || !scan.refusing.empty();
    std::vector<double> volts;
    for (const Module& m : scan.modules) {
        if (m.kind == Kind::kCell) {
            f.cells.push_back(m.address);
            const double v = cell_reading(m).volts;
            if (v > 0.0) volts.push_back(v);
        } else {
            f.tc.push_back(m.address);
        }
    }
    // The median is taken over cells reading above 0 V only: 3.30, 3.31, 3.35 and 3.40 V give
    // (3.31 + 3.35) / 2 = 3.33 V, and a single value is its own median.
    if (!volts.empty()) {
        std::sort(volts.begin(), volts.end());
        const std::size_t n = volts.size();
        f.median_volts = n % 2 ? volts[n / 2] : (volts[n / 2 - 1] + volts[n / 2]) / 2.0;
    }
    for (const Module& m : scan.modules) {
        if (m.kind != Kind::kCell) continue;
        const double v = cell_reading(m).volts;
        // Exactly 0 V is flagged on its own and kept out of the median comparison.
        if (v == 0.0) {
            f.implausible.push_back({m.address, v, "0 V: no cell connected?"});
            continue;
        }
        if (f.median_volts <= 0.0) continue;
        // Computes the relative deviation from the median: 2.64 V against 3.30 V gives -0.20,
        // written as "20 % below the median 3.300 V" when 0.20 exceeds kImplausibleShare.
        const double off = (v - f.median_volts) / f.median_volts;
        if (std::fabs(off) > kImplausibleShare) {
            char why[96];
            std::snprintf(why, sizeof why, "%.0f %% %s the median %s", std::fabs(off) * 100.0,
                          off < 0 ? "below" : "above", volts_text(f.median_volts).c_str());
            f.implausible.push_back({m.address, v, why});
        }
    }
    // Without cells there is no run, so first, last, start_addr and number keep their defaults,
    // and tc_addr is the first tc module listed, or 0 when there is none.
    if (f.cells.empty()) {
        f.tc_addr = f.tc.empty() ? 0 : f.tc.front();
        return f;
    }

    f.first = f.cells.front();
    f.last = f.cells.back();
    std::set<int> damaged, refusing;
    for (const Damaged& d : scan.damaged) damaged.insert(d.address);
    for (const Refusing& r : scan.refusing) refusing.insert(r.address);
    // Each non-cell address in the run goes to at most one list, with damaged checked before tc,
    // and refusing addresses go to none. For example, cells 3, 4, 6 and 8, with nothing at 5 and a
    // tc module at 7, give gaps {5} and tc_in_run {7}.
    for (int a = f.first; a <= f.last; ++a) {
        if (contains(f.cells, a)) continue;
        if (damaged.count(a)) {
            f.damaged_in_run.push_back(a);
        } else if (contains(f.tc, a)) {
            f.tc_in_run.push_back(a);
        } else if (!refusing.count(a)) {
            f.gaps.push_back(a);
        }
    }
    f.start_addr = f.first;
    // Counts addresses, not modules: cells from 3 to 10 give 8 even with gaps.
    f.number = f.last - f.first + 1;
    // Takes the first tc module outside the run, in list order; if every tc module is inside the
    // run, tc_addr keeps its default.
    for (int a : f.tc) {
        // The driver never polls a current/temperature module among its cells.
        if (a < f.first || a > f.last) {
            f.tc_addr = a;
            break;
        }
    }
    return f;
}

namespace {

// Checks in order of precedence: cell, tc, damaged, refusing, and finally nothing.
std::string what_answers(int address, const Scan& scan, const Findings& f) {
    if (contains(f.cells, address)) return "a cell module answers";
    if (contains(f.tc, address)) return "the current/temperature module answers";
    for (const Damaged& d : scan.damaged) {
        if (d.address == address) {
            return d.two_modules() ? "answers arrive damaged (two modules?)"
                                   : "answers arrive damaged (a module at another rate?)";
        }
    }
    for (const Refusing& r : scan.refusing) {
        if (r.address == address) return "a module refuses both reads";
    }
    return "nothing answers";
}

}  // namespace

// Reads the chain settings from the JSON, turns them into pass bounds, and records one
// Disagreement per mismatch with the findings.
ConfigCheck check_config(const Json::Value& config, const std::string& file, const Scan& scan,
                         const Findings& f) {
    const kivhost::ChainSettings s = kivhost::read_chain_settings(config);
    // Comparisons use the pass bounds derived from the settings, while the messages and the
    // configured fields show the raw settings.
    const PassBounds pass = pass_bounds_of(s.start_addr, s.number, s.tc_addr);
    ConfigCheck c;
    c.file = file;
    c.start_addr = s.start_addr;
    c.number = s.number;
    c.tc_addr = s.tc_addr;
    // configured and found are stored as text, and 0 stands for none on either side.
    auto say = [&](std::string key, int configured, int found, std::string text) {
        c.disagreements.push_back(
            {std::move(key), std::to_string(configured), std::to_string(found), std::move(text)});
    };
    // With pass.first 3 and pass.cells 8, pass_last is 10; with pass.cells 0 it is first - 1, and
    // the configured-cells loop below does nothing.
    const int pass_last = pass.first + pass.cells - 1;
    // Configured addresses outside the scanned range are not flagged, because nothing was asked
    // there.
    auto scanned = [&](int a) { return a >= scan.settings.from && a <= scan.settings.to; };

    // start_addr and number are checked only when cells answered, while tc_addr is checked
    // regardless.
    if (f.first != 0) {
        if (pass.first != f.start_addr) {
            say("start_addr", s.start_addr, f.start_addr,
                "start_addr is " + std::to_string(s.start_addr) + ", the first cell module answers at " +
                    std::to_string(f.first));
        }
        if (pass.cells != f.number) {
            say("number", s.number, f.number,
                "number is " + std::to_string(s.number) + ", the cell modules answer from " +
                    std::to_string(f.first) + " to " + std::to_string(f.last) + " (" +
                    std::to_string(f.number) + " addresses)");
        }
    }
    // The text says where the tc module actually answers, or, when none was found outside the run,
    // what answers at the configured address.
    if (pass.tc != f.tc_addr) {
        std::string text = "tc_addr is " + std::to_string(s.tc_addr);
        if (f.tc_addr != 0) {
            text += ", the current/temperature module answers at " + std::to_string(f.tc_addr);
        } else if (pass.tc != 0) {
            text += ", where " + what_answers(pass.tc, scan, f);
        }
        say("tc_addr", s.tc_addr, f.tc_addr, text);
    }
    // Address by address: the configured cells, and the cells outside them.
    for (int a = pass.first; a <= pass_last; ++a) {
        // Flags a configured cell address that was scanned but holds no cell. Cell numbers count
        // from 1, so pass.first 3 and address 5 give cell 3.
        if (!scanned(a) || contains(f.cells, a)) continue;
        say("address " + std::to_string(a), a, 0,
            "address " + std::to_string(a) + " is configured as cell " + std::to_string(a - pass.first + 1) +
                ": " + what_answers(a, scan, f));
    }
    // Cells that answer outside the configured span are each reported with a configured value of
    // 0.
    for (int a : f.cells) {
        if (a >= pass.first && a <= pass_last) continue;
        say("address " + std::to_string(a), 0, a,
            "address " + std::to_string(a) + ": a cell module answers outside the configured cells " +
                std::to_string(pass.first) + " to " + std::to_string(pass_last));
    }
    return c;
}

}  // namespace cellchain_scan
