/*
 * Estimates the mean over a block by kriging: the block becomes a grid of points, point
 * covariances are averaged into the right-hand side and the block variance, and the sample matrix
 * is solved against them. A single block goes through block_krige to block_krige_points. Several
 * blocks sharing one sample set go through blocks_together, which factorises once and fills one
 * right-hand side per block. Long averaging loops stop early on an interrupt request, so the paths
 * that return estimates ask again before handing anything out.
 */
#include "gralven/estimation/block.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>

#include "gralven/util/interrupt.h"
#include "gralven/estimation/krige_internal.h"
#include "gralven/estimation/krige_windows.h"
#include "gralven/estimation/kriging_algebra_reuse.h"
#include "gralven/util/result.h"

namespace gralven::estimation {

namespace json = util::json;
using variogram::Variogram;

namespace {

// Block covariance averages of the samples into b[0..n) and C(v, v).
double averages(std::span<const Point> points, std::span<const Sample> samples, const Variogram& v,
                double* b) {
  const double count = static_cast<double>(points.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The NaN only ends the work early: entries of b from i on are not written. A caller that goes
    // on to an estimate must ask interrupt_requested() itself.
    if (util::interrupt_requested()) return std::numeric_limits<double>::quiet_NaN();
    const Point s = samples[i].point();
    double sum = 0.0;
    for (const Point& p : points) sum += v.block_cov_points(s, p);
    b[i] = sum / count;
  }
  double sum = 0.0;
  for (const Point& pa : points) {
    // Fine discretisations make this n² loop the longest part of a block.
    if (util::interrupt_requested()) return std::numeric_limits<double>::quiet_NaN();
    for (const Point& pb : points) sum += v.block_cov_points(pa, pb);
  }
  // Each ordered pair counts, a point with itself included. Two points with covariance 1 at zero
  // distance and 0.4 between them give (1 + 0.4 + 0.4 + 1) / 4 = 0.7.
  return sum / (count * count);
}

// The points into `out`, reusing its storage.
void fill_points(const Discretization& d, const Point& centre, const Point& size, std::vector<Point>& out) {
  out.clear();
  const std::uint64_t n[3] = {d.nx, d.ny, d.nz};
  // Leaves `out` empty and avoids dividing by a zero count below.
  if (n[0] == 0 || n[1] == 0 || n[2] == 0) return;
  double first[3], step[3];
  for (int a = 0; a < 3; ++a) {
    step[a] = size[a] / static_cast<double>(n[a]);
    // Half a step inside the lower face, so points sit at cell centres. Size 10, count 2 and
    // centre 100 give step 5 and first 2.5 + 95 = 97.5, then 102.5.
    first[a] = step[a] * 0.5 + (centre[a] - size[a] * 0.5);
  }
  // The product is not tested here; counts from outside must have passed check(), which bounds it.
  out.reserve(n[0] * n[1] * n[2]);
  for (std::uint64_t i = 0; i < n[0]; ++i) {
    // Computed from the index rather than by adding steps, so rounding does not build up along the
    // axis.
    const double x = first[0] + static_cast<double>(i) * step[0];
    for (std::uint64_t j = 0; j < n[1]; ++j) {
      const double y = first[1] + static_cast<double>(j) * step[1];
      for (std::uint64_t k = 0; k < n[2]; ++k) out.push_back({x, y, first[2] + static_cast<double>(k) * step[2]});
    }
  }
}


// The factor of block kriging of `kind`: the matrix of point kriging of the
// samples, shared with that path.
SharedFactor block_factor(const Kind& kind, std::span<const Sample> samples, const Variogram& variogram) {
  const std::size_t n = samples.size();
  // The constrained system has one extra row and column, for the condition that the weights sum to
  // one. The shape passed below must agree with m.
  const std::size_t m = kind.constrained() ? n + 1 : n;
  return factor_system(
      kind.constrained() ? SystemShape::Constrained : SystemShape::Simple, variogram, samples, m,
      [&](double* a) { fill_system(a, m, samples, variogram); });
}

// An interrupt travels as an invalid-parameters error; only its message tells it apart.
EstimError interrupted() { return EstimError::invalid_parameters("interrupted"); }
}  // namespace

EstimResult<void> Discretization::check() const {
  // No point per block: every block average would be 0 / 0.
  if (nx == 0 || ny == 0 || nz == 0)
    return std::unexpected(EstimError::invalid_parameters("block discretization has no points"));
  std::uint64_t total = 0;
  // The overflow tests come before the comparison because a wrapped product could look small: 2^32
  // × 2^32 wraps to 0. Counts of 100 × 100 × 100 just pass, 101 × 100 × 100 are refused.
  if (__builtin_mul_overflow(nx, ny, &total) || __builtin_mul_overflow(total, nz, &total) ||
      total > kMaxPoints)
    return std::unexpected(EstimError::invalid_parameters("discretization must have at most 1000000 points per block"));
  return {};
}

EstimResult<void> Discretization::check_size(const Point& size) {
  // The test is written as a negation so that NaN, which fails every comparison, is refused too.
  for (const double s : size)
    if (!(s > 0.0) || !std::isfinite(s))
      return std::unexpected(EstimError::invalid_parameters("block size must be finite and > 0"));
  return {};
}

std::vector<Point> Discretization::points(const Point& centre, const Point& size) const {
  std::vector<Point> out;
  fill_points(*this, centre, size, out);
  return out;
}

std::vector<Point> Discretization::offsets(const core::Geometry& geometry) const {
  // Built about the origin along the block's own axes, then turned into world axes by the frame.
  std::vector<Point> pts = points({0.0, 0.0, 0.0}, geometry.size);
  const Eigen::Matrix3d m = geometry.frame();
  for (Point& p : pts) {
    // Copied first, since all three old coordinates are needed while p is overwritten.
    const double x = p[0], y = p[1], z = p[2];
    p = {m(0, 0) * x + m(0, 1) * y + m(0, 2) * z, m(1, 0) * x + m(1, 1) * y + m(1, 2) * z,
         m(2, 0) * x + m(2, 1) * y + m(2, 2) * z};
  }
  return pts;
}

void write_json(json::Writer& w, const Discretization& d) {
  w.begin_object().field("nx", d.nx).field("ny", d.ny).field("nz", d.nz).end_object();
}

json::Expected<void> read_json(const json::Value& v, Discretization& d) {
  // Read into a local, so a failed read leaves `d` as it was. Zero or oversized counts are
  // accepted here and refused by check().
  Discretization out;
  auto r = json::record(v, "Discretization")
               .required("nx", out.nx)
               .required("ny", out.ny)
               .required("nz", out.nz)
               .read();
  if (!r) return r;
  d = out;
  return {};
}

std::pair<std::vector<double>, double> block_covariances(std::span<const Point> points,
                                                         std::span<const Sample> samples,
                                                         const Variogram& variogram) {
  std::vector<double> b(samples.size());
  // If interrupted, this returns NaN for the block variance, and sample averages not yet reached
  // stay at the zero they were created with.
  const double cvv = averages(points, samples, variogram, b.data());
  return {std::move(b), cvv};
}

EstimResult<Estimate> block_krige(const Point& centre, const Point& size, std::span<const Sample> samples,
                                  const Discretization& discretization, const Variogram& variogram) {
  if (samples.empty()) return std::unexpected(EstimError::insufficient_data("no samples"));
  // Must precede fill_points, which reserves room for the full product of the counts.
  GRALVEN_TRY(discretization.check());
  // Kept per thread: one block after another reuses the storage.
  thread_local std::vector<Point> points;
  fill_points(discretization, centre, size, points);
  return block_krige_points(Kind::ordinary(), points, samples, variogram);
}

namespace {

// Blocks of `kind` solved together from one sample set, `points(j, out)`
// writing the points of block j (none of them empty) into `out`.
std::vector<EstimResult<Estimate>> blocks_together(
    const Kind& kind, std::size_t k, std::span<const Sample> samples, const Variogram& variogram,
    util::FunctionRef<void(std::size_t, std::vector<Point>&)> points_of) {
  const std::size_t n = samples.size();
  const std::size_t m = kind.constrained() ? n + 1 : n;
  std::vector<EstimResult<Estimate>> out;
  out.reserve(k);
  // The caller still gets k entries, each holding the same error, and estimates already collected
  // are dropped.
  const auto fail = [&](const EstimError& error) {
    out.assign(k, std::unexpected(error));
    return out;
  };
  const SharedFactor factor = block_factor(kind, samples, variogram);
  // The matrix depends on the samples and not on the block, so a singular one fails all k blocks
  // alike.
  if (!factor.ok()) return fail(EstimError::singular("block kriging matrix not invertible"));
  std::vector<Point> points;
  // Carries each block variance from the callback that fills the right-hand side to the one that
  // builds the estimate.
  std::vector<double> cvv(k);
  // The callbacks share `points`, and push_back puts block j at index j only if results arrive one
  // at a time in rising j.
  solve_window(
      factor, m, k,
      [&](std::size_t j, std::span<double> b) {
        points_of(j, points);
        if (m > n) b[n] = 1.0;
        cvv[j] = averages(points, samples, variogram, b.data());
      },
      [&](std::size_t j, std::span<const double> x, std::span<const double> b) {
        // The estimate gets only the n sample covariances; the constraint entry b[n] is left out.
        out.push_back(point_estimate(kind, samples, x, b.first(n), cvv[j]));
      });
  // The averages stop early on a request: none of these is an estimate.
  if (util::interrupt_requested()) return fail(interrupted());
  return out;
}

}  // namespace

std::vector<EstimResult<Estimate>> block_krige_targets(std::span<const Point> centres, const Point& size,
                                                       std::span<const Sample> samples,
                                                       const Discretization& discretization,
                                                       const Variogram& variogram) {
  // These cases go block by block, so that bad input yields block_krige's own error for each
  // centre. Passing this test also ensures that blocks_together gets no empty block.
  if (centres.size() < 2 || samples.empty() || !discretization.check()) {
    std::vector<EstimResult<Estimate>> out;
    out.reserve(centres.size());
    for (const Point& c : centres) out.push_back(block_krige(c, size, samples, discretization, variogram));
    return out;
  }
  return blocks_together(Kind::ordinary(), centres.size(), samples, variogram,
                         [&](std::size_t j, std::vector<Point>& points) {
                           fill_points(discretization, centres[j], size, points);
                         });
}

std::vector<EstimResult<Estimate>> block_krige_offsets_targets(const Kind& kind, std::span<const Point> centres,
                                                               std::span<const Point> offsets,
                                                               std::span<const Sample> samples,
                                                               const Variogram& variogram) {
  const auto block_at = [&](const Point& c, std::vector<Point>& points) {
    points.clear();
    for (const Point& o : offsets) points.push_back({c[0] + o[0], c[1] + o[1], c[2] + o[2]});
  };
  // With no samples or no offsets, block_krige_points supplies the error for each centre; a lone
  // centre gains nothing from a shared solve.
  if (centres.size() < 2 || samples.empty() || offsets.empty()) {
    std::vector<EstimResult<Estimate>> out;
    out.reserve(centres.size());
    std::vector<Point> points;
    for (const Point& c : centres) {
      block_at(c, points);
      out.push_back(block_krige_points(kind, points, samples, variogram));
    }
    return out;
  }
  return blocks_together(kind, centres.size(), samples, variogram,
                         [&](std::size_t j, std::vector<Point>& points) { block_at(centres[j], points); });
}

EstimResult<Estimate> block_krige_points(const Kind& kind, std::span<const Point> points,
                                         std::span<const Sample> samples, const Variogram& variogram) {
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(EstimError::insufficient_data("no samples"));
  if (points.empty())
    return std::unexpected(EstimError::invalid_parameters("block discretization has no points"));

  const std::size_t m = kind.constrained() ? n + 1 : n;
  const SharedFactor factor = block_factor(kind, samples, variogram);
  Workspace& ws = thread_workspace();
  // `aux` holds two vectors of length m: the right-hand side b, then scratch space for the solve.
  ws.ensure_vectors(m, 2 * m);
  double* x = ws.rhs.data();
  double* b = ws.aux.data();
  if (m > n) b[n] = 1.0;
  const double cvv = averages(points, samples, variogram, b);
  if (!factor.ok()) return std::unexpected(EstimError::singular("block kriging matrix not invertible"));
  // Needed before solving: after an early stop, b may still hold values from an earlier use of
  // this thread's workspace.
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  // The solve overwrites x with the solution, while point_estimate still needs the original
  // covariances in b.
  std::copy(b, b + m, x);
  factor.solve({x, m}, {b + m, m});
  return point_estimate(kind, samples, {x, m}, {b, n}, cvv);
}

}  // namespace gralven::estimation
