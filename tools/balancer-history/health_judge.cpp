/*
 * Turns the gathered figures into each cell's judgement in three steps. judge_sensors flags
 * temperatures that cannot be a cell's (sensor) and cells that are truly hot (hot). forecast
 * builds each cell's daily series from the trend, looks for exchanges, falls and spikes, and fits
 * a Theil-Sen slope towards a replacement date. judge sets verdicts and reasons and sorts the
 * cells. judge_sensors has to run first, because day_at_reference, reference_resistance and judge
 * all drop the 25 degC correction for a cell whose sensor text is set. judge only reports the
 * exchanges, spikes and falls that forecast has already recorded.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "calendar.h"
#include "health.h"
#include "text_format.h"

namespace balancer_history {
namespace {

// Fewer daily medians than this make no trend.
constexpr std::size_t kMinTrendDays = 5;
// The share of pairs of days that must agree on the direction (Kendall's
// tau) before a trend is believed.
constexpr double kMinTrendAgreement = 0.5;
// Two cells exchanged: each one's level after within this share of the
// other's before, and their float offsets within this many volts.
constexpr double kExchangeMatch = 0.05;
constexpr double kExchangeOffsetMatchV = 0.010;
// A date further off than this is no forecast.
constexpr double kMostForecastDays = 3650;

// Rounds half away from zero to one decimal: 12.345 becomes 123.45, then 123, then 12.3.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// Lower is worse. The result orders replace, watch, ok, insufficient, no_reading, and both raise
// in judge and the final sort compare it. A value outside the enum counts as the least severe.
int severity(Verdict v) {
    switch (v) {
        case Verdict::replace: return 0;
        case Verdict::watch: return 1;
        case Verdict::ok: return 2;
        case Verdict::insufficient: return 3;
        case Verdict::no_reading: return 4;
    }
    return 4;
}

// Keeps the first ten characters of timestamp_text as the day shown in reasons.
std::string date_text(std::int64_t seconds) { return timestamp_text(seconds).substr(0, 10); }

std::string degrees(double c) { return fixed(c, 1) + " \xC2\xB0" "C"; }

// The resistance at 25 degC when the temperature is known, else as measured.
double at_reference(float r, const std::optional<float>& temp_c, double coeff) {
    return temp_c ? corrected_to_reference(r, *temp_c, coeff) : double{r};
}

// Reorders `v` and needs at least one value. For an even count, nth_element puts the upper middle
// at mid, and the largest value before it is the lower middle. For {4,1,3,2}, mid holds 3, the
// first two hold {1,2}, and the result is (2 + 3) / 2 = 2.5.
double median_in_place(std::vector<double>& v) {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (v.size() % 2 == 1) return *mid;
    return (*std::max_element(v.begin(), mid) + *mid) / 2;
}

// Median of y[from, to), copied so that `y` keeps its order. The range must not be empty.
double median_of_range(const std::vector<double>& y, std::size_t from, std::size_t to) {
    std::vector<double> v(y.begin() + static_cast<std::ptrdiff_t>(from), y.begin() + static_cast<std::ptrdiff_t>(to));
    return median_in_place(v);
}

// A fall of the daily median that lasts: a new cell (or a remade
// connection) only when the `lasting` days after it sit below the `lasting`
// days before it, so that the end of a spike is no fall.
void look_for_fall(CellHealth& c, const std::vector<double>& y,
                   const std::vector<std::int64_t>& day_start, std::size_t lasting) {
    // If kReplacedDropPct were 20, keep would be 0.8, so a day counts as a fall only below 80 % of
    // the day it is compared with.
    const double keep = 1.0 - kReplacedDropPct / 100.0;
    // Every j is tried and a later match overwrites an earlier one, so the last lasting fall in
    // the series is the one kept.
    for (std::size_t j = 1; j < y.size(); ++j) {
        // Over a day, or over two when the change came in the middle of one.
        std::size_t before = j - 1, on = j;
        // When the one-day step is too small, the change is taken as spread over j - 2 to j. It is
        // then dated on the middle day, unless day j - 1 had already fallen by the whole share.
        if (!(y[j] < keep * y[j - 1])) {
            // (a fall already taken whole the day before is not taken again)
            if (j < 2 || !(y[j] < keep * y[j - 2]) || y[j - 1] < keep * y[j - 2]) continue;
            before = j - 2;
            on = j - 1;
        }
        // The fall has to be followed by `lasting` whole days, so falls too near the end are left
        // for a later run.
        if (j + lasting > y.size()) continue;
        // The level before the fall is the median of up to `lasting` days ending with day
        // `before`, and of fewer near the start. With lasting 3 and before 1, it covers days 0 and
        // 1.
        const double earlier = median_of_range(y, before + 1 - std::min(lasting, before + 1), before + 1);
        if (!(median_of_range(y, j, j + lasting) < keep * earlier)) continue;
        c.dropped_on = day_start[on];
        // The size of the fall is taken from the single days on either side, not from the medians:
        // a fall from 10 to 7 gives 30.
        c.drop_pct = std::round((1.0 - y[j] / y[before]) * 100.0);
    }
}

// A rise of a day or two that came back to the level around it: a loose
// connection remade, not a cell.
void look_for_spike(CellHealth& c, const std::vector<double>& y,
                    const std::vector<std::int64_t>& day_start, std::size_t lasting) {
    const double rise = 1.0 + kReplacedDropPct / 100.0;
    for (std::size_t j = 1; j + 1 < y.size(); ++j) {
        // Width 1 is tried before 2, and the break keeps the first width that matches. The outer
        // loop goes on, though, so a later spike overwrites an earlier one.
        for (std::size_t width = 1; width <= 2 && j + width < y.size(); ++width) {
            const double before = median_of_range(y, j - std::min(lasting, j), j);
            const double after =
                median_of_range(y, j + width, std::min(y.size(), j + width + lasting));
            const double peak = *std::max_element(y.begin() + static_cast<std::ptrdiff_t>(j),
                                                  y.begin() + static_cast<std::ptrdiff_t>(j + width));
            const double low = *std::min_element(y.begin() + static_cast<std::ptrdiff_t>(j),
                                                 y.begin() + static_cast<std::ptrdiff_t>(j + width));
            // Every day of the spike (its lowest) must stand above `rise` times the higher of the
            // levels around it, and those two levels must lie within `rise` of each other. With
            // rise 1.2, before 10, after 10.5 and a day at 13, this gives 13 > 12.6, 10.5 < 12 and
            // 10 < 12.6. It is a spike, and spike_pct is 30.
            if (!(low > rise * std::max(before, after)) || !(after < rise * before) ||
                !(before < rise * after)) {
                continue;
            }
            c.spike_on = day_start[j];
            c.spike_pct = std::round((peak / before - 1.0) * 100.0);
            c.spike_days = static_cast<int>(width);
            break;
        }
    }
}

std::string amps(double a) { return fixed(a, 2) + " A"; }

// A cell's daily medians at 25 degC (raw where its sensor is suspect), with
// its days and its daily float offset (NaN where unknown).
struct CellSeries {
    // x is days from the newest trend day (0 for that day, -2 for two days before it), y the
    // values, day_start each day's first update time. All four vectors run in step, index for
    // index.
    std::vector<double> x, y;
    std::vector<std::int64_t> day_start;
    std::vector<double> deviation;
};

// The level of `s` over the `lasting` days before the day starting at
// `day` and from it on; false when either side has no day.
bool levels_around(const std::vector<double>& v, const CellSeries& s, std::int64_t day, std::size_t lasting,
                   double& before, double& after) {
    // An unknown `day` gives on == size, which the next check turns into false.
    const auto on = static_cast<std::size_t>(std::find(s.day_start.begin(), s.day_start.end(), day) -
                                             s.day_start.begin());
    if (on == 0 || on + lasting > s.day_start.size()) return false;
    std::vector<double> b, a;
    for (std::size_t i = on - std::min(lasting, on); i < on; ++i) {
        // NaN marks an unknown float offset and is skipped, so resistance series and offset series
        // can share this code.
        if (!std::isnan(v[i])) b.push_back(v[i]);
    }
    for (std::size_t i = on; i < on + lasting; ++i) {
        if (!std::isnan(v[i])) a.push_back(v[i]);
    }
    if (b.empty() || a.empty()) return false;
    before = median_in_place(b);
    after = median_in_place(a);
    return true;
}

// Two modules moved between positions: on the same day each of two cells
// takes the other's resistance and float offset, and keeps them.
void look_for_exchanges(std::vector<CellHealth>& cells, const std::vector<CellSeries>& series,
                        std::size_t lasting) {
    const double change = 1.0 - kReplacedDropPct / 100.0;
    // Each cell's days on which its resistance stepped by the replace-or-reconnect fall or more.
    std::vector<std::vector<std::int64_t>> steps(cells.size());
    // Collects every day-to-day step of the share or more, up or down. Cells with a baseline day
    // of their own get no steps, so they are never paired.
    for (std::size_t k = 0; k < cells.size(); ++k) {
        const CellSeries& s = series[k];
        if (cells[k].baseline_start) continue;
        for (std::size_t j = 1; j < s.y.size(); ++j) {
            const double lo = std::min(s.y[j], s.y[j - 1]), hi = std::max(s.y[j], s.y[j - 1]);
            if (lo < change * hi) steps[k].push_back(s.day_start[j]);
        }
    }
    // Each pair is tried once, in ranked order. A cell already matched is not paired again, so its
    // first partner found is the one kept.
    for (std::size_t a = 0; a < cells.size(); ++a) {
        for (std::size_t b = a + 1; b < cells.size(); ++b) {
            if (cells[a].exchanged_with || cells[b].exchanged_with) continue;
            for (const std::int64_t day : steps[a]) {
                if (std::find(steps[b].begin(), steps[b].end(), day) == steps[b].end()) continue;
                double ra0, ra1, rb0, rb1;
                if (!levels_around(series[a].y, series[a], day, lasting, ra0, ra1) ||
                    !levels_around(series[b].y, series[b], day, lasting, rb0, rb1)) {
                    continue;
                }
                // Relative to the second value: with kExchangeMatch 0.05, 10.3 is near 10 (0.3 ≤
                // 0.5), and 10.6 is not.
                const auto near = [](double p, double q) { return std::fabs(p - q) <= kExchangeMatch * q; };
                if (!near(ra1, rb0) || !near(rb1, ra0)) continue;
                double da0, da1, db0, db1;
                // The float offsets can only reject a match, and only when both cells have known
                // offsets on both sides of the day. Without them, resistance alone decides.
                if (levels_around(series[a].deviation, series[a], day, lasting, da0, da1) &&
                    levels_around(series[b].deviation, series[b], day, lasting, db0, db1) &&
                    (std::fabs(da1 - db0) > kExchangeOffsetMatchV || std::fabs(db1 - da0) > kExchangeOffsetMatchV)) {
                    continue;
                }
                for (const auto& [one, other] : {std::pair{a, b}, std::pair{b, a}}) {
                    cells[one].exchanged_with = cells[other].cell;
                    cells[one].exchanged_on = day;
                }
                // One exchange day per pair is enough.
                break;
            }
        }
    }
}

}  // namespace

// Both texts are cleared first, so a cell lacking its temperature, resistance or string comparison
// ends with neither, and a rerun starts afresh.
void judge_sensors(HealthResult& result, const HealthThresholds& th) {
    const bool current_rising = result.float_current_rising();
    for (CellHealth& c : result.ranked) {
        c.sensor.clear();
        c.hot.clear();
        if (!c.temperature_c || !c.resistance || !c.above_string_c) continue;
        const double t = round1(*c.temperature_c);
        const double above = round1(*c.above_string_c);
        // Without ambient, the string's median cell alone decides.
        const bool ambient = c.temperature_rise_c.has_value();
        const double rise = ambient ? round1(*c.temperature_rise_c) : above;
        // Without ambient, `rise` equals `above`, so the limit is tested against the string's
        // median cell alone.
        const auto beyond = [&](double limit) { return above >= limit && rise >= limit; };
        const std::string against = degrees(std::fabs(above)) + (above < 0 ? " below" : " above") +
                                    " the string's median cell" +
                                    (ambient ? " and " + degrees(std::fabs(rise)) + (rise < 0 ? " below" : " above") +
                                                   " ambient"
                                             : std::string());
        // A hot cell is reported as hot and never as a suspect sensor.
        if (beyond(th.warm_c) && current_rising) {
            c.hot = "thermal runaway? " + degrees(t) + ", " + against + ", the float current up from " +
                    amps(*result.earlier_float_current_a) + " to " + amps(*result.float_current_a);
            continue;
        }
        std::string why;
        // Checked in order: a temperature no floating cell reaches, then one far above its
        // neighbours while the current is not rising, then one well below them.
        if (t > kHottestFloatCellC) {
            why = degrees(t) + ", not a temperature of a cell on float";
        } else if (beyond(kSensorFarAboveC)) {
            why = degrees(t) + ", " + against + " with the float current steady";
        } else if (above <= -th.warm_c && rise <= -th.warm_c) {
            why = degrees(t) + ", " + against;
        }
        // Once set, this text makes judge, day_at_reference and reference_resistance use the
        // cell's resistance as measured.
        if (!why.empty()) c.sensor = "sensor? " + why + ": its correction to 25 \xC2\xB0" "C is not applied";
    }
}

std::optional<double> day_at_reference(const CellHealth& c, const TrendDay& day, double coeff_pct_per_c) {
    // Cell numbers start at 1, array positions at 0.
    const auto at = static_cast<std::size_t>(c.cell - 1);
    const std::optional<float>& r = day.resistance[at];
    if (!r) return std::nullopt;
    return at_reference(*r, c.sensor.empty() ? day.temperature[at] : std::nullopt, coeff_pct_per_c);
}

// The string median is used as it stands, since it is already at 25 degC. Without either a
// baseline or a string median, the result is none, and forecast notes "no baseline".
std::optional<double> reference_resistance(const CellHealth& c, const HealthResult& result,
                                           double coeff_pct_per_c) {
    if (c.baseline) {
        return at_reference(*c.baseline, c.sensor.empty() ? c.baseline_temperature_c : std::nullopt,
                            coeff_pct_per_c);
    }
    if (result.string_median) return double{*result.string_median};
    return std::nullopt;
}

void forecast(HealthResult& result, const HealthThresholds& th) {
    // Zero only when there are no trend days, and then every series is empty.
    const std::int64_t last = result.trend.empty() ? 0 : result.trend.back().to;
    // `lasting` is at least one day, so the medians of falls, spikes and exchanges always have a
    // day to take.
    const auto lasting = static_cast<std::size_t>(std::max(th.lasting_days, 1));
    std::vector<CellSeries> series;
    // Series are pushed in the order of result.ranked, so series[k] belongs to ranked[k] in
    // look_for_exchanges and in the loop below.
    for (CellHealth& c : result.ranked) {
        const auto at = static_cast<std::size_t>(c.cell - 1);
        CellSeries s;
        for (const TrendDay& d : result.trend) {
            const std::optional<double> r = day_at_reference(c, d, th.temp_coeff_pct_per_c);
            if (!r) continue;
            // A replaced cell's series starts on its own baseline day, so its old cell's readings
            // do not enter the fit.
            if (c.baseline_start && d.first_recorded < *c.baseline_start) continue;
            s.x.push_back(static_cast<double>(d.to - last) / kDaySeconds);
            s.y.push_back(*r);
            s.day_start.push_back(d.first_recorded);
            s.deviation.push_back(d.deviation[at] ? double{*d.deviation[at]} : std::nan(""));
        }
        series.push_back(std::move(s));
    }
    look_for_exchanges(result.ranked, series, lasting);
    for (std::size_t k = 0; k < result.ranked.size(); ++k) {
        CellHealth& c = result.ranked[k];
        const std::vector<double>& x = series[k].x;
        const std::vector<double>& y = series[k].y;
        const std::vector<std::int64_t>& day_start = series[k].day_start;
        // Replaced or exchanged cells have steps with a known cause and get no fall or spike.
        if (!c.baseline_start && !c.exchanged_with) {
            look_for_fall(c, y, day_start, lasting);
            look_for_spike(c, y, day_start, lasting);
        }

        Replacement& out = c.replacement;
        const std::optional<double> reference = reference_resistance(c, result, th.temp_coeff_pct_per_c);
        // The trend's window: the last days, after any fall (the cell now in place).
        std::size_t begin = 0;
        while (begin < x.size() && x[begin] <= -th.trend_days) ++begin;
        // The loop above drops days at or beyond trend_days before the newest: with 14, x = -14
        // goes and -13 stays. A lasting fall also moves the window's start to the fall's day.
        if (c.dropped_on) {
            while (begin < x.size() && day_start[begin] < *c.dropped_on) ++begin;
        }
        const std::size_t n = x.size() - begin;
        // Checked before the day count, so a cell with no reference reads "no baseline" even when
        // it has few days.
        if (!reference || !(*reference > 0)) {
            out.note = "no baseline";
            continue;
        }
        if (n < kMinTrendDays) {
            out.note = "too few days";
            continue;
        }
        // Theil-Sen: the median of every pair's slope, robust to odd days.
        std::vector<double> slopes;
        int agree = 0, disagree = 0;
        // Every pair of days in the window, n(n - 1) / 2 of them: 10 pairs for 5 days.
        for (std::size_t i = begin; i < x.size(); ++i) {
            for (std::size_t j = i + 1; j < x.size(); ++j) {
                if (x[j] == x[i]) continue;
                slopes.push_back((y[j] - y[i]) / (x[j] - x[i]));
                agree += y[j] > y[i];
                disagree += y[j] < y[i];
            }
        }
        const double slope = median_in_place(slopes);
        // Ties count in the denominator only. Five rising days give 10 agreeing pairs and tau 1.
        const double tau = static_cast<double>(agree - disagree) / static_cast<double>(slopes.size());
        // A flat or falling trend, or one whose pairs agree too little, gives no date.
        if (!(slope > 0) || tau < kMinTrendAgreement) {
            out.note = "no trend";
            continue;
        }
        std::vector<double> offsets;
        // The median of the offsets places the fitted line at x = 0, the level today.
        for (std::size_t i = begin; i < x.size(); ++i) offsets.push_back(y[i] - slope * x[i]);
        const double now = median_in_place(offsets);
        // With a reference of 10 and replace_pct 50, the level is 15.
        const double level = *reference * (1.0 + th.replace_pct / 100.0);
        // Percent per day to two decimals: slope 0.05 on reference 10 gives 5.0 / 10 = 0.5.
        out.pct_per_day = round1(slope / *reference * 1000.0) / 10.0;
        if (now >= level) {
            out.note = "reached";
            continue;
        }
        // With now 12, level 15 and slope 0.05, that is 60 days. The date rounds up to whole days,
        // with 59.9999999 still counting as 60.
        const double days = (level - now) / slope;
        if (days > kMostForecastDays) {
            out.note = "not within 10 years";
            continue;
        }
        // (A hair under a whole day is that day, not the next: the medians are floats.)
        out.date = last + static_cast<std::int64_t>(std::ceil(days - 1e-6)) * kDaySeconds;
    }
}

void judge(std::vector<CellHealth>& cells, std::optional<float> string_median,
           const HealthThresholds& th) {
    // Negative infinity stands for a missing figure, so such cells sort after every cell with one.
    static constexpr double kNone = -std::numeric_limits<double>::infinity();
    // Only the sort uses this: the larger of the two rises, leaving the baseline rise out when the
    // temperatures differ.
    const auto worst = [](const CellHealth& c) {
        const double b = c.temperatures_differ ? kNone : c.vs_baseline_pct.value_or(kNone);
        return std::max(b, c.vs_string_pct.value_or(kNone));
    };
    const double coeff = th.temp_coeff_pct_per_c;
    for (CellHealth& c : cells) {
        // All derived figures are reset, so judge can be run again on the same cells.
        c.reasons.clear();
        c.vs_baseline_pct.reset();
        c.vs_string_pct.reset();
        c.temperatures_differ = false;
        // A cell that had readings but none on float is "insufficient", and this is checked before
        // "no_reading".
        if (!c.resistance && !c.not_on_float.empty()) {
            c.verdict = Verdict::insufficient;
            c.reasons.push_back(c.not_on_float);
            continue;
        }
        if (!c.resistance) {
            c.verdict = Verdict::no_reading;
            c.reasons.push_back(c.answered ? "no reading in the last day" : "never answered");
            continue;
        }
        // A sensor that cannot be right corrects nothing: the cell is judged as measured.
        const std::optional<float> temp = c.sensor.empty() ? c.temperature_c : std::nullopt;
        // Both readings are corrected only when both temperatures are known. Otherwise a cell with
        // a baseline is compared raw with its raw baseline, like with like.
        const bool both = temp && c.baseline_temperature_c;
        const double now = both || !c.baseline ? at_reference(*c.resistance, temp, coeff)
                                               : double{*c.resistance};
        if (c.baseline && *c.baseline > 0) {
            const double base = both ? at_reference(*c.baseline, c.baseline_temperature_c, coeff)
                                     : double{*c.baseline};
            c.vs_baseline_pct = round1((now / base - 1.0) * 100.0);
            // Both can only be true with a trusted sensor. If temp_diff_limit_c were 10, a
            // baseline at 15 degC against 30 now would differ, and the baseline comparison would
            // be shown but not judged.
            c.temperatures_differ =
                both && std::fabs(*c.temperature_c - *c.baseline_temperature_c) > th.temp_diff_limit_c;
        }
        if (string_median && *string_median > 0) {
            // Corrected whenever the temperature is trusted, since the string median is at 25
            // degC.
            const double own = at_reference(*c.resistance, temp, coeff);
            c.vs_string_pct = round1((own / *string_median - 1.0) * 100.0);
        }
        // Tested after the percentages, so an "insufficient" cell still shows them.
        if (c.readings < static_cast<std::uint64_t>(th.min_readings) || c.span_h < th.min_hours) {
            c.verdict = Verdict::insufficient;
            c.reasons.push_back(std::to_string(c.readings) + (c.readings == 1 ? " reading" : " readings") +
                                " over " + fixed(c.span_h, 1) + " h in the last day (a verdict needs " +
                                std::to_string(th.min_readings) + " over " + fixed(th.min_hours, 1) + " h)");
            continue;
        }
        Verdict v = Verdict::ok;
        // Keeps the worst verdict seen; the reasons stay in the order they were raised.
        const auto raise = [&](Verdict to, std::string why) {
            if (severity(to) < severity(v)) v = to;
            c.reasons.push_back(std::move(why));
        };
        // With watch_pct 20 and replace_pct 50, +35 % is watch and +60 % is replace. Below
        // watch_pct, no reason is added.
        const auto rise = [&](const std::optional<double>& pct, const char* against) {
            if (!pct || *pct < th.watch_pct) return;
            raise(*pct >= th.replace_pct ? Verdict::replace : Verdict::watch,
                  signed_fixed(*pct, 1) + " % over " + against);
        };
        if (!c.temperatures_differ) rise(c.vs_baseline_pct, "its baseline");
        rise(c.vs_string_pct, "the string median");
        if (c.float_deviation_v) {
            // Rounded to whole millivolts and compared strictly: 0.0234 V is 23 mV.
            const double mv = std::round(*c.float_deviation_v * 1000.0);
            if (std::fabs(mv) > th.float_dev_mv) {
                raise(Verdict::watch, "floats " + fixed(std::fabs(mv), 0) + " mV " +
                                          (mv < 0 ? "below" : "above") + " the string mean");
            }
        }
        // A hot cell's reason stands for the warmth checks, and a suspect sensor raises no warmth
        // reason at all.
        if (!c.hot.empty()) {
            raise(Verdict::watch, c.hot);
        } else if (c.sensor.empty()) {
            if (c.above_string_c && round1(*c.above_string_c) >= th.warm_c) {
                raise(Verdict::watch, degrees(round1(*c.above_string_c)) + " above the string's median cell");
            }
            if (c.temperature_rise_c && round1(*c.temperature_rise_c) >= th.warm_c) {
                raise(Verdict::watch, degrees(round1(*c.temperature_rise_c)) + " above ambient");
            }
        }
        if (!c.sensor.empty()) c.reasons.push_back(c.sensor);
        // An unknown or suspect temperature counts as 25 degC, so it never triggers the range
        // note.
        const double measured_c =
            c.sensor.empty() && c.temperature_c ? double{*c.temperature_c} : kReferenceTempC;
        // The note gives the temperature clamped to the correction's range, for cells outside it
        // while a correction is in use.
        if (coeff != 0 && (measured_c < kCorrectionLowestC || measured_c > kCorrectionHighestC)) {
            c.reasons.push_back("corrected to 25 \xC2\xB0" "C as at " +
                                degrees(std::clamp(measured_c, kCorrectionLowestC, kCorrectionHighestC)) +
                                ", the end of the correction's range");
        }
        if (c.temperatures_differ) {
            c.reasons.push_back("not judged against its baseline: " + degrees(*c.baseline_temperature_c) +
                                " then, " + degrees(*c.temperature_c) + " now");
        }
        if (c.exchanged_with) {
            // Both cells of an exchange word it alike, lower number first.
            const int low = std::min(c.cell, *c.exchanged_with), high = std::max(c.cell, *c.exchanged_with);
            c.reasons.push_back("cells " + std::to_string(low) + " and " + std::to_string(high) +
                                " exchanged on " + date_text(*c.exchanged_on) + "?");
        }
        if (c.spike_on) {
            c.reasons.push_back("connection? on " + date_text(*c.spike_on) + " its resistance rose " +
                                fixed(c.spike_pct, 0) + " % for " +
                                (c.spike_days == 1 ? std::string("a day") : std::to_string(c.spike_days) + " days") +
                                " and came back");
        }
        if (c.dropped_on) {
            const std::string day = date_text(*c.dropped_on);
            // The text names the --replaced option with this cell's number and day, so the fall
            // can be declared as a replacement.
            c.reasons.push_back("replaced or reconnected on " + day + "? its resistance fell " +
                                fixed(c.drop_pct, 0) + " % (say so with --replaced " +
                                std::to_string(c.cell) + "@" + day + ")");
        }
        c.verdict = v;
    }
    // Among equals, the cell whose float voltage strays furthest first.
    // A cell running away goes before anything else: it is the one to see today.
    std::stable_sort(cells.begin(), cells.end(), [&](const CellHealth& a, const CellHealth& b) {
        if (a.hot.empty() != b.hot.empty()) return !a.hot.empty();
        if (a.verdict != b.verdict) return severity(a.verdict) < severity(b.verdict);
        if (worst(a) != worst(b)) return worst(a) > worst(b);
        const float da = a.float_deviation_v ? std::fabs(*a.float_deviation_v) : -1.0f;
        const float db = b.float_deviation_v ? std::fabs(*b.float_deviation_v) : -1.0f;
        if (da != db) return da > db;
        return a.cell < b.cell;
    });
}

}  // namespace balancer_history
