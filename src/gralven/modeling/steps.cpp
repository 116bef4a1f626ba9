#include "gralven/modeling/steps_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nanoflann.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/modeling/dense_internal.h"
#include "gralven/modeling/partition_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"

namespace gralven::modeling::detail {

namespace {

// A sample sits beside a step when the values change between it and one
// of its nearest rows by the values' half-range over less than this share
// of its local system's usual spacing (a code and a contact closer than a
// quarter of the spacing, say).
constexpr double kSteep = 0.25;
constexpr std::size_t kNeighbours = 8;
constexpr std::size_t kSpacingRows = 32;
// A local field is wild beside a step when, probed kNearReach and
// kFarReach spacings from its samples beside one, it swings beyond the
// middle of the values by more than kWild times their half-range times its
// weight there, or by more than kWildAnywhere times its share of the blend
// there (where the other patches weigh little, the blend follows it however
// little it weighs itself). It is untamed there where it passes
// kWildAnywhere half-ranges and weighs at least kMaterial, or as much more
// as its weight is less, counted by its share of the blend: a blend of
// fields that stay within that bound stays within it too. It is wild across
// its ball when, on a lattice of kBallProbes points a side, its share of the
// blend times its swing passes kWild half-ranges: a step's few samples can
// throw the whole local field off its codes far from the step, between
// holes the probes around the step never reach.
//
// Smoothing tames such a field when it brings each measure within its bound
// or down to 1/kTamed of the exact field's. Where it was kept for taming a
// field across its ball, the blended field is judged too once every local
// system is fitted (see untamed_in_blend): a local field can fall to a
// quarter where the others carry the blend. On Tom Zone's midpoints alone
// one did so 250 m from its step while the blend there moved from -80 to
// -51, and not at all within 150 m. Elsewhere the swing is the kernel's own
// reach between holes, which smoothing a step barely moves: on real
// midpoints without contacts the r^3 field passes a hundred half-ranges
// tens of metres out, and smoothing their steps took one local field from
// 44 to 17.5 on every second one, leaving the blend as it was at every
// distance. On Tom Zone's two units, each fifth of the holes held out in
// turn, smoothing where that tamed the blend put 1,066 and 1,311 of 5,097
// held-out samples on the wrong side; where it tamed each local field
// alone, 1,065 and 1,329; smoothing every field wild beside its steps over
// the spacing, 1,222 and 1,353; and judging beside the steps alone, 1,239
// and 1,364. Judged by the largest swing of the blend across the ball
// instead of point by point, a wilder spot that other fields carry hid
// smoothing that took the blend from 101 to -31 beside pqd's holes; judged
// with the others around it kept smoothed, smoothing that held the blend
// jointly went back one system after another.
constexpr double kWild = 10.0;
constexpr double kWildAnywhere = 100.0;
constexpr double kMaterial = 0.01;
constexpr double kNearReach = 2.0;
constexpr double kFarReach = 8.0;
constexpr int kBallProbes = 6;
constexpr double kTamed = 4.0;
// After the fit, the blended field is judged around every sample beside a
// step at these multiples of the usual spacing there; the largest swing
// beyond kWildAnywhere half-ranges is reported.
constexpr std::array<double, 3> kBlendReaches{0.5, 1.0, 2.0};
// Samples beside a step are smoothed over the rows' usual spacing, the
// shortest step that spacing resolves; where that moves one of them off its
// side, over half of it, and so on down to 2^-kFinestRelax of it.
constexpr int kFinestRelax = 6;

// Calls visit(q, d2) at the points of a lattice of kBallProbes a side over
// the cube around a ball that lie strictly inside it, d2 their squared
// distance to its centre, until visit returns false; whether it never did.
template <class Visit>
bool for_each_ball_probe(const Vec3& centre, double radius, Visit&& visit) {
  constexpr int n = kBallProbes;
  const auto at = [&](int k, int a) { return centre[a] + radius * ((2.0 * k + 1.0) / n - 1.0); };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int l = 0; l < n; ++l) {
        const Vec3 q{at(i, 0), at(j, 1), at(l, 2)};
        const double d2 = dist2(q, centre);
        if (!(d2 < radius * radius)) continue;
        if (!visit(q, d2)) return false;
      }
  return true;
}

// Probe directions: the axes and the diagonals.
constexpr std::array<Vec3, 14> kDirections = [] {
  std::array<Vec3, 14> d{};
  std::size_t n = 0;
  for (int a = 0; a < 3; ++a)
    for (double s : {-1.0, 1.0}) {
      Vec3 u{0.0, 0.0, 0.0};
      u[a] = s;
      d[n++] = u;
    }
  // 1/√3, which std::sqrt cannot give at compile time.
  constexpr double c = 0.57735026918962573;
  for (double x : {-c, c})
    for (double y : {-c, c})
      for (double z : {-c, c}) d[n++] = {x, y, z};
  return d;
}();

}  // namespace

StepSmoothing::StepSmoothing(const ConstraintSet& constraints, Kernel kernel, const Frame& frame,
                             const PointTree* values,
                             std::function<double(const Vec3&)> weight_sum)
    : constraints_(constraints),
      kernel_(kernel),
      frame_(frame),
      unmap_(unmapping(frame)),
      vtree_(values),
      weight_sum_(std::move(weight_sum)) {
  const auto& vals = constraints.values();
  std::vector<double> all(vals.size());
  for (std::size_t i = 0; i < vals.size(); ++i) all[i] = vals[i].value;
  if (!all.empty()) {
    const auto [lo, hi] = std::minmax_element(all.begin(), all.end());
    mid_ = (*lo + *hi) / 2.0;
    half_range_ = (*hi - *lo) / 2.0;
  }
  const double scale = value_scale(all);
  if (!(half_range_ > 0.0)) half_range_ = scale;
  // Smoothing moved a sample where the blend misses it by more than a sound
  // solve may miss its constraints, on the scale solve_miss judges that by
  // (codes and signed distances alike): within it the fit honours the
  // sample, and a quarter of those smoothed beside pqd's contacts were so.
  double reach = scale;
  for (double v : all) reach = std::max(reach, std::abs(v));
  moved_ = kMissTolerance * reach;
  find_steps();
}

StepSmoothing::Steps StepSmoothing::steps_of(std::span<const std::uint32_t> values) const {
  const auto& vals = constraints_.values();
  const std::size_t k = values.size();
  Steps out;
  if (k < 2) return out;
  std::vector<double> sorted(k);
  for (std::size_t a = 0; a < k; ++a) sorted[a] = nearest_[values[a]];
  std::nth_element(sorted.begin(), sorted.begin() + k / 2, sorted.end());
  out.spacing = sorted[k / 2];
  if (!(out.spacing > 0.0) || !std::isfinite(out.spacing)) return out;
  for (std::size_t a = 0; a < k; ++a) {
    const std::uint32_t i = values[a];
    if (!vals[i].boundary && step_[i] * kSteep * out.spacing > half_range_)
      out.samples.push_back(a);
  }
  return out;
}

// Each value row's distance to its nearest row, and the steepest change
// of value to one of its kNeighbours nearest, per unit of distance: a
// steeper change to a farther row would need rows to crowd it more than
// a step does.
void StepSmoothing::find_steps() {
  const std::vector<Vec3>& vp = frame_.values;
  const auto& vals = constraints_.values();
  const std::size_t n = vp.size();
  nearest_.assign(n, INFINITY);
  step_.assign(n, 0.0);
  if (n < 2) return;
  parallel::for_range(n, 512, [&](std::size_t begin, std::size_t end) {
    std::array<std::uint32_t, kNeighbours + 1> idx{};
    std::array<double, kNeighbours + 1> d2{};
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t got = vtree_->tree().knnSearch(vp[i].data(), idx.size(), idx.data(), d2.data());
      for (std::size_t g = 0; g < got; ++g) {
        if (idx[g] == i) continue;
        const double d = std::sqrt(d2[g]);
        nearest_[i] = std::min(nearest_[i], d);
        if (d > 0.0)
          step_[i] = std::max(step_[i], std::abs(vals[idx[g]].value - vals[i].value) / d);
      }
    }
  });
}

// The usual spacing around row `i`: the median distance to their nearest
// row over its kSpacingRows nearest rows, as a local system's is over its
// own; a cluster of rows millimetres apart around a contact does not set
// it.
double StepSmoothing::usual_spacing(std::uint32_t i) const {
  std::array<std::uint32_t, kSpacingRows> idx{};
  std::array<double, kSpacingRows> d2{};
  const std::size_t got =
      vtree_->tree().knnSearch(frame_.values[i].data(), kSpacingRows, idx.data(), d2.data());
  std::array<double, kSpacingRows> near{};
  for (std::size_t g = 0; g < got; ++g) near[g] = nearest_[idx[g]];
  std::nth_element(near.begin(), near.begin() + got / 2, near.begin() + got);
  return near[got / 2];
}

std::optional<StepSmoothing::Smoothed> StepSmoothing::smooth(const LocalBall& ball,
                                                             const Rbf* exact_field,
                                                             const Refit& refit) const {
  const Steps steps = steps_of(ball.values);
  if (steps.samples.empty()) return std::nullopt;
  std::optional<Swing> exact;
  if (exact_field) exact = swing(*exact_field, ball, steps);
  if (!exact || exact->wild > 1.0 || exact->ball > 1.0)
    return relax(ball, steps, exact, exact_field, refit);
  return std::nullopt;
}

std::vector<std::size_t> StepSmoothing::untamed_in_blend(const PartitionRbf& field) const {
  std::vector<std::size_t> pending;
  for (std::size_t k = 0; k < field.patches(); ++k)
    if (field.patch(k).exact) pending.push_back(k);
  std::vector<char> untamed(pending.size(), 0);
  const double bound = kWild * half_range_;
  parallel::for_range(pending.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end && !util::interrupt_requested(); ++c) {
      const std::size_t k = pending[c];
      const Patch& patch = field.patch(k);
      std::size_t wild = 0, tamed = 0;
      for_each_ball_probe(patch.centre, patch.radius, [&](const Vec3& q, double) {
        const Vec3 x = world_point(frame_, unmap_, q);
        const std::vector<PatchWeight> ws = field.weights(x);
        double W = 0.0, own = 0.0;
        for (const PatchWeight& w : ws) {
          W += w.weight;
          if (w.patch == k) own = w.weight;
        }
        const double own_exact = patch.exact->value(x);
        if (!(own * std::abs(own_exact - mid_) > bound * W)) return true;
        // The blend as fitted, and what the exact fits pending add to it.
        double F = 0.0, E = 0.0;
        for (const PatchWeight& w : ws) {
          const Patch& p = field.patch(w.patch);
          const double f = p.rbf.value(x);
          F += w.weight * f;
          if (p.exact) E += w.weight * ((w.patch == k ? own_exact : p.exact->value(x)) - f);
        }
        const double smoothed = std::abs(F / W - mid_), exact = std::abs((F + E) / W - mid_);
        if (!(exact > bound)) return true;
        ++wild;
        if (smoothed <= bound || smoothed * kTamed <= exact) ++tamed;
        return true;
      });
      untamed[c] = !(2 * tamed > wild);
    }
  });
  std::vector<std::size_t> out;
  for (std::size_t c = 0; c < pending.size(); ++c)
    if (untamed[c]) out.push_back(pending[c]);
  return out;
}

std::optional<StepSmoothing::Residual> StepSmoothing::residual(const PartitionRbf& field) const {
  const auto& vals = constraints_.values();
  const std::size_t n = vals.size();
  if (n < 2) return std::nullopt;
  std::vector<double> usual(n, 0.0);
  std::vector<char> beside(n, 0);
  // No usual spacing passes the widest nearest distance: rows whose step
  // stays short of the half-range over it need no search.
  double widest = 0.0;
  for (double d : nearest_)
    if (std::isfinite(d)) widest = std::max(widest, d);
  parallel::for_range(n, 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (vals[i].boundary || !(step_[i] * kSteep * widest > half_range_)) continue;
      usual[i] = usual_spacing(static_cast<std::uint32_t>(i));
      beside[i] = step_[i] * kSteep * usual[i] > half_range_;
    }
  });
  // Samples beside one step share their probes: only the first, in row
  // order, of those within half a spacing of each other is probed.
  std::vector<std::uint32_t> steps;
  std::vector<Vec3> at;
  for (std::uint32_t i = 0; i < n; ++i)
    if (beside[i]) {
      steps.push_back(i);
      at.push_back(frame_.values[i]);
    }
  if (steps.empty()) return std::nullopt;
  const PointTree tree(std::move(at));
  std::vector<Residual> found(steps.size());
  parallel::for_range(steps.size(), 8, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end && !util::interrupt_requested(); ++k) {
      const std::uint32_t i = steps[k];
      const Vec3& p = frame_.values[i];
      const std::vector<std::uint32_t> close = within(&tree, p, 0.5 * usual[i]);
      if (!close.empty() && close.front() < k) continue;
      Residual& r = found[k];
      r.row = i;
      // Half the directions at each reach, the other half at the next.
      for (std::size_t s = 0; s < kBlendReaches.size(); ++s)
        for (std::size_t d = s % 2; d < kDirections.size(); d += 2) {
          const Vec3& u = kDirections[d];
          const double t = kBlendReaches[s] * usual[i];
          const Vec3 q = world_point(frame_, unmap_, {p[0] + t * u[0], p[1] + t * u[1], p[2] + t * u[2]});
          const double off = std::abs(field.value(q) - mid_) / half_range_;
          if (!(off <= r.swing)) {
            r.swing = std::isnan(off) ? INFINITY : off;
            r.distance = std::sqrt(dist2(q, vals[i].point));
          }
        }
    }
  });
  // The first of the largest, in row order, whatever the thread count.
  std::optional<Residual> out;
  for (const Residual& r : found)
    if (r.swing > kWildAnywhere && (!out || r.swing > out->swing)) out = r;
  return out;
}

bool StepSmoothing::Swing::tames(const Swing& exact) const {
  return (untamed <= 1.0 || untamed * kTamed <= exact.untamed) &&
         (ball <= 1.0 || ball * kTamed <= exact.ball);
}

StepSmoothing::Swing StepSmoothing::swing(const Rbf& rbf, const LocalBall& local,
                                          const Steps& steps) const {
  Swing out;
  const double r2 = local.radius * local.radius;
  std::vector<const Vec3*> probed;
  for (std::size_t a : steps.samples) {
    const Vec3& p = frame_.values[local.values[a]];
    if (std::any_of(probed.begin(), probed.end(), [&](const Vec3* o) {
          return dist2(*o, p) < steps.spacing * steps.spacing;
        }))
      continue;
    probed.push_back(&p);
    for (double reach : {kNearReach * steps.spacing, kFarReach * steps.spacing})
      for (const Vec3& u : kDirections) {
        const Vec3 q{p[0] + reach * u[0], p[1] + reach * u[1], p[2] + reach * u[2]};
        const double d2 = dist2(q, local.centre);
        if (!(d2 < r2)) continue;
        const double w = wendland(std::sqrt(d2) / local.radius);
        const double off = std::abs(rbf.value(world_point(frame_, unmap_, q)) - mid_);
        if (std::isnan(off)) return {INFINITY, INFINITY, INFINITY};
        // Beyond kWildAnywhere a swing counts by this field's share of the
        // blend there (looked up only then): where the other patches weigh
        // little, the blend follows it however little it weighs itself.
        const double bound = kWildAnywhere * half_range_;
        const double share = off > bound ? w / std::max(weight_sum_(q), w) : 1.0;
        out.wild = std::max({out.wild, w * off / (kWild * half_range_), share * off / bound});
        double weighed = off * std::min(1.0, w / kMaterial);
        if (weighed > bound) weighed = off * share;
        out.untamed = std::max(out.untamed, weighed / bound);
      }
  }
  // The r field follows a step without swinging away from it: two rows of
  // opposite values a step apart add a bounded term far off. Across the
  // balls of real units its swings beyond kWild were the drift's, which
  // smoothing never tamed.
  if (kernel_ == Kernel::Biharmonic) return out;
  const double bound = kWild * half_range_;
  const bool finite = for_each_ball_probe(local.centre, local.radius, [&](const Vec3& q,
                                                                           double d2) {
    const double off = std::abs(rbf.value(world_point(frame_, unmap_, q)) - mid_);
    if (std::isnan(off)) return false;
    // Its share is at most 1: the blend's weights are looked up only
    // where the swing could pass the bound.
    if (!(off > bound * std::max(out.ball, 1.0))) return true;
    const double w = wendland(std::sqrt(d2) / local.radius);
    out.ball = std::max(out.ball, off * w / std::max(weight_sum_(q), w) / bound);
    return true;
  });
  if (!finite) return {INFINITY, INFINITY, INFINITY};
  if (out.ball <= 1.0) out.ball = 0.0;
  return out;
}

// A local system whose field is wild beside a step too short for the
// kernel to honour exactly (a contact half a millimetre from a sample,
// where holes lie metres apart), or across its ball, is fitted again with
// its samples beside that step smoothed over the rows' usual spacing, and
// kept so where that keeps them on their sides and tames the field. Where
// that moves one of them off its side, less smoothing is tried only if the
// exact field is untamed beside the step. A local system with no exact
// fit (`exact` absent: beyond double precision) takes the most smoothing,
// up to the spacing, that keeps those samples on their sides. None where
// the exact field stands, or every smoothed fit fails.
std::optional<StepSmoothing::Smoothed> StepSmoothing::relax(const LocalBall& local,
                                                            const Steps& steps,
                                                            const std::optional<Swing>& exact,
                                                            const Rbf* exact_field,
                                                            const Refit& refit) const {
  const auto& vals = constraints_.values();
  const int levels = exact && !(exact->untamed > 1.0) ? 0 : kFinestRelax;
  for (int k = 0; k <= levels; ++k) {
    if (util::interrupt_requested()) return std::nullopt;
    const double ridge = smoothing_over(kernel_, std::ldexp(steps.spacing, -k));
    std::vector<double> row_ridge(local.values.size(), 0.0);
    for (std::size_t a : steps.samples) row_ridge[a] = ridge;
    ModelResult<Rbf> rbf = refit(std::move(row_ridge));
    if (!rbf) continue;
    const bool sides =
        std::all_of(steps.samples.begin(), steps.samples.end(), [&](std::size_t a) {
          const ValueConstraint& r = vals[local.values[a]];
          return r.value == 0.0 || on_its_side(r, rbf->value(r.point));
        });
    if (!sides) continue;
    // Less smoothing would tame it less.
    if (exact && !swing(*rbf, local, steps).tames(*exact)) return std::nullopt;
    std::vector<std::uint32_t> smoothed;
    for (std::size_t a : steps.samples) smoothed.push_back(local.values[a]);
    // Kept for what it tamed across the ball alone, it waits on the blend.
    std::shared_ptr<const Rbf> pending;
    if (exact && exact->ball > 1.0 && !(exact->untamed > 1.0))
      pending = std::make_shared<const Rbf>(*exact_field);
    return Smoothed{std::move(*rbf), std::move(smoothed), std::move(pending)};
  }
  return std::nullopt;
}

ModelResult<std::string> StepSmoothing::note(const PartitionRbf& field,
                                             const std::optional<Residual>& residual,
                                             std::string_view length_unit) const {
  const auto& vals = constraints_.values();
  std::vector<std::uint32_t> ridged;
  for (std::size_t k = 0; k < field.patches(); ++k) {
    const Patch& p = field.patch(k);
    ridged.insert(ridged.end(), p.smoothed.begin(), p.smoothed.end());
  }
  std::sort(ridged.begin(), ridged.end());
  ridged.erase(std::unique(ridged.begin(), ridged.end()), ridged.end());
  // The blend at each sample a local system smoothed: those it keeps within
  // moved_ of their values were not moved, whatever the local systems did.
  std::vector<double> at(ridged.size(), NAN);
  parallel::for_range(ridged.size(), 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end && !util::interrupt_requested(); ++k)
      at[k] = field.value(vals[ridged[k]].point);
  });
  if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
  // The samples moved, and the share of its value the blend keeps at each;
  // NaN at a value of zero, which has no side. A sample whose surroundings
  // still swing is named as such, never among those smoothed as if that had
  // dealt with it.
  std::vector<std::uint32_t> smoothed;
  std::vector<double> kept;
  bool residual_smoothed = false;
  for (std::size_t k = 0; k < ridged.size(); ++k) {
    const ValueConstraint& r = vals[ridged[k]];
    if (std::abs(at[k] - r.value) <= moved_) continue;
    if (residual && ridged[k] == residual->row) {
      residual_smoothed = true;
      continue;
    }
    smoothed.push_back(ridged[k]);
    kept.push_back(r.value != 0.0 ? at[k] / r.value : NAN);
  }
  std::string note;
  if (!smoothed.empty()) {
    std::size_t sided = 0, off = 0, half = 0;
    double least = INFINITY;
    for (double x : kept) {
      if (std::isnan(x)) continue;
      ++sided;
      if (!(x > 0.0)) ++off;
      if (x >= 0.5) ++half;
      least = std::min(least, x);
    }
    std::vector<std::string> rows;
    for (std::uint32_t i : smoothed) rows.push_back(value_row_text(constraints_, i));
    note = "smoothed " + std::to_string(smoothed.size()) +
           (smoothed.size() == 1 ? " sample" : " samples") +
           " beside a step much shorter than the rows' usual spacing (the values' half-range "
           "over less than a quarter of it), where the " + std::string(kernel_text(kernel_)) +
           " field that honours them exactly swings far beyond the values or lies beyond double "
           "precision; ";
    const std::string least_text = util::message_number(rounded(least, 2));
    if (off > 0)
      note += std::to_string(off) + " of them fell on the wrong side";
    else if (sided == 0)
      note += "each keeps its side";
    else if (smoothed.size() == 1)
      note += "it keeps its side and " + least_text + " of its value";
    else
      note += "each keeps its side; " + std::to_string(half) + " of " + std::to_string(sided) +
              " keep at least half their value, and the least " + least_text + " of it";
    note += ": " + util::list_first_five(rows);
  }
  if (residual) {
    // The swing beside a step that the fit left, as the field gives it.
    const std::string swing = util::message_number(rounded(residual->swing, 2)) +
                              " times the values' half-range " +
                              util::message_number(rounded(residual->distance, 2)) +
                              (length_unit.empty() ? std::string(" (in the points' length unit)")
                                                   : " " + std::string(length_unit)) +
                              " from " +
                              value_row_text(constraints_, residual->row);
    if (!note.empty()) note += "; ";
    if (residual_smoothed)
      note += "the field still reaches " + swing + ", which smoothing it did not tame";
    else
      note += "the " + std::string(kernel_text(kernel_)) + " field reaches " + swing +
              ", beside a step much shorter than the rows' usual spacing";
  }
  // As measured on indicator-coded real holes with contacts millimetres
  // from samples: the biharmonic field smoothed none and stayed within 3
  // of the codes within 10 m of them.
  if ((!smoothed.empty() || residual) && kernel_ != Kernel::Biharmonic &&
      constraints_.derivatives().empty())
    note += std::string("; give kernel=\"biharmonic\"") +
            (smoothed.empty() ? ": it" : " to honour them exactly: it") +
            " follows such steps without swinging";
  return note;
}

}  // namespace gralven::modeling::detail
