// Variogram volumes: the experimental variogram over a cube of lag vectors and
// the principal axes of continuity read from cone variograms in near-uniform
// directions over the lower half-sphere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/variogram/composite.h"
#include "gralven/variogram/empirical.h"
#include "gralven/variogram/fit.h"
#include "gralven/variogram/model.h"

namespace gralven::variogram {

inline constexpr std::uint64_t kMinVolumeDirections = 9;
// Each direction reads a full cone of the histogram; more than this only
// repeats the 4.5-degree direction cells.
inline constexpr std::uint64_t kMaxVolumeDirections = 20000;
// Cube cells per side of the origin: bounds the (2n + 1)³ cells of each of the
// 8 partial cubes.
inline constexpr std::uint64_t kMaxCubeLags = 25;

struct VolumeParams {
  Model model;
  Lags lags;  // max_lag: half-extent of the cube; lag_width: its cell side
  double tolerance = 20.0;  // cone half-angle, degrees
  std::uint64_t directions = 200;
  Weighting weighting = Weighting::Count;
  Estimator estimator = Estimator::Matheron;
};

struct Volume {
  // (k − n)·lag_width for k = 0 … 2n.
  std::vector<double> axis;
  // Cell (ix·(2n + 1) + iy)·(2n + 1) + iz: offsets (ix − n, iy − n, iz − n) in
  // cells. NaN where the estimator gives no value.
  std::vector<double> gammas;
  std::vector<std::uint64_t> counts;
  std::vector<std::pair<double, double>> direction_angles;  // (azimuth, dip) per direction read
  std::vector<std::optional<double>> ranges;                 // per direction, on the pooled scale
  double azimuth = 0.0, dip = 0.0, rake = 0.0;
  double major = 0.0, semi = 0.0, minor = 0.0;
};

struct PrincipalAxes {
  double azimuth = 0.0, dip = 0.0, rake = 0.0;
  double major = 0.0, semi = 0.0, minor = 0.0;
};

[[nodiscard]] VarioResult<Volume> variogram_volume(std::span<const core::Point3> locations,
                                                   std::span<const double> values, const VolumeParams& params);

// `count` unit vectors spread over the lower half-sphere (z < 0).
std::vector<core::Point3> fibonacci_directions(std::uint64_t count);

// The centred ellipsoid through range × direction (least squares), its axes
// ordered major, semi, minor; the major axis points down, rake in [0, 180).
[[nodiscard]] VarioResult<PrincipalAxes> principal_axes(std::span<const core::Point3> directions,
                                                        std::span<const std::optional<double>> ranges);

// One structure fitted to an experimental variogram; nothing to fit, or a
// failed fit, is "too few pairs to fit a structure".
[[nodiscard]] VarioResult<Variogram> fit_model(const std::optional<Experimental>& experimental,
                                               const VolumeParams& params);

}  // namespace gralven::variogram
