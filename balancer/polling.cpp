#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "balancer/orvex_battery_balancer160.h"
#include "balancer/pass_bounds.h"
#include "balancer/register_map.h"

// The polling cycle walks the module chain one request at a time. A round is
// a chain of answer and request: RefreshStatus starts it and steps in when it
// stalls, process_payload stores each answer and sends the next request.
//
//   kStageTcModule ──answer or silence──▶ kStageCellModules ──last cell──▶ RoundDone
//   kStageResistanceTest ──echo──▶ kStageResistanceTest ──last echo──▶ ioRet 1
//   kStageResistanceTest ──wrong echo──▶ ioRet 1, stage and module kept
//   kStageControl320 ──any answer──▶ ioRet 1, stage and module kept
//   kStageResistanceTest, kStageControl320 ──skip──▶ kStageCellModules at the next module
//
// A RefreshStatus call while the current/temperature module's read is
// outstanding moves on to the cell pass: that module is asked once a round,
// never again. One while a pass is unfinished counts as a time-out of the
// module addressed: in stage 11 its read is repeated, in the others nothing
// is sent; after kMaxRetries such calls the next one skips the module. A test
// pass that meets a silent module ends there (ioRet 1).

namespace {

constexpr uint32_t kRetryPauseUs = 1'000'000;  // before each repeat of an unanswered request
constexpr uint32_t kCellPauseUs = 50'000;      // after each cell answer and test echo, before the next request
constexpr int kMaxRetries = 3;                 // repeats of an unanswered request before its module is skipped

}  // namespace

// ---- the two events ----

// Called on the host's schedule. Starts a round when none is under way;
// otherwise the outstanding request went unanswered. Always 1.
int OrvexBatteryBalancer160::RefreshStatus() {
    return guarded("RefreshStatus", 1, [&] {
        KivSPDevice::RefreshStatus();
        const PassBounds pass = pass_bounds();

        if (!polling_started) {
            start_round(pass);  // → kStageTcModule, or kStageCellModules without that module
            return 1;
        }
        if (pass.tc != 0 && peer_addr == pass.tc) {
            // The current/temperature module is never asked twice in a round.
            skip_count = 0;
            start_cell_pass(pass);  // → kStageCellModules at the first cell module
            return 1;
        }
        if (pass_unfinished(pass)) {
            if (retry_count++ < kMaxRetries) {
                pause_us(kRetryPauseUs);
                repeat_request();  // stage unchanged
                return 1;
            }
            // The module addressed is skipped whatever stage it is in: in
            // stages 50 and 320 it may have answered (a wrong echo, or any
            // answer to 320), but nothing moved peer_addr past it.
            const bool in_test_pass = poll_stage == kStageResistanceTest && test_pass_open_;
            ++skip_count;
            ++peer_addr;
            // A module silent in the test pass ends it as a wrong echo does,
            // so that the result poll learns it is over; polling goes on.
            if (in_test_pass) end_test_pass(false);
            if (pass_unfinished(pass)) {
                poll_stage = kStageCellModules;  // → kStageCellModules at the next module
                select_and_read_cells();
                return 1;
            }
            // The skipped module was the last: a pass that heard no cell at
            // all is not a round.
            finish_pass(pass);
            if (skip_count != pass.cells) RoundDone();
        }
        start_round(pass);  // → kStageTcModule or kStageCellModules: the next round
        return 1;
    });
}

// Called by the host for every decoded answer. 1 when a further request is
// outstanding or the answer was ignored; 0 when a round or a test pass ended
// and nothing was sent.
int OrvexBatteryBalancer160::process_payload(tab_type tab, unsigned int /*count*/) {
    return guarded("process_payload", 1, [&] {
        switch (poll_stage) {
            case kStageTcModule:  // → kStageCellModules at the first cell module
                return on_tc_answer();
            case kStageCellModules:  // → kStageCellModules at the next module, or RoundDone (0)
                return on_cell_answer(tab);
            case kStageResistanceTest:  // → kStageResistanceTest at the next module, or ioRet 1 (0)
            case kStageControl320:      // → ioRet 1 (0)
            default:
                return on_other_answer(tab);
        }
    });
}

// ---- answers, by stage ----

// Taken whatever tab says: the module is asked once per round, and the cell
// pass follows at once, without a pause.
int OrvexBatteryBalancer160::on_tc_answer() {
    record_.current = reg_buffer[0];
    record_.ambient_temp1 = reg_buffer[1];
    record_.ambient_temp2 = reg_buffer[2];
    retry_count = 0;
    skip_count = 0;
    start_cell_pass(pass_bounds());
    data_time = now_in_seconds();
    return 1;
}

int OrvexBatteryBalancer160::on_cell_answer(tab_type tab) {
    // Not an answer: the read stays outstanding for RefreshStatus to repeat.
    if (tab != TAB_REGISTERS) return 1;

    const PassBounds pass = pass_bounds();
    // peer_addr can only be off the pass when the settings changed under it;
    // the answer has no place in the record then, and the next RefreshStatus
    // starts a new round.
    if (!pass_unfinished(pass)) return 1;

    const int position = peer_addr - pass.first;
    record_.cell_voltage[position] = reg_buffer[0];
    record_.cell_temperature[position] = static_cast<int16_t>(reg_buffer[1]);  // bits unchanged
    record_.cell_resistance[position] = reg_buffer[2];
    ++peer_addr;
    pause_us(kCellPauseUs);

    if (!pass_unfinished(pass)) {
        finish_pass(pass);
        RoundDone();
        return 0;  // the next RefreshStatus starts the next round
    }
    retry_count = 0;
    select_and_read_cells();
    data_time = now_in_seconds();
    return 1;
}

// The test pass's echoes, and any answer in a stage that expects none.
int OrvexBatteryBalancer160::on_other_answer(tab_type tab) {
    if (tab != TAB_REGISTERS) return 1;

    if (poll_stage == kStageResistanceTest) {
        // An echo after the pass has ended is a late duplicate (a host may
        // hand one on): the result stands, collected or not.
        if (!test_pass_open_) return 1;
        const PassBounds pass = pass_bounds();
        if (reg_buffer[0] == regmap::kTestCommand) {
            ++peer_addr;
            pause_us(kCellPauseUs);
            if (!pass_unfinished(pass)) return end_test_pass(true);
            select_and_start_test();  // retry_count is left as it is
            data_time = now_in_seconds();
            return 1;
        }
    }
    // A wrong echo, or an answer in stage 320: the pass ends here, with the
    // same result as a complete one; peer_addr and poll_stage stay.
    return end_test_pass(false);
}

// ---- pieces of the cycle ----

// Returns 0, for process_payload to hand on.
int OrvexBatteryBalancer160::end_test_pass(bool reached_every_module) {
    test_pass_open_ = false;
    ioRet = 1;
    Reset();
    // Two spellings on purpose: the host's log readers tell a complete pass by the leading "1 ".
    if (reached_every_module) {
        std::printf("1 ioRet is %d\n", static_cast<int>(ioRet));
    } else {
        std::printf("ioRet is %d\n", static_cast<int>(ioRet));
    }
    std::fflush(stdout);
    return 0;
}

void OrvexBatteryBalancer160::start_round(const PassBounds& pass) {
    report_pass_bounds(pass);
    retry_count = 0;
    if (pass.tc != 0) {
        poll_stage = kStageTcModule;
        peer_addr = static_cast<uint8_t>(pass.tc);
        select_and_read_tc();
    } else {
        skip_count = 0;
        start_cell_pass(pass);
    }
    polling_started = true;
}

void OrvexBatteryBalancer160::start_cell_pass(const PassBounds& pass) {
    poll_stage = kStageCellModules;
    peer_addr = static_cast<uint8_t>(pass.first);
    select_and_read_cells();
}

// The slave is still selected: only the request goes out again. A test write
// is never repeated, and stage 320 has nothing to repeat.
void OrvexBatteryBalancer160::repeat_request() {
    switch (poll_stage) {
        case kStageCellModules:
            modbus_read_registers(regmap::kCellFirstRegister, regmap::kCellRegisterCount);
            break;
        case kStageTcModule:
            modbus_read_registers(regmap::kTcFirstRegister, regmap::kTcRegisterCount);
            break;
        default:
            break;
    }
}

// Answered or skipped, every cell of the pass counts: a skipped module keeps
// its last reading.
void OrvexBatteryBalancer160::finish_pass(const PassBounds& pass) {
    int32_t sum_mv = 0;  // 240 cells of at most 65535 mV cannot overflow it
    for (int i = 0; i < pass.cells; ++i) sum_mv += record_.cell_voltage[i];
    record_.group_voltage = static_cast<uint32_t>(sum_mv);
}

// True while peer_addr is on one of the pass's cell modules. One past the
// last means the pass is finished; so does any other address, which only
// settings changed mid-pass can leave behind.
bool OrvexBatteryBalancer160::pass_unfinished(const PassBounds& pass) const {
    const int position = peer_addr - pass.first;
    return position >= 0 && position < pass.cells;
}

void OrvexBatteryBalancer160::select_and_read_cells() {
    set_peer_addr(peer_addr);
    modbus_read_registers(regmap::kCellFirstRegister, regmap::kCellRegisterCount);
}

void OrvexBatteryBalancer160::select_and_read_tc() {
    set_peer_addr(peer_addr);
    modbus_read_registers(regmap::kTcFirstRegister, regmap::kTcRegisterCount);
}

void OrvexBatteryBalancer160::select_and_start_test() {
    set_peer_addr(peer_addr);
    modbus_write_register(regmap::kTestRegister, regmap::kTestCommand);
}

// ---- settings outside their limits ----

// The bounds themselves live in pass_bounds.h, where the runner reads them too.
PassBounds OrvexBatteryBalancer160::pass_bounds() const {
    return pass_bounds_of(start_addr, number, tc_addr);
}

// Says in one line how the pass differs from the settings, once for each
// new set of values; silent while the settings are within their limits.
void OrvexBatteryBalancer160::report_pass_bounds(const PassBounds& pass) {
    std::vector<std::string> reasons;
    if (number < 1) reasons.push_back("number " + std::to_string(number) + " is below 1");
    if (start_addr != pass.first) {
        reasons.push_back("start_addr " + std::to_string(start_addr) + " is outside 1.." +
                          std::to_string(kFirstCellAddressMax));
    } else if (number > pass.cells) {
        reasons.push_back("start_addr " + std::to_string(start_addr) + " + number " +
                          std::to_string(number) + " is above " +
                          std::to_string(kPassEndAddressMax));
    }
    if (pass.tc != 0 && pass.tc == pass.first + pass.cells) {
        // Kept as it is: a round that ends on the last cell leaves peer_addr
        // on this address, which reads as the module having gone unanswered.
        reasons.push_back("tc_addr " + std::to_string(tc_addr) +
                          " is start_addr + number, so the current/temperature module is read "
                          "only in the first round and after rounds ended by a skip");
    }
    if (tc_addr != pass.tc) {
        const bool on_bus = tc_addr >= 1 && tc_addr <= regmap::kMaxSlaveAddress;
        reasons.push_back("tc_addr " + std::to_string(tc_addr) +
                          (on_bus ? " is a cell module's address"
                                  : " is outside 1.." + std::to_string(regmap::kMaxSlaveAddress)));
    }

    std::string line;
    if (!reasons.empty()) {
        line = "polling " + std::to_string(record_.data_id) + ": ";
        for (size_t i = 0; i < reasons.size(); ++i) line += (i ? ", " : "") + reasons[i];
        line += "; polling " + std::to_string(pass.cells) + (pass.cells == 1 ? " cell" : " cells") +
                " from address " + std::to_string(pass.first);
        if (tc_addr != pass.tc) line += " without the current/temperature module";
    }
    if (!line.empty() && line != reported_bounds_) std::cout << line << std::endl;
    reported_bounds_ = line;
}
