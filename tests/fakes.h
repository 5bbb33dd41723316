#pragma once

// Reusable fakes for unit tests: a host that records every call a device
// makes, a transport that records the Modbus requests, a clock that never
// sleeps, and a capture of the device's diagnostic lines.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <json/json.h>

#include "balancer/register_map.h"
#include "device/time_source.h"
#include "modbus/rtu.h"
#include "host/seams.h"

namespace fakes {

// The requests the driver sends to a cell module: the read of its three
// registers, and the write that starts its internal-resistance test.
inline kiv::ModbusRequest cell_read(int slave) {
    kiv::ModbusRequest r;
    r.slave = slave;
    r.function = kiv::rtu::kFnReadHoldingRegisters;
    r.reg = regmap::kCellFirstRegister;
    r.count = regmap::kCellRegisterCount;
    return r;
}

inline kiv::ModbusRequest test_write(int slave) {
    kiv::ModbusRequest r;
    r.slave = slave;
    r.function = kiv::rtu::kFnWriteSingleRegister;
    r.reg = regmap::kTestRegister;
    r.value = regmap::kTestCommand;
    return r;
}

// A device configuration written as JSON text in a test.
inline Json::Value parse_json(const std::string& text) {
    Json::Value v;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, v)) << text;
    return v;
}

// One host call, as text for ordered comparison plus the details tests check.
struct HostCall {
    std::string what;  // "SendSP", "Reset", "CheckThreshold", ...
    std::string key, name, id, id2, name2;
    float value = 0.0f;
    int index = 0;
    int level = 0;
    bool condition = false;
    unsigned count = 0;
    int data_type = 0;
    bool delayed = false;
    std::vector<unsigned char> bytes;  // SendSP / SaveDeviceHistory payload
    size_t rules = 0;                  // DoBatchCheckThreshold
};

class RecordingHost : public kiv::HostObserver {
public:
    static HostCall call(const char* what) {
        HostCall c;
        c.what = what;
        return c;
    }

    std::vector<HostCall> calls;
    bool batch_result = false;

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.what);
        return out;
    }
    std::vector<HostCall> only(const std::string& what) const {
        std::vector<HostCall> out;
        for (const auto& c : calls)
            if (c.what == what) out.push_back(c);
        return out;
    }
    size_t count(const std::string& what) const { return only(what).size(); }

    void send_sp(KivVDevice&, int data_type, const void* data, int length, bool delayed) override {
        HostCall c;
        c.what = "SendSP";
        c.data_type = data_type;
        c.delayed = delayed;
        auto p = static_cast<const unsigned char*>(data);
        c.bytes.assign(p, p + length);
        calls.push_back(c);
    }
    void save_history(KivVDevice&, const void* data, int length) override {
        HostCall c;
        c.what = "SaveDeviceHistory";
        auto p = static_cast<const unsigned char*>(data);
        c.bytes.assign(p, p + length);
        calls.push_back(c);
    }
    void check_threshold(KivVDevice&, const std::string& key, const std::string& name,
                         float value, int index) override {
        HostCall c;
        c.what = "CheckThreshold";
        c.key = key;
        c.name = name;
        c.value = value;
        c.index = index;
        calls.push_back(c);
    }
    void check_threshold_bool(KivVDevice&, int level, const std::string& id,
                              const std::string& id2, const std::string& name,
                              const std::string& name2, bool condition, uint16_t count) override {
        HostCall c;
        c.what = "CheckThresholdBool";
        c.level = level;
        c.id = id;
        c.id2 = id2;
        c.name = name;
        c.name2 = name2;
        c.condition = condition;
        c.count = count;
        calls.push_back(c);
    }
    bool batch_check(KivVDevice&, const std::vector<rule_value>& rules) override {
        HostCall c;
        c.what = "DoBatchCheckThreshold";
        c.rules = rules.size();
        calls.push_back(c);
        return batch_result;
    }
    void reset(KivVDevice&) override { calls.push_back(call("Reset")); }
    void open_port(KivVDevice&) override { calls.push_back(call("OpenPort")); }
    void refresh_status(KivVDevice&) override { calls.push_back(call("RefreshStatus")); }
};

class RecordingTransport : public kiv::ModbusTransport {
public:
    std::vector<kiv::ModbusRequest> requests;
    void send(const kiv::ModbusRequest& r) override { requests.push_back(r); }
};

// A clock that stands still unless told otherwise; pauses are recorded and
// advance it, but never sleep.
class FakeTimeSource : public TimeSource {
public:
    boost::posix_time::ptime current =
        boost::posix_time::time_from_string("2024-03-05 09:07:02");
    std::vector<uint32_t> pauses_us;

    boost::posix_time::ptime now() override { return current; }
    void pause_us(uint32_t us) override {
        pauses_us.push_back(us);
        current += boost::posix_time::microseconds(us);
    }
};

// Captures what the code under test writes to standard output (both the C
// stream and std::cout), as lines.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = dup(fileno(stdout));
        file_ = std::tmpfile();
        dup2(fileno(file_), fileno(stdout));
    }
    ~StdoutCapture() { restore(); if (file_) std::fclose(file_); }

    std::vector<std::string> lines() {
        restore();
        std::fseek(file_, 0, SEEK_SET);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, fileno(stdout));
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// Wires a device to a recording host, transport and fake clock.
template <typename Device>
struct Rig {
    std::unique_ptr<Device> device = std::make_unique<Device>();
    RecordingHost host;
    RecordingTransport bus;
    std::shared_ptr<FakeTimeSource> clock = std::make_shared<FakeTimeSource>();

    Rig() {
        kiv::attach_observer(*device, &host);
        kiv::attach_transport(*device, &bus);
        device->set_time_source(clock);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
};

}  // namespace fakes
