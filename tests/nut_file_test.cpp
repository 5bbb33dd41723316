/*
 * Checks the text `nut_definition` builds from a round's readings and estimate, and the file
 * functions that write, publish and retire it. Each test parses the definition with `variables`
 * and compares single values, so line order is never checked. A status and its figures follow the
 * estimate's state. A figure with no value is written as an empty quoted value. Stale readings, or
 * no estimate, claim no status, and publishing then removes the file. Tests that touch files each
 * use a `TempDir` of their own.
 */
#include "services/nut_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace {

using battery_estimator::Estimate;
using battery_estimator::State;
using kivhost::NutReadings;

// The file's "variable: value" lines as a map; a repeated variable fails.
std::map<std::string, std::string> variables(const std::string& text) {
    // Each line is split at its first ": ", so "battery.charge: 62" gives the key "battery.charge"
    // and the value "62".
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(": ");
        EXPECT_NE(colon, std::string::npos) << line;
        // A line without ": " has already failed the test through the check above; it is skipped
        // rather than cut at npos.
        if (colon == std::string::npos) continue;
        // `emplace` returns false for a key already present, so a variable written twice fails the
        // test here.
        EXPECT_TRUE(out.emplace(line.substr(0, colon), line.substr(colon + 2)).second) << line;
    }
    return out;
}

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes, newlines included, so tests can compare it exactly.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two quote characters: an empty quoted value, which is how the definition writes a figure it does
// not know.
const std::string kUnknown = "\"\"";

Estimate discharging(double charge_pct, double runtime_s, bool low) {
    Estimate e;
    e.state = State::discharging;
    e.charge_pct = charge_pct;
    e.runtime_s = runtime_s;
    e.low = low;
    return e;
}

TEST(NutFile, StatusAndFiguresFollowTheEstimate) {
    Estimate on_float;
    on_float.state = State::on_float;
    on_float.charge_pct = 100.0;
    Estimate recharging;
    recharging.state = State::recharging;
    recharging.charge_pct = 38.6;
    // Left at its defaults; the case below expects "OL" with unknown charge and runtime.
    Estimate not_yet_known;  // no discharge seen, float not yet held long enough
    struct Case {
        const char* name;
        Estimate estimate;
        std::string status, charge, runtime;
    } cases[] = {
        {"on float", on_float, "\"OL\"", "100", kUnknown},
        {"state not yet known", not_yet_known, "\"OL\"", kUnknown, kUnknown},
        {"discharging", discharging(62.9, 2460.7, false), "\"OB DISCHRG\"", "62", "2460"},
        {"low battery", discharging(8.0, 299.5, true), "\"OB DISCHRG LB\"", "8", "299"},
        {"at the end voltage", discharging(0.0, 0.0, true), "\"OB DISCHRG LB\"", "0", "0"},
        {"recharging", recharging, "\"OL CHRG\"", "38", kUnknown},
    };
    // Charge and runtime are cut, not rounded: 62.9 gives "62", 2460.7 gives "2460" and 38.6 gives
    // "38". The fixed readings below are rounded: 52.314 gives "52.31", 24.46 gives "24.5", and
    // 41.2 gives "-41.20" with its sign flipped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NutReadings r;
        // Points into `cases`, which outlives the loop body, so the pointer stays valid while the
        // definition is built.
        r.estimate = &c.estimate;
        r.group_v = 52.314;
        r.current_a = 41.2;
        r.temperature_c = 24.46;
        r.runtime_low_s = 300.0;
        r.device_name = "string-a";
        auto v = variables(kivhost::nut_definition(r));
        EXPECT_EQ(v["ups.status"], c.status);
        EXPECT_EQ(v["battery.charge"], c.charge);
        EXPECT_EQ(v["battery.runtime"], c.runtime);
        EXPECT_EQ(v["battery.runtime.low"], "300");
        EXPECT_EQ(v["battery.voltage"], "52.31");
        EXPECT_EQ(v["battery.current"], "-41.20") << "NUT's sign: negative discharging";
        EXPECT_EQ(v["battery.temperature"], "24.5");
        EXPECT_EQ(v["device.type"], "ups");
        EXPECT_EQ(v["device.model"], "\"battery string string-a\"");
        EXPECT_EQ(v["ups.model"], v["device.model"]);
        EXPECT_EQ(v["ups.mfr"], v["device.mfr"]);
    }
}

// A figure that goes unknown must be written empty, so that dummy-ups drops
// the value it holds instead of keeping it; never as 0.
TEST(NutFile, UnknownFiguresAreWrittenEmptyNeverZero) {
    Estimate e;
    e.state = State::discharging;  // no current module: no charge, no runtime
    NutReadings r;
    r.estimate = &e;
    auto v = variables(kivhost::nut_definition(r));
    EXPECT_EQ(v["ups.status"], "\"OB DISCHRG\"");
    for (const char* name : {"battery.charge", "battery.runtime", "battery.voltage", "battery.current",
                             "battery.temperature"}) {
        EXPECT_EQ(v[name], kUnknown) << name;
    }
    // NaN held in the runtime is written as unknown, just as an empty one is.
    e.runtime_s = std::nan("");
    EXPECT_EQ(variables(kivhost::nut_definition(r))["battery.runtime"], kUnknown);
}

// Stale readings or no estimator: no status is claimed and every figure is
// dropped, and the round's publish takes the file away instead.
TEST(NutFile, NoStatusIsClaimedFromStaleReadingsOrWithoutAnEstimator) {
    const testdir::TempDir dir("nut-file");
    const Estimate e = discharging(50.0, 1200.0, false);
    NutReadings stale;
    stale.estimate = &e;
    stale.group_v = 50.0;
    stale.current_a = 20.0;
    stale.stale = true;
    NutReadings none;
    none.group_v = 50.0;
    // Same checks for both: stale readings that do have an estimate, and fresh readings that have
    // none.
    for (const NutReadings* r : {&stale, &none}) {
        EXPECT_EQ(kivhost::nut_status(*r), "");
        auto v = variables(kivhost::nut_definition(*r));
        EXPECT_EQ(v["ups.status"], kUnknown);
        EXPECT_EQ(v["battery.charge"], kUnknown);
        EXPECT_EQ(v["battery.runtime"], kUnknown);
        // The file is written again on each pass, so the publish below has a file to remove each
        // time.
        const std::string path = dir.write("s.dev", "ups.status: OL\n");
        EXPECT_EQ(kivhost::publish_nut_file(path, *r), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // Even the group voltage, which `stale` does set, is dropped.
    EXPECT_EQ(variables(kivhost::nut_definition(stale))["battery.voltage"], kUnknown);
}

// dummy-ups stops at `#` even inside quotes; a quote or a backslash would
// end or escape the value.
TEST(NutFile, DeviceNameCannotBreakTheValue) {
    Estimate e;
    NutReadings r;
    r.estimate = &e;
    // '#', both quotes, the backslash and the newline each become '_'; the other characters stay
    // as they are.
    r.device_name = "room #2 \"a\"\\b\n";
    auto v = variables(kivhost::nut_definition(r));
    EXPECT_EQ(v["device.model"], "\"battery string room _2 _a__b_\"");
    EXPECT_EQ(v["ups.id"], "\"room _2 _a__b_\"");
}

TEST(NutFile, WriteReplacesTheFileWholeWithMode0644) {
    const testdir::TempDir dir("nut-file");
    const std::string path = dir.write("s1.dev", "old\n");
    // With umask 077 a plain create would give 0600, so the 0644 asserted below must be set by the
    // write itself.
    const mode_t old_mask = ::umask(077);
    const auto error = kivhost::write_nut_file(path, "ups.status: OL\n");
    ::umask(old_mask);
    ASSERT_EQ(error, std::nullopt) << *error;
    EXPECT_EQ(read(path), "ups.status: OL\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    int entries = 0;
    // Only the target file may remain in the folder.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left beside it";
}

// dummy-ups notices a change by the file's time in whole seconds.
TEST(NutFile, EachRewriteMovesTheFileTimeOnByAWholeSecond) {
    const testdir::TempDir dir("nut-file");
    const std::string path = dir.path("s1.dev");
    long previous = -1;
    // Three writes in quick succession; each must move the whole-second time on strictly, so no
    // write lands in the same second as the one before.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(kivhost::write_nut_file(path, "battery.charge: " + std::to_string(i) + "\n"), std::nullopt);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_GT(static_cast<long>(st.st_mtim.tv_sec), previous);
        previous = static_cast<long>(st.st_mtim.tv_sec);
    }
    EXPECT_EQ(read(path), "battery.charge: 2\n");
}

TEST(NutFile, FailedWriteSaysWhyAndRetireToleratesAMissingFile) {
    const testdir::TempDir dir("nut-file");
    // The parent folder does not exist, so the write fails with the operating system's reason in
    // its message.
    const std::string path = dir.path("no-such-folder/s1.dev");
    const auto error = kivhost::write_nut_file(path, "ups.status: OL\n");
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("no-such-folder"), std::string::npos) << *error;
    EXPECT_NE(error->find("No such file or directory"), std::string::npos) << *error;
    // The file was never created; retiring it must still return quietly.
    kivhost::retire_nut_file(path);
    const std::string there = dir.write("s2.dev", "ups.status: OL\n");
    kivhost::retire_nut_file(there);
    EXPECT_FALSE(std::filesystem::exists(there));
}

}  // namespace
