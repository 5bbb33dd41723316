#pragma once

// The discharge report: one form post to the local web service for the start,
// the end and every large voltage change of a battery discharge.

#include <cstdint>
#include <string>

// Appended to the configured "report_base_url".
constexpr const char* kDischargeReportPath = "/welcome/discharge/";
// Passed to HttpTool::Post as its header line. Having no colon, it is not
// sent: the post goes out with libcurl's default content type for posted
// data, which is this same form type, and the line "charset:utf-8".
constexpr const char* kDischargeReportType = "application/x-www-form-urlencoded";

// Values of the balancer's `play`.
constexpr int32_t kDischargeIdle = 0;
constexpr int32_t kDischarging = 1;

// The form body itself: balancer/discharge_form.h.
