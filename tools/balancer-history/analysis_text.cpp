/*
 * Small pieces the health and discharge writers share: placeholders for missing values ("-" in
 * text, null in JSON), a JSON list of the files, record counts in words, the history summary line,
 * and a column aligner that measures widths in UTF-8 characters.
 */
#include "analysis_text.h"

#include <algorithm>

#include "balancer/record_view.h"
#include "calendar.h"
#include "history_table.h"
#include "text_format.h"

namespace balancer_history {

std::string time_or_dash(const std::optional<std::int64_t>& t) {
    return t ? timestamp_text(*t) : std::string("-");
}

std::string pct_text(const std::optional<double>& pct) {
    return pct ? signed_fixed(*pct, 1) + " %" : std::string("-");
}

std::string opt_number(const std::optional<float>& v) {
    return v ? number_text(*v) : std::string("null");
}

std::string json_files(const RunInfo& info) {
    std::string s = "[";
    for (std::size_t i = 0; i < info.files.size(); ++i) {
        s += (i ? ", " : "") + json_string(info.files[i]);
    }
    return s + "]";
}

std::string records_word(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " record" : " records");
}

void write_history_line(std::ostream& out, const Analysis& a, const RunInfo& info) {
    out << info.files.size() << (info.files.size() == 1 ? " file, " : " files, ")
        << records_word(a.records);
    // `to` is set together with `from` in analyse, so it is read unchecked here.
    if (a.from) out << ", " << timestamp_text(*a.from) << " to " << timestamp_text(*a.to);
    out << '\n';
    if (a.records_without_time > 0) {
        out << a.records_without_time
            << " records without a valid update time are left out of every figure\n";
    }
    if (a.records_without_readings > 0) {
        out << a.records_without_readings
            << " records in which no cell answered (every voltage 0) are skipped\n";
    }
}

// Two passes: first each column's width across all rows, which may differ in length, then the
// padding. Columns are joined by two spaces, and trailing spaces are cut so that a left-aligned
// last column leaves no padding. "°C now" counts as 6 wide, though it is 7 bytes.
void write_aligned(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                   const std::vector<bool>& left, const std::string& indent) {
    std::vector<std::size_t> width;
    // Widths in characters, not bytes: the headers hold a few multi-byte signs.
    const auto length = [](const std::string& s) {
        return static_cast<std::size_t>(std::count_if(
            s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    };
    for (const auto& row : rows) {
        if (width.size() < row.size()) width.resize(row.size());
        for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], length(row[i]));
    }
    for (const auto& row : rows) {
        std::string line = indent;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string pad(width[i] - length(row[i]), ' ');
            if (i > 0) line += "  ";
            // A column beyond the end of `left` is right-aligned.
            const bool l = i < left.size() && left[i];
            line += l ? row[i] + pad : pad + row[i];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    }
}

}  // namespace balancer_history
