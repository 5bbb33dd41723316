// What the runner's live state costs. On the device's thread: one event taken
// into the state (the line's pace is about one event a millisecond at most)
// and one snapshot published. On an HTTP thread: one /api/state or /metrics
// built, for one device of 240 cells and for 16 such devices, each with a
// full hour of trend and the lists the page shows at their fullest.
//
//   build/bench/live_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "balancer/discharge_form.h"
#include "balancer/record.h"
#include "balancer/register_map.h"
#include "web/page/live_state.h"
#include "web/page/metrics.h"
#include "web/page/state_json.h"

namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr int kCells = 240;
constexpr int kTcSlave = 241;

kivhost::ModbusRequest read_of(int slave, bool tc) {
    kivhost::ModbusRequest r;
    r.slave = slave;
    r.function = kiv::rtu::kFnReadHoldingRegisters;
    r.reg = tc ? regmap::kTcFirstRegister : regmap::kCellFirstRegister;
    r.count = 3;
    return r;
}

kivhost::event::Publish record_event(int round) {
    kivhost::event::Publish publish;
    publish.type = 5060;
    publish.length = kRecordSize;
    OrvexBatteryBalancer160_Data_t record{};
    for (int i = 0; i < kCells; ++i) {
        record.cell_voltage[i] = static_cast<uint16_t>(3200 + (i * 37 + round) % 200);
        record.cell_temperature[i] = static_cast<int16_t>(200 + i % 90);
        record.cell_resistance[i] = static_cast<uint16_t>(480 + i % 300);
        record.group_voltage += record.cell_voltage[i];
    }
    record.current = 1500;
    publish.record.resize(kRecordSize);
    std::memcpy(publish.record.data(), &record, sizeof record);
    return publish;
}

// One device of 240 cells and a current module, on a clock the benchmark
// moves: an hour of rounds (a full trend), every cell answering but cell 9,
// alarms, controls and reports in its lists, as the page shows it at its
// busiest.
struct FullChain {
    kivhost::Instant now{system_clock::time_point(std::chrono::seconds(1'800'000'000))};
    kivhost::SnapshotStore& store;
    std::unique_ptr<kivhost::LiveStateSink> sink;
    uint32_t id;

    static kivhost::DeviceInfo info(uint32_t id) {
        kivhost::DeviceInfo i;
        i.data_id = id;
        i.port = "/dev/ttyUSB" + std::to_string(id);
        i.baud = 115200;
        i.interval_ms = 100;
        i.pass = PassBounds{1, kCells, kTcSlave};
        return i;
    }

    void event(kivhost::EventBody body) { sink->on_event({id, {}, std::move(body)}); }

    // A round's events as the runner emits them, 20 ms of line time apart.
    void round(long number) {
        for (int slave = 1; slave <= kCells + 1; ++slave) {
            const bool tc = slave > kCells;
            const kivhost::ModbusRequest r = read_of(tc ? kTcSlave : slave, tc);
            event(kivhost::event::Request{r});
            now = now + 20ms;
            if (slave == 9) {
                event(kivhost::event::NoAnswer{r, kivhost::Exchange{}});
            } else {
                event(kivhost::event::Answer{r, {3300, 250, 520}});
            }
        }
        event(record_event(static_cast<int>(number)));
        kivhost::event::Round done;
        done.number = number;
        done.milliseconds = 12'500;
        done.skipped.push_back({9, 9});
        event(done);
    }

    FullChain(kivhost::SnapshotStore& s, uint32_t data_id) : store(s), id(data_id) {
        sink = std::make_unique<kivhost::LiveStateSink>(store, info(id), std::set<std::string>{},
                                                        [this] { return now; });
        round(1);
        // An hour of rounds 10 s apart fills every bucket of the trend.
        kivhost::event::Round later;
        for (long n = 2; n <= 361; ++n) {
            now = now + 10s;
            later.number = n;
            later.milliseconds = 12'500;
            event(record_event(static_cast<int>(n)));
            event(later);
        }
        for (int i = 0; i < 9; ++i) {
            kivhost::event::Alarm alarm;
            alarm.change.raised = i % 2 == 0;
            alarm.change.id = "1104100" + std::to_string(40 + i) + "010";
            alarm.change.name = "UPS蓄电池组电压过低";
            alarm.change.level = 2;
            event(alarm);
        }
        // A report as the device words it, from the form's own field names.
        namespace form = discharge_form;
        const std::string report = std::string(form::kPlay) + "=1&" + form::kDeviceId + "=7&" +
                                   form::kSignalId + "=" + form::kGroupVoltageSignalId + "&" +
                                   form::kSignalNames + "=" + form::kGroupVoltageSignalName + "&" +
                                   form::kReferenceVolts + "=50.5";
        for (int i = 0; i < 10; ++i) {
            sink->on_report({now.wall, "http://127.0.0.1/welcome/discharge/", report, 0, 200});
        }
    }
};

// The event update on the device's thread, with the real clock: requests
// and answers of a round going round the chain, a snapshot published when
// 250 ms have passed (about one in every few hundred events at the line's
// pace; here far more often, since the loop runs faster than any line).
void BM_EventUpdate(benchmark::State& state) {
    kivhost::SnapshotStore store;
    kivhost::LiveStateSink sink(store, FullChain::info(7), {});
    std::vector<kivhost::Event> cycle;
    for (int slave = 1; slave <= kCells; ++slave) {
        cycle.push_back({7, {}, kivhost::event::Request{read_of(slave, false)}});
        cycle.push_back({7, {}, kivhost::event::Answer{read_of(slave, false), {3300, 250, 520}}});
    }
    std::size_t i = 0;
    for (auto _ : state) {
        sink.on_event(cycle[i]);
        if (++i == cycle.size()) i = 0;
    }
    state.counters["publications"] =
        benchmark::Counter(static_cast<double>(sink.publications()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EventUpdate)->Repetitions(9)->ReportAggregatesOnly(true);

// The same with no publication at all: what following the line costs alone.
void BM_EventUpdateWithoutPublishing(benchmark::State& state) {
    kivhost::SnapshotStore store;
    const kivhost::Instant frozen = kivhost::Instant::now();
    kivhost::LiveStateSink sink(store, FullChain::info(7), {}, [&frozen] { return frozen; });
    std::vector<kivhost::Event> cycle;
    for (int slave = 1; slave <= kCells; ++slave) {
        cycle.push_back({7, {}, kivhost::event::Request{read_of(slave, false)}});
        cycle.push_back({7, {}, kivhost::event::Answer{read_of(slave, false), {3300, 250, 520}}});
    }
    for (const auto& e : cycle) sink.on_event(e);  // every cell up: no change publishes at once
    std::size_t i = 0;
    for (auto _ : state) {
        sink.on_event(cycle[i]);
        if (++i == cycle.size()) i = 0;
    }
}
BENCHMARK(BM_EventUpdateWithoutPublishing)->Repetitions(9)->ReportAggregatesOnly(true);

// What the device's thread pays per publication: one copy of the state of
// 240 cells (the trend is shared, not copied).
void BM_PublishSnapshot240Cells(benchmark::State& state) {
    kivhost::SnapshotStore store;
    FullChain chain(store, 7);
    kivhost::event::Control control;
    control.code = 802;
    for (auto _ : state) chain.event(control);
}
BENCHMARK(BM_PublishSnapshot240Cells);

// A round's end: the record read, the statistics, the trend copied and
// extended, the snapshot published.
void BM_RoundEnd240Cells(benchmark::State& state) {
    kivhost::SnapshotStore store;
    FullChain chain(store, 7);
    const kivhost::event::Publish publish = record_event(1);
    kivhost::event::Round round;
    round.milliseconds = 12'500;
    for (auto _ : state) {
        chain.now = chain.now + 10s;
        chain.event(publish);
        chain.event(round);
    }
}
BENCHMARK(BM_RoundEnd240Cells);

void build(benchmark::State& state, bool json) {
    const int devices = static_cast<int>(state.range(0));
    kivhost::SnapshotStore store;
    std::vector<std::unique_ptr<FullChain>> chains;
    for (int d = 1; d <= devices; ++d) chains.push_back(std::make_unique<FullChain>(store, d));
    const auto now = chains.front()->now + 1s;
    std::string out;
    for (auto _ : state) {
        if (json) {
            kivhost::write_state_json(store.all(), now, out);
        } else {
            kivhost::write_metrics(store.all(), now, out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_StateJson(benchmark::State& state) { build(state, true); }
BENCHMARK(BM_StateJson)->ArgName("devices")->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_Metrics(benchmark::State& state) { build(state, false); }
BENCHMARK(BM_Metrics)->ArgName("devices")->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
