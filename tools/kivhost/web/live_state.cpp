#include "web/live_state.h"

#include <cstdlib>
#include <cstring>

#include "balancer/record.h"
#include "balancer/record_view.h"

namespace kivhost {

namespace {

template <class T>
void keep_last(std::deque<T>& list, T entry, std::size_t most) {
    list.push_back(std::move(entry));
    while (list.size() > most) list.pop_front();
}

// The value of `name=` in a form body, up to the next '&'.
std::string form_field(const std::string& body, const std::string& name) {
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t end = std::min(body.find('&', at), body.size());
        if (body.compare(at, name.size() + 1, name + "=") == 0) {
            return body.substr(at + name.size() + 1, end - at - name.size() - 1);
        }
        at = end + 1;
    }
    return {};
}

}  // namespace

const char* unanswered_reason_label(std::size_t index) {
    static const char* const kLabels[kUnansweredReasons] = {"no_answer", "exception", "bad_crc",
                                                            "other_slave", "malformed"};
    return index < kUnansweredReasons ? kLabels[index] : "other";
}

void SnapshotStore::publish(Snapshot snapshot) {
    const uint32_t id = snapshot->info.data_id;
    std::lock_guard<std::mutex> lock(mutex_);
    latest_[id] = std::move(snapshot);
}

std::vector<Snapshot> SnapshotStore::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Snapshot> out;
    out.reserve(latest_.size());
    for (const auto& entry : latest_) out.push_back(entry.second);
    return out;
}

LiveStateSink::LiveStateSink(SnapshotStore& store, DeviceInfo info,
                             std::set<std::string> limit_keys, WallClock wall_clock)
    : store_(store), limit_keys_(std::move(limit_keys)), wall_clock_(std::move(wall_clock)) {
    state_.info = std::move(info);
    state_.cells.resize(static_cast<std::size_t>(state_.info.pass.cells));
    publish();  // the page shows the device before its first round
}

void LiveStateSink::publish() { store_.publish(std::make_shared<const DeviceState>(state_)); }

void LiveStateSink::on_event(const Event& e) {
    if (std::holds_alternative<event::Request>(e.body)) {
        ++state_.requests;
    } else if (const auto* none = std::get_if<event::NoAnswer>(&e.body)) {
        // Outcome 0 is an answer; the reasons follow it in order.
        const auto reason = static_cast<std::size_t>(none->exchange.outcome) - 1;
        if (reason < kUnansweredReasons) ++state_.unanswered[reason];
    } else if (const auto* publish_event = std::get_if<event::Publish>(&e.body)) {
        record_ = publish_event->record;
    } else if (const auto* round = std::get_if<event::Round>(&e.body)) {
        take_round(*round);
        publish();
    } else if (const auto* check = std::get_if<event::CheckThresholdBool>(&e.body)) {
        // Checks follow the round's publication: a new id is shown at once.
        if (state_.alarm_ids.emplace(check->id, check->name).second) publish();
    } else if (const auto* check = std::get_if<event::CheckThreshold>(&e.body)) {
        if (limit_keys_.count(check->key) != 0 &&
            state_.alarm_ids.emplace(check->key, check->name).second) {
            publish();
        }
    } else if (const auto* alarm = std::get_if<event::Alarm>(&e.body)) {
        const AlarmChange& c = alarm->change;
        const auto now = wall_clock_();
        state_.alarm_ids.emplace(c.id, c.name);
        if (c.raised) {
            state_.active_alarms[c.id] = ActiveAlarm{c, now};
        } else {
            state_.active_alarms.erase(c.id);
        }
        keep_last(state_.alarm_changes, AlarmEntry{now, c}, kRecentAlarmChanges);
        publish();
    } else if (const auto* control = std::get_if<event::Control>(&e.body)) {
        keep_last(state_.controls,
                  ControlEntry{wall_clock_(), control->code, control->ret, control->result_length},
                  kRecentControls);
        publish();
    }
}

void LiveStateSink::take_round(const event::Round& round) {
    state_.has_round = true;
    state_.rounds = round.number;
    state_.round_time = wall_clock_();
    state_.round_ms = round.milliseconds;
    state_.skipped = round.skipped;
    state_.tc_asked = round.tc_asked;
    state_.tc_answered = round.tc_answered;
    if (record_.size() != static_cast<std::size_t>(kRecordSize)) return;  // not the balancer's

    OrvexBatteryBalancer160_Data_t record;
    std::memcpy(&record, record_.data(), sizeof record);
    state_.has_record = true;
    char time_text[record_view::kUpdateTimeTextMax];
    state_.update_time.assign(time_text, record_view::write_update_time(time_text, record.update_time));
    state_.group_volts = record_view::group_voltage_volts(record);
    state_.current_amperes = record_view::current_amps(record);
    state_.ambient1_celsius = record_view::ambient_temp1_degrees(record);
    state_.ambient2_celsius = record_view::ambient_temp2_degrees(record);
    const PassBounds& pass = state_.info.pass;
    for (int position = 0; position < pass.cells; ++position) {
        CellState& cell = state_.cells[static_cast<std::size_t>(position)];
        cell.volts = record_view::cell_voltage_volts(record, position);
        cell.temperature_celsius = record_view::dump_cell_temperature_degrees(record, position);
        cell.resistance_reading = record_view::cell_resistance(record, position);
        cell.answered = true;
    }
    for (const auto& s : round.skipped) {
        if (s.cell >= 1 && s.cell <= pass.cells) {
            state_.cells[static_cast<std::size_t>(s.cell - 1)].answered = false;
        }
    }
}

void LiveStateSink::on_report(ReportEntry report) {
    ++state_.reports;
    if (!report.ok()) ++state_.reports_failed;
    // The state a report announces holds whether or not it arrived.
    state_.play = std::atoi(form_field(report.body, "Play").c_str());
    state_.reference_volts = std::strtof(form_field(report.body, "His_DCV").c_str(), nullptr);
    keep_last(state_.recent_reports, std::move(report), kRecentReports);
    publish();
}

}  // namespace kivhost
