#include "web/live_render.h"

#include <charconv>
#include <cmath>

namespace kivhost {

namespace {

using std::chrono::system_clock;

long long unix_ms(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void put_int(std::string& out, long long v) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

// The shortest text that reads back as the same float ("3.3", not
// "3.2999999523"); never NaN or infinite here, since every value comes from an
// integer field.
void put_float(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "0";
        return;
    }
    char buffer[32];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

void put_float(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out += "0";
        return;
    }
    char buffer[32];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

// ---- JSON ----

void put_json_string(std::string& out, const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;  // UTF-8 passes as it is
                }
        }
    }
    out += '"';
}

// Writes `"key":` with a comma before every member but the first.
class JsonObject {
public:
    explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
    ~JsonObject() { out_ += '}'; }
    std::string& key(const char* name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void number(const char* name, long long v) { put_int(key(name), v); }
    void number(const char* name, float v) { put_float(key(name), v); }
    void number(const char* name, double v) { put_float(key(name), v); }
    void text(const char* name, const std::string& v) { put_json_string(key(name), v); }
    void boolean(const char* name, bool v) { key(name) += v ? "true" : "false"; }
    void null(const char* name) { key(name) += "null"; }

private:
    std::string& out_;
    bool first_ = true;
};

void put_alarm_detail(JsonObject& o, const AlarmChange& c) {
    o.text("id", c.id);
    o.text("name", c.name);
    if (c.value) {
        o.number("value", *c.value);
        o.text("bound", c.bound);
        o.number("limit", c.limit);
    } else {
        o.number("level", static_cast<long long>(c.level));
    }
}

void put_device_json(std::string& out, const DeviceState& s, system_clock::time_point now) {
    JsonObject d(out);
    const DeviceInfo& info = s.info;
    d.number("data_id", static_cast<long long>(info.data_id));
    {
        JsonObject line(d.key("line"));
        line.text("port", info.port);
        line.number("baud", static_cast<long long>(info.baud));
        line.text("parity", std::string(1, info.parity));
        line.number("data_bits", static_cast<long long>(info.data_bits));
        line.number("stop_bits", static_cast<long long>(info.stop_bits));
        line.number("response_timeout_ms", static_cast<long long>(info.response_timeout_ms));
    }
    d.number("interval_ms", static_cast<long long>(info.interval_ms));
    {
        JsonObject pass(d.key("pass"));
        pass.number("first_slave", static_cast<long long>(info.pass.first));
        pass.number("cells", static_cast<long long>(info.pass.cells));
        pass.number("tc_slave", static_cast<long long>(info.pass.tc));
    }
    d.number("rounds", static_cast<long long>(s.rounds));
    if (s.has_round) {
        JsonObject r(d.key("last_round"));
        r.number("time_unix_ms", unix_ms(s.round_time));
        r.number("duration_ms", static_cast<long long>(s.round_ms));
        std::string& list = r.key("skipped_cells");
        list += '[';
        for (std::size_t i = 0; i < s.skipped.size(); ++i) {
            if (i > 0) list += ',';
            JsonObject c(list);
            c.number("cell", static_cast<long long>(s.skipped[i].cell));
            c.number("slave", static_cast<long long>(s.skipped[i].slave));
        }
        list += ']';
        if (s.tc_asked) {
            r.boolean("tc_answered", s.tc_answered);
        } else {
            r.null("tc_answered");
        }
    }
    if (s.has_round) {
        d.number("record_age_s", std::chrono::duration<double>(now - s.round_time).count());
    } else {
        d.null("last_round");
        d.null("record_age_s");
    }

    if (s.has_record) {
        JsonObject g(d.key("group"));
        g.text("update_time", s.update_time);
        g.number("voltage_v", s.group_volts);
        if (info.pass.tc != 0) {
            g.number("current_a", s.current_amperes);
            g.number("ambient_temperature_1_c", s.ambient1_celsius);
            g.number("ambient_temperature_2_c", s.ambient2_celsius);
        } else {
            g.null("current_a");
            g.null("ambient_temperature_1_c");
            g.null("ambient_temperature_2_c");
        }
    } else {
        d.null("group");
    }

    std::string& cells = d.key("cells");
    cells += '[';
    for (std::size_t i = 0; s.has_record && i < s.cells.size(); ++i) {
        const CellState& cell = s.cells[i];
        if (i > 0) cells += ',';
        JsonObject c(cells);
        c.number("cell", static_cast<long long>(i + 1));
        c.number("slave", static_cast<long long>(info.pass.first + static_cast<int>(i)));
        c.boolean("missing", !cell.answered);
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
    cells += ']';

    const CellStats stats = cell_stats(s);
    if (stats.count > 0) {
        JsonObject st(d.key("cell_stats"));
        st.number("count", static_cast<long long>(stats.count));
        st.number("min_v", stats.min_volts);
        st.number("lowest_cell", static_cast<long long>(stats.lowest_cell));
        st.number("max_v", stats.max_volts);
        st.number("highest_cell", static_cast<long long>(stats.highest_cell));
        st.number("mean_v", static_cast<float>(stats.mean_volts));
        st.number("spread_v", stats.spread_volts());
    } else {
        d.null("cell_stats");
    }

    d.number("requests_total", static_cast<long long>(s.requests));
    {
        JsonObject u(d.key("unanswered_total"));
        for (std::size_t i = 0; i < kUnansweredReasons; ++i) {
            u.number(unanswered_reason_label(i), static_cast<long long>(s.unanswered[i]));
        }
    }

    {
        JsonObject alarms(d.key("alarms"));
        std::string& active = alarms.key("active");
        active += '[';
        bool first = true;
        for (const auto& [id, a] : s.active_alarms) {
            if (!first) active += ',';
            first = false;
            JsonObject o(active);
            put_alarm_detail(o, a.change);
            o.number("since_unix_ms", unix_ms(a.since));
        }
        active += ']';
        std::string& changes = alarms.key("changes");
        changes += '[';
        first = true;
        for (auto it = s.alarm_changes.rbegin(); it != s.alarm_changes.rend(); ++it) {
            if (!first) changes += ',';
            first = false;
            JsonObject o(changes);
            o.number("time_unix_ms", unix_ms(it->time));
            o.text("state", it->change.raised ? "raised" : "cleared");
            put_alarm_detail(o, it->change);
        }
        changes += ']';
        alarms.number("known", static_cast<long long>(s.alarm_ids.size()));
    }

    std::string& controls = d.key("controls");
    controls += '[';
    for (auto it = s.controls.rbegin(); it != s.controls.rend(); ++it) {
        if (it != s.controls.rbegin()) controls += ',';
        JsonObject o(controls);
        o.number("time_unix_ms", unix_ms(it->time));
        o.number("code", static_cast<long long>(it->code));
        o.number("return", static_cast<long long>(it->ret));
        o.number("result_length", static_cast<long long>(it->result_length));
    }
    controls += ']';

    {
        JsonObject dis(d.key("discharge"));
        dis.number("play", static_cast<long long>(s.play));
        dis.number("reference_voltage_v", s.reference_volts);
        dis.number("reports_total", static_cast<long long>(s.reports));
        dis.number("reports_failed_total", static_cast<long long>(s.reports_failed));
        std::string& reports = dis.key("recent_reports");
        reports += '[';
        for (auto it = s.recent_reports.rbegin(); it != s.recent_reports.rend(); ++it) {
            if (it != s.recent_reports.rbegin()) reports += ',';
            JsonObject o(reports);
            o.number("time_unix_ms", unix_ms(it->time));
            o.text("url", it->url);
            o.text("body", it->body);
            o.number("curl_code", static_cast<long long>(it->curl_code));
            o.number("http_status", static_cast<long long>(it->http_status));
            o.boolean("ok", it->ok());
        }
        reports += ']';
    }
}

// ---- Prometheus text ----

void put_label_value(std::string& out, const std::string& v) {
    for (const char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// `name{data_id="N"` with the labels still open; close_sample ends them.
void open_sample(std::string& out, const char* name, uint32_t data_id) {
    out += name;
    out += "{data_id=\"";
    put_int(out, data_id);
    out += '"';
}

template <class V>
void close_sample(std::string& out, V value) {
    out += "} ";
    if constexpr (std::is_integral_v<V>) {
        put_int(out, static_cast<long long>(value));
    } else {
        put_float(out, value);
    }
    out += '\n';
}

template <class V>
void sample(std::string& out, const char* name, uint32_t data_id, V value) {
    open_sample(out, name, data_id);
    close_sample(out, value);
}

// One family over every device; `each` writes a device's samples.
template <class F>
void family_of(std::string& out, const std::vector<Snapshot>& devices, const char* name,
               const char* type, const char* help, F each) {
    family(out, name, type, help);
    for (const Snapshot& d : devices) each(*d, d->info.data_id);
}

template <class Get>
void cell_family(std::string& out, const std::vector<Snapshot>& devices, const char* name,
                 const char* help, Get get) {
    family_of(out, devices, name, "gauge", help, [&](const DeviceState& s, uint32_t id) {
        if (!s.has_record) return;
        for (std::size_t i = 0; i < s.cells.size(); ++i) {
            if (!s.cells[i].answered) continue;  // absent, never zero
            open_sample(out, name, id);
            out += ",cell=\"";
            put_int(out, static_cast<long long>(i + 1));
            out += '"';
            close_sample(out, get(s.cells[i]));
        }
    });
}

}  // namespace

CellStats cell_stats(const DeviceState& s) {
    CellStats st;
    if (!s.has_record) return st;
    double sum = 0.0;
    for (std::size_t i = 0; i < s.cells.size(); ++i) {
        const CellState& c = s.cells[i];
        if (!c.answered) continue;
        const int n = static_cast<int>(i) + 1;
        if (st.count == 0 || c.volts < st.min_volts) {
            st.min_volts = c.volts;
            st.lowest_cell = n;
        }
        if (st.count == 0 || c.volts > st.max_volts) {
            st.max_volts = c.volts;
            st.highest_cell = n;
        }
        sum += c.volts;
        ++st.count;
    }
    if (st.count > 0) st.mean_volts = sum / st.count;
    return st;
}

void write_state_json(const std::vector<Snapshot>& devices, system_clock::time_point now,
                      std::string& out) {
    out.clear();
    JsonObject root(out);
    root.number("time_unix_ms", unix_ms(now));
    std::string& list = root.key("devices");
    list += '[';
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) list += ',';
        put_device_json(list, *devices[i], now);
    }
    list += ']';
}

void write_metrics(const std::vector<Snapshot>& devices, system_clock::time_point now,
                   std::string& out) {
    out.clear();
    cell_family(out, devices, "kivhost_cell_voltage_volts",
                "Cell voltage of the last round; absent for a module that did not answer in it.",
                [](const CellState& c) { return c.volts; });
    cell_family(out, devices, "kivhost_cell_temperature_celsius",
                "Cell temperature as the value dump reads it (bit 15 sign, bits 0-14 tenths of a degree).",
                [](const CellState& c) { return c.temperature_celsius; });
    cell_family(out, devices, "kivhost_cell_internal_resistance",
                "Cell internal resistance as the device shows it: the raw value / 1000. The modules do not state its unit.",
                [](const CellState& c) { return c.resistance_reading; });

    family_of(out, devices, "kivhost_group_voltage_volts", "gauge",
              "Group voltage of the last record (sum of the cell voltages).",
              [&](const DeviceState& s, uint32_t id) {
                  if (s.has_record) sample(out, "kivhost_group_voltage_volts", id, s.group_volts);
              });
    family_of(out, devices, "kivhost_current_amperes", "gauge",
              "Current from the current/temperature module, as the record holds it (unsigned).",
              [&](const DeviceState& s, uint32_t id) {
                  if (s.has_record && s.info.pass.tc != 0) {
                      sample(out, "kivhost_current_amperes", id, s.current_amperes);
                  }
              });
    family_of(out, devices, "kivhost_ambient_temperature_celsius", "gauge",
              "Ambient temperatures from the current/temperature module.",
              [&](const DeviceState& s, uint32_t id) {
                  if (!s.has_record || s.info.pass.tc == 0) return;
                  const char* name = "kivhost_ambient_temperature_celsius";
                  open_sample(out, name, id);
                  out += ",sensor=\"1\"";
                  close_sample(out, s.ambient1_celsius);
                  open_sample(out, name, id);
                  out += ",sensor=\"2\"";
                  close_sample(out, s.ambient2_celsius);
              });
    family_of(out, devices, "kivhost_round_duration_seconds", "gauge",
              "Duration of the last round, from its first read on the line to the publication of its record.",
              [&](const DeviceState& s, uint32_t id) {
                  if (s.has_round) {
                      sample(out, "kivhost_round_duration_seconds", id, s.round_ms / 1000.0);
                  }
              });
    family_of(out, devices, "kivhost_record_age_seconds", "gauge",
              "Seconds since the device last published a record.",
              [&](const DeviceState& s, uint32_t id) {
                  if (s.has_round) {
                      sample(out, "kivhost_record_age_seconds", id,
                             std::chrono::duration<double>(now - s.round_time).count());
                  }
              });
    family_of(out, devices, "kivhost_rounds_total", "counter", "Rounds completed (records published).",
              [&](const DeviceState& s, uint32_t id) {
                  sample(out, "kivhost_rounds_total", id, s.rounds);
              });
    family_of(out, devices, "kivhost_requests_total", "counter", "Requests put on the line.",
              [&](const DeviceState& s, uint32_t id) {
                  sample(out, "kivhost_requests_total", id, s.requests);
              });
    family_of(out, devices, "kivhost_unanswered_requests_total", "counter",
              "Requests that went unanswered, by reason.", [&](const DeviceState& s, uint32_t id) {
                  for (std::size_t i = 0; i < kUnansweredReasons; ++i) {
                      open_sample(out, "kivhost_unanswered_requests_total", id);
                      out += ",reason=\"";
                      out += unanswered_reason_label(i);
                      out += '"';
                      close_sample(out, s.unanswered[i]);
                  }
              });
    family_of(out, devices, "kivhost_skipped_modules", "gauge",
              "Modules asked in the last round that never answered (cells and the current/temperature module).",
              [&](const DeviceState& s, uint32_t id) {
                  if (!s.has_round) return;
                  const std::size_t tc_silent = s.tc_asked && !s.tc_answered ? 1 : 0;
                  sample(out, "kivhost_skipped_modules", id, s.skipped.size() + tc_silent);
              });
    family_of(out, devices, "kivhost_alarm_active", "gauge",
              "1 while the alarm is raised, else 0; every alarm the device has checked.",
              [&](const DeviceState& s, uint32_t id) {
                  for (const auto& [alarm, name] : s.alarm_ids) {
                      open_sample(out, "kivhost_alarm_active", id);
                      out += ",alarm_id=\"";
                      put_label_value(out, alarm);
                      out += "\",name=\"";
                      put_label_value(out, name);
                      out += '"';
                      close_sample(out, s.active_alarms.count(alarm) != 0 ? 1 : 0);
                  }
              });
    family_of(out, devices, "kivhost_discharge_in_progress", "gauge",
              "1 while a discharge is in progress, as the device's last discharge report said.",
              [&](const DeviceState& s, uint32_t id) {
                  sample(out, "kivhost_discharge_in_progress", id, s.play == 1 ? 1 : 0);
              });
    family_of(out, devices, "kivhost_discharge_reports_total", "counter",
              "Discharge reports the device posted.", [&](const DeviceState& s, uint32_t id) {
                  sample(out, "kivhost_discharge_reports_total", id, s.reports);
              });
    family_of(out, devices, "kivhost_discharge_reports_failed_total", "counter",
              "Discharge reports that did not get a 2xx answer.",
              [&](const DeviceState& s, uint32_t id) {
                  sample(out, "kivhost_discharge_reports_failed_total", id, s.reports_failed);
              });
}

}  // namespace kivhost
