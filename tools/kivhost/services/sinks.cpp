/*
 * Renders events for two sinks. JsonLinesSink writes each event as one JSON object per line, and
 * ConsoleSink writes a short readable line for a few event kinds. event_line picks the put
 * overload that matches the event's variant; each overload writes an "event" name and that kind's
 * fields, and data_id and t follow. JsonLinesSink lets one writer at a time in through a timed
 * mutex. write_line sends the bytes to the descriptor, and if a line is left half-written, it
 * either cuts the file back or makes the next line start with a newline. Failed events are counted
 * per data_id under a separate mutex.
 */
#include "services/sinks.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "services/json_writer.h"

namespace kivhost {

namespace {

// For example, 3.3f prints as 3.3 rather than showing the binary rounding error.
constexpr int kFloatDigits = 7;  // significant digits that show a float as it was given

std::string volts(double v) {
    std::ostringstream s;
    // Fixed notation with three decimals, e.g. 3.2 becomes "3.200 V".
    s << std::fixed << std::setprecision(3) << v << " V";
    return s.str();
}

std::string short_float(float v) {
    std::ostringstream s;
    // General format drops trailing zeros: 12.5f becomes "12.5".
    s << std::setprecision(kFloatDigits) << v;
    return s.str();
}

// Each event's "event" name, then its fields.
void put(JsonObject& j, const event::Refresh&) { j.text("event", "refresh"); }
void put(JsonObject& j, const event::Reset&) { j.text("event", "reset"); }
void put(JsonObject& j, const event::OpenPort&) { j.text("event", "open_port"); }
void put(JsonObject& j, const event::LineUp&) { j.text("event", "line_up"); }

void put(JsonObject& j, const event::Request& e) {
    const ModbusRequest& r = e.request;
    j.text("event", "request");
    j.number("slave", r.slave);
    j.number("function", r.function);
    j.number("register", r.reg);
    // A read carries a register count and the other functions carry a value, so only the one that
    // applies is written.
    if (r.function == rtu::kFnReadHoldingRegisters) {
        j.number("count", r.count);
    } else {
        j.number("value", r.value);
    }
}

void put(JsonObject& j, const event::Answer& e) {
    j.text("event", "answer");
    j.number("slave", e.request.slave);
    JsonArray list(j.key("registers"));
    for (uint16_t r : e.registers) list.number(r);
}

void put(JsonObject& j, const event::NoAnswer& e) {
    const Exchange& x = e.exchange;
    j.text("event", "timeout");
    j.number("slave", e.request.slave);
    j.text("reason", rtu::outcome_name(x.outcome));
    // detail and frame are left out when empty; the frame is shown as hex.
    if (!x.detail.empty()) j.text("detail", x.detail);
    if (!x.frame.empty()) j.text("frame", to_hex(x.frame.data(), x.frame.size()));
}

void put(JsonObject& j, const event::Publish& e) {
    j.text("event", "publish");
    j.number("type", e.type);
    j.number("length", e.length);
    j.boolean("delayed", e.delayed);
    j.text("record", to_hex(e.record.data(), e.record.size()));
}

void put(JsonObject& j, const event::Round& e) {
    j.text("event", "round");
    j.number("number", e.number);
    j.number("milliseconds", e.milliseconds);
    // Left out when there was no outage in the round.
    if (e.line_down_ms > 0) j.number("line_down_ms", e.line_down_ms);
    {
        JsonArray skipped(j.key("skipped"));
        for (const auto& s : e.skipped) skipped.number(s.slave);
    }
    // Present only when the current/temperature module was asked, so its absence means it was not
    // asked.
    if (e.tc_asked) j.boolean("tc_answered", e.tc_answered);
    // Left out when the round has no readings.
    if (e.readings) j.number("group_voltage", e.readings->group_voltage);
}

void put(JsonObject& j, const event::CheckThreshold& e) {
    j.text("event", "check_threshold");
    j.text("key", e.key);
    j.text("name", e.name);
    j.number("value", e.value);
    j.number("index", e.index);
}

void put(JsonObject& j, const event::CheckThresholdBool& e) {
    j.text("event", "check_threshold_bool");
    j.number("level", e.level);
    j.text("id", e.id);
    j.text("id2", e.id2);
    j.text("name", e.name);
    j.text("name2", e.name2);
    j.boolean("condition", e.condition);
    j.number("count", e.count);
}

void put(JsonObject& j, const event::Alarm& e) {
    j.text("event", "alarm");
    j.text("state", e.change.raised ? "raised" : "cleared");
    put_alarm_fields(j, e.change);
}

void put(JsonObject& j, const event::BatchCheck& e) {
    j.text("event", "batch_check");
    j.number("rules", e.rules);
    j.boolean("result", e.result);
}

void put(JsonObject& j, const event::History& e) {
    j.text("event", "history");
    j.number("length", e.length);
    // The path is left out when empty.
    if (!e.path.empty()) j.text("path", e.path);
}

// The human view leaves these to the history store's own lines on standard
// error, which come once a run of failures and whatever the sinks.
void put(JsonObject& j, const event::HistoryError& e) {
    j.text("event", "history_error");
    j.text("path", e.path);
    j.text("reason", e.reason);
    j.number("records", e.records);
    // Written only when true.
    if (e.sync) j.boolean("sync", true);
}

void put(JsonObject& j, const event::HistoryStored& e) {
    j.text("event", "history_stored");
    j.text("path", e.path);
    j.number("records", e.records);
}

void put(JsonObject& j, const event::HistoryCut& e) {
    j.text("event", "history_cut");
    j.text("path", e.path);
    j.number("bytes", e.bytes);
}

void put(JsonObject& j, const event::HistoryRetention& e) {
    j.text("event", "history_retention");
    j.text("state", e.holding ? "holds" : "resumes");
    // A reason is written only while retention holds.
    if (e.holding) j.text("reason", e.reason);
}

void put(JsonObject& j, const event::NutFileError& e) {
    j.text("event", "nut_file_error");
    j.text("path", e.path);
    j.text("reason", e.reason);
}

void put(JsonObject& j, const event::NutFileWritten& e) {
    j.text("event", "nut_file_written");
    j.text("path", e.path);
    j.number("failed_writes", e.failed_writes);
}

void put(JsonObject& j, const event::HistoryRemoved& e) {
    j.text("event", "history_removed");
    j.text("path", e.path);
}

void put(JsonObject& j, const event::HistoryClockNotSet& e) {
    j.text("event", "history_clock_not_set");
    j.text("path", e.path);
    j.number("records", e.records);
}

void put(JsonObject& j, const event::Control& e) {
    using Kind = event::ControlOutput::Kind;
    j.text("event", "control");
    j.number("code", e.code);
    j.number("return", e.ret);
    j.number("result_length", e.result_length);
    // The output key's type follows the kind: text, the raw output in hex, or a number. kNone
    // writes no output key.
    switch (e.shown.kind) {
        case Kind::kText: j.text("output", e.shown.text); break;
        case Kind::kBytes: j.text("output", to_hex(e.output.data(), e.output.size())); break;
        case Kind::kNumber: j.number("output", e.shown.number); break;
        case Kind::kNone: break;
    }
}

void put(JsonObject& j, const event::ControlRefused& e) {
    j.text("event", "control_refused");
    j.text("line", e.line);
    j.text("reason", e.reason);
}

void put(JsonObject& j, const event::LineDown& e) {
    j.text("event", "line_down");
    j.text("reason", e.reason);
    j.number("retry_ms", e.retry_in.count());
}

void put(JsonObject& j, const event::LineChanged& e) {
    const DeviceChange& c = e.change;
    j.text("event", "line_changed");
    j.text("port", c.port);
    j.text("old_device", c.before.device_numbers());
    // The cast to uint64_t writes inode numbers of any width as one number type.
    j.number("old_inode", static_cast<uint64_t>(c.before.ino));
    j.text("new_device", c.after.device_numbers());
    j.number("new_inode", static_cast<uint64_t>(c.after.ino));
}

void put(JsonObject& j, const event::PortGuardReplaced& e) {
    j.text("event", "port_guard_replaced");
    put_guard_fields(j, e.guard);
}

std::string guard_replaced_line(const GuardReplaced& g) {
    std::string line = "the guard of serial port " + g.port + " (process " +
                       std::to_string(g.dead) + ") ended on its own; ";
    // A positive started pid means a replacement guard is running; otherwise the message warns
    // that the port stays exclusive.
    if (g.started > 0) {
        return line + "a new one (process " + std::to_string(g.started) +
               ") clears its exclusive use when the runner ends";
    }
    return line + "none could be started: a kill of the runner now leaves the port exclusive";
}

void put(JsonObject& j, const event::ClockStep& e) {
    j.text("event", "clock_step");
    j.number("step_ms", e.step.count());
    j.number("wall_unix_ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(e.wall.time_since_epoch()).count());
}

std::string clock_step_line(const event::ClockStep& e) {
    std::ostringstream line;
    // A step of -2500 reads "stepped back by 2.5 s".
    line << "the system clock stepped " << (e.step.count() < 0 ? "back" : "forward") << " by "
         << std::fixed << std::setprecision(1) << std::abs(e.step.count()) / 1000.0
         << " s; ages, time-outs and states go on by the monotonic clock";
    return line.str();
}

std::string line_changed_line(const DeviceChange& c) {
    return "serial port " + c.port + " now names another device (was " +
           c.before.device_numbers() + " inode " + std::to_string(c.before.ino) + ", now " +
           c.after.device_numbers() + " inode " + std::to_string(c.after.ino) +
           "); polling goes on";
}

std::string round_line(const event::Round& e) {
    std::ostringstream line;
    line << "round " << e.number << " in " << e.milliseconds << " ms";
    if (e.readings) {
        const event::Readings& r = *e.readings;
        line << ": group " << volts(r.group_voltage);
        if (r.lowest) {
            line << ", lowest cell " << r.lowest->cell << " " << volts(r.lowest->volts)
                 << ", highest cell " << r.highest->cell << " " << volts(r.highest->volts);
        }
        if (r.has_tc) {
            // std::fixed stays set on the stream, so the ambient values print with one decimal,
            // e.g. 21.26 becomes "21.3".
            line << ", current " << std::fixed << std::setprecision(3) << r.current
                 << ", ambient " << std::setprecision(1) << r.ambient1 << "/" << r.ambient2
                 << " C";
        }
    }
    // A silent current/temperature module is listed with the skipped cells, and "none" is shown
    // only when neither applies.
    const bool tc_silent = e.tc_asked && !e.tc_answered;
    line << "; skipped: ";
    if (e.skipped.empty() && !tc_silent) line << "none";
    // For example, "skipped: cell 3 (slave 4), current/temperature module".
    for (std::size_t i = 0; i < e.skipped.size(); ++i) {
        line << (i ? ", " : "") << "cell " << e.skipped[i].cell << " (slave "
             << e.skipped[i].slave << ")";
    }
    if (tc_silent) line << (e.skipped.empty() ? "" : ", ") << "current/temperature module";
    return line.str();
}

std::string alarm_line(const AlarmChange& c, float group_voltage) {
    std::ostringstream line;
    line << "alarm " << (c.raised ? "raised" : "cleared") << ": " << c.id << " " << c.name;
    // A value means a threshold alarm: bound "min" is shown as a minimum and any other bound as a
    // maximum. Otherwise the level is shown with the last group voltage seen.
    if (c.value) {
        line << ", value " << short_float(*c.value)
             << (c.bound == "min" ? ", minimum " : ", maximum ") << short_float(c.limit);
    } else {
        line << ", level " << c.level << " (group voltage " << volts(group_voltage) << ")";
    }
    return line.str();
}

std::string control_line(const event::Control& e) {
    using Kind = event::ControlOutput::Kind;
    std::string shown = "control " + std::to_string(e.code) + ": return " + std::to_string(e.ret);
    if (e.shown.kind == Kind::kText) {
        // legible is appended as it is, with no separator added.
        shown += ", " + std::to_string(e.result_length) + " bytes" + e.shown.legible;
    } else if (e.shown.kind == Kind::kNumber) {
        shown += ", result " + std::to_string(e.shown.number);
    }
    return shown;
}

}  // namespace

void put_guard_fields(JsonObject& j, const GuardReplaced& guard) {
    j.text("port", guard.port);
    j.number("dead_pid", guard.dead);
    // pid is written as null when no guard started, so the key is always present.
    if (guard.started > 0) {
        j.number("pid", guard.started);
    } else {
        j.null("pid");
    }
}

std::string to_hex(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        // High nibble first: 0x3A becomes "3a".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

namespace {

std::string event_line(const Event& e) {
    std::string line;
    {
        // The inner scope ends j before the newline is appended to line.
        JsonObject j(line);
        // std::visit picks the put overload for the held alternative; an alternative without one
        // does not compile.
        std::visit([&j](const auto& body) { put(j, body); }, e.body);
        if (e.data_id) j.number("data_id", *e.data_id);
        j.number("t", e.t.count());
    }
    line += '\n';
    return line;
}

// A pipe takes this much at once without blocking once poll says it can.
constexpr std::size_t kPipeChunkBytes = 4096;

}  // namespace

JsonLinesSink::JsonLinesSink(std::FILE* out, std::function<void(const std::string&)> warn)
    : out_(out), warn_(std::move(warn)) {
    // Without a warning function, warnings go to standard error with a "kivhost: " prefix.
    if (!warn_) warn_ = [](const std::string& l) { std::fprintf(stderr, "kivhost: %s\n", l.c_str()); };
    if (out_ == nullptr) return;
    fd_ = fileno(out_);
    // Only a stream whose descriptor can seek, such as a regular file, can later have a torn line
    // cut off; pipes and terminals fail lseek.
    seekable_ = fd_ >= 0 && lseek(fd_, 0, SEEK_END) >= 0;
}

bool JsonLinesSink::write_line(const std::string& line, const Deadline* deadline) {
    // The plug-in's own lines on standard output come first, as they came.
    if (out_ == stdout && deadline == nullptr) std::fflush(out_);
    // torn_ means the last line was left partly written and could not be cut back; a leading
    // newline closes that fragment so this line stands on its own.
    std::string text = torn_ ? "\n" + line : line;
    if (fd_ < 0) {  // a stream with no descriptor (a memory stream)
        const bool whole = std::fwrite(text.data(), 1, text.size(), out_) == text.size() &&
                           std::fflush(out_) == 0;
        // errno is set so the caller's strerror has a reason to show.
        if (!whole) errno = EIO;
        return whole;
    }
    // The offset where this line begins, used to cut the file back if the write fails partway.
    const off_t start = seekable_ ? lseek(fd_, 0, SEEK_END) : -1;
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        std::size_t chunk = text.size() - done;
        if (deadline != nullptr) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLOUT, 0};
            // The loop gives up with ETIMEDOUT when no time is left or poll does not report the
            // descriptor writable before the deadline.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                error = ETIMEDOUT;
                break;
            }
            // Under a deadline, each write is capped at kPipeChunkBytes, so a write after poll
            // does not block.
            chunk = std::min(chunk, kPipeChunkBytes);
        }
        const ssize_t n = ::write(fd_, text.data() + done, chunk);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A zero-byte write counts as EIO, so the loop cannot spin.
            error = n < 0 ? errno : EIO;
            break;
        }
    }
    if (error == 0) {
        torn_ = false;
        return true;
    }
    // If no bytes went out, torn_ stays as it was.
    if (done > 0) {
        // Never a part of a line that a later line is glued to.
        if (seekable_ && start >= 0 && ftruncate(fd_, start) == 0) {
            torn_ = false;
        } else {
            torn_ = true;
        }
    }
    // errno is set last, so the caller sees the write's error rather than ftruncate's.
    errno = error;
    return false;
}

void JsonLinesSink::count_error(const Event& e, const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(errors_mutex_);
        // Events without a data_id are counted under 0.
        ++errors_[e.data_id.value_or(0)];
    }
    // Only the first failure in a run warns; a later successful on_event clears failing_.
    if (!failing_) {
        warn_("cannot write the events file: " + reason +
              "; events are lost until it can be (each one counted)");
        failing_ = true;
    }
}

void JsonLinesSink::on_event(const Event& e) {
    if (out_ == nullptr) return;
    const std::string line = event_line(e);
    // Here the lock is waited for without a time limit.
    std::lock_guard<std::timed_mutex> lock(mutex_);
    if (write_line(line, nullptr)) {
        if (failing_) warn_("the events file is written again");
        failing_ = false;
    } else {
        count_error(e, std::strerror(errno));
    }
}

bool JsonLinesSink::emit_before(const Event& e, Deadline deadline) {
    if (out_ == nullptr) return false;
    const std::string line = event_line(e);
    std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
    // If the lock is not taken by the deadline, it returns false without writing or counting the
    // event.
    if (!lock.try_lock_until(deadline)) return false;
    if (write_line(line, &deadline)) return true;
    count_error(e, std::strerror(errno));
    return false;
}

uint64_t JsonLinesSink::write_errors(uint32_t data_id) const {
    std::lock_guard<std::mutex> lock(errors_mutex_);
    const auto found = errors_.find(data_id);
    // 0 for an id that never failed.
    return found == errors_.end() ? 0 : found->second;
}

void ConsoleSink::show(const std::string& line) {
    if (out_ == nullptr) return;
    std::fprintf(out_, "%s%s\n", prefix_.c_str(), line.c_str());
    // Flushed after each line, so the lines appear as events happen.
    std::fflush(out_);
}

void ConsoleSink::on_event(const Event& e) {
    if (const auto* round = std::get_if<event::Round>(&e.body)) {
        // Remembers the group voltage for later alarm lines, which carry none of their own.
        if (round->readings) last_group_voltage_ = round->readings->group_voltage;
        show(round_line(*round));
    } else if (const auto* alarm = std::get_if<event::Alarm>(&e.body)) {
        show(alarm_line(alarm->change, last_group_voltage_));
    } else if (const auto* control = std::get_if<event::Control>(&e.body)) {
        show(control_line(*control));
    } else if (const auto* refused = std::get_if<event::ControlRefused>(&e.body)) {
        show("control line ignored (" + refused->reason + "): " + refused->line);
    } else if (const auto* down = std::get_if<event::LineDown>(&e.body)) {
        std::ostringstream line;
        // General format with three significant digits: a retry_in count of 1500 shows as "1.5 s".
        line << down->reason << "; trying again in " << std::setprecision(3)
             << down->retry_in.count() / 1000.0 << " s";
        show(line.str());
    } else if (std::holds_alternative<event::LineUp>(e.body)) {
        // Event kinds not named in this chain print nothing.
        show("serial port open again");
    } else if (const auto* changed = std::get_if<event::LineChanged>(&e.body)) {
        show(line_changed_line(changed->change));
    } else if (const auto* step = std::get_if<event::ClockStep>(&e.body)) {
        show(clock_step_line(*step));
    } else if (const auto* guard = std::get_if<event::PortGuardReplaced>(&e.body)) {
        show(guard_replaced_line(guard->guard));
    }
}

}  // namespace kivhost
