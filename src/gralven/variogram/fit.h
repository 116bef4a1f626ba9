// Deterministic weighted least-squares fitting of variogram models and linear
// models of coregionalisation to experimental variograms. Every loop order and
// comparison is fixed, so equal inputs give bit-identical models.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/variogram/aniso.h"
#include "gralven/variogram/composite.h"
#include "gralven/variogram/coreg.h"
#include "gralven/variogram/model.h"

namespace gralven::variogram {

// One experimental variogram: parallel lists of lag distances, semivariances
// and pair counts. `covariances` is carried along but never read by fits.
struct Experimental {
  std::vector<double> lags;
  std::vector<double> gammas;
  std::vector<std::uint64_t> counts;
  std::optional<std::vector<double>> covariances;
};

// The least-squares weight of a lag.
enum class Weighting : std::uint8_t { Uniform, Count, CountGamma, CountDistance };

// (low, high); absent means free, (v, v) fixed.
using Bound = std::pair<double, double>;
using OptBound = std::optional<Bound>;

struct StructureSpec {
  Model model;
  OptBound sill;
  OptBound range;
};

struct NestedSpec {
  OptBound nugget;
  std::vector<StructureSpec> structures;  // one to three, shortest range first
};

struct AnisotropySpec {
  std::array<OptBound, 3> rotation;  // azimuth, dip, rake in degrees
  std::array<OptBound, 2> ratios;    // semi/major, minor/major
};

// Directions (azimuth, dip in degrees) of the experimental variograms of each
// entry, with the limits of the anisotropy they determine.
struct DirectionSpec {
  std::vector<std::pair<double, double>> directions;
  AnisotropySpec anisotropy;
};

struct FitResult {
  Variogram model;
  double wsse = 0.0;
};

struct CoregFit {
  Coregionalization model;
  double wsse = 0.0;
};

// Sill bounds (nugget first) and range bounds of a request, all explicit.
struct ParameterBounds {
  std::vector<Bound> sills;
  std::vector<Bound> ranges;
};

// Entry [i][j], i <= j: the direct (i = j) or cross variograms of variables i
// and j, one per direction; absent cross entries are left to the PSD
// constraint. The lower triangle is never read.
using ExperimentalMatrix = std::vector<std::vector<std::optional<std::vector<Experimental>>>>;

// Weighted sum of squared differences between experimental and model γ (the
// model's anisotropy ignored); `distances` is read by CountDistance only and
// must be at least as long as the lags.
double wsse_at(const Variogram& variogram, const Experimental& experimental,
               std::span<const double> distances, Weighting weighting);

VarioResult<ParameterBounds> parameters(const NestedSpec& request);

// Solves the n x n system whose augmented rows are `rows` (n coefficients,
// then the right-hand side), reordering and overwriting them. Absent when
// singular (a pivot within 1e-12 of the largest coefficient).
std::optional<std::vector<double>> gauss(std::vector<std::vector<double>>& rows, std::size_t n);

// Box-constrained weighted least squares by enumeration of active sets.
std::vector<double> bounded_lsq(const std::vector<std::vector<double>>& rows, std::span<const double> y,
                                std::span<const double> w, std::span<const Bound> bounds);

// Range candidates of one structure: sixteen logarithmically spaced values
// from max(low, hmin/2) to min(high, 1.5·hmax), or one when they meet.
std::vector<double> grid(double low, double high, double hmin, double hmax);

// A nugget plus one structure of the given shape.
VarioResult<FitResult> fit(const Experimental& experimental, const Model& model, Weighting weighting);

// A nugget plus one to three nested structures, each parameter free, fixed or
// bounded.
VarioResult<FitResult> fit_nested(const Experimental& experimental, const NestedSpec& request,
                                  Weighting weighting);

// Intercept of the pair-weighted line through the first `nlags` lags.
VarioResult<double> extrapolated_nugget(const Experimental& experimental, std::size_t nlags);

// Bounds of θ = (azimuth, dip, rake, ratio1, ratio2, range1, ...).
VarioResult<std::vector<OptBound>> limits(std::span<const std::pair<double, double>> directions,
                                          const AnisotropySpec& limits, const NestedSpec& request,
                                          double hmax);

// For each unit vector, the factor that turns a lag along it into a
// major-axis distance under the angles and ratios of θ.
std::vector<double> stretch(std::span<const double> theta, std::span<const Point> units);

// The anisotropy of θ with free angles in canonical form.
VarioResult<Anisotropy> canonical(std::span<const double> theta, std::span<const OptBound> angle_bounds,
                                  const std::array<OptBound, 2>& ratio_limits);

// One nested model with one anisotropy fitted to variograms along several
// directions.
VarioResult<FitResult> fit_directional(std::span<const Experimental> experimentals,
                                       std::span<const std::pair<double, double>> directions,
                                       const NestedSpec& request, const AnisotropySpec& limits,
                                       Weighting weighting);

// Nearest positive semi-definite matrix (eigenvalues clipped at 0), exactly
// symmetric.
Matrix psd(const Matrix& a);

// A linear model of coregionalisation: shared ranges (and anisotropy with
// directions), PSD nugget and sill matrices.
VarioResult<CoregFit> fit_coregionalization(const ExperimentalMatrix& experimentals,
                                            const std::optional<DirectionSpec>& directions,
                                            const NestedSpec& request, Weighting weighting);

// The intrinsic model: one fitted shape scaled by a PSD covariance matrix.
VarioResult<CoregFit> fit_intrinsic(const ExperimentalMatrix& experimentals,
                                    const std::optional<DirectionSpec>& directions, const NestedSpec& request,
                                    Weighting weighting);

}  // namespace gralven::variogram
