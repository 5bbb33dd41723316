#pragma once

// The discharges in a history: runs of records whose group voltage is at or
// below a level.
//
// The group voltage is taken from the cells that answered, not from the
// record's group register: a silent module reads 0 V and would pull the
// group below any level. It is the sum of the cells that answered, scaled by
// the cells expected (every position that has answered so far) over those
// that answered. A record in which no cell answered is no reading at all and
// is skipped (the caller counts it).
//
// Within a discharge:
// - records above the level but below float (the load dropped for a moment)
//   are bridged while the next record at or below the level comes within the
//   gap;
// - missing records (a step longer than twice the usual one) up to the gap
//   are bridged: the gap is named and its ampere-hours estimated;
// - a recharge ends the discharge: a charge current (signed current only),
//   the group back at or above float (`float_v`, else the resting group
//   voltage just before the discharge), or (unsigned current) the group
//   rising from the discharge's low point while the current flows and was
//   not cut; the rising records are not part of the discharge.
// A record of 0 A is a reading (the load is off): a gap next to one is not
// estimated at the other side's current over its whole length.
// Each edge counts half a record interval: the discharge began somewhere
// between the record before it and its first, and ended between its last
// and the record after.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "balancer/record.h"
#include "estimator.h"

namespace balancer_history {

// Missing records up to this long inside a discharge are bridged.
constexpr std::int64_t kDefaultDischargeGapS = 30 * 60;
// A charge current (signed current) beyond this, in amperes, is a recharge
// rather than the noise of a current near zero; with an unsigned current,
// below it no current flows (the load is off, the UPS has cut off).
constexpr float kChargeCurrentA = 0.1f;
// Unsigned current: a group this far above the discharge's low point (volts
// a cell), with the current still flowing and not cut, is being charged. It
// is above the recovery a steady load shows after its first dip (about 20 to
// 30 mV a cell) and below the rise of a charger's first minutes.
constexpr float kRechargeRiseVPerCell = 0.05f;
// A rise smaller than this (volts a cell) is the readings' noise: the record
// is still discharging.
constexpr float kRiseNoiseVPerCell = 0.01f;
// A current this much (a fraction) below the record before is a load shed:
// the voltage rises with it, and the low point starts again there.
constexpr float kLoadShedFraction = 0.1f;

struct DischargeOptions {
    float discharge_v = 0.0f;
    std::optional<float> float_v;       // the group's float voltage; else the rest before
    std::optional<float> cutoff_v;      // per cell
    std::optional<float> end_v;         // per cell, for the capacity test (string mean)
    std::int64_t gap_s = kDefaultDischargeGapS;
    std::int64_t record_interval_s = 0;  // the history's usual step; 0: unknown
    bool current_signed = false;        // two's complement, positive discharging
    int cell_limit = kMaxCells;
    // Each discharge's cell voltages over time, thinned to about this many
    // points (0: none), kept for the last `curves_kept` discharges (0: all).
    std::size_t curve_points = 0;
    std::size_t curves_kept = 0;
    // With a rating: the estimator replayed over every record, and what it
    // said during each discharge set against what happened.
    std::optional<battery_estimator::Settings> estimator;
};

// The fractions of a discharge (of the time from its beginning to the string
// reaching the end voltage, else of its length) at which the estimate is
// set against what happened.
constexpr double kPredictionFractions[] = {0.25, 0.5, 0.75, 0.9};

// What the estimator said at one moment of a discharge, and what was true.
struct RuntimePrediction {
    double at_fraction = 0.0;
    std::optional<std::int64_t> at;             // the record the estimate was made on
    std::optional<double> predicted_s;          // to the string's end voltage
    std::optional<double> actual_s;             // none: the end voltage never reached
    std::optional<int> first_cell;              // the cell it named, from 1
    std::optional<double> first_cell_predicted_s;
    std::optional<double> first_cell_actual_s;  // to the first cell (any) at the end voltage
    battery_estimator::Method method = battery_estimator::Method::unknown;
};

// The record's current in amperes: unsigned, or two's complement with
// positive discharging.
float record_current_a(const OrvexBatteryBalancer160_Data_t& record, bool current_signed);

// One cell in one discharge; millivolts as recorded, 0 for no reading.
struct DischargeCell {
    std::uint16_t start_mv = 0;   // the record just before the discharge, else its first reading
    std::uint16_t lowest_mv = 0;
    std::uint16_t end_mv = 0;     // its last reading in the discharge
    std::int64_t lowest_at = 0;
    std::optional<std::int64_t> cutoff_at;  // first reading at or below the cut-off
};

// Every cell's voltage at some of the discharge's records.
struct DischargeCurve {
    int cells = 0;
    std::vector<std::int64_t> times;
    std::vector<std::uint16_t> mv;  // times.size() rows of `cells` values

    const std::uint16_t* row(std::size_t k) const { return &mv[k * static_cast<std::size_t>(cells)]; }
};

// Missing records inside a discharge, bridged.
struct DischargeGap {
    std::int64_t from = 0;  // the records on either side
    std::int64_t to = 0;
    double ah = 0.0;        // estimated: the mean of the currents on either side
    // One side read 0 A: the load went off in the gap, when is not known;
    // `ah` is half a record interval at the other side's current.
    bool load_off = false;
};

// The clock set back inside a discharge (a clock jump, as --health finds
// them): elapsed time runs on across it as if none passed.
struct DischargeClockStep {
    std::int64_t at = 0;     // effective time of the first record after it
    std::int64_t from = 0;   // the update times recorded before and after it
    std::int64_t to = 0;
    std::int64_t back_s() const { return from - to; }
};

enum class DischargeEnd { level, recharge, gap, history_end };
const char* discharge_end_text(DischargeEnd end);

// Every time in a discharge is effective time (docs/battery-health.md,
// "Time"): the update time less the clock jumps after it. recorded() gives
// the update time as stored, for showing.
struct Discharge {
    std::int64_t start = 0;          // its first record at or below the level
    std::int64_t end = 0;            // its last
    std::int64_t start_edge_s = 0;   // half a record interval before start
    std::int64_t end_edge_s = 0;     // and after end
    std::uint64_t records = 0;       // from start to end, bridged ones too
    float lowest_group_v = 0.0f;     // from the cells that answered
    std::int64_t lowest_group_at = 0;
    // The current integrated over the records' times (trapezoids) and the
    // edges; the gaps' estimates included.
    double ah = 0.0;
    std::vector<DischargeGap> gaps;
    DischargeEnd ended_by = DischargeEnd::level;
    // For the capacity test (with an end voltage): when the mean of the
    // answered cells first reached it, and the Ah until then; the cells'
    // median temperature (else ambient 1) at the first record.
    std::optional<std::int64_t> end_v_at;
    double ah_to_end_v = 0.0;
    std::optional<float> start_temperature_c;
    // Why the string was not full at its start, for the capacity test: the
    // history starts inside it, no record before it within the gap, the
    // group below float before it, the previous discharge ended too short a
    // while before. Empty: it began on float.
    std::string not_from_full;
    std::vector<DischargeCell> cells;  // position i is cell i + 1
    std::shared_ptr<DischargeCurve> curve;
    std::vector<DischargeClockStep> clock_steps;
    // With the estimator: its predictions, when it first said low battery,
    // and the first cell (position) at the end voltage and when.
    std::vector<RuntimePrediction> predictions;
    std::optional<std::int64_t> low_at;
    std::optional<int> first_end_v_cell;
    std::optional<std::int64_t> first_end_v_cell_at;
    // Seconds from the first "low battery" to the string at the end voltage.
    std::optional<std::int64_t> low_battery_lead_s() const;
    std::int64_t end_offset_s = 0;   // update time less effective time at its last record

    // The update time recorded at effective time `t` of this discharge.
    std::int64_t recorded(std::int64_t t) const;
    std::int64_t duration_s() const { return end - start + start_edge_s + end_edge_s; }
    double estimated_ah() const;
    // Seconds from the discharge's beginning (its start edge) to `t`.
    std::int64_t since_start_s(std::int64_t t) const { return t - start + start_edge_s; }

    // Positions of the cells that reached the cut-off, earliest first.
    std::vector<int> cutoff_order() const;
    // Positions of the cells with a reading: those that reached the cut-off
    // by when, then the rest by lowest voltage, lowest first.
    std::vector<int> rank_order() const;
    // start - lowest in volts; nothing without a reading.
    std::optional<float> drop_v(int position) const;
};

// The group voltage as the cells that answered make it: their sum x the
// cells expected (every position among the first `cell_limit` that has
// answered so far) / the cells that answered in the record.
class AnsweredGroup {
public:
    explicit AnsweredGroup(int cell_limit);
    // Nothing when no cell answered (a record without readings).
    std::optional<float> group_v(const OrvexBatteryBalancer160_Data_t& record);

private:
    int cells_;
    std::vector<bool> expected_;
    int expected_count_ = 0;
};

class DischargeFinder {
public:
    explicit DischargeFinder(const DischargeOptions& options);

    // Every record with a valid update time and a cell reading, in history
    // order, with its AnsweredGroup figure; `t` its effective time and
    // `offset_s` its update time less that.
    void add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t, float group_v,
             std::int64_t offset_s = 0);
    // Closes a discharge still open at the end of the history.
    std::vector<Discharge> finish();

private:
    struct Pending {
        OrvexBatteryBalancer160_Data_t record;
        std::int64_t t;
        float group_v;
        std::int64_t offset_s;
    };
    bool recharging(const OrvexBatteryBalancer160_Data_t& record, float group_v, float rise_v) const;
    void start(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t, float group_v,
               std::int64_t offset_s);
    void extend(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t, float group_v,
                std::int64_t offset_s);
    void close(DischargeEnd why, std::optional<std::int64_t> next_t);
    void sample(const std::uint16_t* mv, std::int64_t t);

    DischargeOptions options_;
    int cells_;
    std::vector<Discharge> done_;
    std::optional<Discharge> open_;
    std::int64_t last_in_ = 0;          // the open discharge's last record at or below the level
    std::int64_t last_t_ = 0;           // its last record (for the trapezoids)
    std::int64_t step_ = 0;             // its usual step so far
    std::int64_t first_step_ = 0;       // its first step, for the start edge
    std::int64_t last_step_ = 0;        // its latest step, for the end edge
    float last_current_a_ = 0.0f;
    float first_current_a_ = 0.0f;
    float previous_current_a_ = 0.0f;  // the record before, held or not
    float low_v_ = 0.0f;                // the group's low point since the start or the last load shed
    // After a recharge told by the rise (unsigned current): the charger's
    // highest group so far; the charge below the level starts no discharge
    // until the group falls from it as a load makes it fall.
    std::optional<float> charging_peak_v_;
    std::optional<float> float_v_;      // the open discharge's float reference
    std::vector<Pending> pending_;      // above the level since last_in_
    std::vector<std::uint16_t> previous_mv_;
    std::optional<std::int64_t> previous_t_;
    std::optional<float> previous_group_v_;
    std::optional<std::int64_t> previous_end_;  // of the last discharge closed
    std::int64_t previous_offset_s_ = 0;
    struct EstimatePoint {
        std::int64_t t;
        battery_estimator::Estimate estimate;
    };
    void replay(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t, float group_v,
                std::int64_t offset_s);
    void predict(Discharge& d);
    std::optional<battery_estimator::Estimator> estimator_;
    std::vector<EstimatePoint> estimates_;  // the open discharge's records, held ones too
    std::size_t curve_stride_ = 1;
    std::size_t curve_skip_ = 0;
    bool last_sampled_ = false;
    std::deque<std::size_t> with_curves_;  // indexes in done_, oldest first
};

}  // namespace balancer_history
