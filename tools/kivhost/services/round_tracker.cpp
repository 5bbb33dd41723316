#include "services/round_tracker.h"

namespace kivhost {

void RoundTracker::on_event(const Event& e) {
    if (const auto* request = std::get_if<event::Request>(&e.body)) {
        const ModbusRequest& r = request->request;
        if (!open_ && r.function == rtu::kFnReadHoldingRegisters) {
            open_ = true;
            started_ = std::chrono::steady_clock::now();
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
            ever_answered_.insert(r.slave);
        }
        if (view_.is_tc_read(r)) tc_answered_ = true;
    }
}

event::Round RoundTracker::close(const unsigned char* record, int length) {
    event::Round round;
    round.number = ++rounds_;
    if (open_) {
        round.milliseconds = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - started_)
                                                   .count());
    }
    open_ = false;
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
