// Row-by-row checks of raw drillhole tables. Nothing is sorted, dropped or
// changed: every result holds one flag (or suggestion) per input row, in
// input row order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gralven::drillholes::checks {

using IdColumn = std::span<const std::optional<std::string>>;
using NumberColumn = std::span<const std::optional<double>>;
using TextColumn = std::span<const std::optional<std::string>>;

// One check over a table: its name and one flag per row.
struct CheckResult {
  std::string name;
  std::vector<bool> flags;
  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// The default depth tolerance of gaps, overlaps and depths past the hole's
// length; compositing lets intervals overlap by as much, so that what these
// checks pass composites.
inline constexpr double kDepthTolerance = 1e-6;

// Hole id -> hole length.
using DepthMap = std::unordered_map<std::string, double>;

// Some sentinel s has |x - s| <= 1e-6 * max(|s|, 1); never for NaN.
bool is_sentinel(std::span<const double> sentinels, double x);
// A decimal literal between Unicode white space; only finite values count.
std::optional<double> parse_number(std::string_view text);
// The number after a leading "<" ("<0.01" gives 0.01), or none.
std::optional<double> detection_limit(std::string_view text);
// Present, not blank, and not a number.
std::vector<bool> text_values(TextColumn values);
// More than half of the present, non-blank texts are numbers.
bool numeric_looking(TextColumn values);
// Some column holds a present sentinel at the row.
std::vector<bool> sentinel_rows(std::span<const NumberColumn> columns, std::size_t rows,
                                std::span<const double> sentinels);
// The id is present and equals no id of `others`.
std::vector<bool> absent(IdColumn ids, IdColumn others);
// For ids matching no collar exactly, the collar id they match after
// trimming and lower-casing, when exactly one collar id does.
std::vector<std::optional<std::string>> id_mismatch(IdColumn ids, IdColumn collar_ids);

// "duplicate", "missing", then "out_of_range" when `length` is given.
std::vector<CheckResult> check_collars(IdColumn ids, NumberColumn x, NumberColumn y,
                                       NumberColumn z, std::optional<NumberColumn> length,
                                       std::span<const double> sentinels);
// "duplicate", "missing", "out_of_range", "deviation", "dip_sign", then
// "past_depth" when `max_depth` is given. Dips are degrees below horizontal.
std::vector<CheckResult> check_survey(IdColumn holes, NumberColumn depth, NumberColumn azimuth,
                                      NumberColumn dip, double max_deviation, double tolerance,
                                      const DepthMap* max_depth,
                                      std::span<const double> sentinels);
// "missing", "inverted", "out_of_range", "gap", "overlap", then
// "past_depth" when `max_depth` is given.
std::vector<CheckResult> check_intervals(IdColumn holes, NumberColumn from, NumberColumn to,
                                         double tolerance, const DepthMap* max_depth,
                                         std::span<const double> sentinels);

}  // namespace gralven::drillholes::checks
