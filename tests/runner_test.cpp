// The runner's scheduling of a device, with a scripted bus, a scripted
// console and a clock that only moves while the runner waits.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "balancer_view/balancer_view.h"
#include "host/contract/sp_modbus.h"
#include "host/seams.h"
#include "line/bus.h"
#include "line/runner.h"
#include "modbus/rtu.h"
#include "services/events.h"
#include "services/host_services.h"
#include "services/inbox.h"
#include "services/round_tracker.h"
#include "services/sinks.h"

namespace {

using namespace std::chrono_literals;
using kiv::ModbusRequest;
using kivhost::Exchange;
using kivhost::Outcome;
using Clock = kivhost::Runner::Clock;
using Timeline = std::vector<std::string>;

// Turns a request into its timeline label: function code 3 reads as "read", any other code as
// "write", so a write to slave 1 logs as "write 1".
std::string describe(const ModbusRequest& r) {
    return (r.function == 3 ? "read " : "write ") + std::to_string(r.slave);
}

// A device that reads cells 1..cells in turn, one request per answer,
// publishes after the last, and leaves RefreshStatus to the test.
class ChainDevice : public SPModbus {
public:
    // Only a reference to the log is kept. RunnerRig declares its log before the device, so the
    // log exists before the device and outlives it.
    explicit ChainDevice(Timeline& log) : log_(log) {}

    // The number of modules in a round. Once `next` reaches it, the next answer publishes and ends
    // the round.
    int cells = 2;
    // The cell read last, counted from 1. process_payload moves it on, and a finished round or a
    // fresh start sets it back to 1.
    int next = 1;
    // What RefreshStatus does; by default it starts a round at cell 1, or
    // asks the unanswered module again.
    std::function<void(ChainDevice&)> on_refresh = [](ChainDevice& d) {
        // With a request still unanswered, `next` is kept, so the same cell is read again. In the
        // non-answer test, a failed read of cell 2 is followed by another "read 2".
        if (!kiv::pending_request(d)) d.next = 1;
        d.read(d.next);
    };
    // The scripted bus answers a read with slave*1000 as the first register, so 1000 here means
    // cell 1 answered last.
    uint16_t last_first_register = 0;
    // Counts the write echoes consumed while poll_stage was 50.
    int echoes = 0;
    std::string dump = "{\"a\":\"1\"}\n";  // what 801 writes, when it fits
    // One entry per 801 call, in call order. This lets a test see whether the request was repeated
    // and with which size.
    std::vector<int> dump_capacities;        // the buffer sizes 801 was given

    // The peer address must be set before the request is built. The read always asks for 3
    // registers starting at 1, matching the three values the scripted bus puts in an answer.
    void read(int slave) {
        set_peer_addr(slave);
        modbus_read_registers(1, 3);
    }

    // Logs the call, then delegates to on_refresh. It returns 1 whether or not a request was
    // queued, so the runner has to find out for itself whether anything will go on the line.
    int RefreshStatus() override {
        log_.push_back("RefreshStatus");
        on_refresh(*this);
        return 1;
    }

    // Returns 1 after queuing the next read and 0 when it queued nothing. With cells = 2: the
    // first answer finds next 1 < 2, reads cell 2 and returns 1; the second finds next 2 >= 2,
    // publishes, resets next to 1 and returns 0.
    int process_payload(tab_type, unsigned int) override {
        log_.push_back("process");
        last_first_register = reg_buffer[0];
        // Clearing poll_stage here makes the following answer be handled as an ordinary read
        // again.
        if (poll_stage == 50) {  // a test write's echo ends the pass
            ++echoes;
            poll_stage = 0;
            return 0;
        }
        if (next >= cells) {
            // The published record is a fixed four bytes; the tests only need the publish to
            // happen, not its content.
            static const unsigned char record[4] = {1, 2, 3, 4};
            SendSP(5060, record, sizeof record, false);
            next = 1;
            return 0;
        }
        read(++next);
        return 1;
    }

    // Behaves according to the code: 50 queues a write, 801 fills a dump buffer, and every other
    // code answers an integer.
    int DeviceIoControl(int code, const unsigned char*, int, unsigned char* out, int capacity,
                        int& length) override {
        log_.push_back("control " + std::to_string(code));
        // The write to register 12 of slave 1 replaces whatever request was queued. The mid-round
        // test relies on this when the read of cell 2 never goes out.
        if (code == 50) {
            poll_stage = 50;
            set_peer_addr(1);
            modbus_write_register(12, 0xF0F0);
            return 0;
        }
        // `length` is set to the full dump size even when the call fails. A caller given -1 can
        // therefore learn the size it needs and ask again. The default dump is 10 bytes long.
        if (code == 801) {
            dump_capacities.push_back(capacity);
            length = static_cast<int>(dump.size());
            if (out == nullptr || capacity < length) return -1;
            std::copy(dump.begin(), dump.end(), out);
            return 0;
        }
        // The 4-byte integer 7 is what the control test expects back for code 320.
        const int32_t value = 7;
        std::memcpy(out, &value, sizeof value);
        length = 4;
        return 0;
    }

private:
    Timeline& log_;
};

// Answers every request unless a rule says otherwise; logs what went on the line.
class ScriptedBus : public kivhost::ModbusBus {
public:
    explicit ScriptedBus(Timeline& log) : log_(log) {}

    // Outcomes for the coming exchanges, taken in order before the default answer.
    std::deque<std::function<Exchange(const ModbusRequest&)>> script;
    // Any value of 0 or more replaces the value carried in every write echo; this is how the echo
    // test sends 0x1234 for a write of 0xF0F0.
    int echo_value = -1;  // -1: echo the written value

    // Builds a real RTU frame and runs it through `classify`, so the outcome and registers come
    // from the same parser the runner uses. A read of slave 2 yields the registers 2000, 250 and
    // 25.
    static Exchange answer(const ModbusRequest& r, uint16_t echo = 0, bool echo_set = false) {
        const kiv::rtu::Frame f =
            r.function == 3 ? kiv::rtu::read_answer(r.slave, {static_cast<uint16_t>(r.slave * 1000), 250, 25})
                            : kiv::rtu::write_echo(r.slave, r.reg, echo_set ? echo : r.value);
        return kivhost::classify(r, f.data(), f.size());
    }
    // An exchange carrying only an outcome and no frame, for scripting silence, a bad CRC and the
    // like.
    static Exchange nothing(Outcome outcome) {
        Exchange e;
        e.outcome = outcome;
        return e;
    }

    // Scripted outcomes are used one per exchange, front first, and then dropped. Once the script
    // is empty, every request is answered. Each exchange is logged, for example "read 2: bad CRC".
    Exchange exchange(const ModbusRequest& r) override {
        Exchange e;
        if (!script.empty()) {
            e = script.front()(r);
            script.pop_front();
        } else {
            e = answer(r, static_cast<uint16_t>(echo_value), echo_value >= 0);
        }
        log_.push_back(describe(r) + ": " + kiv::rtu::outcome_name(e.outcome));
        return e;
    }

private:
    Timeline& log_;
};

// Control lines that arrive at given moments of a clock that moves only in wait().
class ScriptedInbox : public kivhost::Inbox {
public:
    explicit ScriptedInbox(Timeline& log) : log_(log) {}

    // The time that the runner's clock function reads. It starts at the clock's epoch, and only
    // wait() moves it.
    Clock::time_point now{};
    struct Arrival {
        std::function<bool()> ready;  // the line is there once this holds
        std::string line;
    };
    // Arrivals are taken strictly in order, so a front entry that is not ready holds back every
    // line behind it.
    std::deque<Arrival> arrivals;

    // Turns an offset into an absolute time after the epoch. at(300ms, ...) makes the line ready
    // once `now` reaches 300 ms.
    void at(std::chrono::milliseconds when, const std::string& line) {
        const Clock::time_point t = Clock::time_point{} + when;
        arrivals.push_back({[this, t] { return now >= t; }, line});
    }
    // For arrivals tied to progress rather than time, such as the log reaching a given length.
    void after(std::function<bool()> ready, const std::string& line) {
        arrivals.push_back({std::move(ready), line});
    }

    // Never blocks. With nothing ready it answers nullopt, and the runner then waits or moves on.
    std::optional<std::string> next_line() override {
        if (arrivals.empty() || !arrivals.front().ready()) return std::nullopt;
        std::string line = arrivals.front().line;
        arrivals.pop_front();
        return line;
    }
    // Moves `now` forward 1 ms at a time and stops on the first step where a line is ready.
    // Waiting 1000 ms from 0 with a line due at 300 ms logs "wait 300 ms" and leaves `now` at 300
    // ms.
    void wait(std::chrono::milliseconds time) override {
        const auto began = now;
        const auto until = now + time;
        // A line that arrives during the wait ends it early.
        while (now < until) {
            now += 1ms;
            if (!arrivals.empty() && arrivals.front().ready()) break;
        }
        log_.push_back("wait " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count()) +
                       " ms");
    }
    // No stop from outside is ever requested, so each run ends only by the StopRule's limits.
    bool stop_requested() override { return false; }

private:
    Timeline& log_;
};

// Member order matters: the log comes before everything that logs into it, the temp file before
// the sink that writes it, and the view, emitter and tracker before the objects built from them.
struct RunnerRig {
    Timeline log;
    ChainDevice device{log};
    ScriptedBus bus{log};
    ScriptedInbox inbox{log};
    // Every event goes to this temp file as a JSON line; events_named reads it back, and the
    // destructor closes it.
    std::FILE* events = std::tmpfile();
    kivhost::JsonLinesSink json{events};
    kivhost::BalancerView view;
    kivhost::Emitter emitter{1, Clock::now()};
    kivhost::RoundTracker tracker{view};
    kivhost::HostServices host{emitter, tracker, {}};
    // Optional because a StopRule needs the limits and the start time, and these are known only
    // when a run begins.
    std::optional<kivhost::StopRule> stop;

    // The tracker and JSON sinks are added here, and the StopRule only in run, once it exists.
    RunnerRig() {
        emitter.add(tracker);
        emitter.add(json);
    }
    ~RunnerRig() { std::fclose(events); }

    // The StopRule starts at the current scripted time. The clock lambda reads inbox.now, so time
    // moves only when the runner waits.
    void run(kivhost::RunLimits limits, std::chrono::milliseconds interval = 1000ms) {
        stop.emplace(limits, inbox.now);
        emitter.add(*stop);
        kivhost::Runner runner({device, bus, inbox, host, emitter, view, *stop}, interval,
                               [this] { return inbox.now; });
        runner.run();
    }
    // Reads 0 before any run, since the StopRule does not exist yet.
    long rounds() const { return stop ? stop->rounds() : 0; }

    // Flushes and rewinds first, so it can be called again after more events and still sees the
    // whole file. Each line is parsed on its own and kept only if its "event" field matches.
    std::vector<Json::Value> events_named(const std::string& name) {
        std::fflush(events);
        std::rewind(events);
        std::vector<Json::Value> out;
        char buffer[8192];
        while (std::fgets(buffer, sizeof buffer, events)) {
            Json::Value v;
            Json::Reader().parse(buffer, v);
            if (v["event"].asString() == name) out.push_back(v);
        }
        return out;
    }
};

// Sets only the round limit; every other limit keeps its default.
kivhost::RunLimits rounds(long n) {
    kivhost::RunLimits l;
    l.rounds = n;
    return l;
}

}  // namespace

// Two cells and two rounds: one interval lies between the rounds, and none follows the last,
// because the round limit ends the run.
TEST(RunnerSchedule, RoundIsAChainOfAnswersThenTheIntervalThenTheNextRound) {
    RunnerRig rig;
    rig.run(rounds(2));
    const Timeline expected = {
        "RefreshStatus", "read 1: answer", "process", "read 2: answer", "process",
        "wait 1000 ms",  //
        "RefreshStatus", "read 1: answer", "process", "read 2: answer", "process",
    };
    EXPECT_EQ(rig.log, expected);
    EXPECT_EQ(rig.rounds(), 2);
}

TEST(RunnerSchedule, EveryKindOfNonAnswerIsFollowedAtOnceByRefreshStatus) {
    // Each with the reason the events promise for it.
    const std::pair<Outcome, const char*> cases[] = {
        {Outcome::kSilence, "no answer"},     {Outcome::kException, "exception"},
        {Outcome::kBadCrc, "bad CRC"},        {Outcome::kOtherSlave, "other slave"},
        {Outcome::kMalformed, "malformed"},
    };
    // Each case uses a fresh rig. The script answers the first exchange and fails the second, so
    // the read of cell 2 fails and the retry of cell 2 is answered.
    for (const auto& [outcome, reason] : cases) {
        RunnerRig rig;
        rig.bus.script = {[](const ModbusRequest& r) { return ScriptedBus::answer(r); },
                          [outcome](const ModbusRequest&) { return ScriptedBus::nothing(outcome); }};
        rig.run(rounds(1));
        const std::string no = std::string("read 2: ") + reason;
        const Timeline expected = {
            "RefreshStatus", "read 1: answer", "process", no,
            "RefreshStatus", "read 2: answer", "process",
        };
        EXPECT_EQ(rig.log, expected) << reason;
        ASSERT_EQ(rig.events_named("timeout").size(), 1u);
        EXPECT_EQ(rig.events_named("timeout")[0]["reason"].asString(), reason);
    }
}

// The first RefreshStatus queues nothing, so the runner waits the 250 ms interval before calling
// it again.
TEST(RunnerSchedule, RefreshStatusThatSendsNothingIsFollowedByTheInterval) {
    RunnerRig rig;
    int calls = 0;
    rig.device.on_refresh = [&calls](ChainDevice& d) {
        if (++calls == 1) return;  // e.g. a test write is never repeated
        d.next = 1;
        d.read(1);
    };
    rig.run(rounds(1), 250ms);
    const Timeline expected = {
        "RefreshStatus", "wait 250 ms",
        "RefreshStatus", "read 1: answer", "process", "read 2: answer", "process",
    };
    EXPECT_EQ(rig.log, expected);
}

TEST(RunnerSchedule, ControlRequestMidRoundSupersedesTheQueuedRead) {
    RunnerRig rig;
    rig.device.cells = 3;
    // Arrives once cell 1 has answered and the read of cell 2 is queued.
    rig.inbox.after([&rig] { return rig.log.size() == 3; }, "50");
    rig.run(rounds(1));
    const Timeline expected = {
        "RefreshStatus", "read 1: answer", "process",
        "control 50", "write 1: answer", "process",  // the read of cell 2 never went out
        "wait 1000 ms",
        "RefreshStatus", "read 1: answer", "process", "read 2: answer", "process",
        "read 3: answer", "process",
    };
    EXPECT_EQ(rig.log, expected);
    EXPECT_EQ(rig.device.echoes, 1);
}

// With one cell, the first read goes unanswered. The log reaches two entries right after "read 1:
// no answer", and that is when the control line arrives.
TEST(RunnerSchedule, ControlRequestAfterATimeOutTakesThePlaceOfTheRefresh) {
    RunnerRig rig;
    rig.device.cells = 1;
    rig.bus.script = {[](const ModbusRequest&) { return ScriptedBus::nothing(Outcome::kSilence); }};
    rig.inbox.after([&rig] { return rig.log.size() == 2; }, "50");
    rig.run(rounds(1));
    // The unanswered read is replaced by the test write; no time-out is owed
    // to the device for it.
    const Timeline expected = {
        "RefreshStatus", "read 1: no answer", "control 50", "write 1: answer", "process",
        "wait 1000 ms", "RefreshStatus", "read 1: answer", "process",
    };
    EXPECT_EQ(rig.log, expected);
}

// The line due at 300 ms ends the first wait early. Once the control is handled, the runner waits
// the remaining 700 ms, so the round still starts at 1000 ms.
TEST(RunnerSchedule, ControlLinesDuringTheIntervalDoNotShortenIt) {
    RunnerRig rig;
    rig.device.cells = 1;
    rig.inbox.at(300ms, "802");
    rig.run(rounds(2));
    const Timeline expected = {
        "RefreshStatus", "read 1: answer", "process",
        "wait 300 ms", "control 802", "wait 700 ms",
        "RefreshStatus", "read 1: answer", "process",
    };
    EXPECT_EQ(rig.log, expected);
}

// The echo carries 0x1234 for a write of 0xF0F0, and the device must still count it. There are two
// "answer" events: first the echo, then the read of cell 1.
TEST(RunnerSchedule, WriteEchoReachesTheDeviceWhateverValueItCarries) {
    RunnerRig rig;
    rig.device.cells = 1;
    rig.bus.echo_value = 0x1234;
    // Ready from the start, so the test write goes out before the round's read.
    rig.inbox.after([] { return true; }, "50");
    rig.run(rounds(1));
    EXPECT_EQ(rig.device.echoes, 1);
    ASSERT_EQ(rig.events_named("answer").size(), 2u);
    EXPECT_EQ(rig.events_named("answer")[0]["registers"][0].asInt(), 0x1234);
    EXPECT_EQ(rig.device.last_first_register, 1000);  // then the round's read
}

// The run begins rounds at 0, 1000 and 2000 ms. The last interval is cut at the 2500 ms limit, so
// it lasts 500 ms.
TEST(RunnerSchedule, TimeLimitEndsTheRunDuringTheInterval) {
    RunnerRig rig;
    rig.device.cells = 1;
    kivhost::RunLimits limits;
    limits.time = 2500ms;
    rig.run(limits);
    EXPECT_EQ(rig.rounds(), 3);  // at 0, 1000 and 2000 ms
    EXPECT_EQ(rig.log.back(), "wait 500 ms");
}

namespace {

// A line that breaks on one exchange and opens again after failed tries.
class LosableBus : public ScriptedBus {
public:
    // `now` refers to the inbox's clock, so retry times follow the scripted time.
    LosableBus(Timeline& log, const Clock::time_point& now) : ScriptedBus(log), log_(log), now_(now) {}

    int lose_on = 2;       // the exchange, counted from 1, on which the line breaks
    int failed_tries = 1;  // tries to open it again that fail before one succeeds

    // Exchanges are counted from 1. Only the lose_on-th one breaks the line and schedules a retry
    // 1000 ms later; all the others go to ScriptedBus, which answers and logs them.
    Exchange exchange(const ModbusRequest& r) override {
        if (++exchanges_ != lose_on) return ScriptedBus::exchange(r);
        log_.push_back(describe(r) + ": line lost");
        up_ = false;
        retry_at_ = now_ + 1000ms;
        Exchange e;
        e.line_lost = true;
        e.detail = "serial port /dev/ttyX: Input/output error";
        return e;
    }
    bool line_up() const override { return up_; }
    Clock::time_point retry_at() const override { return retry_at_; }
    // With failed_tries at 1: the first call fails and moves retry_at to 2000 ms later, and the
    // second call brings the line up.
    bool reopen(Clock::time_point now) override {
        log_.push_back("reopen");
        if (failed_tries-- > 0) {
            retry_at_ = now + 2000ms;
            return false;
        }
        up_ = true;
        return true;
    }
    // The reason reported for a failed reopen; the second line_down event carries it.
    std::string reason() const override { return "cannot open serial port /dev/ttyX: gone"; }

private:
    Timeline& log_;
    const Clock::time_point& now_;
    int exchanges_ = 0;
    bool up_ = true;
    Clock::time_point retry_at_{};
};

}  // namespace

// The device's request waits for the line; the device itself is never told of
// a time-out (no RefreshStatus) and its round goes on where it stood.
TEST(RunnerSchedule, LostLineHoldsTheRequestUntilThePortOpensAgain) {
    RunnerRig rig;
    LosableBus line(rig.log, rig.inbox.now);
    rig.stop.emplace(rounds(1), rig.inbox.now);
    rig.emitter.add(*rig.stop);
    {
        // The runner is built by hand so it can use LosableBus. The block ends the runner's life
        // before the log is checked.
        kivhost::Runner runner({rig.device, line, rig.inbox, rig.host, rig.emitter, rig.view, *rig.stop},
                               1000ms, [&rig] { return rig.inbox.now; });
        runner.run();
    }
    // Read 2 is lost at time 0, with a retry at 1000 ms. That reopen fails and sets the retry to
    // 3000 ms. After a further 2000 ms the reopen succeeds, and the held read 2 is sent and
    // answered.
    const Timeline expected = {
        "RefreshStatus", "read 1: answer", "process", "read 2: line lost",
        "wait 1000 ms",  "reopen",         "wait 2000 ms", "reopen",
        "read 2: answer", "process",
    };
    EXPECT_EQ(rig.log, expected);
    const auto down = rig.events_named("line_down");
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(down[0]["reason"].asString(), "serial port /dev/ttyX: Input/output error");
    EXPECT_EQ(down[0]["retry_ms"].asInt(), 1000);
    EXPECT_EQ(down[1]["reason"].asString(), "cannot open serial port /dev/ttyX: gone");
    EXPECT_EQ(down[1]["retry_ms"].asInt(), 2000);
    EXPECT_EQ(rig.events_named("line_up").size(), 1u);
    EXPECT_TRUE(rig.events_named("timeout").empty()) << "a lost line is not a silent module";
}

// All four lines are ready at once. The two well-formed ones become control events, the blank line
// produces no event at all, and the non-numeric line is refused.
TEST(RunnerControl, ControlAnswersAreReportedWithTheirOutput) {
    RunnerRig rig;
    rig.device.cells = 1;
    rig.inbox.after([] { return true; }, "801");
    rig.inbox.after([] { return true; }, "320 {\"signal_id\":\"140419990010\"}");
    rig.inbox.after([] { return true; }, "  ");
    rig.inbox.after([] { return true; }, "eight-oh-one");
    rig.run(rounds(1));
    const auto controls = rig.events_named("control");
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0]["code"].asInt(), 801);
    EXPECT_EQ(controls[0]["return"].asInt(), 0);
    // The default dump, {"a":"1"} followed by a newline, is 10 bytes long.
    EXPECT_EQ(controls[0]["result_length"].asInt(), 10);
    EXPECT_EQ(controls[0]["output"].asString(), "{\"a\":\"1\"}\n");
    EXPECT_EQ(controls[1]["code"].asInt(), 320);
    EXPECT_EQ(controls[1]["output"].asInt(), 7);
    const auto refused = rig.events_named("control_refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["line"].asString(), "eight-oh-one");
}

// A dump larger than the first buffer: the device says the size it needs, and
// the runner asks once more with a buffer of that size.
TEST(RunnerControl, DumpThatDoesNotFitIsAskedForAgainWithTheSizeItNeeds) {
    // Grows the dump until it is at least 100 KiB, beyond the 64 KiB buffer offered on the first
    // call.
    RunnerRig rig;
    std::string dump = "{";
    for (int cell = 1; dump.size() < 100 * 1024; ++cell) {
        dump += "\"cell" + std::to_string(cell) + "\":\"3.300\",";
    }
    // Replaces the trailing comma with the closing brace.
    dump.back() = '}';
    rig.device.dump = dump;
    // `control` is called directly, without a run, so the StopRule is never added to the emitter.
    rig.stop.emplace(rounds(1), rig.inbox.now);
    kivhost::Runner runner({rig.device, rig.bus, rig.inbox, rig.host, rig.emitter, rig.view, *rig.stop},
                           1000ms, [&rig] { return rig.inbox.now; });
    const kivhost::event::Control result = runner.control(801, "");

    // The first call offers 64 KiB and fails. The second offers exactly the length the device
    // reported.
    const std::vector<int> asked = {64 * 1024, static_cast<int>(dump.size())};
    EXPECT_EQ(rig.device.dump_capacities, asked);
    EXPECT_EQ(result.ret, 0);
    EXPECT_EQ(result.result_length, static_cast<int>(dump.size()));
    EXPECT_EQ(std::string(result.output.begin(), result.output.end()), dump);
    EXPECT_EQ(result.shown.text, dump);
}

// The cases cover surrounding spaces, a payload after the first space, a negative code, trailing
// non-digits, an empty line, and a number too large for an int.
TEST(RunnerControl, ControlLineIsACodeAndAnOptionalPayload) {
    struct Case {
        const char* line;
        bool ok;
        int code;
        const char* payload;
    };
    const Case cases[] = {
        {"801", true, 801, ""},
        {" 50 ", true, 50, ""},
        {"320 {\"signal_id\": \"140419990010\"}", true, 320, "{\"signal_id\": \"140419990010\"}"},
        {"-1", true, -1, ""},
        {"80x", false, 0, ""},
        {"", false, 0, ""},
        {"99999999999", false, 0, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = kivhost::parse_control_line(c.line);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(parsed->code, c.code) << c.line;
        EXPECT_EQ(parsed->payload, c.payload) << c.line;
    }
}
