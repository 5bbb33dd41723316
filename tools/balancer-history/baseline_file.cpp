/*
 * Writes a baseline as a JSON document and reads one back, then checks it against a device. The
 * writer puts down a "kind" tag, the source, span, record count, cell count, optional data id and
 * one entry per cell. The reader checks the tag and each field and builds a pinned Baseline.
 * baseline_mismatch gives the first reason a baseline does not fit a device's data id and cell
 * count.
 */
#include "baseline_file.h"

#include <json/json.h>

#include <algorithm>
#include <memory>

#include "history_table.h"
#include "text_format.h"

namespace balancer_history {
namespace {

constexpr const char* kKind = "balancer-history baseline";

}  // namespace

// Writes cells 1 .. `cells` from positions 0 .. cells - 1, so `cells` must not pass the baseline's
// arrays. Missing figures are written as null, and a cell's "from" only when it has a start of its
// own.
void write_baseline_json(std::ostream& out, const Baseline& baseline, int cells) {
    out << "{\"kind\": \"" << kKind << "\",\n \"source\": " << json_string(baseline.source)
        << ",\n \"from\": " << json_time(baseline.from) << ", \"to\": " << json_time(baseline.to)
        << ", \"records\": " << baseline.records << ", \"cell_count\": " << cells;
    if (baseline.data_id) out << ", \"data_id\": " << *baseline.data_id;
    out << ",\n \"cells\": [";
    const auto number = [](const std::optional<float>& v) {
        return v ? number_text(*v) : std::string("null");
    };
    for (int i = 0; i < cells; ++i) {
        const auto at = static_cast<std::size_t>(i);
        out << (i == 0 ? "\n  " : ",\n  ") << "{\"cell\": " << i + 1
            << ", \"resistance\": " << number(baseline.resistance[at])
            << ", \"temperature_c\": " << number(baseline.temperature[at]);
        if (baseline.start[at]) out << ", \"from\": " << json_time(baseline.start[at]);
        out << '}';
    }
    out << "\n]}\n";
}

std::optional<Baseline> parse_baseline_json(const std::string& text, std::string& error) {
    error.clear();
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string ignored;
    // Text that is not a JSON object gives nothing with `error` left empty, unlike the checks
    // below, which set it.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &ignored) ||
        !root.isObject()) {
        return std::nullopt;
    }
    if (root["kind"] != kKind) {
        error = "not a baseline (\"kind\" is not \"" + std::string(kKind) + "\")";
        return std::nullopt;
    }
    Baseline b;
    // A missing or wrongly typed source, span or record count is not an error: it falls back to
    // empty, an unparsed time or 0.
    b.source = root["source"].isString() ? root["source"].asString() : std::string();
    b.from = parse_json_time(root["from"].isString() ? root["from"].asString() : "");
    b.to = parse_json_time(root["to"].isString() ? root["to"].asString() : "");
    b.records = root["records"].isUInt64() ? root["records"].asUInt64() : 0;
    b.pinned = true;
    const Json::Value& count = root["cell_count"];
    // "cell_count" may be absent, but when present it must be a whole number from 0 to kMaxCells.
    if (!count.isNull() && !(count.isInt() && count.asInt() >= 0 && count.asInt() <= kMaxCells)) {
        error = "\"cell_count\" is not 0 to " + std::to_string(kMaxCells);
        return std::nullopt;
    }
    const Json::Value& data_id = root["data_id"];
    if (!data_id.isNull() && !(data_id.isUInt() && data_id.asUInt() <= 0xFFFFFFFFu)) {
        error = "\"data_id\" is not a device's data id";
        return std::nullopt;
    }
    if (data_id.isUInt()) b.data_id = data_id.asUInt();
    const Json::Value& cells = root["cells"];
    if (!cells.isArray()) {
        error = "\"cells\" is not a list";
        return std::nullopt;
    }
    for (const Json::Value& c : cells) {
        const Json::Value& number = c["cell"];
        const Json::Value& r = c["resistance"];
        const Json::Value& temp = c["temperature_c"];
        const Json::Value& from = c["from"];
        const std::optional<std::int64_t> start =
            from.isString() ? parse_json_time(from.asString()) : std::nullopt;
        // A single bad entry rejects the whole document. Resistance must be null or a number of 0
        // or more, temperature null or any number, and "from" absent, null or a time that parses.
        if (!number.isInt() || number.asInt() < 1 || number.asInt() > kMaxCells ||
            !(r.isNull() || (r.isNumeric() && r.asDouble() >= 0)) ||
            !(temp.isNull() || temp.isNumeric()) || !(from.isNull() || start)) {
            error = "each of \"cells\" needs \"cell\" 1 to " + std::to_string(kMaxCells) +
                    ", \"resistance\" and \"temperature_c\" numbers or null, \"from\" a time";
            return std::nullopt;
        }
        // For a cell listed twice, the later numbers replace the earlier ones, but a later null
        // keeps the earlier value; the start is always replaced.
        const auto at = static_cast<std::size_t>(number.asInt() - 1);
        if (r.isNumeric()) b.resistance[at] = static_cast<float>(r.asDouble());
        if (temp.isNumeric()) b.temperature[at] = static_cast<float>(temp.asDouble());
        b.start[at] = start;
        // `cells` is the highest cell listed, raised to "cell_count": entries up to cell 12 with a
        // count of 16 give 16.
        b.cells = std::max(b.cells, number.asInt());
    }
    if (count.isInt()) {
        b.cell_count = count.asInt();
        b.cells = std::max(b.cells, count.asInt());
    }
    return b;
}

// Checks run in order and the first failure is returned. The data id is compared only when the
// baseline has one, and a cell count of 0 counts as unknown. A baseline of fewer cells than the
// string never fits. One of more cells fits only when `cells` is not known for certain: 16 against
// 14 counted in use passes, unless cells_known. Last, any resistance at a position beyond the
// string's cells is a mismatch; a negative `cells` counts as 0.
std::optional<std::string> baseline_mismatch(const Baseline& b, std::uint32_t data_id, int cells,
                                             bool cells_known) {
    const std::string another = ": a baseline of another string";
    if (b.data_id && *b.data_id != data_id) {
        return "it is of data id " + std::to_string(*b.data_id) + ", the device's is " +
               std::to_string(data_id) + another;
    }
    if (b.cell_count && *b.cell_count != 0 && *b.cell_count < cells) {
        return "it is of " + std::to_string(*b.cell_count) + " cells, the string has " +
               std::to_string(cells) + another;
    }
    if (cells_known && b.cell_count && *b.cell_count != 0 && *b.cell_count != cells) {
        return "it is of " + std::to_string(*b.cell_count) + " cells, the string has " +
               std::to_string(cells) + another;
    }
    for (std::size_t i = static_cast<std::size_t>(std::max(cells, 0)); i < b.resistance.size(); ++i) {
        if (!b.resistance[i]) continue;
        return "it gives cell " + std::to_string(i + 1) + " a resistance, but the string has " +
               std::to_string(cells) + (cells == 1 ? " cell" : " cells") + another;
    }
    return std::nullopt;
}

}  // namespace balancer_history
