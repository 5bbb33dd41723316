// The module polling cycle: RefreshStatus and process_payload driven against
// the recording transport and a clock that never sleeps.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "balancer/register_map.h"
#include "fakes.h"
#include "modbus/rtu.h"

namespace {

// Pause the clock records before a module that left a request unanswered is asked again, as the
// "repeated after a second" rows expect.
constexpr uint32_t kOneSecondUs = 1'000'000;
// Pause recorded after an answer, before the next module is read; the last answer of a round
// records one as well.
constexpr uint32_t kFiftyMsUs = 50'000;

// A request as short text: "read 5:1x3" reads 3 registers from register 1 of
// slave 5; "write 5:12=61680" writes one register.
std::string text(const kiv::ModbusRequest& r) {
    // Only the write-single-register function is shown with its value; any other function is
    // printed as a read with its count.
    if (r.function == kiv::kFnWriteSingleRegister) {
        return "write " + std::to_string(r.slave) + ":" + std::to_string(r.reg) + "=" +
               std::to_string(r.value);
    }
    return "read " + std::to_string(r.slave) + ":" + std::to_string(r.reg) + "x" +
           std::to_string(r.count);
}

// Record fields are packed: read them by value, never bind a reference.
template <typename T>
T field(T value) {
    // EXPECT_EQ takes its arguments by const reference, so copying a packed member through this
    // by-value return keeps gtest from binding a reference to a possibly misaligned field.
    return value;
}

// Cell modules are read three registers from register 1, so slave 5 gives "read 5:1x3".
std::string cell_read(int slave) { return "read " + std::to_string(slave) + ":1x3"; }
// The tc module is read three registers from register 3.
std::string tc_read(int slave) { return "read " + std::to_string(slave) + ":3x3"; }
// Expected text of the test command sent to each module of a test pass.
std::string test_write(int slave) { return "write " + std::to_string(slave) + ":12=61680"; }

// What the cell module at an address reports, so that a stored reading
// shows which module it came from.
uint16_t voltage_of(int address) { return static_cast<uint16_t>(3000 + address); }
constexpr uint16_t kCellTemperature = 250;  // 25.0 degC
// Like the temperature, this is the same for every module, so only the voltage tells modules
// apart.
constexpr uint16_t kCellResistance = 25;

// Rig supplies the device, the recording bus, a clock that records pauses instead of sleeping and
// a host that records calls; Poller adds the steps the tests drive.
struct Poller : fakes::Rig<OrvexBatteryBalancer160> {
    // app: the "appSetting" object of the configuration.
    explicit Poller(const std::string& app = "{}") {
        // The device gets the number 7, which is the number the "polling 7:" lines carry.
        device->Init({}, 7, Json::Value());
        configure(app);
    }
    // Can be called again on a running device, as the settings-change tests do, to change the
    // settings between steps.
    void configure(const std::string& app) {
        Json::Value config;
        config["appSetting"] = fakes::parse_json(app);
        device->InitSetting(config);
    }

    int refresh() { return device->RefreshStatus(); }
    // Fills the first three registers of the buffer and hands them over as three arrived
    // registers; the result is 1 while the pass goes on and 0 when this answer completes the
    // round.
    int answer(uint16_t r0, uint16_t r1, uint16_t r2,
               SPModbus::tab_type tab = SPModbus::TAB_REGISTERS) {
        device->reg_buffer[0] = r0;
        device->reg_buffer[1] = r1;
        device->reg_buffer[2] = r2;
        return device->process_payload(tab, 3);
    }
    // The addressed cell module answers with its own readings.
    int cell_answers() {
        // The voltage follows peer_addr: with peer_addr 5 the module reports 3005 mV, so the
        // stored position shows which module answered.
        return answer(voltage_of(device->peer_addr), kCellTemperature, kCellResistance);
    }
    // A single register, like the echo of a write; the default is the test command, and any other
    // value counts as a wrong echo.
    int echo(uint16_t value = regmap::kTestCommand) {
        device->reg_buffer[0] = value;
        return device->process_payload(SPModbus::TAB_REGISTERS, 1);
    }
    int control(int code) {
        int length = 0;
        // No input or output buffers are passed, so the effect of the code shows only in the
        // device's state and the returned value.
        return device->DeviceIoControl(code, nullptr, 0, nullptr, 0, length);
    }
    // Result poll (code 802); the result.
    int poll_result() {
        // Zeroed first; after a finished pass the first collection writes 1 and the next writes
        // -1, as ResistanceTestPass shows.
        int32_t result = 0;
        int length = 0;
        device->DeviceIoControl(802, nullptr, 0, reinterpret_cast<unsigned char*>(&result),
                                sizeof result, length);
        return result;
    }

    // Runs one round in which every module answers; the result of the last
    // answer (0 when the round completed).
    int full_round() {
        // The refresh sends the round's first request; each answer then sends the next, so the
        // loop below only answers.
        refresh();
        int result = 1;
        // Stops at the first result other than 1; the guard of 300 calls exceeds the longest pass
        // used here (240 cells), so a stuck device fails the test instead of hanging it.
        for (int guard = 0; result == 1 && guard < 300; ++guard) {
            // The tc module answers current 1234 and two temperatures; cell modules answer
            // according to their address.
            result = device->poll_stage == kStageTcModule ? answer(1234, 215, 198) : cell_answers();
        }
        return result;
    }

    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        // Kept in the order the bus recorded them, which is the order they were sent.
        for (const auto& r : bus.requests) out.push_back(text(r));
        return out;
    }
    // Each completed round publishes the record through SendSP once, so the count of those host
    // calls is the count of rounds.
    size_t rounds_done() const { return host.count("SendSP"); }
    // Clears only the recordings and leaves the device as it is, so a test can reach a state and
    // then see just what the next steps do.
    void forget() {
        bus.requests.clear();
        clock->pauses_us.clear();
        host.calls.clear();
    }
    const OrvexBatteryBalancer160_Data_t& record() const { return device->record(); }
};

// Keeps the matching lines in their order; the tests use it to pick the device's lines out of
// everything printed.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& word) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find(word) != std::string::npos) out.push_back(l);
    return out;
}

// Steps of a script: R RefreshStatus; A the addressed module answers; B it
// answers with a new reading (1000 mV above its usual one); N an answer with
// tab 0; E the test command echoed; W another value echoed; T control code
// 50; C control code 320 (mode 1: stage 320 armed); P the host collects the
// test result.
int run(Poller& p, char step) {
    // Each step returns what its call returned, so a script's result is that of its last step.
    switch (step) {
        case 'R': return p.refresh();
        case 'A': return p.cell_answers();
        // Module 1's usual reading is 3001; this gives 4001, so a row can tell a later reading
        // from the first.
        case 'B': return p.answer(voltage_of(p.device->peer_addr) + 1000, kCellTemperature, kCellResistance);
        // Tab 0 with three registers: the cell and test stages ignore it, while the tc stage takes
        // it.
        case 'N': return p.answer(1, 2, 3, SPModbus::TAB_NONE);
        case 'E': return p.echo();
        case 'W': return p.echo(0x0F0F);
        case 'T': return p.control(50);
        case 'C': return p.control(320);
        case 'P': return p.poll_result();
    }
    // A mistyped script fails the test at once instead of silently skipping a step.
    ADD_FAILURE() << "unknown step " << step;
    return -99;
}

int run_script(Poller& p, const char* script) {
    int result = -99;
    // An empty script leaves the result at -99.
    for (const char* s = script; *s; ++s) result = run(p, *s);
    return result;
}

// Lies outside every value a checked field takes in the rows, including io_ret's -1, so it can
// mark a column as not checked.
constexpr int kUnchecked = -1000;

}  // namespace

TEST(PollingCycle, FollowsItsTransitionTable) {
    const char* three = R"({"number":3})";
    const char* three_tc = R"({"number":3,"tc_addr":9})";
    const char* four = R"({"number":4})";
    const char* one = R"({"number":1})";
    // Expected pause lists: none, one second after an unanswered call, and 50 ms after an answer.
    const std::vector<uint32_t> none, second{kOneSecondUs}, fifty{kFiftyMsUs};
    const std::vector<uint32_t> three_seconds(3, kOneSecondUs);
    // Names for the data_time column, so that each row reads as moves or stays.
    constexpr bool kMoves = true, kStays = false;  // data_time
    struct Case {
        const char* name;
        const char* app;
        const char* before;  // script that reaches the state
        const char* steps;   // the transition: usually one step
        int result;          // of the last step
        // poll_stage after the steps: 10 while the tc module is read, 11 for the cells, 50 in a
        // test pass, and 320 once control code 320 has armed it.
        int stage;
        // peer_addr after the steps: the module last asked, or, once a pass has completed, one
        // past its last module.
        int peer;
        // Text of every request sent during the steps only, since forget clears those of the
        // before script.
        std::vector<std::string> sent;
        // Pauses in microseconds recorded by the clock during the steps, in order.
        std::vector<uint32_t> pauses;
        // SendSP calls made during the steps, one per completed round.
        size_t rounds;
        // Reset calls on the host during the steps; in the rows both an ended test pass and a
        // completed round make one.
        size_t resets;
        bool data_time_moves;            // data_time set during the steps
        std::vector<std::string> lines;  // the ioRet lines
        // Checked only where a row gives them.
        int io_ret = kUnchecked;
        int skips = kUnchecked;
        int retries = kUnchecked;
        // Compared for as many positions as a row lists; an empty list checks none.
        std::vector<uint16_t> voltages = {};  // cell_voltage from position 0
        // Wide enough to hold both kUnchecked and a sum of 16-bit voltages.
        int64_t group = kUnchecked;
    };
    // A silent module gets one read and then three repeats, each a second after the last; the next
    // refresh skips it and reads the next module without a pause. The rows "third repeat is still
    // a repeat" (before RRR, step R) and "fourth call skips the module" (before RRRR, step R)
    // trace exactly this.
    const Case cases[] = {
        {"first refresh reads the first cell without a tc module", R"({"number":3,"start_addr":5})",
         "", "R", 1, 11, 5, {cell_read(5)}, none, 0, 0, kStays, {}},
        {"first refresh reads the tc module first", three_tc, "", "R", 1, 10, 9, {tc_read(9)}, none,
         0, 0, kStays, {}},
        {"silent tc module hands over to the cells at once", three_tc, "R", "R", 1, 11, 1,
         {cell_read(1)}, none, 0, 0, kStays, {}},
        {"unanswered read is repeated after a second", three, "R", "R", 1, 11, 1, {cell_read(1)},
         second, 0, 0, kStays, {}},
        {"third repeat is still a repeat", three, "RRR", "R", 1, 11, 1, {cell_read(1)}, second, 0,
         0, kStays, {}},
        {"fourth call skips the module", three, "RRRR", "R", 1, 11, 2, {cell_read(2)}, none, 0, 0, kStays,
         {}},
        {"silent middle module is asked four times, then the next one", four, "RA", "RRRR", 1, 11, 3,
         {cell_read(2), cell_read(2), cell_read(2), cell_read(3)}, three_seconds, 0, 0, kStays, {},
         kUnchecked, 1, 4},
        {"answer after a skip clears the retries; the skipped cell stays unread", four, "RARRRR", "A",
         1, 11, 4, {cell_read(4)}, fifty, 0, 0, kMoves, {}, kUnchecked, 1, 0,
         {voltage_of(1), 0, voltage_of(3), 0}},
        {"a second silent module in a row is skipped without a repeat", four, "RARRRR", "R", 1, 11, 4,
         {cell_read(4)}, none, 0, 0, kStays, {}, kUnchecked, 2},
        {"silent last module: the third repeat is no round yet", three, "RAAA", "RBBRRR", 1, 11, 3,
         {cell_read(1), cell_read(2), cell_read(3), cell_read(3), cell_read(3), cell_read(3)},
         {kFiftyMsUs, kFiftyMsUs, kOneSecondUs, kOneSecondUs, kOneSecondUs}, 0, 0, kMoves, {}},
        {"silent last module is skipped on the fourth call and keeps its reading", three, "RAAARBBRRR",
         "R", 1, 11, 1, {cell_read(1)}, none, 1, 1, kMoves, {}, kUnchecked, kUnchecked, kUnchecked,
         {4001, 4002, voltage_of(3)}, 4001 + 4002 + voltage_of(3)},
        {"skipping the last module completes the round and starts the next",
         R"({"number":2,"tc_addr":9})", "RAARRR", "R", 1, 10, 9, {tc_read(9)}, none, 1, 1, kMoves, {}},
        {"a round begun at the cells because peer_addr is on tc_addr keeps the retries",
         R"({"number":2,"tc_addr":3})", "RAARRARR", "R", 1, 11, 2, {cell_read(2)}, none, 0, 0, kStays, {}},
        {"finished pass restarts at the next refresh", one, "RA", "R", 1, 11, 1, {cell_read(1)},
         none, 0, 0, kStays, {}},
        {"tc answer goes on to the first cell without a pause", three_tc, "R", "A", 1, 11, 1,
         {cell_read(1)}, none, 0, 0, kMoves, {}},
        {"tc answer is taken whatever its tab", three_tc, "R", "N", 1, 11, 1, {cell_read(1)}, none,
         0, 0, kMoves, {}},
        {"cell answer with tab 0 is ignored", three, "R", "N", 1, 11, 1, {}, none, 0, 0, kStays, {}},
        {"cell answer reads the next module after 50 ms", three, "R", "A", 1, 11, 2, {cell_read(2)},
         fifty, 0, 0, kMoves, {}},
        {"last cell answer completes the round", one, "R", "A", 0, 11, 2, {}, fifty, 1, 1, kMoves, {}},
        {"control code 50 starts the test at the first cell", three, "RA", "T", 0, 50, 1,
         {test_write(1)}, none, 0, 0, kStays, {}, -1},
        {"test echo starts the test on the next module", three, "RT", "E", 1, 50, 2,
         {test_write(2)}, fifty, 0, 0, kMoves, {}},
        {"test echo with tab 0 is ignored", three, "RT", "N", 1, 50, 1, {}, none, 0, 0, kStays, {}},
        {"unanswered test write is not repeated", three, "RT", "R", 1, 50, 1, {}, second, 0, 0, kStays, {}},
        {"last test echo ends the pass", one, "RT", "E", 0, 50, 2, {}, fifty, 0, 1, kStays,
         {"1 ioRet is 1"}},
        {"every echo right: one line, one reset", R"({"number":3,"start_addr":4})", "R", "TEEE", 0,
         50, 7, {test_write(4), test_write(5), test_write(6)}, {kFiftyMsUs, kFiftyMsUs, kFiftyMsUs},
         0, 1, kMoves, {"1 ioRet is 1"}, 1},
        {"refresh after a finished test pass polls from the first cell",
         R"({"number":3,"start_addr":4})", "RTEEE", "R", 1, 11, 4, {cell_read(4)}, none, 0, 0, kStays, {},
         1},
        {"test pass ends at the last address the pass can hold", R"({"number":12,"start_addr":250})",
         "R", "TEEEEE", 0, 50, 255,
         {test_write(250), test_write(251), test_write(252), test_write(253), test_write(254)},
         std::vector<uint32_t>(5, kFiftyMsUs), 0, kMoves, 1, {"1 ioRet is 1"}, 1},
        {"wrong echo ends the pass where it is", three, "RT", "W", 0, 50, 1, {}, none, 0, 1, kStays,
         {"ioRet is 1"}, 1},
        {"wrong echo after the first module ends the pass there", three, "RTE", "W", 0, 50, 2, {}, none,
         0, 1, kStays, {"ioRet is 1"}, 1},
        {"after a wrong echo refreshes wait without sending", three, "RTEW", "RRR", 1, 50, 2, {},
         three_seconds, 0, 0, kStays, {}, 1},
        {"after a wrong echo polling resumes after the module", three, "RTEWRRR", "R", 1, 11, 3,
         {cell_read(3)}, none, 0, 0, kStays, {}, 1},
        {"test pass is abandoned by the first refresh", three, "T", "R", 1, 11, 1, {cell_read(1)},
         none, 0, 0, kStays, {}, -1},
        {"control code 320 arms its stage and sends nothing", three, "RA", "C", 0, 320, 2, {}, none,
         0, 0, kStays, {}},
        {"answer in stage 320 ends the pass", three, "RC", "A", 0, 320, 1, {}, none, 0, 1, kStays,
         {"ioRet is 1"}},
        {"stage 320 waits a second and sends nothing", three, "RC", "R", 1, 320, 1, {}, second, 0,
         0, kStays, {}},
        // Stage 320 sends nothing to repeat: three calls wait, the fourth
        // skips the module addressed when 320 was armed, answered or not.
        {"stage 320: the fourth refresh skips the module and reads the next", three, "RC", "RRRR",
         1, 11, 2, {cell_read(2)}, three_seconds, 0, 0, kStays, {}, -1, 1, 4},
        {"stage 320: a module whose answer ended it is skipped all the same", three, "RCA", "RRRR",
         1, 11, 2, {cell_read(2)}, three_seconds, 0, 0, kStays, {}, 1, 1, 4, {0, 0, 0}},
        {"stage 320 armed after a skip: the first refresh skips at once", three, "RRRRRC", "R", 1,
         11, 3, {cell_read(3)}, none, 0, 0, kStays, {}, -1, 2, 5},
        {"stage 320 on the last module: the fourth refresh completes the round, starts the next",
         R"({"number":2})", "RAC", "RRRR", 1, 11, 1, {cell_read(1)}, three_seconds, 1, 1, kMoves,
         {}, -1, 0, 0},
        {"stage 320 armed after a finished round: the next refresh starts a round", one, "RAC", "R",
         1, 11, 1, {cell_read(1)}, none, 0, 0, kStays, {}, -1, 0, 0},
        // A test pass ends once: a silent module ends it as a wrong echo
        // does, and an answer after it has ended changes nothing.
        {"a module silent in the test pass ends it, then polling goes on", three, "RT", "RRRR", 1, 11,
         2, {cell_read(2)}, three_seconds, 0, 1, kStays, {"ioRet is 1"}, 1},
        {"the last module silent in the test pass ends it; the round completes as before",
         R"({"number":2})", "RTE", "RRRR", 1, 11, 1, {cell_read(1)}, three_seconds, 1, 2, kMoves,
         {"ioRet is 1"}, 1},
        {"an echo after the last one changes nothing", one, "RTE", "E", 1, 50, 2, {}, none, 0, 0,
         kStays, {}, 1},
        {"an echo after a collected result changes nothing", one, "RTEP", "E", 1, 50, 2, {}, none, 0,
         0, kStays, {}, -1},
        {"a wrong echo after the last one changes nothing", one, "RTE", "W", 1, 50, 2, {}, none, 0, 0,
         kStays, {}, 1},
        {"an echo after a wrong echo ended the pass changes nothing", three, "RTW", "E", 1, 50, 1, {},
         none, 0, 0, kStays, {}, 1},
        {"a cell answer after the round ended changes nothing", one, "RA", "A", 1, 11, 2, {}, none, 0,
         0, kStays, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each row, so no state from one row reaches the next.
        Poller p(c.app);
        run_script(p, c.before);
        // The before script's requests, pauses and host calls are cleared, so only the steps are
        // compared.
        p.forget();
        // A later second, so that any setting of data_time shows.
        p.clock->current += boost::posix_time::seconds(10);
        const boost::posix_time::ptime time_before = p.device->data_time;
        // Created after the before script, so only the lines printed during the steps are
        // compared.
        fakes::StdoutCapture out;
        EXPECT_EQ(run_script(p, c.steps), c.result);
        // Compared against the value read just before the steps, so it tells only whether the
        // steps wrote data_time.
        EXPECT_EQ(p.device->data_time != time_before, c.data_time_moves);
        EXPECT_EQ(p.device->poll_stage, c.stage);
        EXPECT_EQ(p.device->peer_addr, c.peer);
        EXPECT_EQ(p.sent(), c.sent);
        EXPECT_EQ(p.clock->pauses_us, c.pauses);
        EXPECT_EQ(p.rounds_done(), c.rounds);
        EXPECT_EQ(p.host.count("Reset"), c.resets);
        EXPECT_EQ(lines_with(out.lines(), "ioRet"), c.lines);
        if (c.io_ret != kUnchecked) {
            EXPECT_EQ(p.device->io_ret(), c.io_ret);
        }
        if (c.skips != kUnchecked) {
            EXPECT_EQ(p.device->skips(), c.skips);
        }
        if (c.retries != kUnchecked) {
            EXPECT_EQ(p.device->retries(), c.retries);
        }
        // Position 0 holds the first module of the pass, whatever its address, as the round from
        // start_addr 4 below shows.
        for (size_t i = 0; i < c.voltages.size(); ++i) {
            EXPECT_EQ(field(p.record().cell_voltage[i]), c.voltages[i]) << "position " << i;
        }
        if (c.group != kUnchecked) {
            EXPECT_EQ(field(p.record().group_voltage), c.group);
        }
    }
}

// Three cells at addresses 4 to 6 and no tc module, so the pass begins at the cells.
TEST(PollingCycle, RoundWithoutTcModuleStoresEveryCellAndPublishesOnce) {
    Poller p(R"({"number":3,"start_addr":4})");
    EXPECT_EQ(p.refresh(), 1);
    EXPECT_EQ(p.cell_answers(), 1);
    EXPECT_EQ(p.cell_answers(), 1);
    // The third answer comes from the last module, so it returns 0 and completes the round.
    EXPECT_EQ(p.cell_answers(), 0);

    EXPECT_EQ(p.sent(), (std::vector<std::string>{cell_read(4), cell_read(5), cell_read(6)}));
    // One 50 ms pause for each answer, the last one included.
    EXPECT_EQ(p.clock->pauses_us, (std::vector<uint32_t>(3, kFiftyMsUs)));
    const auto& r = p.record();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(field(r.cell_voltage[i]), voltage_of(4 + i));
        EXPECT_EQ(field(r.cell_temperature[i]), kCellTemperature);
        EXPECT_EQ(field(r.cell_resistance[i]), kCellResistance);
    }
    // Positions past the configured cells stay at zero.
    EXPECT_EQ(field(r.cell_voltage[3]), 0);
    // The group voltage is the sum of the stored cells: 3004 + 3005 + 3006 = 9015.
    EXPECT_EQ(field(r.group_voltage), 3004u + 3005u + 3006u);
    // Without a tc module, the current and ambient temperatures keep their zero.
    EXPECT_EQ(field(r.current), 0);
    EXPECT_EQ(field(r.ambient_temp1), 0);

    ASSERT_EQ(p.rounds_done(), 1u);
    // The single publication carries the whole record, byte for byte.
    const auto published = p.host.only("SendSP")[0].bytes;
    ASSERT_EQ(published.size(), static_cast<size_t>(kRecordSize));
    EXPECT_EQ(std::memcmp(published.data(), &r, kRecordSize), 0);

    p.forget();
    // The next refresh starts a new round from the first configured address.
    p.refresh();
    EXPECT_EQ(p.sent(), std::vector<std::string>{cell_read(4)});
}

TEST(PollingCycle, CellTemperatureBitsAreStoredUnchanged) {
    Poller p(R"({"number":1})");
    p.refresh();
    p.answer(3300, 0xFFCE, 40);  // -50 as a two's-complement register
    EXPECT_EQ(field(p.record().cell_temperature[0]), -50);
    // In a one-cell pass, the group voltage is that cell's voltage.
    EXPECT_EQ(field(p.record().group_voltage), 3300u);
}

// A tc answer fills the current and both ambient temperatures, stamps data_time and sends the
// first cell read at once.
TEST(PollingCycle, TcModuleAnswerIsStoredAndTimeStamped) {
    Poller p(R"({"number":2,"tc_addr":9})");
    p.refresh();
    EXPECT_EQ(p.answer(1234, 215, 198), 1);
    EXPECT_EQ(field(p.record().current), 1234);
    EXPECT_EQ(field(p.record().ambient_temp1), 215);
    EXPECT_EQ(field(p.record().ambient_temp2), 198);
    // data_time is the clock's time at the moment of the answer.
    EXPECT_EQ(p.device->data_time, p.clock->current);
    EXPECT_EQ(p.sent(), (std::vector<std::string>{tc_read(9), cell_read(1)}));
    // No pause between the tc answer and the first cell read, unlike between cells.
    EXPECT_TRUE(p.clock->pauses_us.empty());
}

// Every cell module silent, two passes: no round, nothing published, the
// update time kept; the group voltage is still rewritten from the stored
// cells. Module 1 takes three repeats and a skip, module 2 is skipped at once
// and its call starts the next round.
TEST(PollingCycle, PassWithEveryCellSilentRewritesTheGroupVoltageButIsNoRound) {
    struct Case {
        const char* name;
        const char* app;
        bool tc_answers;
        std::vector<std::string> one_pass;  // what a pass sends, its first request included
        int stage_after;                    // after each pass
        // Skip count after each pass: two when the tc module answered first, zero when the cells
        // began the pass.
        int skips_after;
    };
    // Without a tc module, a pass sends module 1's read, three repeats and then, on the skip,
    // module 2's read; module 2's silent call is skipped at once and starts the next round with
    // its first request.
    const Case cases[] = {
        {"without a current/temperature module", R"({"number":2})", false,
         {cell_read(1), cell_read(1), cell_read(1), cell_read(1), cell_read(2)}, kStageCellModules,
         0},
        {"after an answering current/temperature module", R"({"number":2,"tc_addr":9})", true,
         {tc_read(9), cell_read(1), cell_read(1), cell_read(1), cell_read(1), cell_read(2)},
         kStageTcModule, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Poller p(c.app);
        // Starts from the device's own record, so only the fields set here differ.
        OrvexBatteryBalancer160_Data_t cached = p.record();
        cached.cell_voltage[0] = 1000;
        cached.cell_voltage[1] = 2000;
        // Zeroed, so the 3000 expected at the end can only come from the pass rewriting it from
        // the cached 1000 and 2000.
        cached.group_voltage = 0;
        // LoadFromCache is given the record's full size and returns 1 when it accepts it.
        ASSERT_EQ(p.device->LoadFromCache(reinterpret_cast<const unsigned char*>(&cached), kRecordSize), 1);
        // Kept to show that the silent passes never write a new update time.
        const TTime stamped = p.record().update_time;
        p.forget();

        // Sends the pass's first request; the loop below only answers or refreshes.
        p.refresh();
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            if (c.tc_answers) {
                EXPECT_EQ(p.answer(1234, 215, 198), 1);
            }
            // Five calls: three repeats and a skip for module 1, then module 2 skipped at once,
            // which starts the next pass with its first request.
            for (int call = 0; call < 5; ++call) EXPECT_EQ(p.refresh(), 1);
            EXPECT_EQ(p.device->poll_stage, c.stage_after);
            EXPECT_EQ(p.device->skips(), c.skips_after);
        }

        std::vector<std::string> sent = c.one_pass;
        sent.insert(sent.end(), c.one_pass.begin(), c.one_pass.end());
        // The last refresh of the second pass has already sent the first request of a third.
        sent.push_back(c.one_pass.front());  // the third round's first request
        EXPECT_EQ(p.sent(), sent);
        // Three one-second pauses per pass, for module 1's repeats; the skips record none.
        EXPECT_EQ(p.clock->pauses_us, std::vector<uint32_t>(6, kOneSecondUs));
        EXPECT_EQ(p.rounds_done(), 0u);
        EXPECT_EQ(p.host.count("Reset"), 0u);
        EXPECT_EQ(field(p.record().group_voltage), 3000u);
        // The update time is compared byte for byte and must be unchanged after both passes.
        EXPECT_EQ(std::memcmp(&stamped, &p.record().update_time, sizeof stamped), 0);
    }
}

// tc_addr 3 is start_addr 1 + number 2, one past the last cell.
TEST(PollingCycle, TcModuleOnePastTheLastCellIsReadOnlyAfterARoundEndedBySkip) {
    Poller p(R"({"number":2,"tc_addr":3})");
    fakes::StdoutCapture out;
    // A round answered throughout ends with peer_addr one past the last cell, which here is
    // tc_addr.
    ASSERT_EQ(p.full_round(), 0);
    EXPECT_EQ(p.sent().front(), tc_read(3));
    EXPECT_EQ(p.device->peer_addr, 3);

    p.forget();
    p.refresh();  // peer_addr equals tc_addr: straight to the cells
    EXPECT_EQ(p.sent(), std::vector<std::string>{cell_read(1)});
    p.cell_answers();
    for (int call = 0; call < 4; ++call) p.refresh();  // module 2 silent: skipped on the fourth
    EXPECT_EQ(p.rounds_done(), 1u);
    // A round ended by a skip starts the next round with the tc module.
    EXPECT_EQ(p.sent().back(), tc_read(3));
    // A further round, to show the notice below is not printed again.
    p.full_round();
    // Said once, at the first round, however many rounds follow.
    EXPECT_EQ(lines_with(out.lines(), "polling 7:"),
              std::vector<std::string>{
                  "polling 7: tc_addr 3 is start_addr + number, so the current/temperature module is "
                  "read only in the first round and after rounds ended by a skip; polling 2 cells "
                  "from address 1"});
}

// 240 cells with 240 recorded 50 ms pauses run at once, since the clock only records its pauses.
TEST(PollingCycle, RoundOverAllCellsRunsWithoutRealPauses) {
    Poller p(R"({"number":240})");
    ASSERT_EQ(p.full_round(), 0);
    EXPECT_EQ(p.sent().size(), 240u);
    EXPECT_EQ(p.sent().back(), cell_read(240));
    EXPECT_EQ(p.clock->pauses_us, (std::vector<uint32_t>(240, kFiftyMsUs)));
    uint32_t sum = 0;
    // Expected group voltage: 3001 + 3002 + ... + 3240.
    for (int a = 1; a <= 240; ++a) sum += voltage_of(a);
    // The 240th module lands in position 239.
    EXPECT_EQ(field(p.record().cell_voltage[239]), voltage_of(240));
    EXPECT_EQ(field(p.record().group_voltage), sum);
    EXPECT_EQ(p.rounds_done(), 1u);
}

TEST(ResistanceTestPass, ResultOfAFinishedPassIsCollectedOnce) {
    Poller p(R"({"number":2})");
    // Refresh, start the test, then two right echoes: the pass over both modules ends with a
    // result waiting.
    run_script(p, "RTEE");
    ASSERT_EQ(p.device->io_ret(), 1);
    // The first collection returns 1; the second finds nothing waiting and returns -1.
    for (const int32_t expected : {1, -1}) {
        int32_t result = 0;
        int length = 0;
        EXPECT_EQ(p.device->DeviceIoControl(802, nullptr, 0, reinterpret_cast<unsigned char*>(&result),
                                            sizeof result, length),
                  0);
        EXPECT_EQ(result, expected);
        // Four bytes are written on each call.
        EXPECT_EQ(length, 4);
    }
}

// Frames on the wire through the host's own decoding: a round with the tc
// module, then a test pass.
TEST(PollingCycle, RoundAndTestPassRunThroughTheHostsDecoding) {
    Poller p(R"({"number":2,"start_addr":6,"tc_addr":20})");
    // Hands raw RTU frame bytes to the device's process, so the host's decoding runs before the
    // polling logic that the other tests call directly.
    auto feed = [&](kiv::rtu::Frame frame) {
        return p.device->process(frame.data(), static_cast<unsigned>(frame.size()));
    };
    p.refresh();
    // The tc module at 20 answers first; the result 1 means the pass goes on with cell 6.
    EXPECT_EQ(feed(kiv::rtu::read_answer(20, {1500, 230, 0x00F0})), 1);
    // 0x8032 has the top bit set; the register is stored unchanged.
    EXPECT_EQ(feed(kiv::rtu::read_answer(6, {3310, 0x8032, 21})), 1);
    // Cell 7 is the last of the two, so its answer completes the round.
    EXPECT_EQ(feed(kiv::rtu::read_answer(7, {3320, 260, 22})), 0);

    const auto& r = p.record();
    EXPECT_EQ(field(r.current), 1500);
    EXPECT_EQ(field(r.ambient_temp2), 0x00F0);
    EXPECT_EQ(field(r.cell_voltage[0]), 3310);
    // Cast back to 16 bits to compare the raw register bits.
    EXPECT_EQ(static_cast<uint16_t>(field(r.cell_temperature[0])), 0x8032);
    EXPECT_EQ(field(r.cell_resistance[1]), 22);
    // 3310 + 3320 = 6630.
    EXPECT_EQ(field(r.group_voltage), 6630u);
    EXPECT_EQ(p.rounds_done(), 1u);
    EXPECT_EQ(p.sent(), (std::vector<std::string>{tc_read(20), cell_read(6), cell_read(7)}));

    // Code 50 starts the test pass at the first cell, address 6.
    p.control(50);
    EXPECT_EQ(feed(kiv::rtu::write_echo(6, regmap::kTestRegister, regmap::kTestCommand)), 1);
    // The echo from the last module ends the pass: the call returns 0 and io_ret is left at 1.
    EXPECT_EQ(feed(kiv::rtu::write_echo(7, regmap::kTestRegister, regmap::kTestCommand)), 0);
    EXPECT_EQ(p.device->io_ret(), 1);
}

// Settings outside their limits: the pass is bounded to what the record and
// 8-bit addresses can hold, finishes, and says so once.
TEST(PollingLimits, PassStaysWithinTheRecordWhateverTheSettings) {
    struct Case {
        const char* app;
        // Address of the first cell the pass reads.
        int first;
        // Number of cells the pass polls.
        int cells;
        // Address of the tc module read at the start of each round, or 0 for none.
        int tc;
        const char* line;  // empty: nothing to say
    };
    // Traced rows: number 12 from 250 would pass 255, so the pass keeps addresses 250 to 254, five
    // cells; start_addr 300 falls back to 254 with one cell; tc_addr 2 lies inside cells 1 to 3
    // and is dropped.
    const Case cases[] = {
        {R"({"number":0})", 1, 1, 0, "polling 7: number 0 is below 1; polling 1 cell from address 1"},
        {R"({"number":true})", 1, 1, 0,
         "polling 7: number 0 is below 1; polling 1 cell from address 1"},
        {R"({"number":-5,"start_addr":3})", 3, 1, 0,
         "polling 7: number -5 is below 1; polling 1 cell from address 3"},
        {R"({"number":3,"start_addr":0})", 1, 3, 0,
         "polling 7: start_addr 0 is outside 1..254; polling 3 cells from address 1"},
        {R"({"number":2,"start_addr":-3})", 1, 2, 0,
         "polling 7: start_addr -3 is outside 1..254; polling 2 cells from address 1"},
        {R"({"number":12,"start_addr":250})", 250, 5, 0,
         "polling 7: start_addr 250 + number 12 is above 255; polling 5 cells from address 250"},
        {R"({"number":3,"start_addr":300})", 254, 1, 0,
         "polling 7: start_addr 300 is outside 1..254; polling 1 cell from address 254"},
        {R"({"number":0,"start_addr":0})", 1, 1, 0,
         "polling 7: number 0 is below 1, start_addr 0 is outside 1..254; polling 1 cell from "
         "address 1"},
        {R"({"number":3,"tc_addr":300})", 1, 3, 0,
         "polling 7: tc_addr 300 is outside 1..255; polling 3 cells from address 1 without the "
         "current/temperature module"},
        {R"({"number":3,"tc_addr":-1})", 1, 3, 0,
         "polling 7: tc_addr -1 is outside 1..255; polling 3 cells from address 1 without the "
         "current/temperature module"},
        {R"({"number":3,"tc_addr":2})", 1, 3, 0,
         "polling 7: tc_addr 2 is a cell module's address; polling 3 cells from address 1 "
         "without the current/temperature module"},
        // At the limits: exactly as configured.
        {R"({"number":12,"start_addr":243,"tc_addr":1})", 243, 12, 1, ""},
        {R"({"number":240,"start_addr":15})", 15, 240, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app);
        Poller p(c.app);
        fakes::StdoutCapture out;
        // Two full rounds that each end with 0 show that the bounded pass completes again and
        // again.
        ASSERT_EQ(p.full_round(), 0);
        ASSERT_EQ(p.full_round(), 0);

        std::vector<std::string> one_round;
        // When a tc module is kept, it is read first in each round.
        if (c.tc) one_round.push_back(tc_read(c.tc));
        for (int i = 0; i < c.cells; ++i) one_round.push_back(cell_read(c.first + i));
        std::vector<std::string> two_rounds = one_round;
        two_rounds.insert(two_rounds.end(), one_round.begin(), one_round.end());
        EXPECT_EQ(p.sent(), two_rounds);
        EXPECT_EQ(p.rounds_done(), 2u);

        uint32_t sum = 0;
        // Every position past the polled cells stays zero, up to the record's last.
        for (int i = 0; i < kMaxCells; ++i) {
            const uint16_t expected = i < c.cells ? voltage_of(c.first + i) : 0;
            ASSERT_EQ(field(p.record().cell_voltage[i]), expected) << "position " << i;
            sum += expected;
        }
        EXPECT_EQ(field(p.record().group_voltage), sum);

        const auto lines = lines_with(out.lines(), "polling 7");
        // An empty line string in a row means no notice at all.
        EXPECT_EQ(lines, *c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }
}

// The notice follows the value: more rounds with the same bad number print nothing new, a
// different bad number prints again, and a valid number prints nothing.
TEST(PollingLimits, EachNewOutOfRangeValueIsReportedOnce) {
    Poller p(R"({"number":0})");
    fakes::StdoutCapture out;
    p.full_round();
    p.full_round();
    p.configure(R"({"number":-1})");
    p.full_round();
    p.full_round();
    p.configure(R"({"number":4})");
    p.full_round();
    EXPECT_EQ(lines_with(out.lines(), "polling 7"),
              (std::vector<std::string>{
                  "polling 7: number 0 is below 1; polling 1 cell from address 1",
                  "polling 7: number -1 is below 1; polling 1 cell from address 1"}));
}

TEST(PollingLimits, SilentTcModuleOutsideTheBusNeverLeadsIntoOtherAddresses) {
    // tc_addr 300 is dropped, so the pass holds only cells 1 and 2; twenty unanswered refreshes
    // run through many repeats and skips.
    Poller p(R"({"number":2,"tc_addr":300})");
    for (int call = 0; call < 20; ++call) p.refresh();
    // The cells are polled all the same: a pass that sends nothing would
    // satisfy the loop below without showing anything.
    ASSERT_GE(p.bus.requests.size(), 20u);
    for (const auto& request : p.bus.requests) {
        // Every request, repeats and skips included, stays on the two cell addresses.
        EXPECT_TRUE(request.slave == 1 || request.slave == 2) << text(request);
    }
}

TEST(PollingLimits, AnswerFromOutsideThePassAfterASettingsChangeIsNotStored) {
    // Five cells; after three answers, module 4 has been asked.
    Poller p(R"({"number":5})");
    p.refresh();
    for (int i = 0; i < 3; ++i) p.cell_answers();  // module 4 asked next
    // The pass is cut to two cells while module 4's read is still outstanding.
    p.configure(R"({"number":2})");
    p.forget();
    // Module 4's answer returns 1 but lies outside the new pass: nothing is stored at position 3
    // and nothing is sent.
    EXPECT_EQ(p.cell_answers(), 1);
    EXPECT_EQ(field(p.record().cell_voltage[3]), 0);
    EXPECT_TRUE(p.sent().empty());

    p.refresh();
    // The next refresh restarts at cell 1 under the new settings.
    EXPECT_EQ(p.sent(), std::vector<std::string>{cell_read(1)});
}
