#include "gralven/modeling/partition.h"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <compare>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <nanoflann.hpp>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "gralven/modeling/partition_internal.h"
#include "gralven/modeling/rbf_internal.h"
#include "gralven/modeling/section_internal.h"
#include "gralven/modeling/steps_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::modeling {

namespace {

using detail::dist2;
using detail::PointTree;
using detail::rounded;
using detail::unmapping;
using detail::wendland;
using detail::within;
using detail::world_point;

std::string point_text(const Vec3& p) {
  return "(" + util::message_number(p[0]) + ", " + util::message_number(p[1]) + ", " +
         util::message_number(p[2]) + ")";
}

constexpr double kBall = 2.1650635094610964;  // 1.25·√3
constexpr unsigned kMaxDepth = 12;
// A local system that fails is rebuilt from the children of its cell, down
// to this many levels below the octree's deepest.
constexpr unsigned kRebuildLevels = 12;
// The fewest value rows of a local system: one more than a linear drift's
// four terms.
constexpr std::size_t kFewestValues = 5;
// Rows that join a local system from beyond this many times the reach of
// the ball's own rows from their mean are judged against the spread of
// those rows: near rows (another hole a few spacings off) extend the system
// as the whole set does, while a far group's lever would otherwise leave
// the ball's own axes unresolved beside it and draw in most of a long hole.
// Measured beside far groups of holes, where it keeps the systems near their
// own rows, and on real holes, where near rows alone join.
constexpr double kFarLever = 4.0;

// The spread, relative to the largest, that a patch's rows must reach
// across every axis (where the whole set does) before its linear drift is
// left to them: rows of one hole and a far point or two pin a drift across
// the hole that extrapolates to hundreds beside it.
constexpr double kDriftPinned = 0.1;

void insert_sorted(std::vector<std::uint32_t>& list, std::uint32_t i) {
  list.insert(std::upper_bound(list.begin(), list.end(), i), i);
}

struct Cell {
  Vec3 centre;
  double half;
  unsigned depth;
};

// The children of a cell in the order the octree visits them: x changing
// fastest, negative before positive.
std::array<Cell, 8> children(const Cell& c) {
  std::array<Cell, 8> out;
  const double q = c.half / 2.0;
  std::size_t k = 0;
  for (int z : {-1, 1})
    for (int y : {-1, 1})
      for (int x : {-1, 1})
        out[k++] = {{c.centre[0] + x * q, c.centre[1] + y * q, c.centre[2] + z * q}, q,
                    c.depth + 1};
  return out;
}

}  // namespace

// The patches whose radii share one power of two, found through a k-d tree
// over their centres.
struct Band {
  std::vector<std::size_t> patches;
  std::unique_ptr<detail::PointTree> tree;
  double radius = 0.0;
};

namespace {

// The bands of balls of these centres and radii, by ascending radius.
std::vector<std::shared_ptr<const Band>> bands_of(const std::vector<Vec3>& centres,
                                                  const std::vector<double>& radii) {
  std::map<std::int32_t, std::vector<std::size_t>> keyed;
  for (std::size_t i = 0; i < radii.size(); ++i) {
    const double l = std::ceil(std::log2(radii[i]));
    std::int32_t key = 0;
    if (!std::isnan(l))
      key = l >= INT32_MAX ? INT32_MAX : l <= INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(l);
    keyed[key].push_back(i);
  }
  std::vector<std::shared_ptr<const Band>> out;
  for (auto& [key, list] : keyed) {
    auto band = std::make_shared<Band>();
    std::vector<Vec3> at;
    for (std::size_t i : list) {
      at.push_back(centres[i]);
      band->radius = std::max(band->radius, radii[i]);
    }
    band->patches = std::move(list);
    band->tree = std::make_unique<detail::PointTree>(std::move(at));
    out.push_back(std::move(band));
  }
  return out;
}

// The rows a k-d tree search finds, handed to `visit` as found, with no
// list built: a nanoflann result set.
template <class Visit>
class BallSearch {
 public:
  BallSearch(double radius2, Visit& visit) : radius2_(radius2), visit_(visit) {}
  void init() {}
  void clear() {}
  std::size_t size() const { return count_; }
  bool full() const { return true; }
  double worstDist() const { return radius2_; }
  bool addPoint(double d2, std::uint32_t index) {
    if (d2 < radius2_) {
      visit_(index);
      ++count_;
    }
    return true;
  }

 private:
  double radius2_;
  Visit& visit_;
  std::size_t count_ = 0;
};

// Calls visit(i, rho) for every patch whose ball holds `y` strictly: i its
// index among `patches`, whose balls `bands` holds, and rho the distance
// from its centre over its radius. The order of the calls is the search's
// own.
template <class Visit>
void for_each_ball(const std::vector<std::shared_ptr<const Band>>& bands,
                   const std::vector<Patch>& patches, const Vec3& y, Visit&& visit) {
  for (const auto& band : bands) {
    const auto found = [&](std::uint32_t k) {
      const std::size_t i = band->patches[k];
      const double d2 = dist2(y, patches[i].centre);
      const double R = patches[i].radius;
      if (d2 < R * R) visit(i, std::sqrt(d2) / R);
    };
    // The tree's query may stop short of the boundary; the test above decides.
    BallSearch<decltype(found)> search(std::nextafter(band->radius * band->radius, INFINITY), found);
    band->tree->tree().radiusSearchCustomCallback(y.data(), search,
                                                  nanoflann::SearchParams(32, 0.0f, false));
  }
}

// Values computed once per key by the first task that asks; a task that
// asks meanwhile waits for it rather than computing it again. Each value
// depends on its key alone, so which task computes it does not matter. A
// task waits only on one that is computing, and computing never waits on
// another key, so no two tasks wait on each other.
template <class Key, class Value>
class Once {
 public:
  template <class Compute>
  Value get(Key key, Compute&& compute) {
    std::promise<Value> promise;
    std::shared_future<Value> known;
    {
      std::lock_guard lock(mutex_);
      auto [at, fresh] = done_.try_emplace(std::move(key));
      if (fresh)
        at->second = promise.get_future().share();
      else
        known = at->second;
    }
    if (known.valid()) return known.get();
    try {
      Value out = compute();
      promise.set_value(out);
      return out;
    } catch (...) {
      // Those waiting meet the same failure (memory running out, say).
      promise.set_exception(std::current_exception());
      throw;
    }
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::shared_future<Value>> done_;
};

// One local system's rows, by position in the whole set (ascending), and
// the radius of its ball.
struct LocalRows {
  std::vector<std::uint32_t> values, derivatives;
  double radius = 0.0;
  bool expanded = false;  // the ball reaches beyond the cell's to take in enough value rows
  bool grown = false;     // rows from beyond the ball joined to determine the drift
};

// The fits of the local systems of one partition, over what they share.
class Locals {
 public:
  Locals(const ConstraintSet& constraints, const RbfOptions& options, const detail::Frame& frame)
      : constraints_(constraints), options_(options), frame_(frame), unmap_(unmapping(frame)) {
    const auto& vals = constraints.values();
    for (std::size_t i = 0; i < vals.size(); ++i)
      if (!vals[i].boundary) {
        sample_index_.push_back(static_cast<std::uint32_t>(i));
        samples_.push_back(frame.values[i]);
      }
    if (!frame.values.empty()) vtree_ = std::make_unique<PointTree>(frame.values);
    if (!frame.derivatives.empty()) dtree_ = std::make_unique<PointTree>(frame.derivatives);
    if (!samples_.empty()) stree_ = std::make_unique<PointTree>(samples_);
    std::vector<double> all(vals.size());
    for (std::size_t i = 0; i < vals.size(); ++i) all[i] = vals[i].value;
    vg_ = value_scale(all);
    e_ = options.kernel == Kernel::Biharmonic    ? 1.0
         : options.kernel == Kernel::Triharmonic ? 3.0
                                                  : 2.0;
    directions_ = detail::mapped_directions(frame, constraints);
    steps_.emplace(constraints, options.kernel, frame, vtree_.get());
  }

  // The samples beside steps, and the judgement of the fields around them.
  const detail::StepSmoothing& steps() const { return *steps_; }

  // The orientations' directions in normalised coordinates.
  const std::vector<Vec3>& directions() const { return directions_; }

  // Value and derivative rows strictly inside the ball of radius r.
  std::size_t count(const Vec3& centre, double r) const {
    return within(vtree_.get(), centre, r).size() + within(dtree_.get(), centre, r).size();
  }

  // A ball that holds one straight hole alone has collinear points, under
  // which a linear drift is undetermined: such a patch takes in the nearest
  // points off that line until its rows determine the drift. `tolerance` is
  // the spread, relative to the largest, that counts as resolving an axis.
  void grow_to(double tolerance) { grow_ = tolerance; }

  // The patches of a cell: one, or when its local system fails (too wide a
  // range of distances for double precision), one rebuilt smaller: those of
  // its children in their order when the cell's own ball holds the rows,
  // else one around half as many nearest rows. Refused only when the
  // smallest local system fails, with and without the rows of other holes
  // its drift took in. `beyond`: the rows of other holes that the drift of
  // the cell's nearest rows needs lie beyond double precision beside them.
  ModelResult<std::vector<Patch>> fit(const Cell& cell, std::size_t min_values,
                                      bool beyond = false) const {
    if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
    if (beyond) {
      GRALVEN_ASSIGN_OR_RETURN(LocalRows near, rows_of(cell, min_values, false));
      if (!drift_left(near)) return fit(cell, min_values, false);
      return rebuilt(cell, min_values, near, true,
                     ModelError::singular(detail::kRbfNotInvertible));
    }
    GRALVEN_ASSIGN_OR_RETURN(LocalRows rows, rows_of(cell, min_values, true));
    // How the first smoothed fit, the most smoothed, went: where it fails,
    // the fit without smoothing, which no ridge steadies, fails as well.
    bool smoothing_tried = false;
    std::optional<ModelError> smoothing_failed;
    const detail::StepSmoothing::Refit refit = [&](std::vector<double> row_ridge) {
      ModelResult<Rbf> fitted = solve(rows, false, std::move(row_ridge));
      if (!std::exchange(smoothing_tried, true) && !fitted) smoothing_failed = fitted.error();
      return fitted;
    };
    std::vector<Patch> out;
    ModelResult<Rbf> rbf = std::unexpected(ModelError::singular(detail::kRbfNotInvertible));
    if (std::optional<detail::StepSmoothing::Smoothed> smoothed = steps_->smooth(rows.values, refit)) {
      out.push_back(Patch{std::move(smoothed->rbf), cell.centre, rows.radius,
                          Patch::Origin::Relaxed, rows.grown, std::move(smoothed->rows),
                          site_of(cell, rows)});
    } else if (smoothing_failed) {
      if (smoothing_failed->kind() != ModelError::SingularSystem)
        return std::unexpected(std::move(*smoothing_failed));
      rbf = std::unexpected(std::move(*smoothing_failed));
    } else {
      rbf = solve(rows, false);
      if (!rbf && rbf.error().kind() != ModelError::SingularSystem)
        return std::unexpected(std::move(rbf).error());
      if (rbf) out = one(std::move(*rbf), cell, rows, Patch::Origin::Own);
    }
    if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
    if (out.empty()) return smaller(cell, min_values, rows, std::move(rbf).error());
    return out;
  }

 private:
  // The patches of a cell whose local system on `rows` could not be used
  // (`error`), fitted smaller: at once from the fewest nearest rows where
  // those of other holes that its drift needs lie too far beyond them for
  // double precision, else rebuilt.
  ModelResult<std::vector<Patch>> smaller(const Cell& cell, std::size_t min_values,
                                          const LocalRows& rows, ModelError error) const {
    const std::size_t fewest = std::min(kFewestValues, constraints_.values().size());
    if (rows.grown && rows.expanded && min_values > fewest) {
      // The nearest rows to a cell in empty ground beside a hole, with the
      // rows of other holes that determine their drift. When those lie too
      // far beyond the closest samples for double precision, every smaller
      // set of nearest rows fails with them too: the cell goes to the
      // smallest system at once, rather than trying each on the way down,
      // as every such cell beside the hole would. Found on the smallest
      // system around the closest rows.
      GRALVEN_ASSIGN_OR_RETURN(LocalRows near, rows_of(cell, min_values, false));
      GRALVEN_ASSIGN_OR_RETURN(bool far, far_beyond(near, cell.depth));
      if (far) {
        GRALVEN_ASSIGN_OR_RETURN(std::vector<Patch> out, fit(cell, fewest, true));
        for (Patch& p : out)
          if (p.origin == Patch::Origin::Own) p.origin = Patch::Origin::Fewer;
        return out;
      }
    }
    return rebuilt(cell, min_values, rows, false, std::move(error));
  }

  // The patches of a cell whose local system on `rows` failed with `error`,
  // rebuilt smaller. With `beyond`, the rows of other holes that its drift
  // needs lie beyond double precision (see fit): `rows` are the ball's own,
  // and the smallest system keeps a drift along the axes they resolve.
  ModelResult<std::vector<Patch>> rebuilt(const Cell& cell, std::size_t min_values,
                                          const LocalRows& rows, bool beyond,
                                          ModelError error) const {
    const std::size_t fewest = std::min(kFewestValues, constraints_.values().size());
    if (!rows.expanded && cell.depth < kMaxDepth + kRebuildLevels) {
      // The cell's own ball holds the rows: its children's hold fewer. Side
      // by side, since a rebuild beside far holes can run a dozen levels
      // deep; the error is that of the first child, in their order, that
      // cannot be fitted.
      const std::array<Cell, 8> cells = children(cell);
      GRALVEN_ASSIGN_OR_RETURN(
          std::vector<std::vector<Patch>> parts,
          (parallel::try_collect<std::vector<Patch>, ModelError>(
              cells.size(), [&](std::size_t k) {
                return fit(cells[k], std::max(min_values / 2, fewest));
              })));
      std::vector<Patch> out;
      for (std::vector<Patch>& part : parts)
        for (Patch& p : part) {
          if (p.origin == Patch::Origin::Own) p.origin = Patch::Origin::Children;
          out.push_back(std::move(p));
        }
      return out;
    }
    // The rows are the nearest to a cell that holds too few: half as many.
    if (rows.expanded && min_values > fewest) {
      GRALVEN_ASSIGN_OR_RETURN(std::vector<Patch> out,
                               fit(cell, std::max(min_values / 2, fewest)));
      for (Patch& p : out)
        if (p.origin == Patch::Origin::Own) p.origin = Patch::Origin::Fewer;
      return out;
    }
    // The smallest system. Rows of other holes that determine the drift
    // around one hole can lie too far beyond its closest samples for double
    // precision: without them, the drift runs along the axes the hole's
    // rows resolve.
    if (beyond || rows.grown) {
      LocalRows near = rows;
      if (!beyond) {
        GRALVEN_ASSIGN_OR_RETURN(near, rows_of(cell, min_values, false));
      }
      ModelResult<Rbf> along = solve(near, true);
      if (along) return one(std::move(*along), cell, near, Patch::Origin::Along);
      if (along.error().kind() != ModelError::SingularSystem)
        return std::unexpected(std::move(along).error());
      if (beyond) error = std::move(along).error();
    }
    return std::unexpected(smallest(std::move(error), cell, rows));
  }

  // Whether the value rows and orientations of `rows` (without rows from
  // beyond the ball) leave a linear drift to rows of other holes.
  bool drift_left(const LocalRows& rows) const {
    if (!grow_ || !detail::linear_drift(options_, rows.derivatives.size()) || rows.values.empty())
      return false;
    return span_of(rows.values, rows.derivatives, rows.radius).rank(*grow_) < 3;
  }

  // The spread of value rows and of orientations weighed over a ball of
  // radius R, relative to the first row, so that the sums keep their digits
  // whichever cell asks.
  detail::DriftSpan span_of(const std::vector<std::uint32_t>& values,
                            const std::vector<std::uint32_t>& derivatives, double R) const {
    const std::vector<Vec3>& vp = frame_.values;
    detail::DriftSpan span(values.empty() ? Vec3{} : vp[values.front()]);
    for (std::uint32_t i : values) span.add_point(vp[i]);
    for (std::uint32_t h : derivatives) span.add_direction(directions_[h], R);
    return span;
  }

  // Whether the rows of other holes that join the smallest system around
  // the closest of `near`'s value rows, to determine its drift, leave it
  // beyond double precision: that system fails with them.
  ModelResult<bool> far_beyond(const LocalRows& near, unsigned depth) const {
    const std::vector<Vec3>& vp = frame_.values;
    std::optional<std::uint32_t> closest;
    double least = INFINITY;
    for (std::uint32_t i : near.values) {
      std::array<std::uint32_t, 2> idx{};
      std::array<double, 2> d2{};
      const std::size_t got = vtree_->tree().knnSearch(vp[i].data(), 2, idx.data(), d2.data());
      for (std::size_t g = 0; g < got; ++g)
        if (idx[g] != i && d2[g] < least) {
          least = d2[g];
          closest = i;
        }
    }
    if (!closest) return false;
    const std::size_t fewest = std::min(kFewestValues, constraints_.values().size());
    GRALVEN_ASSIGN_OR_RETURN(LocalRows small,
                             rows_of(Cell{vp[*closest], 0.0, depth}, fewest, true));
    if (!small.grown) return false;
    ModelResult<Rbf> rbf = solve(small, false);
    if (rbf) return false;
    if (rbf.error().kind() != ModelError::SingularSystem)
      return std::unexpected(std::move(rbf).error());
    return true;
  }

  std::vector<Patch> one(Rbf rbf, const Cell& cell, const LocalRows& rows,
                         Patch::Origin origin) const {
    std::vector<Patch> out;
    out.push_back(Patch{std::move(rbf), cell.centre, rows.radius, origin, rows.grown, {},
                        site_of(cell, rows)});
    return out;
  }

  // See Patch::site; the cell's centre in world coordinates without value
  // rows.
  Vec3 site_of(const Cell& cell, const LocalRows& rows) const {
    const auto& vals = constraints_.values();
    if (rows.values.empty()) return world_point(frame_, unmap_, cell.centre);
    // Relative to the first row, so that map coordinates lose no digits.
    const Vec3& first = vals[rows.values.front()].point;
    Vec3 mean{};
    for (std::uint32_t i : rows.values)
      for (int a = 0; a < 3; ++a) mean[a] += vals[i].point[a] - first[a];
    const double count = static_cast<double>(rows.values.size());
    for (int a = 0; a < 3; ++a) mean[a] = first[a] + mean[a] / count;
    std::uint32_t best = rows.values.front();
    for (std::uint32_t i : rows.values)
      if (dist2(vals[i].point, mean) < dist2(vals[best].point, mean)) best = i;
    return vals[best].point;
  }

  // The radius of the ball around a cell: the cell's own, or wide enough to
  // hold the `min_values` nearest value rows.
  double radius_of(const Cell& c, std::size_t min_values) const {
    double R = kBall * c.half;
    if (min_values > 0 && within(vtree_.get(), c.centre, R).size() < min_values) {
      std::vector<std::uint32_t> idx(min_values);
      std::vector<double> d2(min_values);
      const std::size_t got =
          vtree_->tree().knnSearch(c.centre.data(), min_values, idx.data(), d2.data());
      double far = 0.0;
      for (std::size_t k = 0; k < got; ++k)
        far = std::max(far, dist2(frame_.values[idx[k]], c.centre));
      R = std::max(R, 1.000000001 * std::sqrt(far));
    }
    return R;
  }

  // The rows of the ball around a cell: every value and derivative row in
  // the cell's ball, or in a wider one around the `min_values` nearest
  // value rows; with `grow`, rows from beyond it that the drift needs.
  ModelResult<LocalRows> rows_of(const Cell& c, std::size_t min_values, bool grow) const {
    LocalRows out;
    const double R = radius_of(c, min_values);
    out.expanded = R > kBall * c.half;
    out.radius = R;
    std::vector<std::uint32_t>& inside = out.values;
    inside = within(vtree_.get(), c.centre, R);
    if (stree_ && within(stree_.get(), c.centre, R).empty()) {
      // Every patch fits at least one sample, not boundary points alone. The
      // nearest sample joins the local rows without widening the ball: a
      // ball grown to reach it could swallow every row of the set.
      std::uint32_t idx = 0;
      double d2 = 0.0;
      stree_->tree().knnSearch(c.centre.data(), 1, &idx, &d2);
      insert_sorted(inside, sample_index_[idx]);
    }
    out.derivatives = within(dtree_.get(), c.centre, R);
    if (!grow || !grow_ || !detail::linear_drift(options_, out.derivatives.size())) return out;
    // What joins depends on the ball's rows alone (and on its radius, which
    // weighs the orientations): the cells about one group of rows share it.
    GrowthKey key{out.values, out.derivatives, out.derivatives.empty() ? 0.0 : R};
    GRALVEN_ASSIGN_OR_RETURN(Growth growth, growths_.get(std::move(key), [&] {
                               return growth_of(out.values, out.derivatives, R);
                             }));
    out.values = std::move(growth.values);
    out.grown = growth.grown;
    return out;
  }

  // The value rows of a ball, `values`, with the rows from beyond it that
  // its drift needs (see rows_of).
  struct Growth {
    std::vector<std::uint32_t> values;
    bool grown = false;
  };
  ModelResult<Growth> growth_of(const std::vector<std::uint32_t>& values,
                                const std::vector<std::uint32_t>& derivatives, double R) const {
    const std::vector<Vec3>& vp = frame_.values;
    const std::size_t n = vp.size();
    const double tolerance = *grow_;
    Growth out{values, false};
    std::vector<std::uint32_t>& inside = out.values;
    detail::DriftSpan span = span_of(inside, derivatives, R);
    // Rows from far beyond the ball's own (see kFarLever) are judged against
    // their largest spread: a far point pins the axis it lies along without
    // leaving the axes the rows resolve unresolved beside its lever.
    const double own = span.largest();
    // The points nearest the rows first (not the cell's centre, which may
    // lie far off in empty ground: the local system should stay as narrow
    // as it can), in widening searches, until the rows determine the drift;
    // the whole set does, so the search ends. A point joins the local rows,
    // without widening the ball, when it lies well off the axes the rows
    // resolve: a point of another hole, not the next of the same one
    // (widening the ball to reach it would take in the rest of its hole
    // too). One far point may not yet resolve an axis beside the short
    // spread of the rows, but two in different directions do. Points off by
    // less than a tenth (about 6 degrees) join only when no other will.
    //
    // The rows that join outnumber the ball's own only to resolve an axis
    // that the rows leave too near singular (see kDriftSlight): past that
    // many, the next rows of a long hole add little spread each, while the
    // cost of the system grows with the cube of its rows. A cell far off in
    // empty ground, whose nearest rows lie on holes kilometres apart, would
    // otherwise take in most of a long hole to spread across the plane of
    // those holes by a tenth of their distance.
    int rank = span.rank(tolerance);
    int slight = span.rank(detail::kDriftSlight);
    const std::size_t most = 2 * inside.size() + derivatives.size();
    const auto complete = [&] { return rank == 3 || (slight == 3 && inside.size() >= most); };
    const Vec3 from_rows = span.axes(tolerance).mean;
    // Squared, as the tree gives distances; from the rows alone, so that
    // every cell about them grows them alike.
    double far = 0.0;
    for (std::uint32_t i : inside) far = std::max(far, dist2(vp[i], from_rows));
    far *= kFarLever * kFarLever;
    bool capped = false;
    std::vector<std::pair<std::uint32_t, double>> found;
    for (double angle : {0.1, tolerance}) {
      detail::DriftSpan::Axes axes = span.axes(tolerance);
      // Balls of doubling radius; each pass takes the points beyond the
      // last, nearest first. A search by count would sort every point of a
      // long hole into place one by one.
      double r = R, done = -1.0;
      while (!complete()) {
        if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
        found.clear();
        vtree_->tree().radiusSearch(from_rows.data(), std::nextafter(r * r, INFINITY), found,
                                    nanoflann::SearchParams(32, 0.0f, false));
        const std::size_t reached = found.size();
        // Only the shell beyond the last pass is new.
        std::erase_if(found, [&](const auto& f) { return !(f.second > done); });
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
          return a.second != b.second ? a.second < b.second : a.first < b.first;
        });
        for (const auto& [i, d] : found) {
          if (!capped && d > far) {
            capped = true;
            span.cap(own);
            rank = span.rank(tolerance);
            slight = span.rank(detail::kDriftSlight);
            axes = span.axes(tolerance);
          }
          if (complete()) break;
          if (std::binary_search(inside.begin(), inside.end(), i) ||
              !(axes.off(vp[i]) > angle))
            continue;
          if (inside.size() >= most) {
            detail::DriftSpan trial = span;
            trial.add_point(vp[i]);
            if (trial.rank(detail::kDriftSlight) <= slight) continue;
          }
          span.add_point(vp[i]);
          insert_sorted(inside, i);
          out.grown = true;
          rank = span.rank(tolerance);
          slight = span.rank(detail::kDriftSlight);
          axes = span.axes(tolerance);
        }
        if (reached >= n) break;
        done = r * r;
        r *= 2.0;
      }
    }
    return out;
  }

  ModelResult<Rbf> solve(const LocalRows& rows, bool resolved_drift,
                         std::vector<double> row_ridge = {}) const {
    // A system depends on its rows alone, not on the cell around it: the
    // cells about one group of rows, and those far off in empty ground,
    // share the nearest rows and fit the same system, solved once.
    if (!row_ridge.empty()) return solve_rows(rows, resolved_drift, std::move(row_ridge));
    SystemKey key{rows.values, rows.derivatives, resolved_drift};
    return systems_.get(std::move(key), [&] { return solve_rows(rows, resolved_drift, {}); });
  }

  ModelResult<Rbf> solve_rows(const LocalRows& rows, bool resolved_drift,
                              std::vector<double> row_ridge) const {
    const auto& vals = constraints_.values();
    const auto& ders = constraints_.derivatives();
    ConstraintSet local;
    std::vector<Vec3> lv, ld;
    std::vector<double> local_values;
    for (std::uint32_t i : rows.values) {
      local.append(vals[i]);
      lv.push_back(frame_.mapped_values[i]);
      local_values.push_back(vals[i].value);
    }
    for (std::uint32_t i : rows.derivatives) {
      local.append(ders[i]);
      ld.push_back(frame_.mapped_derivatives[i]);
    }
    const double sp_local = normalization(lv, ld).second;
    const double vp_local = value_scale(local_values);
    const double f = std::pow(frame_.scale / sp_local, e_) * vg_ / vp_local;
    RbfOptions lo = options_;
    lo.smoothing *= f;
    lo.boundary_tolerance *= f;
    lo.gradient_nugget *= f;
    lo.resolved_drift = resolved_drift;
    lo.row_smoothing = std::move(row_ridge);
    for (double& r : lo.row_smoothing) r *= f;
    return Rbf::fit_constraints(local, lo);
  }

  // The refusal of the smallest local system: where it lies, and its two
  // closest value rows, the likeliest cause.
  ModelError smallest(ModelError error, const Cell& cell, const LocalRows& rows) const {
    const auto& vals = constraints_.values();
    const std::size_t count = rows.values.size() + rows.derivatives.size();
    std::string note = "the smallest local system, " + std::to_string(count) + " rows around " +
                       point_text(site_of(cell, rows)) + ", still fails";
    if (!error.note().empty()) note += ": " + error.note();
    double best = INFINITY;
    std::pair<std::uint32_t, std::uint32_t> pair{0, 0};
    for (std::size_t a = 0; a < rows.values.size(); ++a)
      for (std::size_t b = a + 1; b < rows.values.size(); ++b) {
        const double d = dist2(vals[rows.values[a]].point, vals[rows.values[b]].point);
        if (d < best) {
          best = d;
          pair = {rows.values[a], rows.values[b]};
        }
      }
    if (std::isfinite(best))
      note += "; its closest rows are " + detail::value_row_text(constraints_, pair.first) +
              " and " + detail::value_row_text(constraints_, pair.second) + ", " +
              util::message_number(rounded(std::sqrt(best), 2)) + " apart";
    return ModelError::singular(error.detail()).with_note(std::move(note));
  }

  const ConstraintSet& constraints_;
  const RbfOptions& options_;
  const detail::Frame& frame_;
  Eigen::Matrix3d unmap_;
  std::vector<std::uint32_t> sample_index_;
  std::vector<Vec3> samples_;
  std::unique_ptr<PointTree> vtree_, dtree_, stree_;
  std::vector<Vec3> directions_;
  double vg_ = 1.0, e_ = 1.0;
  std::optional<detail::StepSmoothing> steps_;
  std::optional<double> grow_;
  // The systems solved so far, by their rows (see solve).
  struct SystemKey {
    std::vector<std::uint32_t> values, derivatives;
    bool resolved_drift = false;
    auto operator<=>(const SystemKey&) const = default;
  };
  mutable Once<SystemKey, ModelResult<Rbf>> systems_;
  struct GrowthKey {
    std::vector<std::uint32_t> values, derivatives;
    double radius = 0.0;  // 0 without derivatives, which alone it weighs
    auto operator<=>(const GrowthKey&) const = default;
  };
  mutable Once<GrowthKey, ModelResult<Growth>> growths_;
};

// What a partition's local systems did beyond the options: `smoothing`, the
// note of the smoothing beside steps, then the local systems whose drift
// runs only along their rows.
std::string adjustments(const PartitionRbf& field, const ConstraintSet& constraints,
                        Kernel kernel, std::string smoothing) {
  std::vector<std::string> along;
  for (std::size_t k = 0; k < field.patches(); ++k) {
    const Patch& p = field.patch(k);
    if (p.origin == Patch::Origin::Along)
      along.push_back(std::to_string(p.rbf.rows()) + " rows around " + point_text(p.site));
  }
  std::string note = std::move(smoothing);
  if (!along.empty()) {
    // Cells about the same rows share one system: each is named once.
    std::set<std::string> seen;
    std::vector<std::string> named;
    for (std::string& text : along)
      if (seen.insert(text).second) named.push_back(std::move(text));
    if (!note.empty()) note += "; ";
    note += "fitted a drift only along the axes their rows resolve in " +
            std::to_string(named.size()) + " local " +
            (named.size() == 1 ? "system" : "systems") +
            ", whose rows leave a drift across them beyond double precision: " +
            util::list_first_five(named) + "; ";
    // A constant drift needs no rows across a hole, and a plane among the
    // rows resolves the axes across it by itself.
    if (!constraints.derivatives().empty())
      note += "a plane reading among their rows fixes the drift across them";
    else if (kernel != Kernel::Biharmonic)
      note += "give kernel=\"biharmonic\" and degree=0 for a constant drift, which needs no rows "
              "across them (the other kernels always carry a linear drift)";
    else
      note += "give degree=0 for a constant drift, which needs no rows across them";
  }
  return note;
}

}  // namespace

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
  const std::size_t n = constraints.values().size(), m = constraints.derivatives().size();
  if (n > 0xFFFFFFFFull || m > 0xFFFFFFFFull)
    return std::unexpected(
        ModelError::parameter("too many constraints for a k-d tree of 32-bit indices"));
  PartitionRbf out;
  GRALVEN_ASSIGN_OR_RETURN(detail::Frame frame, detail::frame_of(constraints, options.anisotropy));
  // A kernel that takes no orientations, rows that all ask for zero, and a
  // drift the whole set leaves undetermined no local system can mend:
  // refused before any is fitted.
  GRALVEN_TRY(detail::check_kernel(options.kernel, m));
  GRALVEN_TRY(constraints.check_nonzero());
  Locals locals(constraints, options, frame);
  if (n > 0 && detail::linear_drift(options, m)) {
    const detail::DriftSpan span = detail::DriftSpan::of(frame.values, locals.directions());
    if (auto undetermined = detail::undetermined_drift(span, m, options.gradient_nugget > 0.0,
                                                       detail::kRbfNotInvertible))
      return std::unexpected(std::move(*undetermined));
    // Patches grow until their rows resolve what the whole set does: across
    // every axis by the largest share, up to kDriftPinned, that it does.
    double tolerance = detail::kDriftDegenerate;
    for (double t : {kDriftPinned, kDriftPinned / 3.0, kDriftPinned / 10.0, detail::kDriftSlight})
      if (span.rank(t) == 3) {
        tolerance = t;
        break;
      }
    locals.grow_to(tolerance);
  }
  out.transform_ = frame.transform;
  out.centre_ = frame.centre;
  out.scale_ = frame.scale;
  out.direction_matrix_ = frame.direction_matrix;

  // Octree, depth first.
  std::vector<Cell> stack{{{0.0, 0.0, 0.0}, 1.0, 0}};
  std::vector<Cell> leaves;
  util::InterruptPoll poll(64);
  while (!stack.empty()) {
    if (poll()) return std::unexpected(ModelError::interrupted());
    const Cell c = stack.back();
    stack.pop_back();
    if (c.depth >= kMaxDepth || locals.count(c.centre, kBall * c.half) <= P) {
      leaves.push_back(c);
      continue;
    }
    const std::array<Cell, 8> ch = children(c);
    for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.push_back(*it);
  }

  const std::size_t min_values = std::min<std::size_t>(P / 2, n);
  auto fitted = parallel::try_collect<std::vector<Patch>, ModelError>(
      leaves.size(), [&](std::size_t li) { return locals.fit(leaves[li], min_values); });
  if (!fitted) {
    // Rows at one point fail every local system that holds them, however
    // small it is rebuilt: named as the cause.
    GRALVEN_TRY(detail::check_coincident(constraints, options.smoothing > 0.0,
                                         options.boundary_tolerance > 0.0,
                                         options.gradient_nugget > 0.0));
    return std::unexpected(std::move(fitted).error());
  }
  // A rebuilt leaf's patches take its place, in their order.
  for (std::vector<Patch>& part : *fitted)
    for (Patch& p : part) out.patches_.push_back(std::move(p));

  std::vector<Vec3> centres;
  std::vector<double> radii;
  for (const Patch& p : out.patches_) {
    centres.push_back(p.centre);
    radii.push_back(p.radius);
  }
  out.bands_ = bands_of(centres, radii);
  const detail::StepSmoothing& steps = locals.steps();
  const auto blend = [&out](const Vec3& p) { return out.value(p); };
  const std::optional<detail::StepSmoothing::Residual> residual = steps.residual(blend);
  if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
  std::vector<std::uint32_t> ridged;
  for (const Patch& p : out.patches_) ridged.insert(ridged.end(), p.smoothed.begin(), p.smoothed.end());
  std::sort(ridged.begin(), ridged.end());
  ridged.erase(std::unique(ridged.begin(), ridged.end()), ridged.end());
  GRALVEN_ASSIGN_OR_RETURN(std::string smoothing,
                           steps.note(blend, ridged, residual, options.length_unit));
  out.note_ = adjustments(out, constraints, options.kernel, std::move(smoothing));
  return out;
}

Vec3 PartitionRbf::world(const Vec3& y) const {
  detail::Frame frame;
  frame.transform = transform_;
  frame.centre = centre_;
  frame.scale = scale_;
  return world_point(frame, y);
}

Vec3 PartitionRbf::normalized(const Vec3& p) const {
  const Vec3 q = transform_ ? transform_->apply(p) : p;
  return {(q[0] - centre_[0]) / scale_, (q[1] - centre_[1]) / scale_, (q[2] - centre_[2]) / scale_};
}

Vec3 PartitionRbf::clamped(const Vec3& p, std::array<bool, 3>& outside) const {
  Vec3 y = normalized(p);
  for (int a = 0; a < 3; ++a) {
    const double c = std::clamp(y[a], -1.0, 1.0);
    outside[a] = c != y[a];
    y[a] = c;
  }
  return y;
}

std::vector<PatchWeight> PartitionRbf::weights(const Vec3& p) const {
  std::array<bool, 3> outside{};
  const Vec3 y = clamped(p, outside);
  std::vector<PatchWeight> out;
  for_each_ball(bands_, patches_, y, [&](std::size_t i, double rho) {
    const Patch& patch = patches_[i];
    const double R = patch.radius;
    const double t = 1.0 - rho;
    const double g = -20.0 * (t * t * t) / (R * R);
    Vec3 grad;
    for (int a = 0; a < 3; ++a) grad[a] = outside[a] ? 0.0 : g * (y[a] - patch.centre[a]);
    out.push_back({i, wendland(rho), grad});
  });
  std::sort(out.begin(), out.end(), [](const PatchWeight& a, const PatchWeight& b) { return a.patch < b.patch; });
  return out;
}

double PartitionRbf::value(const Vec3& p) const {
  // The weights alone, without their gradients, in a list each thread keeps
  // from point to point; summed in the order of the patches, as weights()
  // gives them.
  thread_local std::vector<std::pair<std::size_t, double>> ws;
  ws.clear();
  std::array<bool, 3> outside{};
  const Vec3 y = clamped(p, outside);
  for_each_ball(bands_, patches_, y, [&](std::size_t i, double rho) { ws.emplace_back(i, wendland(rho)); });
  std::sort(ws.begin(), ws.end());
  double W = 0.0, F = 0.0;
  for (const auto& [i, w] : ws) {
    W += w;
    F += w * patches_[i].rbf.value(p);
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

namespace {

// The median distance from a value row to its nearest neighbour, in the
// normalised coordinates of `frame`; 0 with fewer than two rows.
double median_spacing(const detail::Frame& frame) {
  std::vector<double> nearest = detail::nearest_distances(frame.values);
  const std::size_t n = nearest.size();
  if (n < 2) return 0.0;
  std::nth_element(nearest.begin(), nearest.begin() + n / 2, nearest.end());
  return nearest[n / 2];
}

}  // namespace

ModelResult<RbfField> RbfField::fit_as_asked(const ConstraintSet& constraints,
                                             const RbfOptions& options) {
  RbfField out;
  const bool asked_dense = options.patch && *options.patch == 0;
  // Samples beside contacts far closer than their spacing leave one r³
  // system beyond double precision, its miss decided by rounding. The
  // default smooths those samples, in the one system of a set small enough
  // for it as in the local systems of a larger one, and turns to the local
  // systems, which smooth each around its own rows, where the smoothed
  // system fails. The r² ln r kernel's one system of such rows moves by
  // rounding alone.
  bool steps = false;
  if (!options.patch && options.kernel == Kernel::Triharmonic) {
    GRALVEN_ASSIGN_OR_RETURN(const detail::Frame frame, detail::frame_of(constraints, options.anisotropy));
    steps = detail::beside_contacts(constraints, frame);
    if (steps && constraints.rows() <= kDenseRows) {
      GRALVEN_ASSIGN_OR_RETURN(std::optional<RbfField> smoothed, smoothed_dense(constraints, options, frame));
      if (smoothed) return std::move(*smoothed);
    }
  }
  if (asked_dense || (!options.patch && !steps && constraints.rows() <= kDenseRows)) {
    ModelResult<Rbf> rbf = Rbf::fit_constraints(constraints, options);
    if (rbf) {
      out.field_ = std::move(*rbf);
      return out;
    }
    // One system was asked for: its refusal stands. Otherwise the dense
    // system was the library's choice, and a partition of unity solves in
    // smaller systems what double precision could not solve at once.
    if (asked_dense || rbf.error().kind() != ModelError::SingularSystem)
      return std::unexpected(std::move(rbf).error());
  }
  GRALVEN_ASSIGN_OR_RETURN(
      PartitionRbf part,
      PartitionRbf::fit(constraints, options, options.patch.value_or(kDefaultPatch)));
  out.field_ = std::move(part);
  return out;
}

ModelResult<std::optional<RbfField>> RbfField::smoothed_dense(const ConstraintSet& constraints,
                                                              const RbfOptions& options,
                                                              const detail::Frame& frame) {
  const detail::PointTree tree(frame.values);
  const detail::StepSmoothing steps(constraints, options.kernel, frame, &tree);
  std::vector<std::uint32_t> rows(constraints.values().size());
  std::iota(rows.begin(), rows.end(), std::uint32_t{0});
  const detail::StepSmoothing::Refit refit = [&](std::vector<double> row_ridge) {
    RbfOptions smoothed = options;
    smoothed.row_smoothing = std::move(row_ridge);
    return Rbf::fit_constraints(constraints, smoothed);
  };
  std::optional<detail::StepSmoothing::Smoothed> fitted = steps.smooth(rows, refit);
  if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
  if (!fitted) return std::optional<RbfField>{};
  RbfField out;
  const Rbf& rbf = fitted->rbf;
  const auto field = [&rbf](const Vec3& p) { return rbf.value(p); };
  const std::optional<detail::StepSmoothing::Residual> residual = steps.residual(field);
  if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
  GRALVEN_ASSIGN_OR_RETURN(out.note_, steps.note(field, fitted->rows, residual, options.length_unit));
  out.field_ = std::move(fitted->rbf);
  return std::optional<RbfField>(std::move(out));
}

ModelResult<RbfField> RbfField::fit(const ConstraintSet& constraints, const RbfOptions& options) {
  GRALVEN_TRY(constraints.validate());
  GRALVEN_TRY(detail::check_kernel(options.kernel, constraints.derivatives().size()));
  GRALVEN_TRY(constraints.check_nonzero());
  const std::size_t m = constraints.derivatives().size();
  const bool linear = detail::linear_drift(options, m);
  ModelResult<detail::Frame> frame = detail::frame_of(constraints, options.anisotropy);
  // A fit whose linear drift is set across a section or a hole by the
  // holes' curves is refused: the field beside the rows follows them.
  const auto judged = [&](const RbfOptions& asked,
                          std::optional<detail::ThinDrift>& thin) -> ModelResult<RbfField> {
    ModelResult<RbfField> field = fit_as_asked(constraints, asked);
    const bool drift = m > 0 || asked.kernel != Kernel::Biharmonic || asked.degree != 0;
    if (!field || !frame || !drift) return field;
    thin = detail::thin_drift(*frame, constraints, [&](const Vec3& p) { return field->value(p); });
    if (!thin) return field;
    return std::unexpected(detail::section_refusal(*thin, m > 0, {}));
  };
  std::optional<detail::ThinDrift> thin;
  ModelResult<RbfField> fitted = judged(options, thin);
  // Too few samples for a linear drift, which a constant one, needing two,
  // may fit.
  const bool too_few =
      !fitted && linear && m == 0 && detail::too_few_for_linear(fitted.error(), constraints);
  if (fitted || (!thin && !too_few && fitted.error().kind() != ModelError::SingularSystem))
    return fitted;
  ModelError error = std::move(fitted).error();
  // A way on is named only once tried: the fit it gives must keep every
  // sample on its side. Rows at one point have no way on but their own.
  if (!detail::check_coincident(constraints, options.smoothing > 0.0,
                                options.boundary_tolerance > 0.0, options.gradient_nugget > 0.0))
    return std::unexpected(std::move(error));
  if (!frame) return std::unexpected(std::move(error));
  const auto tried = [&](const RbfOptions& other) {
    std::optional<detail::ThinDrift> unused;
    return detail::tried<RbfField>(constraints, [&] { return judged(other, unused); });
  };
  const auto with_way = [&](const std::string& way, const char* separator = "; ") {
    std::string note = error.note().empty() ? way : error.note() + separator + way;
    return std::unexpected(std::move(error).with_note(std::move(note)));
  };
  if (linear && !constraints.values().empty() &&
      (thin || too_few ||
       detail::DriftSpan::of(frame->values, detail::mapped_directions(*frame, constraints))
               .rank(detail::kDriftDegenerate) < 3)) {
    // Only the biharmonic kernel fits a constant drift, and it takes no
    // orientations.
    if (m > 0) return std::unexpected(std::move(error));
    RbfOptions constant = options;
    constant.kernel = Kernel::Biharmonic;
    constant.degree = 0;
    GRALVEN_ASSIGN_OR_RETURN(std::optional<RbfField> field, tried(constant));
    if (!field) return std::unexpected(std::move(error));
    return with_way(std::string(options.kernel == Kernel::Biharmonic
                                    ? "or give degree=0 for a constant drift"
                                    : "or fit a constant drift with kernel=\"biharmonic\" and "
                                      "degree=0 (the other kernels always carry a linear drift)") +
                        ", which keeps every sample on its side",
                    ", ");
  }
  if (options.patch && !(*options.patch == kDefaultPatch && constraints.rows() > kDenseRows)) {
    // The default fit, when it differs from the one refused. After a dense
    // refusal of a set small enough for one system, it is the partition of
    // unity the default turns to when that system fails.
    RbfOptions unset = options;
    unset.patch.reset();
    if (*options.patch == 0 && constraints.rows() <= kDenseRows) unset.patch = kDefaultPatch;
    GRALVEN_ASSIGN_OR_RETURN(std::optional<RbfField> field, tried(unset));
    if (field)
      return with_way("leave patch unset: the default fit, in " +
                      (field->dense() ? std::string("one system")
                                      : std::to_string(field->patches()) + " local systems") +
                      ", keeps every sample on its side");
  }
  // A ridge that averages samples no farther apart than their usual
  // spacing, where the closest rows leave the system beyond double
  // precision.
  const double spacing = median_spacing(*frame);
  if (spacing > 0.0) {
    RbfOptions smooth = options;
    smooth.smoothing = rounded(detail::smoothing_over(options.kernel, spacing), 1);
    if (smooth.smoothing > options.smoothing) {
      GRALVEN_ASSIGN_OR_RETURN(std::optional<RbfField> field, tried(smooth));
      if (field)
        return with_way("give smoothing=" + util::scientific_number(smooth.smoothing, 0) +
                        ", which averages samples closer than about " +
                        util::message_number(rounded(spacing * frame->scale, 2)) +
                        " (their median spacing) and keeps every sample on its side");
    }
  }
  return std::unexpected(std::move(error));
}

double RbfField::value(const Vec3& p) const {
  return std::visit([&](const auto& f) { return f.value(p); }, field_);
}

Vec3 RbfField::gradient(const Vec3& p) const {
  return std::visit([&](const auto& f) { return f.gradient(p); }, field_);
}

const std::string& RbfField::note() const {
  if (const auto* part = std::get_if<PartitionRbf>(&field_)) return part->note();
  return note_;
}

std::size_t RbfField::patches() const {
  if (const auto* part = std::get_if<PartitionRbf>(&field_)) return part->patches();
  return 1;
}

}  // namespace gralven::modeling
