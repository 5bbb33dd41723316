/*
 * Replays the battery estimator over every stored record in order. It records which record indexes
 * were on float, and which were on float or still unknown. It also keeps when the last discharge
 * began and the estimator's final estimate. Records with no time or no answered group voltage are
 * skipped, but they still count toward the index, so spans are always in set indexes.
 * full_again_text then turns that final estimate and the hold time into a sentence.
 */
#include "float_state.h"

#include "balancer/record_view.h"
#include "discharges.h"
#include "history_table.h"
#include "text_format.h"

namespace balancer_history {

bool find_float_spans(const HistorySet& set, const Timeline& timeline,
                      const battery_estimator::Settings& settings, FloatSpans& out, std::string& error) {
    using battery_estimator::State;
    battery_estimator::Estimator estimator(settings);
    out.full_hold_s = settings.full_hold_s;
    AnsweredGroup answered(settings.cells);
    TimelineCursor cursor(timeline);
    battery_estimator::Sample sample;
    sample.cell_mv.resize(static_cast<std::size_t>(settings.cells));
    // The span each list has open, from that index; -1: none.
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::uint64_t open = kNone, rest_open = kNone;
    // Opens a span at the first index where `in` holds and closes it at the index before the first
    // where it no longer holds: on float at 5, 6, 7 and not at 8 gives [5, 7].
    const auto track = [&](bool in, std::uint64_t& from, std::uint64_t at,
                           std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans) {
        if (in && from == kNone) from = at;
        if (!in && from != kNone) {
            spans.emplace_back(from, at - 1);
            from = kNone;
        }
    };
    State before = State::unknown;
    std::uint64_t index = 0;
    RecordStream stream(set);
    // The index advances in the loop's increment step, so skipped records count too; a skipped
    // record between two float records stays inside the span.
    for (const OrvexBatteryBalancer160_Data_t* record = stream.next(); record; record = stream.next(), ++index) {
        const std::optional<std::int64_t> t = record_time(*record);
        if (!t) continue;
        const std::optional<float> group = answered.group_v(*record);
        if (!group) continue;
        // Both times are seconds scaled to milliseconds: t_ms from the timeline's effective time
        // for this index, wall_ms from the record's own time.
        sample.t_ms = cursor.effective(index, *t) * 1000;
        sample.wall_ms = *t * 1000;
        for (int i = 0; i < settings.cells; ++i) sample.cell_mv[static_cast<std::size_t>(i)] = record->cell_voltage[i];
        sample.current_a = record_current_a(*record, settings.current_signed);
        sample.group_v = *group;
        const State now = estimator.add(sample).state;
        // Set only on the step into discharging, so it ends as the start time of the latest
        // discharge.
        if (now == State::discharging && before != State::discharging) out.last_discharge = *t;
        track(now == State::on_float, open, index, out.spans);
        track(now == State::on_float || now == State::unknown, rest_open, index, out.rest);
        before = now;
    }
    // Returns before closing any open span, so `out` is left partly filled.
    if (!stream.error().empty()) {
        error = stream.error();
        return false;
    }
    if (open != kNone) out.spans.emplace_back(open, index);
    if (rest_open != kNone) out.rest.emplace_back(rest_open, index);
    out.final = estimator.estimate();
    return true;
}

// The hold is shown in hours to one decimal, so 7200 s reads "2.0 h at float"; the final state
// picks the sentence.
std::string full_again_text(const FloatSpans& spans) {
    const std::string hold = fixed(static_cast<double>(spans.full_hold_s) / 3600.0, 1) + " h at float";
    const battery_estimator::Estimate& e = spans.final;
    if (e.state == battery_estimator::State::discharging) return "full again after its recharge and about " + hold;
    // All put back: what is left is the current settling at float.
    if (e.state == battery_estimator::State::recharging && e.recharged_pct && *e.recharged_pct >= 99.5) {
        return "full again after about " + hold + " once the charge current settles (" +
               fixed(*e.recharged_pct, 0) + " % put back)";
    }
    if (e.state == battery_estimator::State::recharging) {
        return "full again after the rest of its recharge" +
               (e.recharged_pct ? " (" + fixed(*e.recharged_pct, 0) + " % put back)" : std::string()) +
               " and about " + hold;
    }
    // Float, unknown and any other state need only the hold.
    return "full again after about " + hold;
}

}  // namespace balancer_history
