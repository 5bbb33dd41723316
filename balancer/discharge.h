#pragma once

// The discharge report: one form post to the local web service for the start,
// the end and every large voltage change of a battery discharge.

#include <cstdint>
#include <string>

// Appended to the configured "report_base_url".
constexpr const char* kDischargeReportPath = "/welcome/discharge/";
constexpr const char* kDischargeReportType = "application/x-www-form-urlencoded";

// Values of the balancer's `play`.
constexpr int32_t kDischargeIdle = 0;
constexpr int32_t kDischarging = 1;

// The form text, sent as it stands (not percent-encoded; the signal name goes
// out as raw UTF-8). The voltage is written as a default stream writes a float:
// 6 significant digits, no trailing zeros (52, 53.27, 12.3457), always with a
// '.' whatever the process locale.
std::string discharge_report_body(int32_t play, uint32_t data_id, float his_dcv_volts);
