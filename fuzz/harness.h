#pragma once

// What every fuzz target shares: a host that checks each record the device
// hands it, a bus that only remembers the request, a clock that never sleeps,
// a reader of the fuzzer's bytes, and the checks of what users rely on. A
// broken check aborts, so the fuzzer keeps the input that broke it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <curl/curl.h>
#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "balancer/record.h"
#include "balancer/register_map.h"
#include "host/seams.h"
#include "modbus/rtu.h"
#include "tests/local_port.h"

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::fuzz::fail(#condition, __FILE__, __LINE__))

// Runs one entry point of the device; an exception that leaves it is a
// finding in itself.
template <typename F>
auto entry(const char* name, F&& call) -> decltype(call()) {
    try {
        return call();
    } catch (...) {
        fail(name, "an exception left the entry point", 0);
    }
}

// The fuzzer's bytes, read front to back; zeros once they run out.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    // Up to n bytes, fewer at the end.
    std::vector<uint8_t> bytes(size_t n) {
        n = std::min(n, size_ - std::min(pos_, size_));
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(size_); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// How many cell positions a pass may write: the documented bounds of the
// settings (docs/configuration.md, "Settings outside their bounds").
inline int polled_cells(int number, int start_addr) {
    const int first = std::clamp(start_addr, 1, regmap::kMaxSlaveAddress - 1);
    return std::clamp(number, 1, std::min(kMaxCells, regmap::kMaxSlaveAddress - first));
}

inline bool cells_zero_from(const OrvexBatteryBalancer160_Data_t& r, int from) {
    for (int i = std::max(from, 0); i < kMaxCells; ++i) {
        if (r.cell_voltage[i] != 0 || r.cell_resistance[i] != 0 || r.cell_temperature[i] != 0) {
            return false;
        }
    }
    return true;
}

// Every record handed to the host is a whole record under the device's own
// data id.
class Host : public kiv::HostObserver {
public:
    size_t published = 0;
    // When set, each published record's group voltage must be the sum of the
    // first `sum_cells` cell voltages (live rounds; a cached record brings its own).
    std::optional<int> sum_cells;

    void send_sp(KivVDevice& device, int data_type, const void* data, int length, bool) override {
        FUZZ_CHECK(data_type == kRecordDataType);
        check_record(device, data, length);
        ++published;
        if (sum_cells) {
            OrvexBatteryBalancer160_Data_t r;
            std::memcpy(&r, data, sizeof r);
            uint32_t sum = 0;
            for (int i = 0; i < *sum_cells; ++i) sum += r.cell_voltage[i];
            FUZZ_CHECK(r.group_voltage == sum);
        }
    }
    void save_history(KivVDevice& device, const void* data, int length) override {
        check_record(device, data, length);
    }

private:
    static void check_record(KivVDevice& device, const void* data, int length) {
        FUZZ_CHECK(length == kRecordSize);
        uint32_t id;
        std::memcpy(&id, data, sizeof id);
        FUZZ_CHECK(id == device.DataId());
    }
};

class Bus : public kiv::ModbusTransport {
public:
    void send(const kiv::ModbusRequest&) override {}
};

// Each reading of the clock moves it on by a second, so every round brings
// new data for the value dump; pauses return at once.
class Clock : public TimeSource {
public:
    boost::posix_time::ptime t = boost::posix_time::time_from_string("2024-03-05 09:07:02");
    boost::posix_time::ptime now() override {
        t += boost::posix_time::seconds(1);
        return t;
    }
    void pause_us(uint32_t) override {}
};

// A device wired to the checking host, with its data id.
struct Rig {
    std::unique_ptr<OrvexBatteryBalancer160> device = std::make_unique<OrvexBatteryBalancer160>();
    Host host;
    Bus bus;

    explicit Rig(uint32_t data_id) {
        device->Init({}, data_id, Json::Value());
        kiv::attach_observer(*device, &host);
        kiv::attach_transport(*device, &bus);
        device->set_time_source(std::make_shared<Clock>());
    }

    void init(const Json::Value& config) {
        entry("InitSetting", [&] { return device->InitSetting(config); });
    }
    // InitSetting with a mode and a number of cells, nothing else.
    void init(int mode, int number) {
        Json::Value config;
        config["appSetting"]["b_mode"] = mode;
        config["appSetting"]["number"] = number;
        init(config);
    }
    int refresh() {
        const int r = entry("RefreshStatus", [&] { return device->RefreshStatus(); });
        FUZZ_CHECK(r == 1);
        return r;
    }
    // Hands the device raw bytes as the host's Modbus master received them.
    int frame(std::vector<uint8_t> bytes) {
        // Exactly the bytes given, so a read past them is caught.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
        if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
        return entry("process", [&] {
            return device->process(copy.get(), static_cast<unsigned>(bytes.size()));
        });
    }
    // The valid answer to the outstanding request, if any, with the given
    // registers (a write's echo carries the first). nullopt without a request.
    std::optional<int> answer(const std::vector<uint16_t>& registers) {
        const kiv::ModbusRequest* pending = kiv::pending_request(*device);
        if (pending == nullptr) return std::nullopt;
        kiv::rtu::Frame f;
        if (pending->function == kiv::rtu::kFnReadHoldingRegisters) {
            std::vector<uint16_t> regs(static_cast<size_t>(pending->count));
            for (size_t i = 0; i < regs.size() && i < registers.size(); ++i) regs[i] = registers[i];
            f = kiv::rtu::read_answer(pending->slave & 0xFF, regs);
        } else {
            f = kiv::rtu::write_echo(pending->slave & 0xFF, pending->reg,
                                     registers.empty() ? 0 : registers[0]);
        }
        const int r = frame(f);
        FUZZ_CHECK(r == 0 || r == 1);
        return r;
    }
    // One round as a well-behaved chain answers it; bounded by the steps a
    // full chain with its current/temperature module can take.
    void round(uint16_t seed) {
        refresh();
        for (int step = 0; step < kMaxCells + 4; ++step) {
            const uint16_t v = static_cast<uint16_t>(seed + step * 7 + 1);
            const auto r = answer({v, static_cast<uint16_t>(v ^ 0x5A5A), static_cast<uint16_t>(v / 3)});
            if (!r || *r == 0) break;
        }
    }
    int control(int code, const std::vector<uint8_t>& in, unsigned char* out, int capacity,
                int& result_length) {
        // The input as a buffer of exactly in_length bytes.
        std::unique_ptr<uint8_t[]> input(in.empty() ? nullptr : new uint8_t[in.size()]);
        if (input) std::memcpy(input.get(), in.data(), in.size());
        return entry("DeviceIoControl", [&] {
            return device->DeviceIoControl(code, input.get(), static_cast<int>(in.size()), out,
                                           capacity, result_length);
        });
    }
    // 801 and 803 with room enough; 801's text must be JSON: null before the
    // first data, else the 725 values.
    void dump() {
        std::vector<unsigned char> out(1 << 17);
        int length = -7;
        const int r = control(801, {}, out.data(), static_cast<int>(out.size()), length);
        FUZZ_CHECK(r == 0);
        FUZZ_CHECK(length > 0 && length <= static_cast<int>(out.size()));
        Json::Value v;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const char* text = reinterpret_cast<const char*>(out.data());
        FUZZ_CHECK(reader->parse(text, text + length, &v, &errors));
        FUZZ_CHECK(v.isNull() || (v.isObject() && v.size() == 725u));
        // 803 hands out the object's address: 4 bytes on the controllers,
        // a pointer's size wherever the tests run.
        length = -7;
        FUZZ_CHECK(control(803, {}, out.data(), sizeof(void*), length) == 0);
        FUZZ_CHECK(length == static_cast<int>(sizeof(void*)));
    }
};

// A port on 127.0.0.1 where nothing listens, held for the process's life so
// that no other process can take it: reports posted there fail at once,
// without leaving the machine.
inline int closed_local_port() {
    static const fakes::RefusingLocalPort port;
    return port.port();
}

// Reports, whatever the settings: to `port` (a closed_local_port()), given
// up after a second.
inline void aim_reports(Json::Value& app_setting, int port) {
    app_setting["report_base_url"] = "http://127.0.0.1:" + std::to_string(port);
    app_setting["report_timeout_s"] = 1;
}

// The process-wide set-up of every target: libcurl's initialisation (the
// host's job), and the device's diagnostic lines out of the fuzzer's way.
inline void start_up() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (!std::getenv("FUZZ_SHOW_STDOUT")) {
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    }
}

}  // namespace fuzz

// A target's libFuzzer start-up: start_up(), then the statements given.
#define FUZZ_INITIALIZE(...)                                   \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {       \
        ::fuzz::start_up();                                    \
        __VA_ARGS__;                                           \
        return 0;                                              \
    }
