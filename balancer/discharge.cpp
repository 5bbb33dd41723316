#include "balancer/discharge.h"

#include <cmath>

#include "balancer/discharge_form.h"
#include "balancer/orvex_battery_balancer160.h"
#include "device/guard.h"
#include "http/http_tool.h"

namespace {

// Both limits are compared in double on purpose: a configured 0.01 becomes the
// float just below 0.01 and so leaves detection off.
constexpr double kHisDcvUnsetV = 0.001;         // V; below this no reference voltage is held
constexpr double kDetectionOffUpToV = 0.01;     // V; detection needs discharge_v above this

}  // namespace

// One step per mode-2 cycle. At most one report per cycle; `play` changes
// before the report is composed (the report carries the new state), `his_dcv`
// after the post has returned. A report that fails is lost, the state change
// stands.
void OrvexBatteryBalancer160::detect_discharge(float group_v) {
    if (static_cast<double>(his_dcv) < kHisDcvUnsetV) his_dcv = group_v;
    if (!(static_cast<double>(discharge_v) > kDetectionOffUpToV)) return;  // off; NaN too

    switch (play) {
        case kDischargeIdle:
            if (group_v <= discharge_v) {
                // Start: the reference is the last voltage above the level
                // (or this one, on a first cycle). -> discharging
                play = kDischarging;
                post_discharge_report(his_dcv);
                his_dcv = group_v;
            } else {
                his_dcv = group_v;  // stays idle, tracking the voltage
            }
            break;
        case kDischarging:
            if (group_v > discharge_v) {
                // End. -> idle, with no reference until the next cycle.
                play = kDischargeIdle;
                post_discharge_report(group_v);
                his_dcv = 0.0f;
            } else if (std::fabs(his_dcv - group_v) >= group_v_diff) {
                // Intermediate: moved by group_v_diff since the last report.
                post_discharge_report(group_v);
                his_dcv = group_v;
            }
            break;
        default:
            break;
    }
}

// Blocks until the post ends (up to the client's time limit). Its result and
// the response are of no use here.
void OrvexBatteryBalancer160::post_discharge_report(float his_dcv_to_report) {
    guarded("discharge report", 0, [&] {
        HttpTool http;
        http.set_timeout_s(report_timeout_s);
        http.Post(report_base_url + kDischargeReportPath,
                  discharge_form::compose(play, DataId(), his_dcv_to_report), kDischargeReportType);
        return 0;
    });
}
