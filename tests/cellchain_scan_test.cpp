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
using kiv::rtu::Outcome;

// The chain the installer meant as 16 cells at 1 to 16, with the module
// meant for 9 set to 12 by mistake: 9 is empty and two modules answer at 12.
// The current/temperature module is at 32.
constexpr const char* kMiswired = R"({
  "start_addr": 1, "cells": 16,
  "cell": {"voltage_mv": 3300, "temperature": 250, "resistance": 520},
  "overrides": [
    {"addr": 9, "absent": true},
    {"addr": 12, "doubled": {"voltage_mv": 3310}},
    {"addr": 3, "voltage_mv": 3312, "temperature": 32818, "resistance": 610}
  ],
  "tc": {"addr": 32, "current": 1500, "ambient_temp1": 238, "ambient_temp2": 241}
})";

struct Simulated {
    cellchain::Chain chain;
    int requests = 0;

    explicit Simulated(const std::string& scenario) : chain(cellchain::parse_scenario(scenario)) {}

    Ask ask() {
        return [this](const kiv::rtu::Request& r) {
            ++requests;
            const cellchain::Reply reply = chain.answer(r);
            if (reply.frame.empty()) return Exchange{};
            return kivhost::classify(r, reply.frame.data(), reply.frame.size());
        };
    }
    Scan run(int from, int to) { return scan({from, to}, ask()); }
};

std::vector<int> addresses(const std::vector<Module>& modules, Kind kind) {
    std::vector<int> out;
    for (const Module& m : modules) {
        if (m.kind == kind) out.push_back(m.address);
    }
    return out;
}

const Module& at(const Scan& s, int address) {
    return *std::find_if(s.modules.begin(), s.modules.end(),
                         [&](const Module& m) { return m.address == address; });
}

}  // namespace

TEST(Scan, MiswiredChainShowsItsGapItsDoubledAddressAndTheConfigurationThatFits) {
    Simulated sim(kMiswired);
    const Scan s = sim.run(1, 40);
    const Findings f = find(s);

    EXPECT_EQ(addresses(s.modules, Kind::kCell),
              (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 14, 15, 16}));
    EXPECT_EQ(addresses(s.modules, Kind::kTc), std::vector<int>{32});
    ASSERT_EQ(s.damaged.size(), 1u);
    EXPECT_EQ(s.damaged[0].address, 12);
    EXPECT_EQ(s.damaged[0].tries, kTries);
    EXPECT_EQ(s.damaged[0].asked, Kind::kCell);
    EXPECT_TRUE(s.damaged[0].two_modules()) << "the collision starts with the address asked";
    EXPECT_TRUE(s.refusing.empty());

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

    // 40 cell reads, 3 of them at 12; the tc read everywhere but at the 14
    // cells and the damaged address.
    EXPECT_EQ(sim.requests, 40 + 2 + (40 - 14 - 1));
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
    const Scan s = sim.run(1, 9);
    const Findings f = find(s);
    ASSERT_EQ(s.damaged.size(), 1u);
    EXPECT_EQ(s.damaged[0].address, 6);
    EXPECT_FALSE(s.damaged[0].two_modules()) << "bytes that are no frame from 6";
    ASSERT_EQ(s.refusing.size(), 1u);
    EXPECT_EQ(s.refusing[0].address, 7);
    EXPECT_EQ(s.refusing[0].exception, 2);

    EXPECT_DOUBLE_EQ(f.median_volts, 3.3f);
    ASSERT_EQ(f.implausible.size(), 3u);
    EXPECT_EQ(f.implausible[0].address, 2);
    EXPECT_EQ(f.implausible[0].why, "0 V: no cell connected?");
    EXPECT_EQ(f.implausible[1].address, 4);
    EXPECT_EQ(f.implausible[1].why, "24 % below the median 3.300 V");
    EXPECT_EQ(f.implausible[2].address, 5);
    EXPECT_EQ(f.implausible[2].why, "24 % above the median 3.300 V");
    EXPECT_TRUE(f.gaps.empty()) << "7 answers, if only with refusals";
    EXPECT_EQ(f.number, 8);
    EXPECT_EQ(f.tc_addr, 0);
}

TEST(Scan, EmptyLineAnswersNothing) {
    Simulated sim(R"({"cells": 4, "cell": {"absent": true}})");
    Report r;
    r.line.port = "/dev/ttyUSB0";
    r.line.baud = 19200;
    r.scan = sim.run(1, 20);
    r.findings = find(r.scan);
    EXPECT_FALSE(r.findings.anything);
    EXPECT_EQ(nothing_answered(r), "nothing answered between 1 and 20 at 19200 baud");
    EXPECT_EQ(sim.requests, 40) << "each silent address: a cell read and a tc read, once each";
}

TEST(Scan, ConfigurationIsComparedAsTheDriverReadsIt) {
    Simulated sim(kMiswired);
    const Scan s = sim.run(1, 40);
    const Findings f = find(s);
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
        std::istringstream(std::string(R"({"appSetting": )") + c.app + "}") >> config;
        const ConfigCheck check = check_config(config, "string1.json", s, f);
        std::vector<std::string> keys;
        for (const auto& d : check.disagreements) keys.push_back(d.key);
        EXPECT_EQ(keys, c.keys) << c.app;
    }

    Json::Value config;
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
