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
// A date further off than this is no forecast.
constexpr double kMostForecastDays = 3650;

double round1(double v) { return std::round(v * 10.0) / 10.0; }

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

std::string date_text(std::int64_t seconds) { return timestamp_text(seconds).substr(0, 10); }

std::string degrees(double c) { return fixed(c, 1) + " \xC2\xB0" "C"; }

// The resistance at 25 degC when the temperature is known, else as measured.
double at_reference(float r, const std::optional<float>& temp_c, double coeff) {
    return temp_c ? corrected_to_reference(r, *temp_c, coeff) : double{r};
}

double median_in_place(std::vector<double>& v) {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (v.size() % 2 == 1) return *mid;
    return (*std::max_element(v.begin(), mid) + *mid) / 2;
}

void look_for_fall(CellHealth& c, const std::vector<double>& y,
                   const std::vector<std::int64_t>& day_start) {
    const double keep = 1.0 - kReplacedDropPct / 100.0;
    for (std::size_t j = 1; j < y.size(); ++j) {
        // Over a day, or over two when the change came in the middle of one.
        std::size_t before = j - 1, on = j;
        if (!(y[j] < keep * y[j - 1])) {
            // (a fall already taken whole the day before is not taken again)
            if (j < 2 || !(y[j] < keep * y[j - 2]) || y[j - 1] < keep * y[j - 2]) continue;
            before = j - 2;
            on = j - 1;
        }
        // A day's dip that comes back is no new cell.
        if (j + 1 < y.size() && !(y[j + 1] < keep * y[before])) continue;
        c.dropped_on = day_start[on];
        c.drop_pct = std::round((1.0 - y[j] / y[before]) * 100.0);
    }
}

}  // namespace

void forecast(HealthResult& result, const HealthThresholds& th) {
    const std::int64_t last = result.trend.empty() ? 0 : result.trend.back().to;
    for (CellHealth& c : result.ranked) {
        const auto at = static_cast<std::size_t>(c.cell - 1);
        std::vector<double> x, y;
        std::vector<std::int64_t> day_start;
        for (const TrendDay& d : result.trend) {
            const auto& r = d.resistance[at];
            if (!r) continue;
            if (c.baseline_start && d.first_recorded < *c.baseline_start) continue;
            x.push_back(static_cast<double>(d.to - last) / kDaySeconds);
            y.push_back(at_reference(*r, d.temperature[at], th.temp_coeff_pct_per_c));
            day_start.push_back(d.first_recorded);
        }
        if (!c.baseline_start) look_for_fall(c, y, day_start);

        Replacement& out = c.replacement;
        std::optional<double> reference;
        if (c.baseline) reference = at_reference(*c.baseline, c.baseline_temperature_c, th.temp_coeff_pct_per_c);
        else if (result.string_median) reference = *result.string_median;
        // The trend's window: the last days, after any fall (the cell now in place).
        std::size_t begin = 0;
        while (begin < x.size() && x[begin] <= -th.trend_days) ++begin;
        if (c.dropped_on) {
            while (begin < x.size() && day_start[begin] < *c.dropped_on) ++begin;
        }
        const std::size_t n = x.size() - begin;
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
        for (std::size_t i = begin; i < x.size(); ++i) {
            for (std::size_t j = i + 1; j < x.size(); ++j) {
                if (x[j] == x[i]) continue;
                slopes.push_back((y[j] - y[i]) / (x[j] - x[i]));
                agree += y[j] > y[i];
                disagree += y[j] < y[i];
            }
        }
        const double slope = median_in_place(slopes);
        const double tau = static_cast<double>(agree - disagree) / static_cast<double>(slopes.size());
        if (!(slope > 0) || tau < kMinTrendAgreement) {
            out.note = "no trend";
            continue;
        }
        std::vector<double> offsets;
        for (std::size_t i = begin; i < x.size(); ++i) offsets.push_back(y[i] - slope * x[i]);
        const double now = median_in_place(offsets);
        const double level = *reference * (1.0 + th.replace_pct / 100.0);
        out.pct_per_day = round1(slope / *reference * 1000.0) / 10.0;
        if (now >= level) {
            out.note = "reached";
            continue;
        }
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
    static constexpr double kNone = -std::numeric_limits<double>::infinity();
    const auto worst = [](const CellHealth& c) {
        const double b = c.temperatures_differ ? kNone : c.vs_baseline_pct.value_or(kNone);
        return std::max(b, c.vs_string_pct.value_or(kNone));
    };
    const double coeff = th.temp_coeff_pct_per_c;
    for (CellHealth& c : cells) {
        c.reasons.clear();
        c.vs_baseline_pct.reset();
        c.vs_string_pct.reset();
        c.temperatures_differ = false;
        if (!c.resistance) {
            c.verdict = Verdict::no_reading;
            c.reasons.push_back(c.answered ? "no reading in the last day" : "never answered");
            continue;
        }
        const bool both = c.temperature_c && c.baseline_temperature_c;
        const double now = both || !c.baseline ? at_reference(*c.resistance, c.temperature_c, coeff)
                                               : double{*c.resistance};
        if (c.baseline && *c.baseline > 0) {
            const double base = both ? at_reference(*c.baseline, c.baseline_temperature_c, coeff)
                                     : double{*c.baseline};
            c.vs_baseline_pct = round1((now / base - 1.0) * 100.0);
            c.temperatures_differ =
                both && std::fabs(*c.temperature_c - *c.baseline_temperature_c) > th.temp_diff_limit_c;
        }
        if (string_median && *string_median > 0) {
            const double own = at_reference(*c.resistance, c.temperature_c, coeff);
            c.vs_string_pct = round1((own / *string_median - 1.0) * 100.0);
        }
        if (c.readings < static_cast<std::uint64_t>(th.min_readings) || c.span_h < th.min_hours) {
            c.verdict = Verdict::insufficient;
            c.reasons.push_back(std::to_string(c.readings) + (c.readings == 1 ? " reading" : " readings") +
                                " over " + fixed(c.span_h, 1) + " h in the last day (a verdict needs " +
                                std::to_string(th.min_readings) + " over " + fixed(th.min_hours, 1) + " h)");
            continue;
        }
        Verdict v = Verdict::ok;
        const auto raise = [&](Verdict to, std::string why) {
            if (severity(to) < severity(v)) v = to;
            c.reasons.push_back(std::move(why));
        };
        const auto rise = [&](const std::optional<double>& pct, const char* against) {
            if (!pct || *pct < th.watch_pct) return;
            raise(*pct >= th.replace_pct ? Verdict::replace : Verdict::watch,
                  signed_fixed(*pct, 1) + " % over " + against);
        };
        if (!c.temperatures_differ) rise(c.vs_baseline_pct, "its baseline");
        rise(c.vs_string_pct, "the string median");
        if (c.float_deviation_v) {
            const double mv = std::round(*c.float_deviation_v * 1000.0);
            if (std::fabs(mv) > th.float_dev_mv) {
                raise(Verdict::watch, "floats " + fixed(std::fabs(mv), 0) + " mV " +
                                          (mv < 0 ? "below" : "above") + " the string mean");
            }
        }
        if (c.above_string_c && round1(*c.above_string_c) >= th.warm_c) {
            raise(Verdict::watch, degrees(round1(*c.above_string_c)) + " above the string's median cell");
        }
        if (c.temperature_rise_c && round1(*c.temperature_rise_c) >= th.warm_c) {
            raise(Verdict::watch, degrees(round1(*c.temperature_rise_c)) + " above ambient");
        }
        if (c.temperatures_differ) {
            c.reasons.push_back("not judged against its baseline: " + degrees(*c.baseline_temperature_c) +
                                " then, " + degrees(*c.temperature_c) + " now");
        }
        if (c.dropped_on) {
            const std::string day = date_text(*c.dropped_on);
            c.reasons.push_back("replaced or reconnected on " + day + "? its resistance fell " +
                                fixed(c.drop_pct, 0) + " % (say so with --replaced " +
                                std::to_string(c.cell) + "@" + day + ")");
        }
        c.verdict = v;
    }
    // Among equals, the cell whose float voltage strays furthest first.
    std::stable_sort(cells.begin(), cells.end(), [&](const CellHealth& a, const CellHealth& b) {
        if (a.verdict != b.verdict) return severity(a.verdict) < severity(b.verdict);
        if (worst(a) != worst(b)) return worst(a) > worst(b);
        const float da = a.float_deviation_v ? std::fabs(*a.float_deviation_v) : -1.0f;
        const float db = b.float_deviation_v ? std::fabs(*b.float_deviation_v) : -1.0f;
        if (da != db) return da > db;
        return a.cell < b.cell;
    });
}

}  // namespace balancer_history
