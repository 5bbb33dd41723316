#pragma once

// One Modbus exchange at a time on the half-duplex line: a request goes out,
// and whatever comes back within the response time-out is judged against it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modbus/rtu.h"
#include "host/seams.h"

namespace kivhost {

using kiv::ModbusRequest;
namespace rtu = kiv::rtu;

struct SerialSettings {
    std::string port;
    int baud = 9600;  // bit/s
    char parity = 'N';
    int data_bits = 8;
    int stop_bits = 1;
    int response_timeout_ms = 500;
};

// What came back for one request. Only kAnswer reaches the device; every other
// outcome is, for the device, a request that went unanswered.
enum class Outcome {
    kAnswer,      // the answer to the request, CRC and layout checked
    kSilence,     // nothing within the response time-out
    kException,   // a Modbus exception answer from the addressed slave
    kBadCrc,      // a frame whose CRC is wrong
    kOtherSlave,  // a frame from another slave address
    kMalformed,   // from the right slave, but not the answer to this request
};

const char* outcome_name(Outcome outcome);

struct Exchange {
    Outcome outcome = Outcome::kSilence;
    rtu::Frame frame;     // the received frame, CRC included (empty on silence)
    int exception = 0;    // the exception code, for kException
    std::string detail;   // a short explanation for anything but an answer
};

// Judges a received frame (CRC included) against the request it follows.
Exchange classify(const ModbusRequest& request, const uint8_t* frame, std::size_t length);

// The register values of an answer already classified as kAnswer: the read
// registers, or for a write the echoed value alone.
std::vector<uint16_t> answer_registers(const ModbusRequest& request, const rtu::Frame& frame);

class ModbusBus {
public:
    virtual ~ModbusBus() = default;
    // Puts the request on the line, after discarding anything left there,
    // and waits for its answer up to the response time-out.
    virtual Exchange exchange(const ModbusRequest& request) = 0;
};

// The serial line through libmodbus's RTU backend.
class RtuBus final : public ModbusBus {
public:
    // Opens and configures the port. Throws std::runtime_error with a
    // one-line reason when the port cannot be opened.
    explicit RtuBus(const SerialSettings& settings);
    ~RtuBus() override;
    RtuBus(const RtuBus&) = delete;
    RtuBus& operator=(const RtuBus&) = delete;

    Exchange exchange(const ModbusRequest& request) override;

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

// True for the line speeds the serial driver can be set to.
bool is_standard_baud(int baud);

}  // namespace kivhost
