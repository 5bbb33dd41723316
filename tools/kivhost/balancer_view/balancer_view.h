#pragma once

// Everything the runner knows of the battery balancer: which modules a pass
// walks and what it calls them, which requests read a cell or the
// current/temperature module, the record's readings, the value dump's layout
// and what each control code's output means. The rest of the runner is the
// same for any Modbus device.

#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "balancer/pass_bounds.h"
#include "services/events.h"

namespace kivhost {

// "appSetting"'s "start_addr", "number" and "tc_addr", read as the driver
// reads them: numbers or numeric texts, "number" at most 240.
struct ChainSettings {
    int start_addr = 1;
    int number = 12;
    int tc_addr = 0;
};

ChainSettings read_chain_settings(const Json::Value& device_config);

class BalancerView {
public:
    BalancerView() : BalancerView(ChainSettings{}) {}
    explicit BalancerView(const ChainSettings& settings);
    explicit BalancerView(const Json::Value& device_config)
        : BalancerView(read_chain_settings(device_config)) {}

    // The modules the driver polls: the settings bounded as the driver bounds them.
    const PassBounds& pass() const { return pass_; }

    bool is_cell_read(const ModbusRequest& request) const;
    bool is_tc_read(const ModbusRequest& request) const;

    // The round's readings from a published record; nullopt when it is not a
    // balancer record. A cell module that has never answered (not in
    // `answered`) and whose voltage is still 0 has no reading yet and is left
    // out of the lowest and highest cell.
    std::optional<event::Readings> readings(const unsigned char* record, int length,
                                            const std::set<int>& answered) const;

    // What the output of a control request with this code holds.
    event::ControlOutput control_output(int code, const std::vector<unsigned char>& output) const;

    // The value dump of code 801 as a person reads it: the group's members,
    // then one line for each cell of the pass, Chinese keys as text.
    std::string legible_dump(const std::string& text) const;

private:
    PassBounds pass_;
};

}  // namespace kivhost
