// cellchain-sim: answers Modbus RTU as a chain of battery cell modules and a
// current/temperature module, on a pseudo-terminal it creates or on a serial
// device. Runs until SIGINT or SIGTERM. See docs/simulator.md.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "chain.h"
#include "frame_cutter.h"

namespace {

using namespace cellchain;
using Clock = std::chrono::steady_clock;

constexpr int kExitUsage = 2;     // the command line or the scenario cannot be used
constexpr int kExitLine = 1;      // the line could not be opened or failed

constexpr std::size_t kReadChunkBytes = 256;
constexpr int kDefaultBaud = 9600;
// Above 19200 baud RTU fixes the frame gap instead of scaling it.
constexpr int kFixedGapAboveBaud = 19'200;
constexpr auto kFixedFrameGap = std::chrono::microseconds(1750);

const std::map<int, speed_t> kSpeeds = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600}};

// Set by the handler of SIGINT and SIGTERM. Those signals stay blocked except
// inside ppoll(), so no stop request falls between a check and a wait.
volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

[[noreturn]] void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct Options {
    std::string scenario;
    std::string link;
    std::string device;
    int baud = kDefaultBaud;
    std::string parity = "N";
    std::string log;
};

class Log {
public:
    explicit Log(const std::string& target) {
        if (target.empty()) return;
        if (target == "-") {
            file_ = stdout;
        } else {
            file_ = std::fopen(target.c_str(), "w");
            if (file_ == nullptr) fail_errno("cannot open log " + target);
            owned_ = true;
        }
    }
    ~Log() {
        if (owned_) std::fclose(file_);
    }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void line(const std::string& text) {
        if (file_ == nullptr) return;
        std::fprintf(file_, "%s\n", text.c_str());
        std::fflush(file_);
    }

private:
    std::FILE* file_ = nullptr;
    bool owned_ = false;
};

// The line the chain answers on: the master side of a pseudo-terminal (with
// its slave side held open, so the line stays up between clients) or a
// serial device.
class Line {
public:
    Line() = default;
    ~Line() {
        if (!link_.empty()) {
            // Remove the link only while it still points at this terminal.
            char target[256] = {};
            const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == pty_name_) {
                unlink(link_.c_str());
            }
        }
        if (held_slave_ >= 0) close(held_slave_);
        if (fd_ >= 0) close(fd_);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    void open_pty(const std::string& link) {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ < 0) fail_errno("posix_openpt");
        if (grantpt(fd_) != 0) fail_errno("grantpt");
        if (unlockpt(fd_) != 0) fail_errno("unlockpt");
        char name[128] = {};
        if (ptsname_r(fd_, name, sizeof name) != 0) fail_errno("ptsname");
        pty_name_ = name;
        held_slave_ = open(name, O_RDWR | O_NOCTTY);
        if (held_slave_ < 0) fail_errno("cannot open " + pty_name_);
        make_raw(held_slave_, "pty slave");
        make_raw(fd_, "pty master");
        set_nonblocking();
        if (!link.empty()) {
            struct stat st {};
            if (lstat(link.c_str(), &st) == 0) {
                // A link left by an earlier run is replaced; anything else is not ours.
                if (!S_ISLNK(st.st_mode)) {
                    throw std::runtime_error(link + " exists and is not a symbolic link");
                }
                if (unlink(link.c_str()) != 0) fail_errno("cannot replace " + link);
            }
            if (symlink(name, link.c_str()) != 0) fail_errno("cannot link " + link);
            link_ = link;
        }
    }

    void open_serial(const std::string& device, int baud, char parity) {
        fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) fail_errno("cannot open " + device);
        termios t{};
        if (tcgetattr(fd_, &t) != 0) fail_errno("tcgetattr " + device);
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | PARODD);
        if (parity != 'N') t.c_cflag |= PARENB;
        if (parity == 'O') t.c_cflag |= PARODD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        const speed_t speed = kSpeeds.at(baud);
        if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) fail_errno("baud rate");
        if (tcsetattr(fd_, TCSANOW, &t) != 0) fail_errno("tcsetattr " + device);
        tcflush(fd_, TCIOFLUSH);
    }

    int fd() const { return fd_; }
    const std::string& pty_name() const { return pty_name_; }

private:
    static void make_raw(int fd, const char* what) {
        termios t{};
        if (tcgetattr(fd, &t) != 0) fail_errno(std::string("tcgetattr ") + what);
        cfmakeraw(&t);
        if (tcsetattr(fd, TCSANOW, &t) != 0) fail_errno(std::string("tcsetattr ") + what);
    }
    void set_nonblocking() {
        const int flags = fcntl(fd_, F_GETFL);
        if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) fail_errno("fcntl");
    }

    int fd_ = -1;
    int held_slave_ = -1;
    std::string pty_name_;
    std::string link_;
};

timespec to_timespec(std::chrono::nanoseconds d) {
    if (d.count() < 0) d = std::chrono::nanoseconds(0);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    return ts;
}

class Server {
public:
    Server(Line& line, Chain& chain, Log& log, int baud, const sigset_t& run_mask)
        : line_(line), chain_(chain), log_(log), run_mask_(run_mask) {
        // 3.5 character times of silence end an RTU frame.
        frame_gap_ = baud > kFixedGapAboveBaud ? kFixedFrameGap : wire_time(7, baud) / 2;
    }

    // Answers requests until a stop signal arrives.
    void run() {
        while (!g_stop) {
            pollfd p{line_.fd(), POLLIN, 0};
            const timespec gap = to_timespec(frame_gap_);
            const int r = ppoll(&p, 1, line_cutter_.empty() ? nullptr : &gap, &run_mask_);
            if (r < 0) {
                if (errno == EINTR) continue;
                fail_errno("ppoll");
            }
            if (r == 0) {
                log_garbage(line_cutter_.flush());
                continue;
            }
            if (p.revents & (POLLERR | POLLNVAL)) throw std::runtime_error("the line failed");
            if (!(p.revents & POLLIN)) throw std::runtime_error("the line hung up");
            uint8_t bytes[kReadChunkBytes];
            const ssize_t n = read(line_.fd(), bytes, sizeof bytes);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                fail_errno("read");
            }
            if (n == 0) throw std::runtime_error("the line hung up");
            for (Piece& piece : line_cutter_.feed(bytes, static_cast<std::size_t>(n))) {
                if (piece.garbage) {
                    log_garbage(piece.bytes);
                } else if (!serve(piece.bytes)) {
                    return;
                }
            }
        }
    }

private:
    // Answers one request; false when a stop signal cut it short.
    bool serve(const rtu::Frame& frame) {
        const auto request = rtu::parse_request(frame.data(), frame.size());
        if (!request) return true;  // the cutter hands over parsed frames only
        const Reply reply = chain_.answer(*request);
        log_.line(describe(++sequence_, *request, reply));
        if (reply.frame.empty()) return true;
        if (!pause(reply.delay)) return false;
        return send(reply.frame);
    }

    bool pause(std::chrono::microseconds delay) {
        const auto until = Clock::now() + delay;
        while (!g_stop) {
            const auto left = until - Clock::now();
            if (left <= Clock::duration::zero()) return true;
            const timespec ts = to_timespec(left);
            ppoll(nullptr, 0, &ts, &run_mask_);
        }
        return false;
    }

    bool send(const rtu::Frame& frame) {
        std::size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = write(line_.fd(), frame.data() + sent, frame.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) fail_errno("write");
            pollfd p{line_.fd(), POLLOUT, 0};
            if (ppoll(&p, 1, nullptr, &run_mask_) < 0 && errno != EINTR) fail_errno("ppoll");
            if (g_stop) return false;
        }
        return true;
    }

    void log_garbage(const rtu::Frame& bytes) {
        if (bytes.empty()) return;
        std::string text = "garbage " + std::to_string(bytes.size()) + " bytes:";
        char hex[4];
        for (uint8_t b : bytes) {
            std::snprintf(hex, sizeof hex, " %02x", b);
            text += hex;
        }
        log_.line(text);
    }

    Line& line_;
    Chain& chain_;
    Log& log_;
    const sigset_t& run_mask_;
    FrameCutter line_cutter_;
    std::chrono::microseconds frame_gap_{0};
    uint64_t sequence_ = 0;
};

// Blocks SIGINT and SIGTERM and routes them to on_stop_signal; returns the
// mask to wait under, in which they are open.
sigset_t take_stop_signals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &stop, &previous);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a log on a closed pipe must not end the run
    sigdelset(&previous, SIGINT);
    sigdelset(&previous, SIGTERM);
    return previous;
}

int run(const Options& o) {
    std::unique_ptr<Chain> chain;
    try {
        chain = std::make_unique<Chain>(load_scenario(o.scenario));
    } catch (const ScenarioError& e) {
        std::fprintf(stderr, "cellchain-sim: %s\n", e.what());
        return kExitUsage;
    }
    const sigset_t run_mask = take_stop_signals();
    try {
        Log log(o.log);
        Line line;
        if (o.device.empty()) {
            line.open_pty(o.link);
            std::printf("pty: %s\n", line.pty_name().c_str());
            std::fflush(stdout);
        } else {
            line.open_serial(o.device, o.baud, static_cast<char>(std::toupper(o.parity[0])));
        }
        Server(line, *chain, log, o.baud, run_mask).run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cellchain-sim: %s\n", e.what());
        return kExitLine;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Answers Modbus RTU as a chain of battery cell modules and a current/temperature "
                 "module, on a new pseudo-terminal or on a serial device, until SIGINT or SIGTERM."};
    Options o;
    app.add_option("--scenario", o.scenario, "Scenario file (JSON)")
        ->required()
        ->check(CLI::ExistingFile);
    auto* link = app.add_option("--link", o.link,
                                "Also make PATH a symbolic link to the pseudo-terminal (removed at exit)");
    auto* device = app.add_option("--device", o.device, "Serve on this serial device instead of a pseudo-terminal");
    link->excludes(device);
    std::vector<int> rates;
    for (const auto& [rate, speed] : kSpeeds) rates.push_back(rate);
    app.add_option("--baud", o.baud, "Line speed; also sets the frame gap")
        ->check(CLI::IsMember(rates))
        ->capture_default_str();
    app.add_option("--parity", o.parity, "Parity of the serial device: N, E or O")
        ->check(CLI::IsMember({"N", "E", "O"}, CLI::ignore_case))
        ->capture_default_str();
    app.add_option("--log", o.log, "Write one line per request and its answer to FILE, or - for standard output");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);  // prints help, or the error with a hint
        return code == 0 ? 0 : kExitUsage;
    }
    return run(o);
}
