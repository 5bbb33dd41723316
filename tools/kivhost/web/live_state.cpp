/*
 * LiveStateSink folds one device's events into a DeviceState and, after each round, each newly
 * known alarm id, alarm change, control answer and discharge report, copies the whole state into a
 * const shared snapshot and hands it to SnapshotStore. The store keeps only the newest snapshot
 * per data id, under a mutex. A Publish event only stashes the raw record; the next Round event
 * decodes it through BalancerView, so a record shows only once its round ends. The alarm, control
 * and report histories are trimmed by keep_last to their newest entries. Readers get pointer
 * copies from all(), never the state being built.
 */
#include "web/live_state.h"

namespace kivhost {

namespace {

// Appends, then drops from the front until at most `most` remain: with most 5, a sixth entry
// pushes out the oldest.
template <class T>
void keep_last(std::deque<T>& list, T entry, std::size_t most) {
    list.push_back(std::move(entry));
    while (list.size() > most) list.pop_front();
}

}  // namespace

const char* unanswered_reason_label(std::size_t index) {
    // The order must match the unanswered counters, whose index is the outcome minus one (see
    // on_event).
    static const char* const kLabels[kUnansweredReasons] = {"no_answer", "exception", "bad_crc",
                                                            "other_slave", "malformed"};
    // An index past the table gets "other" rather than reading out of bounds.
    return index < kUnansweredReasons ? kLabels[index] : "other";
}

void SnapshotStore::publish(Snapshot snapshot) {
    // The id is read before the move below, which leaves `snapshot` empty. The snapshot must not
    // be null, since it is dereferenced here.
    const uint32_t id = snapshot->info.data_id;
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier snapshot of the same data id.
    latest_[id] = std::move(snapshot);
}

std::vector<Snapshot> SnapshotStore::all() const {
    // Only the shared pointers are copied under the lock, so a reader keeps its snapshots alive
    // after the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Snapshot> out;
    out.reserve(latest_.size());
    for (const auto& entry : latest_) out.push_back(entry.second);
    return out;
}

LiveStateSink::LiveStateSink(SnapshotStore& store, DeviceInfo info,
                             std::set<std::string> limit_keys, WallClock wall_clock)
    : store_(store),
      view_(info.pass),
      limit_keys_(std::move(limit_keys)),
      wall_clock_(std::move(wall_clock)) {
    state_.info = std::move(info);
    // One CellState per cell of the pass; take_round's indexes rely on this size.
    state_.cells.resize(static_cast<std::size_t>(state_.info.pass.cells));
    publish();  // the page shows the device before its first round
}

// Copies the whole state_, so later changes to state_ never reach a snapshot already published.
void LiveStateSink::publish() { store_.publish(std::make_shared<const DeviceState>(state_)); }

void LiveStateSink::on_event(const Event& e) {
    if (std::holds_alternative<event::Request>(e.body)) {
        ++state_.requests;
    } else if (const auto* none = std::get_if<event::NoAnswer>(&e.body)) {
        // Outcome 0 is an answer; the reasons follow it in order.
        const auto reason = static_cast<std::size_t>(none->exchange.outcome) - 1;
        // Outcome 1 gives index 0 ("no_answer"). Outcome 0 wraps to the largest size_t, fails this
        // test and is not counted.
        if (reason < kUnansweredReasons) ++state_.unanswered[reason];
    } else if (const auto* publish_event = std::get_if<event::Publish>(&e.body)) {
        // Only take_round reads these bytes, at the next Round.
        record_ = publish_event->record;
    } else if (const auto* round = std::get_if<event::Round>(&e.body)) {
        take_round(*round);
        publish();
    } else if (const auto* check = std::get_if<event::CheckThresholdBool>(&e.body)) {
        // Checks follow the round's publication: a new id is shown at once.
        if (state_.alarm_ids.emplace(check->id, check->name).second) publish();
    } else if (const auto* check = std::get_if<event::CheckThreshold>(&e.body)) {
        // Only keys that have limits are registered, and a key already known publishes nothing
        // more.
        if (limit_keys_.count(check->key) != 0 &&
            state_.alarm_ids.emplace(check->key, check->name).second) {
            publish();
        }
    } else if (const auto* alarm = std::get_if<event::Alarm>(&e.body)) {
        const AlarmChange& c = alarm->change;
        // One reading of the clock serves both the active alarm's start and the history entry.
        const auto now = wall_clock_();
        // Registers the id even if no check event named it before.
        state_.alarm_ids.emplace(c.id, c.name);
        if (c.raised) {
            // A raise of an alarm that is already active restarts its `since`.
            state_.active_alarms[c.id] = ActiveAlarm{c, now};
        } else {
            // Clearing an id that is not active changes nothing here, but it is still recorded and
            // published.
            state_.active_alarms.erase(c.id);
        }
        keep_last(state_.alarm_changes, AlarmEntry{now, c}, kRecentAlarmChanges);
        publish();
    } else if (const auto* control = std::get_if<event::Control>(&e.body)) {
        // Stamped with the wall clock when the answer is handled.
        keep_last(state_.controls,
                  ControlEntry{wall_clock_(), control->code, control->ret, control->result_length},
                  kRecentControls);
        publish();
    }
}

void LiveStateSink::take_round(const event::Round& round) {
    state_.has_round = true;
    state_.rounds = round.number;
    // Set on every round, even when the record below does not decode.
    state_.round_time = wall_clock_();
    state_.round_ms = round.milliseconds;
    state_.skipped = round.skipped;
    state_.tc_asked = round.tc_asked;
    state_.tc_answered = round.tc_answered;
    // Decodes the last Publish's bytes, which are empty before any Publish.
    auto record = view_.record_values(record_.data(), static_cast<int>(record_.size()));
    // The round's counters stay updated; the readings and cells keep their earlier values. The
    // caller still publishes.
    if (!record) return;  // not the balancer's

    state_.has_record = true;
    state_.update_time = std::move(record->update_time);
    state_.group_volts = record->group_volts;
    state_.current_amperes = record->current_amperes;
    state_.ambient1_celsius = record->ambient1_celsius;
    state_.ambient2_celsius = record->ambient2_celsius;
    const PassBounds& pass = state_.info.pass;
    // Bounded by both sizes, so a shorter record leaves the remaining cells as they were.
    for (std::size_t i = 0; i < state_.cells.size() && i < record->cells.size(); ++i) {
        // Assigns through the base class, so only the readings are overwritten and `answered` is
        // set just below.
        static_cast<CellValues&>(state_.cells[i]) = record->cells[i];
        state_.cells[i].answered = true;
    }
    for (const auto& s : round.skipped) {
        // Skipped cells are numbered from 1: cell 3 clears index 2. Numbers outside the pass are
        // ignored.
        if (s.cell >= 1 && s.cell <= pass.cells) {
            state_.cells[static_cast<std::size_t>(s.cell - 1)].answered = false;
        }
    }
}

void LiveStateSink::on_report(ReportEntry report) {
    // Every report is counted, and one without a completed transfer and a 2xx status is also
    // counted as failed.
    ++state_.reports;
    if (!report.ok()) ++state_.reports_failed;
    // The state a report announces holds whether or not it arrived.
    if (const auto reading = BalancerView::read_discharge_report(report.body)) {
        state_.play = reading->play;
        state_.discharging = reading->discharging;
        state_.reference_volts = reading->reference_volts;
    }
    // The body is read above before the report is moved into the history of the last 10.
    keep_last(state_.recent_reports, std::move(report), kRecentReports);
    publish();
}

}  // namespace kivhost
