/*
 * Converts between calendar readings and a count of seconds from 1970-01-01 00:00:00 on the same
 * clock, and prints such a count as text. local_seconds checks the fields and counts whole days
 * with days_from_civil, while civil_from_seconds runs the same day arithmetic backwards.
 * timestamp_text goes through civil_from_seconds, so any count, negative ones included, prints as
 * a date.
 */
#include "calendar.h"

#include <cstdio>

namespace balancer_history {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so that February, with its leap day, is the last month:
    // 2024-02-10 is taken as day 346 of the year starting 2023-03-01.
    y -= m <= 2;
    // Floor division into 400-year eras, so negative years fall into the era below rather than
    // rounding towards zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // (153 × months since March + 2) / 5 gives the days before a month, the 31/30 pattern from
    // March on: March gives 0, February gives 337.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant moves day 0 from 0000-03-01 to 1970-01-01: 1970-01-01 gives era 4, doe 135080
    // and 4 × 146097 + 135080 − 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> local_seconds(const TTime& t) {
    static constexpr unsigned kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Each day is checked against the most its month can have, and the time fields against their
    // clock ranges; anything outside gives nothing rather than a count that would name another
    // date.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > kDaysInMonth[t.month - 1] ||
        t.hour > 23 || t.minute > 59 || t.second > 59) {
        return std::nullopt;
    }
    return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
           t.second;
}

TTime civil_from_seconds(std::int64_t seconds) {
    // Integer division truncates towards zero, so a negative count is moved down one day: −1
    // becomes day −1 at 86399 s, 1969-12-31 23:59:59.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Moves day 0 back to 0000-03-01, undoing the offset days_from_civil subtracts.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // Takes off the leap days of the era before dividing by 365, so the last day of a 4-, 100- or
    // 400-year cycle still falls in its own year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // Back from March-based months to 1 = January; January and February then belong to the next
    // year, hence the + 1 on the year.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    TTime t{};
    t.year = static_cast<std::uint16_t>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
    t.month = static_cast<std::uint8_t>(m);
    t.day = static_cast<std::uint8_t>(d);
    t.hour = static_cast<std::uint8_t>(rest / 3600);
    t.minute = static_cast<std::uint8_t>(rest / 60 % 60);
    t.second = static_cast<std::uint8_t>(rest % 60);
    return t;
}

std::string timestamp_text(std::int64_t seconds) {
    const TTime c = civil_from_seconds(seconds);
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{c.year},
                  unsigned{c.month}, unsigned{c.day}, unsigned{c.hour}, unsigned{c.minute},
                  unsigned{c.second});
    return text;
}

}  // namespace balancer_history
