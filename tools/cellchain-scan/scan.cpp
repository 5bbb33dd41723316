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

using Clock = std::chrono::steady_clock;
using rtu::Outcome;

bool is_damaged(Outcome o) {
    return o == Outcome::kBadCrc || o == Outcome::kMalformed || o == Outcome::kOtherSlave;
}

rtu::Request read_of(int address, Kind kind) {
    return kind == Kind::kCell
               ? rtu::read_registers(address, regmap::kCellFirstRegister, regmap::kCellRegisterCount)
               : rtu::read_registers(address, regmap::kTcFirstRegister, regmap::kTcRegisterCount);
}

// One read, asked again while its answer arrives damaged, kTries times in all.
struct Tried {
    Exchange last;
    int damaged = 0;  // damaged answers among the tries
};

Tried ask_read(const Ask& ask, int address, Kind kind) {
    Tried t;
    const rtu::Request request = read_of(address, kind);
    for (int i = 0; i < kTries; ++i) {
        t.last = ask(request);
        if (t.last.line_lost || !is_damaged(t.last.outcome)) break;
        ++t.damaged;
    }
    return t;
}

std::string volts_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f V", v);
    return text;
}

bool contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Scan scan(const Settings& settings, const Ask& ask,
          const std::function<void(const Progress&)>& progress) {
    Scan out;
    out.settings = settings;
    const auto started = Clock::now();
    Progress p;
    p.total = settings.to - settings.from + 1;

    for (int address = settings.from; address <= settings.to; ++address) {
        if (progress) {
            p.address = address;
            if (p.done > 0) {
                const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
                p.left = spent * (p.total - p.done) / p.done;
            }
            progress(p);
        }
        ++p.done;

        const Tried cell = ask_read(ask, address, Kind::kCell);
        if (cell.last.line_lost) {
            out.line_lost = cell.last.detail;
            break;
        }
        if (cell.last.outcome == Outcome::kAnswer) {
            out.modules.push_back({address, Kind::kCell, cell.last.registers(read_of(address, Kind::kCell)),
                                   cell.damaged});
            ++p.cells;
            continue;
        }
        if (cell.damaged == kTries) {
            out.damaged.push_back({address, Kind::kCell, kTries, cell.last.outcome, cell.last.detail,
                                   cell.last.frame});
            continue;
        }

        // No cell module answers: the current/temperature module's registers.
        const Tried tc = ask_read(ask, address, Kind::kTc);
        if (tc.last.line_lost) {
            out.line_lost = tc.last.detail;
            break;
        }
        if (tc.last.outcome == Outcome::kAnswer) {
            out.modules.push_back({address, Kind::kTc, tc.last.registers(read_of(address, Kind::kTc)),
                                   tc.damaged});
            ++p.tc;
        } else if (tc.damaged == kTries) {
            out.damaged.push_back({address, Kind::kTc, kTries, tc.last.outcome, tc.last.detail,
                                   tc.last.frame});
        } else if (tc.last.outcome == Outcome::kException ||
                   cell.last.outcome == Outcome::kException) {
            // Something is there: it refused what it was asked.
            const int code = tc.last.outcome == Outcome::kException ? tc.last.exception
                                                                     : cell.last.exception;
            out.refusing.push_back({address, code});
        }
    }
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return out;
}

CellReading cell_reading(const Module& m) {
    CellReading r;
    if (m.registers.size() < 3) return r;
    r.volts = record_view::volts_from_millivolts(m.registers[0]);
    r.celsius = record_view::dump_cell_temperature_degrees(static_cast<int16_t>(m.registers[1]));
    r.resistance = record_view::resistance_from_raw(m.registers[2]);
    return r;
}

TcReading tc_reading(const Module& m) {
    TcReading r;
    if (m.registers.size() < 3) return r;
    r.amperes = record_view::amps_from_milliamps(m.registers[0]);
    r.ambient1_celsius = record_view::degrees_from_tenths(m.registers[1]);
    r.ambient2_celsius = record_view::degrees_from_tenths(m.registers[2]);
    return r;
}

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
    if (!volts.empty()) {
        std::sort(volts.begin(), volts.end());
        const std::size_t n = volts.size();
        f.median_volts = n % 2 ? volts[n / 2] : (volts[n / 2 - 1] + volts[n / 2]) / 2.0;
    }
    for (const Module& m : scan.modules) {
        if (m.kind != Kind::kCell) continue;
        const double v = cell_reading(m).volts;
        if (v == 0.0) {
            f.implausible.push_back({m.address, v, "0 V: no cell connected?"});
            continue;
        }
        if (f.median_volts <= 0.0) continue;
        const double off = (v - f.median_volts) / f.median_volts;
        if (std::fabs(off) > kImplausibleShare) {
            char why[96];
            std::snprintf(why, sizeof why, "%.0f %% %s the median %s", std::fabs(off) * 100.0,
                          off < 0 ? "below" : "above", volts_text(f.median_volts).c_str());
            f.implausible.push_back({m.address, v, why});
        }
    }
    if (f.cells.empty()) {
        f.tc_addr = f.tc.empty() ? 0 : f.tc.front();
        return f;
    }

    f.first = f.cells.front();
    f.last = f.cells.back();
    std::set<int> damaged, refusing;
    for (const Damaged& d : scan.damaged) damaged.insert(d.address);
    for (const Refusing& r : scan.refusing) refusing.insert(r.address);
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
    f.number = f.last - f.first + 1;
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

ConfigCheck check_config(const Json::Value& config, const std::string& file, const Scan& scan,
                         const Findings& f) {
    const kivhost::ChainSettings s = kivhost::read_chain_settings(config);
    const PassBounds pass = pass_bounds_of(s.start_addr, s.number, s.tc_addr);
    ConfigCheck c;
    c.file = file;
    c.start_addr = s.start_addr;
    c.number = s.number;
    c.tc_addr = s.tc_addr;
    auto say = [&](std::string key, int configured, int found, std::string text) {
        c.disagreements.push_back(
            {std::move(key), std::to_string(configured), std::to_string(found), std::move(text)});
    };
    const int pass_last = pass.first + pass.cells - 1;
    auto scanned = [&](int a) { return a >= scan.settings.from && a <= scan.settings.to; };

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
        if (!scanned(a) || contains(f.cells, a)) continue;
        say("address " + std::to_string(a), a, 0,
            "address " + std::to_string(a) + " is configured as cell " + std::to_string(a - pass.first + 1) +
                ": " + what_answers(a, scan, f));
    }
    for (int a : f.cells) {
        if (a >= pass.first && a <= pass_last) continue;
        say("address " + std::to_string(a), 0, a,
            "address " + std::to_string(a) + ": a cell module answers outside the configured cells " +
                std::to_string(pass.first) + " to " + std::to_string(pass_last));
    }
    return c;
}

}  // namespace cellchain_scan
