/*
 * Writes the --report HTML page to a single stream. write_report emits the head with the inline
 * stylesheet and a header, then the summary table built here. After that it calls the section
 * writers in a fixed order: health and the resistance trend only when the analysis holds health
 * results, then the heat map when present, and finally the discharges. File names reach the page
 * only as base names passed through h(). weak_cells is exported for the discharge charts, which
 * draw the top-ranked cells of a discharge apart from the rest.
 */
#include "history_report.h"

#include <algorithm>

#include "balancer/record_view.h"
#include "calendar.h"
#include "capacity.h"
#include "history_table.h"
#include "report_sections.h"
#include "text_format.h"

namespace balancer_history {
namespace {

using namespace report;

// The page's only styling. The Content-Security-Policy meta allows inline styles and nothing else.
// The class names must match those the writers emit, such as the badge classes from verdict_class.
// In print, each section starts on a new page except the summary.
constexpr const char* kStyle = R"(
body{font-family:"DejaVu Sans",Arial,Helvetica,sans-serif;color:#222;margin:24px auto;max-width:1000px;padding:0 12px;font-size:14px;line-height:1.4}
h1{font-size:24px;margin:0 0 4px}
h2{font-size:19px;border-bottom:2px solid #1f4e79;padding-bottom:3px;margin:28px 0 10px}
h3{font-size:16px;margin:18px 0 6px}
p.note{color:#555;margin:4px 0}
table{border-collapse:collapse;margin:6px 0}
th,td{padding:2px 8px;border-bottom:1px solid #e3e3e3;text-align:right;white-space:nowrap}
th{background:#f2f2f2;font-weight:600}
td.text,th.text{text-align:left}
table.discharge-list td.text{white-space:normal}
table.facts td,table.facts th{text-align:left}
tr.verdict-replace td.verdict{background:#c0392b;color:#fff;font-weight:bold}
tr.verdict-watch td.verdict{background:#f5b041;font-weight:bold}
tr.verdict-ok td.verdict{color:#1e8449}
tr.verdict-no-reading td,tr.verdict-insufficient td{color:#888}
table.health th{white-space:normal}
table.health td{border-bottom:none}
table.health tbody{border-bottom:1px solid #e3e3e3;break-inside:avoid}
table.health tr.why td{white-space:normal;color:#555;padding-left:2em}
span.badge{display:inline-block;padding:0 6px;border-radius:3px;margin-right:6px}
span.badge.replace{background:#c0392b;color:#fff}
span.badge.watch{background:#f5b041}
span.badge.ok{background:#d5f5e3}
span.badge.no-reading,span.badge.insufficient{background:#e5e5e5}
svg.chart{display:block;width:100%;height:auto;margin:6px 0}
svg.chart text{fill:#222}
svg.chart .frame{fill:none;stroke:#333;stroke-width:1}
svg.chart .grid{stroke:#d9d9d9;stroke-width:0.8}
svg.chart .tick{stroke:#333;stroke-width:1}
svg.chart .series{fill:none;stroke-width:2;stroke-linejoin:round;stroke-linecap:round}
svg.chart .baseline{stroke-width:1.4;stroke-dasharray:7 4}
svg.chart .cell-curves{fill:none;stroke:#b3b3b3;stroke-width:0.7}
svg.chart .weak-cell path{fill:none;stroke-width:2.2}
svg.chart .level{stroke-width:1.2;stroke-dasharray:10 3 2 3}
svg.chart .cutoff{stroke:#b9770e;stroke-width:1.2;stroke-dasharray:6 4}
@page{size:A4;margin:14mm}
@media print{
 body{margin:0;max-width:none;font-size:11px}
 section{break-before:page}
 section#summary{break-before:auto}
 tr,svg.chart,article.discharge{break-inside:avoid}
 h2,h3{break-after:avoid}
}
)";

// Keeps the text after the last '/', or the whole path when there is none. A path ending in '/'
// gives "".
std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The cells needing action, worst first; the first few named, the rest counted.
std::string action_summary(const HealthResult& hr) {
    // cell_list names at most 12 cells and counts the rest. Its "none" is passed through
    // unchanged, so the pointer to the table appears only when there are cells to name.
    constexpr std::size_t kNamed = 12;
    const std::string s = cell_list(hr, needs_action, true, kNamed);
    return s == "none" ? s : s + " (the first table below)";
}

// A discharge counts as judged only when it has a percentage that is not just a lower bound
// (at_least). For example, three discharges with a percentage, one of them at_least, give judged
// 2. Replace verdicts are counted separately from every judgement.
std::string capacity_summary(const Analysis& a, const CapacityRating& rating) {
    int judged = 0, replace = 0;
    for (const Discharge& d : a.discharges) {
        const CapacityResult c = judge_capacity(d, rating);
        judged += c.pct && !c.at_least ? 1 : 0;
        replace += c.replace ? 1 : 0;
    }
    return std::to_string(judged) + " of the discharges judged against " + fixed(rating.ah, 0) + " Ah in " +
           fixed(rating.minutes, 0) + " min to " + number_text(static_cast<float>(rating.end_v)) + " V/cell, " +
           std::to_string(replace) + " below " + fixed(kCapacityReplacePct, 0) + " %";
}

// `fact` writes its html argument unescaped, so callers escape file names with h(); numbers and
// fixed text go in as they are.
void write_summary(std::ostream& out, const Analysis& a, const RunInfo& info) {
    out << "<section id=\"summary\">\n<h2>Summary</h2>\n<table class=\"facts\">\n";
    const auto fact = [&](const std::string& name, const std::string& html) {
        out << "<tr><th>" << name << "</th><td>" << html << "</td></tr>\n";
    };
    std::string files;
    // Up to four files are all named. With more, the count is given with the first and last names
    // only.
    if (info.files.size() <= 4) {
        for (std::size_t i = 0; i < info.files.size(); ++i) {
            files += (i ? ", " : "") + h(base_name(info.files[i]));
        }
    } else {
        files = std::to_string(info.files.size()) + " files, " + h(base_name(info.files.front())) +
                " \xE2\x80\xA6 " + h(base_name(info.files.back()));
    }
    fact("History", files);
    std::string period = std::to_string(a.records) + " records";
    // a.to is dereferenced whenever a.from is set, so the two must be set together. The span is
    // shown in days with one decimal.
    if (a.from) {
        period += ", " + timestamp_text(*a.from) + " to " + timestamp_text(*a.to) + " (" +
                  fixed(static_cast<double>(*a.to - *a.from) / kDaySeconds, 1) + " days)";
    }
    fact("Records", period);
    if (a.records_without_time > 0) {
        fact("Without a valid time", std::to_string(a.records_without_time) +
                                         " records, left out of every figure");
    }
    if (info.leftover_bytes > 0) {
        fact("Torn records", std::to_string(info.leftover_bytes) + " bytes after the last whole record of " +
                                 std::to_string(info.torn_files) + (info.torn_files == 1 ? " file" : " files") +
                                 ", not read");
    }
    const OrvexBatteryBalancer160_Data_t& last = a.last;
    std::string latest = (a.last_time ? timestamp_text(*a.last_time) : std::string("no valid time")) +
                         ": group " + number_text(record_view::group_voltage_volts(last)) + " V, " +
                         number_text(record_view::current_amps(last)) + " A";
    // A raw ambient reading of 0 is taken as no sensor, and then the ambient part is left out.
    if (last.ambient_temp1 != 0) {
        latest += ", ambient " + number_text(record_view::ambient_temp1_degrees(last)) + " \xC2\xB0" "C";
    }
    fact("Last record", latest);
    if (a.health) {
        const HealthResult& hr = *a.health;
        // The counts are indexed by the Verdict's value. The badges always come in the fixed order
        // from replace to no_reading, zeros included.
        const auto n = verdict_counts(hr);
        fact("Cells", "1 to " + std::to_string(hr.cells) + ", string median resistance " +
                          opt_text(hr.string_median));
        std::string verdicts;
        for (const Verdict v : {Verdict::replace, Verdict::watch, Verdict::ok, Verdict::insufficient,
                                Verdict::no_reading}) {
            verdicts += "<span class=\"badge " + verdict_class(v) + "\">" +
                        std::to_string(n[static_cast<std::size_t>(v)]) + " " + verdict_text(v) + "</span>";
        }
        fact("Verdicts", verdicts);
        fact("Room", h(room_text(hr.room, info.options.thresholds)));
        fact("Needing action", action_summary(hr));
        const std::string unjudged = cell_list(hr, not_yet_judged, false, 12);
        if (unjudged != "none") fact("Not judged yet", unjudged + " (too few readings)");
    }
    if (a.records_without_readings > 0) {
        fact("Without a reading", std::to_string(a.records_without_readings) +
                                      " records in which no cell answered, skipped");
    }
    // With no --discharge-v, the discharge line says they were not looked for, and capacity tests
    // are never summarised.
    if (info.options.discharge_v) {
        fact("Discharges", std::to_string(a.discharges.size()) + " with the group voltage at or below " +
                               number_text(*info.options.discharge_v) + " V");
        if (info.options.rating) fact("Capacity tests", capacity_summary(a, *info.options.rating));
    } else {
        fact("Discharges", "not looked for (no --discharge-v)");
    }
    out << "</table>\n</section>\n";
}

}  // namespace

// Keeps the first kWeakCells positions of the discharge's ranking; a ranking with fewer positions
// is returned whole.
std::vector<int> weak_cells(const Discharge& d) {
    std::vector<int> weak = d.rank_order();
    if (weak.size() > kWeakCells) weak.resize(kWeakCells);
    return weak;
}

// The title is the first file's base name, plus an ellipsis and the last file's name when there
// are several. The CSP meta forbids scripts and anything loaded from outside.
void write_report(std::ostream& out, const Analysis& a, const RunInfo& info) {
    std::string title = "Battery string report";
    if (!info.files.empty()) title += ": " + base_name(info.files.front());
    if (info.files.size() > 1) title += " \xE2\x80\xA6 " + base_name(info.files.back());
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "style-src 'unsafe-inline'\">\n<meta name=\"viewport\" content=\"width=device-width, "
           "initial-scale=1\">\n<title>"
        << h(title) << "</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n<header>\n<h1>"
        << h(title) << "</h1>\n";
    if (a.from) {
        out << "<p class=\"note\">" << timestamp_text(*a.from) << " to " << timestamp_text(*a.to)
            << ", local time as the records give it.</p>\n";
    }
    out << "</header>\n";
    write_summary(out, a, info);
    // The trend is drawn from the same health results as the health table, so both appear only
    // when health was computed.
    if (a.health) {
        write_health(out, *a.health, info);
        write_trend(out, *a.health, info.options.thresholds);
    }
    if (a.heat_map) write_heat_map(out, a);
    // Always written, even when no discharge level was given.
    write_discharges(out, a, info);
    out << "</body>\n</html>\n";
}

}  // namespace balancer_history
