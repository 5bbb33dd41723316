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

// The form body itself: balancer/discharge_form.h.
