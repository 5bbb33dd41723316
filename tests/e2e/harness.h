#pragma once

// What the end-to-end tests share: a directory of their own, the simulator
// and the report receiver started until they say they are ready, the runner
// started on a chain, and the runner's events read as they come.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "balancer/record.h"
#include "process.h"
#include "temp_dir.h"

#if !defined(KIVHOST_PATH) || !defined(SIM_PATH) || !defined(PLUGIN_PATH)
#error "the paths of the built programs must be defined"
#endif

namespace e2e {

inline Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &v, &errors)) return Json::Value();
    return v;
}

inline std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline OrvexBatteryBalancer160_Data_t record_of(const std::vector<unsigned char>& bytes) {
    OrvexBatteryBalancer160_Data_t r{};
    EXPECT_EQ(bytes.size(), sizeof r);
    if (bytes.size() == sizeof r) std::memcpy(&r, bytes.data(), sizeof r);
    return r;
}

using TempDir = testdir::TempDir;

// The simulator on `scenario_file`, its terminal linked at `link`, once it
// says the terminal is ready; null, with a failure naming `what`, if it has
// not by the deadline.
inline std::unique_ptr<Process> start_simulator(const std::string& scenario_file,
                                                const std::string& link, Clock::time_point deadline,
                                                const std::string& what = "simulator") {
    auto sim = std::make_unique<Process>(
        std::vector<std::string>{SIM_PATH, "--scenario", scenario_file, "--link", link});
    if (!sim->read_until([](const std::string& l) { return l.rfind("pty: ", 0) == 0; }, deadline)) {
        ADD_FAILURE() << what << " did not start: " << sim->err_text();
        return nullptr;
    }
    return sim;
}

#ifdef RECEIVER_PATH
// Starts the report receiver into `receiver`; its base URL, or "" with a
// failure if it never says where it listens.
inline std::string start_receiver(std::unique_ptr<Process>& receiver, Clock::time_point deadline) {
    receiver = std::make_unique<Process>(std::vector<std::string>{RECEIVER_PATH, "--port", "0"});
    auto line = receiver->read_until(
        [](const std::string& l) { return l.rfind("listening: ", 0) == 0; }, deadline);
    if (!line) {
        ADD_FAILURE() << "receiver did not start: " << receiver->err_text();
        return "";
    }
    return line->substr(std::strlen("listening: "));
}
#endif

// The runner with the built plug-in, one configuration and its serial port.
inline std::unique_ptr<Process> start_runner(const std::string& config_file, const std::string& port,
                                             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {KIVHOST_PATH, "--plugin", PLUGIN_PATH, "--config",
                                     config_file,  "--port",   port};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv);
}

// What the driver asked, as far as it is certain whatever the timing: an
// answer that comes after the runner's time-out (a loaded machine, a
// sanitizer, an emulator) has its read repeated, up to three times. So the
// order of the modules is exact, but each may be asked one to four times in
// a row.
template <typename T>
struct Asked {
    std::vector<T> order;            // each run of one module folded into one
    std::size_t most_in_a_row = 0;   // the longest run
};
template <typename T>
Asked<T> asked_in_order(const std::vector<T>& requests) {
    Asked<T> out;
    std::size_t run = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (i > 0 && requests[i] == requests[i - 1]) {
            ++run;
        } else {
            out.order.push_back(requests[i]);
            run = 1;
        }
        if (run > out.most_in_a_row) out.most_in_a_row = run;
    }
    return out;
}

// Reads a runner's events (run with --events -) until one satisfies `want`;
// nullopt at the deadline or the end of its output. Every event read is added
// to `seen`; the plug-in's own lines are passed over.
inline std::optional<Json::Value> next_event(Process& runner,
                                             const std::function<bool(const Json::Value&)>& want,
                                             Clock::time_point deadline, std::vector<Json::Value>& seen) {
    while (auto line = runner.read_line(deadline)) {
        if (line->empty() || (*line)[0] != '{') continue;
        Json::Value e = parse(*line);
        if (!e.isMember("event")) continue;
        seen.push_back(e);
        if (want(e)) return e;
    }
    return std::nullopt;
}

}  // namespace e2e
