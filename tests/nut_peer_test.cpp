// The runner's NUT file read by Debian's own NUT: dummy-ups on the file,
// upsd on 127.0.0.1, upsc and upsmon as a server on the UPS would run them.

#include <gtest/gtest.h>

#include <filesystem>

#include "nut_stack.h"
#include "services/nut_file.h"

namespace {

using battery_estimator::Estimate;
using battery_estimator::State;

class NutPeer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!nuttest::nut_installed(why)) GTEST_SKIP() << why;
        // The runner's folder for the file, and the file as it writes it.
        std::filesystem::create_directory(dir_.path("run"));
        dev_ = dir_.path("run/string1.dev");
        publish(on_float());
        stack_ = std::make_unique<nuttest::Stack>(dir_, dev_);
        ASSERT_TRUE(stack_->start_driver());
        ASSERT_TRUE(stack_->start_server());
    }

    static Estimate on_float() {
        Estimate e;
        e.state = State::on_float;
        e.charge_pct = 100.0;
        return e;
    }
    static Estimate discharging(double charge_pct, double runtime_s, bool low) {
        Estimate e;
        e.state = State::discharging;
        e.charge_pct = charge_pct;
        e.runtime_s = runtime_s;
        e.low = low;
        return e;
    }
    void publish(const Estimate& e, std::optional<double> current_a = 40.0) {
        estimate_ = e;
        kivhost::NutReadings r;
        r.estimate = &estimate_;
        r.group_v = 50.8;
        r.current_a = current_a;
        r.temperature_c = 23.0;
        r.device_name = "string1";
        ASSERT_EQ(kivhost::publish_nut_file(dev_, r), std::nullopt);
    }

    testdir::TempDir dir_{"nut-peer"};
    std::string dev_;
    Estimate estimate_;
    std::unique_ptr<nuttest::Stack> stack_;
};

// Every rewrite lands, even several within one second, and a figure that
// goes unknown is gone from upsc rather than left at its old value.
TEST_F(NutPeer, UpscFollowsTheFileThroughADischargeAndRecharge) {
    nuttest::Stack& nut = *stack_;
    EXPECT_TRUE(nut.shows("ups.status", "OL")) << nut.logs();
    EXPECT_EQ(nut.upsc("battery.charge"), "100");
    EXPECT_EQ(nut.upsc("device.model"), "battery string string1");
    EXPECT_EQ(nut.upsc("battery.current"), "-40.00");

    publish(discharging(62.0, 2460.0, false));
    EXPECT_TRUE(nut.shows("ups.status", "OB DISCHRG")) << nut.upsc("ups.status") << nut.logs();
    EXPECT_EQ(nut.upsc("battery.runtime"), "2460");
    EXPECT_EQ(nut.upsc("battery.charge"), "62");
    EXPECT_EQ(nut.upsc("battery.runtime.low"), "300");

    publish(discharging(9.0, 240.0, true));
    EXPECT_TRUE(nut.shows("ups.status", "OB DISCHRG LB")) << nut.upsc("ups.status");
    EXPECT_EQ(nut.upsc("battery.runtime"), "240");

    // The current module stops answering: no charge or runtime any more.
    Estimate unknown_figures = discharging(0.0, 0.0, true);
    unknown_figures.charge_pct.reset();
    unknown_figures.runtime_s.reset();
    publish(unknown_figures, std::nullopt);
    EXPECT_TRUE(nut.shows("battery.runtime", "Error: Variable not supported by UPS")) << nut.upsc("battery.runtime");
    EXPECT_EQ(nut.upsc("battery.charge"), "Error: Variable not supported by UPS");
    EXPECT_EQ(nut.upsc("battery.current"), "Error: Variable not supported by UPS");
    EXPECT_EQ(nut.upsc("ups.status"), "OB DISCHRG LB");

    Estimate recharging;
    recharging.state = State::recharging;
    publish(recharging);
    EXPECT_TRUE(nut.shows("ups.status", "OL CHRG")) << nut.upsc("ups.status");
}

TEST_F(NutPeer, UpsmonShutsDownAtLowBatteryAndNotBefore) {
    nuttest::Stack& nut = *stack_;
    ASSERT_TRUE(nut.start_monitor());
    publish(discharging(40.0, 1500.0, false));
    ASSERT_TRUE(nuttest::eventually([&] { return nut.notified().find("ONBATT") != std::string::npos; },
                                    std::chrono::seconds(10)))
        << nut.monitor_log();
    // Two polls after the first on battery, each one judged, and no shutdown.
    ASSERT_TRUE(nuttest::eventually(
        [&] {
            const std::string log = nut.monitor_log();
            std::size_t seen = 0;
            for (auto at = log.find("[OB DISCHRG]"); at != std::string::npos; at = log.find("[OB DISCHRG]", at + 1)) {
                ++seen;
            }
            return seen >= 3;  // the first, and two more
        },
        std::chrono::seconds(10)))
        << nut.monitor_log();
    EXPECT_FALSE(std::filesystem::exists(nut.shutdown_file())) << "shut down on battery before low battery";

    publish(discharging(8.0, 280.0, true));
    EXPECT_TRUE(nuttest::eventually([&] { return std::filesystem::exists(nut.shutdown_file()); },
                                    std::chrono::seconds(10)))
        << nut.monitor_log();
    EXPECT_NE(nut.notified().find("LOWBATT"), std::string::npos) << nut.notified();
}

// The runner stops (or its service ends and takes the folder with it): the
// driver ends, upsc says so, and upsmon, which last saw the UPS on battery,
// shuts down once it has been dead for DEADTIME.
TEST_F(NutPeer, RetiredFileTakesTheDriverAwayAndUpsmonShutsDownOnBattery) {
    nuttest::Stack& nut = *stack_;
    ASSERT_TRUE(nut.start_monitor());
    publish(discharging(70.0, 3000.0, false));
    ASSERT_TRUE(nut.shows("ups.status", "OB DISCHRG")) << nut.logs();
    ASSERT_TRUE(nuttest::eventually([&] { return nut.notified().find("ONBATT") != std::string::npos; },
                                    std::chrono::seconds(10)));
    EXPECT_FALSE(std::filesystem::exists(nut.shutdown_file()));

    kivhost::retire_nut_file(dev_);
    EXPECT_TRUE(nut.shows("ups.status", "Error: Driver not connected")) << nut.upsc("ups.status") << nut.logs();
    EXPECT_TRUE(nut.driver_ended());
    EXPECT_TRUE(nuttest::eventually([&] { return std::filesystem::exists(nut.shutdown_file()); },
                                    std::chrono::seconds(15)))
        << nut.monitor_log();
    EXPECT_NE(nut.notified().find("COMMBAD"), std::string::npos) << nut.notified();
}

}  // namespace
