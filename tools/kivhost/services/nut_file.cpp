/*
 * Renders a round's readings as a dummy-ups definition file and puts it in place, or removes it.
 * publish_nut_file asks nut_status whether a status can be claimed: it retires the file if not,
 * and otherwise renders nut_definition and hands the text to write_nut_file. Every value passes
 * through quoted, number or whole_down, so any absent or non-finite figure becomes the empty
 * value. The file is replaced by a temporary file and rename, with its modification time pushed
 * past the old file's second.
 */
#include "services/nut_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace kivhost {

namespace {

using battery_estimator::Estimate;
using battery_estimator::State;

// What NUT clients show as the maker and model: this system's words.
constexpr const char* kNutMaker = "kivhost battery monitor";
constexpr const char* kNutModelPrefix = "battery string ";
constexpr const char* kNutModelUnnamed = "battery string";
constexpr mode_t kNutFileMode = 0644;  // dummy-ups runs as the nut user

// A value as dummy-ups parses it: quoted, since `#` starts a comment even
// inside quotes and a backslash escapes, both are replaced; so are control
// characters and quotes.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes of multi-byte UTF-8 are at least 0x80 and pass unchanged. Only control bytes, DEL,
        // quote, backslash and '#' become '_', so "A#1" is written "A_1".
        out += (u < 0x20 || u == 0x7f || c == '"' || c == '\\' || c == '#') ? '_' : c;
    }
    return out + "\"";
}

// An empty value: dummy-ups removes the variable.
const std::string kUnknown = "\"\"";

std::string number(std::optional<double> value, int decimals) {
    // NaN and infinities count as unknown, like an absent value.
    if (!value || !std::isfinite(*value)) return kUnknown;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, *value);
    return buffer;
}

// Whole units, rounded down: never more charge or time than the estimate.
std::string whole_down(std::optional<double> value, double least, double most) {
    if (!value || !std::isfinite(*value)) return kUnknown;
    // The value is clamped before it is floored: for charge, 100.7 gives "100", -3 gives "0" and
    // 42.9 gives "42". A bound of HUGE_VAL leaves the top open.
    const double v = std::floor(std::fmin(std::fmax(*value, least), most));
    return number(v, 0);
}

void line(std::string& out, const char* variable, const std::string& value) {
    out += variable;
    out += ": ";
    out += value;
    out += '\n';
}

std::string why(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::strerror(err);
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the temporary file lands in the
    // target's own folder and the rename stays in one file system.
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string nut_status(const NutReadings& readings) {
    // An empty status is what makes publish_nut_file retire the file instead of writing it.
    if (readings.stale || readings.estimate == nullptr) return "";
    const Estimate& e = *readings.estimate;
    switch (e.state) {
    case State::discharging:
        return e.low ? "OB DISCHRG LB" : "OB DISCHRG";
    case State::recharging:
        return "OL CHRG";
    case State::on_float:
    // Float and a state not yet named fall through to "OL".
    case State::unknown:
        break;
    }
    return "OL";
}

std::string nut_definition(const NutReadings& readings) {
    const std::string status = nut_status(readings);
    // While stale, e is null and known() blanks the direct readings, so every figure is written
    // empty. runtime_low_s does not go through known() and is written even then.
    const Estimate* e = readings.stale ? nullptr : readings.estimate;
    const auto known = [&](std::optional<double> v) { return readings.stale ? std::nullopt : v; };
    const std::string model =
        readings.device_name.empty() ? kNutModelUnnamed : kNutModelPrefix + readings.device_name;
    std::optional<double> nut_current = known(readings.current_a);
    // The sign is flipped for NUT: 2.5 A discharging from the estimator becomes -2.5 in
    // battery.current.
    if (nut_current) nut_current = -*nut_current;

    std::string out;
    line(out, "device.type", "ups");
    line(out, "device.mfr", quoted(kNutMaker));
    line(out, "device.model", quoted(model));
    line(out, "ups.mfr", quoted(kNutMaker));
    line(out, "ups.model", quoted(model));
    line(out, "ups.id", quoted(readings.device_name));
    line(out, "ups.status", status.empty() ? kUnknown : quoted(status));
    line(out, "battery.charge", whole_down(e ? e->charge_pct : std::nullopt, 0.0, 100.0));
    line(out, "battery.runtime", whole_down(e ? e->runtime_s : std::nullopt, 0.0, HUGE_VAL));
    line(out, "battery.runtime.low", whole_down(readings.runtime_low_s, 0.0, HUGE_VAL));
    line(out, "battery.voltage", number(known(readings.group_v), 2));
    line(out, "battery.current", number(nut_current, 2));
    line(out, "battery.temperature", number(known(readings.temperature_c), 1));
    return out;
}

std::optional<std::string> write_nut_file(const std::string& path, const std::string& text) {
    // Hidden and not ending in .dev, so that nothing taking the folder's .dev
    // files takes a half-written one.
    std::string temp = folder_of(path) + "/." + name_of(path) + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    // mkostemp needs a writable, NUL-terminated buffer whose six X's it replaces with a unique
    // suffix. The resulting name is copied back into temp on the next line.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return why("cannot make a temporary file beside", path, errno);
    temp = name.data();
    // Every failure after the file exists closes it and unlinks it, so no hidden file is left
    // behind, and the message names the temporary path.
    const auto fail = [&](const std::string& what, int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return why(what, temp, err);
    };
    // The mode is set explicitly because mkostemp creates the file readable by its owner only.
    if (::fchmod(fd, kNutFileMode) != 0) return fail("cannot set the mode of", errno);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so EIO is reported instead.
        if (n <= 0) return fail("cannot write", n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    // No fsync: the file says what is true now; after a power cut it is
    // rewritten in the first round (and it belongs under /run anyway).
    struct stat before {};
    // Only when a file already stands at path. For example, an old time of 100.9 s and a new one
    // of 100.2 s share second 100, so the new file is given 101.0 s. The access time is left alone
    // with UTIME_OMIT.
    if (::stat(path.c_str(), &before) == 0) {
        struct stat now {};
        if (::fstat(fd, &now) == 0 && now.st_mtim.tv_sec <= before.st_mtim.tv_sec) {
            const timespec later[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 1, 0}};
            if (::futimens(fd, later) != 0) return fail("cannot set the time of", errno);
        }
    }
    // close can report a delayed write error, so it is checked before the rename makes the file
    // visible.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return why("cannot write", temp, err);
    }
    // The rename replaces path in one step. On failure, the old file stays as it was and the
    // temporary one is removed.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return why("cannot rename " + temp + " to", path, err);
    }
    return std::nullopt;
}

// unlink's result is ignored, so a file that is already missing passes silently.
void retire_nut_file(const std::string& path) { ::unlink(path.c_str()); }

std::optional<std::string> publish_nut_file(const std::string& path, const NutReadings& readings) {
    if (nut_status(readings).empty()) {
        retire_nut_file(path);
        return std::nullopt;
    }
    return write_nut_file(path, nut_definition(readings));
}

}  // namespace kivhost
