// The stand-in keeps each device's observer beside the device, keyed by its
// address: detaching, a device's end and devices on several threads.

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "host/seams.h"

namespace {

// Counting counts every send_sp call, and separately counts calls whose device is not the expected
// one.
class Counting : public kiv::HostObserver {
public:
    void send_sp(KivVDevice& device, int, const void*, int, bool) override {
        ++sends;
        if (&device != expected) ++strangers;
    }
    std::atomic<int> sends{0};
    std::atomic<int> strangers{0};
    const KivVDevice* expected = nullptr;
};

// publish makes one SendSP call, and each test counts these calls through the attached observer.
void publish(KivVDevice& device) { device.SendSP(5060, nullptr, 0, false); }

}  // namespace

TEST(HostObserver, DetachedOrReplacedObserverHearsNoMore) {
    KivSPDevice device;
    Counting first, second;
    first.expected = second.expected = &device;
    kiv::attach_observer(device, &first);
    publish(device);
    // Attaching a second observer replaces the first, and attaching nullptr at the next step
    // detaches the observer altogether.
    kiv::attach_observer(device, &second);
    publish(device);
    kiv::attach_observer(device, nullptr);
    publish(device);
    EXPECT_EQ(first.sends.load(), 1);
    EXPECT_EQ(second.sends.load(), 1);
}

TEST(HostObserver, ADeviceBuiltWhereAnotherEndedStartsWithoutOne) {
    // Raw storage places the second device at the first one's exact address, so an observer keyed
    // only by address would be reached again.
    alignas(KivSPDevice) unsigned char storage[sizeof(KivSPDevice)];
    Counting seen;
    auto* old_device = new (storage) KivSPDevice;
    seen.expected = old_device;
    kiv::attach_observer(*old_device, &seen);
    publish(*old_device);
    old_device->~KivSPDevice();

    auto* new_device = new (storage) KivSPDevice;
    ASSERT_EQ(static_cast<void*>(new_device), static_cast<void*>(storage));
    // This send must not reach seen, so its count stays at 1.
    publish(*new_device);
    new_device->~KivSPDevice();
    EXPECT_EQ(seen.sends.load(), 1);
}

TEST(HostObserver, DevicesOnSeveralThreadsEachReachTheirOwn) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 2000;
    std::vector<Counting> observers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&observers, t] {
            Counting& mine = observers[t];
            // Twenty rounds of 100 sends give kCalls per thread. Each round's device is new,
            // possibly at the same stack address, so its end must drop the attachment before the
            // next device attaches.
            for (int round = 0; round < kCalls / 100; ++round) {
                // Devices come and go while the others call.
                KivSPDevice device;
                // expected is set before attaching, so any send counted in strangers came from
                // another thread's device.
                mine.expected = &device;
                kiv::attach_observer(device, &mine);
                for (int i = 0; i < 100; ++i) publish(device);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const Counting& o : observers) {
        EXPECT_EQ(o.sends.load(), kCalls);
        EXPECT_EQ(o.strangers.load(), 0);
    }
}
