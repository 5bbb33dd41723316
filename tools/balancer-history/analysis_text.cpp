#include "analysis_text.h"

#include <algorithm>

#include "balancer/record_view.h"
#include "calendar.h"
#include "history_table.h"
#include "text_format.h"

namespace balancer_history {

std::string opt_number(const std::optional<float>& v) {
    return v ? number_text(*v) : std::string("null");
}

std::string time_or_dash(const std::optional<std::int64_t>& t) {
    return t ? timestamp_text(*t) : std::string("-");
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

namespace {

std::string volts_text(std::uint16_t mv) {
    return mv ? number_text(record_view::volts_from_millivolts(mv)) : std::string("-");
}

std::string volts_json(std::uint16_t mv) {
    return mv ? number_text(record_view::volts_from_millivolts(mv)) : std::string("null");
}

}  // namespace

std::string pct_text(const std::optional<double>& pct) {
    return pct ? signed_fixed(*pct, 1) + " %" : std::string("-");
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
    if (a.records_without_cells > 0) {
        out << a.records_without_cells
            << " records with every cell at 0 V (no module answered) are skipped\n";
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

void write_discharges_text(std::ostream& out, const Analysis& a, const RunInfo& info) {
    const AnalysisOptions& o = info.options;
    out << "Discharges: group voltage at or below " << number_text(*o.discharge_v)
        << " V; such records up to " << o.gap_s << " s apart are one discharge";
    if (o.cutoff_v) out << "; cut-off " << number_text(*o.cutoff_v) << " V";
    out << ". The current is taken as the discharge current.\n";
    write_history_line(out, a, info);
    out << a.discharges.size() << (a.discharges.size() == 1 ? " discharge" : " discharges")
        << " found.\n";
    for (std::size_t k = 0; k < a.discharges.size(); ++k) {
        const Discharge& d = a.discharges[k];
        out << "\nDischarge " << k + 1 << ": " << timestamp_text(d.start) << " to "
            << timestamp_text(d.end) << " (" << duration_text(d.end - d.start) << ", "
            << records_word(d.records) << ")\n";
        out << "  lowest group voltage " << number_text(d.lowest_group_v) << " V at "
            << timestamp_text(d.lowest_group_at) << ", " << fixed(d.ah, 3) << " Ah delivered\n";
        if (o.cutoff_v) {
            const std::vector<int> order = d.cutoff_order();
            out << "  reached " << number_text(*o.cutoff_v) << " V: ";
            if (order.empty()) out << "no cell";
            for (std::size_t i = 0; i < order.size(); ++i) {
                out << (i ? ", " : "") << "cell " << order[i] + 1 << " at "
                    << timestamp_text(*d.cells[static_cast<std::size_t>(order[i])].cutoff_at);
            }
            out << '\n';
        }
        std::vector<std::vector<std::string>> rows = {
            {"rank", "cell", "start (V)", "lowest (V)", "end (V)", "drop (V)", "lowest at", "cut-off at"}};
        const std::vector<int> order = d.drop_order();
        for (std::size_t r = 0; r < order.size(); ++r) {
            const DischargeCell& c = d.cells[static_cast<std::size_t>(order[r])];
            rows.push_back({std::to_string(r + 1), std::to_string(order[r] + 1), volts_text(c.start_mv),
                            volts_text(c.lowest_mv), volts_text(c.end_mv),
                            fixed(*d.drop_v(order[r]), 3), timestamp_text(c.lowest_at),
                            c.cutoff_at ? timestamp_text(*c.cutoff_at) : "-"});
        }
        for (int i = 0; i < static_cast<int>(d.cells.size()) && i < a.cells; ++i) {
            if (d.drop_v(i)) continue;
            rows.push_back({"-", std::to_string(i + 1), "-", "-", "-", "-", "no reading", "-"});
        }
        write_aligned(out, rows, {false, false, false, false, false, false, true, true}, "  ");
    }
}

void write_discharges_json(std::ostream& out, const Analysis& a, const RunInfo& info) {
    const AnalysisOptions& o = info.options;
    out << "{\"files\": " << json_files(info) << ",\n \"records\": " << a.records
        << ", \"records_without_time\": " << a.records_without_time
        << ", \"from\": " << json_time(a.from) << ", \"to\": " << json_time(a.to)
        << ",\n \"discharge_v\": " << opt_number(o.discharge_v)
        << ", \"cutoff_v\": " << opt_number(o.cutoff_v) << ", \"gap_s\": " << o.gap_s
        << ",\n \"discharges\": [";
    for (std::size_t k = 0; k < a.discharges.size(); ++k) {
        const Discharge& d = a.discharges[k];
        out << (k ? ",\n" : "\n") << " {\"number\": " << k + 1
            << ", \"start\": " << json_time(d.start) << ", \"end\": " << json_time(d.end)
            << ", \"duration_s\": " << d.end - d.start << ", \"records\": " << d.records
            << ", \"lowest_group_voltage_v\": " << number_text(d.lowest_group_v)
            << ", \"lowest_group_voltage_at\": " << json_time(d.lowest_group_at)
            << ", \"ah\": " << fixed(d.ah, 3) << ",\n  \"cutoff_reached\": [";
        const std::vector<int> cut = d.cutoff_order();
        for (std::size_t i = 0; i < cut.size(); ++i) {
            out << (i ? ", " : "") << "{\"cell\": " << cut[i] + 1 << ", \"at\": "
                << json_time(d.cells[static_cast<std::size_t>(cut[i])].cutoff_at) << '}';
        }
        out << "],\n  \"cells\": [";
        const std::vector<int> order = d.drop_order();
        bool first = true;
        const auto cell_json = [&](int position, const std::string& rank) {
            const DischargeCell& c = d.cells[static_cast<std::size_t>(position)];
            const auto drop = d.drop_v(position);
            out << (first ? "\n   " : ",\n   ") << "{\"rank\": " << rank << ", \"cell\": " << position + 1
                << ", \"start_v\": " << volts_json(c.start_mv) << ", \"lowest_v\": "
                << volts_json(c.lowest_mv) << ", \"lowest_at\": "
                << (drop ? json_time(c.lowest_at) : "null") << ", \"end_v\": " << volts_json(c.end_mv)
                << ", \"drop_v\": " << (drop ? fixed(*drop, 3) : "null")
                << ", \"cutoff_at\": " << json_time(c.cutoff_at) << '}';
            first = false;
        };
        for (std::size_t r = 0; r < order.size(); ++r) cell_json(order[r], std::to_string(r + 1));
        for (int i = 0; i < static_cast<int>(d.cells.size()) && i < a.cells; ++i) {
            if (!d.drop_v(i)) cell_json(i, "null");
        }
        out << "]}";
    }
    out << "\n]}\n";
}

}  // namespace balancer_history
