/*
 * Finds discharges in records fed in time order and measures each. AnsweredGroup turns a record
 * into a group voltage scaled for silent cells. DischargeFinder::add opens a discharge when that
 * voltage falls to the level without charging, and extends it. Records above the level are held
 * until the group comes back, or a gap, recharge or too many held records close it. close adds the
 * edges' Ah, the estimator's predictions and the curve's last point. finish closes what is still
 * open and hands over the list. Discharge's own methods rank, time and size cells afterwards.
 */
#include "discharges.h"

#include <algorithm>

#include "analysis.h"
#include "balancer/record_view.h"
#include "history_table.h"
#include "rating.h"
#include "text_format.h"

namespace balancer_history {
namespace {

// Records above the level held while a discharge may go on: beyond this
// (records come far faster than the gap) the discharge is taken as ended.
constexpr std::size_t kMostPending = 1024;
// A step longer than this many usual steps is missing records.
constexpr std::int64_t kMissingSteps = 2;
constexpr double kSecondsPerHour = 3600.0;

// 10 A for 1800 s is 5 Ah.
double amp_hours(double amps, std::int64_t seconds) {
    return amps * static_cast<double>(seconds) / kSecondsPerHour;
}

// The smaller of the positive ones; 0 when neither is.
std::int64_t least_positive(std::int64_t a, std::int64_t b) {
    // (0, 12) gives 12, (−5, 3) gives 3, (12, 10) gives 10, (0, 0) gives 0.
    if (a <= 0) return std::max<std::int64_t>(b, 0);
    if (b <= 0) return a;
    return std::min(a, b);
}

// The median of the answered cells' temperatures, else ambient 1 when its
// module has a reading.
std::optional<float> start_temperature(const OrvexBatteryBalancer160_Data_t& record, int cells) {
    // A cell with no voltage or no temperature is taken as silent. With an even count the mean of
    // the two middle ones: 20, 21, 23, 24 gives (23 + 21) / 2 = 22.
    std::vector<float> t;
    for (int i = 0; i < cells; ++i) {
        if (record.cell_voltage[i] == 0 || record.cell_temperature[i] == 0) continue;
        t.push_back(record_view::dump_cell_temperature_degrees(record, i));
    }
    if (t.empty()) {
        // A zero reading means none.
        if (record.ambient_temp1 == 0) return std::nullopt;
        return record_view::ambient_temp1_degrees(record);
    }
    const auto middle = t.begin() + static_cast<std::ptrdiff_t>(t.size() / 2);
    std::nth_element(t.begin(), middle, t.end());
    if (t.size() % 2 == 1) return *middle;
    return (*middle + *std::max_element(t.begin(), middle)) / 2;
}

}  // namespace

float record_current_a(const OrvexBatteryBalancer160_Data_t& record, bool current_signed) {
    if (!current_signed) return record_view::current_amps(record);
    constexpr float kMilliampsPerAmp = 1000.0f;
    // Signed: the raw field read as a 16-bit two's complement count of milliamps, so 65526 gives
    // −0.01 A; negative is the direction the charging checks look for.
    return static_cast<float>(static_cast<std::int16_t>(record.current)) / kMilliampsPerAmp;
}

const char* discharge_end_text(DischargeEnd end) {
    switch (end) {
        case DischargeEnd::level: return "back above the level";
        case DischargeEnd::recharge: return "recharge";
        case DischargeEnd::gap: return "records missing beyond the gap";
        case DischargeEnd::history_end: return "end of the history";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

std::int64_t Discharge::recorded(std::int64_t t) const {
    // Each clock step after `t` adds its back_s(), on top of the offset at the discharge's last
    // record, so a time before a step also carries every later step.
    std::int64_t offset = end_offset_s;
    for (const DischargeClockStep& step : clock_steps) offset += step.at > t ? step.back_s() : 0;
    return t + offset;
}

double Discharge::estimated_ah() const {
    double sum = 0;
    for (const DischargeGap& g : gaps) sum += g.ah;
    return sum;
}

std::vector<int> Discharge::cutoff_order() const {
    std::vector<int> order;
    // Only cells that reached the cut-off, earliest first, since rank_order puts those first.
    for (const int i : rank_order()) {
        if (cells[static_cast<std::size_t>(i)].cutoff_at) order.push_back(i);
    }
    return order;
}

std::optional<float> Discharge::drop_v(int position) const {
    const DischargeCell& c = cells[static_cast<std::size_t>(position)];
    // Nothing for a cell with no start or no low reading; the start is the resting voltage before
    // the load when that record was close, else its first reading.
    if (c.start_mv == 0 || c.lowest_mv == 0) return std::nullopt;
    return record_view::volts_from_millivolts(c.start_mv) -
           record_view::volts_from_millivolts(c.lowest_mv);
}

std::vector<int> Discharge::rank_order() const {
    std::vector<int> order;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // Only cells that answered at least once during the discharge are ranked.
        if (cells[i].lowest_mv != 0) order.push_back(static_cast<int>(i));
    }
    // Cut-off cells first, earliest first, then the rest by lowest voltage. The stable sort leaves
    // ties in position order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const DischargeCell& x = cells[static_cast<std::size_t>(a)];
        const DischargeCell& y = cells[static_cast<std::size_t>(b)];
        if (x.cutoff_at.has_value() != y.cutoff_at.has_value()) return x.cutoff_at.has_value();
        if (x.cutoff_at && *x.cutoff_at != *y.cutoff_at) return *x.cutoff_at < *y.cutoff_at;
        return x.lowest_mv < y.lowest_mv;
    });
    return order;
}

DischargeFinder::DischargeFinder(const DischargeOptions& options)
    : options_(options),
      cells_(std::clamp(options.cell_limit, 0, kMaxCells)),
      previous_mv_(static_cast<std::size_t>(cells_)) {
    if (options_.estimator) estimator_.emplace(*options_.estimator);
}

std::optional<std::int64_t> Discharge::low_battery_lead_s() const {
    if (!low_at || !end_v_at) return std::nullopt;
    // Never negative: predict takes the first low warning only at or before the end voltage.
    return *end_v_at - *low_at;
}

// The estimator sees every record, so that it knows the float and "full"
// before a discharge as the runner's does; during a discharge its estimates
// are kept until the discharge's end is known.
void DischargeFinder::replay(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t, float group_v,
                             std::int64_t offset_s) {
    constexpr std::int64_t kMsPerS = 1000;
    battery_estimator::Sample sample;
    // The estimator takes milliseconds; wall time is the local time moved by the record's clock
    // offset.
    sample.t_ms = t * kMsPerS;
    sample.wall_ms = (t + offset_s) * kMsPerS;
    sample.cell_mv.assign(record.cell_voltage, record.cell_voltage + cells_);
    sample.current_a = record_current_a(record, options_.current_signed);
    if (const std::optional<float> c = start_temperature(record, cells_)) sample.temperature_c = *c;
    sample.group_v = group_v;
    const battery_estimator::Estimate& e = estimator_->add(sample);
    // Estimates are kept only while a discharge is open, held records included; predict drops
    // those after the end.
    if (open_) estimates_.push_back({t, e});
}

void DischargeFinder::predict(Discharge& d) {
    while (!estimates_.empty() && estimates_.back().t > d.end) estimates_.pop_back();
    const std::int64_t begin = d.start - d.start_edge_s;
    // The span starts at the start edge and runs to the end voltage, else over the whole
    // discharge.
    const std::int64_t span = d.end_v_at ? *d.end_v_at - begin : d.duration_s();
    for (const EstimatePoint& p : estimates_) {
        if (p.estimate.low && (!d.end_v_at || p.t <= *d.end_v_at)) {
            d.low_at = p.t;
            break;
        }
    }
    for (const double f : kPredictionFractions) {
        RuntimePrediction r;
        r.at_fraction = f;
        // Fraction 0.5 of 3600 s from 1000 s is 2800 s; the latest estimate at or before it
        // speaks. An entry with defaults is still pushed when none had, so there is one prediction
        // per fraction.
        const double moment = static_cast<double>(begin) + f * static_cast<double>(span);
        const EstimatePoint* said = nullptr;
        for (const EstimatePoint& p : estimates_) {
            if (static_cast<double>(p.t) <= moment) said = &p;
        }
        if (said) {
            const battery_estimator::Estimate& e = said->estimate;
            r.at = said->t;
            r.predicted_s = e.runtime_s;
            r.method = e.runtime_method;
            r.first_cell = e.first_cell;
            r.first_cell_predicted_s = e.first_cell_runtime_s;
            if (d.end_v_at) r.actual_s = static_cast<double>(*d.end_v_at - said->t);
            if (d.first_end_v_cell_at) r.first_cell_actual_s = static_cast<double>(*d.first_end_v_cell_at - said->t);
        }
        d.predictions.push_back(r);
    }
    estimates_.clear();
}

AnsweredGroup::AnsweredGroup(int cell_limit)
    : cells_(std::clamp(cell_limit, 0, kMaxCells)), expected_(static_cast<std::size_t>(cells_)) {}

// A cell is expected once it has answered. The sum is scaled up for those silent now: 15 of 16
// answering with 40.5 V gives 40.5 × 16 / 15 = 43.2 V. A cell silent so far is in neither count.
std::optional<float> AnsweredGroup::group_v(const OrvexBatteryBalancer160_Data_t& record) {
    int answered = 0;
    std::uint32_t sum_mv = 0;
    for (int i = 0; i < cells_; ++i) {
        if (record.cell_voltage[i] == 0) continue;
        ++answered;
        sum_mv += record.cell_voltage[i];
        if (!expected_[static_cast<std::size_t>(i)]) {
            expected_[static_cast<std::size_t>(i)] = true;
            ++expected_count_;
        }
    }
    if (answered == 0) return std::nullopt;
    const float volts = record_view::volts_from_millivolts(sum_mv);
    if (answered == expected_count_) return volts;  // as recorded, not rounded by a scaling by 1
    return volts * static_cast<float>(expected_count_) / static_cast<float>(answered);
}

namespace {

// The cells answering in `record`, for the per-cell margins.
int answering(const OrvexBatteryBalancer160_Data_t& record, int cells) {
    int n = 0;
    for (int i = 0; i < cells; ++i) n += record.cell_voltage[i] != 0 ? 1 : 0;
    return n;
}

}  // namespace

// `rise_v`: the group above the low point, when the current flows unsigned
// and was not shed; 0 otherwise.
bool DischargeFinder::recharging(const OrvexBatteryBalancer160_Data_t& record, float group_v,
                                 float rise_v) const {
    // Three signs of recharging: a signed charge current, the group risen kRechargeRiseVPerCell
    // per answering cell above its low point, or the group back at float.
    if (options_.current_signed && record_current_a(record, true) < -kChargeCurrentA) return true;
    if (rise_v >= kRechargeRiseVPerCell * static_cast<float>(answering(record, cells_))) return true;
    return float_v_ && group_v >= *float_v_;
}

void DischargeFinder::add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t, float group_v,
                          std::int64_t offset_s) {
    const bool charging =
        options_.current_signed && record_current_a(record, true) < -kChargeCurrentA;
    // A record is in the discharge only at or below the level and not charging.
    const bool in = group_v <= options_.discharge_v && !charging;
    const float current = record_current_a(record, options_.current_signed);
    if (open_) {
        // The first record after the discharge's last one, the oldest held or this one; close uses
        // it for the end edge.
        const std::optional<std::int64_t> next =
            pending_.empty() ? std::optional<std::int64_t>(t) : pending_.front().t;
        // Without a sign a charger below the level reads as a load: the group
        // rising while the current flows (and was not cut) tells it.
        const bool shed = current < previous_current_a_ * (1.0f - kLoadShedFraction);
        if (shed) low_v_ = group_v;
        const float rise_v =
            !options_.current_signed && current >= kChargeCurrentA ? group_v - low_v_ : 0.0f;
        // A rise above noise keeps a record below the level from counting as part of the
        // discharge.
        const bool rising = rise_v > kRiseNoiseVPerCell * static_cast<float>(answering(record, cells_));
        // The clock offset changed between records: kept as a step from the previous record's
        // recorded time to this one's.
        if (offset_s != previous_offset_s_ && previous_t_) {
            // Dropped at close if it falls after the discharge's last record.
            open_->clock_steps.push_back({t, *previous_t_ + previous_offset_s_, t + offset_s});
        }
        // Checked first: nothing in the discharge for longer than gap_s ends it. The end is "gap"
        // if nothing was held, else "level", since the group had left it.
        if (t - last_in_ > options_.gap_s) {
            close(pending_.empty() ? DischargeEnd::gap : DischargeEnd::level, next);
        } else if (recharging(record, group_v, rise_v)) {
            // The recharge peak is remembered so that a new discharge does not open while the
            // group, still charging, is below the level.
            if (rise_v > 0 && group_v <= options_.discharge_v) charging_peak_v_ = group_v;
            close(DischargeEnd::recharge, next);
        } else if (in && !rising) {
            // Held records come back into the discharge in their own order before this one, so Ah,
            // lows and the curve stay in time order.
            for (const Pending& p : pending_) extend(p.record, p.t, p.group_v, p.offset_s);
            pending_.clear();
            extend(record, t, group_v, offset_s);
        } else if (pending_.size() < kMostPending) {
            pending_.push_back({record, t, group_v, offset_s});
        } else {
            // More than kMostPending held records: the group is taken as back above the level for
            // good.
            close(DischargeEnd::level, next);
        }
    }
    if (!open_ && charging_peak_v_) {
        const float drop_v = kRechargeRiseVPerCell * static_cast<float>(answering(record, cells_));
        // After a recharge, no discharge opens until the group leaves the level or falls
        // kRechargeRiseVPerCell per answering cell below the highest point since.
        if (!in || group_v <= *charging_peak_v_ - drop_v) {
            charging_peak_v_.reset();
        } else {
            charging_peak_v_ = std::max(*charging_peak_v_, group_v);
        }
    }
    if (!open_ && in && !charging_peak_v_) start(record, t, group_v, offset_s);
    // After start, so the opening record's estimate is kept too.
    if (estimator_) replay(record, t, group_v, offset_s);
    previous_current_a_ = current;
    previous_offset_s_ = offset_s;
    // The previous record's state feeds start's resting voltage and the next record's shed check.
    std::copy(record.cell_voltage, record.cell_voltage + cells_, previous_mv_.begin());
    previous_t_ = t;
    previous_group_v_ = group_v;
}

void DischargeFinder::start(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t, float group_v,
                            std::int64_t offset_s) {
    open_.emplace();
    Discharge& d = *open_;
    d.start = t;
    d.lowest_group_v = group_v;
    d.lowest_group_at = t;
    low_v_ = group_v;
    d.cells.resize(static_cast<std::size_t>(cells_));
    d.start_temperature_c = start_temperature(record, cells_);
    // The configured float, or else the resting voltage just before the load, for recharging's
    // check.
    float_v_ = options_.float_v;
    first_step_ = 0;
    last_step_ = 0;
    step_ = 0;
    // The resting voltage just before the load, if the record before is close.
    const bool rest_before = previous_t_ && t >= *previous_t_ && t - *previous_t_ <= options_.gap_s &&
                             previous_group_v_ && *previous_group_v_ > options_.discharge_v;
    if (rest_before) {
        for (int i = 0; i < cells_; ++i) {
            d.cells[static_cast<std::size_t>(i)].start_mv = previous_mv_[static_cast<std::size_t>(i)];
        }
        if (!float_v_) float_v_ = previous_group_v_;
        d.start_edge_s = t - *previous_t_;  // halved at close, against the first step
    }
    // The estimator's "full" asks the float held this long; a capacity test
    // asks a full string.
    constexpr std::int64_t kFullHoldS = battery_estimator::kDefaultFullHoldS;
    // The first reason that holds is the one given; none leaves the discharge judged as from full.
    if (!previous_t_) {
        d.not_from_full = "the history starts inside it";
    } else if (!rest_before) {
        d.not_from_full = "its start is missing: no record in the " + duration_text(options_.gap_s) +
                          " before it";
    } else if (options_.float_v && *previous_group_v_ < *options_.float_v) {
        d.not_from_full = "the group was " + number_text(*previous_group_v_) + " V before it, below float";
    } else if (previous_end_ && t - *previous_end_ < kFullHoldS) {
        d.not_from_full = "not full: " + duration_text(t - *previous_end_) + " after the previous discharge";
    }
    // Each discharge's curve starts over with every record kept.
    if (options_.curve_points > 0) {
        d.curve = std::make_shared<DischargeCurve>();
        d.curve->cells = cells_;
        curve_stride_ = 1;
        curve_skip_ = 0;
    }
    last_t_ = t;
    // The first and last currents price the edges at close.
    last_current_a_ = record_current_a(record, options_.current_signed);
    first_current_a_ = last_current_a_;
    extend(record, t, group_v, offset_s);
}

void DischargeFinder::extend(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t, float group_v,
                             std::int64_t offset_s) {
    Discharge& d = *open_;
    d.end_offset_s = offset_s;
    const float current = record_current_a(record, options_.current_signed);
    const std::int64_t step = t - last_t_;
    if (d.records > 0 && step > 0) {
        // The usual step is the smallest normal one so far, or the configured interval: 0 and 12
        // give 12.
        const std::int64_t usual = least_positive(step_, options_.record_interval_s);
        // Trapezoid: 10 A then 12 A over 12 s is 11 A × 12 s ≈ 0.037 Ah.
        double ah = amp_hours((double{last_current_a_} + current) / 2.0, step);
        // With a usual step of 12 s, a 30 s step is a gap; it still adds Ah but is listed as
        // estimated and does not shrink the usual step.
        if (usual > 0 && step > kMissingSteps * usual) {
            // The load went off (or came on) somewhere in the gap, not known
            // when: half a record interval at the other side's current, as
            // at an edge, and none for the rest.
            const bool off = last_current_a_ < kChargeCurrentA || current < kChargeCurrentA;
            // 10 A then 0 A across a gap with a 12 s usual step: 10 A for 6 s.
            if (off) ah = amp_hours(std::max(double{last_current_a_}, double{current}), usual / 2);
            d.gaps.push_back({last_t_, t, ah, off});
        } else {
            // step_ can only shrink; the first and last normal steps bound the edges at close.
            step_ = least_positive(step_, step);
            if (first_step_ == 0) first_step_ = step;
            last_step_ = step;
        }
        d.ah += ah;
    }
    ++d.records;
    d.end = t;
    last_in_ = t;
    // A clock going back leaves last_t_ where it was, and a non-positive step adds no Ah.
    last_t_ = std::max(last_t_, t);
    last_current_a_ = current;
    if (group_v < d.lowest_group_v) {
        d.lowest_group_v = group_v;
        d.lowest_group_at = t;
    }
    low_v_ = std::min(low_v_, group_v);
    if (options_.end_v && !d.end_v_at) {
        const std::optional<double> mean = string_mean_volts(record, cells_);
        if (mean && *mean <= *options_.end_v) {
            d.end_v_at = t;
            // The Ah so far, before the edges close adds.
            d.ah_to_end_v = d.ah;
        }
    }
    for (int i = 0; i < cells_; ++i) {
        const std::uint16_t mv = record.cell_voltage[i];
        // Zero is a silent cell: it sets no start, low or end.
        if (mv == 0) continue;
        DischargeCell& c = d.cells[static_cast<std::size_t>(i)];
        if (c.start_mv == 0) c.start_mv = mv;
        if (c.lowest_mv == 0 || mv < c.lowest_mv) {
            c.lowest_mv = mv;
            c.lowest_at = t;
        }
        c.end_mv = mv;
        // Only the first cell of the string to reach the end voltage is recorded.
        if (options_.end_v && !d.first_end_v_cell_at && record_view::volts_from_millivolts(mv) <= *options_.end_v) {
            d.first_end_v_cell = i;
            d.first_end_v_cell_at = t;
        }
        if (options_.cutoff_v && !c.cutoff_at &&
            record_view::volts_from_millivolts(mv) <= *options_.cutoff_v) {
            c.cutoff_at = t;
        }
    }
    if (d.curve) sample(record.cell_voltage, t);
}

// Every record until the curve is full, then every second of those kept and
// of those to come, and so on.
void DischargeFinder::sample(const std::uint16_t* mv, std::int64_t t) {
    DischargeCurve& curve = *open_->curve;
    // Tells close whether the discharge's last record is already on the curve.
    last_sampled_ = false;
    if (curve_skip_ > 0) {
        --curve_skip_;
        return;
    }
    const auto cells = static_cast<std::size_t>(cells_);
    if (curve.times.size() >= options_.curve_points) {
        // The halving keeps even indexes, the first one included: 4 points keep 0 and 2, 5 keep 0,
        // 2 and 4.
        const std::size_t kept = (curve.times.size() + 1) / 2;
        for (std::size_t k = 0; k < kept; ++k) {
            curve.times[k] = curve.times[2 * k];
            std::copy_n(&curve.mv[2 * k * cells], cells, &curve.mv[k * cells]);
        }
        curve.times.resize(kept);
        curve.mv.resize(kept * cells);
        curve_stride_ *= 2;
    }
    curve.times.push_back(t);
    curve.mv.insert(curve.mv.end(), mv, mv + cells);
    curve_skip_ = curve_stride_ - 1;
    last_sampled_ = true;
}

void DischargeFinder::close(DischargeEnd why, std::optional<std::int64_t> next_t) {
    Discharge& d = *open_;
    d.ended_by = why;
    while (!d.clock_steps.empty() && d.clock_steps.back().at > d.end) d.clock_steps.pop_back();
    // Half a record interval at each edge: the step to the record outside,
    // no longer than the discharge's own step.
    d.start_edge_s = least_positive(d.start_edge_s, first_step_) / 2;
    std::int64_t after = 0;
    // The record after counts only if it is within gap_s; otherwise the last step alone sets the
    // end edge.
    if (next_t && *next_t > d.end && *next_t - d.end <= options_.gap_s) after = *next_t - d.end;
    d.end_edge_s = least_positive(after, last_step_) / 2;
    d.ah += amp_hours(first_current_a_, d.start_edge_s) + amp_hours(last_current_a_, d.end_edge_s);
    // Only the start edge: the end voltage was reached inside the discharge.
    if (d.end_v_at) d.ah_to_end_v += amp_hours(first_current_a_, d.start_edge_s);
    if (estimator_) predict(d);
    if (d.curve && !last_sampled_) {
        // The curve ends where the discharge does.
        d.curve->times.push_back(d.end);
        // Each cell's last reading, 0 for one that never answered.
        for (const DischargeCell& c : d.cells) d.curve->mv.push_back(c.end_mv);
    }
    pending_.clear();
    float_v_.reset();
    previous_end_ = d.end;
    done_.push_back(std::move(d));
    open_.reset();
    if (!done_.back().curve) return;
    with_curves_.push_back(done_.size() - 1);
    // With curves_kept at 0 every curve is kept; otherwise the oldest curve goes first, the
    // discharge itself stays.
    if (options_.curves_kept > 0 && with_curves_.size() > options_.curves_kept) {
        done_[with_curves_.front()].curve.reset();
        with_curves_.pop_front();
    }
}

std::vector<Discharge> DischargeFinder::finish() {
    if (open_) {
        // Held records mean the group had already left the level before the history ended.
        if (pending_.empty()) {
            close(DischargeEnd::history_end, std::nullopt);
        } else {
            close(DischargeEnd::level, pending_.front().t);
        }
    }
    return std::move(done_);
}

}  // namespace balancer_history
