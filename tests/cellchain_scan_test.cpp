// The scan against the simulated chain in the same process: each request
// answered by the chain model, the answer judged as the line judges it.
// The wiring faults the scan must find, what it concludes, and what a
// configuration says against it.

#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <sstream>

#include "chain.h"
#include "report.h"
#include "scan.h"

namespace {

using namespace cellchain_scan;
using namespace std::chrono_literals;
using kiv::rtu::Outcome;

// The installer meant 16 cells at 1 to 16 and set the module meant for 9 to
// 12: nothing at 9, two modules at 12. The current/temperature module at 32.
// Shared with the end-to-end test and docs/scan.md.
const std::string kMiswired = MISWIRED_SCENARIO;

// The chain answers at once, or after its own delay (its wire time, a
// module's delay_ms) on a clock that only the exchanges move: an answer later
// than the time-out asked for is silence, and the time-out is spent.
struct Simulated {
    cellchain::Chain chain;
    int requests = 0;
    // The simulated clock starts at the default time point and moves only inside the exchanges
    // below, so every duration a scan reports is line time and not wall time.
    Clock::time_point now{};
    std::vector<milliseconds> timeouts;  // as asked, in order

    // Takes scenario JSON text; the other constructor takes a scenario already parsed or loaded.
    explicit Simulated(const std::string& scenario) : chain(cellchain::parse_scenario(scenario)) {}
    explicit Simulated(cellchain::Scenario scenario) : chain(std::move(scenario)) {}

    // Each call counts the request, records the time-out asked and lets the chain model answer. No
    // frame, or a delay longer than the time-out, returns an empty Exchange and advances the clock
    // by the whole time-out. Otherwise the clock advances by the delay and the bytes are
    // classified as the host would. The lambda captures this, so the Simulated must outlive any
    // scan using it.
    Ask ask() {
        return [this](const kiv::rtu::Request& r, milliseconds timeout) {
            ++requests;
            timeouts.push_back(timeout);
            const cellchain::Reply reply = chain.answer(r);
            // The comparison is strict: a reply whose delay equals the time-out still counts as an
            // answer.
            if (reply.frame.empty() || reply.delay > timeout) {
                now += timeout;
                return Exchange{};
            }
            now += reply.delay;
            return kivhost::classify(r, reply.frame.data(), reply.frame.size());
        };
    }
    // Replacing s.now ties the scan's timing (took, longest_answer, the learned time-out) to the
    // simulated clock.
    Scan run(Settings s) {
        s.now = [this] { return now; };
        return scan(s, ask());
    }
    // Fixed 100 ms time-out; every other setting keeps its default.
    Scan run(int from, int to) {
        Settings s;
        s.timeout = 100ms;
        s.from = from;
        s.to = to;
        return run(s);
    }
    // Only scan and findings are filled; line and config stay default, so the reports built from
    // this carry no port or configuration check.
    Report report(int from, int to) {
        Report r;
        r.scan = run(from, to);
        r.findings = find(r.scan);
        return r;
    }
};

// Keeps the scan's order, so results compare directly against ascending address lists.
std::vector<int> addresses(const std::vector<Module>& modules, Kind kind) {
    std::vector<int> out;
    for (const Module& m : modules) {
        if (m.kind == kind) out.push_back(m.address);
    }
    return out;
}

// Precondition: a module at the address is in s.modules. The first match is returned.
const Module& at(const Scan& s, int address) {
    return *std::find_if(s.modules.begin(), s.modules.end(),
                         [&](const Module& m) { return m.address == address; });
}

}  // namespace

TEST(Scan, MiswiredChainShowsItsGapItsDoubledAddressAndTheConfigurationThatFits) {
    Simulated sim(cellchain::load_scenario(kMiswired));
    // Scans 1 to 40, well past the last cell at 16 and the module at 32.
    const Scan s = sim.run(1, 40);
    const Findings f = find(s);

    // 14 cells: 9 is silent and 12 answers damaged, so neither is listed as a module.
    EXPECT_EQ(addresses(s.modules, Kind::kCell),
              (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 14, 15, 16}));
    EXPECT_EQ(addresses(s.modules, Kind::kTc), std::vector<int>{32});
    ASSERT_EQ(s.damaged.size(), 1u);
    EXPECT_EQ(s.damaged[0].address, 12);
    // A damaged answer is retried the full kTries times before the address is given up.
    EXPECT_EQ(s.damaged[0].tries, kTries);
    EXPECT_EQ(s.damaged[0].asked, Kind::kCell);
    EXPECT_TRUE(s.damaged[0].two_modules()) << "the collision starts with the address asked";
    EXPECT_TRUE(s.refusing.empty());

    // The suggestion spans the gap and the damaged address, so number is 16, not the 14 cells that
    // answered.
    EXPECT_EQ(f.first, 1);
    EXPECT_EQ(f.last, 16);
    EXPECT_EQ(f.gaps, std::vector<int>{9});
    EXPECT_EQ(f.damaged_in_run, std::vector<int>{12});
    EXPECT_TRUE(f.tc_in_run.empty());
    EXPECT_TRUE(f.implausible.empty());
    EXPECT_EQ(f.start_addr, 1);
    EXPECT_EQ(f.number, 16);
    EXPECT_EQ(f.tc_addr, 32);

    // Readings in SI units, through the record view.
    const CellReading c = cell_reading(at(s, 3));
    EXPECT_FLOAT_EQ(c.volts, 3.312f);
    EXPECT_FLOAT_EQ(c.celsius, -5.0f) << "0x8032: bit 15 the sign, as the value dump reads it";
    EXPECT_FLOAT_EQ(c.resistance, 0.61f);
    const TcReading t = tc_reading(at(s, 32));
    EXPECT_FLOAT_EQ(t.amperes, 1.5f);
    EXPECT_FLOAT_EQ(t.ambient1_celsius, 23.8f);
    EXPECT_FLOAT_EQ(t.ambient2_celsius, 24.1f);

    // 40 cell reads, 3 of them at 12; the tc read everywhere but at the
    // damaged address.
    EXPECT_EQ(sim.requests, 40 + 2 + (40 - 1));
    // Each module's kind is settled by the read of that kind, with no fallback case in this chain.
    for (const Module& m : s.modules) {
        EXPECT_EQ(m.decided_by, m.kind == Kind::kCell ? Decided::kCellRead : Decided::kTcRead) << m.address;
    }
}

TEST(Scan, ModuleAtAnotherRateImplausibleCellsAndARefusingModule) {
    Simulated sim(R"({
      "start_addr": 1, "cells": 8,
      "overrides": [
        {"addr": 2, "voltage_mv": 0},
        {"addr": 4, "voltage_mv": 2500},
        {"addr": 5, "voltage_mv": 4100},
        {"addr": 6, "baud": 19200},
        {"addr": 7, "exception": true, "exception_code": 2}
      ]
    })");
    // Address 9 lies beyond the 8 cells and stays silent.
    const Scan s = sim.run(1, 9);
    const Findings f = find(s);
    ASSERT_EQ(s.damaged.size(), 1u);
    EXPECT_EQ(s.damaged[0].address, 6);
    // Address 6 answers at another baud rate, so its bytes are damaged, but they do not look like
    // two colliding frames.
    EXPECT_FALSE(s.damaged[0].two_modules()) << "bytes that are no frame from 6";
    ASSERT_EQ(s.refusing.size(), 1u);
    EXPECT_EQ(s.refusing[0].address, 7);
    EXPECT_EQ(s.refusing[0].exception, 2);

    // The median is taken over the cells that answered, including the implausible ones.
    EXPECT_DOUBLE_EQ(f.median_volts, 3.3f);
    ASSERT_EQ(f.implausible.size(), 3u);
    EXPECT_EQ(f.implausible[0].address, 2);
    // A reading of exactly 0 V gets its own wording instead of a percentage.
    EXPECT_EQ(f.implausible[0].why, "0 V: no cell connected?");
    EXPECT_EQ(f.implausible[1].address, 4);
    // Worked: (3300 − 2500) / 3300 = 24.2 %, printed as 24 %. The 4100 mV cell is 800 mV off in
    // the other direction, also 24 %.
    EXPECT_EQ(f.implausible[1].why, "24 % below the median 3.300 V");
    EXPECT_EQ(f.implausible[2].address, 5);
    EXPECT_EQ(f.implausible[2].why, "24 % above the median 3.300 V");
    // A refusal counts as an answer for gaps, and so does the damaged 6: the run 1 to 8 has no
    // hole.
    EXPECT_TRUE(f.gaps.empty()) << "7 answers, if only with refusals";
    EXPECT_EQ(f.number, 8);
    // 0 stands for no current/temperature module found.
    EXPECT_EQ(f.tc_addr, 0);
}

TEST(Scan, EmptyLineAnswersNothing) {
    Simulated sim(R"({"cells": 4, "cell": {"absent": true}})");
    Report r;
    // Port and baud appear only in the message below; the simulated chain ignores them.
    r.line.port = "/dev/ttyUSB0";
    r.line.baud = 19200;
    r.scan = sim.run(1, 20);
    r.findings = find(r.scan);
    EXPECT_FALSE(r.findings.anything);
    EXPECT_EQ(nothing_answered(r), "nothing answered between 1 and 20 at 19200 baud");
    // Worked: 20 addresses, two reads each, 40 requests. Silence at the fixed time-out is not
    // retried, unlike a damaged answer.
    EXPECT_EQ(sim.requests, 40) << "each silent address: a cell read and a tc read, once each";
}

TEST(Scan, ConfigurationIsComparedAsTheDriverReadsIt) {
    Simulated sim(cellchain::load_scenario(kMiswired));
    const Scan s = sim.run(1, 40);
    const Findings f = find(s);
    // app is the body of appSetting; keys are the disagreements expected, in order: number and
    // tc_addr first, then addresses ascending.
    struct Case {
        const char* app;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        // Right for the chain once 9 and 12 are mended: the two addresses remain.
        {R"({"start_addr": 1, "number": 16, "tc_addr": 32})", {"address 9", "address 12"}},
        {R"({"start_addr": "1", "number": 12, "tc_addr": 20})",
         {"number", "tc_addr", "address 9", "address 12", "address 13", "address 14", "address 15",
          "address 16"}},
        {R"({"start_addr": 0, "number": 16, "tc_addr": 0})", {"tc_addr", "address 9", "address 12"}},
        {R"({"start_addr": 2, "number": 15, "tc_addr": 32})",
         {"start_addr", "number", "address 9", "address 12", "address 1"}},
    };
    for (const Case& c : cases) {
        Json::Value config;
        // Wraps the fragment as {"appSetting": …}, the shape check_config reads.
        std::istringstream(std::string(R"({"appSetting": )") + c.app + "}") >> config;
        const ConfigCheck check = check_config(config, "string1.json", s, f);
        std::vector<std::string> keys;
        for (const auto& d : check.disagreements) keys.push_back(d.key);
        EXPECT_EQ(keys, c.keys) << c.app;
    }

    Json::Value config;
    // Without start_addr the cells are taken to start at 1, as the last text's "cells 1 to 12"
    // shows.
    std::istringstream(R"({"appSetting": {"number": 12, "tc_addr": 20}})") >> config;
    const ConfigCheck check = check_config(config, "string1.json", s, f);
    std::vector<std::string> texts;
    for (const auto& d : check.disagreements) texts.push_back(d.text);
    EXPECT_EQ(texts.at(0), "number is 12, the cell modules answer from 1 to 16 (16 addresses)");
    EXPECT_EQ(texts.at(1), "tc_addr is 20, the current/temperature module answers at 32");
    EXPECT_EQ(texts.at(2), "address 9 is configured as cell 9: nothing answers");
    EXPECT_EQ(texts.at(3), "address 12 is configured as cell 12: answers arrive damaged (two modules?)");
    EXPECT_EQ(texts.at(4), "address 13: a cell module answers outside the configured cells 1 to 12");
}

// Three cells at 1 to 3 and a module at 5, each read as both kinds: the
// reading that decides the kind, and what the suggestion makes of it.
TEST(Scan, ModuleKindIsDecidedByBothReads) {
    struct Case {
        const char* name;
        const char* scenario;
        int address;
        Kind kind;
        Decided decided;
        std::vector<int> implausible;
        // number and tc_addr are the suggested configuration values expected from the findings.
        int number, tc_addr;
    };
    const Case cases[] = {
        {"a current/temperature module without registers 1 and 2",
         R"({"cells": 3, "tc": {"addr": 5, "current": 1500}})", 5, Kind::kTc, Decided::kTcRead, {}, 3, 5},
        {"one whose registers start at 0 answers the cell read with 0 V",
         R"({"cells": 3, "tc": {"addr": 5, "current": 1500, "registers_from": 0}})", 5, Kind::kTc,
         Decided::kTcReadOverZeroVolts, {}, 3, 5},
        {"a cell at 0 V that refuses the other read stays an implausible cell",
         R"({"cells": 3, "overrides": [{"addr": 2, "voltage_mv": 0}], "tc": {"addr": 5}})", 2, Kind::kCell,
         Decided::kCellRead, {2}, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Simulated sim(c.scenario);
        // Scans 1 to 6 so the module at 5 and one silent address past it are covered.
        const Report r = sim.report(1, 6);
        const Module& m = at(r.scan, c.address);
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.decided_by, c.decided);
        std::vector<int> implausible;
        for (const auto& i : r.findings.implausible) implausible.push_back(i.address);
        EXPECT_EQ(implausible, c.implausible);
        EXPECT_EQ(r.findings.number, c.number);
        EXPECT_EQ(r.findings.tc_addr, c.tc_addr);
        const Json::Value j = json_report(r);
        // The JSON report lists modules under "cells" or "tc" by kind, each carrying its address
        // and the name of what decided it.
        const Json::Value& listed = j[c.kind == Kind::kCell ? "cells" : "tc"];
        bool said = false;
        for (const auto& item : listed) {
            said |= item["address"].asInt() == c.address && item["decided_by"].asString() == decided_name(c.decided);
        }
        EXPECT_TRUE(said) << json_text(j);
    }
    // The text report states the deciding read and the reason for the registers-from-0 case.
    Simulated sim(cases[1].scenario);
    const std::string text = text_report(sim.report(1, 6));
    EXPECT_NE(text.find("  address 5: current 1.500 A, ambient 25.0 / 25.0 C (by the current/temperature read: "
                        "its cell read answers 0 V)\n"),
              std::string::npos)
        << text;
}

// 16 cells and a current/temperature module answering at 9600 baud's pace:
// the time-out learned from them makes a scan of every address fit in 30 s
// of line time, where the default time-out throughout takes 47 s.
TEST(Scan, TimeOutIsLearnedFromTheAnswersAndNeverBelowTheFloor) {
    const char* paced = R"({"cells": 16, "wire_baud": 9600, "tc": {"addr": 32}})";
    Settings s;
    s.timeout = 100ms;
    // The learned time-out is never allowed below 40 ms.
    s.shortest_timeout = 40ms;
    Simulated learning(paced);
    const Scan learned = learning.run(s);
    EXPECT_EQ(learned.longest_answer, 22ms) << "19 characters of 11 bits at 9600 baud: 21.8 ms";
    // Worked: the last time-out asked was 44 ms, twice the 22 ms longest answer and above the 40
    // ms floor.
    EXPECT_EQ(learned.timeout, kTimeoutPerAnswer * 22ms);
    EXPECT_EQ(learning.timeouts.back(), 44ms);
    // 16 cells plus the module at 32.
    EXPECT_EQ(learned.modules.size(), 17u);
    EXPECT_LT(learned.took, 30s);

    // With the floor at 0 the time-out stays at the 100 ms asked, and the scan runs past 45 s of
    // line time.
    s.shortest_timeout = 0ms;
    Simulated fixed(paced);
    const Scan kept = fixed.run(s);
    EXPECT_EQ(kept.timeout, 100ms);
    EXPECT_GT(kept.took, 45s);

    s.shortest_timeout = 40ms;
    Simulated instant(R"({"cells": 16})");
    // Worked: answers take 0 ms, so the learned value is 0 and the 40 ms floor applies.
    EXPECT_EQ(instant.run(s).timeout, 40ms) << "answers at once: the floor";
}

TEST(Scan, SilenceInsideTheRunAtALearnedTimeOutIsAskedAgainAtTheFullOne) {
    // Address 6 takes longer than its neighbours, enough to fall silent at the time-out learned
    // from them.
    Simulated sim(R"({"cells": 8, "wire_baud": 9600, "overrides": [{"addr": 6, "delay_ms": 40}]})");
    Settings s;
    s.from = 1;
    s.to = 20;
    s.timeout = 100ms;
    s.shortest_timeout = 40ms;
    const Scan scan = sim.run(s);
    // Only silence between the first and last module found is asked again at the full 100 ms; 9 to
    // 20 stay silent after one try.
    EXPECT_EQ(scan.asked_again, std::vector<int>{6}) << "9 to 20 lie outside the run";
    EXPECT_EQ(addresses(scan.modules, Kind::kCell), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Answering on the second ask, 6 is listed and leaves no gap.
    EXPECT_TRUE(find(scan).gaps.empty());
}

// The JSON's needs_attention is exit 3 and nothing else: a failed port or a
// line where nothing answered ends the scan with its own code.
TEST(Scan, NeedsAttentionIsTrueExactlyWhenTheExitCodeIsThree) {
    // The configuration expects cells 1 to 4 and names no tc_addr.
    Json::Value config;
    std::istringstream(R"({"appSetting": {"start_addr": 1, "number": 4}})") >> config;
    struct Case {
        const char* name;
        const char* scenario;
        bool line_lost;
        int code;
    };
    const Case cases[] = {
        {"clean", R"({"cells": 4})", false, kExitClean},
        {"a gap", R"({"cells": 4, "overrides": [{"addr": 2, "absent": true}]})", false, kExitAttention},
        {"a gap, then the port failed", R"({"cells": 4, "overrides": [{"addr": 2, "absent": true}]})", true,
         kExitPort},
        {"nothing answered, the configuration disagrees", R"({"cells": 4, "cell": {"absent": true}})", false,
         kExitNothing},
    };
    for (const Case& c : cases) {
        Simulated sim(c.scenario);
        Report r;
        r.scan = sim.run(1, 5);
        // Set after the scan to stand for a port that failed during it.
        if (c.line_lost) r.scan.line_lost = "serial port /dev/ttyUSB0: the line hung up";
        r.findings = find(r.scan);
        r.config = check_config(config, "string1.json", r.scan, r.findings);
        EXPECT_EQ(exit_code(r), c.code) << c.name;
        EXPECT_EQ(json_report(r)["needs_attention"].asBool(), c.code == kExitAttention) << c.name;
    }
}
