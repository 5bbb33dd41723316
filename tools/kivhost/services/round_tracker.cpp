/*
 * Turns one device's event stream into per-round statistics. on_event opens a round on the first
 * holding-register read while none is open, then marks which cell and current/temperature reads
 * were asked and answered, and tracks how long the line is down. close numbers the round, measures
 * its time and its down time, lists the cells asked but not answered, and gets readings from the
 * view. Every time comes from now_, so a test can drive the clock.
 */
#include "services/round_tracker.h"

#include <algorithm>

namespace kivhost {

void RoundTracker::count_down_time(Clock::time_point now) {
    // Clamped to the round start: if the line went down at 10 s, the round opened at 12 s and the
    // line came up at 15 s, 3 s is added.
    if (!down_since_ || !open_) return;
    down_in_round_ += now - std::max(*down_since_, started_);
}

void RoundTracker::on_event(const Event& e) {
    if (const auto* request = std::get_if<event::Request>(&e.body)) {
        const ModbusRequest& r = request->request;
        // Only a holding-register read opens a round. The per-round sets are reset here, while
        // ever_answered_ is kept across rounds.
        if (!open_ && r.function == rtu::kFnReadHoldingRegisters) {
            open_ = true;
            started_ = now_();
            down_in_round_ = {};
            cells_asked_.clear();
            cells_answered_.clear();
            tc_asked_ = tc_answered_ = false;
        }
        if (view_.is_cell_read(r)) cells_asked_.insert(r.slave);
        if (view_.is_tc_read(r)) tc_asked_ = true;
    } else if (const auto* answer = std::get_if<event::Answer>(&e.body)) {
        const ModbusRequest& r = answer->request;
        if (view_.is_cell_read(r)) {
            cells_answered_.insert(r.slave);
            // ever_answered_ is handed to view_.readings when the round closes.
            ever_answered_.insert(r.slave);
        }
        if (view_.is_tc_read(r)) tc_answered_ = true;
    } else if (std::holds_alternative<event::LineDown>(e.body)) {
        // Told again at every failed try: the outage began with the first.
        if (!down_since_) down_since_ = now_();
    } else if (std::holds_alternative<event::LineUp>(e.body)) {
        count_down_time(now_());
        // Clearing the start time lets the next LineDown begin a new outage.
        down_since_.reset();
    }
}

event::Round RoundTracker::close(const unsigned char* record, int length) {
    event::Round round;
    // The round is numbered even when none was open; its times then keep event::Round's initial
    // values.
    round.number = ++rounds_;
    if (open_) {
        const Clock::time_point now = now_();
        // If the line is still down at close, this adds the down time up to now; the next round's
        // start clamps any further count.
        count_down_time(now);
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        round.milliseconds = static_cast<long>(duration_cast<milliseconds>(now - started_).count());
        round.line_down_ms = static_cast<long>(duration_cast<milliseconds>(down_in_round_).count());
    }
    open_ = false;
    // A std::set iterates in ascending slave order, so skipped cells are listed by slave.
    for (int slave : cells_asked_) {
        if (cells_answered_.count(slave) == 0) {
            round.skipped.push_back({slave, view_.pass().cell_number(slave)});
        }
    }
    round.tc_asked = tc_asked_;
    round.tc_answered = tc_answered_;
    round.readings = view_.readings(record, length, ever_answered_);
    return round;
}

}  // namespace kivhost
