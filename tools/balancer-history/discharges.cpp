#include "discharges.h"

#include <algorithm>

#include "balancer/record_view.h"

namespace balancer_history {
namespace {

// Records above the level held while a discharge may go on: beyond this
// (records come far faster than the gap) the discharge is taken as ended.
constexpr std::size_t kMostPending = 1024;

}  // namespace

std::vector<int> Discharge::cutoff_order() const {
    std::vector<int> order;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].cutoff_at) order.push_back(static_cast<int>(i));
    }
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return *cells[static_cast<std::size_t>(a)].cutoff_at <
               *cells[static_cast<std::size_t>(b)].cutoff_at;
    });
    return order;
}

std::optional<float> Discharge::drop_v(int position) const {
    const DischargeCell& c = cells[static_cast<std::size_t>(position)];
    if (c.start_mv == 0 || c.lowest_mv == 0) return std::nullopt;
    return record_view::volts_from_millivolts(c.start_mv) -
           record_view::volts_from_millivolts(c.lowest_mv);
}

std::vector<int> Discharge::drop_order() const {
    std::vector<int> order;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (drop_v(static_cast<int>(i))) order.push_back(static_cast<int>(i));
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return *drop_v(a) > *drop_v(b); });
    return order;
}

DischargeFinder::DischargeFinder(const DischargeOptions& options)
    : options_(options),
      cells_(std::clamp(options.cell_limit, 0, kMaxCells)),
      previous_mv_(static_cast<std::size_t>(cells_)) {}

void DischargeFinder::add(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t) {
    const bool in = record_view::group_voltage_volts(record) <= options_.discharge_v;
    if (open_) {
        if (t - last_in_ > options_.gap_s) {
            close();
        } else if (in) {
            for (const Pending& p : pending_) extend(p.record, p.t);
            pending_.clear();
            extend(record, t);
        } else if (pending_.size() < kMostPending) {
            pending_.push_back({record, t});
        } else {
            close();
        }
    }
    if (!open_ && in) start(record, t);
    std::copy(record.cell_voltage, record.cell_voltage + cells_, previous_mv_.begin());
    previous_t_ = t;
}

void DischargeFinder::start(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t) {
    open_.emplace();
    Discharge& d = *open_;
    d.start = t;
    d.lowest_group_v = record_view::group_voltage_volts(record);
    d.lowest_group_at = t;
    d.cells.resize(static_cast<std::size_t>(cells_));
    // The resting voltage just before the load, if the record before is close.
    if (previous_t_ && t >= *previous_t_ && t - *previous_t_ <= options_.gap_s) {
        for (int i = 0; i < cells_; ++i) {
            d.cells[static_cast<std::size_t>(i)].start_mv = previous_mv_[static_cast<std::size_t>(i)];
        }
    }
    if (options_.curve_points > 0) {
        d.curve = std::make_shared<DischargeCurve>();
        d.curve->cells = cells_;
        curve_stride_ = 1;
        curve_skip_ = 0;
    }
    last_t_ = t;
    last_current_a_ = record_view::current_amps(record);
    extend(record, t);
}

void DischargeFinder::extend(const OrvexBatteryBalancer160_Data_t& record, std::int64_t t) {
    Discharge& d = *open_;
    ++d.records;
    d.end = t;
    last_in_ = t;
    const float current = record_view::current_amps(record);
    if (t > last_t_) {
        d.ah += (double{last_current_a_} + current) / 2.0 * static_cast<double>(t - last_t_) / 3600.0;
    }
    last_t_ = std::max(last_t_, t);
    last_current_a_ = current;
    const float group = record_view::group_voltage_volts(record);
    if (group < d.lowest_group_v) {
        d.lowest_group_v = group;
        d.lowest_group_at = t;
    }
    for (int i = 0; i < cells_; ++i) {
        const std::uint16_t mv = record.cell_voltage[i];
        if (mv == 0) continue;
        DischargeCell& c = d.cells[static_cast<std::size_t>(i)];
        if (c.start_mv == 0) c.start_mv = mv;
        if (c.lowest_mv == 0 || mv < c.lowest_mv) {
            c.lowest_mv = mv;
            c.lowest_at = t;
        }
        c.end_mv = mv;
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
    last_sampled_ = false;
    if (curve_skip_ > 0) {
        --curve_skip_;
        return;
    }
    const auto cells = static_cast<std::size_t>(cells_);
    if (curve.times.size() >= options_.curve_points) {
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

void DischargeFinder::close() {
    Discharge& d = *open_;
    if (d.curve && !last_sampled_) {
        // The curve ends where the discharge does.
        d.curve->times.push_back(d.end);
        for (const DischargeCell& c : d.cells) d.curve->mv.push_back(c.end_mv);
    }
    pending_.clear();
    done_.push_back(std::move(d));
    open_.reset();
    if (!done_.back().curve) return;
    with_curves_.push_back(done_.size() - 1);
    if (options_.curves_kept > 0 && with_curves_.size() > options_.curves_kept) {
        done_[with_curves_.front()].curve.reset();
        with_curves_.pop_front();
    }
}

std::vector<Discharge> DischargeFinder::finish() {
    if (open_) close();
    return std::move(done_);
}

}  // namespace balancer_history
