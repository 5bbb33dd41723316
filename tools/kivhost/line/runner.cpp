#include "line/runner.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "balancer/control_codes.h"

namespace kivhost {

namespace {

// Large enough for the value dump of a full chain; a device that needs more
// says so in the result length and is asked again.
constexpr int kControlOutputBytes = 64 * 1024;

}  // namespace

std::optional<FirstWord> split_first_word(const std::string& line) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = line.find_first_of(" \t", start);
    FirstWord out;
    out.word = line.substr(start, end - start);
    if (end != std::string::npos) {
        const std::size_t rest = line.find_first_not_of(" \t", end);
        if (rest != std::string::npos) out.rest = line.substr(rest);
    }
    return out;
}

std::optional<ControlLine> parse_control_line(const std::string& line) {
    auto words = split_first_word(line);
    if (!words) return std::nullopt;
    const std::string& code = words->word;
    errno = 0;
    char* stop = nullptr;
    const long value = std::strtol(code.c_str(), &stop, 10);
    if (*stop != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    ControlLine out;
    out.code = static_cast<int>(value);
    out.payload = std::move(words->rest);
    return out;
}

std::optional<std::chrono::milliseconds> StopRule::time_left(Clock::time_point now) const {
    if (!limits_.time) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(started_ + *limits_.time - now);
    return std::max(left, std::chrono::milliseconds(0));
}

Runner::Runner(Parts parts, std::chrono::milliseconds interval,
               std::function<Clock::time_point()> now)
    : p_(parts), interval_(interval), now_(std::move(now)) {
    kiv::attach_transport(p_.device, &transport_);
    kiv::attach_observer(p_.device, &p_.host);
}

Runner::~Runner() {
    kiv::attach_transport(p_.device, nullptr);
    kiv::attach_observer(p_.device, nullptr);
}

bool Runner::should_stop() { return p_.inbox.stop_requested() || p_.stop.reached(now_()); }

void Runner::run() {
    Step step = Step::kRefresh;  // the first call starts the first round
    while (!should_stop()) {
        const Instant now = Instant::now();
        if (const auto stepped = clock_watch_.check(now)) {
            p_.events.emit(event::ClockStep{*stepped, now.wall});
        }
        take_control_lines();
        if (should_stop()) break;
        // A request queued by a control request goes out before anything else;
        // it replaces whatever the device had waiting, so no time-out is owed.
        if (transport_.has_request()) step = Step::kExchange;
        switch (step) {
            case Step::kRefresh: step = refresh(); break;
            case Step::kExchange: step = exchange(); break;
            case Step::kIdle: step = idle(); break;
        }
    }
}

Runner::Step Runner::refresh() {
    p_.events.emit(event::Refresh{});
    CallTracker::Scope call(calls_, "RefreshStatus");
    p_.device.RefreshStatus();
    // A call that sent nothing leaves the device waiting for the next poll:
    // an unanswered test write, for one, is never repeated, only waited on.
    return transport_.has_request() ? Step::kExchange : Step::kIdle;
}

Runner::Step Runner::exchange() {
    if (!p_.bus.line_up()) return reopen();
    const ModbusRequest request = *transport_.take();
    p_.events.emit(event::Request{request});
    Exchange result = p_.bus.exchange(request);
    if (auto guard = p_.bus.take_guard_replaced()) p_.events.emit(event::PortGuardReplaced{*guard});
    if (result.line_lost) {
        // Not the module's silence: the request waits for the line to come
        // back, and the device, which never hears of it, only sees a delay.
        transport_.send(request);
        line_reported_down_ = true;
        const auto retry = std::chrono::ceil<std::chrono::milliseconds>(p_.bus.retry_at() - now_());
        p_.events.emit(event::LineDown{result.detail, std::max(retry, std::chrono::milliseconds(0))});
        return Step::kExchange;
    }
    if (result.outcome != Outcome::kAnswer) {
        p_.events.emit(event::NoAnswer{request, std::move(result)});
        // The device learns of a time-out only from RefreshStatus, and only
        // once no answer can come any more.
        return Step::kRefresh;
    }
    p_.events.emit(event::Answer{request, result.registers(request)});
    {
        CallTracker::Scope call(calls_, "process (the answer of slave " + std::to_string(request.slave) + ")");
        p_.device.process(result.frame.data(), static_cast<unsigned int>(result.frame.size()));
    }
    // The device sends its next request from within process(); when it sent
    // none, the round or the test pass has ended.
    return transport_.has_request() ? Step::kExchange : Step::kIdle;
}

Runner::Step Runner::idle() {
    const auto now = now_();
    if (!idle_until_) idle_until_ = now + interval_;
    if (now >= *idle_until_) {
        idle_until_.reset();
        return Step::kRefresh;
    }
    // Rounded up, so that the wait never ends just short of the deadline.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*idle_until_ - now);
    if (const auto left = p_.stop.time_left(now)) wait = std::min(wait, *left);
    p_.inbox.wait(wait);
    return Step::kIdle;
}

Runner::Step Runner::reopen() {
    const auto now = now_();
    const auto due = p_.bus.retry_at();
    if (now < due) {
        // Control lines and a stop are still taken while the line is down.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
        if (const auto left = p_.stop.time_left(now)) wait = std::min(wait, *left);
        p_.inbox.wait(wait);
        return Step::kExchange;
    }
    if (p_.bus.reopen(now)) {
        if (line_reported_down_) p_.events.emit(event::LineUp{});
        line_reported_down_ = false;
        if (auto change = p_.bus.take_device_change()) p_.events.emit(event::LineChanged{*change});
        return Step::kExchange;
    }
    line_reported_down_ = true;
    const auto retry = std::chrono::ceil<std::chrono::milliseconds>(p_.bus.retry_at() - now);
    p_.events.emit(event::LineDown{p_.bus.reason(), std::max(retry, std::chrono::milliseconds(0))});
    return Step::kExchange;
}

void Runner::take_control_lines() {
    while (auto line = p_.inbox.next_line()) {
        if (line->find_first_not_of(" \t") == std::string::npos) continue;
        const auto parsed = parse_control_line(*line);
        if (!parsed) {
            p_.events.emit(event::ControlRefused{*line, "expected CODE [PAYLOAD]"});
            continue;
        }
        control(parsed->code, parsed->payload);
        // A request the control queued supersedes the interval's wait.
        if (transport_.has_request()) idle_until_.reset();
    }
}

event::Control Runner::control(int code, const std::string& payload) {
    event::Control result;
    result.code = code;
    std::vector<unsigned char> out(kControlOutputBytes);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int length = 0;
        const auto* in = payload.empty() ? nullptr
                                         : reinterpret_cast<const unsigned char*>(payload.data());
        CallTracker::Scope call(calls_, "DeviceIoControl (code " + std::to_string(code) + ")");
        result.ret = p_.device.DeviceIoControl(code, in, static_cast<int>(payload.size()),
                                               out.data(), static_cast<int>(out.size()), length);
        result.result_length = length;
        // Only the value dump can outgrow the buffer; it tells the size it needs.
        const bool too_small = code == control_code::kDumpText && result.ret == -1 &&
                               length > static_cast<int>(out.size());
        if (!too_small) break;
        out.resize(static_cast<std::size_t>(length));
    }
    // A request that failed wrote nothing, whatever length it reports.
    if (result.ret == 0) {
        const int shown = std::max(0, std::min(result.result_length, static_cast<int>(out.size())));
        result.output.assign(out.begin(), out.begin() + shown);
    }
    result.shown = p_.view.control_output(code, result.output);
    p_.events.emit(result);
    return result;
}

}  // namespace kivhost
