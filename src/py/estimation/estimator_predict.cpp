// _Estimator.predict and _Estimator.cross_validate: the targets and their
// domain codes, the pass runner of the engine with the interpreter lock
// released, and the outputs (estimates, variances, or the diagnostics table).
#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/core/table.h"
#include "py/estimation/estimator.h"
#include "py/estimation/lva.h"
#include "gralven/estimation/batch.h"
#include "gralven/estimation/kernel.h"
#include "gralven/estimation/krige.h"
#include "gralven/estimation/lva.h"
#include "gralven/estimation/neighborhood.h"
#include "gralven/util/arrow.h"
#include "gralven/util/parallel.h"
#include "py/bind/nb.h"
#include "py/simulation/colocated.h"
#include "py/estimation/samples_state.h"
#include "gralven/core/envelope.h"
#include "gralven/estimation/simple_interp.h"
#include "py/io/files.h"
#include "py/core/labels.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/transforms/univariate.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace est = estimation;
using est::Estimate;
using est::EstimResult;
using est::Point;
using est::Sample;

namespace {

// Marks "no estimate" throughout: result fields and output columns start as NaN, so a target that
// gets no result comes back as NaN at its own position instead of raising an error or shifting the
// others.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps one entry per sample, in the order of `used`, and keeps a missing domain as an absent
// entry, because diagnostics_table counts such a sample as belonging to another domain.
std::vector<std::optional<std::uint32_t>> sample_domains(std::span<const Sample> used) {
  std::vector<std::optional<std::uint32_t>> out;
  out.reserve(used.size());
  for (const Sample& s : used) out.push_back(s.domain);
  return out;
}

// What a target's estimation leaves for the outputs and the diagnostics.
struct TargetResult {
  // result_of sets value, variance, lagrange, sill, n and met for every estimate. The remaining
  // fields are filled only when details are asked for, and otherwise keep these defaults.
  double value = kNaN;
  double variance = kNaN;
  double lagrange = kNaN;
  double sill = kNaN;
  double negative_weight_sum = kNaN;
  std::uint64_t n = 0;
  std::uint64_t n_within = 0;
  std::uint64_t n_holes = 0;
  double mean_distance = kNaN;
  std::vector<std::optional<std::uint32_t>> domains;
  // Absent when no calibration applied to the estimate, which is different from false, a
  // calibration target that was not met.
  std::optional<bool> met;
};

// `used` has to be exactly the samples the estimate was made from, after any cut by calibration,
// since the statistics and the domain list are taken from it and not from `e`. With `details`
// false that extra work per target is skipped.
TargetResult result_of(const Estimate& e, const Point& target, std::span<const Sample> used,
                       std::optional<bool> met, bool details) {
  TargetResult r;
  r.value = e.value;
  r.variance = e.variance;
  r.lagrange = e.lagrange;
  r.sill = e.sill;
  r.n = e.n;
  r.met = met;
  if (details) {
    // + 0.0 turns the engine's -0.0 ("no negative weight") into 0.
    r.negative_weight_sum = e.negative_weight_sum() + 0.0;
    const est::NeighborhoodStats s = est::neighborhood_stats(
        target, used, used.size(), nullptr, std::numeric_limits<double>::infinity());
    r.n_within = s.n_within;
    r.n_holes = s.n_holes;
    r.mean_distance = s.mean_dist_knn;
    r.domains = sample_domains(used);
  }
  return r;
}

using Results = std::vector<std::optional<est::Passed<TargetResult>>>;

// A returned column of float64, allocated untouched so that the workers that
// fill it touch its pages first, and handed to NumPy without a copy.
class Output {
 public:
  // `new double[n]` leaves the elements uninitialised, so each one must be written before array()
  // hands the buffer out; fill_nan does that for all of them.
  explicit Output(std::size_t n) : n_(n), data_(new double[n]) {}
  double& operator[](std::size_t i) { return data_[i]; }
  // Overwrites the whole buffer, so it has to finish before the first result is stored.
  void fill_nan() {
    parallel::for_range(n_, 65536, [&](std::size_t begin, std::size_t end) {
      std::fill(data_.get() + begin, data_.get() + end, kNaN);
    });
  }
  // Callable only on an rvalue, because it gives the buffer away: afterwards `data_` is null and
  // the object must not be indexed again.
  nb::object array() && {
    const std::size_t shape[1] = {n_};
    double* data = data_.get();
    // The capsule is made while `data_` still owns the buffer, so an exception here does not leak
    // it. The release that follows leaves the capsule as the sole owner; without it the memory
    // would be deleted twice.
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    data_.release();
    return nb::ndarray<nb::numpy, double>(data, 1, shape, owner).cast();
  }

 private:
  std::size_t n_;
  std::unique_ptr<double[]> data_;
};

// Expects one entry per returned row, already in the caller's order. Gives the values alone, or a
// (values, variances) tuple.
nb::object outputs(const Results& results, bool return_variance) {
  std::vector<double> values(results.size(), kNaN);
  std::vector<double> variances(return_variance ? results.size() : 0, kNaN);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) continue;
    values[i] = results[i]->result.value;
    if (return_variance) variances[i] = results[i]->result.variance;
  }
  nb::object v = array1(std::move(values));
  if (!return_variance) return v;
  return nb::make_tuple(v, array1(std::move(variances)));
}

// Makes one row per entry of `results`. `codes`, when present, must be indexed by the same target
// positions, and `passes` must be the list the results were computed with, as each result's pass
// number indexes it.
nb::object diagnostics_table(const Results& results, std::span<const est::Search> passes,
                             const std::optional<std::vector<std::optional<std::uint32_t>>>& codes) {
  const std::size_t m = results.size();
  // The order here ties each name to the index used in cols[0] to cols[14] below. A new column
  // needs its name, its filling line and both counts of 15 changed together.
  const char* names[] = {"value",          "variance",         "efficiency",
                         "slope",          "n_samples",        "pass",
                         "n_holes",        "n_other_domain",   "mean_distance",
                         "negative_weight_sum", "lagrange",    "support_variance",
                         "estimate_variance",   "max_samples_reached", "target_met"};
  std::vector<std::vector<double>> cols(15, std::vector<double>(m, kNaN));
  for (std::size_t i = 0; i < m; ++i) {
    // A target without a result keeps NaN in the whole row, the count columns included, so it can
    // be told from a target with a true count of 0.
    if (!results[i]) continue;
    const TargetResult& r = results[i]->result;
    const double c0 = r.sill, s2 = r.variance, mu = r.lagrange;
    cols[0][i] = r.value;
    cols[1][i] = s2;
    // With sill 1.0, variance 0.3 and lagrange -0.05 the efficiency is (1.0 - 0.3) / 1.0 = 0.7.
    // The division is plain floating point: a sill of 0 gives an infinity or NaN, and a NaN input
    // carries through.
    cols[2][i] = (c0 - s2) / c0;
    // With the same numbers the slope is (1.0 - 0.3 + 0.05) / (1.0 - 0.3 + 0.1) = 0.75 / 0.8 =
    // 0.9375. The denominator is the estimate_variance column below.
    cols[3][i] = (c0 - s2 - mu) / (c0 - s2 - 2.0 * mu);
    cols[4][i] = static_cast<double>(r.n);
    // Passes are counted from 0 inside, where the number indexes `passes`, and from 1 in the
    // table.
    cols[5][i] = static_cast<double>(results[i]->pass + 1);
    cols[6][i] = static_cast<double>(r.n_holes);
    // Counts the used samples whose domain differs from the target's or is absent: for a target of
    // code 2 and samples of codes 2, 3 and none it is 2. Without codes the count stays 0, not NaN.
    std::uint64_t other = 0;
    if (codes && (*codes)[i]) {
      for (const auto& d : r.domains)
        if (!d || *d != *(*codes)[i]) ++other;
    }
    cols[7][i] = static_cast<double>(other);
    cols[8][i] = r.mean_distance;
    cols[9][i] = r.negative_weight_sum;
    cols[10][i] = mu;
    cols[11][i] = c0;
    cols[12][i] = c0 - s2 - 2.0 * mu;
    // Compares with the limit of the pass that produced this result, not of the first or last
    // pass: with max_samples 16, 16 samples within give 1.0 and 15 give 0.0.
    cols[13][i] = r.n_within >= passes[results[i]->pass].max_samples ? 1.0 : 0.0;
    // Three states share one float column: 1.0 for met, 0.0 for not met, NaN where no calibration
    // applied.
    cols[14][i] = r.met ? (*r.met ? 1.0 : 0.0) : kNaN;
  }
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (std::size_t c = 0; c < 15; ++c) {
    // The fields are declared non-nullable because a missing figure is stored as NaN, not as an
    // Arrow null.
    fields.push_back(arrow::field(names[c], arrow::float64(), false));
    arrays.push_back(util::make_float64(std::move(cols[c]), false));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)),
                                        static_cast<std::int64_t>(m), std::move(arrays));
  // RecordBatch::Make does not check its input, so a column whose length or type disagrees with
  // the schema would only show up here.
  if (arrow::Status st = batch->Validate(); !st.ok()) invalid(st.message());
  return wrap_table(batch);
}

}  // namespace

namespace estimator {

// ---- prediction ------------------------------------------------------------------------------------

nb::object predict(PyEstimator& self, const Bound& b) {
  // Arguments are taken by position: 0 targets, 1 return_variance, 2 local anisotropy, 3
  // diagnostics, 4 domains, 5 domain_column. A change in the order of the bound signature has to
  // be repeated in these indices.
  const bool return_variance = b.given(1) ? to_bool(b[1], "return_variance") : false;
  const est::LocalAnisotropy* field = anisotropy_arg(b[2]);
  const bool diagnostics = b.given(3) ? to_bool(b[3], "diagnostics") : false;
  nb::handle domains = b.get(4, nb::none());
  std::optional<std::string> domain_column;
  if (!absent(b[5])) domain_column = to_str(b[5], "domain_column");

  // Taken before the record is read and held until return: the spans, references and pointers
  // below look straight into `self.rec`, also while the engine runs with the interpreter lock
  // released.
  SharedGuard guard(self.busy);
  const Estimator& e = self.rec;
  // Must come before `*e.samples` is read further down, which relies on the samples being present.
  if (!e.samples) invalid(kNotFitted);
  check_runnable(e);
  nb::handle target_obj = b[0];
  check_targets(target_obj, {e.units.length, e.units.coords},
                {search_length_unit(e.variogram_length, e.search), std::nullopt});
  // Owns the column that `domains` then refers to. `domains` is a bare handle without a reference
  // of its own, so this object has to live until target_codes has read the labels.
  nb::object column_values;
  if (domain_column) {
    if (!absent(domains)) invalid("give one of domains or domain_column");
    column_values = named(target_obj, *domain_column, "domain_column");
    domains = column_values;
  }
  // Rows off the map are never estimated: their labels and drift values
  // are not read, as a file row without coordinates rarely has them.
  const std::vector<std::uint8_t> unused = search::left_out(target_obj);
  // One vector per drift name, in the order of the method's `drift` list, each with a value for
  // every target; they are turned into rows per target later.
  std::vector<std::vector<double>> target_drift;
  if (const auto* m = e.method.as<method::ExternalDrift>()) {
    for (const std::string& name : m->drift)
      target_drift.push_back(finite(named(target_obj, name, "drift"), "drift", unused));
    if (field) invalid("external-drift kriging does not support local anisotropy");
  }
  // Per target without diagnostics: its point, its place in the visiting
  // order, the output columns, and with a field its resampled entry; with
  // them (or external drift): its point twice, its run index, its result and
  // the output columns.
  const bool keeps = diagnostics || e.method.external_drift();
  // The second argument is a sum of bytes per target, with 16.0 for the two float64 output
  // columns. A buffer added per target further down belongs in this sum too.
  check_block_targets(target_obj,
                      keeps ? 2.0 * sizeof(Point) + 8.0 + sizeof(TargetResult) + 16.0 + (diagnostics ? 72.0 : 0.0)
                            : sizeof(Point) + 8.0 + 16.0 + (field ? 80.0 : 0.0),
                      "predict");
  // `rows.rows` counts all targets, while `rows.points` holds only those on the map. `rows.kept`
  // gives the target position of each point, and when it is absent point k is target k.
  const search::Targets rows = search::target_rows(target_obj);
  const std::size_t m = rows.rows;
  for (const auto& d : target_drift) same_length(m, d.size(), "drift");
  // One entry per target, not per point on the map; an absent entry means the target has no code
  // and is not run.
  const auto codes = target_codes(e.domains, domains, m, "predict", unused);

  // The targets to run: those on the map with a code, or all of them in
  // place when every target is on the map and there are no domains;
  // index(j) is the position of the j-th among the targets.
  const bool picked = codes || !rows.complete();
  std::vector<std::size_t> coded;
  std::vector<Point> coded_points;
  std::vector<std::uint32_t> run_codes;
  if (picked) {
    // With kept = {0, 2, 3} and codes 5, none, none, 7 for four targets, point 1 (target 2) is
    // skipped, which leaves coded = {0, 3} and run_codes = {5, 7}. index(1) is then 3. The vectors
    // grow together, so that position j means the same target in each.
    for (std::size_t k = 0; k < rows.points.size(); ++k) {
      const std::size_t i = rows.kept ? (*rows.kept)[k] : k;
      if (codes && !(*codes)[i]) continue;
      coded.push_back(i);
      coded_points.push_back(rows.points[k]);
      if (codes) run_codes.push_back(*(*codes)[i]);
    }
  }
  // A view into `coded_points` or `rows.points`, so neither may change from here on.
  const std::span<const Point> run_points =
      picked ? std::span<const Point>(coded_points) : std::span<const Point>(rows.points);
  const auto index = [&](std::size_t j) { return picked ? coded[j] : j; };
  const std::vector<est::Search> passes = search::resolve_all(e.search, e.domains);
  const est::TargetDomains run_domains =
      codes ? est::TargetDomains(std::span<const std::uint32_t>(run_codes)) : std::nullopt;
  const std::span<const Sample> samples(*e.samples);
  const variogram::Variogram* vario = vario_of(e);
  const std::optional<variogram::Anisotropy> fallback = fallback_of(e);
  const Method& method = e.method;
  const bool details = diagnostics;
  if (field && field->empty()) invalid(est::lva::invalid().message());
  // At most the work of the passes, each over every target; unknown in
  // local ellipsoids. Small work runs on the calling thread.
  double work_ns = field ? std::numeric_limits<double>::infinity() : 0.0;
  for (const est::Search& pass : passes)
    work_ns += est::targets_work_ns(run_points.size(), std::min<std::uint64_t>(pass.max_samples, samples.size()));

  // Sample drift rows, and target rows in target-run order.
  std::vector<std::vector<double>> sample_rows, target_rows;
  if (method.external_drift()) {
    // Turns the drift columns into one row per sample; a column shorter than the samples gives NaN
    // instead of a read past its end. The target rows go through index(j), since they must line up
    // with `run_points` and not with the full list of targets.
    sample_rows.assign(samples.size(), {});
    for (std::size_t i = 0; i < samples.size(); ++i)
      for (const auto& col : e.drift_data) sample_rows[i].push_back(i < col.size() ? col[i] : kNaN);
    target_rows.assign(run_points.size(), {});
    for (std::size_t j = 0; j < run_points.size(); ++j)
      for (const auto& col : target_drift) target_rows[j].push_back(col[index(j)]);
  }

  // The plain pass (no local anisotropy, no external drift) for
  // by_pass_into: each target's result made by convert(estimate, target,
  // samples used, calibration met) and handed to put(j, result) for the j-th
  // slot; without `weights`, the estimates may leave their weights empty.
  auto plain_pass = [&](auto convert, bool weights) {
    using T = std::invoke_result_t<decltype(convert)&, const Estimate&, const Point&,
                                   std::span<const Sample>, std::optional<bool>>;
    // `convert` and `weights` are copied because they are parameters of plain_pass and gone once
    // it returns. Everything else is captured by reference to the locals of predict, so the
    // returned function must not outlive this call.
    return [&, convert, weights](const est::Search& search, const est::Slots& slots,
                                 auto&& put) -> EstimResult<void> {
      // Kriging of every neighbour: targets that share their neighbours are
      // solved together.
      if (method.solves_together() && vario && !search.calibration) {
        // `outs` holds exactly the slots of this run's targets, in their order.
        auto together = [&](const est::NeighbourRun& r, std::span<std::optional<T>> outs) {
          // A target whose estimate failed leaves its slot empty and does not stop the others.
          // Inside this lambda `e` is the estimate and hides the record of the same name.
          const auto fill = [&](std::size_t j, const EstimResult<Estimate>& e) {
            if (e) outs[j].emplace(convert(*e, r.targets[j], r.samples, std::nullopt));
          };
          // A single target has nobody to share a factorised system with, so it goes through `run`
          // directly.
          if (r.targets.size() == 1) {
            fill(0, method.run(r.targets[0], r.samples, vario));
            return;
          }
          const auto estimates = method.run_many(r.targets, r.samples, vario);
          for (std::size_t j = 0; j < estimates.size(); ++j) fill(j, estimates[j]);
        };
        // Null for every method but Kriging, which sends all runs of the other methods through
        // `together`.
        const auto* point = method.as<method::Kriging>();
        // Point kriging: the window's targets with systems of the fast
        // path's sizes are solved side by side; a run of larger systems
        // shares its factor.
        auto window = [&](std::span<const est::NeighbourRun> runs, std::span<std::optional<T>> out) {
          // `points`, `near` and `at` are parallel: entry q is one target, its neighbours and its
          // position in `out`. A run with first_index 4 and three targets fills positions 4, 5 and
          // 6.
          std::vector<Point> points;
          std::vector<std::span<const Sample>> near;
          std::vector<std::size_t> at;
          for (const est::NeighbourRun& r : runs) {
            // The test for more than one target matters: a lone target goes to krige_each even
            // with more than kMaxSamples neighbours, as there is no second target to share the
            // factor with.
            if (!point || (r.targets.size() > 1 && r.samples.size() > est::kernel::kMaxSamples)) {
              together(r, out.subspan(r.first_index, r.targets.size()));
              continue;
            }
            for (std::size_t j = 0; j < r.targets.size(); ++j) {
              points.push_back(r.targets[j]);
              near.push_back(r.samples);
              at.push_back(r.first_index + j);
            }
          }
          if (points.empty()) return;
          const auto estimates = est::krige_each(point->kind, points, near, *vario, weights);
          for (std::size_t q = 0; q < estimates.size(); ++q)
            if (estimates[q]) out[at[q]].emplace(convert(*estimates[q], points[q], near[q], std::nullopt));
        };
        // Every system of point kriging with at most as many neighbours as
        // the fast path takes is solved on its own, so the order in which
        // the targets are visited cannot change a result; near targets in
        // turn share cells of the index.
        const bool nearby = point && search.max_samples <= est::kernel::kMaxSamples;
        return est::estimate_windows_into_at<T>(samples, search, fallback, run_points, run_domains, slots,
                                                window, nearby, put);
      }
      // The route for the interpolators and for calibrated searches, one target at a time.
      // Calibration keeps the first c.k neighbours, so both the estimate and `convert` must be
      // given `used` and not `near`.
      auto step = [&](const Point& t, std::span<const Sample> near) -> EstimResult<T> {
        const Method::Count c = method.calibrated(search, t, near, vario);
        const auto used = near.first(c.k);
        auto r = method.run(t, used, vario);
        if (!r) return std::unexpected(std::move(r).error());
        return convert(*r, t, used, c.met);
      };
      return est::estimate_into_at(samples, search, fallback, run_points, run_domains, slots, step, put);
    };
  };

  // The lean route covers everything but diagnostics and external drift, with or without a local
  // anisotropy field. The code after this block therefore sees only those two cases.
  if (!details && !method.external_drift()) {
    // Without diagnostics only the estimate and its variance travel from the
    // workers, straight into the returned arrays: nothing else is kept per
    // target but the targets themselves and their visiting order.
    struct Lean {
      double value = kNaN;
      double variance = kNaN;
    };
    // Every target searched and estimated in its own ellipsoid: the
    // variogram takes the target's anisotropy, structures unchanged. Point
    // kriging solves a window's targets side by side.
    auto local_pass = [&](const est::Search& search, const est::Slots& slots, auto&& put) -> EstimResult<void> {
      // Narrows the targets and their domains to the slots of this pass, so the j passed to `put`
      // below counts within the pass and not within all of `run_points`.
      GRALVEN_ASSIGN_OR_RETURN(const est::PickedView picked, est::pick_slots(run_points, run_domains, slots));
      // The interpolators have no variogram; an empty one stands in, so that the local routines
      // can take a reference in both cases.
      const variogram::Variogram base = vario ? *vario : variogram::Variogram();
      // Calibrated searches are kept out of this route, because they must choose a neighbour count
      // for each target before solving.
      if (const auto* point = method.as<method::Kriging>(); point && vario && !search.calibration)
        return est::lva::krige_each_local(point->kind, picked.targets, picked.domains, *field, samples, search,
                                          base, false, [&](std::size_t j, const Estimate& e) {
                                            put(j, Lean{e.value, e.variance});
                                          });
      GRALVEN_ASSIGN_OR_RETURN(const est::LocalAnisotropy local, field->at(picked.targets));
      return est::lva::for_each_local(
          picked.targets, picked.domains, local, samples, search, base, [&](const est::lva::LocalNeighbours& nb) {
            // The count is chosen with the target's own variogram, the one the system is then
            // solved with. In this lambda `nb` is the neighbourhood and hides the nanobind alias.
            const Method::Count c = method.calibrated(search, nb.target, nb.samples, nb.variogram);
            auto r = method.run(nb.target, nb.samples.first(c.k), nb.variogram);
            // A failed target puts nothing, so this pass leaves its output element as it was.
            if (r) put(nb.target_index, Lean{r->value, r->variance});
          });
    };
    // Without return_variance the second buffer has length 0, so each write to it must stay behind
    // that flag.
    Output values(m), variances(return_variance ? m : 0);
    EstimResult<void> done;
    run_interruptible([&] {
      // The buffers come uninitialised, so the NaN has to be in place before the passes start;
      // targets off the map or without a code keep it.
      values.fill_nan();
      variances.fill_nan();
      // `j` counts among the targets that were run; index(j) turns it into the position in the
      // returned arrays. The pass number in the second argument is not needed here.
      const auto out = [&](std::size_t j, std::size_t, Lean&& r) {
        values[index(j)] = r.value;
        if (return_variance) variances[index(j)] = r.variance;
      };
      // The return below leaves only this lambda; the outcome travels in `done` and is checked
      // after the run.
      if (field) {
        done = est::by_pass_into(run_points.size(), passes, local_pass, out);
        return;
      }
      // Passes false for `weights`, as the conversion keeps only value and variance. One that
      // reads the weights would have to ask for them.
      done = est::by_pass_into(
          run_points.size(), passes,
          plain_pass([](const Estimate& e, const Point&, std::span<const Sample>,
                        std::optional<bool>) { return Lean{e.value, e.variance}; },
                     false),
          out);
    }, work_ns);
    if (!done) invalid(done.error().message());
    nb::object v = std::move(values).array();
    if (!return_variance) return v;
    return nb::make_tuple(v, std::move(variances).array());
  }

  // The plain passes keeping every target's result.
  auto plain = [&](auto convert, bool weights) {
    using T = std::invoke_result_t<decltype(convert)&, const Estimate&, const Point&,
                                   std::span<const Sample>, std::optional<bool>>;
    auto pass = plain_pass(convert, weights);
    // Slot j of `out` belongs to remaining[j], not to target j. A slot that `put` does not reach
    // stays empty, which tells a target without a result from one with a value.
    return est::by_pass(run_points.size(), passes,
                        [&](const est::Search& search, std::span<const std::size_t> remaining)
                            -> EstimResult<est::PassResults<T>> {
                          est::PassResults<T> out(remaining.size());
                          GRALVEN_TRY(pass(search, est::Slots{remaining.size(), remaining},
                                           [&](std::size_t j, T&& r) { out[j].emplace(std::move(r)); }));
                          return out;
                        });
  };

  EstimResult<est::BatchResults<TargetResult>> run;
  run_interruptible([&] {
    if (method.external_drift()) {
      const auto* xd = method.as<method::ExternalDrift>();
      run = est::by_pass(
          run_points.size(), passes,
          [&](const est::Search& search, std::span<const std::size_t> remaining)
              -> EstimResult<est::PassResults<TargetResult>> {
            // The cap is applied while the degree still has 64 bits. Cast first, a degree of 2^32
            // + 1 would become 1 where unsigned has 32 bits; this way it becomes 64.
            const unsigned degree = static_cast<unsigned>(std::min<std::uint64_t>(xd->degree, 64));
            // Every neighbour taken: targets that share their neighbours are
            // solved together.
            if (!search.calibration) {
              auto together = [&](const est::NeighbourRun& r, std::span<std::optional<TargetResult>> slots) {
                // `*vario` is dereferenced without a test here: external drift is one of the
                // kriging methods, which need a variogram, and check_runnable has already passed
                // the record.
                const auto estimates =
                    est::krige_external_targets(r.targets, r.samples, degree, r.rows, r.target_rows, *vario);
                for (std::size_t j = 0; j < estimates.size(); ++j)
                  if (estimates[j])
                    slots[j].emplace(result_of(*estimates[j], r.targets[j], r.samples, std::nullopt, details));
              };
              return est::estimate_runs_ext_at<TargetResult>(samples, sample_rows, search, fallback, run_points,
                                                             run_domains, target_rows, remaining, together);
            }
            auto step = [&](const Point& t, std::span<const Sample> near, est::Rows rows,
                            std::span<const double> trow) -> EstimResult<TargetResult> {
              // Calibration is given the drift rows and the target's own row as well, so that it
              // can judge the system with its covariates.
              const Method::Count c = method.calibrated(search, t, near, vario,
                                                        std::pair{rows, trow});
              const auto used = near.first(c.k);
              std::vector<Point> pts;
              pts.reserve(used.size());
              for (const Sample& s : used) pts.push_back(s.point());
              // The polynomial part is built from the points of `used`, and the external rows are
              // cut to the same c.k. Both must have one row per used sample in the same order, or
              // the drift would be paired with the wrong samples.
              auto drift = est::DriftSpec::polynomial(pts, t, degree);
              drift = est::DriftSpec::with_external(std::move(drift), rows.first(c.k), trow);
              auto r = est::krige_universal(t, used, drift, *vario, std::nullopt);
              if (!r) return std::unexpected(std::move(r).error());
              return result_of(*r, t, used, c.met, details);
            };
            return est::estimate_ext_at(samples, sample_rows, search, fallback, run_points,
                                        run_domains, target_rows, remaining, step);
          });
    } else if (field) {
      // Every target is searched and estimated in its own ellipsoid: the
      // variogram copy takes the target's anisotropy, structures unchanged.
      const variogram::Variogram base = vario ? *vario : variogram::Variogram();
      run = est::by_pass(
          run_points.size(), passes,
          [&](const est::Search& search, std::span<const std::size_t> remaining) {
            // `local` is the variogram of this one target. It serves both calibration and
            // estimate, so that the neighbour count is chosen for the system that is solved.
            auto step = [&](const Point& t, std::span<const Sample> near,
                            const variogram::Variogram& local) -> std::optional<TargetResult> {
              const Method::Count c = method.calibrated(search, t, near, &local);
              const auto used = near.first(c.k);
              auto r = method.run(t, used, &local);
              // This step reports failure as an absent result, not as an error value like the
              // other steps, so the reason is not passed on.
              if (!r) return std::nullopt;
              return result_of(*r, t, used, c.met, details);
            };
            return est::lva::estimate_local_at(samples, search, *field, base, run_points,
                                               run_domains, remaining, step);
          });
    } else {
      // Asks for the weights, because result_of sums the negative ones. Only runs with diagnostics
      // get here, since the lean route above has taken the rest.
      run = plain(
          [&](const Estimate& e, const Point& t, std::span<const Sample> used, std::optional<bool> met) {
            return result_of(e, t, used, met, details);
          },
          true);
    }
  }, work_ns);
  if (!run) invalid(run.error().message());
  // Starts with an empty entry for every target; the loop then moves result j to index(j), so
  // targets that were not run stay empty and come out as NaN.
  Results results(m);
  for (std::size_t j = 0; j < run_points.size(); ++j) results[index(j)] = std::move((*run)[j]);
  // With diagnostics the table is the whole answer and return_variance has no effect, as the
  // variance is one of its columns.
  if (diagnostics) return diagnostics_table(results, passes, codes);
  return outputs(results, return_variance);
}

// ---- cross-validation ---------------------------------------------------------------------------------

nb::object cross_validate(PyEstimator& self, const Bound& b) {
  // Left absent when the caller gives none, and handed on in that state to cross_validation_at; no
  // default is chosen here.
  std::optional<std::uint64_t> folds;
  if (!absent(b[0])) folds = to_unsigned(b[0], "folds");
  SharedGuard guard(self.busy);
  const Estimator& e = self.rec;
  // Refused before the fitted check, so an external-drift estimator gets this message whether or
  // not it is fitted.
  if (e.method.external_drift())
    invalid("cross-validation is not yet supported for external-drift kriging");
  if (!e.samples) invalid(kNotFitted);
  check_runnable(e);
  const std::vector<est::Search> passes = search::resolve_all(e.search, e.domains);
  const std::span<const Sample> samples(*e.samples);
  const variogram::Variogram* vario = vario_of(e);
  const std::optional<variogram::Anisotropy> fallback = fallback_of(e);
  const Method& method = e.method;
  EstimResult<est::BatchResults<TargetResult>> run;
  run = run_interruptible([&] {
    // The samples themselves are the targets, so `remaining` holds sample positions and no target
    // codes are made.
    return est::by_pass(
        samples.size(), passes,
        [&](const est::Search& search, std::span<const std::size_t> remaining) {
          // Same sequence as the one-target step of predict: count, cut, run. Targets are not
          // solved together here, and details are off because only value and variance are
          // returned.
          auto step = [&](const Point& t, std::span<const Sample> near) -> EstimResult<TargetResult> {
            const Method::Count c = method.calibrated(search, t, near, vario);
            const auto used = near.first(c.k);
            auto r = method.run(t, used, vario);
            if (!r) return std::unexpected(std::move(r).error());
            return result_of(*r, t, used, c.met, false);
          };
          return est::cross_validation_at(samples, search, fallback, folds, remaining, step);
        });
  });
  if (!run) invalid(run.error().message());
  // The results are already one per sample in fitted order, so no index mapping is needed. The
  // variance is always returned with the value.
  return outputs(*run, true);
}

}  // namespace estimator

}  // namespace gralven::py
