#pragma once

// Modbus RTU framing: the frame layout and the CRC, how a request is put on
// the wire and whether a frame answers it. The stand-in host's master, the
// module-chain simulator and the tests frame and check with this alone.
//
// From the line's bytes to the driver's process_payload, on every path:
//
//  1. Before each request the line is flushed (RtuBus::send, libmodbus's
//     modbus_flush), so bytes left from an earlier answer never count.
//  2. The answer's bytes are read until the length its own header announces
//     (answer_length): libmodbus's modbus_receive_confirmation in the runner
//     (RtuBus::exchange), RtuBus::probe in cellchain-scan (which also keeps
//     bytes that make no frame, until the line is quiet). Bytes after the
//     announced length are not part of the answer.
//  3. judge_answer decides whether those bytes answer the request (CRC,
//     slave, function, length), over the announced length only: a stray byte
//     after a whole answer passes, on the line as in the stand-in host.
//  4. The runner hands the received bytes to SPModbus::process (the stand-in
//     host, host/standin/sp_modbus.cpp), which judges them again with
//     judge_answer against the request the device left pending, copies
//     answer_registers into reg_buffer and calls process_payload. Anything
//     that is not the answer goes to on_error instead; the runner itself
//     never calls process() with such a frame (the device learns of it from
//     RefreshStatus).
//
// tests/one_master_test.cpp feeds the same bytes to the runner's line and to
// the stand-in's process() and checks that both take or refuse them alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::rtu {

using Frame = std::vector<uint8_t>;

constexpr int kFnReadHoldingRegisters = 3;
constexpr int kFnWriteSingleRegister = 6;
constexpr uint8_t kExceptionFlag = 0x80;
constexpr std::size_t kMinFrameBytes = 4;  // address, function, CRC
constexpr std::size_t kRequestBytes = 8;   // address, function, two 16-bit fields, CRC
constexpr int kMaxReadRegisters = 125;     // the most registers one read answer can carry

// One request, as the master sends it and as a slave sees it.
struct Request {
    int slave = 0;
    int function = 0;  // kFnReadHoldingRegisters or kFnWriteSingleRegister
    int reg = 0;       // register address as the device passed it
    int count = 0;     // registers to read (function 3)
    int value = 0;     // value to write (function 6)

    // The request's second 16-bit field: the count of a read, the value of a write.
    int field() const { return function == kFnWriteSingleRegister ? value : count; }
};

Request read_registers(int slave, int start_register, int count);
Request write_register(int slave, int reg, int value);

// Big-endian 16-bit field at p, as Modbus puts it on the wire.
inline int get16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
void put16(Frame& frame, int value);

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial 0xFFFF).
uint16_t crc16(const uint8_t* data, std::size_t length);

// Appends the CRC, low byte first, as it goes on the wire.
void append_crc(Frame& frame);

// True when the last two bytes are the CRC of the ones before them.
bool crc_ok(const uint8_t* frame, std::size_t length);

// The whole request frame, CRC included.
Frame request_frame(const Request& request);
Frame read_request(int slave, int start_register, int count);
Frame write_request(int slave, int reg, int value);
Frame read_answer(int slave, const std::vector<uint16_t>& registers);
Frame write_echo(int slave, int reg, int value);
Frame exception_answer(int slave, int function, int exception_code);

// Length of a request frame (functions 3 and 6) once its first two bytes are
// known; nullopt for a function this chain does not speak.
std::optional<std::size_t> request_length(const uint8_t* frame, std::size_t have);

// Length of an answer frame to a read or write as its header announces it
// (an exception answer: 5 bytes), once enough of it is known to tell;
// nullopt before that or for a function with no length to go by.
std::optional<std::size_t> answer_length(const uint8_t* frame, std::size_t have);

// Parses a whole request frame; nullopt when its CRC or layout is wrong.
std::optional<Request> parse_request(const uint8_t* frame, std::size_t length);

// What became of a request, as the master sees it. Only kAnswer reaches the
// device; every other outcome is, for the device, a request that went
// unanswered.
enum class Outcome {
    kAnswer,      // the answer to the request, CRC and layout checked
    kSilence,     // nothing came back
    kException,   // a Modbus exception answer from the addressed slave
    kBadCrc,      // a frame whose CRC is wrong
    kOtherSlave,  // a frame from another slave address
    kMalformed,   // from the right slave, but not the answer to this request
};

// "answer", "no answer", "exception", "bad CRC", "other slave", "malformed".
const char* outcome_name(Outcome outcome);

struct Judgement {
    Outcome outcome = Outcome::kSilence;
    int exception = 0;   // the exception code, for kException
    std::string detail;  // a short explanation for anything but an answer
};

// Judges a received frame (CRC included) against the request it follows,
// over the length its header announces: bytes after that are ignored.
// A read is answered by exactly the registers it asked for (at most
// kMaxReadRegisters); a write by the echo of its register, whatever value the
// echo carries: the device judges that value itself.
Judgement judge_answer(const Request& request, const uint8_t* frame, std::size_t length);

// The register values of a frame judged kAnswer: the read registers, or for a
// write the echoed value alone.
std::vector<uint16_t> answer_registers(const Request& request, const uint8_t* frame,
                                       std::size_t length);

}  // namespace kiv::rtu
