#include "analysis_text.h"

#include <algorithm>

#include "balancer/record_view.h"
#include "calendar.h"
#include "history_table.h"
#include "text_format.h"

namespace balancer_history {
namespace {

std::string time_or_dash(const std::optional<std::int64_t>& t) {
    return t ? timestamp_text(*t) : std::string("-");
}

std::string pct_text(const std::optional<double>& pct) {
    return pct ? signed_fixed(*pct, 1) + " %" : std::string("-");
}

}  // namespace

std::string opt_number(const std::optional<float>& v) {
    return v ? number_text(*v) : std::string("null");
}

std::string json_files(const RunInfo& info) {
    std::string s = "[";
    for (std::size_t i = 0; i < info.files.size(); ++i) {
        s += (i ? ", " : "") + json_string(info.files[i]);
    }
    return s + "]";
}

std::string records_word(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " record" : " records");
}

void write_history_line(std::ostream& out, const Analysis& a, const RunInfo& info) {
    out << info.files.size() << (info.files.size() == 1 ? " file, " : " files, ")
        << records_word(a.records);
    if (a.from) out << ", " << timestamp_text(*a.from) << " to " << timestamp_text(*a.to);
    out << '\n';
    if (a.records_without_time > 0) {
        out << a.records_without_time
            << " records without a valid update time are left out of every figure\n";
    }
    if (a.records_without_readings > 0) {
        out << a.records_without_readings
            << " records in which no cell answered (every voltage 0) are skipped\n";
    }
}

void write_aligned(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                   const std::vector<bool>& left, const std::string& indent) {
    std::vector<std::size_t> width;
    // Widths in characters, not bytes: the headers hold a few multi-byte signs.
    const auto length = [](const std::string& s) {
        return static_cast<std::size_t>(std::count_if(
            s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    };
    for (const auto& row : rows) {
        if (width.size() < row.size()) width.resize(row.size());
        for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], length(row[i]));
    }
    for (const auto& row : rows) {
        std::string line = indent;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string pad(width[i] - length(row[i]), ' ');
            if (i > 0) line += "  ";
            const bool l = i < left.size() && left[i];
            line += l ? row[i] + pad : pad + row[i];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    }
}

std::array<int, 4> verdict_counts(const HealthResult& health) {
    std::array<int, 4> n{};
    for (const CellHealth& c : health.ranked) ++n[static_cast<std::size_t>(c.verdict)];
    return n;
}

std::string verdict_summary(const HealthResult& health) {
    const auto n = verdict_counts(health);
    return std::to_string(n[0]) + (n[0] == 1 ? " cell" : " cells") + " to replace, " +
           std::to_string(n[1]) + " to watch, " + std::to_string(n[2]) + " ok, " +
           std::to_string(n[3]) + " without a reading";
}

void write_health_text(std::ostream& out, const Analysis& a, const RunInfo& info) {
    const HealthResult& h = *a.health;
    const AnalysisOptions& o = info.options;
    out << "Cell health (" << h.cells << (h.cells == 1 ? " cell" : " cells") << "): ";
    write_history_line(out, a, info);
    out << "Now: the last day, " << records_word(h.latest_records) << " from "
        << time_or_dash(h.latest_from) << " to " << time_or_dash(h.latest_to) << '\n';
    out << "Baseline: " << h.baseline.source << ", " << records_word(h.baseline.records) << " from "
        << time_or_dash(h.baseline.from) << " to " << time_or_dash(h.baseline.to) << '\n';
    out << "Float figures: ";
    if (o.discharge_v) {
        out << h.latest_float_records << " of the last day's records, those with the group voltage above "
            << number_text(*o.discharge_v) << " V\n";
    } else {
        out << "every record of the last day (without --discharge-v none is taken as a discharge)\n";
    }
    out << "String median resistance: "
        << resistance_text(h.string_median, "-") << '\n';
    out << "Verdicts: watch at " << signed_fixed(o.thresholds.watch_pct, 1)
        << " % over the cell's baseline or the string median, replace at "
        << signed_fixed(o.thresholds.replace_pct, 1) << " %\n\n";

    std::vector<std::vector<std::string>> rows = {
        {"rank", "cell", "verdict", "resistance", "baseline", "vs baseline", "vs string",
         "float dev (V)", "temp rise (\xC2\xB0" "C)"}};
    int rank = 0;
    for (const CellHealth& c : h.ranked) {
        const bool ranked = c.verdict != Verdict::no_reading;
        rows.push_back({ranked ? std::to_string(++rank) : "-", std::to_string(c.cell),
                        verdict_text(c.verdict),
                        resistance_text(c.resistance, "-"), resistance_text(c.baseline, "-"),
                        pct_text(c.vs_baseline_pct),
                        pct_text(c.vs_string_pct),
                        c.float_deviation_v ? signed_fixed(*c.float_deviation_v, 3) : "-",
                        c.temperature_rise_c ? signed_fixed(*c.temperature_rise_c, 1) : "-"});
    }
    write_aligned(out, rows, {false, false, true});
    out << '\n' << verdict_summary(h) << ".\n";
}

void write_health_json(std::ostream& out, const Analysis& a, const RunInfo& info) {
    const HealthResult& h = *a.health;
    const AnalysisOptions& o = info.options;
    const auto n = verdict_counts(h);
    out << "{\"files\": " << json_files(info) << ",\n \"records\": " << a.records
        << ", \"records_without_time\": " << a.records_without_time << ", \"from\": "
        << json_time(a.from) << ", \"to\": " << json_time(a.to) << ", \"cell_count\": " << h.cells
        << ",\n \"latest\": {\"from\": " << json_time(h.latest_from)
        << ", \"to\": " << json_time(h.latest_to) << ", \"records\": " << h.latest_records
        << ", \"float_records\": " << h.latest_float_records << "},\n \"baseline\": {\"source\": "
        << json_string(h.baseline.source) << ", \"from\": " << json_time(h.baseline.from)
        << ", \"to\": " << json_time(h.baseline.to) << ", \"records\": " << h.baseline.records
        << "},\n \"discharge_v\": " << opt_number(o.discharge_v)
        << ", \"watch_pct\": " << fixed(o.thresholds.watch_pct, 1)
        << ", \"replace_pct\": " << fixed(o.thresholds.replace_pct, 1)
        << ", \"string_median_resistance\": " << resistance_text(h.string_median, "null")
        << ",\n \"verdicts\": {\"replace\": " << n[0] << ", \"watch\": " << n[1]
        << ", \"ok\": " << n[2] << ", \"no reading\": " << n[3] << "},\n \"cells\": [";
    int rank = 0;
    for (std::size_t i = 0; i < h.ranked.size(); ++i) {
        const CellHealth& c = h.ranked[i];
        const bool ranked = c.verdict != Verdict::no_reading;
        out << (i ? ",\n  " : "\n  ") << "{\"rank\": " << (ranked ? std::to_string(++rank) : "null")
            << ", \"cell\": " << c.cell << ", \"verdict\": \"" << verdict_text(c.verdict)
            << "\", \"resistance\": " << resistance_text(c.resistance, "null")
            << ", \"baseline_resistance\": " << resistance_text(c.baseline, "null")
            << ", \"vs_baseline_pct\": " << json_fixed(c.vs_baseline_pct, 1)
            << ", \"vs_string_pct\": " << json_fixed(c.vs_string_pct, 1)
            << ", \"float_deviation_v\": " << json_fixed(c.float_deviation_v, 4)
            << ", \"temperature_rise_c\": " << json_fixed(c.temperature_rise_c, 1) << '}';
    }
    out << "\n]}\n";
}

}  // namespace balancer_history
