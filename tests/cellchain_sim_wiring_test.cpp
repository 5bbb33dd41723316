// The simulator's wiring faults: an address with no module, two modules at
// one address, a module at another rate; how a scenario asks for them and
// how the log shows them.

#include <gtest/gtest.h>

#include "chain.h"
#include "request_log.h"
#include "scenario.h"

namespace {

namespace rtu = kiv::rtu;
using cellchain::Chain;
using cellchain::parse_scenario;

// Reads registers 1 to 3 of a cell module.
rtu::Request read_cells(int slave) { return rtu::read_registers(slave, 1, 3); }

}  // namespace

// Marking cell 2 absent frees its address for the tc module; with cell 2 present the same tc
// address is refused, as the last test shows. Cells after the gap still answer, and in a chain
// with nothing at 2 a request there goes out unanswered, flagged no_module.
TEST(WiringFaults, AbsentModuleLeavesAGapLoggedAsNoModule) {
    Chain chain(parse_scenario(R"({"cells": 4, "overrides": [{"addr": 2, "absent": true}],
                                   "tc": {"addr": 2}})"));
    // The current/temperature module may sit where no cell is.
    EXPECT_EQ(chain.answer(rtu::read_registers(2, 3, 3)).outcome, rtu::Outcome::kAnswer);
    const auto reply = chain.answer(read_cells(3));
    EXPECT_EQ(reply.outcome, rtu::Outcome::kAnswer);
    Chain gap(parse_scenario(R"({"cells": 4, "overrides": [{"addr": 2, "absent": true}]})"));
    const auto none = gap.answer(read_cells(2));
    EXPECT_TRUE(none.frame.empty());
    EXPECT_TRUE(none.no_module);
}

// doubled takes true or settings of its own for the second module. The two answers are merged one
// byte apart: in the direct example the lone 0x0F stays, 0xF0 and 0x3C overlap into their AND
// 0x30, and 0xFF trails. judge_answer must refuse the result, and the log keeps the first module's
// registers with a "(two modules)" marker.
TEST(WiringFaults, TwoModulesAtOneAddressCollideIntoADamagedFrame) {
    for (const char* doubled : {"true", R"({"voltage_mv": 3310})"}) {
        Chain chain(parse_scenario(std::string(R"({"cells": 16, "overrides": [{"addr": 12, "doubled": )") +
                                   doubled + "}]}"));
        const auto reply = chain.answer(read_cells(12));
        EXPECT_TRUE(reply.two_modules) << doubled;
        const rtu::Frame clean = rtu::read_answer(12, {3300, 250, 500});
        EXPECT_EQ(reply.frame.size(), clean.size() + 1) << "one character longer";
        EXPECT_EQ(reply.frame[0], 12) << "both send the address first";
        const auto judged = rtu::judge_answer(read_cells(12), reply.frame.data(), reply.frame.size());
        EXPECT_NE(judged.outcome, rtu::Outcome::kAnswer) << doubled;
        EXPECT_EQ(cellchain::describe(1, read_cells(12), reply),
                  "req 1 slave=12 fn=3 reg=1 count=3 round=0: answer 3300 250 500 (two modules)");
    }
    EXPECT_EQ(cellchain::collide({0x0F, 0xF0}, {0x3C, 0xFF}), (rtu::Frame{0x0F, 0x30, 0xFF}));
}

// heard_at takes the frame, the module's rate and the line's rate: a module twice as fast is heard
// as fewer bytes that fail the CRC, one half as fast as more bytes. The chain's line runs at 9600
// until set_line_baud changes it; once the rates match the frame arrives intact and module_baud is
// 0.
TEST(WiringFaults, ModuleAtAnotherRateIsHeardAsBytesThatAreNoFrame) {
    const rtu::Frame answer = rtu::read_answer(6, {3300, 250, 500});
    EXPECT_EQ(cellchain::heard_at(answer, 9600, 9600), answer) << "the same rate hears the frame";
    const rtu::Frame fast = cellchain::heard_at(answer, 19200, 9600);
    EXPECT_LT(fast.size(), answer.size()) << "twice the rate: about half the characters";
    EXPECT_FALSE(rtu::crc_ok(fast.data(), fast.size()));
    const rtu::Frame slow = cellchain::heard_at(answer, 4800, 9600);
    EXPECT_GT(slow.size(), answer.size());

    Chain chain(parse_scenario(R"({"cells": 8, "overrides": [{"addr": 6, "baud": 19200}]})"));
    auto reply = chain.answer(read_cells(6));
    EXPECT_EQ(reply.frame, fast);
    EXPECT_EQ(reply.module_baud, 19200);
    EXPECT_EQ(cellchain::describe(1, read_cells(6), reply),
              "req 1 slave=6 fn=3 reg=1 count=3 round=0: answer 3300 250 500 (at 19200 baud)");
    chain.set_line_baud(19200);
    reply = chain.answer(read_cells(6));
    EXPECT_EQ(reply.frame, answer) << "a line at the module's rate hears it well";
    EXPECT_EQ(reply.module_baud, 0);
}

// Refusals for overrides name the cell by address, as "cell 2/", and absent is a key of cells
// only. request_log::parse must read each marker back into its field, and write must rebuild the
// same line from them.
TEST(WiringFaults, ScenarioKeysAreCheckedAndLogMarkersReadBack) {
    const std::pair<const char*, const char*> refused[] = {
        {R"({"overrides": [{"addr": 2, "absent": 1}]})", "cell 2/absent: must be true or false"},
        {R"({"overrides": [{"addr": 2, "doubled": {"current": 1}}]})", "cell 2/doubled/current: unknown key"},
        {R"({"overrides": [{"addr": 2, "baud": 100}]})", "cell 2/baud: must be from 300"},
        {R"({"tc": {"addr": 20, "absent": true}})", "tc/absent: unknown key"},
        {R"({"cells": 4, "tc": {"addr": 2}})", "tc/addr: is the address of a cell module"},
    };
    for (const auto& [json, message] : refused) {
        try {
            parse_scenario(json);
            ADD_FAILURE() << json;
        } catch (const cellchain::ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    const auto e = cellchain::request_log::parse(
        "req 4 slave=12 fn=3 reg=1 count=3 round=2: answer 3300 250 500 (bad crc) (two modules) "
        "(at 19200 baud) (delayed 80 ms)");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->bad_crc);
    EXPECT_TRUE(e->two_modules);
    EXPECT_EQ(e->module_baud, 19200);
    EXPECT_EQ(e->delayed_ms, 80);
    EXPECT_EQ(e->registers, (std::vector<uint16_t>{3300, 250, 500}));
    EXPECT_EQ(cellchain::request_log::write(*e),
              "req 4 slave=12 fn=3 reg=1 count=3 round=2: answer 3300 250 500 (bad crc) (two modules) "
              "(at 19200 baud) (delayed 80 ms)");
}
