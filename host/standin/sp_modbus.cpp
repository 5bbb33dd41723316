#include "host/contract/sp_modbus.h"

#include <algorithm>
#include <stdexcept>

#include "modbus/rtu.h"
#include "host/host_setting.h"
#include "host/seams.h"
#include "host/standin/modbus_context.h"

// process() copies a whole read answer into reg_buffer.
static_assert(SPModbus::kRegBufferSize == kiv::rtu::kMaxReadRegisters,
              "reg_buffer holds the largest read answer the framing accepts");

extern "C" int bexo_modbus_set_slave(bexo_modbus_t* ctx, int slave) {
    // The slave applies only to requests built after this call.
    if (ctx == nullptr) return -1;
    ctx->slave = slave;
    return 0;
}

SPModbus::SPModbus() : modbus_ctx(new bexo_modbus_t) {}

SPModbus::~SPModbus() { delete modbus_ctx; }

namespace {

int send(bexo_modbus_t* ctx, const kiv::ModbusRequest& request) {
    // The request becomes pending before the transport check, so without a transport this returns
    // -1, yet process() still awaits its answer; a new request replaces any earlier pending one.
    ctx->pending = request;
    if (ctx->transport == nullptr) return -1;
    ctx->transport->send(request);
    return 0;
}

}  // namespace

int SPModbus::modbus_read_registers(int start_register, int count) {
    return send(modbus_ctx, kiv::rtu::read_registers(modbus_ctx->slave, start_register, count));
}

int SPModbus::modbus_write_register(int reg, int value) {
    return send(modbus_ctx, kiv::rtu::write_register(modbus_ctx->slave, reg, value));
}

int SPModbus::process(unsigned char* bytes, unsigned int count) {
    const auto& pending = modbus_ctx->pending;
    // On any failure the pending request stays, so a later frame can still answer it.
    if (bytes == nullptr || !pending ||
        kiv::rtu::judge_answer(*pending, bytes, count).outcome != kiv::rtu::Outcome::kAnswer) {
        return on_error();
    }
    // A write is answered by its echo; the driver judges the value itself.
    const std::vector<uint16_t> registers = kiv::rtu::answer_registers(*pending, bytes, count);
    std::copy(registers.begin(), registers.end(), reg_buffer);
    // Cleared before the payload call, so the driver may queue its next request from inside
    // process_payload().
    modbus_ctx->pending.reset();
    return process_payload(TAB_REGISTERS, static_cast<unsigned int>(registers.size()));
}

int SPModbus::InitSetting(const Json::Value& config) {
    // A non-object config, or a missing or null "host", changes nothing and succeeds.
    if (!config.isObject() || !config.isMember("host") || config["host"].isNull()) return 0;
    try {
        if (!config["host"].isObject()) throw std::runtime_error("\"host\" must be an object");
        kiv::HostSettings settings;
        kiv::read_host_settings(config["host"], settings, *this);
        // Only the baud rate is copied onto the device; read_host_settings fills the threshold
        // maps directly.
        baud_rate = settings.line.baud;
        return 0;
    } catch (const std::exception& e) {
        // Threshold entries read before a throw stay in the device.
        std::fprintf(stderr, "host: %s\n", e.what());
        return -1;
    }
}

namespace kiv {

void attach_transport(SPModbus& device, ModbusTransport* transport) {
    device.modbus_ctx->transport = transport;
}

// Points into the context: valid until the request is replaced or cleared.
const ModbusRequest* pending_request(const SPModbus& device) {
    const auto& p = device.modbus_ctx->pending;
    return p ? &*p : nullptr;
}

namespace {

using host_setting::bad;

int int_of(const Json::Value& host, const char* key, int fallback) {
    // The fallback is the current setting, so absent keys leave defaults untouched.
    if (!host.isMember(key) || host[key].isNull()) return fallback;
    const Json::Value& v = host[key];
    if (!v.isInt()) bad(key, "an integer");
    return v.asInt();
}

float float_of(const Json::Value& v, const std::string& key) {
    // Integral values pass too: 5 becomes 5.0f.
    if (!v.isNumeric()) bad(key, "a number");
    return v.asFloat();
}

}  // namespace

void read_host_settings(const Json::Value& host, HostSettings& s, KivVDevice& device) {
    if (host.isMember("data_id") && !host["data_id"].isNull()) {
        if (!host["data_id"].isUInt()) bad("data_id", "an unsigned integer");
        s.data_id = host["data_id"].asUInt();
    }
    rtu::SerialSettings& line = s.line;
    if (host.isMember("port") && !host["port"].isNull()) {
        if (!host["port"].isString()) bad("port", "a text");
        line.port = host["port"].asString();
    }
    line.baud = int_of(host, "baud", line.baud);
    if (host.isMember("parity") && !host["parity"].isNull()) {
        const Json::Value& p = host["parity"];
        // Exactly one character from N, E, O: "E" passes, "e" or "EN" throw.
        if (!p.isString() || p.asString().size() != 1 ||
            std::string("NEO").find(p.asString()[0]) == std::string::npos) {
            bad("parity", "one of \"N\", \"E\", \"O\"");
        }
        line.parity = p.asString()[0];
    }
    line.data_bits = int_of(host, "data_bits", line.data_bits);
    line.stop_bits = int_of(host, "stop_bits", line.stop_bits);
    line.response_timeout_ms = int_of(host, "response_timeout_ms", line.response_timeout_ms);
    s.interval_ms = int_of(host, "interval_ms", s.interval_ms);

    if (host.isMember("threshold_levels") && !host["threshold_levels"].isNull()) {
        const Json::Value& m = host["threshold_levels"];
        if (!m.isObject()) bad("threshold_levels", "an object");
        // Entries merge into the device's map: listed ids are overwritten, others are kept.
        for (const auto& id : m.getMemberNames()) {
            if (!m[id].isInt()) bad("threshold_levels/" + id, "an integer");
            device.threshold_levels[id] = m[id].asInt();
        }
    }
    if (host.isMember("threshold_values") && !host["threshold_values"].isNull()) {
        const Json::Value& m = host["threshold_values"];
        if (!m.isObject()) bad("threshold_values", "an object");
        for (const auto& id : m.getMemberNames()) {
            device.threshold_values[id] = float_of(m[id], "threshold_values/" + id);
        }
    }
}

}  // namespace kiv
