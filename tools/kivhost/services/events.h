#pragma once

// What the runner tells about a run, as typed values. Every sink (the JSON
// Lines file and the human view today) receives every event of a device in
// the order it happened; each event carries its device's data id, so sinks
// can tell devices apart once several run side by side. Events are values:
// a sink keeps what it needs by copying, never by pointing into one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "line/bus.h"
#include "services/alarm_book.h"

namespace kivhost {

namespace event {

struct Refresh {};  // the runner calls RefreshStatus

struct Request {  // a request goes on the line
    ModbusRequest request;
};

struct Answer {  // its answer came back and goes to the device
    ModbusRequest request;
    std::vector<uint16_t> registers;
};

struct NoAnswer {  // the request went unanswered
    ModbusRequest request;
    Exchange exchange;
};

struct Publish {  // SendSP
    int type = 0;
    int length = 0;
    bool delayed = false;
    std::vector<unsigned char> record;
};

struct CellReading {
    int cell = 0;  // 1: the first module of the pass
    float volts = 0.0f;
};

// The balancer record's readings that a round's summary shows.
struct Readings {
    float group_voltage = 0.0f;  // V
    // Among the cells with a reading; none while no cell has one.
    std::optional<CellReading> lowest, highest;
    bool has_tc = false;  // the pass includes the current/temperature module
    float current = 0.0f;        // A
    float ambient1 = 0.0f, ambient2 = 0.0f;  // degC
};

struct SkippedCell {
    int slave = 0;
    int cell = 0;
};

struct Round {  // right after a publish
    long number = 0;
    long milliseconds = 0;  // from the round's first read on the line
    long line_down_ms = 0;  // of those, with the line down (not the modules' time)
    std::vector<SkippedCell> skipped;  // asked in the round, never answered
    bool tc_asked = false, tc_answered = false;
    std::optional<Readings> readings;  // when the record is the balancer's
};

struct Reset {};

struct CheckThreshold {
    std::string key, name;
    float value = 0.0f;
    int index = 0;
};

struct CheckThresholdBool {
    int level = 0;
    std::string id, id2, name, name2;
    bool condition = false;
    uint16_t count = 0;
};

struct Alarm {
    AlarmChange change;
};

struct BatchCheck {
    std::size_t rules = 0;
    bool result = false;
};

struct History {  // a record the device stores was stored
    int length = 0;
    std::string path;  // the file it went to; empty when the run keeps no history
};

struct HistoryError {  // records the device stored are lost
    std::string path, reason;  // reason: the system's, as strerror says it
    long records = 1;          // how many are lost
    // They had been written and their fdatasync failed: they were pending,
    // and whatever of them the file still held was cut back out.
    bool sync = false;
};

// Records written earlier (each told by a History event) are on the disk:
// fdatasync succeeded. Until then they are pending.
struct HistoryStored {
    std::string path;
    long records = 0;
};

// A torn tail (part of a record) was cut from the end of one of the
// history's files: a power cut or a kill during a write.
struct HistoryCut {
    std::string path;
    long long bytes = 0;
};

// Retention stopped removing (holding, with why) or started again.
struct HistoryRetention {
    bool holding = false;
    std::string reason;  // when holding
};

struct HistoryRemoved {  // retention removed a day's file
    std::string path;
};

// The clock became plausible after records were stored while it was not;
// those are in a file apart, their times not real.
struct HistoryClockNotSet {
    std::string path;
    long records = 0;
};

// The device's NUT definition file (--nut-file) could not be written: the
// first failure of a run of them.
struct NutFileError {
    std::string path, reason;
};

// It was written again after a run of failures.
struct NutFileWritten {
    std::string path;
    long failed_writes = 0;
};

struct OpenPort {};

// What a control request's output holds, by code.
struct ControlOutput {
    enum class Kind { kNone, kText, kBytes, kNumber };
    Kind kind = Kind::kNone;
    std::string text;     // kText
    int32_t number = 0;   // kNumber
    std::string legible;  // kText: the text as a person reads it (may be empty)
};

struct Control {  // a control request was answered
    int code = 0;
    int ret = 0;
    int result_length = 0;
    std::vector<unsigned char> output;  // the output buffer up to result_length
    ControlOutput shown;
};

struct ControlRefused {
    std::string line, reason;
};

struct LineDown {  // the serial port could not be opened, or its line broke
    std::string reason;
    std::chrono::milliseconds retry_in{0};  // when the port is tried again
};

struct LineUp {};  // the port is open again after a LineDown

struct LineChanged {  // the port, opened again, names another device file than before
    DeviceChange change;
};

// The port's guard (the process that clears its exclusive use when the
// runner ends) ended on its own; another took its place unless `guard` is -1.
struct PortGuardReplaced {
    GuardReplaced guard;
};

struct ClockStep {  // the wall clock stepped against the monotonic one
    std::chrono::milliseconds step{0};       // forward positive
    std::chrono::system_clock::time_point wall;  // the wall clock after the step
};

}  // namespace event

using EventBody =
    std::variant<event::Refresh, event::Request, event::Answer, event::NoAnswer, event::Publish,
                 event::Round, event::Reset, event::CheckThreshold, event::CheckThresholdBool,
                 event::Alarm, event::BatchCheck, event::History, event::OpenPort,
                 event::Control, event::ControlRefused, event::LineDown, event::LineUp,
                 event::LineChanged, event::HistoryError, event::HistoryRemoved,
                 event::HistoryClockNotSet, event::ClockStep, event::HistoryStored,
                 event::HistoryCut, event::HistoryRetention, event::NutFileError,
                 event::NutFileWritten, event::PortGuardReplaced>;

struct Event {
    // None only for what concerns no device: a control line naming a data id
    // that no device has.
    std::optional<uint32_t> data_id;
    std::chrono::milliseconds t{0};  // since the run started
    EventBody body;
};

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void on_event(const Event& event) = 0;
};

// Stamps one device's events and hands each to every sink, in the order the
// sinks were added. Belongs to one device; sinks may be shared.
class Emitter {
public:
    using Clock = std::chrono::steady_clock;

    Emitter(std::optional<uint32_t> data_id, Clock::time_point started)
        : data_id_(data_id), started_(started) {}

    void add(EventSink& sink) { sinks_.push_back(&sink); }

    void emit(EventBody body) {
        Event e{data_id_,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_),
                std::move(body)};
        for (EventSink* sink : sinks_) sink->on_event(e);
    }

    std::optional<uint32_t> data_id() const { return data_id_; }

private:
    std::optional<uint32_t> data_id_;
    Clock::time_point started_;
    std::vector<EventSink*> sinks_;
};

// The record bytes as lowercase hexadecimal.
std::string to_hex(const unsigned char* bytes, std::size_t length);

}  // namespace kivhost
