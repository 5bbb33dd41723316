/*
 * Defines the table of exported metric families. Each family pairs a name, a type, label names and
 * help text with a function that turns one DeviceState snapshot and the current wall time into
 * samples. Gauges built from readings add nothing before the first record or round, so a missing
 * value is absent rather than zero; most counters always add a sample. metric_families hands out
 * the one static table, and the record age is the only entry that uses the time argument.
 */
#include "web/metric_table.h"

namespace kivhost {

namespace {

using std::chrono::system_clock;

// A reading of every cell that answered in the last round: a silent one has
// no sample, never a zero.
template <float CellValues::*reading>
void cell_samples(const DeviceState& s, system_clock::time_point, Samples& out) {
    // No cell series at all before the first record.
    if (!s.has_record) return;
    for (std::size_t i = 0; i < s.cells.size(); ++i) {
        // The label is the 1-based cell number: index 0 is cell "1".
        if (s.cells[i].answered) out.add({i + 1}, s.cells[i].*reading);
    }
}

// Current and ambient readings need a record and a pass that includes the current/temperature
// module (tc nonzero).
bool has_tc_readings(const DeviceState& s) { return s.has_record && s.info.pass.tc != 0; }

const std::vector<MetricFamily> kFamilies = {
    {"kivhost_cell_voltage_volts", MetricType::kGauge, {"cell"},
     "Cell voltage of the last round; absent for a module that did not answer in it.",
     cell_samples<&CellValues::volts>},
    {"kivhost_cell_temperature_celsius", MetricType::kGauge, {"cell"},
     "Cell temperature as the value dump reads it (bit 15 sign, bits 0-14 tenths of a degree).",
     cell_samples<&CellValues::temperature_celsius>},
    {"kivhost_cell_internal_resistance", MetricType::kGauge, {"cell"},
     "Cell internal resistance as the device shows it: the raw value / 1000. The modules do not "
     "state its unit.",
     cell_samples<&CellValues::resistance_reading>},
    {"kivhost_group_voltage_volts", MetricType::kGauge, {},
     "Group voltage of the last record (sum of the cell voltages).",
     [](const DeviceState& s, system_clock::time_point, Samples& out) {
         // The group voltage is only known once a record decoded.
         if (s.has_record) out.add(s.group_volts);
     }},
    {"kivhost_current_amperes", MetricType::kGauge, {},
     "Current from the current/temperature module, as the record holds it (unsigned).",
     [](const DeviceState& s, system_clock::time_point, Samples& out) {
         // Reported only when the current/temperature module is in the pass.
         if (has_tc_readings(s)) out.add(s.current_amperes);
     }},
    {"kivhost_ambient_temperature_celsius", MetricType::kGauge, {"sensor"},
     "Ambient temperatures from the current/temperature module.",
     [](const DeviceState& s, system_clock::time_point, Samples& out) {
         if (!has_tc_readings(s)) return;
         // The sensor labels "1" and "2" stand for the two ambient fields of the record.
         out.add({"1"}, s.ambient1_celsius);
         out.add({"2"}, s.ambient2_celsius);
     }},
    {"kivhost_round_duration_seconds", MetricType::kGauge, {},
     "Duration of the last round, from its first read on the line to the publication of its "
     "record.",
     [](const DeviceState& s, system_clock::time_point, Samples& out) {
         // Milliseconds to seconds: 1250 ms gives 1.25.
         if (s.has_round) out.add(s.round_ms / 1000.0);
     }},
    {"kivhost_record_age_seconds", MetricType::kGauge, {},
     "Seconds since the device last published a record.",
     [](const DeviceState& s, system_clock::time_point now, Samples& out) {
         // The lapse from the last round's wall time to `now`: 2.5 s after it gives 2.5.
         if (s.has_round) out.add(std::chrono::duration<double>(now - s.round_time).count());
     }},
    {"kivhost_rounds_total", MetricType::kCounter, {}, "Rounds completed (records published).",
     [](const DeviceState& s, system_clock::time_point, Samples& out) { out.add(s.rounds); }},
    {"kivhost_requests_total", MetricType::kCounter, {}, "Requests put on the line.",
     [](const DeviceState& s, system_clock::time_point, Samples& out) { out.add(s.requests); }},
    {"kivhost_unanswered_requests_total", MetricType::kCounter, {"reason"},
     "Requests that went unanswered, by reason.",
     [](const DeviceState& s, system_clock::time_point, Samples& out) {
         // All five reasons are always listed, zeros included, so each series exists from the
         // start.
         for (std::size_t i = 0; i < kUnansweredReasons; ++i) {
             out.add({unanswered_reason_label(i)}, s.unanswered[i]);
         }
     }},
    {"kivhost_skipped_modules", MetricType::kGauge, {},
     "Modules asked in the last round that never answered (cells and the current/temperature "
     "module).",
     [](const DeviceState& s, system_clock::time_point, Samples& out) {
         if (!s.has_round) return;
         // The current/temperature module adds one when it was asked and stayed silent: 2 skipped
         // cells plus a silent module give 3.
         const std::size_t tc_silent = s.tc_asked && !s.tc_answered ? 1 : 0;
         out.add(s.skipped.size() + tc_silent);
     }},
    {"kivhost_alarm_active", MetricType::kGauge, {"alarm_id", "name"},
     "1 while the alarm is raised, else 0; every alarm the device has checked.",
     [](const DeviceState& s, system_clock::time_point, Samples& out) {
         // Every known id gets a sample, 0 or 1, so ids registered from limit keys show as 0
         // before they first fire.
         for (const auto& [alarm, name] : s.alarm_ids) {
             out.add({alarm, name}, s.active_alarms.count(alarm) != 0 ? 1 : 0);
         }
     }},
    {"kivhost_discharge_in_progress", MetricType::kGauge, {},
     "1 while a discharge is in progress, as the device's last discharge report said.",
     [](const DeviceState& s, system_clock::time_point, Samples& out) {
         // Before any discharge report this is 0.
         out.add(s.discharging ? 1 : 0);
     }},
    {"kivhost_discharge_reports_total", MetricType::kCounter, {},
     "Discharge reports the device posted.",
     [](const DeviceState& s, system_clock::time_point, Samples& out) { out.add(s.reports); }},
    {"kivhost_discharge_reports_failed_total", MetricType::kCounter, {},
     "Discharge reports that did not get a 2xx answer.",
     [](const DeviceState& s, system_clock::time_point, Samples& out) {
         out.add(s.reports_failed);
     }},
};

}  // namespace

// The same table serves every call.
const std::vector<MetricFamily>& metric_families() { return kFamilies; }

}  // namespace kivhost
