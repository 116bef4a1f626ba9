#include "gralven/modeling/partition.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <nanoflann.hpp>
#include <string>

#include "gralven/modeling/rbf_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/kdtree.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::modeling {

namespace detail {

using Cloud = util::kdtree::Cloud<>;
using Tree = util::kdtree::Tree<>;

// A k-d tree owning its points; absent over an empty list.
class PointTree {
 public:
  explicit PointTree(std::vector<Vec3> points)
      : points_(std::move(points)), cloud_{points_}, tree_(3, cloud_, nanoflann::KDTreeSingleIndexAdaptorParams(16)) {
    tree_.buildIndex();
  }
  const std::vector<Vec3>& points() const { return points_; }
  const Tree& tree() const { return tree_; }

 private:
  std::vector<Vec3> points_;
  Cloud cloud_;
  Tree tree_;
};

}  // namespace detail

namespace {

using detail::PointTree;

double dist2(const Vec3& a, const Vec3& b) {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return x * x + y * y + z * z;
}

constexpr double kBall = 2.1650635094610964;  // 1.25·√3
constexpr unsigned kMaxDepth = 12;

// Indices, ascending, of the points strictly inside the ball; none without a tree.
std::vector<std::uint32_t> within(const PointTree* tree, const Vec3& centre, double radius) {
  std::vector<std::uint32_t> out;
  if (!tree) return out;
  std::vector<std::pair<std::uint32_t, double>> found;
  nanoflann::SearchParams params(32, 0.0f, false);
  // The tree's query may stop short of the boundary; the test below decides.
  tree->tree().radiusSearch(centre.data(), std::nextafter(radius * radius, INFINITY), found, params);
  const double r2 = radius * radius;
  for (const auto& [i, d] : found)
    if (dist2(tree->points()[i], centre) < r2) out.push_back(i);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

struct Band {
  std::vector<std::size_t> patches;
  std::unique_ptr<PointTree> tree;
  double radius = 0.0;
};

PartitionRbf::PartitionRbf() = default;
PartitionRbf::~PartitionRbf() = default;
PartitionRbf::PartitionRbf(PartitionRbf&&) noexcept = default;
PartitionRbf& PartitionRbf::operator=(PartitionRbf&&) noexcept = default;

ModelResult<PartitionRbf> PartitionRbf::fit(const ConstraintSet& constraints,
                                            const RbfOptions& options, std::uint64_t P) {
  GRALVEN_TRY(constraints.validate());
  if (P < kMinPatch)
    return std::unexpected(ModelError::parameter("patch must be 0 (dense) or at least " +
                                                 std::to_string(kMinPatch) + ", got " +
                                                 std::to_string(P)));
  const auto& vals = constraints.values();
  const auto& ders = constraints.derivatives();
  const std::size_t n = vals.size(), m = ders.size();
  if (n > 0xFFFFFFFFull || m > 0xFFFFFFFFull)
    return std::unexpected(ModelError::parameter("too many constraints for a k-d tree of 32-bit indices"));
  PartitionRbf out;
  GRALVEN_ASSIGN_OR_RETURN(detail::Frame frame, detail::frame_of(constraints, options.anisotropy));
  out.transform_ = std::move(frame.transform);
  out.centre_ = frame.centre;
  out.scale_ = frame.scale;
  out.direction_matrix_ = frame.direction_matrix;
  const double scale = frame.scale;
  const std::vector<Vec3>& vp = frame.values;
  const std::vector<Vec3>& dp = frame.derivatives;
  const std::vector<Vec3>& mapped_v = frame.mapped_values;
  const std::vector<Vec3>& mapped_d = frame.mapped_derivatives;

  std::vector<std::uint32_t> sample_index;
  std::vector<Vec3> sp;
  for (std::size_t i = 0; i < n; ++i)
    if (!vals[i].boundary) {
      sample_index.push_back(static_cast<std::uint32_t>(i));
      sp.push_back(vp[i]);
    }
  std::unique_ptr<PointTree> vtree, dtree, stree;
  if (n) vtree = std::make_unique<PointTree>(vp);
  if (m) dtree = std::make_unique<PointTree>(dp);
  if (!sp.empty()) stree = std::make_unique<PointTree>(sp);

  // Octree, depth first.
  struct Cell {
    Vec3 centre;
    double half;
    unsigned depth;
  };
  std::vector<Cell> stack{{{0.0, 0.0, 0.0}, 1.0, 0}};
  std::vector<Cell> leaves;
  util::InterruptPoll poll(64);
  while (!stack.empty()) {
    if (poll()) return std::unexpected(ModelError::parameter("interrupted"));
    const Cell c = stack.back();
    stack.pop_back();
    bool leaf = c.depth >= kMaxDepth;
    if (!leaf) {
      const double r = kBall * c.half;
      const std::size_t count = within(vtree.get(), c.centre, r).size() + within(dtree.get(), c.centre, r).size();
      leaf = count <= P;
    }
    if (leaf) {
      leaves.push_back(c);
      continue;
    }
    const double q = c.half / 2.0;
    for (int z : {1, -1})
      for (int y : {1, -1})
        for (int x : {1, -1})
          stack.push_back({{c.centre[0] + x * q, c.centre[1] + y * q, c.centre[2] + z * q}, q, c.depth + 1});
  }

  std::vector<double> all_values(n);
  for (std::size_t i = 0; i < n; ++i) all_values[i] = vals[i].value;
  const double vg = value_scale(all_values);
  const std::size_t min_values = std::min<std::size_t>(P / 2, n);
  const double e = options.kernel == Kernel::Biharmonic ? 1.0 : options.kernel == Kernel::Triharmonic ? 3.0 : 2.0;
  const std::vector<Vec3> du = detail::mapped_directions(frame, constraints);
  // A ball that holds one straight hole alone has collinear points, under
  // which a linear drift is undetermined. Such a patch takes in the nearest
  // points off that line until its rows determine the drift, which the
  // whole set must do for any patch to manage it.
  bool can_grow = false;
  if (n > 0 && (m > 0 || options.kernel != Kernel::Biharmonic || options.degree != 0)) {
    can_grow = detail::DriftSpan::of(vp, du).rank(detail::kDriftSlight) == 3;
  }

  auto fitted = parallel::try_collect<Patch, ModelError>(leaves.size(), [&](std::size_t li) -> ModelResult<Patch> {
    if (util::interrupt_requested()) return std::unexpected(ModelError::parameter("interrupted"));
    const Cell& c = leaves[li];
    double R = kBall * c.half;
    if (within(vtree.get(), c.centre, R).size() < min_values && min_values > 0) {
      std::vector<std::uint32_t> idx(min_values);
      std::vector<double> d2(min_values);
      const std::size_t got = vtree->tree().knnSearch(c.centre.data(), min_values, idx.data(), d2.data());
      double far = 0.0;
      for (std::size_t k = 0; k < got; ++k) far = std::max(far, dist2(vp[idx[k]], c.centre));
      R = std::max(R, 1.000000001 * std::sqrt(far));
    }
    std::vector<std::uint32_t> inside = within(vtree.get(), c.centre, R);
    if (stree && within(stree.get(), c.centre, R).empty()) {
      // Every patch fits at least one sample, not boundary points alone. The
      // nearest sample joins the local rows without widening the ball: a
      // ball grown to reach it could swallow every row of the set.
      std::uint32_t idx = 0;
      double d2 = 0.0;
      stree->tree().knnSearch(c.centre.data(), 1, &idx, &d2);
      inside.insert(std::upper_bound(inside.begin(), inside.end(), sample_index[idx]), sample_index[idx]);
    }
    const std::vector<std::uint32_t> local_ders = within(dtree.get(), c.centre, R);
    const bool linear = !local_ders.empty() || options.kernel != Kernel::Biharmonic || options.degree != 0;
    if (can_grow && linear) {
      detail::DriftSpan span(c.centre);
      for (std::uint32_t i : inside) span.add_point(vp[i]);
      for (std::uint32_t h : local_ders) span.add_direction(du[h], R);
      // The nearest points first, in widening searches; a point joins the
      // local rows, without widening the ball, when it resolves an axis the
      // rows left free (widening the ball to reach it would take in the rest
      // of its hole too). The search stops after a few patches' worth of
      // points: a set that resolves every axis only as a whole is left to
      // the solve.
      const std::size_t reach = std::min<std::size_t>(n, inside.size() + 4 * P + 64);
      std::size_t k = std::min<std::size_t>(reach, inside.size() + 64), from = 0;
      std::vector<std::uint32_t> idx, joined;
      std::vector<double> d2;
      for (int rank = span.rank(detail::kDriftSlight); rank < 3 && from < reach;) {
        if (util::interrupt_requested()) return std::unexpected(ModelError::parameter("interrupted"));
        idx.resize(k);
        d2.resize(k);
        const std::size_t got = vtree->tree().knnSearch(c.centre.data(), k, idx.data(), d2.data());
        for (std::size_t a = from; a < got && rank < 3; ++a) {
          const std::uint32_t i = idx[a];
          if (std::binary_search(inside.begin(), inside.end(), i)) continue;
          detail::DriftSpan trial = span;
          trial.add_point(vp[i]);
          const int r = trial.rank(detail::kDriftSlight);
          if (r <= rank) continue;
          span = trial;
          rank = r;
          joined.push_back(i);
        }
        if (got < k || k == reach) break;
        from = got;
        k = std::min<std::size_t>(reach, 2 * k);
      }
      for (std::uint32_t i : joined) inside.insert(std::upper_bound(inside.begin(), inside.end(), i), i);
    }
    ConstraintSet local;
    std::vector<Vec3> lv, ld;
    std::vector<double> local_values;
    for (std::uint32_t i : inside) {
      local.append(vals[i]);
      lv.push_back(mapped_v[i]);
      local_values.push_back(vals[i].value);
    }
    for (std::uint32_t i : local_ders) {
      local.append(ders[i]);
      ld.push_back(mapped_d[i]);
    }
    const double sp_local = normalization(lv, ld).second;
    const double vp_local = value_scale(local_values);
    const double f = std::pow(scale / sp_local, e) * vg / vp_local;
    RbfOptions lo = options;
    lo.smoothing *= f;
    lo.boundary_tolerance *= f;
    lo.gradient_nugget *= f;
    GRALVEN_ASSIGN_OR_RETURN(Rbf rbf, Rbf::fit_constraints(local, lo));
    return Patch{std::move(rbf), c.centre, R};
  });
  if (!fitted) return std::unexpected(std::move(fitted).error());
  out.patches_ = std::move(*fitted);

  std::map<std::int32_t, std::vector<std::size_t>> keyed;
  for (std::size_t i = 0; i < out.patches_.size(); ++i) {
    const double l = std::ceil(std::log2(out.patches_[i].radius));
    std::int32_t key = 0;
    if (!std::isnan(l)) key = l >= INT32_MAX ? INT32_MAX : l <= INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(l);
    keyed[key].push_back(i);
  }
  for (auto& [key, list] : keyed) {
    auto band = std::make_shared<Band>();
    std::vector<Vec3> centres;
    for (std::size_t i : list) {
      centres.push_back(out.patches_[i].centre);
      band->radius = std::max(band->radius, out.patches_[i].radius);
    }
    band->patches = std::move(list);
    band->tree = std::make_unique<PointTree>(std::move(centres));
    out.bands_.push_back(std::move(band));
  }
  return out;
}

Vec3 PartitionRbf::normalized(const Vec3& p) const {
  const Vec3 q = transform_ ? transform_->apply(p) : p;
  return {(q[0] - centre_[0]) / scale_, (q[1] - centre_[1]) / scale_, (q[2] - centre_[2]) / scale_};
}

std::vector<PatchWeight> PartitionRbf::weights(const Vec3& p) const {
  Vec3 y = normalized(p);
  std::array<bool, 3> clamped{};
  for (int a = 0; a < 3; ++a) {
    const double c = std::clamp(y[a], -1.0, 1.0);
    clamped[a] = c != y[a];
    y[a] = c;
  }
  std::vector<PatchWeight> out;
  for (const auto& band : bands_) {
    for (std::uint32_t k : within(band->tree.get(), y, band->radius)) {
      const std::size_t i = band->patches[k];
      const Patch& patch = patches_[i];
      const double d2 = dist2(y, patch.centre);
      const double R = patch.radius;
      if (!(d2 < R * R)) continue;
      const double rho = std::sqrt(d2) / R;
      const double w = std::pow(1.0 - rho, 4) * (4.0 * rho + 1.0);
      const double g = -20.0 * std::pow(1.0 - rho, 3) / (R * R);
      Vec3 grad;
      for (int a = 0; a < 3; ++a) grad[a] = clamped[a] ? 0.0 : g * (y[a] - patch.centre[a]);
      out.push_back({i, w, grad});
    }
  }
  std::sort(out.begin(), out.end(), [](const PatchWeight& a, const PatchWeight& b) { return a.patch < b.patch; });
  return out;
}

double PartitionRbf::value(const Vec3& p) const {
  double W = 0.0, F = 0.0;
  for (const PatchWeight& w : weights(p)) {
    W += w.weight;
    F += w.weight * patches_[w.patch].rbf.value(p);
  }
  return F / W;
}

Vec3 PartitionRbf::gradient(const Vec3& p) const {
  const std::vector<PatchWeight> ws = weights(p);
  std::vector<double> f(ws.size());
  double W = 0.0, F = 0.0;
  for (std::size_t k = 0; k < ws.size(); ++k) {
    f[k] = patches_[ws[k].patch].rbf.value(p);
    W += ws[k].weight;
    F += ws[k].weight * f[k];
  }
  F /= W;
  Eigen::Vector3d g = Eigen::Vector3d::Zero();
  for (std::size_t k = 0; k < ws.size(); ++k) {
    const Vec3 gi = patches_[ws[k].patch].rbf.gradient(p);
    const Eigen::Vector3d gw(ws[k].gradient[0], ws[k].gradient[1], ws[k].gradient[2]);
    g += ws[k].weight * Eigen::Vector3d(gi[0], gi[1], gi[2]) + (f[k] - F) * (direction_matrix_.transpose() * gw);
  }
  g /= W;
  return {g[0], g[1], g[2]};
}

ModelResult<RbfField> RbfField::fit(const ConstraintSet& constraints, const RbfOptions& options) {
  RbfField out;
  const bool dense = options.patch ? *options.patch == 0 : constraints.rows() <= kDenseRows;
  if (dense) {
    GRALVEN_ASSIGN_OR_RETURN(Rbf rbf, Rbf::fit_constraints(constraints, options));
    out.field_ = std::move(rbf);
  } else {
    GRALVEN_ASSIGN_OR_RETURN(PartitionRbf part,
                             PartitionRbf::fit(constraints, options, options.patch.value_or(kDefaultPatch)));
    out.field_ = std::move(part);
  }
  return out;
}

double RbfField::value(const Vec3& p) const {
  return std::visit([&](const auto& f) { return f.value(p); }, field_);
}

Vec3 RbfField::gradient(const Vec3& p) const {
  return std::visit([&](const auto& f) { return f.gradient(p); }, field_);
}

std::size_t RbfField::patches() const {
  if (const auto* part = std::get_if<PartitionRbf>(&field_)) return part->patches();
  return 1;
}

}  // namespace gralven::modeling
