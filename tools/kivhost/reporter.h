#pragma once

// What the runner shows of a run: every host-side event as one JSON line, or
// a short human view of each round, alarms and control answers; and the
// history file that stored records are appended to.

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "alarm_book.h"
#include "bus.h"
#include "config.h"
#include "host/seams.h"

namespace kivhost {

struct ReporterSettings {
    std::FILE* events = nullptr;  // JSON Lines, or null
    std::FILE* human = nullptr;   // the human view, or null
    std::string history_path;     // empty: no history file
    ChainLayout layout;
    std::map<std::string, kiv::Limit> limits;
};

// One control request and what the device answered.
struct ControlResult {
    int code = 0;
    std::string payload;
    int ret = 0;
    int result_length = 0;
    std::vector<unsigned char> output;  // the output buffer up to result_length
};

class Reporter final : public kiv::HostObserver {
public:
    // Throws std::runtime_error when the history file cannot be opened.
    explicit Reporter(ReporterSettings settings);
    ~Reporter() override;
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // Steps of the runner.
    void refresh();
    void request(const ModbusRequest& request);
    void answer(const ModbusRequest& request, const std::vector<uint16_t>& registers);
    void no_answer(const ModbusRequest& request, const Exchange& exchange);
    void control(const ControlResult& result);
    void control_refused(const std::string& line, const std::string& why);

    // Rounds published so far.
    long rounds() const { return rounds_; }

    // Host calls of the device.
    void send_sp(KivVDevice& device, int data_type, const void* data, int length,
                 bool delayed) override;
    void save_history(KivVDevice& device, const void* data, int length) override;
    void check_threshold(KivVDevice& device, const std::string& key, const std::string& name,
                         float value, int index) override;
    void check_threshold_bool(KivVDevice& device, int level, const std::string& id,
                              const std::string& id2, const std::string& name,
                              const std::string& name2, bool condition,
                              uint16_t count) override;
    bool batch_check(KivVDevice& device, const std::vector<rule_value>& rules) override;
    void reset(KivVDevice& device) override;
    void open_port(KivVDevice& device) override;

private:
    void emit(Json::Value event);
    void show(const std::string& line);
    void alarm(const AlarmChange& change);
    void round_done(const unsigned char* record, int length);
    // The value dump of control code 801, for the human view.
    std::string readable_dump(const std::string& text) const;

    ReporterSettings settings_;
    std::FILE* history_ = nullptr;
    AlarmBook alarms_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    // The round under way: opened by its first read on the wire.
    long rounds_ = 0;
    bool round_open_ = false;
    std::chrono::steady_clock::time_point round_started_;
    std::set<int> cells_asked_, cells_answered_;
    bool tc_asked_ = false, tc_answered_ = false;
    float last_group_voltage_ = 0.0f;  // V, of the last published record
};

// The record bytes as lowercase hexadecimal.
std::string to_hex(const unsigned char* bytes, std::size_t length);

}  // namespace kivhost
