/*
 * Turns scattered samples into a histogram of point pairs by lag class and direction cell, then
 * reads directional variograms from it. plane_map checks its input, calls PairHistogram::build
 * once, and asks cone for one curve per angle, so a new direction costs a sum over cells and no
 * new pass over the pairs. The build receives its pairs from for_pair_chunks, collects them in one
 * private copy per chunk, and merges the copies in chunk order. Curves with enough pairs go on
 * through populated to the model fit, which supplies a range per angle.
 */
#include "gralven/variogram/surface.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "gralven/core/rotation.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/variogram/kdtree_internal.h"
#include "gralven/variogram/surface_internal.h"

namespace gralven::variogram {

namespace detail {

namespace {

// An empty list gives infinity, and so does an extent whose square overflows, so callers test the
// result with isfinite. NaN coordinates are passed over, since std::min and std::max then keep
// their first argument.
double diagonal(std::span<const core::Point3> points) {
  core::Point3 lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (const auto& p : points) {
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], p[c]);
      hi[c] = std::max(hi[c], p[c]);
    }
  }
  const double ex = hi[0] - lo[0], ey = hi[1] - lo[1], ez = hi[2] - lo[2];
  return std::sqrt(ex * ex + ey * ey + ez * ez);
}

}  // namespace

std::uint64_t to_index(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Offers each pair once, because point a is given only indices above a. Chunk q takes the points
// q, q + chunks, q + 2 * chunks and so on, which spreads the long candidate lists of the low
// indices over the chunks. Calls for one chunk come in sequence, so the visitor may keep unlocked
// state per q. Candidates can lie beyond the radius, so the visitor has to test the distance
// itself, and it must not keep the span after the call.
void for_pair_chunks(std::span<const core::Point3> points, double radius, std::size_t chunks,
                     util::FunctionRef<void(std::size_t, std::size_t, std::span<const std::size_t>)> visit) {
  const std::size_t n = points.size();
  const double diag = diagonal(points);
  // Slightly widened so that rounding in the tree's squared distances does not drop a pair lying
  // exactly at the radius.
  const double reach = radius * (1.0 + 1e-9);
  const bool use_tree = n >= kTreeMinPoints && std::isfinite(diag) && reach < diag * 0.5;
  std::optional<PointTree> tree;
  const PointCloud cloud{points};
  if (use_tree) tree.emplace(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  std::vector<std::size_t> all;
  if (!use_tree) {
    all.resize(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
  }
  parallel::for_each(chunks, [&](std::size_t q) {
    std::vector<std::size_t> heads;
    for (std::size_t a = q; a < n; a += chunks) {
      // An interrupted sweep just stops, with no error, so the caller must ask interrupt_requested
      // again before using what was collected.
      if (util::interrupt_requested()) return;
      if (!tree) {
        visit(q, a, std::span<const std::size_t>(all).subspan(a + 1));
        continue;
      }
      indices_within(*tree, points[a], reach, a + 1, heads);
      visit(q, a, heads);
    }
  });
}

}  // namespace detail

namespace {

// A constant, independent of the number of threads, so floating-point sums are grouped the same
// way whatever the thread count. Each chunk holds its own cells, so raising it raises memory in
// step.
constexpr std::size_t kHistogramChunks = 16;

double dot(const core::Point3& a, const core::Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

VarioResult<PairHistogram> PairHistogram::build(std::span<const core::Point3> locations,
                                                std::span<const double> values, const Lags& lags) {
  GRALVEN_TRY(check(Support::points(locations), values, lags));
  const std::uint64_t n_lags = lag_count(lags);
  if (n_lags > kMaxHistogramLags) {
    return std::unexpected(VarioError::invalid_parameters("max_lag / lag_width must not exceed " +
                                                          std::to_string(kMaxHistogramLags)));
  }
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const auto& p = locations[i];
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]) || !std::isfinite(values[i])) {
      return std::unexpected(VarioError::invalid_parameters("locations and values must be finite"));
    }
  }

  // No pair is longer than the data's diagonal: classes beyond it stay empty
  // and the partial copies leave them out.
  std::uint64_t bins = n_lags;
  if (const double diag = detail::diagonal(locations); std::isfinite(diag)) {
    // With diagonal 95, width 10 and 20 classes, fit is 9 and only 10 classes are kept in the
    // partial copies. The small factor allows for rounding when a pair is as long as the diagonal
    // itself.
    const std::uint64_t fit = detail::to_index(std::floor(diag * (1.0 + 1e-9) / lags.lag_width));
    if (fit < n_lags - 1) bins = fit + 1;
  }
  const std::size_t nb = static_cast<std::size_t>(bins);

  // Partial copies are lag-major (class k, direction cell j at k·1600 + j).
  struct Partial {
    std::vector<LagSums> sums;
    std::vector<std::uint64_t> counts;
  };
  std::vector<Partial> partials(kHistogramChunks);
  for (auto& p : partials) {
    p.sums.assign(nb * kDirectionCells, LagSums{});
    p.counts.assign(nb * kDirectionCells, 0);
  }
  const double max_lag = lags.max_lag, width = lags.lag_width;
  detail::for_pair_chunks(locations, max_lag, kHistogramChunks,
                          [&](std::size_t q, std::size_t a, std::span<const std::size_t> heads) {
                            Partial& part = partials[q];
                            const core::Point3& pa = locations[a];
                            for (std::size_t i : heads) {
                              const double dx = locations[i][0] - pa[0];
                              const double dy = locations[i][1] - pa[1];
                              const double dz = locations[i][2] - pa[2];
                              const double r2 = dx * dx + dy * dy + dz * dz;
                              // Coincident points have no direction, and r = 0 would make the dip
                              // NaN; such pairs are left out of the counts.
                              if (r2 == 0.0) continue;
                              const double r = std::sqrt(r2);
                              if (!(r <= max_lag)) continue;
                              // Downward or horizontal: each axis is one cell row.
                              const double x = dz > 0.0 ? -dx : dx;
                              const double y = dz > 0.0 ? -dy : dy;
                              // The offsets (0, -1, 1) and (0, 1, -1) both give azimuth 0 and dip
                              // 45, so the order of the two points does not matter. The cap keeps
                              // a ratio rounded above 1 from turning asin into NaN.
                              const double dip = std::asin(std::min(1.0, std::abs(dz) / r)) * core::kRadToDeg;
                              double az = std::atan2(x, y) * core::kRadToDeg;
                              if (az < 0.0) az += 360.0;
                              const std::size_t band = static_cast<std::size_t>(
                                  std::min<std::uint64_t>(detail::to_index(std::floor(dip / kDirectionStep)),
                                                          kDipBands - 1));
                              const std::size_t sector = static_cast<std::size_t>(
                                  std::min<std::uint64_t>(detail::to_index(std::floor(az / kDirectionStep)),
                                                          kAzimuthSectors - 1));
                              // The last class is closed at the top: with 10 classes of width 10,
                              // r = 100 gives 10 and is capped to 9.
                              const std::size_t k = static_cast<std::size_t>(
                                  std::min<std::uint64_t>(detail::to_index(std::floor(r / width)), bins - 1));
                              const std::size_t cell = k * kDirectionCells + band * kAzimuthSectors + sector;
                              add(part.sums[cell], direct_term(values[a], values[i]));
                              ++part.counts[cell];
                            }
                          });
  if (util::interrupt_requested()) return std::unexpected(VarioError::invalid_parameters("interrupted"));

  PairHistogram h;
  h.n_lags = n_lags;
  h.lag_width = lags.lag_width;
  const std::size_t nl = static_cast<std::size_t>(n_lags);
  // The result is stored the other way round from the partial copies, with the lags of one
  // direction side by side, so that cone reads one run per cell. It spans all n_lags classes;
  // those from nb on stay zero.
  h.sums.assign(nl * kDirectionCells, LagSums{});
  h.counts.assign(nl * kDirectionCells, 0);
  // Chunk order within every cell; the cells themselves are independent.
  parallel::for_range(kDirectionCells, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      for (std::size_t k = 0; k < nb; ++k) {
        LagSums& dst = h.sums[j * nl + k];
        std::uint64_t& count = h.counts[j * nl + k];
        for (const Partial& p : partials) {
          add(dst, p.sums[k * kDirectionCells + j]);
          count += p.counts[k * kDirectionCells + j];
        }
      }
    }
  });

  h.directions.resize(kDirectionCells);
  for (std::size_t b = 0; b < kDipBands; ++b) {
    const double dip = ((static_cast<double>(b) + 0.5) * kDirectionStep) * core::kDegToRad;
    for (std::size_t s = 0; s < kAzimuthSectors; ++s) {
      const double az = ((static_cast<double>(s) + 0.5) * kDirectionStep) * core::kDegToRad;
      h.directions[b * kAzimuthSectors + s] = {std::sin(az) * std::cos(dip), std::cos(az) * std::cos(dip),
                                               -std::sin(dip)};
    }
  }
  return h;
}

// The direction must have unit length, because its dot product with each cell centre is compared
// with a cosine. A class without pairs gets 0 and one that finalize rejects gets NaN, so read
// gammas together with counts.
ConeCurve PairHistogram::cone(const core::Point3& direction, Estimator estimator, double cos_tolerance,
                              double variance, double divisor) const {
  const std::size_t nl = static_cast<std::size_t>(n_lags);
  std::vector<LagSums> acc(nl, LagSums{});
  ConeCurve curve;
  curve.counts.assign(nl, 0);
  for (std::size_t j = 0; j < directions.size(); ++j) {
    // A cell is taken whole or not at all, by its centre. The absolute value makes a direction and
    // its opposite equal, which is needed as the cells cover only the downward half, and joins
    // horizontal pairs stored at azimuth 10 with those at 190.
    if (!(std::abs(dot(directions[j], direction)) >= cos_tolerance)) continue;
    for (std::size_t k = 0; k < nl; ++k) {
      add(acc[k], sums[j * nl + k]);
      curve.counts[k] += counts[j * nl + k];
    }
  }
  curve.gammas.resize(nl);
  for (std::size_t k = 0; k < nl; ++k) {
    if (curve.counts[k] == 0) {
      curve.gammas[k] = 0.0;
      continue;
    }
    const auto r = finalize(acc[k], curve.counts[k], estimator, variance, divisor);
    curve.gammas[k] = r ? r->first : std::numeric_limits<double>::quiet_NaN();
  }
  return curve;
}

std::vector<double> PairHistogram::lag_centers() const {
  std::vector<double> out(static_cast<std::size_t>(n_lags));
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = (static_cast<double>(k) + 0.5) * lag_width;
  return out;
}

// Drops the classes that carry no estimate, then asks for at least three classes and 30 pairs.
// Counts of 12, 0, 10 and 9 leave three classes with 31 pairs and pass.
std::optional<Experimental> populated(std::span<const double> lags, const ConeCurve& curve) {
  Experimental e;
  std::uint64_t total = 0;
  const std::size_t n = std::min({lags.size(), curve.gammas.size(), curve.counts.size()});
  for (std::size_t k = 0; k < n; ++k) {
    if (curve.counts[k] == 0 || std::isnan(curve.gammas[k])) continue;
    e.lags.push_back(lags[k]);
    e.gammas.push_back(curve.gammas[k]);
    e.counts.push_back(curve.counts[k]);
    total += curve.counts[k];
  }
  if (e.lags.size() < 3 || total < 30) return std::nullopt;
  return e;
}

VarioResult<PlaneMap> plane_map(std::span<const core::Point3> locations, std::span<const double> values,
                                const core::Point3& u, const core::Point3& v, const MapParams& params) {
  if (params.angle_steps == 0) return std::unexpected(VarioError::invalid_parameters("angle_steps must be positive"));
  if (params.angle_steps > kMaxAngleSteps) {
    return std::unexpected(
        VarioError::invalid_parameters("angle_steps must not exceed " + std::to_string(kMaxAngleSteps)));
  }
  if (!(params.tolerance > 0.0 && params.tolerance <= 90.0)) {
    return std::unexpected(VarioError::invalid_parameters("tolerance must be in (0, 90] degrees"));
  }
  const double cos_tolerance = std::cos(params.tolerance * core::kDegToRad);

  const double nu = std::sqrt(dot(u, u));
  if (!(nu >= 1e-12) || !std::isfinite(nu)) {
    return std::unexpected(VarioError::invalid_parameters("plane basis vector u is degenerate"));
  }
  const core::Point3 uh{u[0] / nu, u[1] / nu, u[2] / nu};
  // Removes from v its part along u, so the fan of directions is evenly spaced. With u = (2, 0, 0)
  // and v = (3, 4, 0), along is 3, vr is (0, 4, 0) and vh is (0, 1, 0).
  const double along = dot(uh, v);
  const core::Point3 vr{v[0] - along * uh[0], v[1] - along * uh[1], v[2] - along * uh[2]};
  const double nv = std::sqrt(dot(vr, vr));
  if (!(nv >= 1e-12) || !std::isfinite(nv)) {
    return std::unexpected(VarioError::invalid_parameters("plane basis vectors u and v are parallel"));
  }
  const core::Point3 vh{vr[0] / nv, vr[1] / nv, vr[2] / nv};

  GRALVEN_ASSIGN_OR_RETURN(const Scale sc, scale(values, params.estimator, false));
  GRALVEN_ASSIGN_OR_RETURN(const PairHistogram hist, PairHistogram::build(locations, values, params.lags));

  PlaneMap out;
  out.lags = hist.lag_centers();
  const std::size_t steps = static_cast<std::size_t>(params.angle_steps);
  const std::size_t nl = out.lags.size();
  out.angles.resize(steps);
  for (std::size_t k = 0; k < steps; ++k) {
    // Half a turn is enough because cone treats opposite directions alike: 4 steps give 0, 45, 90
    // and 135 degrees, in radians.
    out.angles[k] = static_cast<double>(k) * 3.141592653589793 / static_cast<double>(steps);
  }
  out.gammas.resize(steps * nl);
  out.counts.resize(steps * nl);
  out.ranges.resize(steps);
  parallel::for_each(steps, [&](std::size_t k) {
    const double c = std::cos(out.angles[k]), s = std::sin(out.angles[k]);
    const core::Point3 dir{uh[0] * c + vh[0] * s, uh[1] * c + vh[1] * s, uh[2] * c + vh[2] * s};
    const ConeCurve curve = hist.cone(dir, params.estimator, cos_tolerance, sc.variance, sc.divisor);
    std::copy(curve.gammas.begin(), curve.gammas.end(), out.gammas.begin() + static_cast<std::ptrdiff_t>(k * nl));
    std::copy(curve.counts.begin(), curve.counts.end(), out.counts.begin() + static_cast<std::ptrdiff_t>(k * nl));
    // Too few pairs or a failed fit is not an error for the map: that entry of ranges keeps the
    // value resize gave it.
    if (const auto e = populated(out.lags, curve)) {
      if (auto f = fit(*e, params.model, params.weighting); f && !f->model.structures().empty()) {
        out.ranges[k] = f->model.structures()[0].range;
      }
    }
  });
  return out;
}

// Dip is positive downwards and is not folded: (1, 0, -1) gives azimuth 90 and dip 45, (1, 0, 1)
// gives 90 and -45. The zero vector gives (0, 0).
std::pair<double, double> azimuth_dip(const core::Point3& vector) {
  const double r2 = dot(vector, vector);
  if (r2 == 0.0) return {0.0, 0.0};
  const double r = std::sqrt(r2);
  const double dip = std::asin(std::clamp(-vector[2] / r, -1.0, 1.0)) * core::kRadToDeg;
  double az = std::atan2(vector[0] / r, vector[1] / r) * core::kRadToDeg;
  if (az < 0.0) az += 360.0;
  // A tiny negative angle would round up to 360 itself.
  if (az >= 360.0) az = 0.0;
  return {az, dip};
}

}  // namespace gralven::variogram
