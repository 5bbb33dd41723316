// The runner's serial line through libmodbus, against a slave played by the
// test on the other side of a pseudo-terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "fakes.h"
#include "line/bus.h"
#include "modbus/rtu.h"
#include "pseudo_terminal.h"

namespace {

using namespace std::chrono_literals;
using fakes::Pty;
using kiv::rtu::Frame;

// Response time-out of the bus under test: a safety net long enough for the
// answering thread on a loaded machine, under a sanitizer or an emulator.
constexpr int kTimeoutMs = 2000;

struct BusRig {
    Pty pty;
    std::unique_ptr<kivhost::RtuBus> bus;
    BusRig() {
        kiv::rtu::SerialSettings s;
        s.port = pty.path();
        s.response_timeout_ms = kTimeoutMs;
        bus = std::make_unique<kivhost::RtuBus>(s);
    }
    // One exchange with the slave's side played by `slave` on another thread.
    kivhost::Exchange exchange(const kiv::ModbusRequest& r, std::function<void(const Frame&)> slave) {
        std::thread t([&] { slave(pty.read_request()); });
        kivhost::Exchange e = bus->exchange(r);
        t.join();
        return e;
    }
};

Frame corrupt_crc(Frame f) {
    f.back() ^= 0xFF;
    return f;
}

}  // namespace

TEST(RtuBus, RequestGoesOutAsAnRtuFrameAndItsAnswerComesBack) {
    BusRig rig;
    Frame seen;
    const auto e = rig.exchange(fakes::cell_read(7), [&](const Frame& request) {
        seen = request;
        rig.pty.write_bytes(kiv::rtu::read_answer(7, {3312, 253, 25}));
    });
    EXPECT_EQ(seen, kiv::rtu::read_request(7, 1, 3));
    ASSERT_EQ(e.outcome, kivhost::Outcome::kAnswer) << e.detail;
    EXPECT_EQ(e.registers(fakes::cell_read(7)),
              (std::vector<uint16_t>{3312, 253, 25}));
}

TEST(RtuBus, WhatIsNotTheAnswerCountsAsNoAnswer) {
    struct Case {
        const char* name;
        std::function<Frame()> reply;  // empty frame: stay silent
        kivhost::Outcome outcome;
    };
    const Case cases[] = {
        {"silence", [] { return Frame{}; }, kivhost::Outcome::kSilence},
        {"exception", [] { return kiv::rtu::exception_answer(7, 3, 2); }, kivhost::Outcome::kException},
        {"bad CRC", [] { return corrupt_crc(kiv::rtu::read_answer(7, {1, 2, 3})); },
         kivhost::Outcome::kBadCrc},
        {"other slave", [] { return kiv::rtu::read_answer(8, {1, 2, 3}); }, kivhost::Outcome::kOtherSlave},
        {"too few registers", [] { return kiv::rtu::read_answer(7, {1, 2}); }, kivhost::Outcome::kMalformed},
    };
    for (const auto& c : cases) {
        BusRig rig;
        const auto started = std::chrono::steady_clock::now();
        const auto e = rig.exchange(fakes::cell_read(7), [&](const Frame&) {
            const Frame f = c.reply();
            if (!f.empty()) rig.pty.write_bytes(f);
        });
        EXPECT_EQ(e.outcome, c.outcome) << c.name << ": " << e.detail;
        if (c.outcome == kivhost::Outcome::kSilence) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kTimeoutMs))
                << "waited the whole response time-out";
        }
    }
}

TEST(RtuBus, LateAnswerIsFlushedAndNeverTakenForTheNextOne) {
    BusRig rig;
    // The first answer comes only once the bus has given up on it; the repeat
    // of the same read is answered in time with other values.
    const auto first = rig.exchange(fakes::cell_read(7), [](const Frame&) {});
    EXPECT_EQ(first.outcome, kivhost::Outcome::kSilence);
    const Frame late = kiv::rtu::read_answer(7, {1111, 1, 1});
    rig.pty.write_bytes(late);
    ASSERT_TRUE(rig.pty.pending_on_slave_side(static_cast<int>(late.size())))
        << "the late bytes never reached the bus's side of the line";
    const auto second = rig.exchange(fakes::cell_read(7), [&](const Frame&) {
        rig.pty.write_bytes(kiv::rtu::read_answer(7, {2222, 2, 2}));
    });
    ASSERT_EQ(second.outcome, kivhost::Outcome::kAnswer) << second.detail;
    EXPECT_EQ(second.registers(fakes::cell_read(7))[0], 2222);
}

TEST(RtuBus, WriteEchoIsAnAnswerWhateverValueItCarries) {
    BusRig rig;
    kiv::ModbusRequest write;
    write.slave = 2;
    write.function = 6;
    write.reg = 12;
    write.value = 0xF0F0;
    const auto e = rig.exchange(write, [&](const Frame&) {
        rig.pty.write_bytes(kiv::rtu::write_echo(2, 12, 0x0BAD));
    });
    ASSERT_EQ(e.outcome, kivhost::Outcome::kAnswer) << e.detail;
    EXPECT_EQ(e.registers(write), std::vector<uint16_t>{0x0BAD});
}

TEST(RtuBus, PortThatCannotBeOpenedIsAOneLineError) {
    kiv::rtu::SerialSettings s;
    s.port = "/dev/does-not-exist";
    try {
        kivhost::RtuBus bus(s);
        FAIL() << "opened a missing port";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot open serial port /dev/does-not-exist: No such file or directory");
    }
}
