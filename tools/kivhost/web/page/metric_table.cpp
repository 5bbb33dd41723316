/*
 * Holds the table that /metrics is drawn from. Each family gives a name, a type, label names, help
 * text and a sampler that adds its samples for one device's snapshot at a given time; build_info's
 * sampler takes no device. Samplers add nothing where there is no reading, so a silent cell, a
 * current/temperature module without a current reading, or an unknown battery state leaves the
 * metric out rather than showing zero. Wall times go out through unix_seconds, and ages through
 * the Instants' since. metric_families hands out the one static table.
 */
#include "web/page/metric_table.h"

#include "kiv_version.h"
#include "web/page/device_status.h"

namespace kivhost {

namespace {

using std::chrono::system_clock;
using Point = Instant;

// Truncates to whole milliseconds before dividing: a time 1.2345678 s after the epoch gives 1.234.
UnixSeconds unix_seconds(system_clock::time_point t) {
    // Whole milliseconds, as /api/state gives them.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    return UnixSeconds{static_cast<double>(ms.count()) / 1000.0};
}

// A reading of every cell whose reading is current: a cell silent now has no
// sample, never a zero or its last value.
template <float CellValues::*reading>
void cell_samples(const DeviceState& s, Point, Samples& out) {
    // Nothing before the first record; after it, each cell is labelled by its position from 1
    // (slot 2 gives label 3), and only while reading_now holds.
    if (!s.has_record) return;
    for (std::size_t i = 0; i < s.cells.size(); ++i) {
        if (s.cells[i].live.reading_now()) out.add({i + 1}, s.cells[i].*reading);
    }
}

// Current only with a record, a configured module, and a module that has answered before the
// record and is up now.
bool has_tc_readings(const DeviceState& s) {
    return s.has_record && s.info.pass.tc != 0 && s.tc.reading_now();
}

// The estimate after the last record, if any: it holds while records stop
// coming (the device's state says so), and its state is known.
const battery_estimator::Estimate* known_battery(const DeviceState& s) {
    const auto& e = s.battery.estimate;
    // Null both before the first estimate and when its state is unknown, so the battery state
    // gauges are absent in both cases.
    return e && e->state != battery_estimator::State::unknown ? &*e : nullptr;
}

template <battery_estimator::State state>
void battery_state_samples(const DeviceState& s, Point, Samples& out) {
    // 1 when the known state equals this family's state, else 0; of on_battery and recharging, at
    // most one is 1.
    if (const auto* e = known_battery(s)) out.add(e->state == state ? 1 : 0);
}

// The first entry leaves the per-device sampler null and gives one without a device, so its single
// sample carries the version as its label.
const std::vector<MetricFamily> kFamilies = {
    {"kivhost_build_info", MetricType::kGauge, {"version"},
     "Always 1; the runner's version in its label.", nullptr,
     [](Samples& out) { out.add({KIV_VERSION}, 1); }},
    {"kivhost_line_up", MetricType::kGauge, {},
     "1 while the device's serial line is open, 0 after a line_down until its line_up.",
     [](const DeviceState& s, Point, Samples& out) { out.add(s.line.up ? 1 : 0); }},
    {"kivhost_device_state", MetricType::kGauge, {"state"},
     "1 for the device's state now (starting, polling, line_down, no_answers, stale), 0 for the "
     "others.",
     [](const DeviceState& s, Point now, Samples& out) {
         // Judged at the reader's time now; every condition in kConditions gets a sample, 1 only
         // for the one equal to the current state.
         const Condition current = device_status(s, now).state;
         for (Condition c : kConditions) out.add({condition_name(c)}, c == current ? 1 : 0);
     }},
    {"kivhost_last_record_timestamp_seconds", MetricType::kGauge, {},
     "Unix time the device last published a record; absent before its first.",
     [](const DeviceState& s, Point, Samples& out) {
         if (s.has_round) out.add(unix_seconds(s.round_time.wall));
     }},
    {"kivhost_last_answer_timestamp_seconds", MetricType::kGauge, {},
     "Unix time any module of the device last answered; absent before the first answer.",
     [](const DeviceState& s, Point, Samples& out) {
         if (s.last_answer) out.add(unix_seconds(s.last_answer->wall));
     }},
    {"kivhost_record_age_seconds", MetricType::kGauge, {},
     "Seconds since the device last published a record.",
     [](const DeviceState& s, Point now, Samples& out) {
         // Measured by since on the Instants, so a step of the wall clock does not change the age.
         if (s.has_round) out.add(std::chrono::duration<double>(now.since(s.round_time)).count());
     }},
    {"kivhost_cell_up", MetricType::kGauge, {"cell"},
     "1 if the cell module answered its latest requests, 0 once they ended unanswered; absent "
     "for a cell not asked yet.",
     [](const DeviceState& s, Point, Samples& out) {
         for (std::size_t i = 0; i < s.cells.size(); ++i) {
             // An unset up means never asked, so that cell is left out; otherwise 1 or 0.
             if (s.cells[i].live.up) out.add({i + 1}, *s.cells[i].live.up ? 1 : 0);
         }
     }},
    {"kivhost_cell_last_answer_timestamp_seconds", MetricType::kGauge, {"cell"},
     "Unix time the cell module last answered; absent for one that never has.",
     [](const DeviceState& s, Point, Samples& out) {
         for (std::size_t i = 0; i < s.cells.size(); ++i) {
             if (s.cells[i].live.last_answer) {
                 out.add({i + 1}, unix_seconds(*s.cells[i].live.last_answer));
             }
         }
     }},
    {"kivhost_tc_up", MetricType::kGauge, {},
     "1 if the current/temperature module answered its latest requests, 0 once they ended "
     "unanswered; absent without the module or before it is asked.",
     [](const DeviceState& s, Point, Samples& out) {
         // The pass.tc check leaves the gauge out without the module, though state_.tc is always
         // present in the state.
         if (s.info.pass.tc != 0 && s.tc.up) out.add(*s.tc.up ? 1 : 0);
     }},
    {"kivhost_tc_last_answer_timestamp_seconds", MetricType::kGauge, {},
     "Unix time the current/temperature module last answered; absent if it never has.",
     [](const DeviceState& s, Point, Samples& out) {
         if (s.info.pass.tc != 0 && s.tc.last_answer) out.add(unix_seconds(*s.tc.last_answer));
     }},
    {"kivhost_cell_voltage_volts", MetricType::kGauge, {"cell"},
     "Cell voltage of the last record; absent while the cell module is silent.",
     cell_samples<&CellValues::volts>},
    {"kivhost_cell_temperature_celsius", MetricType::kGauge, {"cell"},
     "Cell temperature as the value dump reads it (bit 15 sign, bits 0-14 tenths of a degree); "
     "absent while the cell module is silent.",
     cell_samples<&CellValues::temperature_celsius>},
    {"kivhost_cell_internal_resistance", MetricType::kGauge, {"cell"},
     "Cell internal resistance as the device shows it: the raw value / 1000. The modules do not "
     "state its unit. Absent while the cell module is silent.",
     cell_samples<&CellValues::resistance_reading>},
    {"kivhost_cell_internal_resistance_baseline", MetricType::kGauge, {"cell"},
     "The cell's internal resistance in its commissioning baseline (--baseline), on the scale "
     "of kivhost_cell_internal_resistance; absent without a baseline or a figure for the cell.",
     [](const DeviceState& s, Point, Samples& out) {
         // Labels follow the baseline's positions, cell 1 first; an empty optional skips that
         // cell.
         const auto& baseline = s.info.baseline_resistance;
         for (std::size_t i = 0; i < baseline.size(); ++i) {
             if (baseline[i]) out.add({i + 1}, *baseline[i]);
         }
     }},
    {"kivhost_group_voltage_volts", MetricType::kGauge, {},
     "Group voltage of the last record (sum of the cell voltages).",
     [](const DeviceState& s, Point, Samples& out) {
         if (s.has_record) out.add(s.group_volts);
     }},
    {"kivhost_current_amperes", MetricType::kGauge, {},
     "Current from the current/temperature module, as the record holds it (unsigned); absent "
     "while the module is silent or has never answered.",
     [](const DeviceState& s, Point, Samples& out) {
         if (has_tc_readings(s)) out.add(s.current_amperes);
     }},
    {"kivhost_ambient_temperature_celsius", MetricType::kGauge, {"sensor"},
     "Ambient temperatures from the current/temperature module; absent likewise.",
     [](const DeviceState& s, Point, Samples& out) {
         // Both ambient sensors go out together, labelled 1 and 2, or neither does.
         if (!has_tc_readings(s)) return;
         out.add({"1"}, s.ambient1_celsius);
         out.add({"2"}, s.ambient2_celsius);
     }},
    {"kivhost_round_duration_seconds", MetricType::kGauge, {},
     "Duration of the last round, from its first read on the line to the publication of its "
     "record.",
     [](const DeviceState& s, Point, Samples& out) {
         // round_ms is whole milliseconds: 1500 gives 1.5.
         if (s.has_round) out.add(s.round_ms / 1000.0);
     }},
    {"kivhost_rounds_total", MetricType::kCounter, {}, "Rounds completed (records published).",
     [](const DeviceState& s, Point, Samples& out) { out.add(s.rounds); }},
    {"kivhost_requests_total", MetricType::kCounter, {}, "Requests put on the line.",
     [](const DeviceState& s, Point, Samples& out) { out.add(s.requests); }},
    {"kivhost_unanswered_requests_total", MetricType::kCounter, {"reason"},
     "Requests that went unanswered, by reason.",
     [](const DeviceState& s, Point, Samples& out) {
         for (std::size_t i = 0; i < kUnansweredReasons; ++i) {
             // Every reason gets a sample, zeros included, labelled in table order.
             out.add({unanswered_reason_label(i)}, s.unanswered[i]);
         }
     }},
    {"kivhost_skipped_modules", MetricType::kGauge, {},
     "Modules asked in the last round that never answered (cells and the current/temperature "
     "module).",
     [](const DeviceState& s, Point, Samples& out) {
         if (!s.has_round) return;
         // The current/temperature module counts once when asked and silent: two skipped cells
         // plus a silent module give 3.
         const std::size_t tc_silent = s.tc_asked && !s.tc_answered ? 1 : 0;
         out.add(s.skipped.size() + tc_silent);
     }},
    {"kivhost_alarm_info", MetricType::kGauge, {"id", "name"},
     "Always 1: the name of every alarm id the device has checked.",
     [](const DeviceState& s, Point, Samples& out) {
         for (const auto& [alarm, name] : s.alarm_ids) out.add({alarm, name}, 1);
     }},
    {"kivhost_alarm_active", MetricType::kGauge, {"id"},
     "1 while the alarm is raised, else 0; every alarm id the device has checked (names in "
     "kivhost_alarm_info).",
     [](const DeviceState& s, Point, Samples& out) {
         // Iterates the known ids, not the active ones, so each id gets a 0 or 1; take registers
         // an alarm's id before storing it as active, so no active id is missed.
         for (const auto& entry : s.alarm_ids) {
             out.add({entry.first}, s.active_alarms.count(entry.first) != 0 ? 1 : 0);
         }
     }},
    {"kivhost_discharge_in_progress", MetricType::kGauge, {},
     "1 while a discharge is in progress, as the device's last discharge report said.",
     [](const DeviceState& s, Point, Samples& out) { out.add(s.discharging ? 1 : 0); }},
    {"kivhost_discharge_reports_total", MetricType::kCounter, {},
     "Discharge reports the device posted.",
     [](const DeviceState& s, Point, Samples& out) { out.add(s.reports); }},
    {"kivhost_discharge_reports_failed_total", MetricType::kCounter, {},
     "Discharge reports that did not get a 2xx answer.",
     [](const DeviceState& s, Point, Samples& out) { out.add(s.reports_failed); }},
    {"kivhost_battery_on_battery", MetricType::kGauge, {},
     "1 while the battery string discharges (on battery), else 0; absent while its state is "
     "unknown.",
     battery_state_samples<battery_estimator::State::discharging>},
    {"kivhost_battery_low", MetricType::kGauge, {},
     "1 while on battery with less than --runtime-low-s to the end voltage, else 0; absent "
     "while the state is unknown.",
     [](const DeviceState& s, Point, Samples& out) {
         if (const auto* e = known_battery(s)) out.add(e->low ? 1 : 0);
     }},
    {"kivhost_battery_recharging", MetricType::kGauge, {},
     "1 while the string recharges after a discharge, else 0; absent while the state is "
     "unknown.",
     battery_state_samples<battery_estimator::State::recharging>},
    {"kivhost_battery_charge_ratio", MetricType::kGauge, {},
     "State of charge, 0 to 1; absent when it is not known (no current module, no rating).",
     [](const DeviceState& s, Point, Samples& out) {
         const auto& e = s.battery.estimate;
         // charge_pct is a percentage: 80 gives 0.8.
         if (e && e->charge_pct) out.add(*e->charge_pct / 100.0);
     }},
    {"kivhost_battery_runtime_seconds", MetricType::kGauge, {},
     "Seconds to the string's end voltage at the present current; absent when not known.",
     [](const DeviceState& s, Point, Samples& out) {
         const auto& e = s.battery.estimate;
         if (e && e->runtime_s) out.add(*e->runtime_s);
     }},
    {"kivhost_battery_first_cell_runtime_seconds", MetricType::kGauge, {"cell"},
     "Seconds until the first cell reaches the end voltage, the cell in its label; absent when "
     "not known.",
     [](const DeviceState& s, Point, Samples& out) {
         const auto& e = s.battery.estimate;
         // Needs both the cell and its runtime; the cell number becomes the label.
         if (e && e->first_cell && e->first_cell_runtime_s) {
             out.add({*e->first_cell}, *e->first_cell_runtime_s);
         }
     }},
    {"kivhost_battery_state_since_timestamp_seconds", MetricType::kGauge, {},
     "Unix time the string's present battery state began; absent when not known.",
     [](const DeviceState& s, Point now, Samples& out) {
         const BatteryView& b = s.battery;
         // since_ms is taken as milliseconds since the system clock's epoch.
         if (!b.estimate || !b.estimate->since_ms) return;
         // Where it falls on the wall clock as it reads now, as /api/state gives it.
         const auto stamped = system_clock::time_point(std::chrono::milliseconds(*b.estimate->since_ms));
         // Shifts the stamp by the difference between now.wall_of(as_of) and the wall reading
         // stored at as_of: an offset of +60 s moves the stamp 60 s later.
         out.add(unix_seconds(stamped + (now.wall_of(b.as_of) - b.as_of.wall)));
     }},
    {"kivhost_history_write_errors_total", MetricType::kCounter, {},
     "Records the device stored that the history file did not take (each one lost).",
     [](const DeviceState& s, Point, Samples& out) { out.add(s.history.write_errors); }},
    {"kivhost_history_last_write_timestamp_seconds", MetricType::kGauge, {},
     "Unix time a record was last written whole to the history file; absent before the first "
     "and when the run keeps no history.",
     [](const DeviceState& s, Point, Samples& out) {
         // Set only by a History event with a path, so a run that keeps no history leaves this
         // absent.
         if (s.history.last_write) out.add(unix_seconds(*s.history.last_write));
     }},
    {"kivhost_history_pending_records", MetricType::kGauge, {},
     "Records written to the history file and not yet on the disk (fdatasync); a failed sync "
     "loses them all.",
     [](const DeviceState& s, Point, Samples& out) { out.add(s.history.pending); }},
    {"kivhost_history_last_stored_timestamp_seconds", MetricType::kGauge, {},
     "Unix time the history file's records were last put on the disk; absent before the first.",
     [](const DeviceState& s, Point, Samples& out) {
         if (s.history.last_stored) out.add(unix_seconds(*s.history.last_stored));
     }},
    {"kivhost_events_write_errors_total", MetricType::kCounter, {},
     "Events of the device that the --events file did not take (each one lost).",
     [](const DeviceState& s, Point, Samples& out) { out.add(s.event_write_errors); }},
    {"kivhost_port_guard_deaths_total", MetricType::kCounter, {},
     "Times the guard of the device's serial port ended on its own while the runner lived (each "
     "one replaced when it could be).",
     [](const DeviceState& s, Point, Samples& out) { out.add(s.port_guard_deaths); }},
    {"kivhost_history_retention_holding", MetricType::kGauge, {},
     "1 while history retention removes nothing because the wall clock is doubted.",
     [](const DeviceState& s, Point, Samples& out) { out.add(s.history.retention_holding ? 1 : 0); }},
};

}  // namespace

// A reference to the one table, built with the program's statics.
const std::vector<MetricFamily>& metric_families() { return kFamilies; }

}  // namespace kivhost
