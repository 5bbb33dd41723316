#pragma once

// The discharge report's form body: written by the device, read by the
// runner's live view, the report receiver and the tests. Fields in the order
// the device sends them:
//   Play=<0|1>&Device_ID=<data id>&SPID_1=130410010010&SPNames=UPS蓄电池组电压&His_DCV=<volts>
// The text goes out as it stands: not percent-encoded, the signal name as raw
// UTF-8.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace discharge_form {

constexpr const char* kPlay = "Play";
constexpr const char* kDeviceId = "Device_ID";
constexpr const char* kSignalId = "SPID_1";
constexpr const char* kSignalNames = "SPNames";
constexpr const char* kReferenceVolts = "His_DCV";

constexpr const char* kGroupVoltageSignalId = "130410010010";
constexpr const char* kGroupVoltageSignalName = "UPS蓄电池组电压";

// The body for one report. The voltage is written as a default stream writes
// a float: 6 significant digits, no trailing zeros (52, 53.27, 12.3457),
// always with a '.' whatever the process locale.
std::string compose(int32_t play, uint32_t data_id, float his_dcv_volts);

// A body read back, each field as its text. Fields the body lacks are empty.
struct Fields {
    std::string play;
    std::string device_id;
    std::string signal_id;
    std::string signal_names;
    std::string reference_volts;
};

// Splits a body into its fields (the first occurrence of each name counts;
// unknown names are passed over). Inline: the readers need it, the plug-in
// does not.
inline Fields parse(std::string_view body) {
    Fields out;
    bool seen[5] = {};
    std::string* slots[5] = {&out.play, &out.device_id, &out.signal_id, &out.signal_names,
                             &out.reference_volts};
    const char* names[5] = {kPlay, kDeviceId, kSignalId, kSignalNames, kReferenceVolts};
    while (!body.empty()) {
        const std::size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = pair.substr(0, eq);
        for (int i = 0; i < 5; ++i) {
            if (!seen[i] && name == names[i]) {
                seen[i] = true;
                slots[i]->assign(pair.substr(eq + 1));
            }
        }
    }
    return out;
}

// The values a well-formed body carries: Play 0 or 1, a decimal data id and a
// finite voltage. Empty when the body is not a well-formed report.
struct Report {
    int32_t play = 0;
    uint32_t device_id = 0;
    float reference_volts = 0.0f;
};
inline std::optional<Report> read(std::string_view body) {
    const Fields f = parse(body);
    Report r;
    if (f.play == "0") r.play = 0;
    else if (f.play == "1") r.play = 1;
    else return std::nullopt;
    if (f.device_id.empty() || f.device_id.size() > 10 ||
        f.device_id.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const unsigned long long id = std::strtoull(f.device_id.c_str(), nullptr, 10);
    if (id > UINT32_MAX) return std::nullopt;
    r.device_id = static_cast<uint32_t>(id);
    if (f.reference_volts.empty()) return std::nullopt;
    char* end = nullptr;
    r.reference_volts = std::strtof(f.reference_volts.c_str(), &end);
    if (*end != '\0' || !std::isfinite(r.reference_volts)) return std::nullopt;
    return r;
}

}  // namespace discharge_form
