// The device's costs per operation, new against the reference build in the
// same run. Without arguments: Google Benchmark over every operation, then a
// table of the ratios. With --instructions OP SIDE N: runs one operation N
// times inside measured(), for callgrind to count (scripts/bench).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_cases.h"

namespace bench {

// What callgrind counts: only the calls made from here.
__attribute__((noinline)) void measured(Case& c, long times) {
    for (long k = 0; k < times; ++k) c.run();
}

// Keeps each benchmark's time per operation for the closing table.
class Collector : public benchmark::ConsoleReporter {
public:
    Collector() : ConsoleReporter(OO_None) {}  // plain text: the report may go to a file
    std::map<std::string, double> ns_per_op;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                ns_per_op[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
    }
};

}  // namespace bench

int main(int argc, char** argv) {
    // The device writes a diagnostic line per control request and per round;
    // they go to /dev/null, the report to the real standard output.
    std::fflush(stdout);
    const int report_fd = dup(fileno(stdout));
    std::FILE* report = fdopen(report_fd, "w");
    if (!std::freopen("/dev/null", "w", stdout)) return 1;

    const auto operations = bench::operations();

    if (argc >= 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& op : operations) {
            std::fprintf(report, "%s %s\n", op.name.c_str(), op.reference ? "reference" : "-");
        }
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "--instructions") == 0) {
        for (const auto& op : operations) {
            if (op.name != argv[2]) continue;
            const bool reference = std::strcmp(argv[3], "reference") == 0;
            if (reference && !op.reference) return 2;
            auto c = reference ? op.reference() : op.fresh();
            c->run();  // first use: tables, buffers and the first dump are built outside the count
            bench::measured(*c, std::atol(argv[4]));
            return 0;
        }
        std::fprintf(report, "no operation %s\n", argv[2]);
        return 2;
    }

    for (const auto& op : operations) {
        benchmark::RegisterBenchmark((op.name + "/new").c_str(), [op](benchmark::State& state) {
            auto c = op.fresh();
            c->run();
            for (auto _ : state) c->run();
        });
        if (op.reference) {
            benchmark::RegisterBenchmark((op.name + "/reference").c_str(),
                                         [op](benchmark::State& state) {
                                             auto c = op.reference();
                                             c->run();
                                             for (auto _ : state) c->run();
                                         });
        }
    }
    benchmark::Initialize(&argc, argv);
    bench::Collector collector;
    std::ostringstream console;
    collector.SetOutputStream(&console);
    collector.SetErrorStream(&console);
    benchmark::RunSpecifiedBenchmarks(&collector);
    std::fputs(console.str().c_str(), report);

    std::fprintf(report, "\n%-28s %14s %14s %10s\n", "operation (CPU time)", "new", "reference",
                 "new/ref");
    for (const auto& op : operations) {
        const auto fresh = collector.ns_per_op.find(op.name + "/new");
        if (fresh == collector.ns_per_op.end()) continue;
        const auto ref = collector.ns_per_op.find(op.name + "/reference");
        if (ref == collector.ns_per_op.end()) {
            std::fprintf(report, "%-28s %11.1f us %14s %10s\n", op.name.c_str(),
                         fresh->second / 1000.0, "-", "-");
        } else {
            char ratio[32];
            std::snprintf(ratio, sizeof ratio, "1/%.1f", ref->second / fresh->second);
            std::fprintf(report, "%-28s %11.1f us %11.1f us %10s\n", op.name.c_str(),
                         fresh->second / 1000.0, ref->second / 1000.0, ratio);
        }
    }
    std::fclose(report);
    benchmark::Shutdown();
    return 0;
}
