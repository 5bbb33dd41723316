#include "baseline_file.h"

#include <json/json.h>

#include <memory>

#include "history_table.h"
#include "text_format.h"

namespace balancer_history {
namespace {

constexpr const char* kKind = "balancer-history baseline";

}  // namespace

void write_baseline_json(std::ostream& out, const Baseline& baseline, int cells) {
    out << "{\"kind\": \"" << kKind << "\",\n \"source\": " << json_string(baseline.source)
        << ",\n \"from\": " << json_time(baseline.from) << ", \"to\": " << json_time(baseline.to)
        << ", \"records\": " << baseline.records << ",\n \"cells\": [";
    for (int i = 0; i < cells; ++i) {
        const auto& r = baseline.resistance[static_cast<std::size_t>(i)];
        out << (i == 0 ? "\n  " : ",\n  ") << "{\"cell\": " << i + 1
            << ", \"resistance\": " << (r ? number_text(*r) : std::string("null")) << '}';
    }
    out << "\n]}\n";
}

std::optional<Baseline> parse_baseline_json(const std::string& text, std::string& error) {
    error.clear();
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string ignored;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &ignored) ||
        !root.isObject()) {
        return std::nullopt;
    }
    if (root["kind"] != kKind) {
        error = "not a baseline (\"kind\" is not \"" + std::string(kKind) + "\")";
        return std::nullopt;
    }
    Baseline b;
    b.source = root["source"].isString() ? root["source"].asString() : std::string();
    b.from = parse_json_time(root["from"].isString() ? root["from"].asString() : "");
    b.to = parse_json_time(root["to"].isString() ? root["to"].asString() : "");
    b.records = root["records"].isUInt64() ? root["records"].asUInt64() : 0;
    const Json::Value& cells = root["cells"];
    if (!cells.isArray()) {
        error = "\"cells\" is not a list";
        return std::nullopt;
    }
    for (const Json::Value& c : cells) {
        const Json::Value& number = c["cell"];
        const Json::Value& r = c["resistance"];
        if (!number.isInt() || number.asInt() < 1 || number.asInt() > kMaxCells ||
            !(r.isNull() || (r.isNumeric() && r.asDouble() >= 0))) {
            error = "each of \"cells\" needs \"cell\" 1 to " + std::to_string(kMaxCells) +
                    " and \"resistance\" a number or null";
            return std::nullopt;
        }
        if (r.isNumeric()) {
            b.resistance[static_cast<std::size_t>(number.asInt() - 1)] =
                static_cast<float>(r.asDouble());
        }
    }
    return b;
}

}  // namespace balancer_history
