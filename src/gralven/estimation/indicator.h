// Multiple indicator kriging: the model record, the drivers that every
// indicator-type estimator shares (search passes, kriging of a list of
// indicators, per-target diagnostics), the completion of kriged cumulative
// probabilities into a conditional distribution, the run summaries and the
// band means of localisation.
//
// A target that cannot be estimated (too few neighbours, a singular system)
// never fails a run: it stays unestimated and reads NaN in every column.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/core/geometry.h"
#include "gralven/estimation/batch.h"
#include "gralven/estimation/block.h"
#include "gralven/estimation/error.h"
#include "gralven/estimation/kriging_algebra.h"
#include "gralven/estimation/lva.h"
#include "gralven/estimation/neighborhood.h"
#include "gralven/estimation/search.h"
#include "gralven/util/function_ref.h"
#include "gralven/util/json.h"
#include "gralven/variogram/composite.h"

namespace gralven::estimation {

// ---- the model -----------------------------------------------------------------

// How a class between thresholds is completed.
enum class Interpolation : std::uint8_t {
  Global,  // follow the declustered data of the class; uniform when it holds none
  Linear,  // uniform
};

// A parametric law for the class above the last threshold.
struct UpperTail {
  enum Kind : std::uint8_t { Power, Hyperbolic };
  Kind kind = Power;
  double exponent = 1.0;  // ω > 0

  static UpperTail power(double w) { return {Power, w}; }
  static UpperTail hyperbolic(double w) { return {Hyperbolic, w}; }
  friend bool operator==(const UpperTail&, const UpperTail&) = default;
};

struct Conditional;
struct IndicatorSummary;

namespace indicator {
class Global;
}

// The multiple indicator model: the value z of a sample is coded 1[z <= t_k]
// for every threshold t_k, and the kriged indicators estimate the
// conditional cumulative distribution at the thresholds.
struct MultipleIndicator {
  std::vector<double> thresholds;                // strictly increasing, finite
  std::vector<variogram::Variogram> variograms;  // one, or one per threshold
  bool simple = false;  // simple kriging about the declustered global cdf
  std::optional<std::pair<double, double>> tails;  // (lower, upper)
  Interpolation interpolation = Interpolation::Global;
  std::optional<UpperTail> upper_tail;

  friend bool operator==(const MultipleIndicator&, const MultipleIndicator&) = default;

  // InvalidParameters for the first broken rule of the record.
  EstimResult<void> validate() const;

  // The variogram that orients the search of a pass without an ellipsoid:
  // the middle one (the median threshold's when there is one per threshold).
  const variogram::Variogram& orienting() const { return variograms[variograms.size() / 2]; }

  // The declustered global distribution of the sample values.
  EstimResult<indicator::Global> global(std::span<const Sample> samples,
                                        std::optional<std::span<const double>> weights) const;

  // The K raw kriged cumulative probabilities of one target (unclipped,
  // possibly out of order). `offsets` turn the target into a block.
  EstimResult<std::vector<double>> kriged(const Point& target, std::span<const Sample> neighbours,
                                          const indicator::Global& global,
                                          const Anisotropy* anisotropy,
                                          std::optional<std::span<const Point>> offsets) const;

  // `kriged` at several targets from the same neighbours, without a local
  // anisotropy, solved together.
  std::vector<EstimResult<std::vector<double>>> kriged_targets(
      std::span<const Point> targets, std::span<const Sample> neighbours, const indicator::Global& global,
      std::optional<std::span<const Point>> offsets) const;

  // Corrected, completed and summarised distribution of one target.
  Conditional conditional(const indicator::Global& global, std::span<const double> raw,
                          std::span<const double> cutoffs, std::span<const double> levels) const;

  // The K + 1 classes of one target's corrected cdf, lowest first.
  struct Class;
  std::vector<Class> classes(const indicator::Global& global,
                             std::span<const double> corrected) const;

  // The mean of each of m equal-probability bands of the target's
  // distribution, ascending.
  std::vector<double> band_means(const indicator::Global& global, std::span<const double> raw,
                                 std::size_t m) const;

  // Runs a per-target function over the targets by search passes:
  // function(target, neighbours, raw kriged values) -> optional result.
  template <class F>
  EstimResult<BatchResults<typename std::invoke_result_t<F&, const Point&, std::span<const Sample>,
                                                         std::span<const double>>::value_type>>
  at_targets(std::span<const Sample> samples, const indicator::Global& global,
             std::span<const Point> targets, std::span<const Search> passes,
             const LocalAnisotropy* anisotropy, std::optional<std::span<const Point>> offsets,
             F&& function) const;

  // The distribution at every target, summarised, with diagnostics. With a
  // local-anisotropy field every target is searched and kriged in its own
  // ellipsoid.
  EstimResult<IndicatorSummary> predict(std::span<const Sample> samples,
                                        std::optional<std::span<const double>> weights,
                                        std::span<const Point> targets,
                                        std::optional<std::span<const Point>> offsets,
                                        std::span<const Search> passes,
                                        const LocalAnisotropy* anisotropy,
                                        std::span<const double> cutoffs,
                                        std::span<const double> levels) const;

  // Leave-one-out (or k-fold) kriging at the samples: the summary over the
  // samples and, per sample, the estimated cdf at its own value (NaN where
  // no pass estimated it).
  EstimResult<std::pair<IndicatorSummary, std::vector<double>>> cross_validate(
      std::span<const Sample> samples, std::optional<std::span<const double>> weights,
      std::span<const Search> passes, std::optional<std::uint64_t> folds) const;

  // The raw kriged values of every panel (absent where no pass estimated
  // it), kriged at its centroid or, with a discretisation, over the panel
  // cell of `geometry` as a block.
  EstimResult<std::vector<std::optional<std::vector<double>>>> panel_values(
      std::span<const Sample> samples, const indicator::Global& global,
      std::span<const Point> centroids, const core::Geometry& geometry,
      std::span<const Search> passes, const std::optional<Discretization>& discretization) const;

  // The grades of the m selective blocks of one panel from its raw kriged
  // values: the band means shrunk towards their mean by √f, ascending.
  std::vector<double> panel_grades(const indicator::Global& global, std::span<const double> raw,
                                   std::size_t m, double variance_factor) const;

  // One grade per SMU row: every panel kriged (at its centroid, or over its
  // cell with a discretisation), its distribution cut into as many bands as
  // it holds SMUs, shrunk by √f and handed to its SMUs in the order of
  // `ranking`. Without f it comes from the orienting variogram and the two
  // grids. SMUs of unestimated panels and outside every panel stay absent.
  EstimResult<std::vector<std::optional<double>>> localize(
      std::span<const Sample> samples, std::optional<std::span<const double>> weights,
      std::optional<double> variance_factor, std::span<const Search> passes,
      const core::BlockModel& panels, const core::BlockModel& smus,
      std::span<const std::optional<double>> ranking,
      const std::optional<Discretization>& discretization) const;
};

// JSON: {"thresholds":[..],"variograms":[..],"simple":b,"tails":null|[lo,hi],
// "interpolation":"Global"|"Linear","upper_tail":null|{"Power":w}|{"Hyperbolic":w}},
// or the array of the six values. Reading refuses a variogram without sill
// (check_kriging_sill) and does not validate further.
void write_json(util::json::Writer& w, const MultipleIndicator& m);
util::json::Expected<void> read_json(const util::json::Value& v, MultipleIndicator& m);
void write_json(util::json::Writer& w, Interpolation i);
util::json::Expected<void> read_json(const util::json::Value& v, Interpolation& i);
void write_json(util::json::Writer& w, const UpperTail& t);
util::json::Expected<void> read_json(const util::json::Value& v, UpperTail& t);

// ---- distributions ---------------------------------------------------------------

// One target's conditional distribution.
struct Conditional {
  std::vector<double> cdf;                // corrected, at the thresholds
  std::vector<double> probability_above;  // P(Z > cutoff), per cutoff
  std::vector<double> mean_above;         // E[Z | Z > cutoff]; NaN without mass above
  std::vector<double> quantile_values;    // per probability level
  double correction = 0.0;                // Σ |corrected − raw|, clipping included
  std::uint64_t n_order_violations = 0;   // thresholds whose value the correction changed
  double mean = 0.0;                      // E-type estimate
  double variance = 0.0;                  // 0 when not positive
};

namespace indicator {

// The declustered global distribution of the sample values of one run,
// shared read-only by its targets.
class Global {
 public:
  // InsufficientData without values; InvalidParameters for weights of
  // another count, negative or non-finite, or summing to <= 0.
  static EstimResult<Global> make(std::span<const double> values,
                                  std::optional<std::span<const double>> weights,
                                  std::span<const double> thresholds,
                                  const std::optional<std::pair<double, double>>& tails);

  std::span<const double> sorted() const { return sorted_; }
  // Prefix sums over `sorted` of w/W, z·w/W and z²·w/W, each n + 1 long.
  std::span<const double> cum_weight() const { return cum_weight_; }
  std::span<const double> cum_value() const { return cum_value_; }
  std::span<const double> cum_square() const { return cum_square_; }
  // Class j covers sorted[start_j, end_j).
  std::span<const std::pair<std::uint64_t, std::uint64_t>> class_ranges() const {
    return class_ranges_;
  }
  // The declustered proportion of values <= t_k: the indicator means.
  std::span<const double> cdf() const { return cdf_; }
  double lower() const { return lower_; }
  double upper() const { return upper_; }
  // M_r of the moment order r (0, 1 or 2).
  std::span<const double> moment_sums(int r) const;

 private:
  std::vector<double> sorted_;
  std::vector<double> cum_weight_;
  std::vector<double> cum_value_;
  std::vector<double> cum_square_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> class_ranges_;
  std::vector<double> cdf_;
  double lower_ = 0.0;
  double upper_ = 0.0;
};

// The distribution inside one class.
struct Shape {
  enum Kind : std::uint8_t { Data, Power, Hyperbolic };
  Kind kind = Power;
  std::uint64_t start = 0;  // Data: the class's range of sorted values
  std::uint64_t end = 0;
  double exponent = 1.0;  // Power, Hyperbolic

  static Shape data(std::uint64_t s, std::uint64_t e) { return {Data, s, e, 0.0}; }
  static Shape power(double w) { return {Power, 0, 0, w}; }
  static Shape hyperbolic(double w) { return {Hyperbolic, 0, 0, w}; }
  friend bool operator==(const Shape&, const Shape&) = default;

  // The r-th moment (r = 0, 1, 2) of the class law restricted to values
  // above `cutoff`, per unit class mass.
  double above(const Global& g, int r, double lo, double hi, double cutoff) const;
  // The class value at within-class probability u.
  double quantile(const Global& g, double lo, double hi, double u) const;
  // ∫ from u to 1 of the class quantile function.
  double upper_integral(const Global& g, double lo, double hi, double u) const;
};

// The average of an upward and a downward correction of the clipped values,
// and Σ |corrected − raw| in index order.
std::pair<std::vector<double>, double> correct_order_relations(std::span<const double> raw);

}  // namespace indicator

struct MultipleIndicator::Class {
  double lo = 0.0;
  double hi = 0.0;
  double mass = 0.0;
  indicator::Shape shape;
  friend bool operator==(const Class&, const Class&) = default;
};

// ---- summaries -------------------------------------------------------------------

// Per-target diagnostics of an indicator-type run; NaN for an unestimated target.
struct IndicatorDiagnostics {
  std::vector<double> n_samples;
  std::vector<double> pass;  // counted from 1
  std::vector<double> n_holes;
  std::vector<double> mean_distance;
  std::vector<double> max_samples_reached;  // 1 or 0
  std::vector<double> n_order_violations;
};

// Column-wise results over n targets; NaN where a target was unestimated.
struct IndicatorSummary {
  std::vector<double> thresholds;
  std::vector<double> cutoffs;
  std::vector<double> quantiles;
  std::vector<double> mean;
  std::vector<double> variance;
  std::vector<double> correction;
  std::vector<std::vector<double>> cdf;                // K columns
  std::vector<std::vector<double>> probability_above;  // M columns
  std::vector<std::vector<double>> mean_above;         // M columns
  std::vector<std::vector<double>> quantile_values;    // Q columns
  std::optional<IndicatorDiagnostics> diagnostics;
};

namespace indicator {

// An InvalidParameters error carrying `message`.
EstimError invalid(std::string_view message);

// A per-target result with the statistics of the neighbours it used.
template <class T>
struct Assessed {
  T value;
  NeighborhoodStats stats;
};

// The statistics diagnostics read from the neighbours a target used.
NeighborhoodStats neighbour_stats(const Point& target, std::span<const Sample> neighbours);

// Runs `f(target, neighbours, anisotropy)` -> std::optional<T> over the
// targets by search passes; a target keeps the first pass that estimated it.
// With `domains` (one optional code per target), targets without a code are
// left unestimated and the others are searched in their own domain. Passes
// without an ellipsoid take the orientation of `orienting`. With a field,
// every target is searched in its own ellipsoid and `f` receives that
// anisotropy (else null); an error of the field ends the run. The function
// is called concurrently.
// With `many(targets, neighbours)` -> std::vector<std::optional<T>> (one per
// target) and no field, targets that share their neighbours are handed to
// `many` together (see estimate_runs); a lone target still goes to `f`. A
// null `many` hands every target to `f`.
template <class F, class Many = std::nullptr_t>
EstimResult<BatchResults<typename std::invoke_result_t<F&, const Point&, std::span<const Sample>,
                                                       const Anisotropy*>::value_type>>
indicator_targets(std::span<const Point> targets,
                  std::optional<std::span<const std::optional<std::uint32_t>>> domains,
                  std::span<const Search> passes, std::span<const Sample> samples,
                  const variogram::Variogram& orienting, const LocalAnisotropy* field, F&& f,
                  Many&& many = nullptr) {
  using T = typename std::invoke_result_t<F&, const Point&, std::span<const Sample>,
                                          const Anisotropy*>::value_type;
  if (domains && domains->size() != targets.size())
    return std::unexpected(invalid("need one domain per target"));
  // Targets without a code take no part; the kept ones are run densely.
  std::vector<std::size_t> kept;
  std::vector<Point> kept_points;
  std::vector<std::uint32_t> kept_codes;
  if (domains) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!(*domains)[i]) continue;
      kept.push_back(i);
      kept_points.push_back(targets[i]);
      kept_codes.push_back(*(*domains)[i]);
    }
  }
  const std::span<const Point> run_points = domains ? std::span<const Point>(kept_points) : targets;
  const TargetDomains run_domains =
      domains ? TargetDomains(std::span<const std::uint32_t>(kept_codes)) : std::nullopt;
  const std::optional<Anisotropy>& fallback = orienting.anisotropy();
  auto step = [&f](const Point& target, std::span<const Sample> neighbours) -> EstimResult<T> {
    std::optional<T> r = f(target, neighbours, static_cast<const Anisotropy*>(nullptr));
    if (!r) return std::unexpected(EstimError::insufficient_data("not estimated"));
    return std::move(*r);
  };
  auto local_step = [&f](const Point& target, std::span<const Sample> neighbours,
                         const variogram::Variogram& local) -> std::optional<T> {
    return f(target, neighbours, local.anisotropy() ? &*local.anisotropy() : nullptr);
  };
  auto pass = [&](const Search& search,
                  std::span<const std::size_t> remaining) -> EstimResult<PassResults<T>> {
    if (field)
      return lva::estimate_local_at(samples, search, *field, orienting, run_points, run_domains,
                                    remaining, local_step);
    if constexpr (!std::is_same_v<std::remove_cvref_t<Many>, std::nullptr_t>) {
      auto together = [&](const NeighbourRun& r, std::span<std::optional<T>> slots) {
        if (r.targets.size() == 1) {
          slots[0] = f(r.targets[0], r.samples, static_cast<const Anisotropy*>(nullptr));
          return;
        }
        std::vector<std::optional<T>> results = many(r.targets, r.samples);
        for (std::size_t j = 0; j < slots.size() && j < results.size(); ++j) slots[j] = std::move(results[j]);
      };
      return estimate_runs_at<T>(samples, search, fallback, run_points, run_domains, remaining, together);
    }
    return estimate_at(samples, search, fallback, run_points, run_domains, remaining, step);
  };
  GRALVEN_ASSIGN_OR_RETURN(BatchResults<T> run, by_pass(run_points.size(), passes, pass));
  if (!domains) return run;
  BatchResults<T> out(targets.size());
  for (std::size_t j = 0; j < kept.size(); ++j) out[kept[j]] = std::move(run[j]);
  return out;
}

// One kriged value per indicator k < count. Variogram k (the last one when
// fewer) gives the weights of indicator k; `anisotropy` replaces the
// variograms' own; `offsets` about the target make a block; `means` (one per
// indicator) are used only by simple kriging; `indicator(k, sample)` codes
// the samples. The first kriging error ends the call.
EstimResult<std::vector<double>> krige_indicators(
    std::span<const variogram::Variogram> variograms, bool simple, const Point& target,
    std::span<const Sample> neighbours, const Anisotropy* anisotropy,
    std::optional<std::span<const Point>> offsets, std::span<const double> means,
    std::size_t count, util::FunctionRef<double(std::size_t, const Sample&)> indicator);

// `krige_indicators` at each of several targets (blocks with `offsets`) from
// the same neighbours, in the variograms' own anisotropy: for each target
// what that gives, up to round-off, each variogram's system solved for the
// targets together.
std::vector<EstimResult<std::vector<double>>> krige_indicators_targets(
    std::span<const variogram::Variogram> variograms, bool simple, std::span<const Point> targets,
    std::span<const Sample> neighbours, std::optional<std::span<const Point>> offsets,
    std::span<const double> means, std::size_t count,
    util::FunctionRef<double(std::size_t, const Sample&)> indicator);

// The diagnostics table of a run: `stats(result)` gives the statistics of a
// result's neighbours, `violations(result)` its n_order_violations entry.
template <class T, class Stats, class Count>
IndicatorDiagnostics diagnostics(const BatchResults<T>& results, std::span<const Search> passes,
                                 Stats&& stats, Count&& violations) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  IndicatorDiagnostics d;
  const std::size_t n = results.size();
  for (auto* c : {&d.n_samples, &d.pass, &d.n_holes, &d.mean_distance, &d.max_samples_reached,
                  &d.n_order_violations})
    c->reserve(n);
  for (const auto& entry : results) {
    if (!entry) {
      for (auto* c : {&d.n_samples, &d.pass, &d.n_holes, &d.mean_distance,
                      &d.max_samples_reached, &d.n_order_violations})
        c->push_back(nan);
      continue;
    }
    const NeighborhoodStats& s = stats(entry->result);
    const std::uint64_t max = entry->pass < passes.size() ? passes[entry->pass].max_samples : 0;
    d.n_samples.push_back(static_cast<double>(s.n_within));
    d.pass.push_back(static_cast<double>(entry->pass + 1));
    d.n_holes.push_back(static_cast<double>(s.n_holes));
    d.mean_distance.push_back(s.mean_dist_knn);
    d.max_samples_reached.push_back(s.n_within >= max ? 1.0 : 0.0);
    d.n_order_violations.push_back(static_cast<double>(violations(entry->result)));
  }
  return d;
}

// The summary columns of n targets from their optional records, in target
// order; the records are consumed. No diagnostics.
IndicatorSummary summary(std::span<const double> thresholds, std::span<const double> cutoffs,
                         std::span<const double> levels, std::size_t n,
                         std::span<std::optional<Conditional>> records);

// The mean point covariance within one block of `size` discretised by
// `counts` points per grid axis, the grid axes being the columns of `frame`.
double mean_covariance(const variogram::Variogram& variogram, const Eigen::Matrix3d& frame,
                       const core::Point3& size, const std::array<std::uint64_t, 3>& counts);

// The share of the within-panel point variance that remains between the
// selective blocks of a panel, in [0, 1]. InvalidParameters when the
// variogram leaves no variance within a panel.
EstimResult<double> variance_factor(const variogram::Variogram& variogram,
                                    const core::Geometry& panels, const core::Geometry& smus);

}  // namespace indicator

template <class F>
EstimResult<BatchResults<typename std::invoke_result_t<F&, const Point&, std::span<const Sample>,
                                                       std::span<const double>>::value_type>>
MultipleIndicator::at_targets(std::span<const Sample> samples, const indicator::Global& global,
                              std::span<const Point> targets, std::span<const Search> passes,
                              const LocalAnisotropy* anisotropy,
                              std::optional<std::span<const Point>> offsets, F&& function) const {
  using T = typename std::invoke_result_t<F&, const Point&, std::span<const Sample>,
                                          std::span<const double>>::value_type;
  auto per_target = [&](const Point& target, std::span<const Sample> neighbours,
                        const Anisotropy* anisotropy) -> std::optional<T> {
    auto raw = kriged(target, neighbours, global, anisotropy, offsets);
    if (!raw) return std::nullopt;
    return function(target, neighbours, std::span<const double>(*raw));
  };
  // Targets that share their neighbours are kriged together.
  auto many = [&](std::span<const Point> run, std::span<const Sample> neighbours) {
    std::vector<std::optional<T>> out(run.size());
    auto raws = kriged_targets(run, neighbours, global, offsets);
    for (std::size_t j = 0; j < run.size(); ++j)
      if (raws[j]) out[j] = function(run[j], neighbours, std::span<const double>(*raws[j]));
    return out;
  };
  return indicator::indicator_targets(targets, std::nullopt, passes, samples, orienting(),
                                      anisotropy, per_target, many);
}

}  // namespace gralven::estimation
