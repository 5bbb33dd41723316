/*
 * Runs the whole program. run parses the options, opens the given files as one HistorySet, and
 * stops with kExitUnusable when no file holds a whole record. Without an analysis option,
 * run_table streams every record into a CSV or JSONL table on out and, given an SVG path, into a
 * HistoryChart. With one, files named as stored while the clock was not set are dropped and the
 * set is reopened. run_analysis then fills AnalysisOptions from Options, loads an optional
 * baseline, calls analyse, and writes the chosen reports to out and to files. Messages go to err,
 * and the result is one of the kExit codes.
 */
#include "history_command.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis.h"
#include "analysis_text.h"
#include "baseline_file.h"
#include "calendar.h"
#include "history_chart.h"
#include "history_clock.h"
#include "history_options.h"
#include "history_report.h"
#include "history_set.h"
#include "history_table.h"

namespace balancer_history {
namespace {

// Largest baseline JSON read; a history file is far larger.
constexpr std::uintmax_t kMostBaselineJsonBytes = 1 << 20;

// Splits on '/' only; a path without one is returned whole.
std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Tells each file's bytes after its last whole record; true if any.
bool report_leftovers(const HistorySet& set, std::ostream& err) {
    bool any = false;
    for (const HistoryPart& part : set.parts()) {
        if (part.leftover_bytes == 0) continue;
        err << kProgram << ": " << part.path << ": " << part.leftover_bytes
            << " bytes left over after " << part.records << " whole records of " << kRecordSize
            << " bytes\n";
        any = true;
    }
    return any;
}

// Goes by the file's base name alone: it matches if kClockNotSetWord appears anywhere in it.
bool clock_not_set(const HistoryPart& part) {
    return base_name(part.path).find(kiv_history::kClockNotSetWord) != std::string::npos;
}

// The runner's file of the records stored while the clock was not set (a
// controller without a real-time clock before its first time sync): their
// times say nothing of when they were taken, so the analyses, which go by
// time, leave them out; the table and the chart show them as stored.
void note_clock_not_set(const HistorySet& set, bool analysis, std::ostream& err) {
    // Files with no whole record are skipped, and the message mentions the analysis only when one
    // runs.
    for (const HistoryPart& part : set.parts()) {
        if (part.records == 0 || !clock_not_set(part)) continue;
        err << kProgram << ": " << part.path << ": " << part.records
            << " records stored while the clock was not set: their times are not real"
            << (analysis ? "; left out of the analysis" : "") << '\n';
    }
}

std::vector<std::string> ordered_paths(const HistorySet& set) {
    std::vector<std::string> paths;
    for (const HistoryPart& part : set.parts()) paths.push_back(part.path);
    return paths;
}

// The first check catches a failed open and reports errno. The second, after close, catches
// failures while writing or flushing; errno may not describe those, so that message names only
// what was being written.
bool write_file(const std::string& path, const std::string& what, std::ostream& err,
                const std::function<void(std::ostream&)>& write) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        err << kProgram << ": cannot write " << path << ": " << std::strerror(errno) << '\n';
        return false;
    }
    write(file);
    file.close();
    if (!file) {
        err << kProgram << ": cannot write " << what << " " << path << '\n';
        return false;
    }
    return true;
}

// Without --cells the table header needs the widest cell count first. A full pass over every
// record therefore finds the largest cells_in_use before the second pass writes anything.
int run_table(const Options& o, const HistorySet& set, std::ostream& out, std::ostream& err) {
    int cells = 0;
    if (o.cells) {
        cells = *o.cells;
    } else {
        RecordStream stream(set);
        while (const OrvexBatteryBalancer160_Data_t* record = stream.next()) {
            cells = std::max(cells, cells_in_use(*record));
        }
        if (!stream.error().empty()) {
            err << kProgram << ": " << stream.error() << '\n';
            return kExitUnusable;
        }
    }

    // The table goes to out when CSV or JSONL is asked for or when no SVG path is given; an SVG
    // path alone writes only the chart. JSONL wins when both formats are set.
    const bool table = o.csv || o.jsonl || o.svg_path.empty();
    const TableFormat format = o.jsonl ? TableFormat::jsonl : TableFormat::csv;
    std::optional<HistoryChart> chart;
    if (!o.svg_path.empty()) {
        std::optional<float> level;
        if (o.discharge_v) level = static_cast<float>(*o.discharge_v);
        // The chart title names the first file, and the last one as well when several are read.
        std::string name = base_name(set.parts().front().path);
        if (set.parts().size() > 1) name += " \xE2\x80\xA6 " + base_name(set.parts().back().path);
        chart.emplace(cells, level, "Battery group history: " + name);
    }

    if (table) write_table_header(out, format, cells);
    // One pass feeds both the table and the chart.
    RecordStream stream(set);
    while (const OrvexBatteryBalancer160_Data_t* record = stream.next()) {
        const HistoryRow row = decode_row(*record);
        if (table) write_table_row(out, format, row, cells);
        if (chart) chart->add(row);
    }
    if (!stream.error().empty()) {
        err << kProgram << ": " << stream.error() << '\n';
        return kExitUnusable;
    }
    // Flushing first makes buffered write failures show in the stream state before it is checked.
    out.flush();
    if (table && !out) {
        err << kProgram << ": cannot write the table to standard output\n";
        return kExitUnusable;
    }

    // The chart file is written only after the table succeeded.
    if (chart) {
        if (!write_file(o.svg_path, "the chart", err, [&](std::ostream& f) { chart->write_svg(f); })) {
            return kExitUnusable;
        }
        if (chart->rows_without_time() > 0) {
            err << kProgram << ": " << chart->rows_without_time()
                << " records have no valid update time and are left out of the chart's time axis\n";
        }
    }

    // Leftover bytes fail the run only with --strict; otherwise the messages are printed and the
    // exit code is 0.
    if (report_leftovers(set, err)) return o.strict ? kExitLeftover : 0;
    return 0;
}

// --baseline: a baseline JSON (--write-baseline) or a commissioning history.
std::optional<Baseline> load_baseline(const std::string& path, int cell_limit, std::ostream& err) {
    // The file is tried as baseline JSON only when three things hold: its first non-space
    // character is '{', its size could be read, and it is at most 1 << 20 bytes. Otherwise, or
    // when the parser returns nothing with an empty error, it is read as a commissioning history.
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    char first = 0;
    in >> first;  // the first byte that is not white space
    if (in && first == '{' && !ec && size <= kMostBaselineJsonBytes) {
        // Rewinds past the character that >> consumed, so the parser sees the whole text.
        in.seekg(0);
        std::ostringstream text;
        text << in.rdbuf();
        std::string error;
        if (std::optional<Baseline> b = parse_baseline_json(text.str(), error)) {
            b->file = path;
            return b;
        }
        // A non-empty error means JSON that failed to parse, which ends the load.
        if (!error.empty()) {
            err << kProgram << ": --baseline " << path << ": " << error << '\n';
            return std::nullopt;
        }
        // Not JSON: a history whose first byte happens to be '{'.
    }
    std::string error;
    std::optional<HistorySet> set = HistorySet::open({path}, error);
    if (!set) {
        err << kProgram << ": --baseline: " << error << '\n';
        return std::nullopt;
    }
    // A history without a whole record cannot give a baseline, so the message names both kinds of
    // file the path could have been.
    if (set->records() == 0) {
        err << kProgram << ": --baseline " << path
            << " is neither a baseline JSON nor a history with a whole record\n";
        return std::nullopt;
    }
    // Builds the baseline from the history's first day, limited to cell_limit cells; on failure
    // the empty optional is returned.
    std::optional<Baseline> b =
        baseline_from_history(*set, "the first day of " + base_name(path), cell_limit, error);
    if (!b) {
        err << kProgram << ": --baseline: " << error << '\n';
        return b;
    }
    b->file = path;
    return b;
}

// Why a --replaced cell and day cannot be taken for this history: a cell
// the string does not have, a day outside the history (nothing to start a
// baseline from); nothing when it can.
std::optional<std::string> replaced_mismatch(const ReplacedCell& r, const Analysis& a) {
    if (r.cell > a.cells) {
        return "the string has " + std::to_string(a.cells) + (a.cells == 1 ? " cell" : " cells");
    }
    if (a.to && r.from > *a.to) return "after the history, whose last record is " + timestamp_text(*a.to);
    if (a.from && r.from + kDaySeconds <= *a.from) {
        return "before the history, whose first record is " + timestamp_text(*a.from);
    }
    return std::nullopt;
}

int run_analysis(const Options& o, const HistorySet& set, std::ostream& out, std::ostream& err) {
    // torn_files counts files with any leftover bytes, and leftover_bytes sums them.
    RunInfo info;
    info.files = ordered_paths(set);
    for (const HistoryPart& part : set.parts()) {
        info.leftover_bytes += part.leftover_bytes;
        info.torn_files += part.leftover_bytes > 0 ? 1 : 0;
    }
    AnalysisOptions& a = info.options;
    a.cells = o.cells;
    if (o.discharge_v) a.discharge_v = static_cast<float>(*o.discharge_v);
    if (o.cutoff_v) a.cutoff_v = static_cast<float>(*o.cutoff_v);
    a.gap_s = o.gap_s.value_or(kDefaultDischargeGapS);
    // The usual record spacing is looked up only when a discharge level is set, and is 0 when the
    // set yields none.
    if (o.discharge_v) a.record_interval_s = usual_spacing_s(set).value_or(0);
    if (o.float_v) a.float_v = static_cast<float>(*o.float_v);
    a.current_signed = o.current_signed;
    // With a rating, the same values also go into battery_estimator::Settings. check validates
    // them before any analysis, and a reason from check ends the run as unusable.
    if (o.rated_ah) {
        a.rating = CapacityRating{*o.rated_ah, *o.rated_minutes, *o.end_v};
        // The runner's rating and checks: the same settings replay the same estimate.
        battery_estimator::Settings s;
        s.rating.rated_ah = o.rated_ah;
        s.rating.rated_minutes = o.rated_minutes;
        s.rating.end_v = o.end_v;
        s.rating.peukert = o.peukert.value_or(battery_estimator::kDefaultPeukert);
        s.rating.runtime_low_s = o.runtime_low_s.value_or(battery_estimator::kDefaultRuntimeLowS);
        s.cells = o.cells.value_or(0);
        if (o.discharge_v) s.discharge_v = static_cast<float>(*o.discharge_v);
        if (o.float_v) s.float_v = static_cast<float>(*o.float_v);
        s.current_signed = o.current_signed;
        if (const std::optional<std::string> why = battery_estimator::check(s)) {
            err << kProgram << ": " << *why << '\n';
            return kExitUnusable;
        }
        a.estimator = s;
    }
    // The map's fullest colour is the float deviation a cell is watched at,
    // so that its colours say how near a cell is to a verdict.
    a.heat_map_scale_v = o.map_scale_mv.value_or(o.thresholds.float_dev_mv) / 1000.0;
    a.relative_heat_map = o.map_relative;
    a.thresholds = o.thresholds;
    a.replaced = o.replaced;
    const bool report = !o.report_path.empty();
    // Health is computed for --health, for a report and for --write-baseline, since the written
    // baseline comes from analysis.health. Discharges are computed for --discharges,
    // --fit-runtime, or a report with a discharge level.
    a.health = o.health || report || !o.write_baseline_path.empty();
    a.discharges = o.discharges || o.fit_runtime || (report && o.discharge_v);
    a.heat_map = report;
    if (report) {
        a.curve_points = kReportCurvePoints;
        a.curves_kept = kReportCurves;
    }
    std::optional<Baseline> given;
    if (!o.baseline_path.empty()) {
        // The cell limit is --cells when given, else kMaxCells; a failed load has already printed
        // its reason.
        given = load_baseline(o.baseline_path, o.cells.value_or(kMaxCells), err);
        if (!given) return kExitUnusable;
        // a.baseline points into given, which lives until the function returns; it is cleared
        // right after analyse.
        a.baseline = &*given;
    }

    Analysis analysis;
    std::string error;
    if (!analyse(set, a, analysis, error)) {
        err << kProgram << ": " << error << '\n';
        return kExitUnusable;
    }
    a.baseline = nullptr;  // `given` is not kept past here
    // --replaced entries are checked only after the analysis, which supplies the cell count and
    // the time range. The message shows the first ten characters of the start's timestamp text.
    for (const ReplacedCell& r : o.replaced) {
        if (const auto why = replaced_mismatch(r, analysis)) {
            err << kProgram << ": --replaced " << r.cell << '@' << timestamp_text(r.from).substr(0, 10) << ": "
                << *why << '\n';
            return kExitUnusable;
        }
    }
    // The baseline is compared only when the analysis found a data id. The cell count is --cells
    // if given, else the cells in use, and whether --cells was given is passed along.
    if (given && analysis.data_id) {
        const int cells = o.cells.value_or(analysis.cells_in_use);
        if (const auto why = baseline_mismatch(*given, *analysis.data_id, cells, o.cells.has_value())) {
            err << kProgram << ": --baseline " << o.baseline_path << ": " << *why << '\n';
            return kExitUnusable;
        }
    }

    if (o.health) {
        if (o.json) {
            write_health_json(out, analysis, info);
        } else {
            write_health_text(out, analysis, info);
        }
    }
    // fitted stays true when no fit is asked for, so only a requested fit that finds nothing fails
    // the run.
    bool fitted = true;
    if (o.fit_runtime) fitted = write_runtime_fit(out, analysis, info);
    if (o.discharges) {
        if (o.json) {
            write_discharges_json(out, analysis, info);
        } else {
            write_discharges_text(out, analysis, info);
        }
    }
    // Standard output is flushed and checked before any file is written.
    out.flush();
    if (!out) {
        err << kProgram << ": cannot write to standard output\n";
        return kExitUnusable;
    }
    // Writing the baseline relies on analysis.health, which a.health requested whenever this path
    // is set. A baseline without a data id takes the analysis's.
    if (!o.write_baseline_path.empty() &&
        !write_file(o.write_baseline_path, "the baseline", err, [&](std::ostream& f) {
            Baseline b = analysis.health->baseline;
            if (!b.data_id) b.data_id = analysis.data_id;
            write_baseline_json(f, b, analysis.cells);
        })) {
        return kExitUnusable;
    }
    if (report && !write_file(o.report_path, "the report", err, [&](std::ostream& f) {
            write_report(f, analysis, info);
        })) {
        return kExitUnusable;
    }
    // Messages about timeless records and leftovers are printed before the exit code is chosen.
    if (analysis.records_without_time > 0) {
        err << kProgram << ": " << analysis.records_without_time
            << " records have no valid update time and are left out\n";
    }
    const bool leftover = report_leftovers(set, err);
    // Exit precedence: a fit that found nothing gives kExitUnusable, then a replace verdict gives
    // kExitReplace, then leftovers with --strict give kExitLeftover, and otherwise 0.
    if (!fitted) {
        err << kProgram << ": no discharge from full reached the end voltage whole: nothing to fit\n";
        return kExitUnusable;
    }
    if ((o.health || report) && analysis.health->any_replace()) return kExitReplace;
    return leftover && o.strict ? kExitLeftover : 0;
}

}  // namespace

// parse_command_line returns a code when the run ends there and nothing when it goes on.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    Options o;
    if (const std::optional<int> code = parse_command_line(argc, argv, o, out, err)) return *code;

    std::string error;
    std::optional<HistorySet> set = HistorySet::open(o.paths, error);
    if (!set) {
        err << kProgram << ": " << error << '\n';
        return kExitUnusable;
    }
    // With no whole record anywhere, the message tells apart several files, one empty file, and
    // one file shorter than a record.
    if (set->records() == 0) {
        const HistoryPart& part = set->parts().front();
        if (set->parts().size() > 1) {
            err << kProgram << ": none of the " << set->parts().size() << " files holds a whole record\n";
        } else if (part.size_bytes == 0) {
            err << kProgram << ": " << part.path << " is empty\n";
        } else {
            err << kProgram << ": " << part.path << " holds no whole record (" << part.size_bytes
                << " bytes; a record is " << kRecordSize << ")\n";
        }
        return kExitUnusable;
    }
    // The note comes before the branch so both modes print it; table mode keeps every file.
    note_clock_not_set(*set, o.analysis(), err);
    if (!o.analysis()) return run_table(o, *set, out, err);
    // Analysis mode drops files named as stored while the clock was not set and reopens the set
    // from the rest, failing when none is left.
    std::vector<std::string> placed;
    for (const HistoryPart& part : set->parts()) {
        if (!clock_not_set(part)) placed.push_back(part.path);
    }
    if (placed.size() < set->parts().size()) {
        if (placed.empty()) {
            err << kProgram << ": every record was stored while the clock was not set: nothing to analyse\n";
            return kExitUnusable;
        }
        set = HistorySet::open(placed, error);
        if (!set) {
            err << kProgram << ": " << error << '\n';
            return kExitUnusable;
        }
    }
    return run_analysis(o, *set, out, err);
}

}  // namespace balancer_history
