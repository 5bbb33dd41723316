// Requests 801 and 803 from several threads at once, across rebuilds of the
// value dump. Also run under ThreadSanitizer by scripts/test.sh.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "fakes.h"

namespace {

using Record = OrvexBatteryBalancer160_Data_t;

// Each round loads a new record before any request, so the threads of every round read a dump
// rebuilt from fresh data.
constexpr int kRounds = 200;           // rebuilds
constexpr int kThreads = 4;
// Thread k sends 801 when k + n is even, so each thread makes two of each request and a round has
// eight 801 and eight 803 requests spread over the threads.
constexpr int kRequestsPerThread = 4;  // alternating 801 and 803
constexpr int kDumpCapacity = 100000;  // bytes, far more than a dump needs

// What one round's dump must show everywhere: every cell voltage the same
// digit and the round's update time.
struct Generation {
    std::string voltage;
    std::string update_time;
};

// Empty when the dump is whole and of generation g, else what is wrong.
std::string generation_problem(const Json::Value& dump, const Generation& g) {
    // Counting members first makes a half-built or emptied object fail here, before any member is
    // read.
    if (!dump.isObject() || dump.size() != 725u) return "not a whole dump";
    if (dump["更新时间"].asString() != g.update_time) return "update time " + dump["更新时间"].asString();
    for (int n = 1; n <= kMaxCells; ++n) {
        const std::string key = "电池" + std::to_string(n) + "电压";
        if (dump[key].asString() != g.voltage) return key + " " + dump[key].asString();
    }
    return {};
}

std::string text_problem(const std::string& text, const Generation& g) {
    Json::Value dump;
    Json::Reader reader;
    // A parse failure means the 801 text was cut or mixed while it was being copied out.
    if (!reader.parse(text, dump)) return "not JSON";
    return generation_problem(dump, g);
}

}  // namespace

TEST(DumpConcurrency, ConcurrentRequestsAcrossRebuildsEachGetOneWholeDump) {
    fakes::Rig<OrvexBatteryBalancer160> rig;
    fakes::StdoutCapture quiet;  // every request writes a diagnostic line
    OrvexBatteryBalancer160& device = *rig.device;
    // The address lives across all rounds, so every 803 reply of the whole test must name one
    // object, kept in place through every rebuild.
    const Json::Value* address = nullptr;

    for (int round = 0; round < kRounds; ++round) {
        // New data, between requests as the host guarantees.
        rig.clock->current += boost::posix_time::seconds(1);
        Record record{};
        // The digit cycles 1 to 9, for example round 10 gives 2, so voltages are 2000 and the dump
        // shows "2". Neighbouring rounds always differ, so a dump that mixes two rounds shows two
        // digits.
        const int digit = round % 9 + 1;
        for (int i = 0; i < kMaxCells; ++i) record.cell_voltage[i] = static_cast<uint16_t>(1000 * digit);
        unsigned char bytes[kRecordSize];
        std::memcpy(bytes, &record, sizeof bytes);
        ASSERT_EQ(device.LoadFromCache(bytes, kRecordSize), 1);

        const TTime t = get_ttime(rig.clock->current);
        // Time fields are joined without zero padding, so 9:07:02 is expected as "9:7:2".
        const Generation g{std::to_string(digit),
                           std::to_string(t.year) + "-" + std::to_string(t.month) + "-" +
                               std::to_string(t.day) + " " + std::to_string(t.hour) + ":" +
                               std::to_string(t.minute) + ":" + std::to_string(t.second)};

        // Threads spin on this flag until all are made, so their requests overlap instead of
        // running one after another as each thread starts.
        std::atomic<bool> go{false};
        // Each thread writes only its own slot, so no lock is needed; the slots are read only
        // after the joins.
        std::vector<std::vector<std::string>> problems(kThreads);
        std::vector<std::vector<const Json::Value*>> addresses(kThreads);
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; ++k) {
            threads.emplace_back([&, k] {
                while (!go.load()) std::this_thread::yield();
                std::vector<unsigned char> out(kDumpCapacity);
                for (int n = 0; n < kRequestsPerThread; ++n) {
                    int length = 0;
                    if ((k + n) % 2 == 0) {
                        const int status =
                            device.DeviceIoControl(801, nullptr, 0, out.data(), kDumpCapacity, length);
                        if (status != 0) {
                            problems[k].push_back("801 status " + std::to_string(status));
                            continue;
                        }
                        const std::string text(out.begin(), out.begin() + length);
                        const std::string problem = text_problem(text, g);
                        if (!problem.empty()) problems[k].push_back("801: " + problem);
                    } else {
                        const int status = device.DeviceIoControl(
                            803, nullptr, 0, out.data(), static_cast<int>(sizeof(void*)), length);
                        // The reply must be exactly one pointer wide; any other length means the
                        // address cannot be read.
                        if (status != 0 || length != static_cast<int>(sizeof(void*))) {
                            problems[k].push_back("803 status " + std::to_string(status));
                            continue;
                        }
                        const Json::Value* p = nullptr;
                        // The address is copied out of the byte buffer rather than read through a
                        // cast, since the buffer has no pointer alignment.
                        std::memcpy(&p, out.data(), sizeof p);
                        addresses[k].push_back(p);
                    }
                }
            });
        }
        go = true;
        // Joining makes every thread's writes visible to the checks below and ensures no request
        // is running when the dump is dereferenced.
        for (auto& t : threads) t.join();

        for (int k = 0; k < kThreads; ++k) {
            for (const std::string& p : problems[k]) ADD_FAILURE() << "round " << round << ": " << p;
            for (const Json::Value* p : addresses[k]) {
                if (address == nullptr) address = p;
                ASSERT_EQ(p, address) << "round " << round;
            }
        }
        // Once every request of the round is done, the object in place is
        // this round's whole dump.
        ASSERT_NE(address, nullptr);
        const std::string problem = generation_problem(*address, g);
        ASSERT_TRUE(problem.empty()) << "round " << round << ": " << problem;
    }
}
