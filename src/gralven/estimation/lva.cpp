/*
 * Describes local anisotropy as a field of angles, two axis ratios and a scale per location,
 * builds such fields from several kinds of data, and kriges with a separate search ellipsoid and
 * variogram for each target. The builders that work from axis directions hand an AxisTriple per
 * location to `from_axes`, which squares the axes through `lva::frame` and stores them as angles.
 * The estimation functions share one sample index and query it with the ellipsoid of the field
 * entry that belongs to the target. Parallel loops write to slots of their own and leave early on
 * an interrupt request where they poll for one. The flag is then tested again after the loop, so
 * that a half-filled result is turned into an error.
 */
#include "gralven/estimation/lva.h"

#include <Eigen/Dense>
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "gralven/core/rotation.h"
#include "gralven/estimation/krige.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::estimation {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

EstimError bad(const char* message) { return EstimError::invalid_parameters(message); }

bool ratio_ok(double r) { return 0.0 < r && r <= 1.0; }  // NaN fails
bool ratios_ok(const Ratios& r) { return ratio_ok(r[0]) && ratio_ok(r[1]); }

Eigen::Vector3d vec(const Point& p) { return {p[0], p[1], p[2]}; }

// The sample index of plain nearest-location queries: Euclidean distances,
// the at most m nearest within r, nearest first.
SearchTree location_index(std::span<const Point> coords, std::uint64_t m, double r) {
  // Sample i stands for coords[i], so an index returned by a query can be used directly on any
  // array parallel to `coords`.
  std::vector<Sample> samples(coords.size());
  for (std::size_t i = 0; i < coords.size(); ++i) {
    samples[i].x = coords[i][0];
    samples[i].y = coords[i][1];
    samples[i].z = coords[i][2];
  }
  Search search;
  search.min_samples = 1;
  search.max_samples = m;
  search.radius = r;
  return SearchTree(samples, search);
}

// The located indices around p; a failed query finds nothing.
std::span<const std::size_t> around(const SearchTree& tree, const Point& p, SearchScratch& scratch) {
  // Callers finish with the returned span, or copy it, before they run another query on the same
  // scratch.
  auto found = tree.neighbors_around(p, std::nullopt, std::nullopt, scratch);
  if (!found) return {};
  return *found;
}

// Aims at about 16 chunks per thread, so that uneven work can be spread, within 1 to 256 items a
// chunk. With 8 threads, n = 10000 gives 10000 / 128 = 78; n = 100 gives 0, raised to 1; n =
// 1000000 gives 7812, cut to 256.
std::size_t grain_for(std::size_t n) {
  const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
  return std::clamp<std::size_t>(n / (threads * 16), 1, 256);
}

// Eigen-decomposition of a symmetric 3x3 matrix: eigenvalues ascending,
// eigenvectors as columns.
Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> decompose(const Eigen::Matrix3d& m) {
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es;
  es.compute(m, Eigen::ComputeEigenvectors);
  return es;
}

// The eigenvector of the largest eigenvalue; ties go to the lowest index.
Eigen::Vector3d largest_vector(const Eigen::Matrix3d& m) {
  const auto es = decompose(m);
  const Eigen::Vector3d& w = es.eigenvalues();
  int k = 0;
  for (int j = 1; j < 3; ++j)
    if (w[j] > w[k]) k = j;
  return es.eigenvectors().col(k);
}

// Holds ratios derived from eigenvalues inside the (0, 1] that a field requires, and no ellipsoid
// axis below a twentieth of the major one. An eigenvalue of zero would otherwise give an axis of
// zero length: sqrt(0.0001 / 1) = 0.01 becomes 0.05.
double clamp_ratio(double r) { return std::clamp(r, 0.05, 1.0); }

}  // namespace

// ---- the record -----------------------------------------------------------------------

EstimResult<LocalAnisotropy> LocalAnisotropy::make(std::vector<Point> coords,
                                                   std::vector<Angles3> angles,
                                                   std::vector<Ratios> ratios) {
  // The arrays are parallel, entry i of each describing location i, and the accessors index them
  // without further checks, so unequal lengths are refused here.
  if (coords.size() != angles.size() || coords.size() != ratios.size())
    return std::unexpected(bad("coords, angles and ratios need equal lengths"));
  for (const Ratios& r : ratios)
    if (!ratios_ok(r)) return std::unexpected(bad("ratios must be in (0, 1]"));
  LocalAnisotropy f;
  // Must come before `coords` is moved from, since its length is read here.
  f.scales_.assign(coords.size(), 1.0);
  f.coords_ = std::move(coords);
  f.angles_ = std::move(angles);
  f.ratios_ = std::move(ratios);
  return f;
}

// Consumes the field it is called on, but moves from it after the checks have passed, so a refused
// call leaves that field intact.
EstimResult<LocalAnisotropy> LocalAnisotropy::with_scales(std::vector<double> scales) && {
  if (scales.size() != size()) return std::unexpected(bad("one scale per location"));
  for (const double s : scales)
    if (!(std::isfinite(s) && s > 0.0)) return std::unexpected(bad("scales must be positive"));
  LocalAnisotropy f = std::move(*this);
  f.scales_ = std::move(scales);
  return f;
}

LocalAnisotropy LocalAnisotropy::from_axes(std::vector<Point> coords,
                                           std::span<const AxisTriple> axes) {
  GRALVEN_DCHECK(coords.size() == axes.size());
  LocalAnisotropy f;
  // If execution goes on past the check with unequal lengths, the common prefix is kept, which
  // stops the loop from reading beyond either array.
  const std::size_t n = std::min(coords.size(), axes.size());
  coords.resize(n);
  f.angles_.resize(n);
  f.ratios_.resize(n);
  f.scales_.assign(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    // The triple's axes need not be unit length or perpendicular, since `frame` corrects both
    // before the conversion to angles. The ratios are copied unchecked, so callers must supply
    // values in (0, 1].
    const auto [u, v] = lva::frame(axes[i].major, axes[i].semi);
    const core::Rotation r = core::angles_from_axes(u, v);
    f.angles_[i] = {r.azimuth, r.dip, r.rake};
    f.ratios_[i] = axes[i].ratios;
  }
  f.coords_ = std::move(coords);
  return f;
}

variogram::Anisotropy LocalAnisotropy::anisotropy(std::size_t i) const {
  // The scale is the major range and the ratios shrink the other two from it: scale 2 with ratios
  // 0.5 and 0.25 gives ranges 2, 1 and 0.5.
  const double s = scales_[i];
  auto a = variogram::Anisotropy::make(
      {angles_[i][0], angles_[i][1], angles_[i][2], s, s * ratios_[i][0], s * ratios_[i][1]});
  // A field that keeps its invariants always builds; an entry that does not
  // (non-finite angles) falls back to the isotropic ellipsoid of its scale.
  if (a) return *a;
  auto iso = variogram::Anisotropy::make({0.0, 0.0, 0.0, s, s, s});
  return iso ? *iso : variogram::Anisotropy();
}

// Tells whether two entries would build the same ellipsoid, so that one already built can be
// reused; the coordinates are left out for that reason. Comparing bits makes identical NaNs equal
// and 0.0 differ from -0.0, which costs at most a needless rebuild.
bool LocalAnisotropy::same_entry(std::size_t i, std::size_t j) const {
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  const auto same = [&](const auto& a, const auto& b) {
    return std::equal(a.begin(), a.end(), b.begin(), [&](double x, double y) { return bits(x) == bits(y); });
  };
  return same(angles_[i], angles_[j]) && same(ratios_[i], ratios_[j]) && bits(scales_[i]) == bits(scales_[j]);
}

std::vector<variogram::Anisotropy> LocalAnisotropy::anisotropies() const {
  std::vector<variogram::Anisotropy> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(anisotropy(i));
  return out;
}

// The rows of each matrix are the ellipsoid axes, major first and semi-major second, so the
// product of a row with a displacement is its component along that axis. `local_parameters` relies
// on this layout.
std::vector<Eigen::Matrix3d> LocalAnisotropy::rotations() const {
  std::vector<Eigen::Matrix3d> out;
  out.reserve(size());
  for (const Angles3& a : angles_) out.push_back(core::rotation_matrix(a[0], a[1], a[2]));
  return out;
}

// One neighbour within an infinite radius, so distance alone cannot make a query come back empty.
LocalAnisotropy::Nearest::Nearest(const LocalAnisotropy& field) : tree_(location_index(field.coords_, 1, kInf)) {}

// The field must not be empty, because the fallback index 0 would then point at nothing. `at` and
// `krige_each_local` both test for that before they build the locator.
std::size_t LocalAnisotropy::Nearest::operator()(const Point& p, SearchScratch& scratch) const {
  const auto found = around(tree_, p, scratch);
  // Only a point with a non-finite coordinate finds nothing; it takes the
  // first entry rather than reading out of range.
  return found.empty() ? 0 : found.front();
}

EstimResult<LocalAnisotropy> LocalAnisotropy::at(std::span<const Point> targets) const {
  LocalAnisotropy f;
  // Tested before the field itself, so asking for no targets succeeds with an empty field even
  // when this field is empty.
  if (targets.empty()) return f;
  if (empty()) return std::unexpected(lva::invalid());
  const Nearest locate(*this);
  const std::size_t m = targets.size();
  std::vector<std::size_t> nearest(m, 0);
  parallel::for_range(m, grain_for(m), [&](std::size_t begin, std::size_t end) {
    // The scratch belongs to one chunk, as queries write to it and chunks run at the same time;
    // the tree is shared and only read.
    SearchScratch scratch;
    for (std::size_t t = begin; t < end; ++t) {
      if (util::interrupt_requested()) return;
      nearest[t] = locate(targets[t], scratch);
    }
  });
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  f.coords_.assign(targets.begin(), targets.end());
  f.angles_.resize(m);
  f.ratios_.resize(m);
  f.scales_.resize(m);
  for (std::size_t t = 0; t < m; ++t) {
    const std::size_t j = nearest[t];
    f.angles_[t] = angles_[j];
    f.ratios_[t] = ratios_[j];
    f.scales_[t] = scales_[j];
  }
  return f;
}

// Averages directions through sums of outer products, and ratios and scales as plain means over
// the locations within `radius`. Averaging the angles would fail at the wrap: 359 and 1 degrees
// would give 180.
EstimResult<LocalAnisotropy> LocalAnisotropy::smooth(double radius) const {
  const std::size_t n = size();
  std::vector<Eigen::Matrix3d> majors(n), semis(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Matrix3d r = core::rotation_matrix(angles_[i][0], angles_[i][1], angles_[i][2]);
    const Eigen::Vector3d a = r.row(0).transpose(), b = r.row(1).transpose();
    // An axis and its opposite are the same line, and their outer products are equal. The vectors
    // (0, 1, 0) and (0, -1, 0) would cancel, whereas their products add up to diag(0, 2, 0), whose
    // largest eigenvector is the y axis again.
    majors[i] = a * a.transpose();
    semis[i] = b * b.transpose();
  }
  // The count limit is the number of locations, so the radius alone decides which neighbours take
  // part.
  const SearchTree tree = location_index(coords_, n, radius);
  std::vector<AxisTriple> triples(n);
  std::vector<double> scales(n, 1.0);
  parallel::for_range(n, grain_for(n), [&](std::size_t begin, std::size_t end) {
    SearchScratch scratch;
    for (std::size_t i = begin; i < end; ++i) {
      if (util::interrupt_requested()) return;
      const auto found = around(tree, coords_[i], scratch);
      Eigen::Matrix3d sm = Eigen::Matrix3d::Zero(), ss = Eigen::Matrix3d::Zero();
      double r0 = 0.0, r1 = 0.0, sc = 0.0;
      for (const std::size_t j : found) {
        sm += majors[j];
        ss += semis[j];
        r0 += ratios_[j][0];
        r1 += ratios_[j][1];
        sc += scales_[j];
      }
      if (found.empty()) {
        // Only a location with a non-finite coordinate finds no neighbour,
        // itself included: it keeps its own entry.
        sm = majors[i];
        ss = semis[i];
        r0 = ratios_[i][0];
        r1 = ratios_[i][1];
        sc = scales_[i];
      }
      const double k = found.empty() ? 1.0 : static_cast<double>(found.size());
      // The two axes come from separate sums and need not be perpendicular; `from_axes` keeps the
      // major axis and removes its part from the semi-major one.
      triples[i].major = largest_vector(sm);
      triples[i].semi = largest_vector(ss);
      // The cap at 1 absorbs rounding in the mean, as a ratio slightly above 1 would break the
      // field's range.
      triples[i].ratios = {std::min(r0 / k, 1.0), std::min(r1 / k, 1.0)};
      scales[i] = sc / k;
    }
  });
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  LocalAnisotropy f = from_axes(coords_, triples);
  // `from_axes` sets all scales to 1, so the averaged ones have to be put in afterwards.
  f.scales_ = std::move(scales);
  return f;
}

// ---- fields from data -------------------------------------------------------------------

EstimResult<LocalAnisotropy> LocalAnisotropy::from_points(std::span<const Point> points,
                                                          std::uint64_t k,
                                                          const std::optional<Ratios>& ratios) {
  if (points.size() < 3 || k < 3) return std::unexpected(bad("need at least 3 points and k >= 3"));
  if (ratios && !ratios_ok(*ratios)) return std::unexpected(bad("ratios must be in (0, 1]"));
  const std::size_t n = points.size();
  // A request for more neighbours than there are points is cut to all of them. The query point
  // belongs to the same set, so it can count among its own neighbours.
  const std::uint64_t m = std::min<std::uint64_t>(n, k);
  const SearchTree tree = location_index(points, m, kInf);
  std::vector<AxisTriple> triples(n);
  parallel::for_range(n, grain_for(n), [&](std::size_t begin, std::size_t end) {
    SearchScratch scratch;
    for (std::size_t i = begin; i < end; ++i) {
      if (util::interrupt_requested()) return;
      const auto found = around(tree, points[i], scratch);
      Eigen::Vector3d mean = Eigen::Vector3d::Zero();
      for (const std::size_t j : found) mean += vec(points[j]);
      // With nothing found the mean and the scatter stay zero, and unless ratios were given the
      // point ends up with the isotropic ones below.
      if (!found.empty()) mean /= static_cast<double>(found.size());
      Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
      for (const std::size_t j : found) {
        const Eigen::Vector3d d = vec(points[j]) - mean;
        scatter += d * d.transpose();
      }
      // The eigenvectors of the scatter are the principal directions of the neighbourhood: the
      // points spread furthest along the major axis and least along the minor one.
      const auto es = decompose(scatter);
      // Largest first; equal values keep the decomposition's order.
      std::array<int, 3> order{0, 1, 2};
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        // `strong_order` ranks NaN as well, which a plain comparison cannot do, and the sort needs
        // a consistent ordering to be defined at all.
        return std::strong_order(es.eigenvalues()[a], es.eigenvalues()[b]) > 0;
      });
      const double l1 = es.eigenvalues()[order[0]], l2 = es.eigenvalues()[order[1]],
                   l3 = es.eigenvalues()[order[2]];
      AxisTriple& t = triples[i];
      t.major = es.eigenvectors().col(order[0]);
      t.semi = es.eigenvectors().col(order[1]);
      if (ratios) {
        t.ratios = *ratios;
      } else if (!(l1 > 0.0)) {
        // Coincident points have no spread and so no preferred direction; the negated test also
        // sends a NaN eigenvalue here.
        t.ratios = {1.0, 1.0};
      } else {
        // Eigenvalues are squared lengths, hence the root, and the missing division of the scatter
        // by the count cancels in the quotient. Eigenvalues 4, 1 and 0.0001 give 0.5 and 0.005,
        // the latter raised to 0.05. Rounding can leave a tiny negative eigenvalue, which is taken
        // as 0.
        t.ratios = {clamp_ratio(std::sqrt(std::max(l2, 0.0) / l1)),
                    clamp_ratio(std::sqrt(std::max(l3, 0.0) / l1))};
      }
    }
  });
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  return from_axes(std::vector<Point>(points.begin(), points.end()), triples);
}

// Reads the tensors as sums of squared gradients, so the order is the reverse of `from_points`:
// the direction of least change, with the smallest eigenvalue, becomes the major axis. It returns
// bare triples because tensors carry no locations; `from_grid` adds the cell centres.
EstimResult<std::vector<AxisTriple>> LocalAnisotropy::from_tensors(
    std::span<const Eigen::Matrix3d> tensors, const std::optional<Ratios>& ratios) {
  if (ratios && !ratios_ok(*ratios)) return std::unexpected(bad("ratios must be in (0, 1]"));
  const std::size_t n = tensors.size();
  std::vector<AxisTriple> out(n);
  parallel::for_range(n, grain_for(n), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (util::interrupt_requested()) return;
      const auto es = decompose(tensors[i]);
      // Smallest first; equal values ranked by index.
      std::array<int, 3> order{0, 1, 2};
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return std::strong_order(es.eigenvalues()[a], es.eigenvalues()[b]) < 0;
      });
      const double ls = es.eigenvalues()[order[0]], lm = es.eigenvalues()[order[1]],
                   ll = es.eigenvalues()[order[2]];
      AxisTriple& t = out[i];
      t.major = es.eigenvectors().col(order[0]);
      t.semi = es.eigenvectors().col(order[1]);
      if (ratios) {
        t.ratios = *ratios;
      } else {
        const double g = std::max(ls, 0.0);
        // A larger eigenvalue means faster change and so a shorter axis: 1, 4 and 16 give
        // sqrt(1/4) = 0.5 and sqrt(1/16) = 0.25. A divisor of zero or less means no change in that
        // direction either, and the ratio is 1.
        t.ratios = {lm <= 0.0 ? 1.0 : clamp_ratio(std::sqrt(g / lm)),
                    ll <= 0.0 ? 1.0 : clamp_ratio(std::sqrt(g / ll))};
      }
    }
  });
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  return out;
}

EstimResult<LocalAnisotropy> LocalAnisotropy::from_grid(const core::Geometry& geometry,
                                                        std::span<const double> values,
                                                        std::uint64_t window,
                                                        const std::optional<Ratios>& ratios) {
  const auto& c = geometry.count;
  std::uint64_t cells = 0;
  // The product is formed with overflow checks, since a wrapped value could match by accident:
  // 2^32 by 2^32 by 1 cells would wrap to 0 and agree with an empty array.
  if (__builtin_mul_overflow(c[0], c[1], &cells) || __builtin_mul_overflow(cells, c[2], &cells) ||
      cells != values.size())
    return std::unexpected(bad("one value per grid cell"));
  if (ratios && !ratios_ok(*ratios)) return std::unexpected(bad("ratios must be in (0, 1]"));
  const std::size_t n = values.size();
  const Eigen::Matrix3d axes = geometry.frame();
  const std::array<std::uint64_t, 3> count = c;

  // Gradients once, before the tensors.
  std::vector<Eigen::Vector3d> grad(n, Eigen::Vector3d::Zero());
  // A vector of char rather than bool, because bool packs several cells into one byte and threads
  // that set neighbouring cells would race.
  std::vector<char> has(n, 0);
  parallel::for_range(n, grain_for(n), [&](std::size_t begin, std::size_t end) {
    for (std::size_t cell = begin; cell < end; ++cell) {
      if (util::interrupt_requested()) return;
      const double v = values[cell];
      // A cell without a finite value keeps a zero gradient and an unset mark, so it adds nothing
      // to the tensor of any window that covers it.
      if (!std::isfinite(v)) continue;
      const core::Ijk ijk = geometry.ijk(cell);
      Eigen::Vector3d g = Eigen::Vector3d::Zero();
      for (int a = 0; a < 3; ++a) {
        core::Ijk fwd = ijk, bwd = ijk;
        bool f_ok = ijk[a] + 1 < count[a], b_ok = ijk[a] > 0;
        double f = 0.0, b = 0.0;
        if (f_ok) {
          ++fwd[a];
          f = values[geometry.index(fwd)];
          f_ok = std::isfinite(f);
        }
        if (b_ok) {
          --bwd[a];
          b = values[geometry.index(bwd)];
          b_ok = std::isfinite(b);
        }
        const double s = geometry.size[a];
        // Central difference where both neighbours are finite, one-sided at an edge or beside a
        // non-finite cell, and 0 with neither, as along the vertical of a single layer. With f =
        // 5, b = 1 and s = 2 the slope is (5 - 1) / 4 = 1.
        double d = 0.0;
        if (f_ok && b_ok)
          d = (f - b) / (2.0 * s);
        else if (f_ok)
          d = (f - v) / s;
        else if (b_ok)
          d = (v - b) / s;
        // The slope was taken along a grid axis; multiplying by that axis's column turns it into
        // world coordinates, so rotated grids give correct directions.
        g += d * axes.col(a);
      }
      grad[cell] = g;
      has[cell] = 1;
    }
  });
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));

  // Eigen leaves these matrices uninitialised and an interrupted loop does not fill them all, so
  // the flag has to be tested before they are decomposed.
  std::vector<Eigen::Matrix3d> tensors(n);
  const bool flat = count[2] == 1;
  parallel::for_range(n, grain_for(n), [&](std::size_t begin, std::size_t end) {
    for (std::size_t cell = begin; cell < end; ++cell) {
      if (util::interrupt_requested()) return;
      const core::Ijk ijk = geometry.ijk(cell);
      core::Ijk lo{}, hi{};
      for (int a = 0; a < 3; ++a) {
        // Both bounds compare before they add or subtract, because the unsigned values would wrap
        // below 0 or with a huge window. For 10 cells, cell 8 and window 3, `lo` is 5, and as 10 -
        // 1 - 8 = 1 is less than 3, `hi` is 9.
        lo[a] = ijk[a] >= window ? ijk[a] - window : 0;
        hi[a] = count[a] - 1 - ijk[a] >= window ? ijk[a] + window : count[a] - 1;
      }
      Eigen::Matrix3d t = Eigen::Matrix3d::Zero();
      for (std::uint64_t k = lo[2]; k <= hi[2]; ++k)
        for (std::uint64_t j = lo[1]; j <= hi[1]; ++j)
          for (std::uint64_t i = lo[0]; i <= hi[0]; ++i) {
            const std::uint64_t o = geometry.index({i, j, k});
            if (has[o]) t += grad[o] * grad[o].transpose();
          }
      // One layer: the vertical is made the direction of greatest change, so
      // the minor axis stays vertical even where the window has no gradient.
      if (flat) t(2, 2) += 10.0 * (t(0, 0) + t(1, 1) + t(2, 2)) + 2.2250738585072014e-308;
      tensors[cell] = t;
    }
  });
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));

  GRALVEN_ASSIGN_OR_RETURN(const std::vector<AxisTriple> triples, from_tensors(tensors, ratios));
  std::vector<Point> centroids(n);
  for (std::size_t cell = 0; cell < n; ++cell)
    centroids[cell] = geometry.point(axes, cell, {0.5, 0.5, 0.5});
  LocalAnisotropy f = from_axes(std::move(centroids), triples);
  // In a single layer the minor ratio would measure the vertical term added to the tensor above
  // rather than the data, so the semi-major ratio replaces it. Ratios given by the caller are
  // kept.
  if (flat && !ratios)
    for (Ratios& r : f.ratios_) r[1] = r[0];
  return f;
}

EstimResult<LocalAnisotropy> LocalAnisotropy::from_mesh(
    std::span<const Point> vertices, std::span<const std::array<std::uint64_t, 3>> triangles,
    std::span<const Point> targets, bool strike, const Ratios& ratios) {
  if (triangles.empty()) return std::unexpected(bad("mesh has no triangles"));
  std::vector<Point> centroids(triangles.size());
  std::vector<Eigen::Vector3d> normals(triangles.size());
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const auto& tri = triangles[t];
    // Indices are checked for the whole mesh before any vertex is read, so one bad triangle
    // refuses the mesh even if no target lies near it.
    if (std::max({tri[0], tri[1], tri[2]}) >= vertices.size())
      return std::unexpected(bad("triangle index outside the vertices"));
    const Eigen::Vector3d p = vec(vertices[tri[0]]), q = vec(vertices[tri[1]]),
                          r = vec(vertices[tri[2]]);
    const Eigen::Vector3d mid = (p + q + r) / 3.0;
    centroids[t] = {mid.x(), mid.y(), mid.z()};
    Eigen::Vector3d nrm = (q - p).cross(r - p);
    // The sign of the cross product follows the vertex order; turning normals upward gives
    // neighbouring triangles the same strike sense however they were wound.
    if (nrm.z() < 0.0) nrm = -nrm;
    normals[t] = nrm;
  }
  if (!ratios_ok(ratios)) return std::unexpected(bad("ratios must be in (0, 1]"));
  // Targets take the triangle with the nearest centroid, not the nearest surface, so beside a very
  // large triangle a small neighbour can be chosen.
  const SearchTree tree = location_index(centroids, 1, kInf);
  const std::size_t m = targets.size();
  std::vector<AxisTriple> triples(m);
  parallel::for_range(m, grain_for(m), [&](std::size_t begin, std::size_t end) {
    SearchScratch scratch;
    for (std::size_t i = begin; i < end; ++i) {
      if (util::interrupt_requested()) return;
      const auto found = around(tree, targets[i], scratch);
      const std::size_t t = found.empty() ? 0 : found.front();
      const Eigen::Vector3d nh = normals[t].normalized();
      // Up crossed with the normal is horizontal and lies in the triangle: the strike. It vanishes
      // for a level triangle, where any horizontal direction would do and +y is taken.
      Eigen::Vector3d s = Eigen::Vector3d::UnitZ().cross(nh);
      if (s.norm() < 1e-9)
        s = Eigen::Vector3d::UnitY();
      else
        s.normalize();
      // The second in-plane direction, along the dip. The normal (0.6, 0, 0.8) gives strike (0, 1,
      // 0) and d = (-0.8, 0, 0.6), which `frame` turns over to (0.8, 0, -0.6), pointing down the
      // slope. `strike` selects which of the two is major; the normal is left as the minor axis.
      const Eigen::Vector3d d = nh.cross(s);
      triples[i] = strike ? AxisTriple{s, d, ratios} : AxisTriple{d, s, ratios};
    }
  });
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  return from_axes(std::vector<Point>(targets.begin(), targets.end()), triples);
}

// ---- free operations -----------------------------------------------------------------------

namespace lva {

// Returns two perpendicular unit vectors, the first along `major` and not pointing upward, the
// second the part of `semi` square to it. Inputs of any length are accepted, and `major` wins
// where the two disagree.
std::pair<Eigen::Vector3d, Eigen::Vector3d> frame(const Eigen::Vector3d& major,
                                                  const Eigen::Vector3d& semi) {
  // A zero or non-finite axis (a degenerate triangle, a zero tensor) still
  // gets a finite frame, so that no NaN angle reaches a field.
  const double mn = major.norm();
  Eigen::Vector3d u = mn > 0.0 && std::isfinite(mn) ? Eigen::Vector3d(major / mn)
                                                     : Eigen::Vector3d::UnitY();
  // An axis and its opposite describe the same ellipsoid, so the downward one is used and the dip
  // gets one sense.
  if (u.z() > 0.0) u = -u;
  // Removes the part of `semi` that lies along u. With u = (0, -1, 0) and semi = (1, 1, 0) the
  // product is -1, which leaves (1, 0, 0).
  Eigen::Vector3d v = semi - u.dot(semi) * u;
  const double vn = v.norm();
  // Relative test: rounding leaves a tiny residue of a parallel semi axis.
  if (vn > 1e-12 * semi.norm() && std::isfinite(vn)) return {u, v / vn};
  // Semi-major parallel to the major axis: the horizontal perpendicular, or
  // west under a vertical major axis.
  v = Eigen::Vector3d::UnitZ().cross(u);
  const double hn = v.norm();
  v = hn > 1e-12 ? Eigen::Vector3d(v / hn) : Eigen::Vector3d(-Eigen::Vector3d::UnitX());
  return {u, v};
}

EstimError invalid() { return bad("the anisotropy field is empty"); }

namespace {
// The samples under `search` without its ellipsoid: every local query
// brings its own.
SearchTree plain_index(std::span<const Sample> samples, const Search& search) {
  Search plain = search;
  plain.anisotropy.reset();
  return SearchTree(samples, plain);
}
}  // namespace

// Entry i of the field goes with target i, unlike `krige_each_local`, which looks up the nearest
// entry; the equal lengths checked here let later loops use one index for both.
EstimResult<SearchTree> local_tree(std::span<const Point> targets, const LocalAnisotropy& field,
                                   std::span<const Sample> samples, const Search& search) {
  if (field.size() != targets.size()) return std::unexpected(bad("one local anisotropy per target"));
  return plain_index(samples, search);
}

namespace {
// A failed query becomes nullopt, which callers take as no result for that target and not as an
// error of the whole run.
std::optional<std::span<const std::size_t>> local_query(const SearchTree& tree,
                                                        const variogram::Anisotropy& a,
                                                        const Point& target,
                                                        std::optional<std::uint32_t> domain,
                                                        SearchScratch& scratch) {
  auto found = tree.neighbors_within(target, domain, a, scratch);
  if (!found) return std::nullopt;
  return *found;
}

Angles3 angles_of(const variogram::Anisotropy& a) {
  return {a.angles().azimuth, a.angles().dip, a.angles().rake};
}
}  // namespace

// Does for a single target what the loop of `for_each_local` does for many. `tree` should come
// from `local_tree`, and the ellipsoid used is returned with the selection so that the caller can
// build its variogram from the same one.
std::optional<LocalSelection> local_neighbors(const SearchTree& tree, const LocalAnisotropy& field,
                                              std::size_t i, const Point& target,
                                              std::optional<std::uint32_t> domain) {
  if (i >= field.size()) return std::nullopt;
  const variogram::Anisotropy a = field.anisotropy(i);
  SearchScratch scratch;
  const auto found = local_query(tree, a, target, domain, scratch);
  if (!found) return std::nullopt;
  return LocalSelection{tree.balanced(target, angles_of(a), *found), a};
}

// Calls `step` from worker threads, possibly several at once and in no fixed order of targets. The
// neighbours it receives are views of buffers that the next target overwrites, so `step` must copy
// what it wants to keep. After an interrupt some steps have already run, and their output must be
// dropped with the error.
EstimResult<void> for_each_local(std::span<const Point> targets, TargetDomains domains,
                                 const LocalAnisotropy& field, std::span<const Sample> samples,
                                 const Search& search, const variogram::Variogram& variogram,
                                 LocalStep step) {
  GRALVEN_ASSIGN_OR_RETURN(const SearchTree tree, local_tree(targets, field, samples, search));
  if (domains && domains->size() != targets.size())
    return std::unexpected(bad("target domains must have one code per target"));
  const std::size_t n = targets.size();
  parallel::for_range(n, grain_for(n), [&](std::size_t begin, std::size_t end) {
    SearchScratch scratch;
    std::vector<Sample> taken;
    for (std::size_t i = begin; i < end; ++i) {
      if (util::interrupt_requested()) return;
      const Point& target = targets[i];
      const std::optional<std::uint32_t> domain =
          domains ? std::optional<std::uint32_t>((*domains)[i]) : std::nullopt;
      const variogram::Anisotropy a = field.anisotropy(i);
      const auto found = local_query(tree, a, target, domain, scratch);
      if (!found) continue;
      const std::vector<std::size_t> order = tree.balanced(target, angles_of(a), *found);
      tree.take_into(target, &a, order, samples, taken);
      // The local ellipsoid replaces the variogram's own, so the neighbours were chosen by the
      // same geometry that the covariances will use.
      const variogram::Variogram local = variogram.with_anisotropy(a);
      step(LocalNeighbours{i, target, order, taken, &local});
    }
  });
  // The targets skipped since the request are not estimates: no result at all.
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  return {};
}

// The field may have any non-zero number of entries, as each target takes the nearest one. `put`
// is called from worker threads with the target's index in the caller's order, and is not called
// for a target without an estimate.
EstimResult<void> krige_each_local(const Kind& kind, std::span<const Point> targets, TargetDomains domains,
                                   const LocalAnisotropy& field, std::span<const Sample> samples,
                                   const Search& search, const variogram::Variogram& variogram, bool weights,
                                   EstimatePut put) {
  if (domains && domains->size() != targets.size())
    return std::unexpected(bad("target domains must have one code per target"));
  const std::size_t n = targets.size();
  if (n == 0) return {};
  if (field.empty()) return std::unexpected(invalid());
  const LocalAnisotropy::Nearest locate(field);
  const SearchTree tree = plain_index(samples, search);
  // Windows of a few lane groups each: enough targets of one sample count
  // to fill the lanes, few enough to keep the loop balanced.
  constexpr std::size_t kWindow = 64;
  // Rounded up so that the last window may be short: 130 targets make windows of 64, 64 and 2.
  const std::size_t windows = (n + kWindow - 1) / kWindow;
  // Targets near one another are searched one after the other, so that
  // they read the same cells of the index and the same samples. Every
  // target's system is solved on its own, whatever its window holds.
  std::unique_ptr<std::size_t[]> visit;
  if (n >= kNearbyFrom) {
    GRALVEN_ASSIGN_OR_RETURN(visit, nearby_visit(targets));
  }
  parallel::for_range(windows, 1, [&](std::size_t first, std::size_t last) {
    SearchScratch scratch, located;
    std::vector<std::size_t> order;
    // One buffer per window slot, allocated up front and not resized, because the spans in `near`
    // point into them until the window has been solved.
    std::vector<std::vector<Sample>> taken(kWindow);
    std::vector<Point> points;
    std::vector<std::span<const Sample>> near;
    std::vector<variogram::Anisotropy> local;
    std::vector<std::size_t> at;
    // Near targets often take one entry of the field, whose anisotropy is
    // then made once for a run of them.
    std::optional<std::size_t> made;
    variogram::Anisotropy a;
    for (std::size_t w = first; w < last; ++w) {
      if (util::interrupt_requested()) return;
      points.clear();
      near.clear();
      local.clear();
      at.clear();
      for (std::size_t v = w * kWindow; v < std::min(n, (w + 1) * kWindow); ++v) {
        const std::size_t i = visit ? visit[v] : v;
        const Point& target = targets[i];
        const std::optional<std::uint32_t> domain =
            domains ? std::optional<std::uint32_t>((*domains)[i]) : std::nullopt;
        const std::size_t entry = locate(target, located);
        // The ellipsoid is rebuilt when the entry differs in content, not merely in index. For
        // entries 4, 4, 7, where 7 has the same bits as 4, it is built once, and `made` may move
        // on to 7 because `a` still describes it.
        if (!made || (*made != entry && !field.same_entry(*made, entry))) a = field.anisotropy(entry);
        made = entry;
        const auto found = local_query(tree, a, target, domain, scratch);
        if (!found) continue;
        tree.balanced_into(target, angles_of(a), *found, order);
        // The slot is the number of targets accepted so far, so a skipped target leaves no gap and
        // `points`, `near`, `local` and `at` stay aligned.
        std::vector<Sample>& mine = taken[points.size()];
        tree.take_into(target, &a, order, samples, mine);
        points.push_back(target);
        near.emplace_back(mine);
        local.push_back(a);
        at.push_back(i);
      }
      if (points.empty()) continue;
      const auto estimates = krige_each(kind, points, near, variogram, weights, local);
      // Position q counts accepted targets of the window; `at` leads back to the caller's index,
      // through both skipped targets and the visiting order.
      for (std::size_t q = 0; q < estimates.size(); ++q)
        if (estimates[q]) put(at[q], *estimates[q]);
    }
  });
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  return {};
}

EstimResult<std::vector<std::optional<Estimate>>> cokrige_many_local(
    std::span<const Point> targets, std::uint64_t variable, const LocalAnisotropy& field,
    std::span<const CoSample> co_samples,
    std::span<const std::pair<std::uint64_t, std::vector<double>>> collocated,
    const Search& search, const variogram::Coregionalization& model, const CoKind& kind) {
  if (search.high_grade && search.high_grade->mode == HighGradeMode::Clamp)
    return std::unexpected(bad("cokriging does not clamp high grades"));
  // Checked before the loop, which reads values[i] for each target and could otherwise run past a
  // short column.
  for (const auto& entry : collocated)
    if (entry.second.size() != targets.size())
      return std::unexpected(bad("one collocated value per target"));
  // Carries over just position and value, in the same order, so that indices found in this index
  // select the full records from `co_samples`.
  std::vector<Sample> samples;
  samples.reserve(co_samples.size());
  for (const CoSample& c : co_samples) {
    Sample s;
    s.x = c.x;
    s.y = c.y;
    s.z = c.z;
    s.value = c.value;
    samples.push_back(s);
  }
  GRALVEN_ASSIGN_OR_RETURN(const SearchTree tree, local_tree(targets, field, samples, search));
  const std::size_t n = targets.size();
  std::vector<std::optional<Estimate>> out(n);
  parallel::for_range(n, grain_for(n), [&](std::size_t begin, std::size_t end) {
    SearchScratch scratch;
    std::vector<CoSample> neighbours;
    std::vector<Collocated> pairs;
    for (std::size_t i = begin; i < end; ++i) {
      if (util::interrupt_requested()) return;
      const Point& target = targets[i];
      const variogram::Anisotropy a = field.anisotropy(i);
      const auto found = local_query(tree, a, target, std::nullopt, scratch);
      if (!found) continue;
      neighbours.clear();
      for (std::size_t j : tree.balanced(target, angles_of(a), *found))
        neighbours.push_back(co_samples[j]);
      pairs.clear();
      // Collects the value of each collocated variable at this very target, by index and without a
      // search.
      for (const auto& [v, values] : collocated) pairs.emplace_back(v, values[i]);
      const variogram::Coregionalization local = model.with_anisotropy(a);
      auto r = collocated_cokrige(target, variable, neighbours, pairs, local, kind);
      // A system that fails leaves this target's slot empty, as a failed search does, and the
      // other targets go on.
      if (r) out[i] = std::move(*r);
    }
  });
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  return out;
}

// ---- moving-window fits ---------------------------------------------------------------------

namespace {

constexpr double kPi = 3.141592653589793;
// Bounds of the fit: ratios from 0.05 to 1 and scales from 0.1 to 10. Working with logarithms
// makes a step a relative change, so halving and doubling weigh the same.
constexpr double kLnRatioMin = -2.995732273553991;  // ln 0.05
constexpr double kLnScaleMax = 2.302585092994046;   // ln 10
constexpr double kLnScaleMin = -2.3025850929940455;
// Bins one node may hold; beyond it the settings would allocate without bound.
constexpr std::uint64_t kMaxBins = std::uint64_t{1} << 24;

// Float to index: truncates toward zero and saturates, NaN and negatives 0.
std::uint64_t to_index(double x) {
  if (!(x > 0.0)) return 0;
  // The constant is 2^64; converting a double of that size or more to the integer type is
  // undefined, so it saturates first.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Used in two phases: sums while pairs are added, then means in place before the fit. `p` and `q`
// are components along the first two frame axes and `w2` is the squared component along the third,
// so the sign of the latter is lost.
struct Bin {
  double n = 0.0;
  double sq = 0.0;  // Σ (Δv)², then γ̂
  double p = 0.0;   // Σ p, then p̄
  double q = 0.0;
  double w2 = 0.0;  // Σ w², then w̄²
};

struct Fitter {
  const variogram::Variogram& shape;
  double total_sill = 0.0;

  // Σ N · (γ̂ / (γ(h) σ²_w / C0) − 1)² over the bins with pairs.
  double objective(std::span<const Bin> bins, double variance, double minor, double theta_deg,
                   double ln_r, double ln_s) const {
    // Turns the bin's mean displacement by theta and divides by the trial ranges to get a reduced
    // distance h. At theta 0, scale 1 and ratio 0.5, p = 3 alone gives h = 3 but q = 3 alone gives
    // h = 6.
    const double t = theta_deg * core::kDegToRad;
    const double c = std::cos(t), s = std::sin(t);
    const double r = std::exp(ln_r), sc = std::exp(ln_s);
    // Raises or lowers the model so that its sill equals the variance in the window: variance 3
    // over sill 2 multiplies gamma by 1.5. The fit then compares shapes, not levels.
    const double scale = variance / total_sill;
    double e = 0.0;
    for (const Bin& b : bins) {
      if (b.n == 0.0) continue;
      const double a0 = (b.p * c - b.q * s) / sc;
      const double a1 = (b.p * s + b.q * c) / (r * sc);
      const double h = std::sqrt(a0 * a0 + a1 * a1 + b.w2 / ((minor * sc) * (minor * sc)));
      const double term = b.sq / (shape.gamma(h) * scale) - 1.0;
      e += b.n * term * term;
    }
    return e;
  }
};

struct NodeFit {
  AxisTriple triple;
  double scale = 1.0;
};

}  // namespace

// For each node, bins the pairs of samples within the window by direction and lag, then looks for
// the angle, semi-major ratio and scale whose model matches the bins best. The minor ratio is
// taken from the reference and not fitted. With a field given, its directions are kept too, and
// only ratio and scale are fitted.
EstimResult<LocalAnisotropy> local_parameters(std::span<const Point> nodes,
                                              std::span<const Point> coords,
                                              std::span<const double> values,
                                              const variogram::Variogram& variogram,
                                              const LocalAnisotropy* anisotropy,
                                              const LocalFitSettings& settings) {
  if (coords.size() != values.size()) return std::unexpected(bad("one value per sample"));
  // Written as a negated conjunction so that NaN settings are refused too.
  if (!(settings.window > 0.0 && settings.lag > 0.0 && settings.max_lag > 0.0))
    return std::unexpected(bad("window, lag and max_lag must be positive"));
  if (settings.sectors == 0) return std::unexpected(bad("sectors must be at least 1"));
  const double c0 = variogram.total_sill();
  if (!(c0 > 0.0 && std::isfinite(c0)) || !variogram.is_stationary())
    return std::unexpected(bad("the variogram needs a positive, finite sill"));
  if (anisotropy && anisotropy->empty()) return std::unexpected(invalid());
  LocalAnisotropy own;
  if (!anisotropy) {
    Angles3 angles{0.0, 0.0, 0.0};
    Ratios ratios{1.0, 1.0};
    // Ranges become ratios to the major one: 100, 50 and 25 give 0.5 and 0.25. The single entry at
    // the origin is the nearest to any location, so `at` spreads it to all samples and nodes.
    if (const auto& a = variogram.anisotropy()) {
      const auto& g = a->angles();
      angles = {g.azimuth, g.dip, g.rake};
      ratios = {g.semi / g.major, g.minor / g.major};
    }
    GRALVEN_ASSIGN_OR_RETURN(own, LocalAnisotropy::make({Point{0.0, 0.0, 0.0}}, {angles}, {ratios}));
  }
  const LocalAnisotropy& reference = anisotropy ? *anisotropy : own;
  const bool rotate = anisotropy == nullptr;

  // Rounded up so that the last lag reaches `max_lag`: 100 / 30 gives 4 lags.
  const std::uint64_t lags = std::max<std::uint64_t>(1, to_index(std::ceil(settings.max_lag / settings.lag)));
  // Dividing the limit avoids an overflow of lags times sectors; the divisor is not zero thanks to
  // the check on `sectors` above.
  if (lags > kMaxBins / settings.sectors)
    return std::unexpected(bad("max_lag / lag and sectors give too many bins"));
  const std::size_t nbins = static_cast<std::size_t>(lags * settings.sectors);

  GRALVEN_ASSIGN_OR_RETURN(const LocalAnisotropy sample_field, reference.at(coords));
  GRALVEN_ASSIGN_OR_RETURN(const LocalAnisotropy node_field, reference.at(nodes));
  const std::vector<Eigen::Matrix3d> sample_frames = sample_field.rotations();
  const std::vector<Eigen::Matrix3d> node_frames = node_field.rotations();

  const SearchTree tree =
      location_index(coords, std::max<std::uint64_t>(1, coords.size()), settings.window);
  // The anisotropy is removed because `objective` already reduces the distance itself. Brace
  // initialisation keeps a temporary bound to the reference member alive as long as `fitter`,
  // which parentheses would not do.
  const Fitter fitter{variogram.with_anisotropy(std::nullopt), c0};
  const double sector_width = kPi / static_cast<double>(settings.sectors);

  const std::size_t m = nodes.size();
  std::vector<NodeFit> fits(m);
  parallel::for_range(m, 1, [&](std::size_t begin, std::size_t end) {
    SearchScratch scratch;
    std::vector<std::size_t> group;
    std::vector<Bin> bins(nbins);
    for (std::size_t node = begin; node < end; ++node) {
      const auto found = around(tree, nodes[node], scratch);
      group.assign(found.begin(), found.end());
      // Fixes the order of summation and which sample comes first in a pair, so the rounding does
      // not depend on the order in which the search returned them.
      std::sort(group.begin(), group.end());
      double mean = 0.0;
      for (const std::size_t g : group) mean += values[g];
      mean /= static_cast<double>(std::max<std::size_t>(1, group.size()));
      double variance = 0.0;
      for (const std::size_t g : group) variance += (values[g] - mean) * (values[g] - mean);
      variance /= static_cast<double>(std::max<std::size_t>(1, group.size()));

      std::fill(bins.begin(), bins.end(), Bin{});
      std::uint64_t pairs = 0;
      for (std::size_t a = 0; a < group.size(); ++a) {
        const std::size_t t = group[a];
        const Eigen::Matrix3d& f = sample_frames[t];
        for (std::size_t b = a + 1; b < group.size(); ++b) {
          const std::size_t h = group[b];
          const Eigen::Vector3d d = vec(coords[h]) - vec(coords[t]);
          const double dist = d.norm();
          // Coincident samples have no direction to sort by. A pair exactly at `max_lag` is kept
          // and falls into the last lag through the clamp below.
          if (dist == 0.0 || dist > settings.max_lag) continue;
          double p = f.row(0).dot(d), q = f.row(1).dot(d), w = f.row(2).dot(d);
          // A pair and its reverse are the same pair, so both are folded onto one half-plane;
          // otherwise opposite displacements would cancel in the bin's mean. For p = 3, q = 4 the
          // angle is negative and the pair becomes (-3, -4), at about 126.9 degrees.
          if (std::atan2(-q, p) < 0.0) {
            p = -p;
            q = -q;
            w = -w;
          }
          double phi = std::fmod(std::atan2(-q, p), kPi);
          if (phi < 0.0) phi += kPi;
          // The clamp catches an angle that rounding carries to the upper edge. With 4 sectors of
          // 45 degrees, 126.9 degrees falls into sector 2.
          const std::uint64_t sector = std::min(to_index(phi / sector_width), settings.sectors - 1);
          const std::uint64_t lag = std::min(to_index(dist / settings.lag), lags - 1);
          // Lags run fastest within a sector: with 4 lags, lag 1 of sector 2 is bin 1 + 2 * 4 = 9.
          Bin& bin = bins[lag + sector * lags];
          const double dv = values[t] - values[h];
          bin.n += 1.0;
          bin.sq += dv * dv;
          bin.p += p;
          bin.q += q;
          bin.w2 += w * w;
          ++pairs;
        }
      }

      const Eigen::Matrix3d& nf = node_frames[node];
      const Eigen::Vector3d a1 = nf.row(0).transpose(), a2 = nf.row(1).transpose();
      const Ratios& node_ratios = node_field.ratios()[node];
      NodeFit& out = fits[node];
      // Too few pairs for a fit: the node keeps the reference's axes and ratios with scale 1.
      if (pairs < settings.min_pairs) {
        out.triple = AxisTriple{a1, a2, node_ratios};
        out.scale = 1.0;
        continue;
      }
      for (Bin& b : bins) {
        if (b.n == 0.0) continue;
        // Half the mean squared difference, the experimental variogram value of the bin.
        b.sq /= 2.0 * b.n;
        b.p /= b.n;
        b.q /= b.n;
        b.w2 /= b.n;
      }
      const double minor = node_ratios[1];
      auto eval = [&](double th, double lr, double ls) {
        return fitter.objective(bins, variance, minor, th, lr, ls);
      };

      double best = kInf, theta = 0.0, ln_r = 0.0, ln_s = 0.0;
      // Steps of 10 degrees from 0 to 170 cover all directions, as a half turn gives the same
      // axis. With 10 ratios and 17 scales that makes 3060 trials, or 170 when the angle is fixed.
      const int rotations = rotate ? 18 : 1;
      for (int ti = 0; ti < rotations; ++ti)
        for (int j = 0; j <= 9; ++j)
          for (int i = 0; i <= 16; ++i) {
            const double th = 10.0 * ti;
            const double lr = (1.0 - j / 9.0) * kLnRatioMin;
            // Scales are spaced evenly in the logarithm from 0.1 to 10, with i = 8 at scale 1.
            const double ls = i * std::log(100.0) / 16.0 - std::log(10.0);
            const double e = eval(th, lr, ls);
            // A NaN objective fails this test, so with a variance of exactly 0 the start values
            // remain: no rotation, ratio 1 and scale 1.
            if (e < best) {
              best = e;
              theta = th;
              ln_r = lr;
              ln_s = ls;
            }
          }

      // Half the spacing of the coarse grid in each parameter: 10 / 2 degrees, ln 20 / 18 and ln
      // 100 / 32. The refinement therefore starts between the grid points. A step of 0 locks the
      // angle.
      std::array<double, 3> steps{rotate ? 5.0 : 0.0, 0.1664295707529995, 0.14391156831212787};
      std::array<double, 3> x{theta, ln_r, ln_s};
      auto clamped = [](std::array<double, 3> v) {
        v[1] = std::clamp(v[1], kLnRatioMin, 0.0);
        v[2] = std::clamp(v[2], kLnScaleMin, kLnScaleMax);
        return v;
      };
      // Moves one parameter at a time, takes an improvement at once, and halves the steps after
      // each sweep; the last sweep turns by 5 / 128, about 0.04 degrees.
      for (int sweep = 0; sweep < 8; ++sweep) {
        for (int k = 0; k < 3; ++k) {
          if (steps[k] == 0.0) continue;
          for (const double sign : {-1.0, 1.0}) {
            std::array<double, 3> y = x;
            y[k] += sign * steps[k];
            y = clamped(y);
            const double e = eval(y[0], y[1], y[2]);
            if (e < best) {
              best = e;
              x = y;
            }
          }
        }
        for (double& s : steps) s *= 0.5;
      }

      // The refinement does not bound the angle, so it is brought back to [0, 180) here: -5
      // becomes 175.
      double th = std::fmod(x[0], 180.0);
      if (th < 0.0) th += 180.0;
      const double t = th * core::kDegToRad;
      const double c = std::cos(t), s = std::sin(t);
      // Must mirror the rotation in `objective`: the component of a displacement along c * a1 - s
      // * a2 is p * c - q * s, the `a0` minimised there. The third axis of the frame stays as it
      // was.
      out.triple = AxisTriple{c * a1 - s * a2, s * a1 + c * a2, {std::exp(x[1]), minor}};
      out.scale = std::exp(x[2]);
    }
  });

  std::vector<AxisTriple> triples(m);
  std::vector<double> scales(m);
  for (std::size_t i = 0; i < m; ++i) {
    triples[i] = fits[i].triple;
    scales[i] = fits[i].scale;
  }
  // The scales are 1 or the exponential of a bounded logarithm, so they pass the positivity check;
  // the temporary field is what allows the consuming call.
  return LocalAnisotropy::from_axes(std::vector<Point>(nodes.begin(), nodes.end()), triples)
      .with_scales(std::move(scales));
}

}  // namespace lva

}  // namespace gralven::estimation
