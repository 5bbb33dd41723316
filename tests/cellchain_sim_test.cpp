// The simulated module chain without a line: scenarios, answers, faults and
// the cutting of the byte stream into requests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "balancer/register_map.h"
#include "modbus/rtu.h"
#include "tools/cellchain-sim/chain.h"
#include "tools/cellchain-sim/frame_cutter.h"
#include "tools/cellchain-sim/scenario.h"

namespace {

namespace rtu = kiv::rtu;
using cellchain::Chain;
using kiv::rtu::Outcome;
using cellchain::Reply;

// Reads the cell module's block; the log lines below show it as reg=1 count=3, and the three
// values come back as voltage in mV, temperature and resistance.
rtu::Request read_cells(int slave) {
    return rtu::read_registers(slave, regmap::kCellFirstRegister, regmap::kCellRegisterCount);
}
// Reads the current/temperature module's block; in the scenarios below its first value is the
// "current" setting and its third the "ambient_temp2" setting.
rtu::Request read_tc(int slave) {
    return rtu::read_registers(slave, regmap::kTcFirstRegister, regmap::kTcRegisterCount);
}
// A single-register write of the test command; the log shows it as fn=6 reg=12 value=61680, that
// is 0xF0F0, which a correct echo returns unchanged.
rtu::Request start_test(int slave) {
    return rtu::write_register(slave, regmap::kTestRegister, regmap::kTestCommand);
}

// An unusable scenario throws cellchain::ScenarioError out of here, which fails the calling test
// unless it catches it.
Chain chain_of(const std::string& json) { return Chain(cellchain::parse_scenario(json)); }

// One letter per request: A answer, E echo, W wrong echo, X exception,
// S silent, N no module; a trailing * marks a spoilt CRC.
std::string outcomes(Chain& chain, const rtu::Request& request, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        const Reply r = chain.answer(request);
        // Only a write single register is echoed, so a kAnswer counts as A for a read and as E or
        // W for a write.
        const bool echo = request.function == rtu::kFnWriteSingleRegister;
        switch (r.outcome) {
            case Outcome::kAnswer: out += !echo ? 'A' : r.wrong_echo ? 'W' : 'E'; break;
            case Outcome::kException: out += 'X'; break;
            case Outcome::kSilence: out += r.no_module ? 'N' : 'S'; break;
            // Any outcome not listed shows as '?', so an unexpected kind fails the comparison
            // instead of vanishing from the string.
            default: out += '?'; break;
        }
        // The star follows the letter of its own request: "AA*" means the second of two answers
        // had its CRC spoilt.
        if (r.bad_crc) out += '*';
        // A reply is sent exactly when it is not silence.
        const bool sends = r.outcome != Outcome::kSilence;
        EXPECT_EQ(!r.frame.empty(), sends) << out;
        if (sends) {
            // The bad_crc flag must agree with the bytes themselves, so a flag set on an intact
            // frame, or a damaged frame without the flag, is caught here.
            EXPECT_EQ(rtu::crc_ok(r.frame.data(), r.frame.size()), !r.bad_crc) << out;
        }
    }
    return out;
}

}  // namespace

// With start_addr 10 and 4 cells the modules sit at 10 to 13. An addr list names single modules,
// not a range: 11 and 13 get 3050 mV while 12 keeps the cell default 3400. Overrides stack, so 13
// also takes -55, which goes out as 65536 - 55 = 65481, 0xFFC9. Temperature and the middle tc
// value fall back to 250 where no setting names them.
TEST(CellchainScenario, CellsTakeDefaultsThenOverridesAndAnswerAsRtuFrames) {
    Chain chain = chain_of(R"({
        "start_addr": 10, "cells": 4,
        "cell": {"voltage_mv": 3400, "resistance": 610},
        "overrides": [{"addr": [11, 13], "voltage_mv": 3050},
                      {"addr": 13, "temperature": -55}],
        "tc": {"addr": 100, "current": 12000, "ambient_temp2": 301}})");

    EXPECT_EQ(chain.answer(read_cells(10)).frame, rtu::read_answer(10, {3400, 250, 610}));
    EXPECT_EQ(chain.answer(read_cells(11)).frame, rtu::read_answer(11, {3050, 250, 610}));
    EXPECT_EQ(chain.answer(read_cells(12)).frame, rtu::read_answer(12, {3400, 250, 610}));
    // Negative temperatures go out in two's complement.
    EXPECT_EQ(chain.answer(read_cells(13)).frame, rtu::read_answer(13, {3050, 0xFFC9, 610}));
    EXPECT_EQ(chain.answer(read_tc(100)).frame, rtu::read_answer(100, {12000, 250, 301}));
}

// An empty object gives the built-in defaults: cells at 1 to 12, each answering 3300, 250 and 500.
// Address 13 is past the last cell and 0 is the broadcast address; neither has a module.
TEST(CellchainScenario, BuiltInDefaultsGiveTwelveCellsFromAddressOne) {
    Chain chain = chain_of("{}");
    EXPECT_EQ(chain.answer(read_cells(1)).registers, (std::vector<uint16_t>{3300, 250, 500}));
    EXPECT_EQ(chain.answer(read_cells(12)).outcome, Outcome::kAnswer);
    EXPECT_TRUE(chain.answer(read_cells(13)).no_module);
    EXPECT_TRUE(chain.answer(read_cells(0)).no_module);
}

// Each message names the path of the offending key. For example start_addr 250 with 7 cells would
// put the last module at 256, which is refused; a repeated key and text after the object both
// count as invalid JSON.
TEST(CellchainScenario, UnusableScenariosAreRefusedNamingTheKey) {
    struct Case {
        const char* json;
        const char* message_part;
    };
    const Case cases[] = {
        {R"({"cels": 3})", "scenario/cels: unknown key"},
        {R"({"cells": 0})", "cells: must be from 1 to 240"},
        {R"({"cells": 241})", "cells: must be from 1 to 240"},
        {R"({"cells": "12"})", "cells: must be an integer"},
        {R"({"start_addr": 250, "cells": 7})", "cells: the last module's address"},
        {R"({"cell": {"voltage": 3300}})", "cell/voltage: unknown key"},
        {R"({"cell": {"voltage_mv": 70000}})", "voltage_mv: must be from -32768 to 65535"},
        {R"({"cell": {"silent": "12"}})", "silent: a pattern must be"},
        {R"({"cell": {"silent": {"chance": 1.5}}})", "silent/chance: must be a number"},
        {R"({"cell": {"changes": [{"from_round": 5, "until_round": 4}]}})",
         "changes/0/until_round: must be from 5"},
        {R"({"cell": {"changes": [{"current": 1}]}})", "changes/0/current: unknown key"},
        {R"({"overrides": [{"voltage_mv": 1}]})", "overrides/0/addr: is missing"},
        {R"({"overrides": [{"addr": 13}]})", "overrides/0/addr: must be from 1 to 12"},
        {R"({"tc": {"addr": 5}})", "tc/addr: is the address of a cell module"},
        {R"({"tc": {"addr": 50, "voltage_mv": 1}})", "tc/voltage_mv: unknown key"},
        {R"({"wire_baud": 100})", "wire_baud: must be 0 or from 300"},
        {R"({"cells": 3, "cells": 4})", "not valid JSON"},
        {R"({"cells": 3} x)", "not valid JSON"},
    };
    // Reaching ADD_FAILURE means the scenario was accepted; an exception of any other type escapes
    // the loop and fails the test as an error.
    for (const Case& c : cases) {
        try {
            cellchain::parse_scenario(c.json);
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const cellchain::ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
                << c.json << " gave: " << e.what();
        }
    }
}

// Changes add their step once per round with until_round inclusive: voltage goes 3280, 3260, 3240
// in rounds 3, 4 and 5 while temperature goes 253, 256, 259, then rests; a change without
// until_round keeps going, +15 per round from round 8. The tc step of 9000 falls in round 3, but
// the tc module is read before cell 1 advances the counter, so 9000 first appears in the fourth
// pass.
TEST(CellchainChain, ValuesMoveByTheirChangeInEachRoundOfItsSpan) {
    // A discharge from round 3 to round 5, then a recovery from round 8 on;
    // the current/temperature module follows the same rounds.
    Chain chain = chain_of(R"({
        "cells": 2,
        "cell": {"voltage_mv": 3300, "changes": [
            {"from_round": 3, "until_round": 5, "voltage_mv": -20, "temperature": 3},
            {"from_round": 8, "voltage_mv": 15}]},
        "tc": {"addr": 40, "current": 0,
               "changes": [{"from_round": 3, "until_round": 3, "current": 9000}]}})");
    struct Expect {
        int64_t round;
        uint16_t voltage, temperature, tc_current;
    };
    const Expect expected[] = {
        {1, 3300, 250, 0},    {2, 3300, 250, 0},    {3, 3280, 253, 0},
        {4, 3260, 256, 9000}, {5, 3240, 259, 9000}, {6, 3240, 259, 9000},
        {7, 3240, 259, 9000}, {8, 3255, 259, 9000}, {9, 3270, 259, 9000},
    };
    for (const Expect& e : expected) {
        // As the driver does it: the current/temperature module first, so it
        // still sees the counter of the round before.
        const Reply tc = chain.answer(read_tc(40));
        // Reading cell 1 starts the next round, so cell 2, read right after, answers in that same
        // round with the same values.
        const Reply first = chain.answer(read_cells(1));
        const Reply second = chain.answer(read_cells(2));
        EXPECT_EQ(chain.round(), e.round);
        // Each Reply carries the round it was answered in, which the log prints as round=.
        EXPECT_EQ(first.round, e.round);
        EXPECT_EQ(first.registers[0], e.voltage) << "round " << e.round;
        EXPECT_EQ(first.registers[1], e.temperature) << "round " << e.round;
        EXPECT_EQ(second.registers[0], e.voltage) << "round " << e.round;
        EXPECT_EQ(tc.registers[0], e.tc_current) << "round " << e.round;
    }
}

// Here the first cell module is address 5; reads of cell 6, the test write to 5 and a request to
// an address with no module all leave the counter at 0.
TEST(CellchainChain, OnlyReadsOfTheFirstCellModuleCountRounds) {
    Chain chain = chain_of(R"({"start_addr": 5, "cells": 3})");
    EXPECT_EQ(chain.round(), 0);
    chain.answer(read_cells(6));
    chain.answer(start_test(5));
    chain.answer(read_cells(99));
    EXPECT_EQ(chain.round(), 0);
    chain.answer(read_cells(5));
    chain.answer(read_cells(5));  // a repeat counts too
    EXPECT_EQ(chain.round(), 2);
}

// Values clamp at the 16-bit limits instead of wrapping: two rounds of +400 take 65000 to 65800,
// which stays 65535, and two of -400 take -32000 to -32800, which stays -32768. Wrapping would
// have sent 65800 as 264.
TEST(CellchainChain, RegistersStayWithinSixteenBitsWhenChangesOverrun) {
    Chain chain = chain_of(R"({"cells": 1, "cell": {"voltage_mv": 65000, "temperature": -32000,
        "changes": [{"from_round": 1, "voltage_mv": 400, "temperature": -400}]}})");
    chain.answer(read_cells(1));
    const Reply r = chain.answer(read_cells(1));  // round 2: +800, -800
    EXPECT_EQ(r.registers[0], 65535);
    EXPECT_EQ(r.registers[1], 0x8000);  // -32768
}

// Each case runs six requests against one cell. Patterns repeat from their start, so "110" gives
// AAS twice and an exception pattern "01" gives AXAXAX; every 3 answers only each third request;
// the round span covers rounds 3 and 4 since each read of cell 1 is a new round. The last case
// shows the silenced request draws no reply while the next one carries both the exception and the
// bad CRC.
TEST(CellchainChain, FaultsFireOnTheRequestsTheirTriggerNames) {
    struct Case {
        const char* name;
        const char* module;  // settings of cell module 1
        rtu::Request request;
        const char* expected;  // see outcomes()
    };
    const Case cases[] = {
        {"healthy", "{}", read_cells(1), "AAAAAA"},
        {"silent", R"({"silent": true})", read_cells(1), "SSSSSS"},
        {"silent for the first two", R"({"silent": {"first": 2}})", read_cells(1), "SSAAAA"},
        {"answers every third", R"({"answers": {"every": 3}})", read_cells(1), "SSASSA"},
        {"answers by pattern", R"({"answers": "110"})", read_cells(1), "AASAAS"},
        {"silent from round 3 to 4", R"({"silent": {"from_round": 3, "until_round": 4}})",
         read_cells(1), "AASSAA"},
        {"bad crc every other", R"({"bad_crc": {"every": 2}})", read_cells(1), "AA*AA*AA*"},
        {"exception", R"({"exception": "01", "exception_code": 6})", read_cells(1), "AXAXAX"},
        {"test echoed", "{}", start_test(1), "EEEEEE"},
        {"wrong echo once", R"({"wrong_echo": {"pattern": "001"}})", start_test(1), "EEWEEW"},
        {"wrong echo ignores reads", R"({"wrong_echo": true})", read_cells(1), "AAAAAA"},
        {"silence wins over other faults", R"({"silent": "10", "exception": true, "bad_crc": true})",
         read_cells(1), "SX*SX*SX*"},
    };
    for (const Case& c : cases) {
        // The case's settings become the "cell" object of a one-cell scenario, so module 1 is also
        // the first module and its reads count rounds.
        Chain chain = chain_of(std::string(R"({"cells": 1, "cell": )") + c.module + "}");
        EXPECT_EQ(outcomes(chain, c.request, 6), c.expected) << c.name;
    }
}

TEST(CellchainChain, ExceptionAndWrongEchoFramesCarryTheConfiguredCodes) {
    Chain chain = chain_of(R"({"cells": 2, "overrides": [
        {"addr": 1, "exception": true, "exception_code": 6},
        {"addr": 2, "wrong_echo": true}]})");
    // Module 1 refuses the read with the configured code 6, and the exception frame names the
    // function that was asked for.
    EXPECT_EQ(chain.answer(read_cells(1)).frame,
              rtu::exception_answer(1, rtu::kFnReadHoldingRegisters, 6));
    // Without a value of its own, a wrong echo inverts the written bits.
    EXPECT_EQ(chain.answer(start_test(2)).frame,
              rtu::write_echo(2, regmap::kTestRegister, 0x0F0F));

    // wrong_echo_value replaces the inverted value: 4660 comes back whatever was written.
    Chain custom = chain_of(R"({"cells": 1, "cell": {"wrong_echo": true, "wrong_echo_value": 4660}})");
    EXPECT_EQ(custom.answer(start_test(1)).frame, rtu::write_echo(1, regmap::kTestRegister, 4660));
}

TEST(CellchainChain, SeededChanceRepeatsItsSequenceAndFollowsTheSeed) {
    const std::string scenario = R"({"cells": 1, "cell": {"silent": {"chance": 0.5, "seed": 7}}})";
    Chain a = chain_of(scenario);
    Chain b = chain_of(scenario);
    const std::string first = outcomes(a, read_cells(1), 64);
    EXPECT_EQ(first, outcomes(b, read_cells(1), 64));
    EXPECT_NE(first.find('S'), std::string::npos);
    EXPECT_NE(first.find('A'), std::string::npos);
    Chain other = chain_of(R"({"cells": 1, "cell": {"silent": {"chance": 0.5, "seed": 8}}})");
    EXPECT_NE(first, outcomes(other, read_cells(1), 64));
}

// With cells at 1 and 2 and the tc module at 30, address 31 and the broadcast address 0 have no
// module and no frame goes out. Module 2's pattern "01" counts only its own requests, so it still
// starts with silence.
TEST(CellchainChain, RequestsForOtherAddressesAreIgnoredAndLeaveTriggersAlone) {
    Chain chain = chain_of(R"({"cells": 2, "cell": {"answers": "01"}, "tc": {"addr": 30}})");
    const Reply stray = chain.answer(read_cells(31));
    EXPECT_EQ(stray.outcome, Outcome::kSilence);
    EXPECT_TRUE(stray.no_module);
    EXPECT_TRUE(stray.frame.empty());
    EXPECT_TRUE(chain.answer(read_cells(0)).no_module);  // broadcast
    // Module 2's first request is still its first: silent, then answered.
    EXPECT_EQ(outcomes(chain, read_cells(2), 2), "SA");
}

// As the cases show, the cell module holds registers 1 to 3 and the tc module starts at 3. A read
// running past its block or starting below it gets exception 2, a count of 0 or 126 gets exception
// 3, and a write to register 1, or the test write to the tc module, gets exception 2.
TEST(CellchainChain, RequestsOutsideAModulesRegistersGetModbusExceptions) {
    Chain chain = chain_of(R"({"cells": 1, "tc": {"addr": 9, "current": 7}})");
    struct Case {
        rtu::Request request;
        int exception_code;  // 0: answered
        std::vector<uint16_t> registers;
    };
    const Case cases[] = {
        {{1, rtu::kFnReadHoldingRegisters, 2, 1}, 0, {250}},
        {{1, rtu::kFnReadHoldingRegisters, 3, 1}, 0, {500}},
        {{1, rtu::kFnReadHoldingRegisters, 2, 3}, 2, {}},
        {{1, rtu::kFnReadHoldingRegisters, 0, 3}, 2, {}},
        {{1, rtu::kFnReadHoldingRegisters, 1, 0}, 3, {}},
        {{1, rtu::kFnReadHoldingRegisters, 1, 126}, 3, {}},
        {rtu::write_register(1, 1, 5), 2, {}},
        {read_cells(9), 2, {}},  // the tc module starts at register 3
        {{9, rtu::kFnReadHoldingRegisters, 3, 1}, 0, {7}},
        {start_test(9), 2, {}},  // only cell modules run the test
    };
    for (const Case& c : cases) {
        const Reply r = chain.answer(c.request);
        const std::string what = "slave " + std::to_string(c.request.slave) + " reg " +
                                 std::to_string(c.request.reg) + " n " +
                                 std::to_string(c.request.field());
        // Code 0 marks a case that must be answered with the listed registers; otherwise the whole
        // frame must equal the exception answer for that slave and function.
        if (c.exception_code == 0) {
            EXPECT_EQ(r.outcome, Outcome::kAnswer) << what;
            EXPECT_EQ(r.registers, c.registers) << what;
        } else {
            EXPECT_EQ(r.frame, rtu::exception_answer(c.request.slave, c.request.function,
                                                     c.exception_code))
                << what;
        }
    }
}

// The delay is the time request and answer would take on the line at wire_baud plus the module's
// own delay_ms; a scenario without wire_baud gives zero.
TEST(CellchainChain, AnswersWaitForTheirWireTimeAndTheModulesDelay) {
    Chain chain = chain_of(R"({"cells": 2, "wire_baud": 9600,
        "overrides": [{"addr": 2, "delay_ms": 40}]})");
    // Request 8 bytes and answer 11 bytes, 11 bits each, at 9600 baud: 21.77 ms.
    const auto wire = std::chrono::microseconds(21'770);
    EXPECT_EQ(chain.answer(read_cells(1)).delay, wire);
    EXPECT_EQ(chain.answer(read_cells(2)).delay, wire + std::chrono::milliseconds(40));
    EXPECT_EQ(chain_of(R"({"cells": 1})").answer(read_cells(1)).delay.count(), 0);
}

TEST(CellchainChain, TheModulesDelayComesOnlyWhereLateFiresAndIsLogged) {
    // Late on every third request; silence on the second draws no delay but
    // still counts towards the pattern.
    Chain chain = chain_of(R"({"cells": 1, "cell": {"delay_ms": 70, "late": "101",
                               "silent": "010"}})");
    // The pattern "101" repeats, so the fourth request falls on a '1' and is late again.
    const std::chrono::milliseconds expected[] = {std::chrono::milliseconds(70),
                                                  std::chrono::milliseconds(0),
                                                  std::chrono::milliseconds(70),
                                                  std::chrono::milliseconds(70)};
    std::vector<std::string> lines;
    for (uint64_t n = 1; n <= 4; ++n) {
        const rtu::Request r = read_cells(1);
        const Reply reply = chain.answer(r);
        // The second request is silent, so its delay is left unchecked.
        if (n != 2) {
            EXPECT_EQ(reply.delay, expected[n - 1]) << "request " << n;
        }
        // describe numbers requests with the caller's counter n; each read of cell 1 is a new
        // round, so round= equals n here.
        lines.push_back(cellchain::describe(n, r, reply));
    }
    EXPECT_EQ(lines[0], "req 1 slave=1 fn=3 reg=1 count=3 round=1: answer 3300 250 500 (delayed 70 ms)");
    EXPECT_EQ(lines[1], "req 2 slave=1 fn=3 reg=1 count=3 round=2: silent");
    EXPECT_EQ(lines[3], "req 4 slave=1 fn=3 reg=1 count=3 round=4: answer 3300 250 500 (delayed 70 ms)");
    // A pattern holding the digit 2 is refused when the scenario is parsed.
    EXPECT_THROW(chain_of(R"({"cells": 1, "cell": {"late": "2"}})"), cellchain::ScenarioError);
}

// A log line names request number, slave, function, register and count (value= for a write), then
// the round, then the registers, "silent" or the echoed value. The silent module 2 is still in
// round 1, the round begun by cell 1.
TEST(CellchainChain, LogLinesNameTheRequestAndItsAnswer) {
    Chain chain = chain_of(R"({"cells": 2, "overrides": [{"addr": 2, "silent": true}]})");
    const rtu::Request first = read_cells(1);
    EXPECT_EQ(cellchain::describe(1, first, chain.answer(first)),
              "req 1 slave=1 fn=3 reg=1 count=3 round=1: answer 3300 250 500");
    const rtu::Request second = read_cells(2);
    EXPECT_EQ(cellchain::describe(2, second, chain.answer(second)),
              "req 2 slave=2 fn=3 reg=1 count=3 round=1: silent");
    const rtu::Request test = start_test(1);
    EXPECT_EQ(cellchain::describe(3, test, chain.answer(test)),
              "req 3 slave=1 fn=6 reg=12 value=61680 round=1: echo 61680");
}

// Each case feeds its chunks in order and collects every piece with its garbage flag; flush then
// hands back what was still held, after which the cutter must be empty. A bad CRC drops the whole
// frame as one garbage piece, the unknown function 0x10 discards the address and function bytes
// and keeps the 0x00 after them, and five bytes of an eight-byte write stay buffered.
TEST(CellchainFrameCutter, CutsRequestsAndDropsWhatCannotBeOne) {
    const rtu::Frame a = rtu::read_request(1, 1, 3);
    const rtu::Frame b = rtu::write_request(2, 12, 0xF0F0);
    rtu::Frame spoilt = rtu::read_request(3, 1, 3);
    // Flips the low bit of the last CRC byte, so the frame is complete in length but fails its
    // check.
    spoilt.back() ^= 0x01;
    auto cat = [](std::initializer_list<rtu::Frame> parts) {
        rtu::Frame out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<rtu::Frame> chunks;
        std::vector<std::pair<bool, rtu::Frame>> pieces;  // garbage?, bytes
        std::size_t left_buffered;
    };
    const Case cases[] = {
        {"one request", {a}, {{false, a}}, 0},
        {"two in one read", {cat({a, b})}, {{false, a}, {false, b}}, 0},
        {"split over reads", {rtu::Frame(a.begin(), a.begin() + 3), rtu::Frame(a.begin() + 3, a.end())},
         {{false, a}}, 0},
        {"noise before a request", {cat({{0x00, 0x99, 0x01}, a})}, {{true, {0x00, 0x99, 0x01}}, {false, a}}, 0},
        {"bad CRC is dropped, next request found", {cat({spoilt, b})}, {{true, spoilt}, {false, b}}, 0},
        {"unknown function", {{0x01, 0x10, 0x00}}, {{true, {0x01, 0x10}}}, 1},
        {"incomplete request waits", {rtu::Frame(b.begin(), b.begin() + 5)}, {}, 5},
    };
    for (const Case& c : cases) {
        cellchain::FrameCutter cutter;
        std::vector<std::pair<bool, rtu::Frame>> got;
        for (const auto& chunk : c.chunks) {
            for (auto& p : cutter.feed(chunk.data(), chunk.size())) got.emplace_back(p.garbage, p.bytes);
        }
        EXPECT_EQ(got, c.pieces) << c.name;
        EXPECT_EQ(cutter.flush().size(), c.left_buffered) << c.name;
        EXPECT_TRUE(cutter.empty()) << c.name;
    }
}

// flush stands for a silence on the line: the four bytes held are handed back and forgotten, so a
// full request sent afterwards is cut on its own instead of after stale bytes.
TEST(CellchainFrameCutter, AfterSilenceAPartialFrameIsDroppedAndTheNextRequestCuts) {
    cellchain::FrameCutter cutter;
    const rtu::Frame a = rtu::read_request(4, 1, 3);
    cutter.feed(a.data(), 4);
    EXPECT_EQ(cutter.flush(), rtu::Frame(a.begin(), a.begin() + 4));
    const auto pieces = cutter.feed(a.data(), a.size());
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_FALSE(pieces[0].garbage);
    EXPECT_EQ(pieces[0].bytes, a);
}

// Files other than .json are skipped; at least three must load, so an empty or wrong folder cannot
// pass.
TEST(CellchainExamples, EveryExampleScenarioLoads) {
    int loaded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(CELLCHAIN_EXAMPLES_DIR)) {
        if (entry.path().extension() != ".json") continue;
        EXPECT_NO_THROW(cellchain::load_scenario(entry.path().string())) << entry.path();
        ++loaded;
    }
    EXPECT_GE(loaded, 3);
}

TEST(CellchainExamples, Demo16DischargesBelowFiftyOnePointFiveVoltsFromRoundSixToFourteen) {
    // The demo's driver settings rely on this: with discharge_v 51.5 V the
    // discharge starts in round 6 and ends in round 15.
    Chain chain(cellchain::load_scenario(std::string(CELLCHAIN_EXAMPLES_DIR) + "/demo16.json"));
    std::string below;  // one letter per round: 'v' at or below 51.5 V, '-' above
    // Each pass starts with the read of address 1, so pass k is round k; the 16 first registers
    // summed give the group voltage in mV, compared with 51 500, and the expected string has
    // rounds 6 to 14 at or below it.
    for (int round = 1; round <= 20; ++round) {
        uint32_t group_mv = 0;
        for (int address = 1; address <= 16; ++address) {
            group_mv += chain.answer(read_cells(address)).registers.at(0);
        }
        below += group_mv <= 51'500 ? 'v' : '-';
    }
    EXPECT_EQ(below, "-----vvvvvvvvv------");
}
