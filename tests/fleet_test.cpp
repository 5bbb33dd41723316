// Several devices in one runner, part by part: which sets of configurations
// are refused at start-up, how a lost port is tried again, and where a
// control line goes.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/run_config.h"
#include "line/bus.h"
#include "line/fleet.h"
#include "services/events.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

using testdir::TempDir;

// Builds the smallest config these tests need: two cells, a port and a data id. For example,
// config("/dev/ttyUSB0", 1) gives {"appSetting": {"number": 2}, "host": {"port": "/dev/ttyUSB0",
// "data_id": 1}}.
std::string config(const std::string& port, int data_id) {
    return R"({"appSetting": {"number": 2}, "host": {"port": ")" + port +
           R"(", "data_id": )" + std::to_string(data_id) + "}}";
}

// Returns the message of whatever load_run_config throws, or an empty string when the command line
// loads. So "" means accepted, and the tests compare refusals as plain text.
std::string refusal(const kivhost::CommandLine& cli) {
    try {
        kivhost::load_run_config(cli);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(FleetConfig, DevicesThatWouldShareALineOrAnIdAreRefusedNamingBoth) {
    TempDir dir;
    // Two names for one device file: the file and a link to it.
    const std::string tty = dir.write("ttyS7", "");
    // The link is a second path to the same file, so the "same device file" case can only be
    // refused if the loader resolves paths rather than comparing the strings.
    ASSERT_EQ(symlink(tty.c_str(), dir.path("by-id").c_str()), 0);
    struct Case {
        const char* what;
        std::string a, b;
        std::string message;  // after "A.json and B.json "
    };
    const Case cases[] = {
        {"same port", config("/dev/ttyUSB0", 1), config("/dev/ttyUSB0", 2),
         "both use serial port /dev/ttyUSB0"},
        {"same device file", config(tty, 1), config(dir.path("by-id"), 2),
         "use the same device file: " + tty + " and " + dir.path("by-id")},
        {"same data id", config("/dev/ttyUSB0", 5), config("/dev/ttyUSB1", 5),
         "both have data id 5"},
        {"data id 1 by default", R"({"host": {"port": "/dev/ttyUSB0"}})",
         R"({"host": {"port": "/dev/ttyUSB1", "data_id": 1}})", "both have data id 1"},
    };
    for (const auto& c : cases) {
        kivhost::CommandLine cli;
        cli.configs = {dir.write("A.json", c.a), dir.write("B.json", c.b)};
        // A refusal names both config files in command-line order, then the reason. In the "data
        // id 1 by default" case, A has no data_id and so takes 1, which clashes with B's explicit
        // 1.
        EXPECT_EQ(refusal(cli), cli.configs[0] + " and " + cli.configs[1] + " " + c.message)
            << c.what;
    }
    // Distinct ports that do not exist yet are fine: they are tried later.
    kivhost::CommandLine cli;
    cli.configs = {dir.write("A.json", config("/dev/ttyUSB0", 1)),
                   dir.write("B.json", config("/dev/ttyUSB1", 2)),
                   dir.write("C.json", config(tty, 3))};
    // A and B name ports that need not exist and C names the real file, yet all three load. The
    // devices keep command-line order, and each keeps the path it came from as its source.
    const auto rc = kivhost::load_run_config(cli);
    ASSERT_EQ(rc.devices.size(), 3u);
    EXPECT_EQ(rc.devices[1].data_id, 2u);
    EXPECT_EQ(rc.devices[2].source, cli.configs[2]);
}

TEST(FleetConfig, LineSettingsAndOneHistoryFileAreForOneDeviceOnly) {
    TempDir dir;
    const std::vector<std::string> two = {dir.write("A.json", config("/dev/ttyUSB0", 1)),
                                          dir.write("B.json", config("/dev/ttyUSB1", 2))};
    struct Case {
        const char* what;
        void (*set)(kivhost::CommandLine&);
        std::string start;  // of the refusal; empty: accepted
    };
    const Case cases[] = {
        {"--port", [](kivhost::CommandLine& c) { c.port = "/dev/ttyS0"; }, "--port applies to one device only"},
        {"--baud", [](kivhost::CommandLine& c) { c.baud = 19200; }, "--baud applies to one device only"},
        {"--parity", [](kivhost::CommandLine& c) { c.parity = "E"; }, "--parity applies"},
        {"--response-timeout-ms", [](kivhost::CommandLine& c) { c.response_timeout_ms = 100; },
         "--response-timeout-ms applies"},
        {"--interval-ms", [](kivhost::CommandLine& c) { c.interval_ms = 100; }, "--interval-ms applies"},
        {"--data-id", [](kivhost::CommandLine& c) { c.data_id = 9; }, "--data-id applies"},
        {"one history file", [](kivhost::CommandLine& c) { c.history = "/tmp/h.bin"; },
         "--history /tmp/h.bin: with several devices the name must hold {id}"},
        {"a history file each", [](kivhost::CommandLine& c) { c.history = "/tmp/h-{id}.bin"; }, ""},
    };
    for (const auto& c : cases) {
        kivhost::CommandLine cli;
        cli.configs = two;
        c.set(cli);
        // Refusals are matched by prefix, because several messages go on past the flag name. For
        // the accepted case the prefix is empty, so this check passes trivially and the next line
        // checks the whole result.
        EXPECT_EQ(refusal(cli).substr(0, c.start.size()), c.start) << c.what;
        if (c.start.empty()) {
            EXPECT_EQ(refusal(cli), "") << c.what;
        }
        // With one device the same command line is fine.
        cli.configs.resize(1);
        EXPECT_EQ(refusal(cli), "") << c.what << " with one device";
    }
    // Every {id} in the name is replaced with the data id. A name without {id} comes back
    // unchanged, which is why one such name is refused when there are several devices.
    EXPECT_EQ(kivhost::history_path("/var/lib/h-{id}/{id}.bin", 42), "/var/lib/h-42/42.bin");
    EXPECT_EQ(kivhost::history_path("h.bin", 42), "h.bin");
}

// The factory throws until opens is set. Each failed reopen doubles the wait, capped at 60 s:
// 1000, 2000, 4000, 8000, 16000, 32000, then 64000 is capped to 60000 for every later try.
TEST(FleetLine, PortIsTriedAgainAfterOneSecondDoublingToSixtyAndFromOneAgainOnceOpen) {
    int tries = 0;
    bool opens = false;
    kivhost::ReopeningBus bus([&]() -> std::unique_ptr<kivhost::ModbusBus> {
        ++tries;
        if (!opens) throw std::runtime_error("cannot open serial port /dev/ttyUSB0: gone");
        return std::make_unique<kivhost::ReopeningBus>(nullptr);  // any line will do
    });
    using kivhost::ModbusBus;
    // The clock starts at its epoch, and each loop moves it to the retry time. Each wait is
    // therefore measured from the moment of the try that set it.
    ModbusBus::Clock::time_point now{};
    EXPECT_FALSE(bus.line_up()) << "not opened before the first try";
    std::vector<long> waits;
    for (int i = 0; i < 9; ++i) {
        ASSERT_FALSE(bus.reopen(now));
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(bus.retry_at() - now).count());
        now = bus.retry_at();
    }
    EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    EXPECT_EQ(bus.reason(), "cannot open serial port /dev/ttyUSB0: gone");
    opens = true;
    EXPECT_TRUE(bus.reopen(now));
    EXPECT_TRUE(bus.line_up());
    EXPECT_EQ(bus.reason(), "");
    EXPECT_EQ(bus.next_wait(), 1000ms) << "the next loss is tried again after 1 s";
    // Nine failed tries plus one that opens: each reopen call runs the factory exactly once.
    EXPECT_EQ(tries, 10);
}

namespace {

// Every event, from any thread.
class Recorder final : public kivhost::EventSink {
public:
    void on_event(const kivhost::Event& e) override { events.push_back(e); }
    std::vector<kivhost::Event> events;
};

// Accepts every payload and does nothing with it, so the runs built here only carry lines and
// events.
class NoDevice final : public SPModbus {
public:
    int process_payload(tab_type, unsigned int) override { return 0; }
};

// Makes one run per id, in the order given, each with a bus that has no factory. devices() keeps
// that order, so in the control test index 0 is id 12 and index 1 is id 7.
kivhost::Fleet fleet_of(const std::vector<uint32_t>& ids) {
    std::vector<std::unique_ptr<kivhost::DeviceRun>> runs;
    for (uint32_t id : ids) {
        kivhost::DeviceRunSettings s;
        s.data_id = id;
        runs.push_back(std::make_unique<kivhost::DeviceRun>(
            std::make_unique<NoDevice>(),
            std::make_unique<kivhost::ReopeningBus>(nullptr), s,
            std::chrono::steady_clock::now()));
    }
    return kivhost::Fleet(std::move(runs));
}

// Empties the run's inbox until next_line returns nothing, which yields the lines routed to that
// device in order.
std::vector<std::string> lines_of(kivhost::DeviceRun& run) {
    std::vector<std::string> out;
    while (auto line = run.inbox().next_line()) out.push_back(*line);
    return out;
}

}  // namespace

TEST(FleetControl, LinesGoToTheDeviceTheyNameAndOthersAreRefused) {
    kivhost::Fleet fleet = fleet_of({12, 7});
    Recorder refused;
    fleet.unaddressed_events().add(refused);
    // 3 of these lines reach a device, 4 are refused, and the empty line yields neither. The line
    // " 7\t320 ..." shows that leading space and a tab are accepted as separators, and "12 80x"
    // reaches device 12 because only the id is checked here.
    for (const char* line : {"12 801", " 7\t320 {\"signal_id\": \"1\"}", "801", "9 801", "7", "x 801",
                             "", "12 80x"}) {
        fleet.route(line);
    }
    EXPECT_EQ(lines_of(*fleet.devices()[0]), (std::vector<std::string>{"801", "80x"}))
        << "a code that is not a number is the device's to refuse, under its own id";
    EXPECT_EQ(lines_of(*fleet.devices()[1]), (std::vector<std::string>{"320 {\"signal_id\": \"1\"}"}));
    std::vector<std::string> reasons;
    for (const auto& e : refused.events) {
        // Refused lines belong to no device, so their events carry no data id. Each reason is
        // shown after the line it refers to.
        EXPECT_FALSE(e.data_id.has_value());
        const auto& r = std::get<kivhost::event::ControlRefused>(e.body);
        reasons.push_back(r.line + ": " + r.reason);
    }
    EXPECT_EQ(reasons, (std::vector<std::string>{"801: expected ID CODE [PAYLOAD]",
                                                 "9 801: no device with data id 9",
                                                 "7: expected ID CODE [PAYLOAD]",
                                                 "x 801: expected ID CODE [PAYLOAD]"}));
}

// With a single device, every line is passed on whole, even one that starts with the device's own
// id: "12 801" arrives as "12 801", not as "801".
TEST(FleetControl, OneDeviceTakesItsLinesWithoutAnId) {
    kivhost::Fleet fleet = fleet_of({12});
    fleet.route("801");
    fleet.route("12 801");
    EXPECT_EQ(lines_of(*fleet.devices()[0]), (std::vector<std::string>{"801", "12 801"}));
}
