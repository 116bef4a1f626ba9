/*
 * Computes a variogram volume: a cube of γ by lag vector, and an ellipsoid of ranges fitted to
 * cone variograms over many directions. In variogram_volume the cube goes straight to the result,
 * while the ellipsoid comes from a separate chain over one pair histogram. An omnidirectional fit
 * sets a γ threshold, the lag where each directional curve crosses it gives a range, and
 * principal_axes turns those ranges into axes and angles. All curves are then stretched onto the
 * major axis and fitted once more, which sets the final size. A step that fails ends the run with
 * its error.
 */
#include "gralven/variogram/volume.h"

#include <Eigen/Dense>
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "gralven/core/rotation.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/variogram/surface.h"
#include "gralven/variogram/surface_internal.h"

namespace gralven::variogram {

namespace {

// Each chunk fills its own copy of the cube, so memory grows with this number. It is fixed so that
// the grouping of the floating-point sums does not depend on the thread count.
constexpr std::size_t kCubeChunks = 8;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Key whose unsigned order is the IEEE total order of the double.
std::uint64_t total_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  // Negative values have all bits flipped, so a larger magnitude sorts lower; the others get the
  // top bit set and sort above them. NaNs get a definite place as well, which keeps the comparison
  // valid for std::stable_sort.
  return (bits >> 63) != 0 ? ~bits : bits | 0x8000000000000000ull;
}

// For n lag cells per side the axis has e = 2n + 1 entries and the other two vectors e³, with z
// varying fastest.
struct Cube {
  std::vector<double> axis;
  std::vector<double> gammas;
  std::vector<std::uint64_t> counts;
};

// Every pair binned by its lag vector, rounded to whole cells, into the cube
// and, tail and head exchanged, into the mirror cell.
Cube lag_grid(std::span<const core::Point3> locations, std::span<const double> values, double width,
              std::uint64_t n, Estimator estimator, double variance, double divisor) {
  const std::size_t e = static_cast<std::size_t>(2 * n + 1);
  const std::size_t cells = e * e * e;
  const auto ni = static_cast<std::int64_t>(n);
  const double limit = static_cast<double>(n);
  struct Partial {
    std::vector<LagSums> sums;
    std::vector<std::uint64_t> counts;
  };
  std::vector<Partial> partials(kCubeChunks);
  for (auto& p : partials) {
    p.sums.assign(cells, LagSums{});
    p.counts.assign(cells, 0);
  }
  // Shifts each component from -n..n to 0..e-1. With n = 2 the cell (-2, 0, 1) is (0·5 + 2)·5 + 3
  // = 13 and its mirror (2, 0, -1) is (4·5 + 2)·5 + 1 = 111; the two always add up to cells - 1.
  auto index = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
    return (static_cast<std::size_t>(x + ni) * e + static_cast<std::size_t>(y + ni)) * e +
           static_cast<std::size_t>(z + ni);
  };
  // Rounding keeps |d/width| below n + 0.5 on every axis, so within this radius.
  const double radius = (limit + 0.5) * width * std::sqrt(3.0);
  detail::for_pair_chunks(locations, radius, kCubeChunks,
                          [&](std::size_t q, std::size_t a, std::span<const std::size_t> heads) {
                            // Only chunk q writes to this copy, so no lock is needed.
                            Partial& part = partials[q];
                            const core::Point3& pa = locations[a];
                            for (std::size_t i : heads) {
                              const double dx = locations[i][0] - pa[0];
                              const double dy = locations[i][1] - pa[1];
                              const double dz = locations[i][2] - pa[2];
                              // Only coincident points are left out. A short pair that rounds to
                              // (0, 0, 0) is kept, and since the centre cell is its own mirror it
                              // is counted there twice.
                              if (dx == 0.0 && dy == 0.0 && dz == 0.0) continue;
                              const double rx = std::round(dx / width), ry = std::round(dy / width),
                                           rz = std::round(dz / width);
                              // Tested as doubles before the casts below, because converting an
                              // out-of-range value to an integer is undefined. The negated form
                              // also drops NaN.
                              if (!(std::abs(rx) <= limit && std::abs(ry) <= limit && std::abs(rz) <= limit)) {
                                continue;
                              }
                              const auto ix = static_cast<std::int64_t>(rx), iy = static_cast<std::int64_t>(ry),
                                         iz = static_cast<std::int64_t>(rz);
                              const std::size_t c = index(ix, iy, iz), m = index(-ix, -iy, -iz);
                              add(part.sums[c], direct_term(values[a], values[i]));
                              ++part.counts[c];
                              add(part.sums[m], direct_term(values[i], values[a]));
                              ++part.counts[m];
                            }
                          });
  Cube cube;
  std::vector<LagSums> sums(cells, LagSums{});
  cube.counts.assign(cells, 0);
  // Adding the copies in chunk order, not in the order they finish, keeps the rounding of the sums
  // repeatable.
  for (const Partial& p : partials) {
    for (std::size_t c = 0; c < cells; ++c) {
      add(sums[c], p.sums[c]);
      cube.counts[c] += p.counts[c];
    }
  }
  cube.gammas.resize(cells);
  for (std::size_t c = 0; c < cells; ++c) {
    const auto r = finalize(sums[c], cube.counts[c], estimator, variance, divisor);
    // A cell for which finalize yields no value is stored as NaN.
    cube.gammas[c] = r ? r->first : kNaN;
  }
  cube.axis.resize(e);
  for (std::size_t k = 0; k < e; ++k) {
    // The index is made signed before ni is subtracted, as an unsigned difference would wrap. For
    // n = 2 and width 10 the axis is -20, -10, 0, 10, 20.
    cube.axis[k] = static_cast<double>(static_cast<std::int64_t>(k) - ni) * width;
  }
  return cube;
}

// Where the variogram, started at (0, min(nugget, threshold)), first reaches
// the threshold, interpolated linearly.
std::optional<double> crossing(const Experimental& e, double nugget, double threshold) {
  double previous_lag = 0.0, previous_gamma = std::min(nugget, threshold);
  for (std::size_t k = 0; k < e.lags.size(); ++k) {
    const double lag = e.lags[k], gamma = e.gammas[k];
    if (gamma >= threshold) {
      // A later class is only reached while the previous γ is below the threshold, so the guard
      // matters for the first class, where the start may equal the threshold and γ. With threshold
      // 0.6, γ = 0.4 at lag 5 and 0.8 at lag 15 give t = 0.5 and a crossing at 10.
      const double t = gamma > previous_gamma ? (threshold - previous_gamma) / (gamma - previous_gamma) : 1.0;
      return previous_lag + (lag - previous_lag) * t;
    }
    previous_lag = lag;
    previous_gamma = gamma;
  }
  return std::nullopt;
}

}  // namespace

// Spreads directions over the lower half sphere only, since the cones are two-sided. Equal steps
// in z give bands of equal area: 4 directions have z = -0.125, -0.375, -0.625 and -0.875. The half
// step keeps |z| below 1, so the square root stays real.
std::vector<core::Point3> fibonacci_directions(std::uint64_t count) {
  std::vector<core::Point3> out(static_cast<std::size_t>(count));
  const double m = static_cast<double>(count);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double z = -(static_cast<double>(i) + 0.5) / m;
    const double r = std::sqrt(1.0 - z * z);
    const double theta = static_cast<double>(i) * 2.399963229728653;
    out[i] = {r * std::cos(theta), r * std::sin(theta), z};
  }
  return out;
}

// Fits a symmetric matrix Q such that r²·dᵀQd = 1 for each direction d with range r, by least
// squares. The eigenvectors of Q are the ellipsoid's axes and 1/√λ their half-lengths. If r = 10
// along x, that row asks for 100·Qxx = 1, so λ = 0.01 and the length is 10.
VarioResult<PrincipalAxes> principal_axes(std::span<const core::Point3> directions,
                                          std::span<const std::optional<double>> ranges) {
  std::vector<std::array<double, 6>> rows;
  const std::size_t n = std::min(directions.size(), ranges.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!ranges[i]) continue;
    const double r = *ranges[i];
    if (!(r > 0.0) || !std::isfinite(r)) continue;
    const auto& d = directions[i];
    const double r2 = r * r;
    // Column order is xx, yy, zz, xy, xz, yz. The mixed terms are doubled because each stands for
    // two equal entries of Q; the quadric below is filled in the same order.
    rows.push_back({d[0] * d[0] * r2, d[1] * d[1] * r2, d[2] * d[2] * r2, 2.0 * d[0] * d[1] * r2,
                    2.0 * d[0] * d[2] * r2, 2.0 * d[1] * d[2] * r2});
  }
  if (rows.size() < kMinVolumeDirections) {
    return std::unexpected(VarioError::insufficient_data(
        "only " + std::to_string(rows.size()) +
        " directions had enough pairs for a range; widen tolerance or max_lag"));
  }
  Eigen::MatrixXd a(static_cast<Eigen::Index>(rows.size()), 6);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (int c = 0; c < 6; ++c) a(static_cast<Eigen::Index>(i), c) = rows[i][static_cast<std::size_t>(c)];
  }
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd sigma = svd.singularValues();
  const Eigen::VectorXd utb = svd.matrixU().transpose() * Eigen::VectorXd::Ones(a.rows());
  Eigen::VectorXd scaled(sigma.size());
  // Pseudo-inverse: a tiny singular value contributes nothing instead of blowing up the solution
  // through the division.
  for (Eigen::Index k = 0; k < sigma.size(); ++k) scaled(k) = sigma(k) < 1e-12 ? 0.0 : utb(k) / sigma(k);
  const Eigen::VectorXd q = svd.matrixV() * scaled;

  Eigen::Matrix3d quadric;
  quadric << q(0), q(3), q(4), q(3), q(1), q(5), q(4), q(5), q(2);
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(quadric);
  const Eigen::Vector3d lambda = eig.eigenvalues();
  const Eigen::Matrix3d vectors = eig.eigenvectors();
  std::array<int, 3> order{0, 1, 2};
  // Ascending eigenvalues mean descending lengths, so order[0] is the major axis and order[2] the
  // minor one.
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return total_key(lambda(x)) < total_key(lambda(y)); });
  // A zero or negative eigenvalue means the surface is open along that axis, and 1/√λ would be
  // infinite or NaN. The smallest one is the one to test.
  if (!(lambda(order[0]) > 0.0)) {
    return std::unexpected(
        VarioError::fitting_failed("the fitted ranges do not bound an ellipsoid; widen tolerance or max_lag"));
  }
  Eigen::Vector3d major = vectors.col(order[0]);
  // The sign of an eigenvector is arbitrary, so the major axis is turned to point downward and has
  // one reported direction.
  if (major.z() > 0.0) major = -major;
  const Eigen::Vector3d semi = vectors.col(order[1]);
  core::Rotation rot = core::angles_from_axes(major, semi);
  // The semi axis is a line without a sign, so rakes half a turn apart describe the same
  // ellipsoid: 200 becomes 20.
  if (rot.rake >= 180.0) rot.rake -= 180.0;
  PrincipalAxes axes;
  axes.azimuth = rot.azimuth;
  axes.dip = rot.dip;
  axes.rake = rot.rake;
  axes.major = 1.0 / std::sqrt(lambda(order[0]));
  axes.semi = 1.0 / std::sqrt(lambda(order[1]));
  axes.minor = 1.0 / std::sqrt(lambda(order[2]));
  return axes;
}

// Success guarantees at least one structure, which lets the callers read structures()[0]
// unchecked. A missing curve, a failed fit and a model without structures all give the same error.
VarioResult<Variogram> fit_model(const std::optional<Experimental>& experimental, const VolumeParams& params) {
  const auto failed = [] { return std::unexpected(VarioError::fitting_failed("too few pairs to fit a structure")); };
  if (!experimental) return failed();
  auto f = fit(*experimental, params.model, params.weighting);
  if (!f || f->model.structures().empty()) return failed();
  return std::move(f->model);
}

namespace {

// Whether the locations span three dimensions beyond rounding: the smallest
// variance of their coordinates along any axis against the largest.
bool spread_in_three_dimensions(std::span<const core::Point3> locations) {
  if (locations.empty()) return false;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const core::Point3& p : locations) mean += Eigen::Vector3d(p[0], p[1], p[2]);
  mean /= static_cast<double>(locations.size());
  Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
  for (const core::Point3& p : locations) {
    const Eigen::Vector3d d = Eigen::Vector3d(p[0], p[1], p[2]) - mean;
    cov += d * d.transpose();
  }
  const Eigen::Vector3d ev = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(cov, Eigen::EigenvaluesOnly).eigenvalues();
  // Eigenvalues come in ascending order. A variance ratio of 1e-18 is a length ratio of 1e-9, so
  // samples spread over 1000 units need about 1e-6 across the plane. The first test rejects
  // coincident points, and NaN fails both.
  return ev(2) > 0.0 && ev(0) > 1e-18 * ev(2);
}

}  // namespace

VarioResult<Volume> variogram_volume(std::span<const core::Point3> locations, std::span<const double> values,
                                     const VolumeParams& params) {
  if (params.directions < kMinVolumeDirections) {
    return std::unexpected(VarioError::invalid_parameters("directions must be at least " +
                                                          std::to_string(kMinVolumeDirections)));
  }
  if (params.directions > kMaxVolumeDirections) {
    return std::unexpected(VarioError::invalid_parameters("directions must not exceed " +
                                                          std::to_string(kMaxVolumeDirections)));
  }
  if (!(params.tolerance > 0.0 && params.tolerance <= 90.0)) {
    return std::unexpected(VarioError::invalid_parameters("tolerance must be in (0, 90] degrees"));
  }
  const double cos_tolerance = std::cos(params.tolerance * core::kDegToRad);
  GRALVEN_ASSIGN_OR_RETURN(const Scale sc, scale(values, params.estimator, false));
  // The histogram's own argument checks come first; the cube limit is checked
  // before any pair is visited.
  GRALVEN_TRY(check(Support::points(locations), values, params.lags));
  const std::uint64_t n = lag_count(params.lags);
  // The cube has (2n + 1)³ cells: 68921 for n = 20 but 531441 for n = 40, and lag_grid holds
  // several copies while it runs.
  if (n > kMaxCubeLags) {
    return std::unexpected(VarioError::invalid_parameters("max_lag / lag_width must not exceed " +
                                                          std::to_string(kMaxCubeLags)));
  }
  GRALVEN_ASSIGN_OR_RETURN(const PairHistogram hist, PairHistogram::build(locations, values, params.lags));

  Cube cube = lag_grid(locations, values, params.lags.lag_width, n, params.estimator, sc.variance, sc.divisor);
  // An interrupt makes the pair enumeration stop early, so the cube may be incomplete here.
  if (util::interrupt_requested()) return std::unexpected(VarioError::invalid_parameters("interrupted"));

  const std::vector<double> lags = hist.lag_centers();
  // With a cosine limit of -1 every cell is taken, so the direction passed has no effect.
  const ConeCurve omni = hist.cone({0.0, 0.0, -1.0}, params.estimator, -1.0, sc.variance, sc.divisor);
  GRALVEN_ASSIGN_OR_RETURN(const Variogram omni_fit, fit_model(populated(lags, omni), params));
  // Half the first structure's sill above the nugget: nugget 0.2 and sill 0.8 give 0.6. A curve
  // that has not levelled off within max_lag can still cross this level. The crossings are
  // therefore shorter than model ranges, and only their ratios are used in the final axes.
  const double threshold = omni_fit.nugget() + 0.5 * omni_fit.structures()[0].sill;
  // The ellipsoid is a least-squares fit to ranges read in every direction:
  // samples in one plane leave its axis across the plane to rounding, and a
  // tilted plane would come back with an arbitrary third range.
  if (!spread_in_three_dimensions(locations)) {
    return std::unexpected(VarioError::insufficient_data(
        "the samples lie in one plane; a variogram volume needs samples spread in three dimensions"));
  }

  const std::vector<core::Point3> dirs = fibonacci_directions(params.directions);
  std::vector<std::optional<Experimental>> curves(dirs.size());
  std::vector<std::optional<double>> ranges(dirs.size());
  parallel::for_each(dirs.size(), [&](std::size_t i) {
    curves[i] = populated(lags, hist.cone(dirs[i], params.estimator, cos_tolerance, sc.variance, sc.divisor));
    // A curve that never reaches the threshold leaves its range absent and stays out of the
    // ellipsoid fit, but it still joins the pooled fit below.
    if (curves[i]) ranges[i] = crossing(*curves[i], omni_fit.nugget(), threshold);
  });

  GRALVEN_ASSIGN_OR_RETURN(const PrincipalAxes axes, principal_axes(dirs, ranges));
  const Eigen::Matrix3d r = core::rotation_matrix(axes.azimuth, axes.dip, axes.rake);

  // Every directional lag stretched onto the major axis through the ellipsoid.
  struct Entry {
    double lag, gamma;
    std::uint64_t count;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (!curves[i]) continue;
    const Eigen::Vector3d p = r * Eigen::Vector3d(dirs[i][0], dirs[i][1], dirs[i][2]);
    // The rotated components lie along major, semi and minor. With major 100 and semi 50, a
    // direction along the semi axis gets s = 2, so its lag of 20 counts as 40 on the major axis.
    const double p1 = p(1) * axes.major / axes.semi, p2 = p(2) * axes.major / axes.minor;
    const double s = std::sqrt(p(0) * p(0) + p1 * p1 + p2 * p2);
    const Experimental& e = *curves[i];
    for (std::size_t k = 0; k < e.lags.size(); ++k) entries.push_back({e.lags[k] * s, e.gammas[k], e.counts[k]});
  }
  // Merges the directions into one curve of increasing lag; the stable sort keeps equal lags in
  // direction order, so the input to the fit is repeatable.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return total_key(x.lag) < total_key(y.lag); });
  Experimental pooled;
  pooled.lags.reserve(entries.size());
  pooled.gammas.reserve(entries.size());
  pooled.counts.reserve(entries.size());
  for (const Entry& en : entries) {
    pooled.lags.push_back(en.lag);
    pooled.gammas.push_back(en.gamma);
    pooled.counts.push_back(en.count);
  }
  GRALVEN_ASSIGN_OR_RETURN(const Variogram pooled_fit, fit_model(pooled, params));
  const double major = pooled_fit.structures()[0].range;
  // Rescales from threshold crossings to the pooled model's range without changing the shape. If
  // the crossings gave 30 by 20 and the pooled range is 90, the factor is 3 and the semi axis
  // becomes 60.
  const double factor = major / axes.major;

  Volume out;
  out.axis = std::move(cube.axis);
  out.gammas = std::move(cube.gammas);
  out.counts = std::move(cube.counts);
  out.direction_angles.reserve(dirs.size());
  for (const auto& d : dirs) out.direction_angles.push_back(azimuth_dip(d));
  out.ranges.resize(dirs.size());
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // Directions without a crossing stay absent in the result; the others get the same factor as
    // the axes, so they remain comparable with them.
    if (ranges[i]) out.ranges[i] = *ranges[i] * factor;
  }
  out.azimuth = axes.azimuth;
  out.dip = axes.dip;
  out.rake = axes.rake;
  out.major = major;
  out.semi = axes.semi * factor;
  out.minor = axes.minor * factor;
  return out;
}

}  // namespace gralven::variogram
