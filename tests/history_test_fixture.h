#pragma once

// What the balancer-history tests share: records built byte by byte at the
// stored format's offsets (so the tool is checked against the file format,
// not against its own struct), files of them, and the tool run in-process.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "history_command.h"
#include "temp_dir.h"

namespace history_test {

struct RecordBytes {
    std::array<std::uint8_t, 1461> b{};

    RecordBytes& u16(std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
        return *this;
    }
    RecordBytes& u32(std::size_t at, std::uint32_t v) {
        u16(at, static_cast<std::uint16_t>(v));
        return u16(at + 2, static_cast<std::uint16_t>(v >> 16));
    }
    RecordBytes& data_id(std::uint32_t v) { return u32(0, v); }
    // `cell` counts from 1, as the tool's columns do.
    RecordBytes& cell(int cell, std::uint16_t mv, std::uint16_t temp_bits, std::uint16_t res) {
        const auto i = static_cast<std::size_t>(cell - 1);
        u16(4 + 2 * i, mv);
        u16(484 + 2 * i, res);
        return u16(964 + 2 * i, temp_bits);
    }
    RecordBytes& group(std::uint32_t mv) { return u32(1444, mv); }
    RecordBytes& module(std::uint16_t current, std::uint16_t amb1, std::uint16_t amb2) {
        u16(1448, current);
        u16(1450, amb1);
        return u16(1452, amb2);
    }
    RecordBytes& time(int y, int mo, int d, int h, int mi, int s) {
        u16(1454, static_cast<std::uint16_t>(y));
        const int rest[] = {mo, d, h, mi, s};
        for (std::size_t k = 0; k < 5; ++k) b[1456 + k] = static_cast<std::uint8_t>(rest[k]);
        return *this;
    }
    // The update time as seconds from 1970-01-01 00:00:00 of the local clock
    // (proleptic Gregorian, days to civil after H. Hinnant's public algorithm).
    RecordBytes& time_at(std::int64_t seconds) {
        const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
        const std::int64_t rest = seconds - days * 86400;
        const std::int64_t z = days + 719468;
        const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        const std::int64_t doe = z - era * 146097;
        const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const std::int64_t mp = (5 * doy + 2) / 153;
        const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
        const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
        const int y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
        return time(y, m, d, static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60),
                    static_cast<int>(rest % 60));
    }
};

// Seconds of the local clock at 00:00 of a day (the inverse of time_at's days).
inline std::int64_t day_start(int y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (era * 146097 + doe - 719468) * 86400;
}

// One cell's reading in a constructed string.
struct CellReading {
    std::uint16_t mv = 2230;
    double temp_c = 25.0;     // written as the value dump reads it: sign bit and tenths
    std::uint16_t res = 200;  // raw: 200 is 0.2
};

// A record of cells 1..`cells` at `seconds`, each as `reading(cell)` gives it,
// the group voltage their sum, ambient 1 at `ambient_c`.
template <typename Reading>
RecordBytes string_record(std::int64_t seconds, int cells, Reading reading, double ambient_c = 22.0) {
    RecordBytes r;
    r.data_id(7).time_at(seconds);
    std::uint32_t group = 0;
    for (int c = 1; c <= cells; ++c) {
        const CellReading x = reading(c);
        const long tenths = std::lround(x.temp_c * 10);
        const auto bits = static_cast<std::uint16_t>(tenths < 0 ? 0x8000 | -tenths : tenths);
        r.cell(c, x.mv, bits, x.res);
        group += x.mv;
    }
    const auto ambient = static_cast<std::uint16_t>(std::lround(ambient_c * 10));
    return r.group(group).module(500, ambient, ambient);
}

inline std::string write_file(const std::string& path, const std::vector<RecordBytes>& records,
                              const std::string& tail = "") {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (const RecordBytes& r : records) f.write(reinterpret_cast<const char*>(r.b.data()), 1461);
    f << tail;
    return path;
}

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

inline Outcome run_tool(std::vector<std::string> args) {
    args.insert(args.begin(), "balancer-history");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int code = balancer_history::run(static_cast<int>(argv.size()), argv.data(), out, err);
    return {code, out.str(), err.str()};
}

inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A 16-cell string over 31 fake days from 2026-01-01, eight records a day
// three hours apart; every reading 2.230 V, resistance 0.200, 25.0 degC over
// an ambient of 22.0, except:
//   cell 3's resistance rises evenly to 0.320 on the last day (+60 %),
//   cell 8's to 0.250 (+25 %);
//   cell 11 floats at 2.260 V; cell 5 runs at 31.0 degC;
//   position 12 never answers (all zero);
// and on the last day (2026-01-31) a discharge: a float record at 21:59:30,
// then records a minute apart from 22:00 to 23:00 with 20 A (10 A in the
// first), cells falling 2 mV a minute from 2.100 V, cell 6 8 mV and cell 9
// 5 mV (cell 6 passes 1.8 V at 22:38, cell 9 reaches it at 23:00); at 22:30
// the group voltage is 34.5 V for one record (a load step, above a 32 V
// level); float records at 23:01 and 23:05 end the history. Floating, the
// group is 33.48 V; discharging, 31.53 V falling to 29.19 V.
struct SyntheticString {
    static constexpr int kCells = 16;
    static constexpr int kDays = 31;
    static constexpr int kPerDay = 8;
    static constexpr int kDischargeMinutes = 60;

    // Records by day; the last day's include the discharge.
    std::vector<std::vector<RecordBytes>> days;

    SyntheticString() {
        for (int d = 0; d < kDays; ++d) {
            days.emplace_back();
            for (int k = 0; k < kPerDay; ++k) days.back().push_back(floating(d, 3 * k, 0, 0));
        }
        std::vector<RecordBytes>& last = days.back();
        last.push_back(floating(kDays - 1, 21, 59, 30));
        for (int m = 0; m <= kDischargeMinutes; ++m) last.push_back(discharging(m));
        last.push_back(floating(kDays - 1, 23, 1, 0));
        last.push_back(floating(kDays - 1, 23, 5, 0));
    }

    std::vector<RecordBytes> span(int from_day, int to_day) const {
        std::vector<RecordBytes> out;
        for (int d = from_day; d <= to_day; ++d) out.insert(out.end(), days[d].begin(), days[d].end());
        return out;
    }
    std::vector<RecordBytes> all() const { return span(0, kDays - 1); }

private:
    static std::uint16_t resistance(int cell, int day) {
        if (cell == 3) return static_cast<std::uint16_t>(200 + 4 * day);
        if (cell == 8) return static_cast<std::uint16_t>(200 + (50 * day + 15) / 30);
        return 200;
    }
    // Day `day` (0 = 2026-01-01) at hh:mm:ss.
    static RecordBytes at(int day, int h, int mi, int s) {
        RecordBytes r;
        r.data_id(7).time(2026, 1, 1 + day, h, mi, s).module(500, 220, 215);
        return r;
    }
    static RecordBytes floating(int day, int h, int mi, int s) {
        RecordBytes r = at(day, h, mi, s);
        std::uint32_t group = 0;
        for (int c = 1; c <= kCells; ++c) {
            if (c == 12) continue;
            const std::uint16_t mv = c == 11 ? 2260 : 2230;
            r.cell(c, mv, c == 5 ? 310 : 250, resistance(c, day));
            group += mv;
        }
        return r.group(group);
    }
    static RecordBytes discharging(int m) {
        RecordBytes r = at(kDays - 1, 22 + m / 60, m % 60, 0);
        std::uint32_t group = 0;
        for (int c = 1; c <= kCells; ++c) {
            if (c == 12) continue;
            const int fall = c == 6 ? 8 : c == 9 ? 5 : 2;
            const auto mv = static_cast<std::uint16_t>((c == 11 ? 2130 : 2100) - fall * m);
            r.cell(c, mv, c == 5 ? 310 : 250, resistance(c, kDays - 1));
            group += mv;
        }
        r.group(m == 30 ? 34500 : group);
        return r.module(m == 0 ? 10000 : 20000, 220, 215);
    }
};

// A string built record by record, times given as seconds from 10:00:00 of
// `day` (days from 2026-01-01; by default 2026-03-02): every cell at the
// voltage `mv(cell)` returns (0: the module is silent), 25.0 degC unless
// given, resistance `resistance[cell]` (0.200 when not given); the group
// voltage the sum of the cells, as the device reports it.
struct StringBuilder {
    int cells = 8;
    int day = 60;
    std::vector<std::uint16_t> resistance;  // by cell number; empty: 200 each
    std::vector<RecordBytes> records;

    static void date(int day, int& month, int& day_of_month) {
        static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        month = 1;
        while (day >= kDays[month - 1]) day -= kDays[month++ - 1];
        day_of_month = day + 1;
    }
    RecordBytes at(int seconds_from_ten) const {
        const int s = 10 * 3600 + seconds_from_ten;
        int month = 0, d = 0;
        date(day, month, d);
        RecordBytes r;
        return r.time(2026, month, d, s / 3600, s / 60 % 60, s % 60);
    }

    template <typename Mv>
    StringBuilder& add(int seconds_from_ten, Mv mv, std::uint16_t current_ma, std::uint16_t temp_tenths = 250) {
        RecordBytes r = at(seconds_from_ten);
        r.data_id(1).module(current_ma, 220, 215);
        std::uint32_t group = 0;
        for (int c = 1; c <= cells; ++c) {
            const std::uint16_t v = mv(c);
            const std::uint16_t res = resistance.empty() ? 200 : resistance[static_cast<std::size_t>(c)];
            r.cell(c, v, v ? temp_tenths : 0, v ? res : 0);
            group += v;
        }
        records.push_back(r.group(group));
        return *this;
    }
    StringBuilder& floating(int seconds_from_ten, std::uint16_t mv = 2250) {
        return add(seconds_from_ten, [mv](int) { return mv; }, 500);
    }
    // A record in which nothing answered: every value 0 but its time.
    // A record in which no module answered: still the device's own (its data id).
    StringBuilder& silent(int seconds_from_ten) {
        records.push_back(at(seconds_from_ten).data_id(1));
        return *this;
    }
};

}  // namespace history_test
