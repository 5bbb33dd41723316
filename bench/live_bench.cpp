// What one request to the runner's HTTP side costs to build for a full chain
// of 240 cells: the /api/state JSON and the /metrics text, from the snapshots
// as the server threads take them (the store's lock included).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "balancer/discharge_form.h"
#include "web/live_state.h"
#include "web/metrics.h"
#include "web/state_json.h"

namespace {

constexpr int kCells = 240;

// A device after a round of a full chain, with alarms, controls and reports
// in its lists, as the page shows it at its busiest.
struct FullChain {
    kivhost::SnapshotStore store;
    kivhost::LiveStateSink sink;

    static kivhost::DeviceInfo info() {
        kivhost::DeviceInfo i;
        i.data_id = 7;
        i.port = "/dev/ttyUSB0";
        i.pass = PassBounds{1, kCells, 0};
        return i;
    }

    FullChain() : sink(store, info(), {}) {
        kivhost::event::Publish publish;
        publish.type = 5060;
        publish.length = kRecordSize;
        publish.record.assign(kRecordSize, 0);
        OrvexBatteryBalancer160_Data_t record{};
        for (int i = 0; i < kCells; ++i) {
            record.cell_voltage[i] = static_cast<uint16_t>(3200 + (i * 37) % 200);
            record.cell_temperature[i] = static_cast<int16_t>(200 + i % 90);
            record.cell_resistance[i] = static_cast<uint16_t>(480 + i % 300);
            record.group_voltage += record.cell_voltage[i];
        }
        std::memcpy(publish.record.data(), &record, sizeof record);
        sink.on_event({7, {}, publish});
        kivhost::event::Round round;
        round.number = 1;
        round.milliseconds = 14000;
        round.skipped.push_back({9, 9});
        sink.on_event({7, {}, round});
        for (int i = 0; i < 9; ++i) {
            kivhost::event::Alarm alarm;
            alarm.change.raised = i % 2 == 0;
            alarm.change.id = "1104100" + std::to_string(40 + i) + "010";
            alarm.change.name = "UPS蓄电池组电压过低";
            alarm.change.level = 2;
            sink.on_event({7, {}, alarm});
        }
        // A report as the device words it, from the form's own field names.
        namespace form = discharge_form;
        const std::string report = std::string(form::kPlay) + "=1&" + form::kDeviceId + "=7&" +
                                   form::kSignalId + "=" + form::kGroupVoltageSignalId + "&" +
                                   form::kSignalNames + "=" + form::kGroupVoltageSignalName + "&" +
                                   form::kReferenceVolts + "=50.5";
        for (int i = 0; i < 10; ++i) {
            sink.on_report({std::chrono::system_clock::now(), "http://127.0.0.1/welcome/discharge/",
                            report, 0, 200});
        }
    }
};

void BM_StateJson240Cells(benchmark::State& state) {
    FullChain chain;
    std::string out;
    for (auto _ : state) {
        kivhost::write_state_json(chain.store.all(), std::chrono::system_clock::now(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_StateJson240Cells);

void BM_Metrics240Cells(benchmark::State& state) {
    FullChain chain;
    std::string out;
    for (auto _ : state) {
        kivhost::write_metrics(chain.store.all(), std::chrono::system_clock::now(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_Metrics240Cells);

// A fresh string each time, as the server's handlers build the body.
void BM_StateJson240CellsFreshBuffer(benchmark::State& state) {
    FullChain chain;
    for (auto _ : state) {
        std::string out;
        kivhost::write_state_json(chain.store.all(), std::chrono::system_clock::now(), out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_StateJson240CellsFreshBuffer);

// What the runner's thread pays per publication: one copy of the state.
void BM_PublishSnapshot240Cells(benchmark::State& state) {
    FullChain chain;
    kivhost::event::Control control;
    control.code = 802;
    for (auto _ : state) chain.sink.on_event({7, {}, control});
}
BENCHMARK(BM_PublishSnapshot240Cells);

}  // namespace

BENCHMARK_MAIN();
