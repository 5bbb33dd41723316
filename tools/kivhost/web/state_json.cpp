/*
 * Turns device snapshots into one JSON document: a root holding the current time and a devices
 * array with one object per snapshot. write_state_json opens the root, and put_device writes each
 * device's settings and counters, then calls the put_ helpers in a fixed order, each adding its
 * keys to the same device object. Nested objects and arrays sit in their own scopes, so each
 * closes before its parent writes its next key. Times are milliseconds since the epoch. Values not
 * known yet are written as null rather than left out, so every device object carries the same
 * keys.
 */
#include "web/state_json.h"

#include "services/json_writer.h"
#include "web/cell_stats.h"

namespace kivhost {

namespace {

using std::chrono::system_clock;

// duration_cast truncates toward zero, so 1.9 ms since the epoch counts as 1.
long long unix_ms(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void put_line(JsonObject& d, const DeviceInfo& info) {
    JsonObject line(d.key("line"));
    line.text("port", info.port);
    line.number("baud", info.baud);
    // Parity is a single char and goes out as a one-character string, not as its code.
    line.text("parity", std::string_view(&info.parity, 1));
    line.number("data_bits", info.data_bits);
    line.number("stop_bits", info.stop_bits);
    line.number("response_timeout_ms", info.response_timeout_ms);
}

// Both keys are null together until the first round. The block closes last_round before
// record_age_s is written beside it. The age is taken from the round's time, so a round at 10.0 s
// and now at 12.5 s gives 2.5.
void put_last_round(JsonObject& d, const DeviceState& s, system_clock::time_point now) {
    if (!s.has_round) {
        d.null("last_round");
        d.null("record_age_s");
        return;
    }
    {
        JsonObject r(d.key("last_round"));
        r.number("time_unix_ms", unix_ms(s.round_time));
        r.number("duration_ms", s.round_ms);
        {
            JsonArray skipped(r.key("skipped_cells"));
            for (const auto& cell : s.skipped) {
                JsonObject c(skipped.item());
                c.number("cell", cell.cell);
                c.number("slave", cell.slave);
            }
        }
        // Null means the round did not ask the tc slave, so false means asked but not answered.
        if (s.tc_asked) {
            r.boolean("tc_answered", s.tc_answered);
        } else {
            r.null("tc_answered");
        }
    }
    d.number("record_age_s", std::chrono::duration<double>(now - s.round_time).count());
}

void put_group(JsonObject& d, const DeviceState& s) {
    if (!s.has_record) {
        d.null("group");
        return;
    }
    JsonObject g(d.key("group"));
    g.text("update_time", s.update_time);
    g.number("voltage_v", s.group_volts);
    // With a tc slave of 0 the current and both ambient temperatures are written as null; the
    // group voltage is written either way.
    if (s.info.pass.tc != 0) {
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
        // Without a record the array is written empty. Cells are numbered from 1 and their slaves
        // run on from pass.first: with first 5, the third cell (i 2) is slave 7.
        for (std::size_t i = 0; s.has_record && i < s.cells.size(); ++i) {
            const CellState& cell = s.cells[i];
            JsonObject c(cells.item());
            c.number("cell", i + 1);
            c.number("slave", s.info.pass.first + static_cast<int>(i));
            c.boolean("missing", !cell.answered);
            // A missing cell keeps its three keys, as null.
            if (cell.answered) {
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
    // Null rather than an object of zeros when cell_stats counts no cells.
    if (stats.count == 0) {
        d.null("cell_stats");
        return;
    }
    JsonObject st(d.key("cell_stats"));
    st.number("count", stats.count);
    st.number("min_v", stats.min_volts);
    st.number("lowest_cell", stats.lowest_cell);
    st.number("max_v", stats.max_volts);
    st.number("highest_cell", stats.highest_cell);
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
        // Changes go out in reverse of their stored order; recent_reports and controls below do
        // the same.
        for (auto it = s.alarm_changes.rbegin(); it != s.alarm_changes.rend(); ++it) {
            JsonObject o(changes.item());
            o.number("time_unix_ms", unix_ms(it->time));
            o.text("state", it->change.raised ? "raised" : "cleared");
            put_alarm_fields(o, it->change);
        }
    }
    // The number of alarm ids seen, which can exceed the active list.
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
    for (auto it = s.recent_reports.rbegin(); it != s.recent_reports.rend(); ++it) {
        JsonObject o(reports.item());
        o.number("time_unix_ms", unix_ms(it->time));
        o.text("url", it->url);
        o.text("body", it->body);
        o.number("curl_code", it->curl_code);
        o.number("http_status", it->http_status);
        // Whether a report succeeded is decided by the report's own ok(), from its curl and HTTP
        // codes.
        o.boolean("ok", it->ok());
    }
}

void put_device(std::string& out, const DeviceState& s, system_clock::time_point now) {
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
    d.number("rounds", s.rounds);
    put_last_round(d, s, now);
    put_group(d, s);
    put_cells(d, s);
    d.number("requests_total", s.requests);
    {
        JsonObject u(d.key("unanswered_total"));
        // One key per reason, in index order from 0 to kUnansweredReasons - 1, named by
        // unanswered_reason_label.
        for (std::size_t i = 0; i < kUnansweredReasons; ++i) {
            u.number(unanswered_reason_label(i), s.unanswered[i]);
        }
    }
    put_alarms(d, s);
    {
        JsonArray controls(d.key("controls"));
        for (auto it = s.controls.rbegin(); it != s.controls.rend(); ++it) {
            JsonObject o(controls.item());
            o.number("time_unix_ms", unix_ms(it->time));
            o.number("code", it->code);
            o.number("return", it->ret);
            o.number("result_length", it->result_length);
        }
    }
    put_discharge(d, s);
}

}  // namespace

void write_state_json(const std::vector<Snapshot>& devices, system_clock::time_point now,
                      std::string& out) {
    out.clear();
    JsonObject root(out);
    root.number("time_unix_ms", unix_ms(now));
    JsonArray list(root.key("devices"));
    // Each Snapshot is dereferenced, so none in devices may be empty. Every device writes into the
    // array's next item.
    for (const Snapshot& device : devices) put_device(list.item(), *device, now);
}

}  // namespace kivhost
