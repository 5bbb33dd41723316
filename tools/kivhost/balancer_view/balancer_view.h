#pragma once

// Everything the runner knows of the battery balancer: which modules a pass
// walks and what it calls them, which requests read a cell or the
// current/temperature module, the record's readings, the value dump's layout,
// what each control code's output means, and where its discharge reports go
// and what they say. The rest of the runner is the same for any Modbus device;
// what the live page shows of a balancer comes from here (web/page/live_state.h
// keeps the pass and these readings).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "balancer/pass_bounds.h"
#include "balancer_view/chain_settings.h"
#include "services/events.h"
#include "services/history_files.h"

namespace kivhost {

// One cell's readings in a record, as the value dump gives them.
struct CellValues {
    float volts = 0.0f;
    // Bit 15 the sign, bits 0-14 the magnitude in tenths of a degree (the
    // threshold checks read the same bits as two's complement).
    float temperature_celsius = 0.0f;
    // The record's raw value / 1000, the number the device itself shows; the
    // modules do not state its unit.
    float resistance_reading = 0.0f;
};

// A published record's readings for the live page.
struct RecordValues {
    std::string update_time;  // the record's own time stamp, as the value dump writes it
    float group_volts = 0.0f;
    float current_amperes = 0.0f;
    float ambient1_celsius = 0.0f, ambient2_celsius = 0.0f;
    std::vector<CellValues> cells;  // the pass's cells, cell 1 first
};

// What a discharge report's body says.
struct DischargeReading {
    int32_t play = 0;
    bool discharging = false;
    float reference_volts = 0.0f;  // His_DCV
};

class BalancerView {
public:
    BalancerView() : BalancerView(ChainSettings{}) {}
    explicit BalancerView(const ChainSettings& settings);
    explicit BalancerView(const PassBounds& pass) : pass_(pass) {}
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

    // The readings of a published record; nullopt when it is not a balancer
    // record.
    std::optional<RecordValues> record_values(const unsigned char* record, int length) const;

    // What the output of a control request with this code holds.
    event::ControlOutput control_output(int code, const std::vector<unsigned char>& output) const;

    // The value dump of code 801 as a person reads it: the group's members,
    // then one line for each cell of the pass, Chinese keys as text.
    std::string legible_dump(const std::string& text) const;

    // The history store's knowledge of the record: its length, whether bytes
    // are device data_id's record (its data id, a time stamp that is a
    // date), and when a record was taken (its local time stamp).
    static RecordFormat history_format(uint32_t data_id);

    // Whether a post the plug-in made is a discharge report (by its address).
    static bool is_discharge_report(const std::string& url);
    // A report's body read; nullopt when it does not read as a report.
    static std::optional<DischargeReading> read_discharge_report(const std::string& body);

private:
    PassBounds pass_;
};

}  // namespace kivhost
