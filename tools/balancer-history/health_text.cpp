// --health as an aligned table or one JSON document.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "analysis_text.h"
#include "calendar.h"
#include "history_table.h"
#include "text_format.h"

namespace balancer_history {
namespace {

std::string date_or(const std::optional<std::int64_t>& t, const std::string& none) {
    return t ? timestamp_text(*t).substr(0, 10) : none;
}

// A quoted date for the JSON output, or a bare null. The empty fallback passed to date_or is never
// used because `t` is checked first.
std::string json_date(const std::optional<std::int64_t>& t) {
    return t ? "\"" + date_or(t, "") + "\"" : std::string("null");
}

// One decimal, or a dash in the text table when the cell has no temperature.
std::string temp_text(const std::optional<float>& c) { return c ? fixed(*c, 1) : std::string("-"); }

// The trend's date when it reached the replace level, otherwise the note that says why there is
// none (the note can be empty).
std::string replace_by(const Replacement& r) { return r.date ? date_or(r.date, "") : r.note; }

// A day or more is given in days to one decimal: a 129600 s jump reads "1.5 days". Shorter jumps
// go through duration_text.
std::string jump_size(std::int64_t back_s) {
    if (back_s >= kDaySeconds) return fixed(static_cast<double>(back_s) / kDaySeconds, 1) + " days";
    return duration_text(back_s);
}

// Repeats the thresholds in force above the table so that its verdicts can be read against them.
// Each degree sign is closed off as its own literal before the "C", because "\xB0C" in one literal
// would be read as a single longer hex escape.
void write_settings_text(std::ostream& out, const HealthThresholds& t) {
    out << "Verdicts: watch at " << signed_fixed(t.watch_pct, 1) << " %, replace at "
        << signed_fixed(t.replace_pct, 1)
        << " % over the cell's baseline or the string median, resistances at 25 \xC2\xB0" "C ("
        << fixed(t.temp_coeff_pct_per_c, 2) << " % a degree; past " << fixed(t.temp_diff_limit_c, 1)
        << " \xC2\xB0" "C between then and now not judged against the baseline); watch also for a float "
           "voltage more than "
        << fixed(t.float_dev_mv, 0) << " mV from the string mean and a cell " << fixed(t.warm_c, 1)
        << " \xC2\xB0" "C or more above ambient or the string's median cell; each needs "
        << t.min_readings << " readings over " << fixed(t.min_hours, 1) << " h in the last day\n";
    // Picks singular or plural from lasting_days, so the default of 3 reads "3 days".
    out << "Replace by: where the trend of the last " << t.trend_days
        << " days' medians (at 25 \xC2\xB0" "C) reaches the replace level; a change told as a replacement "
           "or an exchange lasts "
        << t.lasting_days << (t.lasting_days == 1 ? " day" : " days") << ", a rise that comes back sooner is a connection\n";
}

}  // namespace

// Gets its figures from the Room already worked out: it only rounds, compares with 25 degC and
// formats them. Without an ambient reading on float it returns the "unknown" sentence alone.
std::string room_text(const Room& room, const HealthThresholds& t) {
    if (!room.temperature_c) return "unknown (no ambient reading on float in the last day)";
    // Rounds to the tenth that is printed before comparing, so the figure and the branch agree. A
    // mean of 25.04 shows as 25.0 and takes the "no life lost" branch, instead of printing "0.0
    // above 25".
    const double c = std::round(*room.temperature_c * 10.0) / 10.0;
    std::string s = fixed(c, 1) + " \xC2\xB0" "C on float in the last day (ambient 1), ";
    if (c <= kReferenceTempC) {
        s += "at or below 25 \xC2\xB0" "C: no life lost to heat";
    } else {
        // The share of life is 100 divided by the ageing factor: a factor of 2.0 reads "2.0 times
        // as fast, about 50 %".
        s += fixed(c - kReferenceTempC, 1) + " \xC2\xB0" "C above 25 \xC2\xB0" "C: the cells age " +
             fixed(room.ageing_factor, 1) + " times as fast, about " + fixed(100.0 / room.ageing_factor, 0) +
             " % of their life at 25 \xC2\xB0" "C";
    }
    // Said when heat cost life over the history, not only on its last day.
    if (room.history_ageing_factor && room.days > 1 && *room.history_ageing_factor >= 1.05) {
        // Needs a history factor of at least 1.05 over more than one day. Below that, the history
        // sentence is left out.
        s += "; over the history's " + std::to_string(room.days) + " days, " +
             fixed(*room.history_ageing_factor, 1) + " times as fast (" +
             fixed(100.0 / *room.history_ageing_factor, 0) + " % of their life)";
    }
    // Every branch ends with the halving setting, so the reader sees what the factor assumed.
    return s + " (life halves for each " + fixed(t.life_halving_c, 1) + " \xC2\xB0" "C above 25 \xC2\xB0" "C)";
}

// Cells with no reading or too few readings get no rank number. Both writers advance their rank
// counter only for cells that pass this.
bool is_ranked(Verdict v) { return v != Verdict::no_reading && v != Verdict::insufficient; }

// Everything other than ok and insufficient counts, so a cell with no reading is listed as needing
// action.
bool needs_action(const CellHealth& c) { return c.verdict != Verdict::ok && c.verdict != Verdict::insufficient; }

bool not_yet_judged(const CellHealth& c) { return c.verdict == Verdict::insufficient; }

// Walks health.ranked in its stored order. It names the first `named` cells that match `which`,
// then adds a count of the rest: 7 matches with named = 5 give five names and "and 2 more". It
// returns "none" when nothing matches.
std::string cell_list(const HealthResult& health, bool (*which)(const CellHealth&), bool verdicts,
                      std::size_t named) {
    std::string s;
    std::size_t n = 0;
    for (const CellHealth& c : health.ranked) {
        if (!which(c)) continue;
        // The counter still rises past `named`, so the "more" count covers every match.
        if (n++ >= named) continue;
        s += (s.empty() ? "cell " : ", cell ") + std::to_string(c.cell);
        if (verdicts) s += std::string(" (") + verdict_text(c.verdict) + ")";
    }
    if (n > named) s += " and " + std::to_string(n - named) + " more";
    return s.empty() ? "none" : s;
}

// One precision for the whole resistance column, so the figures line up. Returns 4 when any latest
// or baseline resistance has a non-zero fourth decimal (0.0125), and 3 when all end in 0 at four
// decimals (0.0120).
int resistance_decimals(const HealthResult& health) {
    const auto fine = [](const std::optional<float>& v) { return v && fixed(*v, 4).back() != '0'; };
    for (const CellHealth& c : health.ranked) {
        if (fine(c.resistance) || fine(c.baseline)) return 4;
    }
    return 3;
}

// The values must stay in the order of kHealthColumns, because the header row is built from that
// table. Reasons are joined with "; ", and rank 0 prints as "-".
std::vector<std::string> health_row(const CellHealth& c, int rank, int resistance_decimals) {
    std::string why;
    for (const std::string& r : c.reasons) why += (why.empty() ? "" : "; ") + r;
    const auto resistance = [&](const std::optional<float>& v) {
        return v ? fixed(*v, resistance_decimals) : std::string("-");
    };
    // The "*" after the baseline percentage marks a cell whose baseline and current temperatures
    // differ by more than the limit, so that comparison is only reported, not judged. The
    // replace-by column is "-" whenever the cell has no resistance.
    return {rank > 0 ? std::to_string(rank) : "-", std::to_string(c.cell), verdict_text(c.verdict),
            resistance(c.resistance), resistance(c.baseline),
            temp_text(c.baseline_temperature_c), temp_text(c.temperature_c),
            pct_text(c.vs_baseline_pct) + (c.temperatures_differ ? "*" : ""), pct_text(c.vs_string_pct),
            c.float_deviation_v ? signed_fixed(*c.float_deviation_v, 3) : "-",
            c.temperature_rise_c ? signed_fixed(*c.temperature_rise_c, 1) : "-",
            c.resistance ? replace_by(c.replacement) : "-", why};
}

// Indexes the array by each verdict's underlying value, so the Verdict enumerators must run from 0
// to kVerdicts - 1.
std::array<int, kVerdicts> verdict_counts(const HealthResult& health) {
    std::array<int, kVerdicts> n{};
    // Gives the stored time, when there is one, as the first ten characters of its timestamp text;
    // `none` when there is no time.
    for (const CellHealth& c : health.ranked) ++n[static_cast<std::size_t>(c.verdict)];
    return n;
}

// Gives the counts in a fixed order, from replace down to no reading, whatever order the cells
// were ranked in.
std::string verdict_summary(const HealthResult& health) {
    const auto n = verdict_counts(health);
    const auto count = [&](Verdict v) { return std::to_string(n[static_cast<std::size_t>(v)]); };
    return count(Verdict::replace) + (n[0] == 1 ? " cell" : " cells") + " to replace, " +
           count(Verdict::watch) + " to watch, " + count(Verdict::ok) + " ok, " +
           count(Verdict::insufficient) + " without enough readings, " + count(Verdict::no_reading) +
           " without a reading";
}

// Writes a fixed sequence: the header and history line, any clock jumps, the last-day window, the
// baseline, cells marked replaced, the float figures, the string median, the room, the settings,
// then the table and the closing lists.
void write_health_text(std::ostream& out, const Analysis& a, const RunInfo& info) {
    // Dereferenced without a check: this must only be called once the health analysis has been
    // run.
    const HealthResult& h = *a.health;
    const AnalysisOptions& o = info.options;
    out << "Cell health (" << h.cells << (h.cells == 1 ? " cell" : " cells") << "): ";
    write_history_line(out, a, info);
    const std::vector<ClockJump>& jumps = a.timeline.jumps;
    // The jump list is printed only when the timeline found a record dated earlier than the one
    // before it.
    if (!jumps.empty()) {
        out << jumps.size() << (jumps.size() == 1 ? " clock jump" : " clock jumps")
            << " (a record dated earlier than the one before it); records are taken in stored order:\n";
        for (const ClockJump& j : jumps) {
            out << "  " << j.file << " record " << j.file_record << ": " << timestamp_text(j.from)
                << " then " << timestamp_text(j.to) << ", " << jump_size(j.back_s()) << " back\n";
        }
    }
    out << "Now: the last day of the newest stored records, " << records_word(h.latest_records)
        << " from " << time_or_dash(h.latest_from) << " to " << time_or_dash(h.latest_to) << '\n';
    out << "Baseline: " << h.baseline.source << ", " << records_word(h.baseline.records) << " from "
        << time_or_dash(h.baseline.from) << " to " << time_or_dash(h.baseline.to) << '\n';
    // An unpinned baseline is the oldest records kept, so the reader is told how to pin one.
    if (!h.baseline.pinned) {
        out << "  (the oldest records kept, not a pinned commissioning baseline: pin one with "
               "--write-baseline FILE and give --baseline FILE)\n";
    } else if (!h.baseline.file.empty()) {
        out << "  (pinned: " << h.baseline.file << ")\n";
    }
    // One line per --replaced cell, each giving the day its own baseline starts.
    for (const ReplacedCell& r : o.replaced) {
        out << "Cell " << r.cell << ": replaced, its baseline from " << date_or(r.from, "") << '\n';
    }
    out << "Float figures: ";
    // With --discharge-v, only records above that group voltage feed the float figures. Without
    // it, every record of the last day does.
    if (o.discharge_v) {
        out << h.latest_float_records << " of the last day's records, those with the group voltage above "
            << number_text(*o.discharge_v) << " V\n";
    } else {
        out << "every record of the last day (without --discharge-v none is taken as a discharge)\n";
    }
    out << "String median resistance (at 25 \xC2\xB0" "C): " << resistance_text(h.string_median, "-") << '\n';
    out << "Room: " << room_text(h.room, o.thresholds) << '\n';
    write_settings_text(out, o.thresholds);
    out << '\n';

    // Row 0 is the header. `left` holds one alignment flag per column, taken from the same column
    // table.
    std::vector<std::vector<std::string>> rows(1);
    std::vector<bool> left;
    for (const HealthColumn& column : kHealthColumns) {
        rows[0].push_back(column.name);
        left.push_back(column.text);
    }
    // Unranked cells are given 0 so that they print "-" and do not take a number from the ranked
    // ones.
    int rank = 0;
    const int decimals = resistance_decimals(h);
    for (const CellHealth& c : h.ranked) {
        rows.push_back(health_row(c, is_ranked(c.verdict) ? ++rank : 0, decimals));
    }
    write_aligned(out, rows, left);
    out << '\n' << verdict_summary(h) << ".\n";
    out << "Needing action: " << cell_list(h, needs_action, true) << ".\n";
    const std::string unjudged = cell_list(h, not_yet_judged, false);
    // An empty list comes back as the word "none", so this compares with that word to skip the
    // line.
    if (unjudged != "none") out << "Not judged yet (too few readings): " << unjudged << ".\n";
}

// Builds one JSON object by hand. Absent values are written as null, and the thresholds are
// written at fixed precision so that the output stays stable from run to run.
void write_health_json(std::ostream& out, const Analysis& a, const RunInfo& info) {
    const HealthResult& h = *a.health;
    const AnalysisOptions& o = info.options;
    const HealthThresholds& t = o.thresholds;
    const auto n = verdict_counts(h);
    out << "{\"files\": " << json_files(info) << ",\n \"records\": " << a.records
        << ", \"records_without_time\": " << a.records_without_time
        << ", \"records_without_readings\": " << a.records_without_readings << ", \"from\": "
        << json_time(a.from) << ", \"to\": " << json_time(a.to) << ", \"cell_count\": " << h.cells
        << ",\n \"clock_jumps\": [";
    // A leading comma on every item after the first keeps the array valid.
    for (std::size_t i = 0; i < a.timeline.jumps.size(); ++i) {
        const ClockJump& j = a.timeline.jumps[i];
        out << (i ? ", " : "") << "{\"file\": " << json_string(j.file) << ", \"record\": " << j.file_record
            << ", \"from\": " << json_time(j.from) << ", \"to\": " << json_time(j.to)
            << ", \"back_s\": " << j.back_s() << '}';
    }
    out << "],\n \"latest\": {\"from\": " << json_time(h.latest_from)
        << ", \"to\": " << json_time(h.latest_to) << ", \"records\": " << h.latest_records
        << ", \"float_records\": " << h.latest_float_records << "},\n \"baseline\": {\"source\": "
        << json_string(h.baseline.source) << ", \"pinned\": " << (h.baseline.pinned ? "true" : "false")
        << ", \"from\": " << json_time(h.baseline.from) << ", \"to\": " << json_time(h.baseline.to)
        << ", \"records\": " << h.baseline.records << ", \"file\": "
        << (h.baseline.file.empty() ? "null" : json_string(h.baseline.file)) << ", \"data_id\": "
        << (h.baseline.data_id ? std::to_string(*h.baseline.data_id) : "null")
        << "},\n \"replaced\": [";
    // Each --replaced cell with the day its baseline starts, as a date string.
    for (std::size_t i = 0; i < o.replaced.size(); ++i) {
        out << (i ? ", " : "") << "{\"cell\": " << o.replaced[i].cell
            << ", \"from\": " << json_date(o.replaced[i].from) << '}';
    }
    // above_25_c rounds to one decimal before subtracting, as room_text does, and is clamped at 0:
    // 27.34 degC gives 2.3, and 24.0 gives 0.0.
    out << "],\n \"discharge_v\": " << opt_number(o.discharge_v)
        << ", \"watch_pct\": " << fixed(t.watch_pct, 1) << ", \"replace_pct\": " << fixed(t.replace_pct, 1)
        << ", \"min_readings\": " << t.min_readings << ", \"min_hours\": " << fixed(t.min_hours, 2)
        << ", \"temp_coeff_pct_per_c\": " << fixed(t.temp_coeff_pct_per_c, 2)
        << ", \"temp_diff_limit_c\": " << fixed(t.temp_diff_limit_c, 1)
        << ", \"float_dev_mv\": " << fixed(t.float_dev_mv, 1) << ", \"warm_c\": " << fixed(t.warm_c, 1)
        << ", \"trend_days\": " << t.trend_days << ", \"lasting_days\": " << t.lasting_days
        << ", \"life_halving_c\": " << fixed(t.life_halving_c, 1)
        << ",\n \"string_median_resistance\": " << resistance_text(h.string_median, "null")
        << ",\n \"room\": {\"temperature_c\": " << json_fixed(h.room.temperature_c, 1)
        << ", \"above_25_c\": "
        << (h.room.temperature_c ? fixed(std::max(0.0, std::round(*h.room.temperature_c * 10.0) / 10.0 - kReferenceTempC), 1)
                                 : std::string("null"))
        << ", \"ageing_factor\": " << (h.room.temperature_c ? fixed(h.room.ageing_factor, 2) : std::string("null"))
        << ", \"life_pct\": " << (h.room.temperature_c ? fixed(100.0 / h.room.ageing_factor, 1) : std::string("null"))
        << ", \"days\": " << h.room.days << ", \"history_ageing_factor\": "
        << (h.room.history_ageing_factor ? fixed(*h.room.history_ageing_factor, 2) : std::string("null"))
        << ", \"history_life_pct\": "
        << (h.room.history_ageing_factor ? fixed(100.0 / *h.room.history_ageing_factor, 1) : std::string("null"))
        << '}'
        << ",\n \"verdicts\": {";
    // One key per verdict index from 0 to kVerdicts - 1, named by verdict_text, so every verdict
    // appears even with a count of 0.
    for (std::size_t k = 0; k < kVerdicts; ++k) {
        out << (k ? ", \"" : "\"") << verdict_text(static_cast<Verdict>(k)) << "\": " << n[k];
    }
    out << "},\n \"cells\": [";
    int rank = 0;
    // Cells keep the order of h.ranked. The rank is null for the unranked ones, as the dash is in
    // the text table.
    for (std::size_t i = 0; i < h.ranked.size(); ++i) {
        const CellHealth& c = h.ranked[i];
        const bool ranked = is_ranked(c.verdict);
        const Replacement& r = c.replacement;
        out << (i ? ",\n  " : "\n  ") << "{\"rank\": " << (ranked ? std::to_string(++rank) : "null")
            << ", \"cell\": " << c.cell << ", \"verdict\": \"" << verdict_text(c.verdict)
            << "\", \"readings\": " << c.readings << ", \"span_h\": " << fixed(c.span_h, 2)
            << ", \"resistance\": " << resistance_text(c.resistance, "null")
            << ", \"baseline_resistance\": " << resistance_text(c.baseline, "null")
            << ", \"baseline_from\": " << json_date(c.baseline_start)
            << ", \"temperature_c\": " << json_fixed(c.temperature_c, 1)
            << ", \"baseline_temperature_c\": " << json_fixed(c.baseline_temperature_c, 1)
            << ", \"vs_baseline_pct\": " << json_fixed(c.vs_baseline_pct, 1)
            << ", \"temperatures_differ\": " << (c.temperatures_differ ? "true" : "false")
            << ", \"vs_string_pct\": " << json_fixed(c.vs_string_pct, 1)
            << ", \"float_deviation_v\": " << json_fixed(c.float_deviation_v, 4)
            << ", \"temperature_rise_c\": " << json_fixed(c.temperature_rise_c, 1)
            << ", \"above_string_c\": " << json_fixed(c.above_string_c, 1)
            << ", \"replacement\": {\"date\": " << json_date(r.date)
            << ", \"pct_per_day\": " << json_fixed(r.pct_per_day, 2) << ", \"note\": "
            << (r.note.empty() ? "null" : json_string(r.note)) << "}, \"reasons\": [";
        // The reasons are written as a JSON string array in their stored order.
        for (std::size_t k = 0; k < c.reasons.size(); ++k) out << (k ? ", " : "") << json_string(c.reasons[k]);
        out << "]}";
    }
    // Closes the cells array and the top-level object.
    out << "\n]}\n";
}

}  // namespace balancer_history
