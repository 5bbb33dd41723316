#pragma once

// The operations the benchmarks and the instruction counts measure, each as
// the device does it now ("new") and as the straightforward build does it
// ("reference", tests/reference/dump_reference.h), on the same records.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "host/seams.h"
#include "reference/dump_reference.h"

namespace bench {

using Record = OrvexBatteryBalancer160_Data_t;

class QuietBus : public kiv::ModbusTransport {
public:
    void send(const kiv::ModbusRequest&) override {}
};

class NoPause : public TimeSource {
public:
    boost::posix_time::ptime now() override { return current; }
    void pause_us(uint32_t) override {}
    boost::posix_time::ptime current = boost::posix_time::time_from_string("2024-03-05 09:07:02");
};

// The device with its record and clock reachable from outside.
class BenchBalancer : public OrvexBatteryBalancer160 {
public:
    BenchBalancer() {
        kiv::attach_transport(*this, &bus_);
        set_time_source(clock_);
    }
    Record& mutable_record() { return record_; }
    std::shared_ptr<NoPause> clock_ = std::make_shared<NoPause>();

private:
    QuietBus bus_;
};

// Today's device with the reference builds in place of the new ones: the
// dump rebuilt through a string stream per member and written by the
// compact writer; the per-cell checks with fresh strings.
class ReferenceBalancer : public BenchBalancer {
public:
    int DeviceIoControl(int code, const unsigned char* in, int in_length, unsigned char* out,
                        int out_capacity, int& result_length) override {
        if (code != 801 && code != 803) {
            return OrvexBatteryBalancer160::DeviceIoControl(code, in, in_length, out,
                                                            out_capacity, result_length);
        }
        std::cout << "OrvexBatteryBalancer160::DeviceIoControl " << code << " b_mode_:" << b_mode()
                  << std::endl;
        std::lock_guard<std::mutex> lock(mutex_);
        if (data_time != time_) {
            time_ = data_time;
            reference::rebuild(dump_, record());
        }
        if (code == 803) {
            result_length = sizeof(void*);
            const Json::Value* address = &dump_;
            std::memcpy(out, &address, sizeof address);
            return 0;
        }
        const std::string text = reference::compact_text(dump_);
        result_length = static_cast<int>(text.size());
        if (out == nullptr || out_capacity < result_length) return -1;
        std::memcpy(out, text.data(), text.size());
        return 0;
    }

    void RunCheckThreshold() override {
        if (b_mode() == 1 || b_mode() == 2) {
            OrvexBatteryBalancer160::RunCheckThreshold();
            return;
        }
        reference::per_cell_checks(record(), cells(),
                                   [this](const std::string& key, const std::string& name,
                                          float value, int index) {
                                       CheckThreshold(key, name, value, index);
                                   });
    }

private:
    std::mutex mutex_;
    boost::posix_time::ptime time_;
    Json::Value dump_;
};

inline Record random_record(uint32_t seed) {
    std::mt19937 rng(seed);
    auto any16 = [&rng] { return static_cast<uint16_t>(rng() & 0xFFFF); };
    Record r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    for (int i = 0; i < kMaxCells; ++i) {
        r.cell_voltage[i] = static_cast<uint16_t>(3000 + any16() % 600);
        r.cell_resistance[i] = static_cast<uint16_t>(200 + any16() % 800);
        r.cell_temperature[i] = static_cast<int16_t>(150 + any16() % 250);
    }
    r.group_voltage = 240u * 3300u + any16();
    r.current = any16();
    r.ambient_temp1 = static_cast<uint16_t>(any16() % 400);
    r.ambient_temp2 = static_cast<uint16_t>(any16() % 400);
    r.update_time = TTime{2024, 3, 5, 9, 7, static_cast<uint8_t>(rng() % 60)};
    return r;
}

inline Json::Value configuration(int b_mode, int cells) {
    Json::Value config;
    config["appSetting"]["number"] = cells;
    config["appSetting"]["b_mode"] = b_mode;
    return config;
}

// One measured operation; setup happens in the constructor.
class Case {
public:
    virtual ~Case() = default;
    virtual void run() = 0;
};

// 801 or 803 on a device whose data moves before every request (every
// member changes: two records alternate) or never moves after the first;
// `lent`: after an 803 has handed out the object's address.
template <typename Device>
class DumpCase : public Case {
public:
    DumpCase(int code, bool new_data, bool lent = false) : code_(code), new_data_(new_data) {
        device_.InitSetting(configuration(1, kMaxCells));
        records_[0] = random_record(1);
        records_[1] = random_record(2);
        next();
        request();
        if (lent) {
            int length = 0;
            device_.DeviceIoControl(803, nullptr, 0, out_.data(), static_cast<int>(out_.size()), length);
        }
    }
    void run() override {
        if (new_data_) next();
        request();
    }

private:
    void next() {
        flip_ ^= 1;
        device_.mutable_record() = records_[flip_];
        device_.data_time = device_.clock_->current += boost::posix_time::seconds(1);
    }
    void request() {
        int length = 0;
        device_.DeviceIoControl(code_, nullptr, 0, out_.data(), static_cast<int>(out_.size()), length);
    }
    Device device_;
    int code_;
    bool new_data_;
    Record records_[2];
    int flip_ = 0;
    std::vector<unsigned char> out_ = std::vector<unsigned char>(100000);
};

// One 240-cell round, the device's share: the refresh, every module's answer
// as process_payload sees it, the round's end with its threshold checks.
template <typename Device>
class RoundCase : public Case {
public:
    explicit RoundCase(int b_mode) { device_.InitSetting(configuration(b_mode, kMaxCells)); }
    void run() override {
        device_.RefreshStatus();
        for (int guard = 0; guard < 2 * kMaxCells && device_.poll_stage == kStageCellModules;
             ++guard) {
            device_.reg_buffer[0] = static_cast<uint16_t>(3300 + (guard & 63));
            device_.reg_buffer[1] = 250;
            device_.reg_buffer[2] = 500;
            if (device_.process_payload(SPModbus::TAB_REGISTERS, 3) == 0) break;
        }
    }

private:
    Device device_;
};

// Configuration is read again at every InitSetting: one device, many calls.
class InitSettingCase : public Case {
public:
    explicit InitSettingCase(const Json::Value& config) : config_(config) {}
    void run() override { device_.InitSetting(config_); }

private:
    Json::Value config_;
    BenchBalancer device_;
};

inline Json::Value example_configuration() {
    std::ifstream in(KIV_EXAMPLE_CONFIG);
    std::stringstream text;
    text << in.rdbuf();
    Json::Value config;
    Json::Reader().parse(text.str(), config);
    return config;
}

struct Operation {
    std::string name;
    std::function<std::unique_ptr<Case>()> fresh;      // the device as built now
    std::function<std::unique_ptr<Case>()> reference;  // empty: nothing to compare with
};

inline std::vector<Operation> operations() {
    std::vector<Operation> ops;
    auto dump = [&ops](const char* name, int code, bool new_data, bool lent) {
        ops.push_back({name,
                       [=] { return std::make_unique<DumpCase<BenchBalancer>>(code, new_data, lent); },
                       [=] { return std::make_unique<DumpCase<ReferenceBalancer>>(code, new_data, lent); }});
    };
    dump("801_after_new_data", 801, true, false);
    dump("801_no_new_data", 801, false, false);
    dump("803_after_new_data", 803, true, false);
    dump("801_after_new_data_lent", 801, true, true);
    dump("801_no_new_data_lent", 801, false, true);
    for (int mode : {1, 2, 3}) {
        ops.push_back({"round_240_cells_mode_" + std::to_string(mode),
                       [=] { return std::make_unique<RoundCase<BenchBalancer>>(mode); },
                       [=] { return std::make_unique<RoundCase<ReferenceBalancer>>(mode); }});
    }
    ops.push_back({"InitSetting_example",
                   [] { return std::make_unique<InitSettingCase>(example_configuration()); },
                   {}});
    return ops;
}

}  // namespace bench
