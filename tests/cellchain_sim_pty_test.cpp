// The simulator program on a real pseudo-terminal: its command line, its
// answers on the line, its log, its clean exit on SIGTERM, and an independent
// Modbus master (mbpoll) reading a cell from it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"
#include "modbus/rtu.h"
#include "pseudo_terminal.h"
#include "temp_dir.h"

namespace {

namespace rtu = kiv::rtu;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using testdir::TempDir;

// The client end of the line, as a master opens it.
class Terminal {
public:
    explicit Terminal(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Terminal() { close(fd_); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void send(const rtu::Frame& bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads until `count` bytes have come or the timeout has passed.
    rtu::Frame receive(std::size_t count, milliseconds timeout) {
        rtu::Frame got;
        const auto deadline = Clock::now() + timeout;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            uint8_t buf[64];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

private:
    int fd_;
};

const milliseconds kStartTimeout(5000);
const milliseconds kAnswerTimeout(2000);
const milliseconds kSilenceWindow(300);

const char* const kScenario = R"({
    "cells": 3,
    "overrides": [{"addr": 2, "voltage_mv": 3100, "temperature": -50},
                  {"addr": 3, "silent": true}]})";

using e2e::Process;

std::string pty_path_from(Process& sim) {
    const auto line = sim.read_line(Clock::now() + kStartTimeout);
    const std::string prefix = "pty: ";
    if (!line || line->rfind(prefix, 0) != 0) return {};
    return line->substr(prefix.size());
}

// Everything `p` writes on standard output until it closes it or the deadline.
std::string read_all(Process& p, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string all;
    while (auto line = p.read_line(deadline)) all += *line + "\n";
    return all;
}

// The exit status once `p` has ended, or -1 after the timeout.
int exit_status(Process& p, milliseconds timeout) {
    return p.wait_exit(Clock::now() + timeout).value_or(-1);
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST(CellchainSimProgram, AnswersOnItsPtyUntilSigtermThenRemovesItsLink) {
    TempDir dir;
    const std::string link = dir.path("bus");
    const std::string log = dir.path("requests.log");
    Process sim({CELLCHAIN_SIM_PATH, "--scenario", dir.write("s.json", kScenario), "--link", link,
               "--log", log});
    const std::string pty = pty_path_from(sim);
    ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << "first line: " << pty;
    ASSERT_EQ(fs::read_symlink(link).string(), pty);

    {
        Terminal bus(link);
        // Noise on the line before a request is dropped; the request is still answered.
        rtu::Frame noisy{0xFF, 0x00};
        const rtu::Frame read2 = rtu::read_request(2, 1, 3);
        noisy.insert(noisy.end(), read2.begin(), read2.end());
        bus.send(noisy);
        const rtu::Frame expected = rtu::read_answer(2, {3100, 0xFFCE, 500});
        EXPECT_EQ(bus.receive(expected.size(), kAnswerTimeout), expected);

        bus.send(rtu::read_request(3, 1, 3));
        EXPECT_TRUE(bus.receive(1, kSilenceWindow).empty()) << "the silent module answered";
    }
    {
        // A master that opens the line again is served as well.
        Terminal bus(pty);
        bus.send(rtu::write_request(1, 12, 0xF0F0));
        const rtu::Frame echo = rtu::write_echo(1, 12, 0xF0F0);
        EXPECT_EQ(bus.receive(echo.size(), kAnswerTimeout), echo);
    }

    sim.signal(SIGTERM);
    EXPECT_EQ(exit_status(sim, milliseconds(3000)), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "link left behind";
    EXPECT_EQ(lines_of(log), (std::vector<std::string>{
                                 "garbage 2 bytes: ff 00",
                                 "req 1 slave=2 fn=3 reg=1 count=3 round=0: answer 3100 65486 500",
                                 "req 2 slave=3 fn=3 reg=1 count=3 round=0: silent",
                                 "req 3 slave=1 fn=6 reg=12 value=61680 round=0: echo 61680",
                             }));
}

TEST(CellchainSimProgram, MbpollReadsACellAsAnIndependentMaster) {
    TempDir dir;
    Process sim({CELLCHAIN_SIM_PATH, "--scenario", dir.write("s.json", kScenario)});
    const std::string pty = pty_path_from(sim);
    ASSERT_FALSE(pty.empty());

    // -0: registers numbered from 0 as on the wire, so register 1 is the voltage.
    Process mbpoll({"mbpoll", "-m", "rtu", "-a", "2", "-0", "-r", "1", "-c", "3", "-1", "-o", "1", pty});
    const std::string out = read_all(mbpoll, milliseconds(5000));
    ASSERT_EQ(exit_status(mbpoll, milliseconds(1000)), 0) << out << mbpoll.err_text();
    EXPECT_NE(out.find("[1]: \t3100"), std::string::npos) << out;
    EXPECT_NE(out.find("[2]: \t65486 (-50)"), std::string::npos) << out;
    EXPECT_NE(out.find("[3]: \t500"), std::string::npos) << out;

    sim.signal(SIGINT);
    EXPECT_EQ(exit_status(sim, milliseconds(3000)), 0);
}

TEST(CellchainSimProgram, ServesASerialDeviceItIsGiven) {
    // The slave side of a pseudo-terminal of the test's own stands in for the
    // serial device; the test is the master at the other end.
    fakes::Pty master;
    ASSERT_FALSE(master.path().empty());

    TempDir dir;
    Process sim({CELLCHAIN_SIM_PATH, "--scenario", dir.write("s.json", kScenario), "--device",
               master.path(), "--baud", "19200", "--parity", "e"});
    // Nothing announces readiness on a device (and opening it flushes what
    // came before): ask again until an answer comes.
    const rtu::Frame expected = rtu::read_answer(2, {3100, 0xFFCE, 500});
    rtu::Frame got;
    const auto deadline = Clock::now() + kStartTimeout;
    while (got.empty() && Clock::now() < deadline) {
        master.write_bytes(rtu::read_request(2, 1, 3));
        got = master.read_bytes(expected.size(), milliseconds(500));
    }
    EXPECT_EQ(got, expected);
    sim.signal(SIGTERM);
    EXPECT_EQ(exit_status(sim, milliseconds(3000)), 0);
}

TEST(CellchainSimProgram, RefusesAnUnusableScenarioOrCommandLine) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* message_part;
    };
    const Case cases[] = {
        {{"--scenario", dir.write("bad.json", R"({"cells": 300})")}, 2, "cells: must be from 1 to 240"},
        {{"--scenario", dir.path("missing.json")}, 2, "missing.json"},
        {{"--scenario", dir.write("ok.json", "{}"), "--link", dir.path("l"), "--device", "/dev/null"},
         2, "excludes"},
        {{"--scenario", dir.write("ok.json", "{}"), "--baud", "1234"}, 2, "1234"},
        {{"--scenario", dir.write("broken.json", "{\"cells\": 3,\n \"tc\": }")}, 2,
         "not valid JSON: line 2, column 8:"},
        {{"--scenario", dir.write("ok.json", "{}"), "--log", dir.path("no-such-folder/log")}, 2,
         "cannot open log"},
        {{"--scenario", dir.write("ok.json", "{}"), "--bogus"}, 2, "--bogus"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{CELLCHAIN_SIM_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process sim(args);
        EXPECT_EQ(exit_status(sim, milliseconds(4000)), c.exit_code);
        const std::string said = sim.err_text();
        EXPECT_EQ(said.rfind("cellchain-sim: ", 0), 0u) << said;
        EXPECT_NE(said.find(c.message_part), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "one line: " << said;
    }
}
