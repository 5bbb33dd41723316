#pragma once

// The battery string's rating and the estimator's settings on a command line:
// the same names and kinds in every program that takes them (kivhost, per
// device; balancer-history, for the recorded discharges). Each program says in
// its own help what it does with them; the checks are each program's
// (battery_estimator::check behind both).

#include <CLI/CLI.hpp>

#include <optional>

namespace cli_common {

struct RatingOptions {
    std::optional<double> rated_ah;       // --rated-ah: capacity at --rated-minutes, Ah
    std::optional<double> rated_minutes;  // --rated-minutes: to --end-v at the rated current
    std::optional<double> end_v;          // --end-v: end voltage per cell, V
    std::optional<double> peukert;        // --peukert: the rating's exponent
    std::optional<double> runtime_low_s;  // --runtime-low-s: low battery below this, s
    std::optional<double> float_v;        // --float-v: the group's float voltage, V
    bool current_signed = false;          // --current-signed: two's complement, + discharging
};

// Each option's help text, in the program's words.
struct RatingHelp {
    const char* rated_ah;
    const char* rated_minutes;
    const char* end_v;
    const char* peukert;
    const char* runtime_low_s;
    const char* float_v;
    const char* current_signed;
};

inline void add_rating_options(CLI::App& app, RatingOptions& o, const RatingHelp& help) {
    app.add_option("--rated-ah", o.rated_ah, help.rated_ah)->type_name("AH");
    app.add_option("--rated-minutes", o.rated_minutes, help.rated_minutes)->type_name("M");
    app.add_option("--end-v", o.end_v, help.end_v)->type_name("V");
    app.add_option("--peukert", o.peukert, help.peukert)->type_name("K");
    app.add_option("--runtime-low-s", o.runtime_low_s, help.runtime_low_s)->type_name("S");
    app.add_option("--float-v", o.float_v, help.float_v)->type_name("V");
    app.add_flag("--current-signed", o.current_signed, help.current_signed);
}

}  // namespace cli_common
