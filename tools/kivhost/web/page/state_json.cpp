/*
 * Builds the JSON answer for the live page: a root object with the time and version, plus a
 * devices array in which put_device writes one object per snapshot. Each put_* helper opens a
 * nested JsonObject or JsonArray under a key of its parent and fills it; braces around nested
 * writers end them before the parent writes its next key. Times kept on the monotonic clock become
 * wall milliseconds through Instant::wall_of, so they show where they fall on the wall clock as it
 * reads now. Most values a device lacks are written as null, so the keys stay the same.
 */
#include "web/page/state_json.h"

#include "kiv_version.h"
#include "services/json_writer.h"
#include "services/sinks.h"
#include "web/page/cell_stats.h"
#include "web/page/device_status.h"

namespace kivhost {

namespace {

using std::chrono::system_clock;

// duration_cast truncates toward zero, so a time 2.0009 s after the epoch gives 2000.
long long unix_ms(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A missing time becomes null rather than zero, so a reader can tell "never" apart from the epoch.
void time_or_null(JsonObject& o, std::string_view name,
                  const std::optional<system_clock::time_point>& t) {
    if (t) {
        o.number(name, unix_ms(*t));
    } else {
        o.null(name);
    }
}

// `up`, `last_answer_unix_ms`, `unanswered_in_row`.
void put_liveness(JsonObject& o, const ModuleLiveness& m) {
    // m.up is optional: with no value it is written as null, not false.
    if (m.up) {
        o.boolean("up", *m.up);
    } else {
        o.null("up");
    }
    time_or_null(o, "last_answer_unix_ms", m.last_answer);
    o.number("unanswered_in_row", m.unanswered_in_row);
}

void put_status(JsonObject& d, const DeviceState& s, const Instant& now) {
    // The status is derived once per call from the device state and `now`, and every field below
    // is read from that one result.
    const DeviceStatus st = device_status(s, now);
    JsonObject o(d.key("status"));
    o.text("state", condition_name(st.state));
    o.text("text", st.text);
    time_or_null(o, "since_unix_ms", st.since);
    time_or_null(o, "next_attempt_unix_ms", st.next_attempt);
    o.text("rule", st.rule);
}

void put_history(JsonObject& d, const DeviceState& s) {
    const HistoryState& h = s.history;
    JsonObject o(d.key("history"));
    o.boolean("failing", h.failing);
    // A warning, when there is one, is computed from the whole device state rather than read from
    // the history fields.
    if (const auto warning = history_warning(s)) {
        o.text("warning", *warning);
    } else {
        o.null("warning");
    }
    // failing_since, path and reason are only written while failing, so these keys are absent
    // otherwise rather than null.
    if (h.failing) {
        o.number("failing_since_unix_ms", unix_ms(h.failing_since));
        o.text("path", h.path);
        o.text("reason", h.reason);
    }
    time_or_null(o, "last_write_unix_ms", h.last_write);
    time_or_null(o, "last_stored_unix_ms", h.last_stored);
    o.number("pending_records", h.pending);
    o.number("write_errors_total", h.write_errors);
    o.boolean("retention_holding", h.retention_holding);
    // retention_reason likewise appears only while retention is holding.
    if (h.retention_holding) o.text("retention_reason", h.retention_reason);
}

void put_line_state(JsonObject& d, const LineState& line, const Instant& now) {
    JsonObject o(d.key("line_state"));
    o.boolean("up", line.up);
    // since and next_attempt are monotonic times; wall_of places them on the wall clock as it
    // reads now, so a clock step does not shift them.
    o.number("since_unix_ms", unix_ms(now.wall_of(line.since)));
    if (line.up) {
        o.null("reason");
    } else {
        o.text("reason", line.reason);
    }
    if (line.retry_in) {
        o.number("retry_in_ms", line.retry_in->count());
    } else {
        o.null("retry_in_ms");
    }
    if (line.next_attempt) {
        o.number("next_attempt_unix_ms", unix_ms(now.wall_of(*line.next_attempt)));
    } else {
        o.null("next_attempt_unix_ms");
    }
}

// The latest step of the wall clock, so that a reader knows why times shown
// before it are off by its size.
void put_clock_step(JsonObject& d, const DeviceState& s, const Instant& now) {
    // Without a recorded step the key is null, keeping the device object's shape the same.
    if (!s.clock_step) {
        d.null("clock_step");
        return;
    }
    JsonObject o(d.key("clock_step"));
    // The step as fractional seconds: a step of 1500 ms gives 1.5.
    o.number("step_s", std::chrono::duration<double>(s.clock_step->step).count());
    o.number("time_unix_ms", unix_ms(now.wall_of(s.clock_step->at)));
    // The age is measured on the monotonic clock, so the step it reports does not distort it.
    o.number("age_s", std::chrono::duration<double>(now.since(s.clock_step->at)).count());
    o.number("steps_total", s.clock_steps);
}

// The latest death of the port's guard: until it is replaced, a kill of the
// runner would leave the port exclusive.
void put_port_guard(JsonObject& d, const DeviceState& s, const Instant& now) {
    // No guard death seen gives null, as for clock_step.
    if (!s.port_guard) {
        d.null("port_guard");
        return;
    }
    const GuardReplacedSeen& g = *s.port_guard;
    JsonObject o(d.key("port_guard"));
    put_guard_fields(o, g.guard);
    o.number("time_unix_ms", unix_ms(now.wall_of(g.at)));
    o.number("age_s", std::chrono::duration<double>(now.since(g.at)).count());
    o.number("deaths_total", s.port_guard_deaths);
}

void put_trend(JsonObject& d, const Trend& trend, const Instant& now) {
    JsonObject o(d.key("trend"));
    o.number("window_s", trend.window().count());
    o.number("bucket_s", Trend::kBucket.count());
    {
        // These names give the order of the values in every point array written below; the two
        // lists must stay in step.
        JsonArray fields(o.key("fields"));
        for (const char* f : {"t_unix_ms", "group_v", "lowest_v", "highest_v", "current_a",
                              "discharging"}) {
            fields.text(f);
        }
    }
    // Buckets that ended before the window are no longer shown. They are
    // kept on the monotonic clock and shown on the wall clock as it reads.
    const long long now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.mono.time_since_epoch()).count();
    // Adding this offset turns a monotonic stamp into wall time: with mono now at 5,000 ms and
    // wall at 9,005,000 ms the offset is 9,000,000, so a point at 4,000 shows as 9,004,000.
    const long long wall_minus_mono_ms = unix_ms(now.wall) - now_ms;
    // p.t_ms marks a bucket's start, so the bucket ended at t_ms + kBucket and lies wholly before
    // the window exactly when t_ms <= oldest. With a 600 s window, 10 s buckets and now at
    // 1,000,000 ms, oldest is 390,000: a point at 390,000 is dropped and one at 390,001 kept.
    const long long oldest = now_ms - std::chrono::milliseconds(trend.window()).count() -
                             std::chrono::milliseconds(Trend::kBucket).count();
    JsonArray points(o.key("points"));
    for (std::size_t i = 0; i < trend.size(); ++i) {
        const TrendPoint& p = trend.at(i);
        if (p.t_ms <= oldest) continue;
        JsonArray point(points.item());
        point.number(p.t_ms + wall_minus_mono_ms);
        point.number(p.group_v);
        point.number(p.lowest_v);  // NaN: null
        point.number(p.highest_v);
        point.number(p.current_a);
        point.number(p.discharging ? 1 : 0);
    }
}

void put_line(JsonObject& d, const DeviceInfo& info) {
    JsonObject line(d.key("line"));
    line.text("port", info.port);
    line.number("baud", info.baud);
    // parity is one character; a view of length one writes it as a one-letter text.
    line.text("parity", std::string_view(&info.parity, 1));
    line.number("data_bits", info.data_bits);
    line.number("stop_bits", info.stop_bits);
    line.number("response_timeout_ms", info.response_timeout_ms);
}

void put_last_round(JsonObject& d, const DeviceState& s, const Instant& now) {
    // Before the first round, both keys are null so the object keeps its shape.
    if (!s.has_round) {
        d.null("last_round");
        d.null("record_age_s");
        return;
    }
    {
        JsonObject r(d.key("last_round"));
        r.number("time_unix_ms", unix_ms(s.round_time.wall));
        r.number("duration_ms", s.round_ms);
        {
            JsonArray skipped(r.key("skipped_cells"));
            for (const auto& cell : s.skipped) {
                JsonObject c(skipped.item());
                c.number("cell", cell.cell);
                c.number("slave", cell.slave);
            }
        }
        // tc_answered is null when the round did not ask the module, and true or false only when
        // it did.
        if (s.tc_asked) {
            r.boolean("tc_answered", s.tc_answered);
        } else {
            r.null("tc_answered");
        }
    }
    // The age comes from the difference of two Instants rather than from wall times, so a wall
    // clock step does not change it.
    d.number("record_age_s", std::chrono::duration<double>(now.since(s.round_time)).count());
}

void put_group(JsonObject& d, const DeviceState& s) {
    if (!s.has_record) {
        d.null("group");
        return;
    }
    JsonObject g(d.key("group"));
    g.text("update_time", s.update_time);
    g.number("voltage_v", s.group_volts);
    // Never a zero for a module that has no current reading.
    if (s.info.pass.tc != 0 && s.tc.reading_now()) {
        g.number("current_a", s.current_amperes);
        g.number("ambient_temperature_1_c", s.ambient1_celsius);
        g.number("ambient_temperature_2_c", s.ambient2_celsius);
    } else {
        g.null("current_a");
        g.null("ambient_temperature_1_c");
        g.null("ambient_temperature_2_c");
    }
}

void put_cells(JsonObject& d, const DeviceState& s) {
    {
        JsonArray cells(d.key("cells"));
        for (std::size_t i = 0; i < s.cells.size(); ++i) {
            const CellState& cell = s.cells[i];
            JsonObject c(cells.item());
            c.number("cell", i + 1);
            // Slaves are consecutive from the pass's first one: with first slave 2, the third cell
            // (i = 2) is slave 4.
            c.number("slave", s.info.pass.first + static_cast<int>(i));
            put_liveness(c, cell.live);
            // up != true holds both for false and for an empty optional, so a cell never yet known
            // up also counts as missing.
            c.boolean("missing", cell.live.up != true);
            // Readings are shown only when a record exists and the cell reads now; a missing cell
            // gets nulls.
            if (s.has_record && cell.live.reading_now()) {
                c.number("voltage_v", cell.volts);
                c.number("temperature_c", cell.temperature_celsius);
                c.number("resistance_reading", cell.resistance_reading);
            } else {
                c.null("voltage_v");
                c.null("temperature_c");
                c.null("resistance_reading");
            }
        }
    }
    const CellStats stats = cell_stats(s);
    // With no counted cells, cell_stats is null as a whole instead of holding empty or zero
    // bounds.
    if (stats.count == 0) {
        d.null("cell_stats");
        return;
    }
    JsonObject st(d.key("cell_stats"));
    st.number("count", stats.count);
    st.number("min_v", stats.min_volts);
    // One cell, or null when several share the value (listed below).
    if (stats.lowest_cells.size() == 1) {
        st.number("lowest_cell", stats.lowest_cells.front());
    } else {
        st.null("lowest_cell");
    }
    st.number("max_v", stats.max_volts);
    if (stats.highest_cells.size() == 1) {
        st.number("highest_cell", stats.highest_cells.front());
    } else {
        st.null("highest_cell");
    }
    {
        JsonArray lowest(st.key("lowest_cells"));
        for (int n : stats.lowest_cells) lowest.number(n);
    }
    {
        JsonArray highest(st.key("highest_cells"));
        for (int n : stats.highest_cells) highest.number(n);
    }
    st.number("mean_v", static_cast<float>(stats.mean_volts));
    st.number("spread_v", stats.spread_volts());
}

void put_alarms(JsonObject& d, const DeviceState& s) {
    JsonObject alarms(d.key("alarms"));
    {
        JsonArray active(alarms.key("active"));
        for (const auto& entry : s.active_alarms) {
            JsonObject o(active.item());
            put_alarm_fields(o, entry.second.change);
            o.number("since_unix_ms", unix_ms(entry.second.since));
        }
    }
    {
        JsonArray changes(alarms.key("changes"));
        // Changes are written newest first by walking the list backwards.
        for (auto it = s.alarm_changes.rbegin(); it != s.alarm_changes.rend(); ++it) {
            JsonObject o(changes.item());
            o.number("time_unix_ms", unix_ms(it->time));
            o.text("state", it->change.raised ? "raised" : "cleared");
            put_alarm_fields(o, it->change);
        }
    }
    // The count of alarm ids ever seen, which can exceed the active ones.
    alarms.number("known", s.alarm_ids.size());
}

void put_discharge(JsonObject& d, const DeviceState& s) {
    JsonObject dis(d.key("discharge"));
    dis.number("play", s.play);
    dis.boolean("discharging", s.discharging);
    if (s.reference_volts) {
        dis.number("reference_voltage_v", *s.reference_volts);
    } else {
        dis.null("reference_voltage_v");
    }
    dis.number("reports_total", s.reports);
    dis.number("reports_failed_total", s.reports_failed);
    JsonArray reports(dis.key("recent_reports"));
    // Newest report first, as for alarm changes.
    for (auto it = s.recent_reports.rbegin(); it != s.recent_reports.rend(); ++it) {
        JsonObject o(reports.item());
        o.number("time_unix_ms", unix_ms(it->time));
        o.text("url", it->url);
        o.text("body", it->body);
        o.number("curl_code", it->curl_code);
        o.number("http_status", it->http_status);
        o.boolean("ok", it->ok());
    }
}

template <class T>
void number_or_null(JsonObject& o, std::string_view name, const std::optional<T>& value) {
    if (value) {
        o.number(name, *value);
    } else {
        o.null(name);
    }
}

// The estimate's times (its state's start, full, the runtime's end) were
// stamped on the wall clock when its record came; they are shown where they
// fall on the wall clock as it reads now, as a device state's are.
void put_battery(JsonObject& d, const DeviceState& s, const Instant& now) {
    // A default estimate stands in before the first record, so the fields below read from it
    // without a branch each; it is static, so the reference stays valid.
    static const battery_estimator::Estimate kNoRecord{};
    const BatteryView& b = s.battery;
    const battery_estimator::Estimate& e = b.estimate ? *b.estimate : kNoRecord;
    // The estimate's times were stamped on the wall clock at as_of. If the wall clock has stepped
    // +5,000 ms since, wall_of(as_of) reads 5,000 ms later than as_of.wall, and a since of 90,000
    // shows as 95,000. Without a record the shift is zero.
    const long long shift_ms =
        b.estimate ? unix_ms(now.wall_of(b.as_of)) - unix_ms(b.as_of.wall) : 0;
    auto wall = [shift_ms](const std::optional<std::int64_t>& ms) -> std::optional<long long> {
        if (!ms) return std::nullopt;
        return *ms + shift_ms;
    };
    const battery_estimator::Rating& rating = s.info.battery.rating;
    JsonObject o(d.key("battery"));
    o.text("state", battery_estimator::state_name(e.state));
    // "no record yet" wins over the estimate's own rule; an empty rule from a real estimate reads
    // "not known yet".
    o.text("rule", !b.estimate ? "no record yet" : e.rule.empty() ? "not known yet" : e.rule);
    number_or_null(o, "since_unix_ms", wall(e.since_ms));
    number_or_null(o, "full_since_unix_ms", wall(e.full_since_ms));
    number_or_null(o, "charge_pct", e.charge_pct);
    o.text("charge_method", battery_estimator::method_text(e.charge_method));
    number_or_null(o, "recharged_pct", e.recharged_pct);
    number_or_null(o, "runtime_s", e.runtime_s);
    number_or_null(o, "runtime_end_unix_ms", wall(e.runtime_end_ms));
    number_or_null(o, "first_cell", e.first_cell);
    number_or_null(o, "first_cell_runtime_s", e.first_cell_runtime_s);
    o.text("method", battery_estimator::method_text(e.runtime_method));
    number_or_null(o, "assumed_current_a", e.assumed_current_a);
    number_or_null(o, "end_v_per_cell", rating.end_v);
    o.number("runtime_low_s", rating.runtime_low_s);
    o.boolean("low", e.low);
    if (e.note.empty()) {
        o.null("note");
    } else {
        o.text("note", e.note);
    }
    // The record's own stamp, as last_record_unix_ms gives it.
    number_or_null(o, "as_of_unix_ms",
                   b.estimate ? std::optional<long long>(unix_ms(b.as_of.wall)) : std::nullopt);
}

void put_device(std::string& out, const DeviceState& s, const Instant& now) {
    // Keys are written in one fixed order, and every section is present for each device, either
    // filled or null.
    JsonObject d(out);
    const DeviceInfo& info = s.info;
    d.number("data_id", info.data_id);
    put_line(d, info);
    d.number("interval_ms", info.interval_ms);
    {
        JsonObject pass(d.key("pass"));
        pass.number("first_slave", info.pass.first);
        pass.number("cells", info.pass.cells);
        pass.number("tc_slave", info.pass.tc);
    }
    put_status(d, s, now);
    put_history(d, s);
    put_line_state(d, s.line, now);
    put_clock_step(d, s, now);
    put_port_guard(d, s, now);
    d.number("rounds", s.rounds);
    put_last_round(d, s, now);
    // The same round stamp as last_round's time, given at top level; it is null before the first
    // round.
    if (s.has_round) {
        d.number("last_record_unix_ms", unix_ms(s.round_time.wall));
    } else {
        d.null("last_record_unix_ms");
    }
    if (s.last_answer) {
        d.number("last_answer_unix_ms", unix_ms(s.last_answer->wall));
    } else {
        d.null("last_answer_unix_ms");
    }
    d.number("expected_round_ms",
             std::chrono::ceil<std::chrono::milliseconds>(expected_round_time(s)).count());
    put_group(d, s);
    put_cells(d, s);
    // A pass without a tc slave (0) gets null here rather than an empty liveness object.
    if (s.info.pass.tc != 0) {
        JsonObject tc(d.key("tc"));
        put_liveness(tc, s.tc);
    } else {
        d.null("tc");
    }
    d.number("requests_total", s.requests);
    {
        JsonObject u(d.key("unanswered_total"));
        // One key per unanswered reason, named by its label and holding the count for that reason
        // index.
        for (std::size_t i = 0; i < kUnansweredReasons; ++i) {
            u.number(unanswered_reason_label(i), s.unanswered[i]);
        }
    }
    put_alarms(d, s);
    {
        JsonArray controls(d.key("controls"));
        // Newest control first.
        for (auto it = s.controls.rbegin(); it != s.controls.rend(); ++it) {
            JsonObject o(controls.item());
            o.number("time_unix_ms", unix_ms(it->time));
            o.number("code", it->code);
            o.number("return", it->ret);
            o.number("result_length", it->result_length);
        }
    }
    put_discharge(d, s);
    put_battery(d, s, now);
    put_trend(d, *s.trend, now);
}

}  // namespace

void write_state_json(const std::vector<Snapshot>& devices, const Instant& now, std::string& out) {
    // out is cleared but keeps its capacity, so a buffer reused across requests rarely grows
    // again.
    out.clear();
    // Room for the whole answer at once: a fresh body grown by doubling costs
    // more in copies and page faults than building it.
    std::size_t estimate = 256;
    for (const Snapshot& device : devices) {
        // For example, one device with 10 cells and 100 trend points reserves 256 + 8192 + 1920 +
        // 6400 = 16768 bytes.
        estimate += 8192 + 192 * device->cells.size() + 64 * device->trend->size();
    }
    out.reserve(estimate);
    JsonObject root(out);
    root.number("time_unix_ms", unix_ms(now.wall));
    // time_unix_ms and now_unix_ms carry the same value.
    root.number("now_unix_ms", unix_ms(now.wall));
    root.text("version", KIV_VERSION);
    JsonArray list(root.key("devices"));
    // Each device object is written into the next item of the devices array, in the order of the
    // snapshots.
    for (const Snapshot& device : devices) put_device(list.item(), *device, now);
}

}  // namespace kivhost
