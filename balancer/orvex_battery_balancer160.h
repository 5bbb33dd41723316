#pragma once

// The battery balancer device: a chain of cell modules (one Modbus slave per
// cell) and an optional current/temperature module, polled into one record.

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "balancer/pass_bounds.h"
#include "balancer/record.h"
#include "balancer/value_dump.h"
#include "device/uni_data_device.h"
#include "host/contract/sp_modbus.h"
#include "http/http_limits.h"

constexpr const char* kDeviceType = "orvexbatterybalancer160_ups";

// Values of the host's poll_stage that this driver uses.
constexpr int kStageTcModule = 10;        // read of the current/temperature module outstanding
constexpr int kStageCellModules = 11;     // read of a cell module outstanding
constexpr int kStageResistanceTest = 50;  // test command written to a cell module, echo outstanding
constexpr int kStageControl320 = 320;     // control request 320 armed, nothing sent

// Device modes ("b_mode"); any other value checks the group voltage and every cell.
constexpr int kModeGroupVoltageOnly = 1;
constexpr int kModeGroupAlarms = 2;  // also: code 320 reads its payload

constexpr int kDefaultBaudRate = 9600;  // bit/s
constexpr int kDefaultNumber = 12;      // cells
constexpr float kDefaultGroupVDiff = 0.02f;  // V
// s; one report post blocks the polling thread at most this long: the HTTP
// client's own limit, which is also the default.
constexpr int32_t kMaxReportTimeoutS = kHttpToolDefaultTimeoutS;

using BalancerBase = UniDataDevice<OrvexBatteryBalancer160_Data_t, SPModbus, kRecordDataType>;

class OrvexBatteryBalancer160 : public BalancerBase {
public:
    OrvexBatteryBalancer160();
    ~OrvexBatteryBalancer160() override;

    int DeviceIoControl(int code, const unsigned char* in, int in_length, unsigned char* out,
                        int out_capacity, int& result_length) override;
    int InitSetting(const Json::Value& config) override;
    int RefreshStatus() override;
    int process_payload(tab_type tab, unsigned int count) override;
    void RunCheckThreshold() override;

    // Read-only views for the host's tools and the tests.
    int16_t io_ret() const { return ioRet; }
    int cells() const { return number; }
    int first_cell_address() const { return start_addr; }
    int tc_address() const { return tc_addr; }
    int retries() const { return retry_count; }
    int skips() const { return skip_count; }
    int b_mode() const { return b_mode_; }
    int discharge_play() const { return play; }
    float his_dcv_value() const { return his_dcv; }
    float discharge_level() const { return discharge_v; }
    float group_v_step() const { return group_v_diff; }
    const std::string& report_url() const { return report_base_url; }
    int report_timeout() const { return report_timeout_s; }

private:
    // The polling cycle. The modules a pass walks: the settings bounded by
    // pass_bounds_of.
    PassBounds pass_bounds() const;
    void report_pass_bounds(const PassBounds& pass);
    bool pass_unfinished(const PassBounds& pass) const;
    void start_round(const PassBounds& pass);
    void start_cell_pass(const PassBounds& pass);
    void repeat_request();
    void finish_pass(const PassBounds& pass);
    int end_test_pass(bool reached_every_module);
    void select_and_read_cells();
    void select_and_read_tc();
    void select_and_start_test();
    int on_tc_answer();
    int on_cell_answer(tab_type tab);
    int on_other_answer(tab_type tab);
    std::string reported_bounds_;  // the last out-of-range line printed, so each is said once
    bool test_pass_open_ = false;  // from the test pass's start until it ends; a pass ends once

    // Control requests.
    void start_test_pass();
    int control_320(const unsigned char* in, int in_length, unsigned char* out,
                    int out_capacity, int& result_length);
    int control_801(unsigned char* out, int out_capacity, int& result_length);
    int control_803(unsigned char* out, int out_capacity, int& result_length);
    int poll_test_result(unsigned char* out, int out_capacity, int& result_length);
    void rebuild_dump_if_new_data();

    // Threshold checks and discharge reports.
    float group_voltage_volts() const;
    void check_group_voltage_alarms();
    void check_every_cell();
    // Reused by every cell's checks: the host gets them by reference for one
    // call. One key per reading, so only the cell's number changes in them.
    std::string cell_keys_[3];
    std::string cell_name_;
    // The last step of a mode-2 cycle: group_v is this cycle's group voltage, V.
    void detect_discharge(float group_v);
    // Posts one discharge report with the current `play`; blocks until the
    // post ends, ignores its result.
    void post_discharge_report(float his_dcv_to_report);

    // ---- members, in the host's declaration order ----
    int16_t ioRet = 0;             // -1 while a test pass is armed or running, 1 when it ended
    bool polling_started = false;  // set by the first round start, never cleared
    int32_t start_addr = 1;        // slave address of the first cell module
    int32_t number = kDefaultNumber;  // cells, at most kMaxCells
    int32_t tc_addr = 0;           // current/temperature module address; 0 = none
    int32_t retry_count = 0;       // unanswered polls of the module addressed now
    int32_t skip_count = 0;        // cell modules skipped in this pass
    boost::posix_time::ptime dump_time;  // data_time at the last rebuild of dump_json
    std::mutex dump_mutex;         // serialises 801/803 over dump_json
    Json::Value dump_json;         // the value dump; null until the first rebuild
    value_dump::Dump dump_;        // keeps dump_json and its 801 text up to date
    int32_t play = 0;              // 1 while a discharge is in progress
    float his_dcv = 0.0f;          // V, reference group voltage of the discharge report
    float discharge_v = 0.0f;      // V, discharge level; detection on above 0.01
    float group_v_diff = kDefaultGroupVDiff;  // V, change reported during a discharge
    std::string report_base_url = "http://127.0.0.1";  // scheme and host of the report service
    int32_t report_timeout_s = kMaxReportTimeoutS;  // s, limit of one report post
};
