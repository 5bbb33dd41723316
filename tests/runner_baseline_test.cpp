// The runner's --baseline: the file balancer-history --write-baseline writes,
// read per device and exported on /metrics; a file that cannot be used
// stops the start with one line.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "baseline_file.h"
#include "cli/cli.h"
#include "cli/run_config.h"
#include "temp_dir.h"
#include "web/page/live_state.h"
#include "web/page/metrics.h"

namespace {

using testdir::TempDir;

// Minimal device configuration text: the cell count under appSetting.number, and the port and data
// id under host.
std::string device_config(int data_id, int cells, const std::string& port) {
    return R"({"appSetting":{"number":)" + std::to_string(cells) + R"(},"host":{"port":")" +
           port + R"(","data_id":)" + std::to_string(data_id) + "}}";
}

// A baseline as balancer-history writes it: cells 1 and 3 with a figure,
// cell 2 without.
std::string written_baseline(int cells, std::optional<std::uint32_t> data_id = std::nullopt) {
    // The data id is left out unless given, so such a file names no device; the one given 9 is
    // refused by device 7 below.
    balancer_history::Baseline b;
    b.data_id = data_id;
    b.source = "string7-2026-12-16.history";
    b.records = 6968;
    b.resistance[0] = 0.25f;
    b.resistance[2] = 0.31f;
    std::ostringstream out;
    balancer_history::write_baseline_json(out, b, cells);
    return out.str();
}

}  // namespace

TEST(RunnerBaseline, EachDeviceReadsItsOwnFileAndExportsEveryCellWithAFigure) {
    TempDir dir;
    dir.write("string7.json", written_baseline(3, 7));
    dir.write("string8.json", written_baseline(4));
    kivhost::CommandLine cli;
    cli.configs = {dir.write("a.json", device_config(7, 3, "/dev/ttyS7")),
                   dir.write("b.json", device_config(8, 4, "/dev/ttyS8"))};
    // The {id} in the path takes each device's data id, so device 7 reads string7.json and device
    // 8 string8.json.
    cli.baseline = dir.path("string{id}.json");
    const kivhost::RunConfig rc = kivhost::load_run_config(cli);
    ASSERT_EQ(rc.devices.size(), 2u);
    using R = kivhost::BaselineResistance;
    // Cell 2 has no figure and stays empty; each list is as long as the device's cell count, so
    // device 8's fourth cell is empty too.
    EXPECT_EQ(rc.devices[0].baseline_resistance, (R{0.25f, std::nullopt, 0.31f}));
    EXPECT_EQ(rc.devices[1].baseline_resistance, (R{0.25f, std::nullopt, 0.31f, std::nullopt}));

    // The metrics come from the published device state, so only the data id and the baseline are
    // filled in here.
    kivhost::SnapshotStore store;
    auto state = std::make_shared<kivhost::DeviceState>();
    state->info.data_id = 7;
    state->info.baseline_resistance = rc.devices[0].baseline_resistance;
    store.publish(state);
    std::string metrics;
    kivhost::write_metrics(store.all(), kivhost::Instant::now(), metrics);
    EXPECT_NE(metrics.find("kivhost_cell_internal_resistance_baseline{data_id=\"7\",cell=\"1\"} 0.25\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("kivhost_cell_internal_resistance_baseline{data_id=\"7\",cell=\"3\"} 0.31\n"),
              std::string::npos)
        << metrics;
    // A cell without a figure gets no sample at all rather than a zero; the search leaves out the
    // metric prefix so that any sample for cell 2 is caught.
    EXPECT_EQ(metrics.find("cell_internal_resistance_baseline{data_id=\"7\",cell=\"2\"}"),
              std::string::npos)
        << "no figure, no sample: " << metrics;
}

TEST(RunnerBaseline, FileThatCannotBeUsedIsRefusedInOneLine) {
    struct Case {
        const char* name;
        std::string text;  // none: no file
        int cells;
        const char* reason;
    };
    // The cell count must match exactly: a 3-cell file is refused by a 2-cell and by a 4-cell
    // device alike; a file without a count is still refused when a figure lies beyond the device's
    // cells.
    const Case cases[] = {
        {"missing", "", 3, "cannot be read"},
        {"not JSON", "day one: 0.25", 3, "not JSON"},
        {"another kind", R"({"kind":"something else","cells":[]})", 3, "not a baseline"},
        {"wrong cells", R"({"kind":"balancer-history baseline","cells":{}})", 3,
         "\"cells\" is not a list"},
        {"more cells than the device's", written_baseline(3), 2, "it is of 3 cells, the string has 2: a baseline of another string"},
        {"fewer cells than the device's", written_baseline(3), 4, "it is of 3 cells, the string has 4"},
        {"another device's", written_baseline(3, 9), 3, "it is of data id 9, the device's is 7: a baseline of another string"},
        {"a count-less file with a figure beyond the device",
         R"({"kind":"balancer-history baseline","cells":[{"cell":3,"resistance":0.3}]})", 2,
         "it gives cell 3 a resistance, but the string has 2 cells"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        kivhost::CommandLine cli;
        cli.configs = {dir.write("a.json", device_config(7, c.cells, "/dev/ttyS7"))};
        // An empty text writes no file, so the path names a file that does not exist.
        cli.baseline = c.text.empty() ? dir.path("none.json") : dir.write("base.json", c.text);
        std::string error;
        try {
            kivhost::load_run_config(cli);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // rfind from position 0 finds the prefix only at the very start, so the message must begin
        // with the option and the path.
        EXPECT_EQ(error.rfind("--baseline " + cli.baseline + ": ", 0), 0u) << c.name << ": " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name << ": " << error;
    }
}

TEST(RunnerBaseline, SeveralDevicesNeedTheirIdInTheName) {
    TempDir dir;
    kivhost::CommandLine cli;
    cli.configs = {dir.write("a.json", device_config(7, 3, "/dev/ttyS7")),
                   dir.write("b.json", device_config(8, 3, "/dev/ttyS8"))};
    // With two devices a path without {id} is refused even though this file, of 3 cells and no
    // data id, would fit either device.
    cli.baseline = dir.write("one.json", written_baseline(3));
    try {
        kivhost::load_run_config(cli);
        ADD_FAILURE() << "one file for two devices was taken";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("must hold {id}"), std::string::npos) << e.what();
    }
}
