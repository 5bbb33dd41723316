/*
 * Folds one device's events into a DeviceState on the device's thread and hands immutable copies
 * to a SnapshotStore, from which other threads copy pointers under its mutex. on_event passes each
 * event to take, which dispatches by kind to take_request, take_answer, take_round and
 * take_history. Each of these returns a Change grade. on_event publishes at once for kAtOnce, and
 * a coalesced change once kPublishEvery has passed since the last publication. asked_ and
 * asked_answered_ follow which module the requests address, so end_sequence can mark a module down
 * when its requests end unanswered. take_round decodes the record the last Publish event stored.
 */
#include "web/page/live_state.h"

#include <algorithm>
#include <utility>

#include "battery/battery_sample.h"
#include "web/page/cell_stats.h"
#include "web/page/device_status.h"

namespace kivhost {

namespace {

// Appends, then drops from the front until at most `most` entries remain, so the newest stays
// last; with kRecentControls of 5, a sixth control pushes out the oldest.
template <class T>
void keep_last(std::deque<T>& list, T entry, std::size_t most) {
    list.push_back(std::move(entry));
    while (list.size() > most) list.pop_front();
}

}  // namespace

const char* unanswered_reason_label(std::size_t index) {
    static const char* const kLabels[kUnansweredReasons] = {"no_answer", "exception", "bad_crc",
                                                            "other_slave", "malformed"};
    // The index follows kUnansweredReasons order; any index past the table gives "other" instead
    // of reading beyond it.
    return index < kUnansweredReasons ? kLabels[index] : "other";
}

void SnapshotStore::publish(Snapshot snapshot) {
    // The id is read before the snapshot is moved from, so the snapshot must not be null; one
    // entry is kept per data id, and a later one of the same id replaces it.
    const uint32_t id = snapshot->info.data_id;
    Snapshot replaced;  // freed after the lock, if no reader holds it
    // `replaced` is declared before the guard, so it is destroyed after the guard unlocks: freeing
    // an old DeviceState here happens only once the mutex is released.
    std::lock_guard<std::mutex> lock(mutex_);
    replaced = std::exchange(latest_[id], std::move(snapshot));
}

std::vector<Snapshot> SnapshotStore::all() const {
    // Only shared pointers are copied under the lock; callers read the snapshots afterwards
    // without it, and the map yields them by ascending data id.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Snapshot> out;
    out.reserve(latest_.size());
    for (const auto& entry : latest_) out.push_back(entry.second);
    return out;
}

LiveStateSink::LiveStateSink(SnapshotStore& store, DeviceInfo info,
                             std::set<std::string> limit_keys, Clocks clocks)
    : store_(store),
      view_(info.pass),
      limit_keys_(std::move(limit_keys)),
      clocks_(std::move(clocks)),
      estimator_(info.battery) {
    const TimePoint now = clocks_();
    state_.info = std::move(info);
    state_.started = now;
    state_.line.since = now;
    state_.cells.resize(static_cast<std::size_t>(state_.info.pass.cells));
    state_.trend = std::make_shared<const Trend>(state_.info.trend_window);
    publish(now);  // the page shows the device before its first round
}

void LiveStateSink::publish(TimePoint now) {
    // Copies the whole state_; the trend goes along as a shared pointer, so a snapshot copies the
    // cells, deques and maps but not the trend ring.
    store_.publish(std::make_shared<const DeviceState>(state_));
    last_publish_ = now;
    pending_ = false;
    ++publications_;
}

void LiveStateSink::on_event(const Event& e) {
    const TimePoint now = clocks_();
    Change change = take(e, now);
    // Polled on every event when the device has an events file; a changed count is shown at once,
    // whatever the event was.
    if (state_.info.event_write_errors) {
        const uint64_t errors = state_.info.event_write_errors();
        if (errors != state_.event_write_errors) {
            state_.event_write_errors = errors;
            change = Change::kAtOnce;
        }
    }
    // Example: published at t=0, an answer at 100 ms sets pending_ and waits; any event at 260 ms,
    // even one that changed nothing, publishes it, since 260 ms is at least 250 ms.
    if (change == Change::kNone && !pending_) return;
    if (change != Change::kNone) pending_ = true;
    const bool due = now.since(last_publish_) >= kPublishEvery;
    if (change == Change::kAtOnce || due) publish(now);
}

// Maps a slave address to the liveness it updates: a cell's slot (cell_number 1 is slot 0), the
// current/temperature module, or nullptr for any other slave; pass.tc 0 means no such module.
ModuleLiveness* LiveStateSink::module_of(int slave) {
    const PassBounds& pass = state_.info.pass;
    if (pass.is_cell(slave)) return &state_.cells[static_cast<std::size_t>(pass.cell_number(slave) - 1)].live;
    if (pass.tc != 0 && slave == pass.tc) return &state_.tc;
    return nullptr;
}

LiveStateSink::Change LiveStateSink::end_sequence() {
    // Clears asked_ in every case; only a module whose latest request went unanswered and that is
    // not already down is set down, including one whose up was still unset.
    ModuleLiveness* m = asked_;
    const bool skipped = m != nullptr && !asked_answered_;
    asked_ = nullptr;
    if (!skipped || m->up == false) return Change::kNone;
    m->up = false;
    return Change::kAtOnce;
}

LiveStateSink::Change LiveStateSink::take_request(const ModbusRequest& r, TimePoint now) {
    // Every request is counted; the run's first request is shown at once because the stale rule's
    // clock starts with it.
    Change change = Change::kCoalesced;
    ++state_.requests;
    if (!state_.first_request) {
        state_.first_request = now;  // the stale rule's clock starts
        change = Change::kAtOnce;
    }
    // Only the first request after an answer or a line_up starts the silence; later requests leave
    // it in place.
    if (!state_.silent_since) state_.silent_since = now;
    ModuleLiveness* m = module_of(r.slave);
    // A request to another module ends the previous one's requests: if the
    // last of them went unanswered, the device has skipped it.
    if (asked_ != m && end_sequence() == Change::kAtOnce) change = Change::kAtOnce;
    // A repeat to the same module keeps asked_ and only resets asked_answered_, so a retry that is
    // answered leaves the module up.
    asked_ = m;
    asked_answered_ = false;
    return change;
}

LiveStateSink::Change LiveStateSink::take_answer(const ModbusRequest& r, TimePoint now) {
    Change change = Change::kCoalesced;
    // With silent_after 30 s: silence since t=0 and an answer at t=31 s stamps recovered and
    // publishes at once; an answer at t=5 s only ends the silence.
    state_.last_answer = now;
    if (state_.silent_since && now.since(*state_.silent_since) >= state_.info.silent_after) {
        state_.recovered = now;  // the no-answer state ends here
        change = Change::kAtOnce;
    }
    state_.silent_since.reset();
    if (ModuleLiveness* m = module_of(r.slave)) {
        if (m->up != true) change = Change::kAtOnce;
        m->up = true;
        m->last_answer = now.wall;
        m->unanswered_in_row = 0;
    }
    // The sequence counts as answered only when the answer comes from the module asked last, so
    // end_sequence will not mark that module down.
    if (module_of(r.slave) == asked_) asked_answered_ = true;
    return change;
}

LiveStateSink::Change LiveStateSink::take(const Event& e, TimePoint now) {
    if (const auto* request = std::get_if<event::Request>(&e.body)) {
        return take_request(request->request, now);
    }
    if (const auto* answer = std::get_if<event::Answer>(&e.body)) {
        return take_answer(answer->request, now);
    }
    if (const auto* none = std::get_if<event::NoAnswer>(&e.body)) {
        // Outcome 0 is an answer; the reasons follow it in order.
        const auto reason = static_cast<std::size_t>(none->exchange.outcome) - 1;
        // An outcome of 0 wraps to the largest size_t after the subtraction and fails this check,
        // so it is never counted; an outcome of 3 lands at index 2, labelled "bad_crc".
        if (reason < kUnansweredReasons) ++state_.unanswered[reason];
        if (ModuleLiveness* m = module_of(none->request.slave)) ++m->unanswered_in_row;
        return Change::kCoalesced;
    }
    if (const auto* publish_event = std::get_if<event::Publish>(&e.body)) {
        // Only stored here: take_round decodes it when the round ends.
        record_ = publish_event->record;
        return Change::kNone;
    }
    if (const auto* round = std::get_if<event::Round>(&e.body)) return take_round(*round, now);
    if (const auto* down = std::get_if<event::LineDown>(&e.body)) {
        LineState& line = state_.line;
        // `since` moves only on a change from up to down; a further line_down keeps it and
        // refreshes the reason and retry times.
        if (line.up) line.since = now;
        line.up = false;
        line.reason = down->reason;
        line.retry_in = down->retry_in;
        line.next_attempt = now + down->retry_in;
        state_.silent_since.reset();  // the modules' silence is not theirs while the line is down
        return Change::kAtOnce;
    }
    if (const auto* step = std::get_if<event::ClockStep>(&e.body)) {
        state_.clock_step = ClockStepSeen{step->step, now};
        ++state_.clock_steps;
        return Change::kAtOnce;
    }
    if (const auto* guard = std::get_if<event::PortGuardReplaced>(&e.body)) {
        state_.port_guard = GuardReplacedSeen{guard->guard, now};
        ++state_.port_guard_deaths;
        return Change::kAtOnce;
    }
    if (std::holds_alternative<event::LineUp>(e.body)) {
        state_.line = LineState{true, now, "", std::nullopt, std::nullopt};
        state_.recovered = now;
        state_.silent_since.reset();
        return Change::kAtOnce;
    }
    if (const Change history = take_history(e, now); history != Change::kNone) return history;
    // emplace reports true only for an id not yet known, so only a check's first sight of an id
    // forces a publication.
    if (const auto* check = std::get_if<event::CheckThresholdBool>(&e.body)) {
        // Checks follow the round's publication: a new id is shown at once.
        return state_.alarm_ids.emplace(check->id, check->name).second ? Change::kAtOnce
                                                                       : Change::kNone;
    }
    if (const auto* check = std::get_if<event::CheckThreshold>(&e.body)) {
        // A threshold key without a configured limit is never added; a known one is added once.
        const bool known = limit_keys_.count(check->key) != 0 &&
                           state_.alarm_ids.emplace(check->key, check->name).second;
        return known ? Change::kAtOnce : Change::kNone;
    }
    if (const auto* alarm = std::get_if<event::Alarm>(&e.body)) {
        const AlarmChange& c = alarm->change;
        // An alarm registers its id even without an earlier check; a repeated raise overwrites its
        // entry and since, and a clear of an inactive id erases nothing.
        state_.alarm_ids.emplace(c.id, c.name);
        if (c.raised) {
            state_.active_alarms[c.id] = ActiveAlarm{c, now.wall};
        } else {
            state_.active_alarms.erase(c.id);
        }
        keep_last(state_.alarm_changes, AlarmEntry{now.wall, c}, kRecentAlarmChanges);
        return Change::kAtOnce;
    }
    if (const auto* control = std::get_if<event::Control>(&e.body)) {
        keep_last(state_.controls,
                  ControlEntry{now.wall, control->code, control->ret, control->result_length},
                  kRecentControls);
        return Change::kAtOnce;
    }
    return Change::kNone;
}

LiveStateSink::Change LiveStateSink::take_round(const event::Round& round, TimePoint now) {
    // Its result is not needed: a round is shown at once in any case.
    end_sequence();  // the round's last module was skipped if it went unanswered
    // A record after more than the stale rule's wait ends the stale state.
    const std::optional<TimePoint> counted_from =
        state_.has_round ? std::optional<TimePoint>(state_.round_time) : state_.first_request;
    // Example: with kStaleRounds times the expected round time at 6 s, a record 7 s after the
    // previous one stamps recovered; before any record the first request is the reference, and
    // with neither nothing is checked.
    if (counted_from && now.since(*counted_from) > kStaleRounds * expected_round_time(state_)) {
        state_.recovered = now;
    }

    state_.has_round = true;
    state_.rounds = round.number;
    state_.round_time = now;
    if (!state_.first_record) state_.first_record = now;
    state_.round_ms = round.milliseconds;
    state_.skipped = round.skipped;
    state_.tc_asked = round.tc_asked;
    state_.tc_answered = round.tc_answered;
    // The slot holds the round time without line-down time, floored at 0, plus the interval: a
    // 1500 ms round with 400 ms down and a 1000 ms interval stores 2100.
    state_.recent_rounds_ms[state_.recent_rounds_next] =
        std::max(0L, round.milliseconds - round.line_down_ms) + state_.info.interval_ms;
    state_.recent_rounds_next = (state_.recent_rounds_next + 1) % kRoundsForMedian;
    state_.recent_rounds_count = std::min(state_.recent_rounds_count + 1, kRoundsForMedian);

    // record_ is empty before any Publish; when it does not decode, the round's counters still go
    // out and the readings stay as they were.
    auto record = view_.record_values(record_.data(), static_cast<int>(record_.size()));
    if (!record) return Change::kAtOnce;  // not the balancer's

    state_.has_record = true;
    state_.update_time = std::move(record->update_time);
    state_.group_volts = record->group_volts;
    state_.current_amperes = record->current_amperes;
    state_.ambient1_celsius = record->ambient1_celsius;
    state_.ambient2_celsius = record->ambient2_celsius;
    // Copies as many cells as both the pass and the record hold; assigning the CellValues base
    // leaves each cell's live state untouched.
    for (std::size_t i = 0; i < state_.cells.size() && i < record->cells.size(); ++i) {
        CellState& cell = state_.cells[i];
        static_cast<CellValues&>(cell) = record->cells[i];
        cell.live.in_record = cell.live.last_answer.has_value();
    }
    state_.tc.in_record = state_.tc.last_answer.has_value();
    state_.battery.estimate = estimator_.add(battery_sample(state_, now));
    state_.battery.as_of = now;

    TrendSample sample;
    sample.group_v = state_.group_volts;
    const CellStats stats = cell_stats(state_);
    if (stats.count > 0) {
        sample.lowest_v = stats.min_volts;
        sample.highest_v = stats.max_volts;
    }
    if (state_.info.pass.tc != 0 && state_.tc.reading_now()) sample.current_a = state_.current_amperes;
    sample.discharging = state_.discharging;
    // A new copy rather than a change in place: snapshots already published keep pointing at their
    // old, unchanged Trend.
    auto trend = std::make_shared<Trend>(*state_.trend);
    // Bucketed on the monotonic clock: a step of the wall clock neither
    // stops the trend nor leaves a gap in it.
    trend->add(std::chrono::duration_cast<std::chrono::milliseconds>(now.mono.time_since_epoch()).count(),
               sample);
    state_.trend = std::move(trend);
    return Change::kAtOnce;
}

LiveStateSink::Change LiveStateSink::take_history(const Event& e, TimePoint now) {
    HistoryState& h = state_.history;
    if (const auto* stored = std::get_if<event::History>(&e.body)) {
        if (stored->path.empty()) return Change::kNone;  // no history kept: nothing written
        h.last_write = now.wall;
        ++h.pending;
        // A write after failures ends the failing run and is shown at once; an ordinary write is
        // coalesced.
        return std::exchange(h.failing, false) ? Change::kAtOnce : Change::kCoalesced;
    }
    if (std::holds_alternative<event::HistoryStored>(e.body)) {
        h.pending = 0;
        h.last_stored = now.wall;
        return Change::kCoalesced;
    }
    if (const auto* retention = std::get_if<event::HistoryRetention>(&e.body)) {
        if (retention->holding && !h.retention_holding) h.retention_since = now.wall;
        h.retention_holding = retention->holding;
        h.retention_reason = retention->reason;
        return Change::kAtOnce;
    }
    if (const auto* error = std::get_if<event::HistoryError>(&e.body)) {
        // A failed sync also loses every pending record, so pending drops to 0; failing_since
        // keeps the first failure of a run.
        h.write_errors += static_cast<uint64_t>(error->records);
        if (error->sync) h.pending = 0;
        if (!h.failing) h.failing_since = now.wall;
        h.failing = true;
        h.path = error->path;
        h.reason = error->reason;
        return Change::kAtOnce;
    }
    return Change::kNone;
}

// Reports skip the Change grading: each is counted, kept among the last kRecentReports, and
// published at once.
void LiveStateSink::on_report(ReportEntry report) {
    ++state_.reports;
    if (!report.ok()) ++state_.reports_failed;
    // The state a report announces holds whether or not it arrived.
    if (const auto reading = BalancerView::read_discharge_report(report.body)) {
        state_.play = reading->play;
        state_.discharging = reading->discharging;
        state_.reference_volts = reading->reference_volts;
    }
    keep_last(state_.recent_reports, std::move(report), kRecentReports);
    publish(clocks_());
}

}  // namespace kivhost
