/*
 * Turns a finished Report into the tool's two outputs and its exit code: a plain-text account for
 * a person and a JSON object. text_report and json_report read the same Scan and Findings, and
 * walk modules, damaged answers and refusing addresses in their stored order. Both use the run and
 * the suggestion only when findings hold a cell run, meaning first is not 0. exit_code ranks a
 * lost line above an empty scan, and both above needs_attention. json_report sets its own
 * needs_attention flag through exit_code, so a scan whose line failed reports false there.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include <json/json.h>

namespace cellchain_scan {

namespace {

// Fills a 64-byte buffer with snprintf, which truncates longer output, so each pattern holds one
// number with a few decimals; format("%.3f V", 3.3) gives "3.300 V".
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Joins with ", " and adds no trailing separator: {3, 7, 12} gives "3, 7, 12", and an empty list
// gives an empty string.
std::string list_of(const std::vector<int>& addresses) {
    std::string out;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        out += (i ? ", " : "") + std::to_string(addresses[i]);
    }
    return out;
}

// Writes the framing compactly as data bits, then parity letter, then stop bits; 8, 'N', 1 gives
// "8N1".
std::string framing(const kiv::rtu::SerialSettings& s) {
    return std::to_string(s.data_bits) + std::string(1, s.parity) + std::to_string(s.stop_bits);
}

// Any kind other than kCell is named "tc", which is the value written to the JSON "read" field.
const char* kind_name(Kind k) { return k == Kind::kCell ? "cell" : "tc"; }

// Writes two lowercase hex digits per byte, high nibble first, with no separators: bytes 0x01 0xA3
// give "01a3", and an empty frame gives "".
std::string hex(const rtu::Frame& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// Builds one indented line per damaged address for the text report: the likely cause from
// two_modules(), the read that failed, the number of tries, the exchange's detail and the last
// frame in hex.
std::string damaged_line(const Damaged& d) {
    std::string line = "  address " + std::to_string(d.address) + ": ";
    line += d.two_modules() ? "two modules on one address?" : "a module at another rate?";
    line += " damaged answers on all " + std::to_string(d.tries) + " tries to the " +
            (d.asked == Kind::kCell ? "cell" : "current/temperature") + " read (" + d.detail +
            "; last bytes " + hex(d.bytes) + ")";
    return line;
}

Json::Value int_list(const std::vector<int>& values) {
    Json::Value list(Json::arrayValue);
    for (int v : values) list.append(v);
    return list;
}

}  // namespace

// Also used by text_report's early return when nothing answered.
std::string nothing_answered(const Report& r) {
    return "nothing answered between " + std::to_string(r.scan.settings.from) + " and " +
           std::to_string(r.scan.settings.to) + " at " + std::to_string(r.line.baud) + " baud";
}

// Damaged entries include every address in damaged_in_run, so that list needs no check of its own.
// A config check counts only when one was made, that is, when r.config is set.
bool needs_attention(const Report& r) {
    const Findings& f = r.findings;
    return !r.scan.damaged.empty() || !r.scan.refusing.empty() || !f.gaps.empty() ||
           !f.tc_in_run.empty() || !f.implausible.empty() || f.tc.size() > 1 ||
           (r.config && !r.config->disagreements.empty());
}

// A lost line wins even when modules answered before it failed, so a scan cut short never exits
// clean; kExitUsage is never returned here.
int exit_code(const Report& r) {
    if (r.scan.line_lost) return kExitPort;
    if (!r.findings.anything) return kExitNothing;
    return needs_attention(r) ? kExitAttention : kExitClean;
}

namespace {

// Why a module was taken for its kind, where the other read answered too or
// only the current/temperature read did.
std::string decided_text(const Module& m) {
    // kCellRead adds nothing because it is the plain case; the other values explain a module that
    // answered both reads, or only the tc read. An unlisted value falls through to the empty
    // string after the switch.
    switch (m.decided_by) {
        case Decided::kCellRead: return "";
        case Decided::kCellReadOverTc: return " (answers the current/temperature read too; the voltage makes it a cell)";
        case Decided::kTcRead: return " (by the current/temperature read)";
        case Decided::kTcReadOverZeroVolts:
            return " (by the current/temperature read: its cell read answers 0 V)";
    }
    return "";
}

// Mentions a learned time-out only when one was learned (non-zero) and it differs from the
// configured one. For example, configured 1000 ms, learned 120 ms and a slowest answer of 40 ms
// give "time-out 1000 ms, shortened to 120 ms by the answers (the slowest 40 ms)".
std::string timeout_text(const Report& r) {
    const Scan& s = r.scan;
    std::string text = "time-out " + std::to_string(r.line.response_timeout_ms) + " ms";
    if (s.timeout.count() != 0 && s.timeout.count() != r.line.response_timeout_ms) {
        text += ", shortened to " + std::to_string(s.timeout.count()) + " ms by the answers (the slowest " +
                std::to_string(s.longest_answer.count()) + " ms)";
    }
    return text;
}

}  // namespace

// Writes the report in a fixed order: header, re-asked addresses, line failure, modules, problems,
// cell run, voltages, suggestion and config check. When nothing answered it returns after the
// header lines, so a lost line with no answers prints both the failure and the nothing-answered
// line.
std::string text_report(const Report& r) {
    const Scan& s = r.scan;
    const Findings& f = r.findings;
    std::ostringstream out;
    // took is in milliseconds and is shown as seconds with one decimal: 12345 ms gives "12.3 s".
    out << "scanned " << r.line.port << " at " << r.line.baud << " baud " << framing(r.line)
        << ", addresses " << s.settings.from << " to " << s.settings.to << ", " << timeout_text(r)
        << ", in " << format("%.1f", s.took.count() / 1000.0) << " s\n";
    // These addresses were silent at a shortened time-out and were asked once more at the full one
    // by scan().
    if (!s.asked_again.empty()) {
        out << "asked again at " << r.line.response_timeout_ms << " ms (silent inside the run): "
            << list_of(s.asked_again) << "\n";
    }
    if (s.line_lost) out << "the line failed during the scan: " << *s.line_lost << "\n";
    if (!f.anything) {
        out << nothing_answered(r) << "\n";
        return out.str();
    }

    // The module lines follow scan.modules in its order, filtered by kind, and show the converted
    // readings rather than raw registers.
    out << "\ncell modules: " << f.cells.size() << "\n";
    for (const Module& m : s.modules) {
        if (m.kind != Kind::kCell) continue;
        const CellReading c = cell_reading(m);
        out << "  address " << m.address << ": " << format("%.3f V", c.volts) << ", "
            << format("%.1f C", c.celsius) << ", resistance " << format("%.3f", c.resistance);
        // damaged_before counts the damaged tries before the answer that was kept; a count of zero
        // prints nothing.
        if (m.damaged_before) out << " (after " << m.damaged_before << " damaged answers)";
        out << decided_text(m) << "\n";
    }
    out << "current/temperature modules: " << f.tc.size() << "\n";
    for (const Module& m : s.modules) {
        if (m.kind != Kind::kTc) continue;
        const TcReading t = tc_reading(m);
        out << "  address " << m.address << ": current " << format("%.3f A", t.amperes) << ", ambient "
            << format("%.1f", t.ambient1_celsius) << " / " << format("%.1f C", t.ambient2_celsius)
            << decided_text(m) << "\n";
    }
    if (!s.damaged.empty()) {
        out << "damaged answers:\n";
        for (const Damaged& d : s.damaged) out << damaged_line(d) << "\n";
    }
    // exception holds the code from the read that refused; where both reads refused, it is the tc
    // read's code.
    if (!s.refusing.empty()) {
        out << "modules that refuse both reads (neither kind):\n";
        for (const Refusing& x : s.refusing) {
            out << "  address " << x.address << ": exception " << x.exception << "\n";
        }
    }
    // first is 0 when findings hold no cell run, and then this whole block and the suggestion are
    // skipped.
    if (f.first != 0) {
        out << "run of cell modules: " << f.first << " to " << f.last << "\n";
        if (!f.gaps.empty()) out << "  gaps (nothing answers): " << list_of(f.gaps) << "\n";
        if (!f.damaged_in_run.empty()) {
            out << "  damaged answers inside the run: " << list_of(f.damaged_in_run) << "\n";
        }
        if (!f.tc_in_run.empty()) {
            out << "  current/temperature module inside the run (the driver would not read it "
                   "there): "
                << list_of(f.tc_in_run) << "\n";
        }
        // Collects damaged addresses below first or above last, which are exactly the ones find()
        // leaves out of damaged_in_run.
        std::vector<int> outside;
        for (const Damaged& d : s.damaged) {
            if (d.address < f.first || d.address > f.last) outside.push_back(d.address);
        }
        if (!outside.empty()) {
            out << "  damaged answers outside the run (left out of the suggestion): "
                << list_of(outside) << "\n";
        }
        // Keeps only damaged answers judged to be two modules that lie inside the run. Together
        // with gaps this hints at a module set to a taken address: a gap at 5 and a doubled 7 give
        // "a module set to 7 may be the one missing at 5".
        std::vector<int> doubled;
        for (const Damaged& d : s.damaged) {
            if (d.two_modules() && d.address >= f.first && d.address <= f.last) doubled.push_back(d.address);
        }
        if (!f.gaps.empty() && !doubled.empty()) {
            out << "  a module set to " << list_of(doubled) << " may be the one missing at "
                << list_of(f.gaps) << "\n";
        }
    }
    if (!f.implausible.empty()) {
        out << "implausible cell voltages";
        // median_volts is above 0 only when at least one cell read above 0 V, so the median is
        // printed only when it exists.
        if (f.median_volts > 0) out << " (median " << format("%.3f V", f.median_volts) << ")";
        out << ":\n";
        for (const Implausible& i : f.implausible) {
            out << "  address " << i.address << ": " << format("%.3f V", i.volts) << " (" << i.why
                << ")\n";
        }
    }
    // One tc module is expected; more than one is listed here, and that also makes needs_attention
    // true.
    if (f.tc.size() > 1) {
        out << "more than one current/temperature module answers: " << list_of(f.tc) << "\n";
    }

    out << "\nsuggested configuration:\n";
    if (f.first == 0) {
        out << "  none: no cell module answered\n";
    } else {
        // Uses the same appSetting shape that json_report writes under "suggested". number counts
        // every address from first to last, gaps included.
        out << "  \"appSetting\": {\"start_addr\": " << f.start_addr << ", \"number\": " << f.number
            << ", \"tc_addr\": " << f.tc_addr << "}\n";
    }
    // Present only when a configuration file was checked. The raw configured values are printed,
    // while the disagreements were found by comparing their pass bounds.
    if (r.config) {
        const ConfigCheck& c = *r.config;
        out << "\n" << c.file << " (start_addr " << c.start_addr << ", number " << c.number
            << ", tc_addr " << c.tc_addr << "): ";
        if (c.disagreements.empty()) {
            out << "agrees with the scan\n";
        } else {
            out << c.disagreements.size() << " disagreements\n";
            for (const Disagreement& d : c.disagreements) out << "  " << d.text << "\n";
        }
    }
    return out.str();
}

// Absent values are written as JSON null rather than left out, so every key appears in each report
// except "config", which exists only when a file was checked.
Json::Value json_report(const Report& r) {
    const Scan& s = r.scan;
    const Findings& f = r.findings;
    Json::Value root(Json::objectValue);
    Json::Value& line = root["line"];
    line["port"] = r.line.port;
    line["baud"] = r.line.baud;
    line["parity"] = std::string(1, r.line.parity);
    line["data_bits"] = r.line.data_bits;
    line["stop_bits"] = r.line.stop_bits;
    line["timeout_ms"] = r.line.response_timeout_ms;
    // Null unless a shortened time-out was learned, the same test timeout_text uses; the value is
    // stored as Int64 because count() of milliseconds is wider than int.
    line["learned_timeout_ms"] = s.timeout.count() != 0 && s.timeout.count() != r.line.response_timeout_ms
                                     ? Json::Value(static_cast<Json::Int64>(s.timeout.count()))
                                     : Json::Value();
    line["longest_answer_ms"] = static_cast<Json::Int64>(s.longest_answer.count());
    root["asked_again"] = int_list(s.asked_again);
    root["from"] = s.settings.from;
    root["to"] = s.settings.to;
    // Seconds as a double: 12345 ms gives 12.345, before json_text rounds it.
    root["seconds"] = s.took.count() / 1000.0;
    root["line_lost"] = s.line_lost ? Json::Value(*s.line_lost) : Json::Value();
    root["answered"] = f.anything;

    // cells and tc are filled through references into root; each module is appended to one of them
    // according to its kind.
    Json::Value& cells = root["cells"] = Json::Value(Json::arrayValue);
    Json::Value& tc = root["tc"] = Json::Value(Json::arrayValue);
    for (const Module& m : s.modules) {
        Json::Value item(Json::objectValue);
        item["address"] = m.address;
        if (m.kind == Kind::kCell) {
            const CellReading c = cell_reading(m);
            item["voltage_v"] = c.volts;
            item["temperature_c"] = c.celsius;
            item["resistance"] = c.resistance;
        } else {
            const TcReading t = tc_reading(m);
            item["current_a"] = t.amperes;
            item["ambient_temperature_1_c"] = t.ambient1_celsius;
            item["ambient_temperature_2_c"] = t.ambient2_celsius;
        }
        Json::Value raw(Json::arrayValue);
        for (uint16_t v : m.registers) raw.append(v);
        item["registers"] = raw;
        item["damaged_before"] = m.damaged_before;
        // decided_name gives short fixed strings for the same four cases that decided_text
        // describes.
        item["decided_by"] = decided_name(m.decided_by);
        (m.kind == Kind::kCell ? cells : tc).append(item);
    }
    Json::Value& damaged = root["damaged"] = Json::Value(Json::arrayValue);
    for (const Damaged& d : s.damaged) {
        Json::Value item(Json::objectValue);
        item["address"] = d.address;
        item["read"] = kind_name(d.asked);
        item["tries"] = d.tries;
        // "likely" repeats the two_modules() judgement, and "reason" is rtu's name for the last
        // outcome.
        item["likely"] = d.two_modules() ? "two modules" : "another rate";
        item["reason"] = rtu::outcome_name(d.outcome);
        item["detail"] = d.detail;
        item["bytes"] = hex(d.bytes);
        damaged.append(item);
    }
    Json::Value& refusing = root["refusing"] = Json::Value(Json::arrayValue);
    for (const Refusing& x : s.refusing) {
        Json::Value item(Json::objectValue);
        item["address"] = x.address;
        item["exception"] = x.exception;
        refusing.append(item);
    }

    // run is null unless there is a cell run, in which case it is filled field by field.
    Json::Value& run = root["run"];
    if (f.first == 0) {
        run = Json::Value();
    } else {
        run["first"] = f.first;
        run["last"] = f.last;
        run["gaps"] = int_list(f.gaps);
        run["damaged"] = int_list(f.damaged_in_run);
        run["tc"] = int_list(f.tc_in_run);
    }
    root["median_voltage_v"] = f.median_volts > 0 ? Json::Value(f.median_volts) : Json::Value();
    Json::Value& implausible = root["implausible"] = Json::Value(Json::arrayValue);
    for (const Implausible& i : f.implausible) {
        Json::Value item(Json::objectValue);
        item["address"] = i.address;
        item["voltage_v"] = i.volts;
        item["why"] = i.why;
        implausible.append(item);
    }
    if (f.first == 0) {
        root["suggested"] = Json::Value();
    } else {
        // Chained operator[] on a missing key creates nested objects, so this builds
        // suggested.appSetting in one step.
        Json::Value& app = root["suggested"]["appSetting"];
        app["start_addr"] = f.start_addr;
        app["number"] = f.number;
        app["tc_addr"] = f.tc_addr;
    }
    if (r.config) {
        const ConfigCheck& c = *r.config;
        Json::Value& config = root["config"];
        config["file"] = c.file;
        config["appSetting"]["start_addr"] = c.start_addr;
        config["appSetting"]["number"] = c.number;
        config["appSetting"]["tc_addr"] = c.tc_addr;
        Json::Value& list = config["disagreements"] = Json::Value(Json::arrayValue);
        for (const Disagreement& d : c.disagreements) {
            Json::Value item(Json::objectValue);
            item["key"] = d.key;
            item["configured"] = d.configured;
            item["found"] = d.found;
            item["text"] = d.text;
            list.append(item);
        }
    }
    // Goes through exit_code rather than needs_attention, so a lost line or an empty scan gives
    // false here even where needs_attention would say true.
    root["needs_attention"] = exit_code(r) == kExitAttention;
    return root;
}

// Produces single-line output with no indentation. Precision 4 with precisionType "decimal" keeps
// at most four digits after the point, so 3.29153 is written as 3.2915; emitUTF8 keeps non-ASCII
// text as UTF-8 instead of escape sequences.
std::string json_text(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["precision"] = 4;
    builder["precisionType"] = "decimal";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, v);
}

}  // namespace cellchain_scan
