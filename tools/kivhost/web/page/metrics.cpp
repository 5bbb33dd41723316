/*
 * Renders the Prometheus text for /metrics from the family table. For each family, in table order,
 * it writes the HELP and TYPE lines, then hands a Samples writer to the family's reader: once for
 * a runner family, or once per device snapshot. Samples builds each line's name and data_id prefix
 * once, and LabelValue escapes each label text as it is written.
 */
#include "web/page/metrics.h"

#include <cassert>

#include "web/page/metric_table.h"

namespace kivhost {

// A number is written bare; a text has backslash, double quote and newline escaped, the three
// characters the text format escapes inside a quoted label value.
void LabelValue::put(std::string& out) const {
    if (is_number_) {
        put_number(out, number_);
        return;
    }
    for (const char c : text_) {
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

Samples::Samples(std::string& out, const MetricFamily& family, std::optional<uint32_t> data_id)
    : out_(out), family_(family), prefix_(family.name), bare_(!data_id) {
    // The brace is left open so that open() can append the labels and close it; a runner sample
    // with no labels therefore reads `NAME{} VALUE`.
    prefix_ += '{';
    if (data_id) {
        prefix_ += "data_id=\"";
        put_number(prefix_, *data_id);
        prefix_ += '"';
    }
}

void Samples::open(std::initializer_list<LabelValue> labels) {
    out_ += prefix_;
    std::size_t i = 0;
    for (const LabelValue& value : labels) {
        // The values given must match the family's non-null labels one for one; this assert and
        // the one after the loop catch a call with too many or too few.
        assert(i < family_.labels.size() && family_.labels[i] != nullptr);
        // A comma goes before every label except the first one, and before that one too when
        // data_id already sits in the prefix.
        if (i > 0 || !bare_) out_ += ',';
        out_ += family_.labels[i++];
        out_ += "=\"";
        value.put(out_);
        out_ += '"';
    }
    assert(i == family_.labels.size() || family_.labels[i] == nullptr);
    out_ += "} ";
}

void write_metrics(const std::vector<Snapshot>& devices, const Instant& now, std::string& out) {
    out.clear();
    // Room for the whole answer at once (see write_state_json).
    std::size_t estimate = 8192;
    for (const Snapshot& device : devices) estimate += 4096 + 384 * device->cells.size();
    out.reserve(estimate);
    for (const MetricFamily& family : metric_families()) {
        out += "# HELP ";
        out += family.name;
        out += ' ';
        out += family.help;
        out += "\n# TYPE ";
        out += family.name;
        out += family.type == MetricType::kCounter ? " counter\n" : " gauge\n";
        // A runner family is written once, with no data_id, and its per-device `samples` reader is
        // not called for it.
        if (family.runner_samples != nullptr) {
            Samples samples(out, family, std::nullopt);
            family.runner_samples(samples);
            continue;
        }
        for (const Snapshot& device : devices) {
            Samples samples(out, family, device->info.data_id);
            family.samples(*device, now, samples);
        }
    }
}

}  // namespace kivhost
