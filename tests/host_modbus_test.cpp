// The stand-in host's Modbus master: requests go to the transport, and only
// a proper answer to the pending request reaches process_payload.

#include <gtest/gtest.h>

#include "fakes.h"
#include "modbus/rtu.h"
#include "host/seams.h"
#include "host/contract/sp_modbus.h"

namespace {

// EchoDevice records each process_payload call together with the first three words of reg_buffer.
// Tests can then see exactly what a frame delivered. The read test expects process to hand this 1
// back.
class EchoDevice : public SPModbus {
public:
    int process_payload(tab_type tab, unsigned int count) override {
        // The words are copied at the time of the call, so a later frame cannot change what was
        // recorded.
        payloads.push_back({tab, count, reg_buffer[0], reg_buffer[1], reg_buffer[2]});
        return 1;
    }
    struct Payload {
        tab_type tab;
        unsigned count;
        uint16_t r0, r1, r2;
    };
    std::vector<Payload> payloads;
};

// Bus wires a fresh device to its own recording transport. Each test and each loop case builds
// one, so no request or pending state carries over between them.
struct Bus {
    EchoDevice device;
    fakes::RecordingTransport transport;
    Bus() { kiv::attach_transport(device, &transport); }
    // feed passes a whole frame to process as one buffer. In these tests the result is 1 when the
    // payload is accepted and 0 when the frame is refused.
    int feed(kiv::rtu::Frame frame) {
        return device.process(frame.data(), static_cast<unsigned>(frame.size()));
    }
};

}  // namespace

TEST(HostModbus, RequestsGoToTheSelectedSlave) {
    Bus bus;
    bus.device.set_peer_addr(9);
    bus.device.modbus_read_registers(1, 3);
    bus.device.modbus_write_register(12, 0xF0F0);
    ASSERT_EQ(bus.transport.requests.size(), 2u);
    EXPECT_EQ(bus.transport.requests[0].slave, 9);
    EXPECT_EQ(bus.transport.requests[0].function, 3);
    EXPECT_EQ(bus.transport.requests[0].count, 3);
    EXPECT_EQ(bus.transport.requests[1].function, 6);
    EXPECT_EQ(bus.transport.requests[1].reg, 12);
    EXPECT_EQ(bus.transport.requests[1].value, 0xF0F0);
    // The write sent after the read takes the read's place as the pending request, so only the
    // latest request is matched against answers.
    ASSERT_NE(kiv::pending_request(bus.device), nullptr);
    EXPECT_EQ(kiv::pending_request(bus.device)->function, 6);
}

TEST(HostModbus, ReadAnswerFillsRegBufferAndCallsProcessPayload) {
    Bus bus;
    bus.device.set_peer_addr(2);
    bus.device.modbus_read_registers(1, 3);
    // 0xFFCE is among the values to show that words arrive as unsigned 16-bit values, unchanged.
    EXPECT_EQ(bus.feed(kiv::rtu::read_answer(2, {3312, 0xFFCE, 250})), 1);
    ASSERT_EQ(bus.device.payloads.size(), 1u);
    EXPECT_EQ(bus.device.payloads[0].tab, SPModbus::TAB_REGISTERS);
    EXPECT_EQ(bus.device.payloads[0].r0, 3312);
    EXPECT_EQ(bus.device.payloads[0].r1, 0xFFCE);
    EXPECT_EQ(bus.device.payloads[0].r2, 250);
    // An answer that matches the request clears the pending request.
    EXPECT_EQ(kiv::pending_request(bus.device), nullptr);
}

TEST(HostModbus, WriteEchoCarriesTheEchoedValueWhateverItIs) {
    Bus bus;
    bus.device.set_peer_addr(4);
    bus.device.modbus_write_register(12, 0xF0F0);
    // The echo names register 12 but carries 0x1234 instead of the 0xF0F0 that was written. It is
    // still accepted, and r0 holds the echoed value.
    bus.feed(kiv::rtu::write_echo(4, 12, 0x1234));
    ASSERT_EQ(bus.device.payloads.size(), 1u);
    EXPECT_EQ(bus.device.payloads[0].r0, 0x1234);
}

TEST(HostModbus, FramesThatAreNotTheAnswerGoToOnError) {
    auto corrupted = kiv::rtu::read_answer(2, {1, 2, 3});
    // Flipping every bit of the last byte breaks the CRC.
    corrupted.back() ^= 0xFF;
    // This answer holds two registers where three were requested.
    auto truncated = kiv::rtu::read_answer(2, {1, 2});
    const std::vector<std::pair<const char*, kiv::rtu::Frame>> cases = {
        {"bad CRC", corrupted},
        {"another slave", kiv::rtu::read_answer(3, {1, 2, 3})},
        {"exception", kiv::rtu::exception_answer(2, 3, 2)},
        {"wrong register count", truncated},
        {"write echo for a read", kiv::rtu::write_echo(2, 1, 3)},
        {"too short", kiv::rtu::Frame{2, 3}},
    };
    // Each case gets a fresh Bus with a three-register read pending at slave 2. Every refused
    // frame must print exactly one error line, deliver no payload and leave the request pending
    // for a later good answer.
    for (const auto& [what, frame] : cases) {
        Bus bus;
        bus.device.set_peer_addr(2);
        bus.device.modbus_read_registers(1, 3);
        fakes::StdoutCapture out;
        EXPECT_EQ(bus.feed(frame), 0) << what;
        EXPECT_EQ(out.lines(), std::vector<std::string>{"SPModbus get error"}) << what;
        EXPECT_TRUE(bus.device.payloads.empty()) << what;
        EXPECT_NE(kiv::pending_request(bus.device), nullptr) << what;
    }
}

TEST(HostModbus, AnswerWithoutPendingRequestIsRefused) {
    Bus bus;
    fakes::StdoutCapture out;
    // With nothing requested, even a well-formed read answer returns 0 and reaches no payload.
    EXPECT_EQ(bus.feed(kiv::rtu::read_answer(1, {1, 2, 3})), 0);
    EXPECT_TRUE(bus.device.payloads.empty());
}

TEST(ModbusRtu, CrcMatchesAKnownFrame) {
    // Read of 1 register from address 0 at slave 1: 01 03 00 00 00 01 84 0A.
    const auto f = kiv::rtu::read_request(1, 0, 1);
    EXPECT_EQ(f, (kiv::rtu::Frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
    // crc_ok checks the whole frame, including its two trailing CRC bytes.
    EXPECT_TRUE(kiv::rtu::crc_ok(f.data(), f.size()));
}
