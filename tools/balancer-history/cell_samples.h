#pragma once

// Every cell's readings over a window of time (a day), kept so that their
// median can be taken at the end. Memory is fixed: each cell keeps at most
// `capacity` readings; when a cell's are full, every other one is dropped and
// from then on only every second (fourth, ...) reading is kept, an even
// sample of the window whatever the rate of records.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "balancer/record.h"

namespace balancer_history {

template <typename T>
class CellSamples {
public:
    // A day of 240 cells at a 12.4 s round is about 7,000 readings a cell:
    // all of them are kept.
    static constexpr std::size_t kWholeDay = 8192;

    // Left uninitialised: pages a cell never reaches are never touched.
    explicit CellSamples(std::size_t capacity = kWholeDay)
        : capacity_(capacity & ~std::size_t{1}), values_(new T[capacity_ * kMaxCells]) {}

    void add(int cell, T value) {
        Cell& c = cells_[static_cast<std::size_t>(cell)];
        if (c.skip > 0) {
            --c.skip;
            return;
        }
        T* values = &values_[static_cast<std::size_t>(cell) * capacity_];
        if (c.size == capacity_) {
            for (std::size_t i = 0; i < capacity_ / 2; ++i) values[i] = values[2 * i];
            c.size = capacity_ / 2;
            c.stride *= 2;
        }
        values[c.size++] = value;
        c.skip = c.stride - 1;
    }

    std::size_t size(int cell) const { return cells_[static_cast<std::size_t>(cell)].size; }

    // The median of a cell's readings, each turned into a number by
    // `convert` first (an increasing function, so the order is the same);
    // the mean of the two middle ones when their count is even. Reorders
    // the cell's readings.
    template <typename Convert>
    std::optional<float> median(int cell, Convert convert) {
        const std::size_t n = cells_[static_cast<std::size_t>(cell)].size;
        if (n == 0) return std::nullopt;
        T* values = &values_[static_cast<std::size_t>(cell) * capacity_];
        T* middle = values + n / 2;
        std::nth_element(values, middle, values + n);
        const double upper = convert(*middle);
        if (n % 2 == 1) return static_cast<float>(upper);
        const double lower = convert(*std::max_element(values, middle));
        return static_cast<float>((lower + upper) / 2);
    }

    void clear() { cells_.fill(Cell{}); }

private:
    struct Cell {
        std::size_t size = 0;
        std::uint32_t stride = 1;
        std::uint32_t skip = 0;
    };
    std::size_t capacity_;
    std::unique_ptr<T[]> values_;
    std::array<Cell, kMaxCells> cells_{};
};

}  // namespace balancer_history
