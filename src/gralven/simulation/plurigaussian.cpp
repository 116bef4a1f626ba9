/*
 * Simulates one facies per target from facies codes known at data points. Both entry points check
 * the input sizes, then turn each datum's code into one interval per variogram, taken from a
 * single rule or from a rule built on that datum's own proportions. The shared latent step handles
 * one field at a time: it samples values at the data inside those intervals, passes them to the
 * caller's simulator and collects the results by target. Intervals are indexed by datum, then
 * field; latent values by target, then field, so one row is what classify takes.
 */
#include "gralven/simulation/plurigaussian.h"

#include <string>

#include "gralven/util/interrupt.h"

namespace gralven::simulation::pgs {

SimResult<void> check(std::size_t points, std::size_t codes, std::size_t variograms,
                      std::size_t fields) {
  // Tested before the empty case, so 0 points with 3 codes reports a length mismatch rather than
  // missing data.
  if (points != codes) return std::unexpected(SimError::invalid_parameters("data length mismatch"));
  if (points == 0) return std::unexpected(SimError::insufficient_data("no conditioning data"));
  // More variograms than the rule has fields are accepted: with 3 variograms and a rule of 2
  // fields, three latent fields are simulated and classify receives three values.
  if (variograms == 0 || variograms < fields)
    return std::unexpected(SimError::invalid_parameters(
        "the rule thresholds " + std::to_string(fields) + " fields but " +
        std::to_string(variograms) + " variograms were given"));
  return {};
}

namespace {

// gibbs::gibbs, with the precision matrix from the cache when there is one.
SimResult<std::vector<double>> sample_field(std::span<const Point> points,
                                            std::span<const std::pair<double, double>> bounds,
                                            const Variogram& variogram, const gibbs::GibbsParams& params,
                                            gibbs::PrecisionCache* cache, std::size_t slot) {
  if (!cache) return gibbs::gibbs(points, bounds, variogram, params);
  // Empty data and bad bounds return here before the cache is asked for a matrix.
  if (points.empty()) return std::unexpected(SimError::insufficient_data("no sites"));
  GRALVEN_TRY(gibbs::check_bounds(points.size(), bounds));
  // The shared pointer keeps the matrix alive while it is sampled from, whatever the cache does
  // with its slot meanwhile.
  GRALVEN_ASSIGN_OR_RETURN(std::shared_ptr<const gibbs::Precision> q, cache->get(slot, points, variogram));
  return gibbs::sample(*q, bounds, params);
}

}  // namespace

// Callers must supply one row of intervals per point, with at least one pair per variogram in each
// row.
SimResult<std::vector<std::vector<double>>> latent(
    std::span<const Point> points, std::span<const std::vector<std::pair<double, double>>> intervals,
    std::span<const Point> targets, std::span<const Variogram> variograms,
    const PlurigaussianParams& params, GaussianField field, gibbs::PrecisionCache* cache) {
  std::vector<std::vector<double>> out;
  if (targets.empty()) return out;
  // Created once, outside the loop, so each field continues the stream where the previous one
  // stopped. Seeding it per field would hand all fields the same random numbers and tie them
  // together.
  random::ChaCha12 generator(params.seed);
  out.assign(targets.size(), {});
  for (auto& v : out) v.reserve(variograms.size());
  std::vector<std::pair<double, double>> bounds(points.size());
  for (std::size_t g = 0; g < variograms.size(); ++g) {
    if (util::interrupt_requested()) return std::unexpected(SimError::invalid_parameters("interrupted"));
    // Picks column g out of the per-datum rows, since the sampler wants one pair per datum for a
    // single field.
    for (std::size_t i = 0; i < points.size(); ++i) bounds[i] = intervals[i][g];
    gibbs::GibbsParams gp = params.gibbs;
    // Overwrites any seed in params.gibbs: fields 0, 1 and 2 use children 0, 2 and 4. The sampler
    // gets its own seed, so its iteration count does not move the shared generator.
    gp.seed = random::child(params.seed, 2 * static_cast<std::uint64_t>(g));
    GRALVEN_ASSIGN_OR_RETURN(std::vector<double> at_data, sample_field(points, bounds, variograms[g], gp, cache, g));
    GRALVEN_ASSIGN_OR_RETURN(std::vector<double> values,
                             field(points, at_data, targets, variograms[g], generator));
    // The simulator comes from the caller, and the loop below reads one value for each target.
    if (values.size() != targets.size())
      return std::unexpected(SimError::invalid_parameters("one latent value per node"));
    for (std::size_t t = 0; t < targets.size(); ++t) out[t].push_back(values[t]);
  }
  return out;
}

SimResult<std::vector<std::size_t>> plurigaussian(std::span<const Point> points,
                                                  std::span<const std::size_t> codes,
                                                  std::span<const Point> targets,
                                                  std::span<const Variogram> variograms,
                                                  const TruncationRule& rule,
                                                  const PlurigaussianParams& params,
                                                  GaussianField field, gibbs::PrecisionCache* cache) {
  GRALVEN_TRY(check(points.size(), codes.size(), variograms.size(), rule.fields()));
  std::vector<std::vector<std::pair<double, double>>> intervals;
  intervals.reserve(codes.size());
  // Asks for as many intervals as there are variograms, not rule fields, because latent reads one
  // per variogram.
  for (std::size_t code : codes) intervals.push_back(rule.facies_intervals(code, variograms.size()));
  GRALVEN_ASSIGN_OR_RETURN(auto values, latent(points, intervals, targets, variograms, params, field, cache));
  std::vector<std::size_t> out(values.size());
  for (std::size_t t = 0; t < values.size(); ++t) out[t] = rule.classify(values[t]);
  return out;
}

SimResult<std::vector<std::size_t>> plurigaussian_local(
    std::span<const Point> points, std::span<const std::size_t> codes,
    std::span<const Point> targets, std::span<const Variogram> variograms,
    const Hierarchy& hierarchy, std::span<const std::vector<double>> data_rows,
    std::span<const std::vector<double>> target_rows, const PlurigaussianParams& params,
    GaussianField field, gibbs::PrecisionCache* cache) {
  GRALVEN_TRY(check(points.size(), codes.size(), variograms.size(), hierarchy.fields()));
  // Must come before the loops below, which index data_rows by datum and target_rows by target.
  if (target_rows.size() != targets.size() || data_rows.size() != points.size())
    return std::unexpected(SimError::invalid_parameters("one row of proportions per datum and per node"));
  std::vector<std::vector<std::pair<double, double>>> intervals;
  intervals.reserve(codes.size());
  // The rule is rebuilt for each datum, so the same code can give different intervals at two data
  // with different proportions.
  for (std::size_t i = 0; i < codes.size(); ++i)
    intervals.push_back(hierarchy.rule(data_rows[i]).facies_intervals(codes[i], variograms.size()));
  GRALVEN_ASSIGN_OR_RETURN(auto values, latent(points, intervals, targets, variograms, params, field, cache));
  std::vector<std::size_t> out(values.size());
  for (std::size_t t = 0; t < values.size(); ++t) out[t] = hierarchy.classify(values[t], target_rows[t]);
  return out;
}

}  // namespace gralven::simulation::pgs
