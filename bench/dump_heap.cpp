// Heap of the value dump per device: what stays allocated after the first
// 801, and the most allocated at once during an 801 with new data and during
// a repeat 801; for the device as built and for the reference build. Counts
// usable bytes of every malloc in the process (jsoncpp's included) by
// standing in for the C library's allocator.

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "bench_cases.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<long> g_live{0};
std::atomic<long> g_peak{0};

void counted(void* p) {
    if (p == nullptr) return;
    const long now = g_live += static_cast<long>(malloc_usable_size(p));
    long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
void uncounted(void* p) {
    if (p != nullptr) g_live -= static_cast<long>(malloc_usable_size(p));
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    counted(p);
    return p;
}
void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    counted(p);
    return p;
}
void* realloc(void* old, size_t n) {
    uncounted(old);
    void* p = __libc_realloc(old, n);
    counted(p != nullptr ? p : (n == 0 ? nullptr : old));
    return p;
}
void free(void* p) {
    uncounted(p);
    __libc_free(p);
}
void* memalign(size_t alignment, size_t n) {
    void* p = __libc_memalign(alignment, n);
    counted(p);
    return p;
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
    *out = memalign(alignment, n);
    return *out ? 0 : 12;
}
}

namespace {

struct Figures {
    long live_after_first_dump;  // the device, its dump object and text
    long peak_new_data;          // above live, during an 801 after new data
    long peak_repeat;            // above live, during a repeat 801
    int text_bytes;
};

template <typename Device>
Figures measure() {
    std::vector<unsigned char> out(100000);
    const bench::Record a = bench::random_record(1);
    const bench::Record b = bench::random_record(2);
    int length = 0;
    auto request = [&](Device& d) {
        d.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), length);
    };
    // The process-wide key table and the stream's buffers are built by a first device.
    {
        Device warm;
        warm.InitSetting(bench::configuration(1, kMaxCells));
        warm.mutable_record() = a;
        warm.data_time = warm.clock_->current;
        request(warm);
    }

    Figures f{};
    const long before = g_live;
    auto device = std::make_unique<Device>();
    device->InitSetting(bench::configuration(1, kMaxCells));
    device->mutable_record() = a;
    device->data_time = device->clock_->current;
    request(*device);
    f.live_after_first_dump = g_live - before;

    device->mutable_record() = b;
    device->data_time = device->clock_->current += boost::posix_time::seconds(1);
    long base = g_live;
    g_peak = base;
    request(*device);
    f.peak_new_data = g_peak - base;

    base = g_live;
    g_peak = base;
    request(*device);
    f.peak_repeat = g_peak - base;
    f.text_bytes = length;
    return f;
}

}  // namespace

int main() {
    std::fflush(stdout);
    std::FILE* report = fdopen(dup(fileno(stdout)), "w");
    if (!std::freopen("/dev/null", "w", stdout)) return 1;

    const Figures fresh = measure<bench::BenchBalancer>();
    const Figures ref = measure<bench::ReferenceBalancer>();
    std::fprintf(report, "%-44s %10s %10s\n", "heap, bytes (usable sizes)", "new", "reference");
    std::fprintf(report, "%-44s %10ld %10ld\n", "live per device after the first 801",
                 fresh.live_after_first_dump, ref.live_after_first_dump);
    std::fprintf(report, "%-44s %10ld %10ld\n", "transient peak during an 801 after new data",
                 fresh.peak_new_data, ref.peak_new_data);
    std::fprintf(report, "%-44s %10ld %10ld\n", "transient peak during a repeat 801",
                 fresh.peak_repeat, ref.peak_repeat);
    std::fprintf(report, "(the 801 text: %d bytes; the device object: %zu bytes, in the live figure)\n",
                 fresh.text_bytes, sizeof(bench::BenchBalancer));
    std::fclose(report);
    return 0;
}
