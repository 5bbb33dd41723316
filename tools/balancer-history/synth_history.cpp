// balancer-history-synth: writes a long synthetic history for
// scripts/bench-history, one file a day as a rotated history would be:
// DIR/PREFIX-YYYY-MM-DD.history. Cells float near 2.25 V with noise; cell 17
// floats 40 mV high, cell 77 runs 6 degC warm, position 120 never answers,
// cell 42's resistance rises 60 % over the span and cell 200's 30 %; every
// seventh day at 10:00 the string discharges for an hour at 20 A, cell 6
// falling fastest. A string of fewer than 240 cells has these marks on
// cells 11, 5, 12, 3 and 8 instead.
//
//   balancer-history-synth --out DIR [--days D] [--cells N] [--round-s S] [--prefix P]

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "balancer/record.h"
#include "calendar.h"
#include "one_line_errors.h"

namespace {

// Seconds a round of 240 cells takes at the default 9600 baud, as measured
// against the simulator: the 50 ms pause after each answer and the bytes on
// the wire.
constexpr double kRoundS = 17.8;

struct Random {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    // -1 .. 1
    double next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) / static_cast<double>(1ull << 52) - 1.0;
    }
};

std::uint16_t u16(double v) { return static_cast<std::uint16_t>(std::lround(std::max(0.0, v))); }

}  // namespace

int main(int argc, char** argv) {
    std::string out, prefix = "string1";
    int days = 1, cells = kMaxCells;
    double round_s = kRoundS;
    CLI::App app{"Writes a long synthetic history, one file a day, for the history benchmark."};
    app.add_option("--out", out, "the folder to write into")->required();
    app.add_option("--days", days, "days of history")->check(CLI::PositiveNumber)->capture_default_str();
    app.add_option("--cells", cells, "cells in the string")->check(CLI::Range(1, kMaxCells))->capture_default_str();
    app.add_option("--round-s", round_s, "seconds between records")->check(CLI::PositiveNumber)->capture_default_str();
    app.add_option("--prefix", prefix, "the files' name before the date")->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return cli_common::command_line_exit(app, e, "balancer-history-synth", 2);
    }
    TTime start{};
    start.year = 2026;
    start.month = 1;
    start.day = 1;
    const std::int64_t t0 = *balancer_history::local_seconds(start);
    const std::int64_t span = std::int64_t{days} * 86400;

    struct Marks {
        int high_float, warm, silent, rising, rising_less;
    };
    const Marks marks = cells == kMaxCells ? Marks{17, 77, 120, 42, 200} : Marks{11, 5, 12, 3, 8};

    Random random;
    std::vector<double> offset_mv(kMaxCells), base_res(kMaxCells);
    for (int i = 0; i < kMaxCells; ++i) {
        offset_mv[static_cast<std::size_t>(i)] = 8 * random.next();
        base_res[static_cast<std::size_t>(i)] = 200 + 10 * random.next();
    }
    std::vector<OrvexBatteryBalancer160_Data_t> day;
    std::uint64_t total = 0;
    for (int d = 0; d < days; ++d) {
        day.clear();
        for (std::uint64_t k = static_cast<std::uint64_t>(std::ceil(d * 86400.0 / round_s));; ++k) {
            const auto at = static_cast<std::int64_t>(std::floor(static_cast<double>(k) * round_s));
            if (at >= std::int64_t{d + 1} * 86400) break;
            const std::int64_t t = t0 + at;
            const double progress = static_cast<double>(at) / static_cast<double>(span);
            const std::int64_t second_of_day = at % 86400;
            const bool discharge = d % 7 == 6 && second_of_day >= 36000 && second_of_day < 39600;
            const double minutes = static_cast<double>(second_of_day - 36000) / 60.0;
            OrvexBatteryBalancer160_Data_t r{};
            r.data_id = 7;
            std::uint32_t group = 0;
            for (int i = 0; i < cells; ++i) {
                const auto c = static_cast<std::size_t>(i);
                if (i + 1 == marks.silent) continue;
                double mv = 2250 + offset_mv[c] + 3 * random.next() + (i + 1 == marks.high_float ? 40 : 0);
                if (discharge) mv = 2100 + offset_mv[c] - minutes * (i + 1 == 6 ? 6.0 : 2.5);
                double res = base_res[c] * (1 + (i + 1 == marks.rising ? 0.6 : i + 1 == marks.rising_less ? 0.3 : 0) * progress);
                res += 2 * random.next();
                r.cell_voltage[i] = u16(mv);
                r.cell_resistance[i] = u16(res);
                r.cell_temperature[i] = static_cast<std::int16_t>(250 + 5 * random.next() + (i + 1 == marks.warm ? 60 : 0));
                group += r.cell_voltage[i];
            }
            r.group_voltage = group;
            r.current = discharge ? 20000 : 500;
            r.ambient_temp1 = 220;
            r.ambient_temp2 = 215;
            r.update_time = balancer_history::civil_from_seconds(t);
            day.push_back(r);
        }
        const TTime date = balancer_history::civil_from_seconds(t0 + std::int64_t{d} * 86400);
        char name[64];
        std::snprintf(name, sizeof name, "-%04u-%02u-%02u.history", unsigned{date.year},
                      unsigned{date.month}, unsigned{date.day});
        const std::string path = out + "/" + prefix + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(day.data(), sizeof day[0], day.size(), f) != day.size() ||
            std::fclose(f) != 0) {
            std::fprintf(stderr, "balancer-history-synth: cannot write %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return 1;
        }
        total += day.size();
    }
    std::printf("%llu records in %d files\n", static_cast<unsigned long long>(total), days);
    return 0;
}
