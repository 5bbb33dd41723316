#include "host/contract/sp_modbus.h"

#include <stdexcept>

#include "modbus/rtu.h"
#include "host/seams.h"

extern "C" int bexo_modbus_set_slave(bexo_modbus_t* ctx, int slave) {
    if (ctx == nullptr) return -1;
    ctx->slave = slave;
    return 0;
}

SPModbus::SPModbus() : modbus_ctx(new bexo_modbus_t) {}

SPModbus::~SPModbus() { delete modbus_ctx; }

namespace {

int send(bexo_modbus_t* ctx, const kiv::ModbusRequest& request) {
    ctx->pending = request;
    if (ctx->transport == nullptr) return -1;
    ctx->transport->send(request);
    return 0;
}

int get16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

}  // namespace

int SPModbus::modbus_read_registers(int start_register, int count) {
    kiv::ModbusRequest r;
    r.slave = modbus_ctx->slave;
    r.function = kiv::kFnReadHoldingRegisters;
    r.reg = start_register;
    r.count = count;
    return send(modbus_ctx, r);
}

int SPModbus::modbus_write_register(int reg, int value) {
    kiv::ModbusRequest r;
    r.slave = modbus_ctx->slave;
    r.function = kiv::kFnWriteSingleRegister;
    r.reg = reg;
    r.value = value;
    return send(modbus_ctx, r);
}

int SPModbus::process(unsigned char* bytes, unsigned int count) {
    const auto& pending = modbus_ctx->pending;
    if (bytes == nullptr || !pending || !kiv::rtu::crc_ok(bytes, count) ||
        bytes[0] != (pending->slave & 0xFF) || bytes[1] != pending->function) {
        return on_error();
    }
    unsigned int registers = 0;
    if (pending->function == kiv::kFnReadHoldingRegisters) {
        const unsigned int byte_count = bytes[2];
        if (byte_count != 2u * static_cast<unsigned>(pending->count) || count != 5 + byte_count ||
            pending->count > kModbusMaxRegisters) {
            return on_error();
        }
        registers = byte_count / 2;
        for (unsigned int i = 0; i < registers; ++i) {
            reg_buffer[i] = static_cast<uint16_t>(get16(bytes + 3 + 2 * i));
        }
    } else {
        // A write is answered by its echo; the driver judges the value itself.
        if (count != 8 || get16(bytes + 2) != pending->reg) return on_error();
        reg_buffer[0] = static_cast<uint16_t>(get16(bytes + 4));
        registers = 1;
    }
    modbus_ctx->pending.reset();
    return process_payload(TAB_REGISTERS, registers);
}

int SPModbus::InitSetting(const Json::Value& config) {
    if (!config.isObject() || !config.isMember("host") || config["host"].isNull()) return 0;
    try {
        if (!config["host"].isObject()) throw std::runtime_error("\"host\" must be an object");
        kiv::read_host_settings(config["host"], modbus_ctx->settings, *this);
        baud_rate = modbus_ctx->settings.baud;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "host: %s\n", e.what());
        return -1;
    }
}

namespace kiv {

void attach_transport(SPModbus& device, ModbusTransport* transport) {
    device.modbus_ctx->transport = transport;
}

const ModbusRequest* pending_request(const SPModbus& device) {
    const auto& p = device.modbus_ctx->pending;
    return p ? &*p : nullptr;
}

const HostSettings& host_settings(const SPModbus& device) { return device.modbus_ctx->settings; }

namespace {

[[noreturn]] void bad(const std::string& key, const char* expected) {
    throw std::runtime_error("host setting \"" + key + "\" must be " + expected);
}

int int_of(const Json::Value& host, const char* key, int fallback) {
    if (!host.isMember(key) || host[key].isNull()) return fallback;
    const Json::Value& v = host[key];
    if (!v.isInt()) bad(key, "an integer");
    return v.asInt();
}

float float_of(const Json::Value& v, const std::string& key) {
    if (!v.isNumeric()) bad(key, "a number");
    return v.asFloat();
}

}  // namespace

void read_host_settings(const Json::Value& host, HostSettings& s, KivVDevice& device) {
    if (host.isMember("data_id") && !host["data_id"].isNull()) {
        if (!host["data_id"].isUInt()) bad("data_id", "an unsigned integer");
        s.data_id = host["data_id"].asUInt();
    }
    if (host.isMember("port") && !host["port"].isNull()) {
        if (!host["port"].isString()) bad("port", "a text");
        s.port = host["port"].asString();
    }
    s.baud = int_of(host, "baud", s.baud);
    if (host.isMember("parity") && !host["parity"].isNull()) {
        const Json::Value& p = host["parity"];
        if (!p.isString() || p.asString().size() != 1 ||
            std::string("NEO").find(p.asString()[0]) == std::string::npos) {
            bad("parity", "one of \"N\", \"E\", \"O\"");
        }
        s.parity = p.asString()[0];
    }
    s.data_bits = int_of(host, "data_bits", s.data_bits);
    s.stop_bits = int_of(host, "stop_bits", s.stop_bits);
    s.response_timeout_ms = int_of(host, "response_timeout_ms", s.response_timeout_ms);
    s.interval_ms = int_of(host, "interval_ms", s.interval_ms);

    if (host.isMember("threshold_levels") && !host["threshold_levels"].isNull()) {
        const Json::Value& m = host["threshold_levels"];
        if (!m.isObject()) bad("threshold_levels", "an object");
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
    if (host.isMember("limits") && !host["limits"].isNull()) {
        const Json::Value& m = host["limits"];
        if (!m.isObject()) bad("limits", "an object");
        for (const auto& key : m.getMemberNames()) {
            const Json::Value& l = m[key];
            if (!l.isObject()) bad("limits/" + key, "an object with \"min\" and/or \"max\"");
            Limit limit;
            if (l.isMember("min") && !l["min"].isNull()) limit.min = float_of(l["min"], "limits/" + key + "/min");
            if (l.isMember("max") && !l["max"].isNull()) limit.max = float_of(l["max"], "limits/" + key + "/max");
            s.limits[key] = limit;
        }
    }
}

}  // namespace kiv
