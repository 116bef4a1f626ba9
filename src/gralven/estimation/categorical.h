// Categorical indicator kriging: the probability of each of k categories
// (codes 0 to k − 1, carried in the samples' values) at every target, from
// the kriged indicators of the codes, clipped to [0, 1] and rescaled to sum 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/estimation/error.h"
#include "gralven/estimation/indicator.h"
#include "gralven/estimation/search.h"
#include "gralven/util/json.h"
#include "gralven/variogram/composite.h"

namespace gralven::estimation {

// Probabilities of every category per target; NaN where unestimated.
struct CategoricalIndicatorSummary {
  std::vector<std::vector<double>> probabilities;  // k columns
  std::vector<double> correction;
  std::vector<double> proportions;  // the global proportions
  std::optional<IndicatorDiagnostics> diagnostics;

  // The most probable code per target (the lowest on ties), NaN when no
  // probability is a number.
  std::vector<double> most_likely() const;
  // The entropy of the probabilities per target over ln k (1 for k < 2):
  // 0 for a certain category, 1 for equal probabilities; NaN when any
  // probability is NaN.
  std::vector<double> entropy() const;
};

namespace categorical {

// One target's corrected probabilities.
struct Corrected {
  std::vector<double> probabilities;
  double correction = 0.0;              // Σ |probability − raw|
  std::uint64_t n_order_violations = 0;  // raw values outside [0, 1] (NaN included)
};

// Clipped to [0, 1] and rescaled to sum 1; the global proportions when the
// clipped values do not sum to a positive number. The correction is measured
// against the raw values.
std::pair<std::vector<double>, double> correct_probabilities(std::span<const double> raw,
                                                             std::span<const double> proportions);

}  // namespace categorical

struct CategoricalIndicator {
  static constexpr std::uint64_t kMaxCategories = 65536;

  std::uint64_t categories = 0;
  std::vector<variogram::Variogram> variograms;  // one, or one per category
  bool simple = false;  // simple kriging about the global proportions

  friend bool operator==(const CategoricalIndicator&, const CategoricalIndicator&) = default;

  EstimResult<void> validate() const;

  // The declustered global proportion of every code (validates first).
  EstimResult<std::vector<double>> proportions(std::span<const Sample> samples,
                                               std::optional<std::span<const double>> weights) const;

  // The k raw kriged probabilities of one target, about `proportions` when
  // simple.
  EstimResult<std::vector<double>> kriged(const Point& target, std::span<const Sample> neighbours,
                                          std::span<const double> proportions,
                                          const Anisotropy* anisotropy) const;

  // The probabilities at every target by search passes. With `domains`, a
  // target without a code stays unestimated and the others are searched in
  // their own domain; with a local-anisotropy field, in its own ellipsoid.
  EstimResult<CategoricalIndicatorSummary> predict(
      std::span<const Sample> samples, std::optional<std::span<const double>> weights,
      std::span<const Point> targets,
      std::optional<std::span<const std::optional<std::uint32_t>>> domains,
      std::span<const Search> passes, const LocalAnisotropy* anisotropy = nullptr) const;

  // Leave-one-out (or k-fold) probabilities at the samples; no diagnostics.
  EstimResult<CategoricalIndicatorSummary> cross_validate(
      std::span<const Sample> samples, std::optional<std::span<const double>> weights,
      std::span<const Search> passes, std::optional<std::uint64_t> folds) const;
};

// JSON: {"categories":k,"variograms":[..],"simple":b}, or the array of the
// three values. Reading does not validate.
void write_json(util::json::Writer& w, const CategoricalIndicator& m);
util::json::Expected<void> read_json(const util::json::Value& v, CategoricalIndicator& m);

}  // namespace gralven::estimation
