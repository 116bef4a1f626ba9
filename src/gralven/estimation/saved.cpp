/*
 * Validates the parts of a saved estimator and turns the first broken rule into an
 * InvalidParameters error through refused(). The checks share no state and do not depend on one
 * another, so their order is free. Nothing is repaired: apart from check_saved_variables, which
 * also converts its input to integers, success carries no value.
 */
#include "gralven/estimation/saved.h"

#include <cmath>
#include <string>

#include "gralven/util/text.h"

namespace gralven::estimation {

namespace {

std::unexpected<EstimError> refused(std::string message) {
  return std::unexpected(EstimError::invalid_parameters(std::move(message)));
}

}  // namespace

EstimResult<void> check_saved_samples(std::span<const Sample> samples, const SampleRules& rules) {
  const std::string owner(rules.owner);
  for (const Sample& s : samples) {
    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.z))
      return refused("coordinates must be finite");
    if (rules.finite_values && !std::isfinite(s.value))
      return refused("values must be finite; drop missing values first");
    // A NaN variance differs from 0.0 as well, so it is refused here without a test of its own.
    if (s.error_variance != 0.0) return refused(owner + " takes no error_variance");
    if (!rules.holes && s.hole) return refused(owner + " samples carry no hole ids");
    if (!rules.takes_domains) {
      if (s.domain) return refused(owner + " does not take domains");
    } else if (rules.domains) {
      // Codes count from 0: with 3 fitted domains, 0 to 2 pass and 3 is refused, as is a sample
      // without a code.
      if (!s.domain || *s.domain >= *rules.domains)
        return refused("sample domain codes must name a domain");
    } else if (s.domain) {
      return refused("sample domain codes need domains");
    }
  }
  if (rules.indexed && samples.size() >= std::size_t{0xFFFFFFFF}) return refused("too many samples");
  return {};
}

EstimResult<void> check_kriging_sill(const variogram::Variogram& v) {
  if (!(v.total_sill() > 0.0)) return refused("kriging needs a variogram with a total sill > 0");
  return {};
}

EstimResult<void> check_saved_weights(std::size_t n_samples, std::span<const double> weights) {
  if (weights.size() != n_samples)
    return refused("weights: expected " + std::to_string(n_samples) + " values, got " +
                   std::to_string(weights.size()));
  double sum = 0.0;
  for (double w : weights) {
    if (!std::isfinite(w)) return refused("weights must be finite; drop missing values first");
    if (w < 0.0) return refused("weights must be >= 0 and not all 0");
    sum += w;
  }
  // With negatives refused above, the sum stays 0 just when the weights are all 0 or there are
  // none, so an empty set for zero samples is refused too.
  if (!(sum > 0.0)) return refused("weights must be >= 0 and not all 0");
  return {};
}

EstimResult<void> check_uncalibrated(std::span<const Search> passes, std::string_view owner) {
  for (const Search& s : passes)
    if (s.calibration)
      return refused(std::string(owner) +
                     " does not take target_slope or target_efficiency; they calibrate the "
                     "ordinary, simple, indicator, universal, external-drift and block kriging "
                     "estimators");
  return {};
}

EstimResult<std::vector<std::uint64_t>> check_saved_variables(std::span<const double> raw,
                                                              std::size_t n_samples,
                                                              std::size_t nvar) {
  // Written as a negated range so that NaN fails it. 7 passes, while 3.5 fails because its floor
  // is 3. The values are tested before the count is compared, and this test makes the cast to an
  // integer below exact.
  for (double x : raw)
    if (!(x >= 0.0 && x < 4294967295.0 && std::floor(x) == x))
      return refused(util::message_number(x) + " is not an index");
  if (raw.size() != n_samples)
    return refused("variable: expected " + std::to_string(n_samples) + " values, got " +
                   std::to_string(raw.size()));
  std::vector<std::uint64_t> out;
  out.reserve(raw.size());
  for (double x : raw) {
    if (x >= static_cast<double>(nvar)) return refused("variable index out of range");
    out.push_back(static_cast<std::uint64_t>(x));
  }
  return out;
}

EstimResult<void> check_categories(const CategoricalIndicator& model,
                                   std::optional<std::size_t> scheme_names) {
  if (scheme_names && model.categories != *scheme_names)
    return refused("model categories must equal the number of scheme names");
  // A single variogram passes with whatever number of categories; with 3 variograms the model must
  // have 3 categories.
  if (!scheme_names && model.variograms.size() != 1 &&
      model.categories != model.variograms.size())
    return refused("model categories must equal the number of variograms");
  return {};
}

}  // namespace gralven::estimation
