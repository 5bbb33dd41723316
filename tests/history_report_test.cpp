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
    if (access(CHROMIUM_PATH, X_OK) != 0) {
        GTEST_SKIP() << CHROMIUM_PATH << " is not installed (scripts/install-deps.sh installs it)";
    }
    TempDir dir;
    SyntheticString synthetic;
    const std::string history = write_file(dir.path("string1.history"), synthetic.all());
    const std::string html = dir.path("report.html");
    ASSERT_EQ(run_tool({history, "--report", html, "--discharge-v", "32", "--cutoff-v", "1.8"}).code, 3);

    const auto deadline = e2e::Clock::now() + std::chrono::seconds(90);
    e2e::Process browser({CHROMIUM_PATH, "--headless", "--no-sandbox", "--disable-gpu",
                          "--no-first-run", "--disable-background-networking",
                          "--disable-component-update", "--disable-sync",
                          "--user-data-dir=" + dir.path("profile"), "--enable-logging=stderr",
                          "--v=0", "--dump-dom", "file://" + html});
    std::string dom;
    while (auto line = browser.read_line(deadline)) dom += *line + "\n";
    browser.wait_exit(deadline);
    const std::string err = browser.err_text();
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

}  // namespace
