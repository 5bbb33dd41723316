#include "services/nut_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kivhost {

namespace {

void line(std::string& out, const char* variable, const std::string& value) {
    out += variable;
    out += ": ";
    out += value;
    out += '\n';
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// NUT's status words: on line, on battery, low battery, charging.
std::string ups_status(const NutReadings& r) {
    using battery_estimator::State;
    const battery_estimator::Estimate* e = r.estimate;
    if (e == nullptr) return "OL";
    switch (e->state) {
    case State::discharging: return e->low ? "OB DISCHRG LB" : "OB DISCHRG";
    case State::recharging: return "OL CHRG";
    case State::on_float:
    case State::unknown: break;
    }
    return "OL";
}

}  // namespace

std::string nut_definition(const NutReadings& r) {
    std::string out;
    line(out, "device.type", "battery");
    if (!r.device_name.empty()) line(out, "device.model", r.device_name);
    // Stale data says so rather than passing for the string's state.
    line(out, "ups.status", r.stale ? "OFF" : ups_status(r));
    if (r.estimate != nullptr && r.estimate->charge_pct) {
        line(out, "battery.charge", fixed(*r.estimate->charge_pct, 0));
    }
    if (r.estimate != nullptr && r.estimate->runtime_s) {
        line(out, "battery.runtime", fixed(*r.estimate->runtime_s, 0));
    }
    line(out, "battery.runtime.low", fixed(r.runtime_low_s, 0));
    if (r.group_v) line(out, "battery.voltage", fixed(*r.group_v, 2));
    if (r.current_a) line(out, "battery.current", fixed(*r.current_a, 2));
    if (r.temperature_c) line(out, "battery.temperature", fixed(*r.temperature_c, 1));
    return out;
}

std::optional<std::string> write_nut_file(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot write " + temporary + ": " + std::strerror(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = std::strerror(n < 0 ? errno : ENOSPC);
            ::close(fd);
            ::unlink(temporary.c_str());
            return "cannot write " + temporary + ": " + why;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temporary.c_str());
        return "cannot replace " + path + ": " + why;
    }
    return std::nullopt;
}

void retire_nut_file(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace kivhost
