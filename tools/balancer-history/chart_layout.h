#pragma once

// Where everything goes on the chart's page, and its fonts and colours. User
// units: the page is 1000 wide and printed 180 mm wide (A4 less its margins),
// so a 15-unit label prints at about 7.7 pt.

namespace balancer_history::layout {

constexpr double kPageWidth = 1000.0;
constexpr double kPageHeight = 1010.0;
constexpr double kPrintWidthMm = 180.0;
constexpr double kPlotLeft = 95.0;
constexpr double kPlotRight = 970.0;
constexpr double kPlotWidth = kPlotRight - kPlotLeft;

// A panel's vertical extent.
struct Box {
    double top;
    double bottom;
};
constexpr Box kGroupPanel{110.0, 330.0};
constexpr Box kCellPanel{355.0, 575.0};
constexpr double kTimeLabelsY = 597.0;
constexpr double kTimeAxisTitleY = 625.0;
constexpr double kBarsTitleY = 670.0;
constexpr double kBarsSummaryY = 692.0;
constexpr Box kBarPanel{710.0, 940.0};
constexpr double kCellLabelsY = 962.0;
constexpr double kCellAxisTitleY = 990.0;

constexpr double kTickFont = 15.0;
constexpr double kLabelFont = 16.0;
constexpr double kTitleFont = 22.0;

constexpr double kMinPeriodWidth = 2.0;  // a discharge seen in one record stays visible
constexpr double kMinLabelSpacing = 30.0;

constexpr const char* kGroupColour = "#1f4e79";
constexpr const char* kLowestColour = "#c0392b";
constexpr const char* kHighestColour = "#2471a3";
constexpr const char* kBarColour = "#7f9fbf";
constexpr const char* kDischargeColour = "#f5cba7";

}  // namespace balancer_history::layout
