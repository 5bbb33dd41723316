#pragma once

// One Modbus exchange at a time on the half-duplex line: a request goes out,
// and whatever comes back within the response time-out is judged against it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/seams.h"
#include "modbus/rtu.h"
#include "modbus/serial_line.h"

namespace kivhost {

using kiv::ModbusRequest;
namespace rtu = kiv::rtu;
using rtu::Outcome;
using rtu::SerialSettings;

// What came back for one request: the judgement and the frame it was made on.
struct Exchange : rtu::Judgement {
    rtu::Frame frame;  // the received frame, CRC included (empty on silence)

    // The registers of an answer: the read registers, or a write's echoed value.
    std::vector<uint16_t> registers(const ModbusRequest& request) const {
        return rtu::answer_registers(request, frame.data(), frame.size());
    }
};

// Judges a received frame (CRC included) against the request it follows.
Exchange classify(const ModbusRequest& request, const uint8_t* frame, std::size_t length);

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

}  // namespace kivhost
