#pragma once

// How every program of the project says what is wrong with its command line
// or a JSON file: one line on standard error, the program's name first.

#include <CLI/CLI.hpp>

#include <cctype>
#include <iostream>
#include <sstream>
#include <string>

// Inline: each program compiles it with its own string ABI (the old-ABI
// build mixes both kinds of program).
namespace cli_common {

// After `app.parse` threw `error`: --help and --version are printed to `out`
// as CLI11 does and give 0; any other error is one line
// "PROGRAM: what is wrong" on `err` and gives `usage_code`.
inline int command_line_exit(const CLI::App& app, const CLI::ParseError& error, const char* program,
                             int usage_code, std::ostream& out, std::ostream& err) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
        // --help and --version are thrown as "errors" that succeed.
        std::ostringstream ignored;
        app.exit(error, out, ignored);
        return 0;
    }
    std::string what = error.what();
    for (char& c : what) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!what.empty() && what.back() == ' ') what.pop_back();
    err << program << ": " << what << '\n';
    return usage_code;
}

inline int command_line_exit(const CLI::App& app, const CLI::ParseError& error, const char* program,
                      int usage_code) {
    return command_line_exit(app, error, program, usage_code, std::cout, std::cerr);
}

// jsoncpp's error report (several "* Line L, Column C\n  message" blocks)
// as one line: "line L, column C: message; line ...". Empty stays empty.
inline std::string json_errors_line(const std::string& jsoncpp_errors) {
    std::string line;
    std::istringstream in(jsoncpp_errors);
    std::string text;
    while (std::getline(in, text)) {
        std::size_t b = text.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        text = text.substr(b);
        if (text.rfind("* ", 0) == 0) {
            // "* Line 3, Column 5" starts a new error.
            if (!line.empty()) line += "; ";
            text = text.substr(2);
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            line += text + ":";
            continue;
        }
        if (!line.empty() && line.back() != ' ') line += ' ';
        line += text;
    }
    return line;
}

}  // namespace cli_common
