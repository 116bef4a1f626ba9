/*
 * Kriges a 0/1 indicator for each category and turns the raw values at a target into probabilities
 * that sum to one. Both predict and cross_validate first refuse clamping searches and compute the
 * category proportions, which also validates the model and the sample codes. They then krige,
 * correct each result and let assemble lay out one column per category and one row per target or
 * sample. Rows without an estimate hold NaN, which most_likely and entropy carry through.
 */
#include "gralven/estimation/categorical.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gralven/estimation/batch.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::estimation {

namespace json = util::json;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// High-grade capping would turn a category code into another number.
EstimResult<void> check_no_clamp(std::span<const Search> passes) {
  for (const Search& s : passes)
    if (s.high_grade && s.high_grade->mode == HighGradeMode::Clamp)
      return std::unexpected(
          indicator::invalid("categorical kriging does not clamp high grades; use mode drop"));
  return {};
}

// Counts raw values outside [0, 1]; the negated test counts NaN as well. For -0.1, 0.4 and 1.2 the
// result is 2.
std::uint64_t out_of_unit(std::span<const double> raw) {
  std::uint64_t n = 0;
  for (const double r : raw)
    if (!(r >= 0.0 && r <= 1.0)) ++n;
  return n;
}

categorical::Corrected correct(std::span<const double> raw, std::span<const double> proportions) {
  auto [p, correction] = categorical::correct_probabilities(raw, proportions);
  // Violations are counted on the raw values, because the corrected ones no longer show them.
  return {std::move(p), correction, out_of_unit(raw)};
}

template <class Get>
CategoricalIndicatorSummary assemble(std::size_t k, std::size_t n, std::span<const double> proportions,
                                     Get&& get) {
  CategoricalIndicatorSummary s;
  s.probabilities.assign(k, {});
  for (auto& col : s.probabilities) col.reserve(n);
  s.correction.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A null pointer means no estimate. The row is still written, as NaN, so that every column
    // stays aligned with the targets.
    const categorical::Corrected* c = get(i);
    s.correction.push_back(c ? c->correction : kNaN);
    for (std::size_t q = 0; q < k; ++q)
      s.probabilities[q].push_back(c && q < c->probabilities.size() ? c->probabilities[q] : kNaN);
  }
  s.proportions.assign(proportions.begin(), proportions.end());
  return s;
}

}  // namespace

std::pair<std::vector<double>, double> categorical::correct_probabilities(
    std::span<const double> raw, std::span<const double> proportions) {
  std::vector<double> p(raw.size());
  // Negative zero is the exact neutral element of floating-point addition; with no values the sum
  // is still not above zero.
  double sum = -0.0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    p[i] = clamp_unit(raw[i]);
    sum += p[i];
  }
  // Raw values -0.1, 0.5 and 0.75 clamp to 0, 0.5 and 0.75 with sum 1.25, giving 0, 0.4 and 0.6.
  // The correction below is then 0.1 + 0.1 + 0.15 = 0.35.
  if (sum > 0.0) {
    for (double& x : p) x /= sum;
  } else {
    // Nothing is left to rescale, or the sum is NaN, so the global proportions stand in.
    p.assign(proportions.begin(), proportions.end());
  }
  double correction = -0.0;
  // After the fallback p has the length of `proportions`, which may differ from that of `raw`.
  const std::size_t n = std::min(p.size(), raw.size());
  for (std::size_t i = 0; i < n; ++i) correction += std::abs(p[i] - raw[i]);
  return {std::move(p), correction};
}

EstimResult<void> CategoricalIndicator::validate() const {
  // Passing these checks guarantees at least one variogram, which the lookups at variograms.size()
  // / 2 further down rely on.
  if (categories == 0) return std::unexpected(indicator::invalid("need at least one category"));
  if (variograms.size() != 1 && variograms.size() != categories)
    return std::unexpected(indicator::invalid("need one variogram, or one per category"));
  // Every run allocates a column per category.
  if (categories > CategoricalIndicator::kMaxCategories)
    return std::unexpected(indicator::invalid("need at most 65536 categories"));
  return {};
}

EstimResult<std::vector<double>> CategoricalIndicator::proportions(
    std::span<const Sample> samples, std::optional<std::span<const double>> weights) const {
  GRALVEN_TRY(validate());
  if (samples.empty()) return std::unexpected(EstimError::insufficient_data("no samples"));
  if (weights) {
    if (weights->size() != samples.size())
      return std::unexpected(indicator::invalid("need one weight per sample"));
    constexpr const char* kBad = "weights must be finite, >= 0 and not all 0";
    double total = -0.0;
    for (const double w : *weights) {
      if (!std::isfinite(w) || w < 0.0) return std::unexpected(indicator::invalid(kBad));
      total += w;
    }
    // A zero total would make the normalisation below divide by zero.
    if (!(total > 0.0)) return std::unexpected(indicator::invalid(kBad));
  }
  // Every code is checked before anything is added.
  for (const Sample& sample : samples) {
    const double v = sample.value;
    // The first test refuses negatives and NaN, the second fractions and infinity, whose
    // difference is NaN. The cast is evaluated last, on a value known to be in range. With 3
    // categories 0, 1 and 2 pass, while 3 and 1.5 do not.
    if (!(v >= 0.0) || v - std::trunc(v) != 0.0 || !(v < static_cast<double>(categories)) ||
        static_cast<std::uint64_t>(v) >= categories)
      return std::unexpected(indicator::invalid("category codes must be integers in 0..categories"));
  }
  std::vector<double> acc(static_cast<std::size_t>(categories), 0.0);
  for (std::size_t i = 0; i < samples.size(); ++i)
    acc[static_cast<std::size_t>(samples[i].value)] += weights ? (*weights)[i] : 1.0;
  // Codes 0, 0, 2 with weights 1, 1, 2 and three categories add up to 2, 0, 2, which become 0.5,
  // 0, 0.5. A category without samples keeps 0.
  double total = 0.0;
  for (const double a : acc) total += a;
  for (double& a : acc) a /= total;
  return acc;
}

EstimResult<std::vector<double>> CategoricalIndicator::kriged(const Point& target,
                                                              std::span<const Sample> neighbours,
                                                              std::span<const double> proportions,
                                                              const Anisotropy* anisotropy) const {
  // The values returned are raw: they can leave [0, 1] and need not sum to one until correct() is
  // applied. Exact comparison with q works because proportions() admits only whole codes.
  return indicator::krige_indicators(
      variograms, simple, target, neighbours, anisotropy, std::nullopt, proportions,
      static_cast<std::size_t>(categories), [](std::size_t q, const Sample& s) {
        return s.value == static_cast<double>(q) ? 1.0 : 0.0;
      });
}

EstimResult<CategoricalIndicatorSummary> CategoricalIndicator::predict(
    std::span<const Sample> samples, std::optional<std::span<const double>> weights,
    std::span<const Point> targets,
    std::optional<std::span<const std::optional<std::uint32_t>>> domains,
    std::span<const Search> passes, const LocalAnisotropy* anisotropy) const {
  GRALVEN_TRY(check_no_clamp(passes));
  // Also validates the model and the codes, so it must come before any use of `variograms`.
  GRALVEN_ASSIGN_OR_RETURN(const std::vector<double> props, proportions(samples, weights));
  if (domains && domains->size() != targets.size())
    return std::unexpected(indicator::invalid("need one domain per target"));

  using Result = indicator::Assessed<categorical::Corrected>;
  auto per_target = [&](const Point& target, std::span<const Sample> neighbours,
                        const Anisotropy* anisotropy) -> std::optional<Result> {
    auto raw = kriged(target, neighbours, props, anisotropy);
    // A failed system leaves this target without a result instead of failing the whole run;
    // assemble later writes NaN for it.
    if (!raw) return std::nullopt;
    return Result{correct(*raw, props), indicator::neighbour_stats(target, neighbours)};
  };
  // Targets that share their neighbours are kriged together.
  auto many = [&](std::span<const Point> run, std::span<const Sample> neighbours) {
    // One slot per target of the run; those whose kriging fails stay empty.
    std::vector<std::optional<Result>> out(run.size());
    auto raws = indicator::krige_indicators_targets(
        variograms, simple, run, neighbours, std::nullopt, props, static_cast<std::size_t>(categories),
        [](std::size_t q, const Sample& s) { return s.value == static_cast<double>(q) ? 1.0 : 0.0; });
    for (std::size_t j = 0; j < run.size(); ++j)
      if (raws[j]) out[j].emplace(Result{correct(*raws[j], props), indicator::neighbour_stats(run[j], neighbours)});
    return out;
  };
  // Neighbours are chosen once per target for all categories, so a single variogram, the middle
  // one, is passed along: index 0 of 1, 1 of 3, 2 of 4.
  GRALVEN_ASSIGN_OR_RETURN(
      BatchResults<Result> results,
      indicator::indicator_targets(targets, domains, passes, samples,
                                   variograms[variograms.size() / 2], anisotropy, per_target, many));
  IndicatorDiagnostics d = indicator::diagnostics(
      results, passes, [](const Result& r) -> const NeighborhoodStats& { return r.stats; },
      [](const Result& r) { return static_cast<double>(r.value.n_order_violations); });
  // The lambda returns pointers into `results`, which must stay alive and unchanged until assemble
  // has copied from them.
  CategoricalIndicatorSummary s =
      assemble(static_cast<std::size_t>(categories), targets.size(), props,
               [&](std::size_t i) { return results[i] ? &results[i]->result.value : nullptr; });
  s.diagnostics = std::move(d);
  return s;
}

EstimResult<CategoricalIndicatorSummary> CategoricalIndicator::cross_validate(
    std::span<const Sample> samples, std::optional<std::span<const double>> weights,
    std::span<const Search> passes, std::optional<std::uint64_t> folds) const {
  GRALVEN_TRY(check_no_clamp(passes));
  // Computed once from all samples and kept the same for every fold.
  GRALVEN_ASSIGN_OR_RETURN(const std::vector<double> props, proportions(samples, weights));
  auto per_sample = [&](const Point& target, std::span<const Sample> neighbours) {
    return kriged(target, neighbours, props, nullptr);
  };
  const std::optional<Anisotropy>& fallback = variograms[variograms.size() / 2].anisotropy();
  auto pass = [&](const Search& search, std::span<const std::size_t> remaining) {
    return cross_validation_at(samples, search, fallback, folds, remaining, per_sample);
  };
  GRALVEN_ASSIGN_OR_RETURN(auto raw, by_pass(samples.size(), passes, pass));
  // Sized beforehand so that each parallel iteration writes only its own slot and needs no lock.
  std::vector<std::optional<categorical::Corrected>> corrected(samples.size());
  parallel::for_each(samples.size(), [&](std::size_t i) {
    if (raw[i]) corrected[i].emplace(correct(raw[i]->result, props));
  });
  // Diagnostics are not filled in on this path and keep their default.
  return assemble(static_cast<std::size_t>(categories), samples.size(), props,
                  [&](std::size_t i) { return corrected[i] ? &*corrected[i] : nullptr; });
}

std::vector<double> CategoricalIndicatorSummary::most_likely() const {
  std::vector<double> out(correction.size(), kNaN);
  for (std::size_t t = 0; t < correction.size(); ++t) {
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t q = 0; q < probabilities.size(); ++q) {
      const double p = t < probabilities[q].size() ? probabilities[q][t] : kNaN;
      // The strict comparison gives ties to the lowest code: 0.4, 0.4, 0.2 yields 0. NaN never
      // wins, so a row of only NaN stays NaN.
      if (p > best) {
        best = p;
        out[t] = static_cast<double>(q);
      }
    }
  }
  return out;
}

std::vector<double> CategoricalIndicatorSummary::entropy() const {
  const std::size_t k = probabilities.size();
  // Dividing by log k scales the result to 0..1: with four categories, 0.5, 0.5, 0, 0 gives 0.693
  // / 1.386 = 0.5. A single category would have log 1 = 0 as divisor, hence the 1.
  const double norm = k >= 2 ? std::log(static_cast<double>(k)) : 1.0;
  std::vector<double> out(correction.size(), kNaN);
  for (std::size_t t = 0; t < correction.size(); ++t) {
    double sum = -0.0;
    bool nan = false;
    for (std::size_t q = 0; q < k; ++q) {
      const double p = t < probabilities[q].size() ? probabilities[q][t] : kNaN;
      // One missing probability makes the entropy of the whole row undefined, so it keeps its
      // initial NaN.
      if (std::isnan(p)) {
        nan = true;
        break;
      }
      // Zero is skipped because 0 · log 0 evaluates to NaN, while its limit is 0.
      if (p > 0.0) sum += p * std::log(p);
    }
    if (!nan) out[t] = -sum / norm;
  }
  return out;
}

void write_json(json::Writer& w, const CategoricalIndicator& m) {
  w.begin_object()
      .field("categories", m.categories)
      .field("variograms", m.variograms)
      .field("simple", m.simple)
      .end_object();
}

json::Expected<void> read_json(const json::Value& v, CategoricalIndicator& m) {
  // Filled separately so that a failed read leaves `m` untouched. Only the fields are read here;
  // validate() runs later, through proportions().
  CategoricalIndicator r;
  auto read = json::record(v, "CategoricalIndicator")
                  .required("categories", r.categories)
                  .required("variograms", r.variograms)
                  .required("simple", r.simple)
                  .read();
  if (!read) return read;
  m = std::move(r);
  return {};
}

}  // namespace gralven::estimation
