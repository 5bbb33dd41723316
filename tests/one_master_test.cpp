// One master per serial line: the port's lock, the device file behind a port
// that is opened again, the slave addresses a run may poll, the scan's
// exchange that keeps every byte of a damaged answer, and the runner's line
// and the stand-in host judging the same bytes alike.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "cli/run_config.h"
#include "host/contract/sp_modbus.h"
#include "host/seams.h"
#include "line/bus.h"
#include "line/port_lock.h"
#include "modbus/rtu.h"
#include "pseudo_terminal.h"

namespace {

using namespace std::chrono_literals;
using kiv::rtu::Frame;
using kivhost::Outcome;
using fakes::Pty;

kiv::rtu::SerialSettings settings_for(const std::string& port, int timeout_ms = 2000) {
    kiv::rtu::SerialSettings s;
    s.port = port;
    s.response_timeout_ms = timeout_ms;
    return s;
}

std::string busy_message_of(const std::function<void()>& open) {
    try {
        open();
    } catch (const kivhost::PortBusy& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("not PortBusy: ") + e.what();
    }
    return "opened";
}

}  // namespace

TEST(PortLock, SecondMasterOnTheSamePortIsRefusedNamingPortAndHolder) {
    Pty pty;
    auto first = std::make_unique<kivhost::RtuBus>(settings_for(pty.path()));
    const std::string expected = "serial port " + pty.path() +
                                 " is in use by another master (process " +
                                 std::to_string(getpid()) + ")";
    // Another runner, and the scan, take the same lock.
    EXPECT_EQ(busy_message_of([&] { kivhost::RtuBus second(settings_for(pty.path())); }), expected);
    EXPECT_EQ(busy_message_of([&] { kivhost::PortLock scan(pty.path()); }), expected);
    EXPECT_EQ(kivhost::lock_holder(pty.path()), getpid());

    // Released with the line: the next master gets it.
    first.reset();
    EXPECT_FALSE(kivhost::lock_holder(pty.path()));
    EXPECT_NO_THROW(kivhost::RtuBus again(settings_for(pty.path())));
}

// Programs that know nothing of the lock are kept off by TIOCEXCL (as root,
// as the tests run, open() ignores it: the flag itself is checked).
TEST(PortLock, TerminalIsExclusiveWhileHeldAndFreeAfterwards) {
    Pty pty;
    const int probe = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    int exclusive = 0;
    if (ioctl(probe, TIOCGEXCL, &exclusive) != 0) {
        close(probe);
        GTEST_SKIP() << "TIOCGEXCL is not available here";
    }
    {
        kivhost::RtuBus bus(settings_for(pty.path()));
        ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 1);
    }
    ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "cleared when the master lets go, though the terminal stays open";
    close(probe);
}

TEST(PortLock, MissingPortKeepsTheUsualOneLineError) {
    try {
        kivhost::RtuBus bus(settings_for("/dev/does-not-exist"));
        FAIL() << "opened a missing port";
    } catch (const kivhost::PortBusy& e) {
        FAIL() << "not busy: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot open serial port /dev/does-not-exist: No such file or directory");
    }
}

TEST(PortLock, IdentityTellsTwoTerminalsApartAndStaysForTheSameOne) {
    Pty a, b;
    kivhost::DeviceIdentity first;
    {
        kivhost::PortLock la(a.path()), lb(b.path());
        EXPECT_NE(la.identity(), lb.identity());
        EXPECT_NE(la.identity().device_numbers(), lb.identity().device_numbers());
        first = la.identity();
    }
    EXPECT_EQ(kivhost::PortLock(a.path()).identity(), first);
}

namespace {

// A line on a device file of the test's choosing, lost on demand.
class FakeLine final : public kivhost::ModbusBus {
public:
    FakeLine(kivhost::DeviceIdentity id, bool* lose) : id_(id), lose_(lose) {}
    kivhost::Exchange exchange(const kivhost::ModbusRequest&) override {
        kivhost::Exchange e;
        e.line_lost = *lose_;
        e.detail = "gone";
        return e;
    }
    std::optional<kivhost::LineDevice> device() const override {
        return kivhost::LineDevice{"/dev/ttyUSB0", id_};
    }

private:
    kivhost::DeviceIdentity id_;
    bool* lose_;
};

}  // namespace

TEST(ReopeningBus, PortThatNowNamesAnotherDeviceIsToldOnce) {
    using Id = kivhost::DeviceIdentity;
    const Id before{makedev(188, 0), makedev(0, 5), 600};
    std::vector<Id> behind = {before, before, Id{makedev(188, 0), makedev(0, 5), 700}};
    std::size_t opened = 0;
    bool lose = false;
    kivhost::ReopeningBus bus([&] { return std::make_unique<FakeLine>(behind.at(opened++), &lose); });
    auto lose_and_reopen = [&] {
        lose = true;
        bus.exchange(kiv::rtu::read_registers(1, 1, 3));
        lose = false;
        return bus.reopen(bus.retry_at());
    };

    ASSERT_TRUE(bus.reopen(kivhost::ModbusBus::Clock::now()));
    EXPECT_FALSE(bus.take_device_change()) << "the first opening has nothing to compare with";
    ASSERT_TRUE(lose_and_reopen());
    EXPECT_FALSE(bus.take_device_change()) << "the same device file again";
    ASSERT_TRUE(lose_and_reopen());
    const auto change = bus.take_device_change();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->port, "/dev/ttyUSB0");
    EXPECT_EQ(change->before, before);
    EXPECT_EQ(change->after.ino, 700u) << "a re-created device node: same numbers, another file";
    EXPECT_FALSE(bus.take_device_change()) << "told once";
}

// The runner refuses, with the configuration's one-line error, passes that
// reach addresses the line cannot send to; what the plug-in bounds away
// (start_addr below 1, a tc_addr it never polls) is no reason to refuse.
TEST(RunnerConfig, PassesOutsideTheLinesAddressesAreRefused) {
    struct Case {
        const char* app;
        const char* refused;  // nullptr: accepted
    };
    const Case cases[] = {
        {R"("start_addr": 240, "number": 10)", "put cell modules at slave addresses 240 to 249"},
        {R"("start_addr": 238, "number": 10)", nullptr},
        {R"("start_addr": 248, "number": 1)", "slave addresses 248 to 248"},
        {R"("start_addr": "250", "number": 12)", "slave addresses 250 to 254"},
        {R"("start_addr": 0, "number": 16)", nullptr},
        {R"("start_addr": -5, "number": 16, "tc_addr": 247)", nullptr},
        {R"("number": 16, "tc_addr": 250)", "\"tc_addr\" 250 is not an address the line can send to"},
        {R"("number": 16, "tc_addr": 255)", "\"tc_addr\" 255"},
        {R"("number": 16, "tc_addr": 300)", nullptr},  // never polled
        {R"("number": 16, "tc_addr": -1)", nullptr},
        {R"("number": 16, "tc_addr": 0)", nullptr},
        {R"("start_addr": 240, "number": 8, "tc_addr": 245)", nullptr},  // a cell: never polled as tc
    };
    for (const auto& c : cases) {
        const std::string json =
            std::string(R"({"host": {"port": "/dev/ttyS1"}, "appSetting": {)") + c.app + "}}";
        std::string error;
        try {
            kivhost::make_run_config(json, {}, "string1.json");
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (c.refused == nullptr) {
            EXPECT_EQ(error, "") << c.app;
            continue;
        }
        EXPECT_EQ(error.rfind("invalid configuration string1.json: appSetting ", 0), 0u) << error;
        EXPECT_NE(error.find(c.refused), std::string::npos) << c.app << " gave: " << error;
        EXPECT_NE(error.find("a Modbus RTU line reaches slave addresses 1 to 247"), std::string::npos)
            << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

namespace {

struct ProbeRig {
    Pty pty;
    kivhost::RtuBus bus{settings_for(pty.path())};

    kivhost::Exchange probe(const kivhost::ModbusRequest& r, const std::function<void()>& slave) {
        std::thread t([&] {
            pty.read_request();
            slave();
        });
        kivhost::Exchange e = bus.probe(r, 50ms);
        t.join();
        return e;
    }
};

}  // namespace

TEST(RtuBusProbe, KeepsEveryByteOfWhatCameAndJudgesIt) {
    ProbeRig rig;
    const auto read = kiv::rtu::read_registers(12, 1, 3);
    const Frame answer = kiv::rtu::read_answer(12, {3300, 250, 500});

    auto e = rig.probe(read, [&] { rig.pty.write_bytes(answer); });
    EXPECT_EQ(e.outcome, Outcome::kAnswer) << e.detail;
    EXPECT_EQ(e.frame, answer);

    // The answer and a stray byte after it: the answer passes, as on the
    // runner's line (below), and the byte is kept.
    Frame longer = answer;
    longer.push_back(0x5A);
    e = rig.probe(read, [&] { rig.pty.write_bytes(longer); });
    EXPECT_EQ(e.outcome, Outcome::kAnswer) << e.detail;
    EXPECT_EQ(e.registers(read), (std::vector<uint16_t>{3300, 250, 500}));

    // A header that promises more than comes: libmodbus would wait and call
    // it silence; the probe ends at the quiet line and keeps the bytes.
    const Frame cut = {12, 3, 6, 0x0C, 0xE4};
    e = rig.probe(read, [&] { rig.pty.write_bytes(cut); });
    EXPECT_EQ(e.outcome, Outcome::kBadCrc) << e.detail;
    EXPECT_EQ(e.frame, cut);

    // Bytes with no frame's shape at all.
    const Frame noise = {0xF3, 0x00, 0x7E};
    e = rig.probe(read, [&] { rig.pty.write_bytes(noise); });
    EXPECT_NE(e.outcome, Outcome::kSilence);
    EXPECT_NE(e.outcome, Outcome::kAnswer);
    EXPECT_EQ(e.frame, noise);

    e = rig.probe(read, [] {});
    EXPECT_EQ(e.outcome, Outcome::kSilence);
    EXPECT_TRUE(e.frame.empty());
    EXPECT_FALSE(e.line_lost);
}

namespace {

// The stand-in host's side: what process() lets through to process_payload.
class PayloadDevice : public SPModbus {
public:
    struct NoTransport : kiv::ModbusTransport {
        void send(const kiv::ModbusRequest&) override {}
    };
    PayloadDevice() { kiv::attach_transport(*this, &transport_); }
    int process_payload(tab_type, unsigned int count) override {
        payload.assign(reg_buffer, reg_buffer + count);
        return 1;
    }
    int on_error() override { return 0; }
    std::vector<uint16_t> payload;

private:
    NoTransport transport_;
};

}  // namespace

// The same bytes on the runner's line (libmodbus reads the answer, the line
// flushed before each request) and given to the stand-in host's process():
// both take an answer with a stray byte after it, and both refuse the rest.
TEST(AnswerPath, RunnerLineAndStandInHostTakeTheSameBytes) {
    const auto read = kiv::rtu::read_registers(12, 1, 3);
    const std::vector<uint16_t> registers = {3300, 250, 500};
    const Frame answer = kiv::rtu::read_answer(12, registers);
    Frame stray = answer;
    stray.push_back(0x5A);
    Frame bad_crc = answer;
    bad_crc.back() ^= 0xFF;
    struct Case {
        const char* name;
        Frame bytes;
        bool taken;
    };
    const Case cases[] = {
        {"a whole answer", answer, true},
        {"a stray byte after a whole answer", stray, true},
        {"a spoilt CRC", bad_crc, false},
        {"an exception", kiv::rtu::exception_answer(12, 3, 2), false},
        {"another slave's answer", kiv::rtu::read_answer(13, registers), false},
        {"the registers of another read", kiv::rtu::read_answer(12, {3300, 250}), false},
    };
    Pty pty;
    kivhost::RtuBus bus(settings_for(pty.path()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread slave([&] {
            pty.read_request();
            pty.write_bytes(c.bytes);
        });
        const kivhost::Exchange line = bus.exchange(read);
        slave.join();
        PayloadDevice device;
        device.set_peer_addr(12);
        device.modbus_read_registers(1, 3);
        Frame bytes = c.bytes;
        device.process(bytes.data(), static_cast<unsigned>(bytes.size()));

        EXPECT_EQ(line.outcome == Outcome::kAnswer, c.taken) << line.detail;
        EXPECT_EQ(!device.payload.empty(), c.taken);
        if (c.taken) {
            EXPECT_EQ(line.registers(read), registers);
            EXPECT_EQ(device.payload, registers);
        }
    }
}
