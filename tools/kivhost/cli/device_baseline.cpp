/*
 * Loads a device's commissioning baseline file through balancer_history's parser. It checks the
 * baseline against the device's data id and cell count, then lays the resistances out one slot per
 * cell, with none where the file gives no figure.
 */
#include "cli/device_baseline.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "baseline_file.h"

namespace kivhost {

BaselineResistance load_baseline_resistance(const std::string& path, int cells, uint32_t data_id) {
    const std::string where = "--baseline " + path + ": ";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) throw std::runtime_error(where + "cannot be read");
    std::string error;
    const auto baseline = balancer_history::parse_baseline_json(text.str(), error);
    // An empty parser error means the text was not JSON at all.
    if (!baseline) {
        throw std::runtime_error(where + (error.empty() ? "not JSON" : error) +
                                 " (balancer-history --write-baseline writes one)");
    }
    if (const auto why = balancer_history::baseline_mismatch(*baseline, data_id, cells, true)) {
        throw std::runtime_error(where + *why);
    }
    BaselineResistance out(static_cast<std::size_t>(cells));
    // Null entries are skipped wherever they sit. Only a real figure past the device's last cell
    // is refused, since it means the file describes another string.
    for (std::size_t i = 0; i < baseline->resistance.size(); ++i) {
        const auto& r = baseline->resistance[i];
        if (!r) continue;
        if (i >= out.size()) {
            throw std::runtime_error(where + "gives cell " + std::to_string(i + 1) +
                                     " a resistance, but the device has " +
                                     std::to_string(cells) + " cells: a baseline of another string?");
        }
        out[i] = *r;
    }
    return out;
}

}  // namespace kivhost
