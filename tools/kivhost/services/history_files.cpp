#include "services/history_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace kivhost {

bool has_date_placeholder(const std::string& pattern) {
    return pattern.find(kDatePlaceholder) != std::string::npos;
}

std::string local_day(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

std::string dated_path(const std::string& pattern, const std::string& day) {
    const std::string placeholder = kDatePlaceholder;
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = pattern.find(placeholder, at)) != std::string::npos;
         at = found + placeholder.size()) {
        out.append(pattern, at, found - at);
        out += day;
    }
    out.append(pattern, at, std::string::npos);
    return out;
}

std::optional<long> day_number(const std::string& day) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (day[i] < '0' || day[i] > '9') return std::nullopt;
    }
    const long y = std::stol(day.substr(0, 4));
    const unsigned m = static_cast<unsigned>(std::stoi(day.substr(5, 2)));
    const unsigned d = static_cast<unsigned>(std::stoi(day.substr(8, 2)));
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + ((m == 2 && leap) ? 1u : 0u)) {
        return std::nullopt;
    }
    // Days from civil (proleptic Gregorian): calendar arithmetic, so no time
    // zone or daylight-saving change moves a day.
    const long yy = y - (m <= 2 ? 1 : 0);
    const long era = yy / 400;
    const long yoe = yy - era * 400;
    const long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int remove_old_history(const std::string& pattern, const std::string& today, int keep_days,
                       const WarnLine& warn) {
    namespace fs = std::filesystem;
    const auto today_n = day_number(today);
    const std::size_t at = pattern.find(kDatePlaceholder);
    if (!today_n || at == std::string::npos) return 0;
    // The date is looked for in the file name only: a placeholder in the
    // directory part names a directory of its own per day, not handled here.
    const std::size_t slash = pattern.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    if (at < name_start) return 0;
    const std::string dir = name_start == 0 ? "." : pattern.substr(0, name_start);
    const std::string prefix = pattern.substr(name_start, at - name_start);
    const std::string suffix = pattern.substr(at + std::strlen(kDatePlaceholder));
    // A second {date} in the name would be today's everywhere; only the first varies.
    const std::string suffix_now = dated_path(suffix, today);

    int removed = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        warn("cannot list " + dir + " for old history files: " + ec.message());
        return 0;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 10 + suffix_now.size()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.compare(prefix.size() + 10, std::string::npos, suffix_now) != 0) continue;
        const auto n = day_number(name.substr(prefix.size(), 10));
        if (!n || *today_n - *n <= keep_days) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        std::error_code rm_ec;
        if (fs::remove(it->path(), rm_ec)) {
            ++removed;
        } else if (rm_ec) {
            warn("cannot remove old history file " + it->path().string() + ": " +
                 rm_ec.message());
        }
    }
    if (ec) warn("cannot list " + dir + " for old history files: " + ec.message());
    return removed;
}

HistoryFiles::HistoryFiles(std::string pattern, std::optional<int> keep_days, WallClock clock,
                           WarnLine warn)
    : pattern_(std::move(pattern)),
      keep_days_(keep_days),
      clock_(clock ? std::move(clock) : WallClock([] { return std::time(nullptr); })),
      warn_(std::move(warn)),
      dated_(has_date_placeholder(pattern_)) {
    if (!warn_) warn_ = [](const std::string&) {};
    if (!open(dated_ ? local_day(clock_()) : std::string())) {
        throw std::runtime_error("cannot open history file " + path_ + ": " +
                                 std::strerror(errno));
    }
    told_ = true;
}

HistoryFiles::~HistoryFiles() {
    if (file_ != nullptr) std::fclose(file_);
}

bool HistoryFiles::open(const std::string& day) {
    if (file_ != nullptr) std::fclose(file_);
    day_ = day;
    path_ = dated_ ? dated_path(pattern_, day) : pattern_;
    told_ = false;
    file_ = std::fopen(path_.c_str(), "ab");
    const int open_errno = errno;
    if (dated_ && keep_days_) remove_old_history(pattern_, day, *keep_days_, warn_);
    errno = open_errno;
    return file_ != nullptr;
}

void HistoryFiles::append(const void* data, std::size_t length) {
    if (dated_) {
        const std::string today = local_day(clock_());
        if (today != day_) open(today);
    }
    if (file_ == nullptr) {
        // Tried again with each record, so a directory put right is used at once.
        file_ = std::fopen(path_.c_str(), "ab");
        if (file_ == nullptr) {
            if (!told_) {
                warn_("cannot open history file " + path_ + ": " + std::strerror(errno) +
                      "; records are lost until it can be");
                told_ = true;
            }
            return;
        }
    }
    std::fwrite(data, 1, length, file_);
    std::fflush(file_);
}

}  // namespace kivhost
