// balancer-history --report: one self-contained HTML page, checked as text
// and as a browser reads it (headless Chromium, as the live page's
// end-to-end test drives it): no console message, the weak cells drawn out.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "history_test_fixture.h"
#include "installed_tool.h"

#ifndef CHROMIUM_PATH
#error "CHROMIUM_PATH must be defined (empty on a cross build)"
#endif

namespace {

using namespace history_test;
using testdir::TempDir;

std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1].str());
    }
    return out;
}

// The page as headless Chromium builds it, and what the browser said.
void dump_dom(const std::string& html, const std::string& profile, std::string& dom, std::string& err) {
    const auto deadline = e2e::Clock::now() + std::chrono::seconds(120);
    e2e::Process browser({CHROMIUM_PATH, "--headless", "--no-sandbox", "--disable-gpu",
                          "--no-first-run", "--disable-background-networking",
                          "--disable-component-update", "--disable-sync",
                          "--user-data-dir=" + profile, "--enable-logging=stderr",
                          "--v=0", "--dump-dom", "file://" + html});
    while (auto line = browser.read_line(deadline)) dom += *line + "\n";
    browser.wait_exit(deadline);
    err = browser.err_text();
}

TEST(HistoryReport, IsOneSelfContainedPageThatPrintsASectionAPage) {
    TempDir dir;
    SyntheticString synthetic;
    const std::string history = write_file(dir.path("string1.history"), synthetic.all());
    const std::string html = dir.path("report.html");

    const Outcome r = run_tool({history, "--report", html, "--discharge-v", "32", "--cutoff-v", "1.8"});

    EXPECT_EQ(r.code, 3) << r.err;  // cell 3 is to be replaced
    EXPECT_EQ(r.out, "");
    const std::string page = read_text(html);
    for (const char* outside : {"<script", " src=", "href=", "url(", "@import", "<link"}) {
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
    for (const char* part : {"<!DOCTYPE html>", "@media print", "section{break-before:page}",
                             "<section id=\"summary\">", "<section id=\"health\">",
                             "<section id=\"resistance-trend\">", "<section id=\"voltage-map\">",
                             "<section id=\"discharges\">"}) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    // Cell 5 runs 6 degC warmer than the rest: watched for that.
    EXPECT_EQ(matches(page, R"re(<tr class="verdict-(?:replace|watch)" data-cell="(\d+)")re"),
              (std::vector<std::string>{"3", "8", "5"}));
    EXPECT_EQ(matches(page, R"re(<tr class="verdict-no-reading" data-cell="(\d+)")re"),
              std::vector<std::string>{"12"});
    // The verdict's figures as the --health table has them: temperatures then
    // and now and the replacement date, each a column; the reasons under them
    // across the table, so that they never wrap a word a line.
    for (const char* head : {"<th>\xC2\xB0" "C then</th><th>\xC2\xB0" "C now</th>",
                             "<th class=\"text\">replace by</th></tr>"}) {
        EXPECT_NE(page.find(head), std::string::npos) << head;
    }
    const std::size_t row5 = page.find("<tr class=\"verdict-watch\" data-cell=\"5\">");
    ASSERT_NE(row5, std::string::npos);
    const std::string cells5 = page.substr(row5, page.find("</tbody>", row5) - row5);
    EXPECT_NE(cells5.find("<td>0.200</td><td>31.0</td><td>31.0</td>"), std::string::npos) << cells5;
    EXPECT_NE(cells5.find("</tr>\n<tr class=\"why verdict-watch\"><td class=\"text why\" colspan=\"12\">6.0 "
                          "\xC2\xB0" "C above the string's median cell; 9.0 \xC2\xB0" "C above ambient</td></tr>"),
              std::string::npos)
        << cells5;

    // The trend draws the worst five, cell 3 first.
    const auto trend = matches(page, R"re(<g class="trend-cell" data-cell="(\d+)")re");
    ASSERT_EQ(trend.size(), 5u);
    EXPECT_EQ(trend[0], "3");

    // Without a discharge level there are no discharges, and the page says why.
    const std::string plain = dir.path("plain.html");
    ASSERT_EQ(run_tool({history, "--report", plain, "--watch-pct", "70", "--replace-pct", "80"}).code, 0);
    EXPECT_NE(read_text(plain).find("Not looked for: give --discharge-v"), std::string::npos);
}

TEST(HistoryReport, ABrowserShowsItWithoutAComplaintAndTheWeakCellsDrawnOut) {
    if (*CHROMIUM_PATH == '\0') GTEST_SKIP() << "not a native build: the browser runs on the build machine only";
    std::string why;
    if (!kivtest::installed_tool(CHROMIUM_PATH, why)) GTEST_SKIP() << why;
    TempDir dir;
    SyntheticString synthetic;
    const std::string history = write_file(dir.path("string1.history"), synthetic.all());
    const std::string html = dir.path("report.html");
    ASSERT_EQ(run_tool({history, "--report", html, "--discharge-v", "32", "--cutoff-v", "1.8"}).code, 3);

    std::string dom, err;
    dump_dom(html, dir.path("profile"), dom, err);
    ASSERT_NE(dom, "") << "chromium printed no DOM: " << err;

    // Every console message (a blocked load, a script error) is a line with ":CONSOLE".
    EXPECT_TRUE(matches(err, R"((.*:CONSOLE.*))").empty()) << err;
    // The discharge: cell 6 reached the cut-off first, then cell 9; both drawn out and named.
    const auto weak = matches(dom, R"re(<g class="weak-cell" data-cell="(\d+)")re");
    ASSERT_GE(weak.size(), 2u) << dom;
    EXPECT_EQ(weak[0], "6");
    EXPECT_EQ(weak[1], "9");
    EXPECT_NE(dom.find(">cell 6: cut-off at 22:38:00<"), std::string::npos);
    EXPECT_NE(dom.find(">cell 9: cut-off at 23:00:00<"), std::string::npos);
    EXPECT_EQ(matches(dom, R"re(<tr class="verdict-replace" data-cell="(\d+)")re"),
              std::vector<std::string>{"3"});
    EXPECT_NE(dom.find("class=\"chart heat-map\""), std::string::npos);
}

// The y of every point of the first path after `from` in `page`.
std::vector<double> path_ys(const std::string& page, std::size_t from) {
    const std::size_t d = page.find(" d=\"", page.find("<path class=\"series", from));
    const std::string data = page.substr(d, page.find('"', d + 4) - d);
    std::vector<double> ys;
    for (const std::string& y : matches(data, R"re([ML][0-9.]+,([0-9.]+))re")) ys.push_back(std::stod(y));
    return ys;
}

double attribute(const std::string& page, std::size_t from, const std::string& name) {
    const std::size_t at = page.find(" " + name + "=\"", from) + name.size() + 3;
    return std::stod(page.substr(at, page.find('"', at) - at));
}

// Eight steady cells in a room cooling a degree a day from 25 degC, so every
// raw reading rises 1 % a day while the same at 25 degC; cell 1 half again
// the string (replace). Cell 2's last-day readings alternate 218 and 219.
TEST(HistoryReport, TheResistanceChartAndTableShowWhatIsJudged) {
    constexpr int kCells = 8, kDays = 10;
    const std::int64_t start = day_start(2026, 3, 1);
    std::vector<RecordBytes> records;
    for (int day = 0; day < kDays; ++day) {
        const double temp_c = 25.0 - day;
        for (int k = 0; k < 12; ++k) {
            records.push_back(string_record(start + day * 86400 + k * 7200, kCells, [&](int c) {
                CellReading r;
                r.temp_c = temp_c;
                r.res = static_cast<std::uint16_t>(c == 1 ? 300 + 3 * day : 200 + 2 * day);
                if (c == 2 && day == kDays - 1) r.res = static_cast<std::uint16_t>(218 + k % 2);
                return r;
            }, temp_c));
        }
    }
    TempDir dir;
    const std::string history = write_file(dir.path("cooling.history"), records);
    const std::string html = dir.path("report.html");
    const Outcome text = run_tool({history, "--health"});
    ASSERT_EQ(text.code, 3) << text.err;
    ASSERT_EQ(run_tool({history, "--report", html}).code, 3);
    const std::string page = read_text(html);

    const std::size_t chart = page.find("<section id=\"resistance-trend\">");
    ASSERT_NE(chart, std::string::npos);
    EXPECT_NE(page.find(">Internal resistance at 25 \xC2\xB0" "C (raw \xC3\xB7 1000)<", chart), std::string::npos);
    // Flat on their baselines, as judged: not the raw medians' 9 % climb.
    for (const int cell : {1, 3}) {
        SCOPED_TRACE("cell " + std::to_string(cell));
        const std::size_t g = page.find("<g class=\"trend-cell\" data-cell=\"" + std::to_string(cell) + "\">", chart);
        ASSERT_NE(g, std::string::npos);
        const double baseline_y = attribute(page, page.find("<line class=\"baseline\"", g), "y1");
        const std::vector<double> ys = path_ys(page, g);
        ASSERT_EQ(ys.size(), static_cast<std::size_t>(kDays));
        for (const double y : ys) EXPECT_NEAR(y, baseline_y, 0.15);
    }
    const std::vector<double> median = path_ys(page, page.find("class=\"series string-median\"", chart) - 6);
    ASSERT_EQ(median.size(), static_cast<std::size_t>(kDays));
    for (const double y : median) EXPECT_NEAR(y, median.front(), 0.15);
    // The levels over the string median of now (0.200): watch +20 %, replace
    // +50 %, the latter where cell 1 stands.
    const std::size_t watch = page.find("<line class=\"level watch-level\"", chart);
    const std::size_t replace = page.find("<line class=\"level replace-level\"", chart);
    ASSERT_NE(watch, std::string::npos);
    ASSERT_NE(replace, std::string::npos);
    EXPECT_DOUBLE_EQ(attribute(page, watch, "data-value"), 0.24);
    EXPECT_DOUBLE_EQ(attribute(page, replace, "data-value"), 0.30);
    const std::size_t g1 = page.find("<g class=\"trend-cell\" data-cell=\"1\">", chart);
    EXPECT_NEAR(attribute(page, replace, "y1"), attribute(page, page.find("<line class=\"baseline\"", g1), "y1"), 0.15);

    // One number of decimals a column: cell 2's median between two readings
    // takes the whole column to four, in the text as in the report.
    for (const char* figures : {"<td>0.3270</td><td>0.3000</td>", "<td>0.2185</td><td>0.2000</td>",
                                "<td>0.2180</td><td>0.2000</td>"}) {
        EXPECT_NE(page.find(figures), std::string::npos) << figures;
    }
    EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(\n +1 +1 +replace +0\.3270 +0\.3000 )"))) << text.out;
    EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(\n +3 +3 +ok +0\.2180 +0\.2000 )")))
        << text.out;
}

// A year of a 240-cell string, a record a day at noon (every 2 h on the last
// day, enough for a verdict), and every week a 1 h discharge in 10-minute
// records: cell 100 floats 42 mV below the rest throughout; cell 17's
// resistance has risen 60 % by the last day, cell 200's 30 %; cell 50 answers
// only the last day's first two records, too few for a verdict.
std::vector<RecordBytes> year_of_240_cells() {
    constexpr int kCells = 240;
    constexpr int kDays = 365;
    StringBuilder b;
    b.cells = kCells;
    const auto string_at = [](std::uint16_t mv) {
        return [mv](int c) { return static_cast<std::uint16_t>(c == 100 ? mv - 42 : mv); };
    };
    for (int day = 0; day < kDays; ++day) {
        b.day = day;
        b.resistance.assign(kCells + 1, 200);
        b.resistance[17] = static_cast<std::uint16_t>(200 + 120 * day / (kDays - 1));
        b.resistance[200] = static_cast<std::uint16_t>(200 + 60 * day / (kDays - 1));
        if (day % 7 == 3) {
            b.add(-5 * 60, string_at(2250), 500);
            for (int m = 5; m < 60; m += 10) b.add(m * 60, string_at(2000), 20000);
            b.add(65 * 60, string_at(2250), 500);
        }
        if (day < kDays - 1) {
            b.add(2 * 3600, string_at(2250), 500);
        } else {
            // Enough readings over the last day for a verdict: every 2 h from midnight.
            for (int h = 0; h < 24; h += 2) {
                const auto mv = string_at(2250);
                b.add((h - 10) * 3600, [&](int c) { return c == 50 && h >= 4 ? std::uint16_t{0} : mv(c); }, 500);
            }
        }
    }
    return b.records;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class HistoryReport240 : public ::testing::Test {
protected:
    void SetUp() override {
        history = write_file(dir.path("string240.history"), year_of_240_cells());
        html = dir.path("report.html");
        const Outcome r = run_tool({history, "--report", html, "--discharge-v", "500"});
        ASSERT_EQ(r.code, 3) << r.err;  // cell 17
        page = read_text(html);
    }

    TempDir dir;
    std::string history, html, page;
};

TEST_F(HistoryReport240, TheCellsNeedingActionComeFirstAndTheRestFoldAway) {
    EXPECT_EQ(matches(page, R"re(<tr class="verdict-(?:replace|watch)" data-cell="(\d+)")re"),
              (std::vector<std::string>{"17", "200"}));
    EXPECT_NE(page.find("<th>Needing action</th><td>cell 17 (replace), cell 200 (watch) (the first table below)"),
              std::string::npos);
    // A cell without enough readings is no finding yet: listed apart.
    EXPECT_NE(page.find("<th>Not judged yet</th><td>cell 50 (too few readings)"), std::string::npos);
    EXPECT_LT(page.find("id=\"cells-not-judged\""), page.find("data-cell=\"50\""));
    // The room as the text tells it.
    const std::string text = run_tool({history, "--health", "--discharge-v", "500"}).out;
    const std::size_t room = text.find("Room: ");
    ASSERT_NE(room, std::string::npos) << text;
    const std::string told = text.substr(room + 6, text.find('\n', room) - room - 6);
    EXPECT_NE(page.find("<th>Room</th><td>" + told + "</td>"), std::string::npos) << told;
    EXPECT_NE(page.find("<span class=\"badge insufficient\">1 insufficient</span>"), std::string::npos);
    EXPECT_NE(page.find("<tr class=\"verdict-insufficient\" data-cell=\"50\"><td>-</td>"), std::string::npos);
    EXPECT_LT(page.find("id=\"summary\""), page.find("id=\"health\""));
    const std::size_t action = page.find("id=\"cells-needing-action\"");
    const std::size_t folded = page.find("<details class=\"cells-ok\"><summary>237 cells ok (show)</summary>");
    ASSERT_NE(action, std::string::npos);
    ASSERT_NE(folded, std::string::npos);
    EXPECT_LT(action, folded);
    // Every verdict but ok above the fold, before any ok row.
    EXPECT_LT(page.find("data-cell=\"200\""), folded);
    EXPECT_LT(page.find("data-cell=\"50\""), folded);
    EXPECT_GT(page.find("<tr class=\"verdict-ok\""), folded);
}

TEST_F(HistoryReport240, TheHeatMapScaleIsFixedAtTheWatchLevelOrEachCellsOwnOffset) {
    // Cell 100's row (3.2 px a row from y 70) 42 mV low: four steps of 10 mV
    // below the string, one short of the fullest red; a healthy cell white.
    const std::string row100 = ",386.8h";
    // The colour whose path draws a run starting at `row` (paths are long: no regex).
    const auto colour_of_row = [&](const std::string& text, const std::string& row) {
        const std::string head = "<path fill=\"";
        for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
            const std::size_t d = at + head.size() + 7 + 5;  // "#rrggbb" d="
            const std::size_t end = text.find('"', d);
            if (text.compare(at + head.size() + 7, 5, "\" d=\"") != 0) continue;
            if (text.substr(d, end - d).find(row) != std::string::npos) return text.substr(at + head.size(), 7);
        }
        return std::string("none");
    };
    EXPECT_NE(page.find("Fixed scale: the fullest colour at \xC2\xB1" "50 mV from the string mean"), std::string::npos);
    EXPECT_EQ(colour_of_row(page, row100), "#b2182b");
    EXPECT_EQ(colour_of_row(page, ",70.0h"), "#f7f7f7");  // cell 1

    const std::string relative = dir.path("relative.html");
    ASSERT_EQ(run_tool({history, "--report", relative, "--discharge-v", "500", "--map-relative"}).code, 3);
    const std::string moved = read_text(relative);
    EXPECT_NE(moved.find("since its first day (its commissioning offset)"), std::string::npos);
    EXPECT_EQ(colour_of_row(moved, row100), "#f7f7f7");  // it never moved

    const std::string wider = dir.path("wider.html");
    ASSERT_EQ(run_tool({history, "--report", wider, "--discharge-v", "500", "--map-scale-mv", "100"}).code, 3);
    EXPECT_EQ(colour_of_row(read_text(wider), row100), "#f4a582");  // two steps of 20 mV
    // Unless given, the scale follows the float deviation a cell is watched at.
    const std::string watched = dir.path("watched.html");
    ASSERT_EQ(run_tool({history, "--report", watched, "--discharge-v", "500", "--float-dev-mv", "100"}).code, 3);
    const std::string at100 = read_text(watched);
    EXPECT_NE(at100.find("the fullest colour at \xC2\xB1" "100 mV"), std::string::npos);
    EXPECT_EQ(colour_of_row(at100, row100), "#f4a582");
    const std::string given = dir.path("given.html");
    ASSERT_EQ(run_tool({history, "--report", given, "--discharge-v", "500", "--float-dev-mv", "100",
                        "--map-scale-mv", "50"})
                  .code,
              3);
    EXPECT_EQ(colour_of_row(read_text(given), row100), "#b2182b");
}

TEST_F(HistoryReport240, EveryWeeklyHourOfDischargeShowsInAYear) {
    const auto widths = matches(page, R"re(<rect class="discharge-mark" data-discharge="\d+" x="[^"]+" y="[^"]+" width="([^"]+)")re");
    ASSERT_EQ(widths.size(), 52u);
    for (const std::string& w : widths) EXPECT_GE(std::stod(w), 3.0) << w;
    EXPECT_EQ(count(page, "<tr data-discharge="), 52u);
    // Cell 100 floats 42 mV low: it is the lowest at the end of every one.
    EXPECT_NE(page.find("<p class=\"lowest-summary\">Cell 100 was lowest in 52 of 52 discharges"), std::string::npos);
    EXPECT_NE(page.find("<tr data-cell=\"100\"><td>100</td><td>52 of 52</td><td>52 of 52</td></tr>"),
              std::string::npos);
}

TEST_F(HistoryReport240, EachDischargeIsReadAsACapacityTestWhenTheRatingIsGiven) {
    // 20 Ah in 60 min is 20 A, the discharges' current; none reaches 1.9 V
    // in its hour, so each gives a floor: 60 min of 60.
    const std::string rated = dir.path("rated.html");
    ASSERT_EQ(run_tool({history, "--report", rated, "--discharge-v", "500", "--rated-ah", "20", "--rated-minutes",
                        "60", "--end-v", "1.9"})
                  .code,
              3);
    const std::string text = read_text(rated);
    EXPECT_EQ(count(text, "<td class=\"text capacity\">\xE2\x89\xA5" "100.0 % ok (ended before the end voltage)</td>"),
              52u);
    EXPECT_NE(text.find("<th>Capacity tests</th><td>0 of the discharges judged against 20 Ah in 60 min to 1.9 V/cell, "
                        "0 below 80 %"),
              std::string::npos);
    // Against the rated curve each is a floor, drawn hollow over the 80 % line.
    EXPECT_EQ(count(text, "<circle class=\"share\""), 52u);
    EXPECT_EQ(count(text, "fill=\"#fff\" stroke=\"#1f4e79\""), 52u);
    EXPECT_NE(text.find("class=\"cutoff replace-line\""), std::string::npos);
    // The six discharges drawn carry what the replayed estimator said.
    EXPECT_EQ(count(text, "<table class=\"predictions\">"), 6u);
}

TEST_F(HistoryReport240, ABrowserShowsItFoldedAndWithoutAComplaint) {
    if (*CHROMIUM_PATH == '\0') GTEST_SKIP() << "not a native build: the browser runs on the build machine only";
    if (std::string why; !kivtest::installed_tool(CHROMIUM_PATH, why)) GTEST_SKIP() << why;
    std::string dom, err;
    dump_dom(html, dir.path("profile"), dom, err);
    ASSERT_NE(dom, "") << "chromium printed no DOM: " << err;
    EXPECT_TRUE(matches(err, R"((.*:CONSOLE.*))").empty()) << err;
    // Closed as delivered: the 237 ok rows are in the page but folded.
    EXPECT_NE(dom.find("<details class=\"cells-ok\"><summary>"), std::string::npos);
    EXPECT_EQ(dom.find("<details class=\"cells-ok\" open"), std::string::npos);
    EXPECT_EQ(count(dom, "<tr class=\"verdict-ok\""), 237u);
    EXPECT_EQ(count(dom, "class=\"discharge-mark\""), 52u);
}

}  // namespace
