// What a record costs the runner's history store, through the store itself
// (the torn-tail and path checks, the write): written per record and put on
// the disk once a minute, as the runner does, against fdatasync per record.
// The file is made in KIV_BENCH_DIR (default: the working directory), so the
// figure is that disk's; a tmpfs would make fdatasync free.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "services/history_files.h"

namespace {

constexpr std::size_t kRecordBytes = 1461;

void append_records(benchmark::State& state, std::chrono::milliseconds sync_every) {
    const char* dir = std::getenv("KIV_BENCH_DIR");
    const std::string path = std::string(dir ? dir : ".") + "/history_store_bench." +
                             std::to_string(getpid()) + ".history";
    {
        kivhost::HistoryOptions options;
        options.sync_every = sync_every;
        kivhost::HistoryFiles store(path, std::nullopt, nullptr, nullptr, std::move(options));
        const std::string record(kRecordBytes, 'r');
        for (auto _ : state) {
            if (!store.append(record.data(), record.size())) {
                state.SkipWithError("the record was not written");
                break;
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecordBytes));
    }
    unlink(path.c_str());
}

void BM_AppendSyncEveryMinute(benchmark::State& state) {
    append_records(state, kivhost::kHistorySyncEveryMs);
}
void BM_AppendSyncEveryRecord(benchmark::State& state) {
    append_records(state, std::chrono::milliseconds(0));
}

// Fixed counts keep the file small (30 MB and 3 MB).
BENCHMARK(BM_AppendSyncEveryMinute)->Iterations(20'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendSyncEveryRecord)->Iterations(2'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
