/*
 * Runs the simulator's serial loop. It waits on the line's descriptor, feeds the bytes to
 * line_cutter_, and for each request piece asks chain_ for a reply, logs it, waits out the reply's
 * delay and writes the frame back. While the cutter holds bytes, the wait is limited to one frame
 * gap; a timeout means silence ended the frame, so whatever is held is logged as garbage. Every
 * blocking wait goes through ppoll with run_mask_, so a stop signal interrupts it, and the loop
 * ends once stop_requested() returns true.
 */
#include "server.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "stop_signals.h"
#include "system_error.h"

namespace cellchain {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunkBytes = 256;
// Above 19200 baud RTU fixes the frame gap instead of scaling it.
constexpr int kFixedGapAboveBaud = 19'200;
constexpr auto kFixedFrameGap = std::chrono::microseconds(1750);

timespec to_timespec(std::chrono::nanoseconds d) {
    // A deadline already passed becomes a zero wait; 1750 µs becomes tv_sec 0 and tv_nsec 1750000.
    if (d.count() < 0) d = std::chrono::nanoseconds(0);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    return ts;
}

}  // namespace

Server::Server(Line& line, Chain& chain, Log& log, int baud, const sigset_t& run_mask)
    : line_(line), chain_(chain), log_(log), run_mask_(run_mask) {
    // 3.5 character times of silence end an RTU frame.
    frame_gap_ = baud > kFixedGapAboveBaud ? kFixedFrameGap : wire_time(7, baud) / 2;
}

void Server::run() {
    while (!stop_requested()) {
        pollfd p{line_.fd(), POLLIN, 0};
        const timespec gap = to_timespec(frame_gap_);
        // No timeout while the cutter is empty: with nothing pending, only arriving bytes matter.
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
        // This check also catches POLLHUP when no readable data comes with it.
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

// Answers one request; false when a stop signal cut it short.
bool Server::serve(const rtu::Frame& frame) {
    const auto request = rtu::parse_request(frame.data(), frame.size());
    if (!request) return true;  // the cutter hands over parsed frames only
    const Reply reply = chain_.answer(*request);
    // Each parsed request takes the next sequence number before it is logged, including one that
    // gets no reply frame.
    log_.line(describe(++sequence_, *request, reply));
    if (reply.frame.empty()) return true;
    if (!pause(reply.delay)) return false;
    return send(reply.frame);
}

bool Server::pause(std::chrono::microseconds delay) {
    const auto until = Clock::now() + delay;
    while (!stop_requested()) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return true;
        const timespec ts = to_timespec(left);
        // The result is ignored: any early wake simply recomputes the time left until the
        // deadline.
        ppoll(nullptr, 0, &ts, &run_mask_);
    }
    return false;
}

bool Server::send(const rtu::Frame& frame) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = write(line_.fd(), frame.data() + sent, frame.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // A write that would block or was interrupted waits until the line accepts more, then
        // checks for a stop.
        if (n < 0 && errno != EAGAIN && errno != EINTR) fail_errno("write");
        pollfd p{line_.fd(), POLLOUT, 0};
        if (ppoll(&p, 1, nullptr, &run_mask_) < 0 && errno != EINTR) fail_errno("ppoll");
        if (stop_requested()) return false;
    }
    return true;
}

void Server::log_garbage(const rtu::Frame& bytes) {
    if (bytes.empty()) return;
    log_.line(request_log::garbage_line(bytes));
}

}  // namespace cellchain
