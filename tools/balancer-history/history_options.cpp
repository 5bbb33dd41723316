/*
 * Turns the command line into an Options value and decides whether the run goes on.
 * parse_command_line registers every option with CLI11, each bound straight to its Options field,
 * and then parses. After that it turns the raw --replaced strings into ReplacedCell values and
 * runs mistake(), which makes the checks across options that the parser's own per-option checks
 * cannot express. It returns an exit code when the run stops here (help, version, a parse error, a
 * bad --replaced value or a cross-option mistake) and nothing when the caller should go on with
 * the filled-in Options.
 */
#include "history_options.h"

#include <cmath>

#include <CLI/CLI.hpp>

#include "balancer/record.h"
#include "history_command.h"
#include "kiv_version.h"
#include "one_line_errors.h"
#include "text_format.h"

namespace balancer_history {
namespace {

// The description CLI11 prints above the option list in --help; parsing does not read it.
constexpr const char* kDescription =
    "Shows a battery balancer's history (the records `kivhost --history` appends, 1461 bytes "
    "each) as a table with one row per record or as an SVG chart; or judges the cells' health "
    "(--health), lists the discharges (--discharges) or writes an HTML report (--report). "
    "Several files (a rotated history) are read as one, ordered by their first record's "
    "update time.\n"
    "Units: volts, amperes, degrees Celsius; internal resistance as the device shows it "
    "(raw / 1000). Cell temperatures are read as the value dump reads them: bit 15 is "
    "the sign, bits 0-14 the magnitude in tenths of a degree (the threshold checks read "
    "the same bits as two's complement). Update times are local times as recorded.";

// Printed below the options in --help. Of the codes named here, parse_command_line itself returns
// only kExitUnusable, or whatever command_line_exit gives for help, version and parse errors.
constexpr const char* kFooter =
    "Exit codes: 0 done (bytes left over after a file's last whole record, a torn tail, are "
    "told and skipped); 1 with --strict, such bytes; 2 the command line, a file or the output "
    "cannot be used; 3 --health or --report judged a cell \"replace\" (before 1).";

// The discharge, capacity and heat map options' mistakes; empty when none.
template <typename Given>
std::string discharge_mistake(const Options& o, const Given& given) {
    // Each of these options only means something to the discharge list, the runtime fit or the
    // report. Naming one without any of those three is refused: `--cutoff-v 1.8` alone gives
    // "--cutoff-v needs --discharges, --fit-runtime or --report".
    for (const char* name : {"--cutoff-v", "--discharge-gap", "--float-v", "--current-signed",
                             "--rated-ah", "--rated-minutes", "--end-v"}) {
        if (given(name) && !o.discharges && !o.fit_runtime && o.report_path.empty()) {
            return std::string(name) + " needs --discharges, --fit-runtime or --report";
        }
    }
    // The Peukert exponent and the low-runtime limit are read against the rating, so they are
    // refused without at least --rated-ah. The check at 107 then requires the rest of the rating.
    if ((o.peukert || o.runtime_low_s) && !o.rated_ah) return "--peukert and --runtime-low-s need the rating (--rated-ah)";
    // The message names all three rating options because, once --rated-ah is present, the check at
    // 107 also requires --rated-minutes and --end-v.
    if (o.fit_runtime && !(o.rated_ah && o.discharge_v)) {
        return "--fit-runtime needs --discharge-v and the rating (--rated-ah, --rated-minutes, --end-v)";
    }
    for (const char* name : {"--map-scale-mv", "--map-relative"}) {
        if (given(name) && o.report_path.empty()) return std::string(name) + " needs --report";
    }
    // The rating is all or nothing. For example, --rated-ah 100 with --end-v 1.75 counts 2 and is
    // refused, while all three count 3 and pass on to the --discharge-v check.
    const int rating = (o.rated_ah ? 1 : 0) + (o.rated_minutes ? 1 : 0) + (o.end_v ? 1 : 0);
    if (rating != 0 && rating != 3) return "--rated-ah, --rated-minutes and --end-v go together";
    if (rating == 3 && !o.discharge_v) return "--rated-ah needs --discharge-v";
    // Each entry points to one of four optionals: `*v` tests whether it was given and `**v` is its
    // value. A NaN fails both isfinite and `> 0`, so it is refused along with zero, negative and
    // infinite values.
    for (const auto* v : {&o.float_v, &o.rated_ah, &o.rated_minutes, &o.end_v}) {
        if (*v && !(std::isfinite(**v) && **v > 0)) {
            return "--float-v, --rated-ah, --rated-minutes and --end-v must be positive numbers";
        }
    }
    // No parser check is attached to --map-scale-mv, so this is the only bound on it.
    if (o.map_scale_mv && !(std::isfinite(*o.map_scale_mv) && *o.map_scale_mv > 0)) {
        return "--map-scale-mv must be above 0";
    }
    return "";
}

// What a parsed command line still gets wrong; empty when nothing.
std::string mistake(const Options& o, const CLI::App& app) {
    // Counts the times the parser saw the option, so an option given with its default value still
    // counts as given. Every name passed in must be a registered option, because get_option does
    // not return an empty result for an unknown name.
    const auto given = [&](const char* name) { return app.get_option(name)->count() > 0; };
    // The NonNegativeNumber check on --discharge-v and --cutoff-v bounds them only from below, so
    // finiteness is checked here.
    if (o.discharge_v && !std::isfinite(*o.discharge_v)) {
        return "--discharge-v must be a finite number of volts";
    }
    if (o.cutoff_v && !std::isfinite(*o.cutoff_v)) return "--cutoff-v must be a finite number of volts";
    // --discharge-v only feeds the chart's shading or the analyses, so without one of those it
    // would be ignored; it is refused instead.
    if (o.discharge_v && o.svg_path.empty() && !o.analysis()) {
        return "--discharge-v needs --svg, --health, --discharges or --report";
    }
    // analysis() also covers --fit-runtime, so --fit-runtime with --csv is refused here too,
    // although the message does not name it.
    if (o.analysis() && (o.csv || o.jsonl || !o.svg_path.empty())) {
        return "--csv, --jsonl and --svg do not go with --health, --discharges, --report or "
               "--write-baseline";
    }
    if (o.json && !o.health && !o.discharges) return "--json needs --health or --discharges";
    if (o.fit_runtime && (o.health || o.discharges || !o.report_path.empty() || !o.write_baseline_path.empty())) {
        return "--fit-runtime goes alone: not with --health, --discharges, --report or --write-baseline";
    }
    if (o.discharges && !o.discharge_v) return "--discharges needs --discharge-v";
    // The modes that compute a baseline and verdicts. Only these read the health settings listed
    // below.
    const bool judged = o.health || !o.report_path.empty() || !o.write_baseline_path.empty();
    // Because this goes by `given`, the capture_default_str defaults never trip it. --replaced
    // counts here through its raw string option.
    for (const char* name : {"--baseline", "--watch-pct", "--replace-pct", "--min-readings", "--min-hours",
                             "--temp-coeff", "--temp-diff-limit", "--float-dev-mv", "--warm-c",
                             "--trend-days", "--lasting-days", "--life-halving-c", "--replaced"}) {
        if (given(name) && !judged) {
            return std::string(name) + " needs --health, --report or --write-baseline";
        }
    }
    // The cross checks run in a fixed order and stop at the first problem, so only one message is
    // told even when the line has several mistakes.
    if (const std::string why = discharge_mistake(o, given); !why.empty()) return why;
    const HealthThresholds& t = o.thresholds;
    // Written as negations so that a NaN fails them. Requiring replace_pct to be finite also
    // bounds watch_pct, since watch_pct <= replace_pct. For example, --watch-pct 20 with
    // --replace-pct 10 is refused.
    if (!(t.watch_pct > 0) || !(t.replace_pct >= t.watch_pct) || !std::isfinite(t.replace_pct)) {
        return "the thresholds need 0 < --watch-pct <= --replace-pct";
    }
    // These settings' ranges are already checked by the parser. Only finiteness is left, and the
    // threshold and verdict code relies on it.
    for (const double v : {t.min_hours, t.temp_coeff_pct_per_c, t.temp_diff_limit_c, t.float_dev_mv, t.warm_c}) {
        if (!std::isfinite(v)) return "the health settings must be finite numbers";
    }
    return "";
}

// "CELL@YYYY-MM-DD" as a cell and its day's 00:00; nothing if it is not one.
std::optional<ReplacedCell> parse_replaced(const std::string& text) {
    // The '@' must sit at position 1 to 3, so the cell number has one to three characters. "@…"
    // and "1234@…" are refused before any parsing.
    const std::size_t at = text.find('@');
    if (at == std::string::npos || at == 0 || at > 3) return std::nullopt;
    const std::string number = text.substr(0, at);
    // Digits only, at most three of them. This means stoi cannot throw or overflow here, and a
    // sign such as "+3" or "-1" is refused.
    if (number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int cell = std::stoi(number);
    // The day goes through the same parser as JSON times, with midnight appended, so a replacement
    // counts from that day's 00:00. Anything that parser rejects leaves `day` empty.
    const std::optional<std::int64_t> day = parse_json_time(text.substr(at + 1) + "T00:00:00");
    // Cell 0, or a number above kMaxCells, is refused even when the day is valid.
    if (cell < 1 || cell > kMaxCells || !day) return std::nullopt;
    return ReplacedCell{cell, *day};
}

// Registers the options for discharges, the capacity test, the runtime fit and the heat map. Their
// consistency is checked afterwards in discharge_mistake.
void add_discharge_options(CLI::App& app, Options& o) {
    // The range runs from 0 to 604800 s (seven days). When the option is left out, gap_s stays
    // empty.
    app.add_option("--discharge-gap", o.gap_s,
                   "records missing inside a discharge up to this many seconds are bridged, the gap "
                   "named and its Ah estimated (default 1800)")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{7 * 86400}))
        ->type_name("SECONDS");
    cli_common::add_rating_options(
        app, o,
        {"capacity test: the string's rated Ah at --rated-minutes",
         "capacity test: the rated minutes to --end-v at the rated current (AH x 60 / M)",
         "capacity test and runtime: the end voltage per cell (where a UPS cuts off)",
         "runtime: the Peukert exponent of the rating (default 1.2), as the runner takes it",
         "runtime: below this many seconds to the end voltage the estimate says low battery "
         "(default 300)",
         "the group's float voltage: a discharge ends when the group is back at or above it "
         "(default: the group voltage just before each discharge)",
         "read the current as two's complement, positive discharging, negative charging (a "
         "charge current ends a discharge)"});
    app.add_flag("--fit-runtime", o.fit_runtime,
                 "the Peukert exponent and effective capacity that best explain the discharges from full "
                 "to --end-v; the last line is the options that carry them");
    // The parser puts no check on this option; discharge_mistake refuses values that are not
    // finite or not above 0.
    app.add_option("--map-scale-mv", o.map_scale_mv,
                   "the report's heat map: millivolts drawn in the fullest colour (default: --float-dev-mv)")
        ->type_name("MV");
    app.add_flag("--map-relative", o.map_relative,
                 "the report's heat map: each cell's change from its own offset on the first day");
}

}  // namespace

// Help, version and parse errors go through command_line_exit; every other refusal is one line on
// `err` followed by kExitUnusable.
std::optional<int> parse_command_line(int argc, const char* const* argv, Options& o, std::ostream& out,
                                      std::ostream& err) {
    CLI::App app{kDescription, kProgram};
    app.set_version_flag("--version", KIV_VERSION);
    app.footer(kFooter);

    // Required, so a line without any file raises a ParseError and ends at 298.
    app.add_option("FILE", o.paths,
                   "history files written by kivhost --history, read as one history in time order")
        ->required();
    // The flag is kept so that --jsonl can exclude it; giving both is a parse error, not a later
    // mistake.
    auto* csv_flag = app.add_flag("--csv", o.csv, "write the table as CSV with a header row (the default)");
    app.add_flag("--jsonl", o.jsonl, "write the table as JSON Lines, one object per record")
        ->excludes(csv_flag);
    // The range admits 0, so --cells 0 gets past the parser.
    app.add_option("--cells", o.cells,
                   "cells 1..N (default: up to the last cell with a non-zero voltage anywhere in the "
                   "history)")
        ->check(CLI::Range(0, kMaxCells));
    app.add_option("--svg", o.svg_path,
                   "write a chart to OUT.svg (no table then, unless --csv or --jsonl is given as well)")
        ->type_name("OUT.svg");
    app.add_option("--discharge-v", o.discharge_v,
                   "the group voltage, in volts, at or below which the string is discharging: shaded "
                   "in the chart, left out of the float figures, the discharges' level")
        ->check(CLI::NonNegativeNumber)
        ->type_name("V");
    app.add_flag("--lenient", o.lenient,
                 "exit 0 even if bytes are left over after a file's last record (the default)");
    app.add_flag("--strict", o.strict,
                 "exit 1 if bytes are left over after a file's last record (a torn tail)");

    // The flag is kept so that --discharges can exclude it.
    auto* health_flag = app.add_flag("--health", o.health,
                                     "judge every cell: resistance against its baseline and the string, "
                                     "float voltage, temperature, a verdict; worst first");
    app.add_flag("--discharges", o.discharges,
                 "list every discharge (needs --discharge-v) with its cells ranked by when they "
                 "reached the cut-off, then by lowest voltage")
        ->excludes(health_flag);
    app.add_flag("--json", o.json, "--health or --discharges as one JSON document");
    app.add_option("--report", o.report_path,
                   "write one self-contained HTML report (summary, health, resistance trend, voltage "
                   "heat map, discharges)")
        ->type_name("OUT.html");
    app.add_option("--baseline", o.baseline_path,
                   "each cell's baseline resistance: a commissioning history (its first day) or a "
                   "baseline JSON from --write-baseline (default: the first day of the history)")
        ->type_name("BASELINE");
    app.add_option("--write-baseline", o.write_baseline_path,
                   "write the baseline used as JSON, for --baseline later")
        ->type_name("OUT.json");
    // Bound by reference, so the parsed values land in o.thresholds. capture_default_str shows
    // whatever values the thresholds hold at registration.
    HealthThresholds& t = o.thresholds;
    app.add_option("--watch-pct", t.watch_pct,
                   "verdict watch at this rise in percent (at 25 \xC2\xB0" "C) over the cell's baseline "
                   "or the string median")
        ->type_name("P")->capture_default_str();
    app.add_option("--replace-pct", t.replace_pct, "verdict replace at this rise in percent")
        ->type_name("P")->capture_default_str();
    app.add_option("--min-readings", t.min_readings,
                   "a verdict needs this many resistance readings of the cell in the last day")
        ->check(CLI::Range(1, 1000000))->type_name("N")->capture_default_str();
    app.add_option("--min-hours", t.min_hours, "... spanning at least this many hours")
        ->check(CLI::Range(0.0, 24.0))->type_name("H")->capture_default_str();
    app.add_option("--temp-coeff", t.temp_coeff_pct_per_c,
                   "resistance rises this many percent a degree below 25 \xC2\xB0" "C: the correction "
                   "to 25 \xC2\xB0" "C (0: none)")
        ->check(CLI::Range(0.0, 5.0))->type_name("PCT")->capture_default_str();
    app.add_option("--temp-diff-limit", t.temp_diff_limit_c,
                   "beyond this many degrees between the baseline's temperature and today's, a cell is "
                   "not judged against its baseline (it is said)")
        ->check(CLI::NonNegativeNumber)->type_name("C")->capture_default_str();
    app.add_option("--float-dev-mv", t.float_dev_mv,
                   "watch a cell whose float voltage strays more than this from the string mean (also the "
                   "report's heat map scale)")
        ->check(CLI::NonNegativeNumber)->type_name("MV")->capture_default_str();
    app.add_option("--warm-c", t.warm_c,
                   "watch a cell this many degrees or more above ambient or the string's median cell")
        ->check(CLI::NonNegativeNumber)->type_name("C")->capture_default_str();
    app.add_option("--trend-days", t.trend_days,
                   "the replacement date's trend fits the daily medians of this many last days")
        ->check(CLI::Range(2, 3650))->type_name("D")->capture_default_str();
    app.add_option("--lasting-days", t.lasting_days,
                   "a cell's resistance must stay changed this many days to be told as replaced or "
                   "exchanged; a rise that comes back sooner is told as a connection")
        ->check(CLI::Range(1, 60))->type_name("D")->capture_default_str();
    app.add_option("--life-halving-c", t.life_halving_c,
                   "a lead-acid cell's life halves for each this many degrees its room is above 25 "
                   "\xC2\xB0" "C (the room's cost in the text, the JSON and the report)")
        ->check(CLI::PositiveNumber)->type_name("C")->capture_default_str();
    std::vector<std::string> replaced;
    app.add_option("--replaced", replaced,
                   "the cell was replaced that day: its baseline starts then (repeatable)")
        ->type_name("CELL@YYYY-MM-DD")->allow_extra_args(false);
    app.add_option("--cutoff-v", o.cutoff_v, "the cells' cut-off voltage: which cells reached it first")
        ->check(CLI::NonNegativeNumber)
        ->type_name("C");
    add_discharge_options(app, o);

    // CLI11 reports --help and --version as ParseError too, so all three paths leave through
    // command_line_exit.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return cli_common::command_line_exit(app, e, kProgram, kExitUnusable, out, err);
    }
    // The first string that is not CELL@YYYY-MM-DD ends the run, and its text is quoted back on
    // `err`.
    for (const std::string& r : replaced) {
        const std::optional<ReplacedCell> cell = parse_replaced(r);
        if (!cell) {
            err << kProgram << ": --replaced " << r << ": not CELL@YYYY-MM-DD (cell 1 to " << kMaxCells
                << ")\n";
            return kExitUnusable;
        }
        o.replaced.push_back(*cell);
    }
    // Runs only after the parse and the --replaced conversion, so every field it reads is final.
    if (const std::string why = mistake(o, app); !why.empty()) {
        err << kProgram << ": " << why << '\n';
        return kExitUnusable;
    }
    return std::nullopt;
}

}  // namespace balancer_history
