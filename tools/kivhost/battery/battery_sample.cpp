/*
 * Derives the battery estimator's inputs from a device's live state: the string current, a string
 * temperature, and each cell's millivolts. Each is taken only while the module behind it is
 * reading now. battery_sample stamps the whole with both clocks.
 */
#include "battery/battery_sample.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kivhost {

namespace {

std::int64_t ms_of(std::chrono::nanoseconds since_epoch) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

bool has_tc_reading(const DeviceState& s) {
    return s.has_record && s.info.pass.tc != 0 && s.tc.reading_now();
}

// Readings beyond these are a module's garbage (a sign-magnitude word read
// wrongly, an unplugged sensor), not a battery room.
constexpr double kLowestPlausibleC = -60.0;
constexpr double kHighestPlausibleC = 120.0;

}  // namespace

std::optional<double> string_current_a(const DeviceState& s) {
    if (!has_tc_reading(s)) return std::nullopt;
    if (!s.info.battery.current_signed) return s.current_amperes;
    // The record's word as the module sent it, read as two's complement.
    const auto raw = static_cast<std::uint16_t>(std::lround(s.current_amperes * 1000.0));
    return static_cast<std::int16_t>(raw) / 1000.0;
}

std::optional<double> string_temperature_c(const DeviceState& s) {
    if (!s.has_record) return std::nullopt;
    std::vector<double> cells;
    cells.reserve(s.cells.size());
    for (const CellState& cell : s.cells) {
        const double t = cell.temperature_celsius;
        if (cell.live.reading_now() && t >= kLowestPlausibleC && t <= kHighestPlausibleC) {
            cells.push_back(t);
        }
    }
    if (!cells.empty()) {
        // nth_element puts the middle value in place with no larger value before it. For even
        // counts, the lower middle is the largest value before it. For example, 20, 22, 25, 30
        // gives (22 + 25) / 2 = 23.5.
        const std::size_t middle = cells.size() / 2;
        std::nth_element(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(middle), cells.end());
        if (cells.size() % 2 == 1) return cells[middle];
        const double upper = cells[middle];
        const double lower = *std::max_element(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(middle));
        return (lower + upper) / 2.0;
    }
    // The ambient mean is used only when no cell gave a current, plausible temperature.
    if (!has_tc_reading(s)) return std::nullopt;
    const double ambient = (s.ambient1_celsius + s.ambient2_celsius) / 2.0;
    if (ambient < kLowestPlausibleC || ambient > kHighestPlausibleC) return std::nullopt;
    return ambient;
}

battery_estimator::Sample battery_sample(const DeviceState& s, const Instant& at) {
    battery_estimator::Sample sample;
    sample.t_ms = ms_of(at.mono.time_since_epoch());
    sample.wall_ms = ms_of(at.wall.time_since_epoch());
    sample.cell_mv.assign(s.cells.size(), 0);
    if (s.has_record) {
        for (std::size_t i = 0; i < s.cells.size(); ++i) {
            if (!s.cells[i].live.reading_now()) continue;
            // Volts are rounded to millivolts and clamped into 16 bits. Silent cells, and every
            // cell when there is no record, stay 0.
            const long mv = std::lround(s.cells[i].volts * 1000.0);
            sample.cell_mv[i] = static_cast<std::uint16_t>(std::clamp(mv, 0L, 65535L));
        }
    }
    sample.current_a = string_current_a(s);
    sample.temperature_c = string_temperature_c(s);
    return sample;
}

}  // namespace kivhost
