/*
 * Turns each request into a Reply. index_of finds the module at the slave address, and a
 * per-module request count drives every fault trigger. The answer is built as a read answer, a
 * write echo or an exception, then spoilt in turn by a bad CRC, a second module's collision and a
 * rate mismatch, and finally given its delay. Each read addressed to start_addr advances the
 * round, on which the triggers and the round's register values depend. collide and heard_at
 * reshape frames at the byte and bit level, and describe turns a request and its Reply into one
 * log line.
 */
#include "chain.h"

#include <algorithm>
#include <optional>

#include "balancer/register_map.h"

namespace cellchain {

namespace {

// Modbus exception codes this chain gives for requests it cannot serve.
constexpr int kIllegalDataAddress = 2;
constexpr int kIllegalDataValue = 3;

// The value is clamped to -32768..65535 and then masked, so negatives become their 16-bit two's
// complement: -1 gives 0xFFFF, 70000 gives 65535, and -40000 gives 0x8000.
uint16_t to_register(int64_t value) {
    return static_cast<uint16_t>(std::clamp<int64_t>(value, -32768, 65535) & 0xFFFF);
}

// What the module did, in the log's terms.
request_log::Entry::Kind kind_of(const Reply& reply, const rtu::Request& request) {
    using Kind = request_log::Entry::Kind;
    // An answer to a read is kAnswer; any other answered function is taken as a write and judged
    // by whether its echo was altered. Outcomes not listed log as silent.
    switch (reply.outcome) {
        case rtu::Outcome::kSilence: return reply.no_module ? Kind::kNoModule : Kind::kSilent;
        case rtu::Outcome::kException: return Kind::kException;
        case rtu::Outcome::kAnswer:
            if (request.function == rtu::kFnReadHoldingRegisters) return Kind::kAnswer;
            return reply.wrong_echo ? Kind::kWrongEcho : Kind::kEcho;
        default: return Kind::kSilent;
    }
}

// The registers a read of `count` from `reg` answers with, or nullopt for a
// register the module does not have.
std::optional<std::vector<uint16_t>> registers_read(const Module& m, const RegisterValues& values, int reg,
                                                    int count) {
    // The lower bound is lowest_register when set, so a module may answer registers below
    // first_register, which read as 0. The upper bound is exclusive. Example: first_register 1,
    // lowest_register 0, 3 from 0 gives 0, values[0], values[1].
    if (reg < m.lowest_register.value_or(m.first_register) || reg + count > m.first_register + kModuleRegisters) return std::nullopt;
    std::vector<uint16_t> out;
    for (int r = reg; r < reg + count; ++r) {
        out.push_back(r < m.first_register ? 0 : to_register(values[r - m.first_register]));
    }
    return out;
}

}  // namespace

Chain::Chain(Scenario scenario) : scenario_(std::move(scenario)) {
    // One counter per module index: the cells in order, then one slot for the current/temperature
    // module if the scenario has one.
    requests_seen_.assign(scenario_.cell_modules.size() + (scenario_.tc_module ? 1 : 0), 0);
}

int Chain::index_of(int address) const {
    // A cell's index is its offset from start_addr. An absent cell falls through, so the
    // current/temperature module can still be found at that address.
    const int cell = address - scenario_.start_addr;
    if (cell >= 0 && cell < static_cast<int>(scenario_.cell_modules.size()) &&
        !scenario_.cell_modules[cell].absent) {
        return cell;
    }
    if (scenario_.tc_module && scenario_.tc_module->address == address) {
        return static_cast<int>(scenario_.cell_modules.size());
    }
    return -1;
}

Module& Chain::module(int index) {
    if (index < static_cast<int>(scenario_.cell_modules.size())) {
        return scenario_.cell_modules[index];
    }
    // Any index past the cells is the current/temperature module; index_of gives that index only
    // when tc_module is set.
    return *scenario_.tc_module;
}

Reply Chain::answer(const rtu::Request& request) {
    Reply reply;
    const bool is_read = request.function == rtu::kFnReadHoldingRegisters;
    // The round is counted before the module is looked up, so a read of start_addr starts a round
    // even when nothing answers there.
    if (is_read && request.slave == scenario_.start_addr) ++round_;
    reply.round = round_;

    const int index = index_of(request.slave);
    if (index < 0) {
        reply.no_module = true;
        return reply;
    }
    Module& m = module(index);
    // Counted before silence is decided, so silent requests advance every trigger's count too.
    const uint64_t nth = ++requests_seen_[index];

    // Every trigger sees every request, so a seeded one draws the same
    // sequence whichever faults happen to fire.
    const bool silent = m.silent.fires(nth, round_);
    const bool answers = m.answers.fires(nth, round_);
    const bool bad_crc = m.bad_crc.fires(nth, round_);
    const bool wrong_echo = m.wrong_echo.fires(nth, round_);
    const bool exception = m.exception.fires(nth, round_);
    const bool late = m.late.fires(nth, round_);

    // The default Reply: kSilence, an empty frame and no delay.
    if (silent || !answers) return reply;  // kSilence

    auto refuse = [&](int code) {
        reply.outcome = rtu::Outcome::kException;
        reply.exception_code = code;
        reply.frame = rtu::exception_answer(request.slave, request.function, code);
    };

    // A firing exception trigger refuses reads and writes alike, whatever the request asked.
    if (exception) {
        refuse(m.exception_code);
    } else if (is_read) {
        const auto registers = registers_read(m, values_in_round(m, round_), request.reg, request.count);
        // The count is checked first, so a count out of range is refused with 3 even when the
        // register range is also missing.
        if (request.count < 1 || request.count > rtu::kMaxReadRegisters) {
            refuse(kIllegalDataValue);
        } else if (!registers) {
            refuse(kIllegalDataAddress);
        } else {
            reply.registers = *registers;
            reply.outcome = rtu::Outcome::kAnswer;
            reply.frame = rtu::read_answer(request.slave, reply.registers);
        }
    } else if (!m.accepts_test || request.reg != regmap::kTestRegister) {
        refuse(kIllegalDataAddress);
    } else {
        // The scenario's wrong_echo_value if given, else the value with all 16 bits inverted:
        // 0x1234 is echoed as 0xEDCB.
        int echoed = request.value;
        reply.outcome = rtu::Outcome::kAnswer;
        if (wrong_echo) {
            echoed = m.wrong_echo_value.value_or(echoed ^ 0xFFFF);
            reply.wrong_echo = true;
        }
        reply.registers.push_back(static_cast<uint16_t>(echoed));
        reply.frame = rtu::write_echo(request.slave, request.reg, echoed);
    }

    // Every non-silent path has set a frame, which ends in its 2-byte CRC; this flips the first
    // CRC byte.
    if (bad_crc) {
        reply.frame[reply.frame.size() - 2] ^= 0xFF;
        reply.bad_crc = true;
    }
    if (m.doubled) {
        // The second module answers the same request with its own values.
        rtu::Frame second = reply.frame;
        if (reply.outcome == rtu::Outcome::kAnswer && is_read) {
            // The twin has the same register bounds as m, so the read that just succeeded also
            // succeeds for it. Exceptions and echoes collide with an identical copy.
            Module twin = m;
            twin.values = *m.doubled;
            second = rtu::read_answer(request.slave,
                                      *registers_read(twin, values_in_round(twin, round_), request.reg, request.count));
        }
        reply.frame = collide(reply.frame, second);
        reply.two_modules = true;
    }
    // A baud of 0 means the module runs at the line's rate.
    if (m.baud != 0 && m.baud != line_baud_) {
        reply.frame = heard_at(reply.frame, m.baud, line_baud_);
        reply.module_baud = m.baud;
    }
    reply.late_ms = late ? m.delay_ms : 0;
    // The module's own lateness plus the wire time of request and answer at the scenario's
    // wire_baud, which is separate from line_baud_.
    reply.delay = std::chrono::milliseconds(reply.late_ms) +
                  wire_time(rtu::kRequestBytes + reply.frame.size(), scenario_.wire_baud);
    return reply;
}

rtu::Frame collide(const rtu::Frame& first, const rtu::Frame& second) {
    constexpr uint8_t kIdle = 0xFF;  // a line nobody drives reads as ones
    // Example: two 8-byte answers give 9 bytes; byte 0 is first[0] alone, byte i is first[i] &
    // second[i-1], and byte 8 is second[7].
    rtu::Frame out(std::max(first.size(), second.size() + 1), kIdle);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const uint8_t a = i < first.size() ? first[i] : kIdle;
        const uint8_t b = i >= 1 && i - 1 < second.size() ? second[i - 1] : kIdle;
        out[i] = a & b;
    }
    return out;
}

rtu::Frame heard_at(const rtu::Frame& frame, int module_baud, int line_baud) {
    constexpr int kBits = 10;  // start, 8 data, stop
    if (module_baud <= 0 || line_baud <= 0) return frame;
    // Time in units of 1 / (module_baud x line_baud) s: whole numbers for
    // both rates' bits.
    const int64_t sent_bit = line_baud;
    const int64_t heard_bit = module_baud;
    const int64_t end = static_cast<int64_t>(frame.size()) * kBits * sent_bit;
    // The line at time t: idle 1 outside the frame, 0 for each start bit, 1 for each stop bit, and
    // data bits least significant first.
    auto level = [&](int64_t t) -> int {
        if (t < 0 || t >= end) return 1;
        const int64_t bit = t / sent_bit;
        const int in_char = static_cast<int>(bit % kBits);
        if (in_char == 0) return 0;
        if (in_char == kBits - 1) return 1;
        return (frame[static_cast<std::size_t>(bit / kBits)] >> (in_char - 1)) & 1;
    };
    rtu::Frame out;
    int64_t from = 0;
    while (true) {
        // The line only changes on the sender's bit boundaries.
        int64_t edge = -1;
        // Searches from `from`, rounded up to a sender bit boundary, for a 1-to-0 step; when none
        // is left, the frame is fully heard.
        for (int64_t j = (from + sent_bit - 1) / sent_bit; j * sent_bit < end; ++j) {
            if (level(j * sent_bit - 1) == 1 && level(j * sent_bit) == 0) {
                edge = j * sent_bit;
                break;
            }
        }
        if (edge < 0) break;
        uint8_t byte = 0;
        for (int i = 0; i < 8; ++i) {
            // Data bit i is sampled i + 1.5 receiver bits after the edge. At equal rates of 9600,
            // bit 0 is sampled at edge + 14400, the middle of the sender's bit 1, which is data
            // bit 0. Samples past the end read 1.
            if (level(edge + (2 * (i + 1) + 1) * heard_bit / 2)) byte |= static_cast<uint8_t>(1 << i);
        }
        out.push_back(byte);
        from = edge + (2 * (kBits - 1) + 1) * heard_bit / 2;  // the middle of the stop bit
    }
    return out;
}

std::string describe(uint64_t sequence, const rtu::Request& request, const Reply& reply) {
    request_log::Entry e;
    e.sequence = sequence;
    e.slave = request.slave;
    e.function = request.function;
    e.reg = request.reg;
    e.field = request.field();
    e.round = reply.round;
    e.kind = kind_of(reply, request);
    e.registers = reply.registers;
    e.exception_code = reply.exception_code;
    e.bad_crc = reply.bad_crc;
    e.two_modules = reply.two_modules;
    e.module_baud = reply.module_baud;
    // The wire time is left out: a master that waits less than this for the
    // answer has given up on it before it comes.
    e.delayed_ms = reply.late_ms;
    return request_log::write(e);
}

}  // namespace cellchain
