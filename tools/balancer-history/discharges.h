#pragma once

// The discharges in a history: runs of records whose group voltage is at or
// below a level. Records at or below it that lie at most `gap_s` seconds
// apart belong to one discharge, whatever lies between (a short recovery
// while the load drops is bridged; the runner stopped for longer splits it).
// A discharge starts at its first record at or below the level and ends at
// its last.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "balancer/record.h"

namespace balancer_history {

// The least default gap; the command line makes it five record spacings.
constexpr std::int64_t kDefaultDischargeGapS = 60;

struct DischargeOptions {
    float discharge_v = 0.0f;
    std::optional<float> cutoff_v;
    std::int64_t gap_s = kDefaultDischargeGapS;
    int cell_limit = kMaxCells;
    // Each discharge's cell voltages over time, thinned to about this many
    // points (0: none), kept for the last `curves_kept` discharges (0: all).
    std::size_t curve_points = 0;
    std::size_t curves_kept = 0;
};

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

struct Discharge {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint64_t records = 0;       // from start to end, bridged ones too
    float lowest_group_v = 0.0f;
    std::int64_t lowest_group_at = 0;
    // The current integrated over the records' times (trapezoids), taken as
    // the discharge current: the record's current has no sign.
    double ah = 0.0;
    std::vector<DischargeCell> cells;  // position i is cell i + 1
    std::shared_ptr<DischargeCurve> curve;

    // Positions of the cells that reached the cut-off, earliest first.
    std::vector<int> cutoff_order() const;
    // Positions of the cells with a reading, greatest drop (start - lowest) first.
    std::vector<int> drop_order() const;
    // start - lowest in volts; nothing without a reading.
    std::optional<float> drop_v(int position) const;
};

class DischargeFinder {
public:
    explicit DischargeFinder(const DischargeOptions& options);

    // Every record with a valid update time `t`, in history order.
    void add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t);
    // Closes a discharge still open at the end of the history.
    std::vector<Discharge> finish();

private:
    struct Pending {
        OrvexBatteryBalancer160_Data_t record;
        std::int64_t t;
    };
    void start(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t);
    void extend(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t);
    void close();
    void sample(const std::uint16_t* mv, std::int64_t t);

    DischargeOptions options_;
    int cells_;
    std::vector<Discharge> done_;
    std::optional<Discharge> open_;
    std::int64_t last_in_ = 0;          // the open discharge's last record at or below the level
    std::int64_t last_t_ = 0;           // its last record (for the trapezoids)
    float last_current_a_ = 0.0f;
    std::vector<Pending> pending_;      // above the level since last_in_
    std::vector<std::uint16_t> previous_mv_;
    std::optional<std::int64_t> previous_t_;
    std::size_t curve_stride_ = 1;
    std::size_t curve_skip_ = 0;
    bool last_sampled_ = false;
    std::deque<std::size_t> with_curves_;  // indexes in done_, oldest first
};

}  // namespace balancer_history
