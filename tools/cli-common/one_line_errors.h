#pragma once

// How every program of the project says what is wrong with its command line
// or a JSON file: one line on standard error, the program's name first.

#include <iosfwd>
#include <string>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace cli_common {

// After `app.parse` threw `error`: --help and --version are printed to `out`
// as CLI11 does and give 0; any other error is one line
// "PROGRAM: what is wrong" on `err` and gives `usage_code`.
int command_line_exit(const CLI::App& app, const CLI::ParseError& error, const char* program,
                      int usage_code, std::ostream& out, std::ostream& err);
int command_line_exit(const CLI::App& app, const CLI::ParseError& error, const char* program,
                      int usage_code);

// jsoncpp's error report (several "* Line L, Column C\n  message" blocks)
// as one line: "line L, column C: message; line ...". Empty stays empty.
std::string json_errors_line(const std::string& jsoncpp_errors);

}  // namespace cli_common
