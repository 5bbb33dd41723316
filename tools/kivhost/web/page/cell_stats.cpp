/*
 * Makes one pass over the cells with a current reading, keeping the count, sum, minimum and
 * maximum, and every cell tied at each extreme.
 */
#include "web/page/cell_stats.h"

namespace kivhost {

CellStats cell_stats(const DeviceState& s) {
    CellStats st;
    if (!s.has_record) return st;
    double sum = 0.0;
    for (std::size_t i = 0; i < s.cells.size(); ++i) {
        const CellState& c = s.cells[i];
        // Cells without a current reading are left out of every figure.
        if (!c.live.reading_now()) continue;
        const int n = static_cast<int>(i) + 1;
        // The first counted cell sets both extremes. With 3.30, 3.28 and 3.28 V the lowest list
        // ends as [2, 3].
        if (st.count == 0 || c.volts < st.min_volts) {
            st.min_volts = c.volts;
            st.lowest_cells.clear();
        }
        if (c.volts == st.min_volts) st.lowest_cells.push_back(n);
        if (st.count == 0 || c.volts > st.max_volts) {
            st.max_volts = c.volts;
            st.highest_cells.clear();
        }
        if (c.volts == st.max_volts) st.highest_cells.push_back(n);
        sum += c.volts;
        ++st.count;
    }
    // With no counted cell the mean stays 0.
    if (st.count > 0) st.mean_volts = sum / st.count;
    return st;
}

}  // namespace kivhost
