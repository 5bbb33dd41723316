#pragma once

// The figures a health verdict is judged by: each a command-line setting.
// The defaults follow the usual practice for stationary lead-acid batteries
// (ohmic trending and float checks as IEEE 1188 for VRLA and IEEE 450 for
// vented cells describe them, thermal runaway signs as IEEE 1491 describes
// them); docs/battery-health.md gives each one's source. Makers and chemistries
// differ: set them from the maker's data where it gives them.

#include <cstdint>
#include <vector>

namespace balancer_history {

constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kHourSeconds = 3600;

// Attention at about +20 % over the commissioning ohmic value, replacement
// at about +50 %.
constexpr double kDefaultWatchPct = 20.0;
constexpr double kDefaultReplacePct = 50.0;
// This tool's own rule: half a day of readings before a verdict, so that a
// record or two after an outage cannot decide one.
constexpr int kDefaultMinReadings = 6;
constexpr double kDefaultMinHours = 12.0;
// A lead-acid cell's ohmic value rises as it cools: about 1 % a degree
// below 25 degC is a typical figure (the maker's, where given, is better).
constexpr double kDefaultTempCoeffPctPerC = 1.0;
// Beyond this difference between the baseline's and today's temperature the
// correction is itself a guess: the comparison with the baseline is told,
// not judged.
constexpr double kDefaultTempDiffLimitC = 10.0;
// A cell's float voltage outside +-50 mV of the string's calls for a look.
constexpr double kDefaultFloatDevMv = 50.0;
// A cell 5 degC or more above ambient (or its string) is a thermal runaway sign.
constexpr double kDefaultWarmC = 5.0;
// The replacement date's trend looks back this many days.
constexpr int kDefaultTrendDays = 30;
// A fall of more than this in a cell's daily median is a new cell or a
// remade connection, not healing.
constexpr double kReplacedDropPct = 20.0;
// A change of a cell's daily median is a new cell (or two cells exchanged)
// only when it lasts this many days; a rise that comes back sooner is a
// connection remade.
constexpr int kDefaultLastingDays = 3;
// A lead-acid cell's life halves for about each 8 to 10 degC above 25 degC
// (the Arrhenius rule of thumb makers give); the lower figure by default.
constexpr double kDefaultLifeHalvingC = 8.0;
// The reference temperature of every corrected resistance.
constexpr double kReferenceTempC = 25.0;
// The correction to 25 degC holds over a battery room's temperatures; beyond
// them the linear rule would turn a wrong reading into a wrong verdict, so
// a temperature outside is taken as the nearer end.
constexpr double kCorrectionLowestC = 0.0;
constexpr double kCorrectionHighestC = 50.0;
// A cell on float above this is not a reading of a cell: the sensor is wrong
// (a cell in thermal runaway shows its rising float current as well).
constexpr double kHottestFloatCellC = 60.0;
// A cell this far above its string's median cell and ambient, with the float
// current steady, is a sensor's fault: its own heat cannot do it.
constexpr double kSensorFarAboveC = 15.0;
// The float current is rising when the last day's is at least this many
// times the days' before, and at least kFloatCurrentRiseMinA more.
constexpr double kFloatCurrentRiseRatio = 2.0;
constexpr double kFloatCurrentRiseMinA = 0.1;

struct HealthThresholds {
    double watch_pct = kDefaultWatchPct;
    double replace_pct = kDefaultReplacePct;
    int min_readings = kDefaultMinReadings;
    double min_hours = kDefaultMinHours;
    double temp_coeff_pct_per_c = kDefaultTempCoeffPctPerC;  // 0: no correction
    double temp_diff_limit_c = kDefaultTempDiffLimitC;
    double float_dev_mv = kDefaultFloatDevMv;
    double warm_c = kDefaultWarmC;
    int trend_days = kDefaultTrendDays;
    int lasting_days = kDefaultLastingDays;
    double life_halving_c = kDefaultLifeHalvingC;
};

// How many times faster than at 25 degC a lead-acid cell ages at `temp_c`:
// 1 at or below 25 degC (the cold is not counted as a gain).
double ageing_factor(double temp_c, double life_halving_c);

// --replaced CELL@YYYY-MM-DD: the cell's baseline starts on that local day.
struct ReplacedCell {
    int cell = 0;             // from 1
    std::int64_t from = 0;    // local seconds of the day's 00:00
};

// The resistance `r` measured at `temp_c`, as it would read at 25 degC.
double corrected_to_reference(double r, double temp_c, double coeff_pct_per_c);

}  // namespace balancer_history
