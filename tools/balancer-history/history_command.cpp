#include "history_command.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "history_chart.h"
#include "kiv_version.h"
#include "history_file.h"
#include "history_table.h"

namespace balancer_history {
namespace {

constexpr const char* kProgram = "balancer-history";

constexpr const char* kDescription =
    "Shows a battery balancer's history file (the records `kivhost --history` appends, "
    "1461 bytes each) as a table with one row per record, or as an SVG chart.\n"
    "Units: volts, amperes, degrees Celsius; internal resistance as the device shows it "
    "(raw / 1000). Cell temperatures are read as the value dump reads them: bit 15 is "
    "the sign, bits 0-14 the magnitude in tenths of a degree (the threshold checks read "
    "the same bits as two's complement). Update times are local times as recorded.";

constexpr const char* kFooter =
    "Exit codes: 0 done; 1 bytes left over after the last whole record (the whole records "
    "are still shown; --lenient makes this 0); 2 the command line, the file or the output "
    "cannot be used.";

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{kDescription, kProgram};
    app.set_version_flag("--version", KIV_VERSION);
    app.footer(kFooter);
    std::string path;
    bool csv = false;
    bool jsonl = false;
    std::optional<int> cells_option;
    std::string svg_path;
    std::optional<double> discharge_v;
    bool lenient = false;

    app.add_option("FILE", path, "history file written by kivhost --history")->required();
    auto* csv_flag = app.add_flag("--csv", csv, "write the table as CSV with a header row (the default)");
    app.add_flag("--jsonl", jsonl, "write the table as JSON Lines, one object per record")
        ->excludes(csv_flag);
    app.add_option("--cells", cells_option,
                   "cells 1..N in the table and the chart (default: up to the last cell with a "
                   "non-zero voltage anywhere in the file)")
        ->check(CLI::Range(0, kMaxCells));
    auto* svg_option = app.add_option("--svg", svg_path,
                                      "write a chart to OUT.svg (no table then, unless --csv or "
                                      "--jsonl is given as well)")
                           ->type_name("OUT.svg");
    app.add_option("--discharge-v", discharge_v,
                   "shade the chart where the group voltage is at or below V volts")
        ->needs(svg_option)
        ->check(CLI::NonNegativeNumber)
        ->type_name("V");
    app.add_flag("--lenient", lenient, "exit 0 even if bytes are left over after the last record");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, out, err);
        return code == 0 ? 0 : kExitUnusable;
    }
    if (discharge_v && !std::isfinite(*discharge_v)) {
        err << kProgram << ": --discharge-v must be a finite number of volts\n";
        return kExitUnusable;
    }

    std::string error;
    std::optional<HistoryFile> file = HistoryFile::open(path, error);
    if (!file) {
        err << kProgram << ": " << error << '\n';
        return kExitUnusable;
    }
    if (file->size_bytes() == 0) {
        err << kProgram << ": " << path << " is empty\n";
        return kExitUnusable;
    }
    if (file->records() == 0) {
        err << kProgram << ": " << path << " holds no whole record (" << file->size_bytes()
            << " bytes; a record is " << kRecordSize << ")\n";
        return kExitUnusable;
    }

    OrvexBatteryBalancer160_Data_t record{};
    int cells = 0;
    if (cells_option) {
        cells = *cells_option;
    } else {
        for (std::uint64_t i = 0; i < file->records(); ++i) {
            if (!file->read(i, record, error)) {
                err << kProgram << ": " << error << '\n';
                return kExitUnusable;
            }
            cells = std::max(cells, cells_in_use(record));
        }
    }

    const bool table = csv || jsonl || svg_path.empty();
    const TableFormat format = jsonl ? TableFormat::jsonl : TableFormat::csv;
    std::optional<HistoryChart> chart;
    if (!svg_path.empty()) {
        std::optional<float> level;
        if (discharge_v) level = static_cast<float>(*discharge_v);
        chart.emplace(cells, level, "Battery group history: " + base_name(path));
    }

    if (table) write_table_header(out, format, cells);
    for (std::uint64_t i = 0; i < file->records(); ++i) {
        if (!file->read(i, record, error)) {
            err << kProgram << ": " << error << '\n';
            return kExitUnusable;
        }
        const HistoryRow row = decode_row(record);
        if (table) write_table_row(out, format, row, cells);
        if (chart) chart->add(row);
    }
    out.flush();
    if (table && !out) {
        err << kProgram << ": cannot write the table to standard output\n";
        return kExitUnusable;
    }

    if (chart) {
        std::ofstream svg(svg_path, std::ios::binary | std::ios::trunc);
        if (!svg) {
            err << kProgram << ": cannot write " << svg_path << ": " << std::strerror(errno) << '\n';
            return kExitUnusable;
        }
        chart->write_svg(svg);
        svg.close();
        if (!svg) {
            err << kProgram << ": cannot write " << svg_path << '\n';
            return kExitUnusable;
        }
        if (chart->rows_without_time() > 0) {
            err << kProgram << ": " << chart->rows_without_time()
                << " records have no valid update time and are left out of the chart's time axis\n";
        }
    }

    if (file->leftover_bytes() > 0) {
        err << kProgram << ": " << path << ": " << file->leftover_bytes()
            << " bytes left over after " << file->records() << " whole records of " << kRecordSize
            << " bytes\n";
        return lenient ? 0 : kExitLeftover;
    }
    return 0;
}

}  // namespace balancer_history
