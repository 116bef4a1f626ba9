// The checks a loader applies to a saved estimator before it is used: what
// the constructor and fit refuse in their arguments is refused in saved
// state too, with their messages. Failures are InvalidParameters whose
// detail is the message callers show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gralven/estimation/categorical.h"
#include "gralven/estimation/error.h"
#include "gralven/estimation/search.h"
#include "gralven/variogram/composite.h"

namespace gralven::estimation {

// What a model's fit leaves in its samples.
struct SampleRules {
  // The model's name as messages show it.
  std::string_view owner = {};
  // Values must be finite (category codes are checked by their model).
  bool finite_values = true;
  // Hole ids are kept ("<owner> samples carry no hole ids" otherwise).
  bool holes = true;
  // The model fits domains: a sample's code names one of `domains` fitted
  // labels ("sample domain codes must name a domain"), or, none fitted, no
  // sample has one ("sample domain codes need domains"). Otherwise a domain
  // is refused ("<owner> does not take domains").
  bool takes_domains = false;
  std::optional<std::size_t> domains = std::nullopt;
  // The neighbour index numbers samples in 32 bits, one value kept for none.
  bool indexed = false;
};

// Saved samples: finite coordinates, finite values, no error variance, then
// hole ids, domain codes and the count as `rules` say.
EstimResult<void> check_saved_samples(std::span<const Sample> samples, const SampleRules& rules);

// "kriging needs a variogram with a total sill > 0": a model without variance
// makes every kriging system singular (its estimates NaN). Constructors and
// loaders of the kriging estimators refuse such a variogram alike.
EstimResult<void> check_kriging_sill(const variogram::Variogram& v);

// Saved declustering weights, as fit takes them: one per sample, finite, >= 0
// and not all 0.
EstimResult<void> check_saved_weights(std::size_t n_samples, std::span<const double> weights);

// "<owner> does not take target_slope or target_efficiency; ..." for the first
// pass with a calibration target: only the kriging estimators calibrate.
EstimResult<void> check_uncalibrated(std::span<const Search> passes, std::string_view owner);

// The variable index of each saved cokriging sample, tested in this order:
// every value a whole number in [0, 2^32 - 1) ("{x} is not an index"), one per
// sample, each below `nvar` ("variable index out of range").
EstimResult<std::vector<std::uint64_t>> check_saved_variables(std::span<const double> raw,
                                                              std::size_t n_samples,
                                                              std::size_t nvar);

// A saved categorical model against the names of its scheme (absent without
// one): as many categories as names, else as many as variograms when there
// is more than one.
EstimResult<void> check_categories(const CategoricalIndicator& model,
                                   std::optional<std::size_t> scheme_names);

}  // namespace gralven::estimation
