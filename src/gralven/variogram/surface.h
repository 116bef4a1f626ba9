// Variogram maps: every pair of a sample set binned once into a fixed grid of
// direction cells times lag classes, from which a cone variogram in any
// direction is read without visiting the pairs again, and the map of cone
// variograms and fitted ranges over the half circle of a plane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/variogram/empirical.h"
#include "gralven/variogram/fit.h"
#include "gralven/variogram/model.h"

namespace gralven::variogram {

// Direction cells: 20 dip bands (0 to 90 degrees down) times 80 azimuth
// sectors, 4.5 degrees each.
inline constexpr std::size_t kDipBands = 20;
inline constexpr std::size_t kAzimuthSectors = 80;
inline constexpr std::size_t kDirectionCells = kDipBands * kAzimuthSectors;
inline constexpr double kDirectionStep = 4.5;

// Most lag classes a histogram holds: each class costs 1600 cells of 80 bytes
// in the result and in each of the 16 partial copies.
inline constexpr std::uint64_t kMaxHistogramLags = 1024;
// Most directions a plane map reads; the direction cells are 4.5 degrees wide,
// so finer steps only repeat the same cones.
inline constexpr std::uint64_t kMaxAngleSteps = 3600;

// Per lag class of one cone: γ (0 for an empty class, NaN where the
// correlogram is undefined) and the pair count.
struct ConeCurve {
  std::vector<double> gammas;
  std::vector<std::uint64_t> counts;
};

struct PairHistogram {
  // Cell (b·80 + s)·n_lags + k for dip band b, azimuth sector s, lag class k.
  std::vector<LagSums> sums;
  std::vector<std::uint64_t> counts;
  // Unit centre direction of direction cell b·80 + s.
  std::vector<core::Point3> directions;
  std::uint64_t n_lags = 1;
  double lag_width = 0.0;

  // Every pair no longer than lags.max_lag, oriented downward; tail is the
  // earlier point in input order. Refuses non-finite locations or values.
  [[nodiscard]] static VarioResult<PairHistogram> build(std::span<const core::Point3> locations,
                                                        std::span<const double> values, const Lags& lags);

  // The two-sided cone of whole direction cells whose centre lies within
  // acos(cos_tolerance) of `direction` (a unit vector); -1 takes every cell.
  ConeCurve cone(const core::Point3& direction, Estimator estimator, double cos_tolerance, double variance,
                 double divisor) const;

  // (k + 0.5)·lag_width for every lag class.
  std::vector<double> lag_centers() const;
};

// The classes with pairs and a defined γ, when at least 3 of them hold at
// least 30 pairs together; no covariances.
std::optional<Experimental> populated(std::span<const double> lags, const ConeCurve& curve);

struct MapParams {
  Model model;
  Lags lags;
  double tolerance = 22.5;  // cone half-angle, degrees
  std::uint64_t angle_steps = 36;
  Weighting weighting = Weighting::Count;
  Estimator estimator = Estimator::Matheron;
};

struct PlaneMap {
  std::vector<double> lags;    // lag centres
  std::vector<double> angles;  // radians from u toward v, over [0, π)
  std::vector<double> gammas;  // angle-major: angle k, lag class l at k·n_lags + l
  std::vector<std::uint64_t> counts;
  std::vector<std::optional<double>> ranges;  // absent: too sparse or the fit failed
};

// One cone variogram and one fitted range every π/angle_steps radians of the
// plane spanned by u and v (neither need be unit nor orthogonal).
[[nodiscard]] VarioResult<PlaneMap> plane_map(std::span<const core::Point3> locations,
                                              std::span<const double> values, const core::Point3& u,
                                              const core::Point3& v, const MapParams& params);

// (azimuth in [0, 360), dip positive down) of a vector, degrees; (0, 0) for
// the zero vector.
std::pair<double, double> azimuth_dip(const core::Point3& vector);

}  // namespace gralven::variogram
