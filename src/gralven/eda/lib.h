// The EDA engine: input checks, weighted summary statistics, correlation,
// grade-tonnage curves and swath profiles over plain vectors of f64.
//
// NaN marks a missing value throughout; weights are optional (none means
// every value weighs 1). Every sum runs in row order from zero, so results
// are fixed by the input alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gralven/eda/error.h"

namespace gralven::eda {

using Values = std::span<const double>;
using OptValues = std::optional<std::span<const double>>;

// Rows of a grouped result: a present code indexes the group names that come
// with the rows; an absent code marks the row over all values ("all").
template <class T>
using GroupRows = std::vector<std::pair<std::optional<std::uint32_t>, T>>;

// --- input checks ---------------------------------------------------------

// `n` values, none infinite; with weights, `n` of them, each finite and >= 0.
[[nodiscard]] EdaResult<void> check(std::size_t n, Values values, OptValues weights);

struct Valid {
  std::vector<double> values;
  std::vector<double> weights;
};
// The non-NaN values in row order with their weights (1 without weights);
// fails unless some are left and their weights sum above 0.
[[nodiscard]] EdaResult<Valid> valid(Values values, OptValues weights);

// "P" and 100·p with four decimals, trailing zeros and point dropped: "P10",
// "P97.5", "P0".
std::string quantile_name(double p);

// --- summary statistics ------------------------------------------------------

struct Summary {
  std::uint64_t n = 0;  // values that count: not NaN, zero weights included
  double mean = 0;
  double variance = 0;  // population form: divisor the sum of the weights
  double std = 0;
  double cv = 0;  // std / mean, unguarded
  double min = 0;
  double max = 0;
  double weight = 0;  // sum of the weights of the values that count
  std::vector<double> quantiles;
};

// Weighted mean and population variance, sums in row order; (values, weights)
// as `valid` returns them.
std::pair<double, double> weighted_mean_variance(Values values, Values weights);

// Weighted quantiles at mid-point cumulative weights, interpolated linearly
// between neighbouring values; zero-weight values play no part. The weights
// must have a positive sum (the callers pass the output of `valid`).
[[nodiscard]] EdaResult<std::vector<double>> quantiles_of(Values values, Values weights,
                                                          Values probabilities);

[[nodiscard]] EdaResult<Summary> describe(Values values, OptValues weights, Values probabilities);

// One summary per code holding a non-NaN value, in ascending code order, then
// the summary of all values under an absent code.
[[nodiscard]] EdaResult<GroupRows<Summary>> describe_by(Values values,
                                                        std::span<const std::uint32_t> codes,
                                                        OptValues weights,
                                                        Values probabilities);

// --- correlation ----------------------------------------------------------------

enum class Method : std::uint8_t { pearson, spearman, covariance };

// Weighted mid-ranks: tied values (equal under ==) share the mean position of
// their run of cumulative weight. `values` hold no NaN.
std::vector<double> ranks(Values values, Values weights);

// The d by d row-major matrix of pairwise statistics, each pair over the rows
// where both variables are present; NaN where a pair has no result.
[[nodiscard]] EdaResult<std::vector<double>> correlation(std::span<const std::vector<double>> variables,
                                                         OptValues weights, Method method);

// --- grade-tonnage curves ------------------------------------------------------------

struct Tonnage {
  double cutoff = 0;
  double tonnage = 0;     // tonnes at or above the cutoff (a count without tonnes)
  double mean_grade = 0;  // metal / tonnage, NaN when the tonnage is 0
  double metal = 0;
};
using Curve = std::vector<Tonnage>;

// Checks values, weights, density and cutoffs and gives the tonnes of every
// value (weights × density, or whichever is given), none when neither is.
[[nodiscard]] EdaResult<std::optional<std::vector<double>>> tonnes(Values values, OptValues weights,
                                                                   OptValues density,
                                                                   Values cutoffs);

// Accumulates the curves in one pass: one per code met, in ascending code
// order, then the curve of all values under an absent code. Inputs checked.
GroupRows<Curve> curves(Values values, std::optional<std::span<const std::uint32_t>> codes,
                        OptValues tonnes, Values cutoffs);

[[nodiscard]] EdaResult<Curve> grade_tonnage(Values values, OptValues weights, OptValues density,
                                             Values cutoffs);
[[nodiscard]] EdaResult<GroupRows<Curve>> grade_tonnage_by(Values values,
                                                           std::span<const std::uint32_t> codes,
                                                           OptValues weights, OptValues density,
                                                           Values cutoffs);

// --- swath profiles ------------------------------------------------------------------

struct SwathDirection {
  enum Kind : std::uint8_t { Azimuth, Axis };
  Kind kind = Azimuth;
  double azimuth = 0;     // degrees clockwise from north
  std::uint32_t axis = 0;  // 0 x, 1 y, 2 z

  static SwathDirection of_azimuth(double a) { return {Azimuth, a, 0}; }
  static SwathDirection of_axis(std::uint32_t i) { return {Axis, 0, i}; }
};

// One entry per non-empty bin, in ascending bin index.
struct Profile {
  std::vector<double> center;
  std::vector<double> mean;
  std::vector<std::uint64_t> n;
  std::vector<double> tonnage;  // swaths only
  std::vector<double> metal;    // swaths only
};

struct BinSums {
  double weight = 0;
  double weighted_value = 0;
  std::uint64_t count = 0;
};
// Bins in ascending index with their sums.
using Bins = std::vector<std::pair<std::int64_t, BinSums>>;

// centre (k + 0.5)·width, weighted mean and count of every bin.
Profile profile(const Bins& bins, double width);

// Slices of `width` anchored at projection 0 across `direction`; each value
// stands for weight × density tonnes.
[[nodiscard]] EdaResult<Profile> swath(std::span<const std::array<double, 3>> coords, Values values,
                                       OptValues weights, double width, OptValues density,
                                       SwathDirection direction);

}  // namespace gralven::eda
