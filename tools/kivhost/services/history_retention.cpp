/*
 * Removes the history's dated files once they are more than keep_days older than today, and holds
 * that removal back while the wall clock cannot be trusted. File names are turned into day numbers
 * by calendar arithmetic, so an age is a plain subtraction. HistoryRetention notes at construction
 * the newest stored day, then on each run measures the wall clock against the monotonic clock to
 * spot steps. It asks doubt whether to hold, and otherwise records the run as a trusted check and
 * removes old files. Holding and resuming are each warned only when the state changes.
 */
#include "services/history_retention.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "history_clock.h"

namespace kivhost {

namespace {

constexpr long kDayS = 86'400;
// A wall clock this far from where the monotonic clock puts it has stepped.
constexpr long kStepToleranceS = kDayS;

// Whether a dated file's day lies past the plausible range (in 64 bits: a
// day of 2099 in seconds passes a 32-bit long).
bool day_after_plausible(long day) {
    // The day number is widened to 64 bits before it is multiplied into seconds.
    return kiv_history::after_plausible(static_cast<std::int64_t>(day) * kDayS);
}

std::string days_text(long days) { return std::to_string(days) + (days == 1 ? " day" : " days"); }

}  // namespace

bool has_date_placeholder(const std::string& pattern) {
    return pattern.find(kDatePlaceholder) != std::string::npos;
}

// The day is taken in the local time zone, so a file changes at local midnight.
std::string local_day(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// Every placeholder is replaced, not only the first, and text around and between them is kept as
// it is.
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

// The shape is checked digit by digit first, so the stol and stoi calls below cannot throw. A
// February 29 is only accepted in a leap year.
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

// Only names exactly prefix, ten characters and suffix long are taken. Anything that is not a
// regular file, or whose middle is not a real calendar day, is skipped.
std::vector<DatedFile> dated_history_files(const std::string& pattern, const std::string& today,
                                           const WarnLine& warn) {
    namespace fs = std::filesystem;
    std::vector<DatedFile> out;
    const std::size_t at = pattern.find(kDatePlaceholder);
    if (at == std::string::npos) return out;
    // The date is looked for in the file name only: a placeholder in the
    // directory part names a directory of its own per day, not handled here.
    const std::size_t slash = pattern.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    if (at < name_start) return out;
    const std::string dir = name_start == 0 ? "." : pattern.substr(0, name_start);
    const std::string prefix = pattern.substr(name_start, at - name_start);
    const std::string suffix = pattern.substr(at + std::strlen(kDatePlaceholder));
    // A placeholder in the suffix is filled with today, so only names whose suffix matches today's
    // count.
    const std::string suffix_now = dated_path(suffix, today);

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // Listing stops at the first error, including a directory that cannot be opened; that error is
    // warned once below.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 10 + suffix_now.size()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.compare(prefix.size() + 10, std::string::npos, suffix_now) != 0) continue;
        const auto n = day_number(name.substr(prefix.size(), 10));
        std::error_code type_ec;
        if (!n || !it->is_regular_file(type_ec)) continue;
        std::error_code size_ec;
        out.push_back({it->path().string(), *n, it->file_size(size_ec) == 0});
    }
    if (ec) warn("cannot list " + dir + " for old history files: " + ec.message());
    return out;
}

int remove_old_history(const std::string& pattern, const std::string& today, int keep_days,
                       const WarnLine& warn,
                       const std::function<void(const std::string&)>& removed) {
    const auto today_n = day_number(today);
    // A today that does not parse as a day removes nothing.
    if (!today_n) return 0;
    int count = 0;
    for (const DatedFile& f : dated_history_files(pattern, today, warn)) {
        // With today 100 and keep_days 7, day 92 (8 days old) is removed and day 93 is kept.
        if (*today_n - f.day <= keep_days) continue;
        std::error_code ec;
        // A file already gone returns false with no error and is skipped without a warning.
        if (std::filesystem::remove(f.path, ec)) {
            ++count;
            if (removed) removed(f.path);
        } else if (ec) {
            warn("cannot remove old history file " + f.path + ": " + ec.message());
        }
    }
    return count;
}

HistoryRetention::HistoryRetention(std::string pattern, int keep_days, std::time_t wall,
                                   WarnLine warn, HistoryNotice notice)
    : pattern_(std::move(pattern)),
      keep_days_(keep_days),
      warn_(std::move(warn)),
      notice_(std::move(notice)) {
    for (const DatedFile& f : dated_history_files(pattern_, local_day(wall), warn_)) {
        // Empty files and days past the plausible range are excluded, so they cannot set the
        // baseline that doubt compares today against.
        if (f.empty || day_after_plausible(f.day)) continue;
        if (!newest_at_start_ || f.day > *newest_at_start_) newest_at_start_ = f.day;
    }
}

std::optional<std::string> HistoryRetention::doubt(std::time_t wall,
                                                   std::chrono::steady_clock::time_point mono,
                                                   long today,
                                                   const std::vector<DatedFile>&) {
    // The checks run in order: an implausible clock first, then a step since the last trusted run,
    // then a jump past every stored day.
    if (kiv_history::before_plausible(wall)) return "is before this release's date";
    if (kiv_history::after_plausible(wall)) return "is decades after this release's date";
    const bool steady =
        steady_known_ &&
        std::chrono::duration_cast<std::chrono::seconds>(mono - steady_since_).count() >=
            kRetentionSteadyS;
    // Example: after the last trusted run, 3600 s pass on the monotonic clock while the wall clock
    // moves 93600 s. That makes off 90000, above the one-day tolerance, so retention holds until
    // the clock has been steady long enough.
    if (trusted_ && !steady) {
        const long since = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(mono - trusted_->mono).count());
        const long off = static_cast<long>(wall - trusted_->wall) - since;
        if (std::labs(off) > kStepToleranceS) {
            return "has moved " + std::to_string(off) + " s against the monotonic clock since " +
                   local_day(trusted_->wall) + "; retention resumes once it has held still for " +
                   std::to_string(kRetentionSteadyS / 3600) + " h";
        }
    }
    // Until a check has passed: afterwards the monotonic clock vouches for it.
    if (!trusted_ && !steady && newest_at_start_ && today - *newest_at_start_ > keep_days_) {
        return "is " + days_text(today - *newest_at_start_) +
               " after the newest record stored before this start, so every stored day would "
               "go; retention resumes once the clock has held still for " +
               std::to_string(kRetentionSteadyS / 3600) + " h";
    }
    return std::nullopt;
}

void HistoryRetention::run(std::time_t wall, std::chrono::steady_clock::time_point mono) {
    const std::string today = local_day(wall);
    const auto today_n = day_number(today);
    if (!today_n) return;
    const std::vector<DatedFile> files = dated_history_files(pattern_, today, warn_);
    // While the clock is before the plausible range every file looks future-dated, so no warning
    // is given. Otherwise each path is warned once, through future_told_.
    if (!kiv_history::before_plausible(wall)) {
        for (const DatedFile& f : files) {
            if (f.day > *today_n && future_told_.insert(f.path).second) {
                warn_("history file " + f.path + " is dated after today (" + today +
                      "); it is kept");
            }
        }
    }
    // Where the wall clock stands against the monotonic one: a change is a
    // step, and steadiness is counted from the last one seen.
    const long offset = static_cast<long>(wall) -
                        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                              mono.time_since_epoch())
                                              .count());
    // The first run also starts the steady count, so steady only becomes true after
    // kRetentionSteadyS seconds with no step seen.
    if (!offset_ || std::labs(offset - *offset_) > kStepToleranceS || !steady_known_) {
        steady_since_ = mono;
        steady_known_ = true;
    }
    offset_ = offset;
    if (const auto why = doubt(wall, mono, *today_n, files)) {
        if (!held_) {
            warn_("history retention holds, nothing is removed: the wall clock " + *why);
            if (notice_) notice_(event::HistoryRetention{true, *why});
        }
        held_ = true;
        return;
    }
    if (held_) {
        warn_("history retention resumes: the wall clock is trusted again");
        if (notice_) notice_(event::HistoryRetention{false, ""});
    }
    held_ = false;
    // The trusted check is recorded only after doubt passes, so later step checks measure from the
    // last run that removed files.
    trusted_ = Check{wall, mono};
    remove_old_history(pattern_, today, keep_days_, warn_, [this](const std::string& path) {
        // Each removal is warned and told as an event, and the event is only sent when a notice
        // sink was given.
        warn_("removed history file " + path + ", older than " + days_text(keep_days_));
        if (notice_) notice_(event::HistoryRemoved{path});
    });
}

}  // namespace kivhost
