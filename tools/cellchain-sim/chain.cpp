#include "chain.h"

#include <algorithm>

#include "balancer/register_map.h"

namespace cellchain {

namespace {

// Modbus exception codes this chain gives for requests it cannot serve.
constexpr int kIllegalDataAddress = 2;
constexpr int kIllegalDataValue = 3;

uint16_t to_register(int64_t value) {
    return static_cast<uint16_t>(std::clamp<int64_t>(value, -32768, 65535) & 0xFFFF);
}

// What the module did, in the log's terms.
request_log::Entry::Kind kind_of(const Reply& reply, const rtu::Request& request) {
    using Kind = request_log::Entry::Kind;
    switch (reply.outcome) {
        case rtu::Outcome::kSilence: return reply.no_module ? Kind::kNoModule : Kind::kSilent;
        case rtu::Outcome::kException: return Kind::kException;
        case rtu::Outcome::kAnswer:
            if (request.function == rtu::kFnReadHoldingRegisters) return Kind::kAnswer;
            return reply.wrong_echo ? Kind::kWrongEcho : Kind::kEcho;
        default: return Kind::kSilent;
    }
}

}  // namespace

Chain::Chain(Scenario scenario) : scenario_(std::move(scenario)) {
    requests_seen_.assign(scenario_.cell_modules.size() + (scenario_.tc_module ? 1 : 0), 0);
}

int Chain::index_of(int address) const {
    const int cell = address - scenario_.start_addr;
    if (cell >= 0 && cell < static_cast<int>(scenario_.cell_modules.size())) return cell;
    if (scenario_.tc_module && scenario_.tc_module->address == address) {
        return static_cast<int>(scenario_.cell_modules.size());
    }
    return -1;
}

Module& Chain::module(int index) {
    if (index < static_cast<int>(scenario_.cell_modules.size())) {
        return scenario_.cell_modules[index];
    }
    return *scenario_.tc_module;
}

Reply Chain::answer(const rtu::Request& request) {
    Reply reply;
    const bool is_read = request.function == rtu::kFnReadHoldingRegisters;
    if (is_read && request.slave == scenario_.start_addr) ++round_;
    reply.round = round_;

    const int index = index_of(request.slave);
    if (index < 0) {
        reply.no_module = true;
        return reply;
    }
    Module& m = module(index);
    const uint64_t nth = ++requests_seen_[index];

    // Every trigger sees every request, so a seeded one draws the same
    // sequence whichever faults happen to fire.
    const bool silent = m.silent.fires(nth, round_);
    const bool answers = m.answers.fires(nth, round_);
    const bool bad_crc = m.bad_crc.fires(nth, round_);
    const bool wrong_echo = m.wrong_echo.fires(nth, round_);
    const bool exception = m.exception.fires(nth, round_);
    const bool late = m.late.fires(nth, round_);

    if (silent || !answers) return reply;  // kSilence

    auto refuse = [&](int code) {
        reply.outcome = rtu::Outcome::kException;
        reply.exception_code = code;
        reply.frame = rtu::exception_answer(request.slave, request.function, code);
    };

    if (exception) {
        refuse(m.exception_code);
    } else if (is_read) {
        const int first = request.reg - m.first_register;
        const int count = request.count;
        if (count < 1 || count > rtu::kMaxReadRegisters) {
            refuse(kIllegalDataValue);
        } else if (first < 0 || first + count > kModuleRegisters) {
            refuse(kIllegalDataAddress);
        } else {
            const RegisterValues values = values_in_round(m, round_);
            for (int i = first; i < first + count; ++i) {
                reply.registers.push_back(to_register(values[i]));
            }
            reply.outcome = rtu::Outcome::kAnswer;
            reply.frame = rtu::read_answer(request.slave, reply.registers);
        }
    } else if (!m.accepts_test || request.reg != regmap::kTestRegister) {
        refuse(kIllegalDataAddress);
    } else {
        int echoed = request.value;
        reply.outcome = rtu::Outcome::kAnswer;
        if (wrong_echo) {
            echoed = m.wrong_echo_value.value_or(echoed ^ 0xFFFF);
            reply.wrong_echo = true;
        }
        reply.registers.push_back(static_cast<uint16_t>(echoed));
        reply.frame = rtu::write_echo(request.slave, request.reg, echoed);
    }

    if (bad_crc) {
        reply.frame[reply.frame.size() - 2] ^= 0xFF;
        reply.bad_crc = true;
    }
    reply.late_ms = late ? m.delay_ms : 0;
    reply.delay = std::chrono::milliseconds(reply.late_ms) +
                  wire_time(rtu::kRequestBytes + reply.frame.size(), scenario_.wire_baud);
    return reply;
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
    // The wire time is left out: a master that waits less than this for the
    // answer has given up on it before it comes.
    e.delayed_ms = reply.late_ms;
    return request_log::write(e);
}

}  // namespace cellchain
