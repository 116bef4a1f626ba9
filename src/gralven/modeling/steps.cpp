#include "gralven/modeling/steps_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nanoflann.hpp>
#include <optional>
#include <span>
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

// A sample sits beside a step when a contact among its nearest rows lies
// closer than this share of its system's usual spacing, or its value
// changes to the contact's by the values' half-range over less than that
// share (a contact half a millimetre from a sample, where holes lie metres
// apart). Its smoothing grows from nothing there to the full amount at half
// that distance, continuously, so that no sample is smoothed or not by the
// rounding of its distance. Every such sample is smoothed, whatever its
// exact field does: judged by that field's swing, the choice fell to
// rounding (a system this steep lies beyond double precision), and held-out
// holes of both Tom Zone units fared worse (1,066 and 1,311 of 5,097
// samples wrong, against 924 and 1,251; pqd 3,020 against 2,840). A share
// of a quarter of the spacing kept more of a unit 4.5 to 7.5 m thick split
// at every contact exact and classified its held-out holes worse (80.9%
// against 83.8%, and 82.7% when judged by the swing).
constexpr double kSteep = 0.5;
constexpr std::size_t kNeighbours = 8;
constexpr std::size_t kSpacingRows = 32;
// A sample is smoothed over the rows' usual spacing, the shortest step that
// spacing resolves, but over no more than this share of the stretch its
// side holds around it: a sample of a sliver between two contacts a few
// centimetres apart, smoothed over metres, would take the value of the
// rocks around the sliver. Where smoothing still moves a sample beside a
// step off its side, the fit is smoothed over half the distance, and so on
// down to 2^-kFinestRelax of the spacing; the two fits either side of the
// least smoothing that keeps every such sample what it must of its value
// are mixed in the proportion that does so. On every second pqd midpoint
// with every second contact, holes whose contacts are gone beside them, a
// finest level of 2^-6 left 10 samples on the wrong side, 2^-7 two, 2^-8
// none.
//
// A sample must keep kKeep of its value, far above what rounding moves a
// smoothed field by at its samples (1e-7 of the values, on pqd); at 1e-3
// the mixing followed that rounding where many samples a few millimetres
// from their contacts keep only some 4e-4 of their values over the
// spacing. A sample that even the least smoothing keeps less than
// kResolved of its value lies beyond what the kernel resolves in double
// precision (a sample of a sliver a few centimetres wide between contacts,
// in a system hundreds of metres across): it sits on the surface whatever
// is done, and must keep only as much of its value as the least smoothing
// does, down to -kKeep, growing to kKeep as that keeps ten times
// kResolved, so that no such sample decides the smoothing by its rounding.
constexpr double kStretchShare = 0.5;
constexpr int kFinestRelax = 8;
constexpr double kKeep = 1e-4;
constexpr double kResolved = 1e-4;
// After the fit, the fitted field is judged around every sample beside a
// step at these multiples of the usual spacing there; the largest swing
// beyond kWildAnywhere half-ranges is reported.
constexpr double kWildAnywhere = 100.0;
constexpr std::array<double, 3> kBlendReaches{0.5, 1.0, 2.0};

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

// The share of its value the field `f` keeps at value row `r`: above 0 on
// its side.
double kept(const ValueConstraint& r, double f) { return f / r.value; }

}  // namespace

bool beside_contacts(const ConstraintSet& constraints, const Frame& frame) {
  const auto& vals = constraints.values();
  std::vector<Vec3> contacts;
  double lo = INFINITY, hi = -INFINITY;
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (vals[i].boundary) contacts.push_back(frame.values[i]);
    lo = std::min(lo, vals[i].value);
    hi = std::max(hi, vals[i].value);
  }
  if (contacts.empty() || vals.size() < 2) return false;
  std::vector<double> nearest = nearest_distances(frame.values);
  std::nth_element(nearest.begin(), nearest.begin() + nearest.size() / 2, nearest.end());
  const double spacing = nearest[nearest.size() / 2];
  double half = (hi - lo) / 2.0;
  if (!(half > 0.0)) return false;
  const PointTree tree(std::move(contacts));
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (vals[i].boundary) continue;
    std::uint32_t at = 0;
    double d2 = 0.0;
    tree.tree().knnSearch(frame.values[i].data(), 1, &at, &d2);
    const double d = std::sqrt(d2);
    const double change = std::abs(vals[i].value);
    if (d > 0.0 && change * kSteep * spacing > half * d) return true;
  }
  return false;
}

StepSmoothing::StepSmoothing(const ConstraintSet& constraints, Kernel kernel, const Frame& frame,
                             const PointTree* values)
    : constraints_(constraints),
      kernel_(kernel),
      frame_(frame),
      unmap_(unmapping(frame)),
      vtree_(values) {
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
  // Smoothing moved a sample where the field misses it by more than a sound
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
    if (vals[i].boundary || vals[i].value == 0.0) continue;
    // How many times steeper than the steepest step the spacing resolves.
    const double steeper = step_[i] * kSteep * out.spacing / half_range_;
    if (!(steeper > 1.0)) continue;
    out.samples.push_back({a, smooth_step(std::log2(steeper)),
                           std::min(out.spacing, kStretchShare * stretch_[i])});
  }
  return out;
}

// For each value row: its distance to its nearest row; the steepest change
// of value to a contact among its kNeighbours nearest rows, per unit of
// distance (a steeper change to a farther contact would need rows to crowd
// it more than a step does); and, for a sample, the width of the stretch its
// side holds around it, between the nearest rows of another side (contacts,
// or samples of the other sign) in opposite directions: a sample of a sliver
// between two contacts lies in a stretch as wide as the sliver. Rows of
// another side at right angles to each other bound no stretch; the width
// grows without bound as they near that angle, so that it changes
// continuously with the rows.
void StepSmoothing::find_steps() {
  const std::vector<Vec3>& vp = frame_.values;
  const auto& vals = constraints_.values();
  const std::size_t n = vp.size();
  nearest_.assign(n, INFINITY);
  step_.assign(n, 0.0);
  stretch_.assign(n, INFINITY);
  if (n < 2) return;
  parallel::for_range(n, 512, [&](std::size_t begin, std::size_t end) {
    std::array<std::uint32_t, kNeighbours + 1> idx{};
    std::array<double, kNeighbours + 1> d2{};
    for (std::size_t i = begin; i < end; ++i) {
      const ValueConstraint& row = vals[i];
      const std::size_t got = vtree_->tree().knnSearch(vp[i].data(), idx.size(), idx.data(), d2.data());
      std::array<Eigen::Vector3d, kNeighbours + 1> other{};
      std::size_t others = 0;
      for (std::size_t g = 0; g < got; ++g) {
        if (idx[g] == i) continue;
        const ValueConstraint& r = vals[idx[g]];
        const double d = std::sqrt(d2[g]);
        nearest_[i] = std::min(nearest_[i], d);
        if (!(d > 0.0)) continue;
        if (r.boundary) step_[i] = std::max(step_[i], std::abs(r.value - row.value) / d);
        if (r.boundary || r.value * row.value < 0.0)
          other[others++] = Eigen::Vector3d(vp[idx[g]][0] - vp[i][0], vp[idx[g]][1] - vp[i][1],
                                            vp[idx[g]][2] - vp[i][2]);
      }
      if (row.boundary) continue;
      for (std::size_t a = 0; a < others; ++a)
        for (std::size_t b = 0; b < others; ++b) {
          const double da = other[a].norm(), db = other[b].norm();
          const double opposed = -other[a].dot(other[b]) / (da * db);
          if (opposed > 0.0) stretch_[i] = std::min(stretch_[i], da + db / opposed);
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

std::optional<StepSmoothing::Smoothed> StepSmoothing::smooth(std::span<const std::uint32_t> values,
                                                             const Refit& refit) const {
  // The r field follows a step without swinging away from it: two rows of
  // opposite values a step apart add a bounded term far off.
  if (kernel_ == Kernel::Biharmonic) return std::nullopt;
  const Steps steps = steps_of(values);
  if (steps.samples.empty()) return std::nullopt;
  const auto& vals = constraints_.values();
  // The fit smoothed over the distance of each sample's step times
  // 2^-level, but never over less than the finest level's share of the
  // spacing: a sample of a sliver a centimetre wide, smoothed over its
  // width, is already as nearly exact as double precision solves beside
  // rows metres apart. Each level is solved once.
  const double finest = std::ldexp(steps.spacing, -kFinestRelax);
  std::array<std::optional<ModelResult<Rbf>>, kFinestRelax + 1> fits;
  const auto fit_at = [&](int level) -> const ModelResult<Rbf>& {
    std::optional<ModelResult<Rbf>>& fit = fits[static_cast<std::size_t>(level)];
    if (!fit) {
      std::vector<double> row_ridge(values.size(), 0.0);
      for (const Step& s : steps.samples)
        row_ridge[s.at] = s.share * smoothing_over(kernel_, std::max(std::ldexp(s.reach, -level),
                                                                     std::min(s.reach, finest)));
      fit = refit(std::move(row_ridge));
    }
    return *fit;
  };
  // The share of its value each sample beside a step keeps in `rbf`.
  const auto shares = [&](const Rbf& rbf) {
    std::vector<double> out;
    for (const Step& s : steps.samples) {
      const ValueConstraint& r = vals[values[s.at]];
      out.push_back(kept(r, rbf.value(r.point)));
    }
    return out;
  };
  std::vector<std::uint32_t> rows;
  for (const Step& s : steps.samples) rows.push_back(values[s.at]);
  // Smoothed over the full distance, every sample keeping kKeep of its
  // value: the most any requirement below asks.
  const ModelResult<Rbf>& full = fit_at(0);
  if (util::interrupt_requested()) return std::nullopt;
  // Less smoothing solves no system that the most smoothing leaves beyond
  // double precision (the ridge only moves the system away from
  // singularity), so there is no level to look for.
  if (!full) return std::nullopt;
  const std::vector<double> full_share = shares(*full);
  if (std::ranges::all_of(full_share, [](double x) { return x >= kKeep; }))
    return Smoothed{*full, std::move(rows)};
  // The least smoothing double precision solves: the finest level, or
  // the deepest solved, found by halving the levels between the full
  // smoothing and the finest.
  int deepest = kFinestRelax;
  if (!fit_at(deepest)) {
    deepest = 0;
    for (int solved = 0, unsolved = kFinestRelax; unsolved - solved > 1;) {
      if (util::interrupt_requested()) return std::nullopt;
      const int level = (solved + unsolved) / 2;
      if (fit_at(level))
        solved = deepest = level;
      else
        unsolved = level;
    }
  }
  if (util::interrupt_requested()) return std::nullopt;
  // The field of each level as far as its solve holds its rows: its fit
  // mixed into the field of the level above by how surely it does
  // (Rbf::held). A level held whole stands alone; one whose pass rounding
  // may decide weighs nothing whether it passes or not, and one refused
  // adds nothing, so that no level switches the fit by its rounding.
  std::array<std::optional<Rbf>, kFinestRelax + 1> held_fields;
  const auto held_field = [&](int level) -> const Rbf& {
    // Back to a level known, held whole, or the full smoothing; then down.
    int base = level;
    while (base > 0 && !held_fields[static_cast<std::size_t>(base)] &&
           !(fit_at(base) && fit_at(base)->held() == 1.0))
      --base;
    std::optional<Rbf>& top = held_fields[static_cast<std::size_t>(base)];
    if (!top) top = *fit_at(base);
    for (int l = base + 1; l <= level; ++l) {
      const Rbf& above = *held_fields[static_cast<std::size_t>(l - 1)];
      const ModelResult<Rbf>& fit = fit_at(l);
      held_fields[static_cast<std::size_t>(l)] = fit ? above.mixed_with(*fit, fit->held()) : above;
    }
    return *held_fields[static_cast<std::size_t>(level)];
  };
  const Rbf& least_smoothed = held_field(deepest);
  if (util::interrupt_requested()) return std::nullopt;
  // What the kernel can hold: each sample must keep kKeep of its value, or
  // less as far as the least smoothing holds it (see kResolved), down to
  // -kKeep.
  const std::vector<double> finest_share = shares(least_smoothed);
  std::vector<double> least(finest_share.size());
  for (std::size_t k = 0; k < least.size(); ++k)
    least[k] = kKeep * (2.0 * smooth_step(std::log10(std::max(finest_share[k], 0.0) / kResolved)) - 1.0);
  const auto keeps = [&](const std::vector<double>& share) {
    for (std::size_t k = 0; k < share.size(); ++k)
      if (!(share[k] >= least[k])) return false;
    return true;
  };
  // The mix of `less` into `more` (where some keep less than they must)
  // that keeps every one what it must: the fields at the samples mix as
  // the coefficients do.
  const auto mix = [&](const Rbf& more, const std::vector<double>& more_share, const Rbf& less,
                       const std::vector<double>& less_share) {
    double t = 0.0;
    for (std::size_t k = 0; k < more_share.size(); ++k)
      if (!(more_share[k] >= least[k]))
        t = std::max(t, (least[k] - more_share[k]) / (less_share[k] - more_share[k]));
    return more.mixed_with(less, std::min(t, 1.0));
  };
  const Rbf* more = nullptr;
  std::vector<double> more_share;
  for (int level = 0; level < deepest; ++level) {
    if (util::interrupt_requested()) return std::nullopt;
    const Rbf& at = held_field(level);
    std::vector<double> share = level == 0 ? full_share : shares(at);
    if (keeps(share)) {
      if (!more) return Smoothed{at, std::move(rows)};
      return Smoothed{mix(*more, more_share, at, share), std::move(rows)};
    }
    more = &at;
    more_share = std::move(share);
  }
  // The least smoothing: mixed in as far as it keeps the samples, or alone
  // where it leaves one beyond what the kernel resolves off its side.
  if (!more || !keeps(finest_share)) return Smoothed{least_smoothed, std::move(rows)};
  return Smoothed{mix(*more, more_share, least_smoothed, finest_share), std::move(rows)};
}

std::optional<StepSmoothing::Residual> StepSmoothing::residual(const Field& field) const {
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
          const double off = std::abs(field(q) - mid_) / half_range_;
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

ModelResult<std::string> StepSmoothing::note(const Field& field,
                                             std::span<const std::uint32_t> ridged,
                                             const std::optional<Residual>& residual,
                                             std::string_view length_unit) const {
  const auto& vals = constraints_.values();
  // The field at each sample a system smoothed: those it keeps within
  // moved_ of their values were not moved, whatever the systems did.
  std::vector<double> at(ridged.size(), NAN);
  parallel::for_range(ridged.size(), 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end && !util::interrupt_requested(); ++k)
      at[k] = field(vals[ridged[k]].point);
  });
  if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
  // The samples moved, and the share of its value the field keeps at each;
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
           " beside a contact much closer than the rows' usual spacing (the values' half-range "
           "over less than half of it), which the " + std::string(kernel_text(kernel_)) +
           " field honours exactly only by swinging far beyond the values; ";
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
                              " times the values' half-range at a point " +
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
