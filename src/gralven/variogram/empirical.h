// Experimental variograms from samples: the shared records, the lag binning
// and the nine per-lag sums, the pair sweeps over points and block-model
// grids, direct and cross variograms, downhole and local-frame variograms and
// the degree of dissemination.
//
// Every sweep splits its pairs into 64 fixed tasks whose partial sums are
// added in task order, so results do not depend on the number of threads.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/variogram/fit.h"
#include "gralven/variogram/model.h"

namespace gralven::variogram {

// `Experimental` (lags, gammas, counts, optional covariances) is the record of
// fit.h: every experimental variogram here returns it.

enum class Estimator : std::uint8_t {
  Matheron,
  CressieHawkins,
  Covariance,
  Correlogram,
  PairwiseRelative,
  Madogram,
};

// Correlogram and pairwise-relative: standardising leaves them unchanged.
constexpr bool scale_free(Estimator e) {
  return e == Estimator::Correlogram || e == Estimator::PairwiseRelative;
}

// One direction of a directional variogram, in degrees.
struct Direction {
  Direction() = default;
  Direction(double azimuth_, double dip_, double tolerance_, std::optional<double> bandwidth_ = std::nullopt)
      : azimuth(azimuth_), dip(dip_), tolerance(tolerance_), bandwidth(bandwidth_) {}

  double azimuth = 0.0;
  double dip = 0.0;
  double tolerance = 0.0;  // half-angle of the cone
  std::optional<double> bandwidth;  // largest offset from the direction line
};

// A direction prepared once per call: its unit vector (x east, y north, z up)
// and the cosine of its tolerance.
struct DirectionCone {
  Direction direction;
  core::Point3 unit{};
  double cos_tolerance = 1.0;

  static DirectionCone make(const Direction& d);
};

// A cone half-angle that selects pairs as asked: from 0 to 90 degrees, else
// "invalid parameters: tolerance must be between 0 and 90 degrees, got {}".
VarioResult<void> check_tolerance(double tolerance);

struct Lags {
  double max_lag = 0.0;
  double lag_width = 0.0;
};

// max(1, ceil(max_lag / lag_width)), saturating.
std::uint64_t lag_count(const Lags& lags);

// Where the samples sit; sample i carries value i. Both forms borrow.
struct Support {
  struct Points {
    std::span<const core::Point3> points;
  };
  // Cells strictly increasing, each below geometry.cells(): every cell of a
  // regular model, the cells holding a block of a masked one.
  struct Grid {
    const core::Geometry* geometry = nullptr;
    std::span<const std::uint64_t> cells;
  };
  std::variant<Points, Grid> value;

  static Support points(std::span<const core::Point3> p) { return {Points{p}}; }
  static Support grid(const core::Geometry& g, std::span<const std::uint64_t> cells) {
    return {Grid{&g, cells}};
  }
  std::size_t size() const;
};

// Per lag bin: [0] Σ(a−b)², [1] Σ√|a−b|, [2] Σa, [3] Σb, [4] Σab, [5] Σa²,
// [6] Σb², [7] Σ4(a−b)²/(a+b)² over a+b > 0, [8] Σ|a−b| (a tail, b head).
using LagSums = std::array<double, 9>;

// The direct-variogram terms of one pair, tail value a, head value b.
LagSums direct_term(double a, double b);

inline void add(LagSums& target, const LagSums& source) {
  for (std::size_t k = 0; k < 9; ++k) target[k] += source[k];
}

// Per-bin sums and pair counts.
struct Slots {
  std::vector<LagSums> sums;
  std::vector<std::uint64_t> counts;
};

// Bin index and orientation sign of a counted pair.
struct Classified {
  std::uint64_t bin = 0;
  double sign = 0.0;
};

// The shared argument checks of every experimental variogram.
[[nodiscard]] VarioResult<void> check(const Support& support, std::span<const double> values,
                                      const Lags& lags);

// Lag bin of a pair with separation s (head − tail) and length d, or nothing
// when it is not counted. Without a cone the sign is 0.
std::optional<Classified> classify(const core::Point3& s, double d, const Lags& lags,
                                   std::uint64_t nlags, const DirectionCone* cone, bool one_sided);

// In list order; NaN for no values.
double mean(std::span<const double> values);
// Population variance; NaN for no values.
double variance(std::span<const double> values);

struct Scale {
  double variance = 0.0;  // σ² of the values
  double divisor = 1.0;   // standardisation divisor
};
[[nodiscard]] VarioResult<Scale> scale(std::span<const double> values, Estimator estimator,
                                       bool standardize);

// (γ, covariance) of one bin, both divided by the divisor, or nothing for an
// empty bin or an undefined correlation.
std::optional<std::pair<double, double>> finalize(const LagSums& sums, std::uint64_t count,
                                                  Estimator estimator, double variance, double divisor);

// The record of the bins that finalize keeps, lags at the bin centres.
Experimental collect(const Lags& lags, std::span<const LagSums> sums, std::span<const std::uint64_t> counts,
                     double variance, double divisor, Estimator estimator);

// At most the work of a direct or cross variogram over `support`, in
// nanoseconds of one core, as the pair loops size their sharing by it (every
// pair compared); infinite for a grid, whose work is not known beforehand.
double experimental_work_ns(const Support& support);

// The direct variogram of one variable.
[[nodiscard]] VarioResult<Experimental> experimental(const Support& support, std::span<const double> values,
                                                     const Lags& lags, Estimator estimator,
                                                     const std::optional<Direction>& direction,
                                                     bool standardize);

// The cross-variogram of two co-located variables (no other_locations), or the
// cross-covariance of a second variable sampled at other_locations.
[[nodiscard]] VarioResult<Experimental> cross_experimental(
    const Support& support, std::span<const double> values,
    std::optional<std::span<const core::Point3>> other_locations, std::span<const double> other_values,
    const Lags& lags, Estimator estimator, const std::optional<Direction>& direction, bool standardize);

// The separate-location cross-covariance sweep: tails at `points` (values z),
// heads at `other` (values w), one-sided cone. The lag-zero slot (pairs at
// most half a lag apart) is last; the bins before it stop at the last one a
// pair of these points can reach, at most nlags. Arguments are taken as
// checked; fails only when more than kMaxLagBins bins would be needed.
[[nodiscard]] VarioResult<Slots> sweep(std::span<const core::Point3> points, std::span<const double> values,
            std::span<const core::Point3> other, std::span<const double> other_values, const Lags& lags,
            const std::optional<Direction>& direction);

// Entry [i][j] for j >= i: one direct (i = j) or co-located cross variogram
// per direction (one omnidirectional when `directions` is empty).
[[nodiscard]] VarioResult<ExperimentalMatrix> experimental_set(const Support& support,
                                                               std::span<const std::vector<double>> variables,
                                                               const Lags& lags, Estimator estimator,
                                                               std::span<const Direction> directions,
                                                               bool standardize);

// One list of directional variograms per row of values, in row order. On
// failure, the error of the lowest failing row.
[[nodiscard]] VarioResult<std::vector<std::vector<Experimental>>> experimental_realizations(
    const Support& support, std::span<const std::vector<double>> rows, const Lags& lags, Estimator estimator,
    std::span<const Direction> directions, bool standardize);

// Pairs only within a hole, binned around whole multiples of the lag width,
// each lag reported at its pairs' mean distance.
[[nodiscard]] VarioResult<Experimental> downhole(std::span<const core::Point3> points,
                                                 std::span<const double> values,
                                                 std::span<const std::uint32_t> holes, const Lags& lags,
                                                 Estimator estimator, const std::optional<Direction>& direction,
                                                 bool standardize);

// Each separation read in the local frame of its tail: rotations[i] is the
// rotation_matrix of sample i (rows major, semi-major, minor). Azimuth 0
// follows the local major axis, 90 the semi-major axis and dip 90 the minor
// axis, with the signs of world directions: a frame of angles (0, 0, 0)
// reproduces the world variogram.
[[nodiscard]] VarioResult<Experimental> experimental_local(std::span<const core::Point3> points,
                                                           std::span<const Eigen::Matrix3d> rotations,
                                                           std::span<const double> values, const Lags& lags,
                                                           Estimator estimator,
                                                           const std::optional<Direction>& direction,
                                                           bool standardize);

// √π · M(h) / √γ(h) per lag; NaN where γ ≤ 0.
[[nodiscard]] VarioResult<std::vector<double>> dissemination(const Experimental& madogram,
                                                             const Experimental& variogram);

// Most lag bins a sweep allocates (per task); more fail as invalid parameters.
inline constexpr std::uint64_t kMaxLagBins = 65536;

}  // namespace gralven::variogram
