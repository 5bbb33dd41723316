#pragma once

// Every /metrics family, declared once: name, type, the labels beside
// data_id, help, and how one device's samples are read from its snapshot (or,
// for the runner's own families, its samples without a data id).
// The Prometheus renderer (metrics.h) writes the families from this table in
// its order; docs/live-page.md lists them.

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "services/json_writer.h"
#include "web/page/live_state.h"

namespace kivhost {

enum class MetricType { kGauge, kCounter };

// A label's value: a text, escaped when written, or a whole number (a cell).
class LabelValue {
public:
    LabelValue(std::string_view text) : text_(text) {}
    LabelValue(const char* text) : text_(text) {}
    LabelValue(const std::string& text) : text_(text) {}
    template <class N, std::enable_if_t<std::is_integral_v<N>, int> = 0>
    LabelValue(N number) : number_(static_cast<long long>(number)), is_number_(true) {}

    void put(std::string& out) const;

private:
    std::string_view text_;
    long long number_ = 0;
    bool is_number_ = false;
};

class Samples;

// A time as Unix seconds, written in full ("1800000002.5", never "1.8e+09").
struct UnixSeconds {
    double value;
};

struct MetricFamily {
    const char* name;
    MetricType type;
    std::array<const char*, 2> labels;  // beside data_id; unused ones null
    const char* help;
    // Adds one device's samples; none for a value the device does not have.
    void (*samples)(const DeviceState& device, Instant now, Samples& out);
    // Set instead of `samples` for a family of the runner, not of a device:
    // written once, without the data_id label.
    void (*runner_samples)(Samples& out) = nullptr;
};

const std::vector<MetricFamily>& metric_families();

// One device's samples of one family: `NAME{data_id="N",LABEL="VALUE"} VALUE`
// (the runner's: `NAME{LABEL="VALUE"} VALUE`).
class Samples {
public:
    Samples(std::string& out, const MetricFamily& family, std::optional<uint32_t> data_id);

    template <class V>
    void add(V value) {
        add({}, value);
    }
    // `labels` are the values of the family's labels, in their order.
    template <class V>
    void add(std::initializer_list<LabelValue> labels, V value) {
        open(labels);
        if constexpr (std::is_same_v<V, UnixSeconds>) {
            char buffer[64];
            out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value.value,
                                              std::chars_format::fixed)
                                    .ptr);
        } else if constexpr (std::is_floating_point_v<V>) {
            if (std::isfinite(value)) {
                put_number(out_, value);
            } else {
                out_ += std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
            }
        } else {
            put_number(out_, value);
        }
        out_ += '\n';
    }

private:
    // Writes the name and the labels up to the value.
    void open(std::initializer_list<LabelValue> labels);

    std::string& out_;
    const MetricFamily& family_;
    std::string prefix_;  // `NAME{data_id="N"`, the same for every sample
    bool bare_;           // no label in the prefix
};

}  // namespace kivhost
