// Multigaussian kriging: the values are normal-score transformed, the scores
// simple-kriged about 0, and the Gaussian conditional distribution of each
// target back-transformed through 200 equal-probability classes into a
// summary in data units. A block target averages the point distributions of
// its discretisation points.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/estimation/error.h"
#include "gralven/estimation/indicator.h"
#include "gralven/estimation/search.h"
#include "gralven/transforms/normal_score.h"
#include "gralven/util/json.h"
#include "gralven/variogram/composite.h"

namespace gralven::estimation {

// The conditional mean and standard deviation of the score at one point.
struct Gaussian {
  double m = 0.0;
  double s = 0.0;
  friend bool operator==(const Gaussian&, const Gaussian&) = default;
};

struct Multigaussian {
  variogram::Variogram variogram;  // of the normal scores
  // Bounds of the back-transform, widened to cover the data; none keeps the
  // data minimum and maximum.
  std::optional<std::pair<double, double>> tails;

  friend bool operator==(const Multigaussian&, const Multigaussian&) = default;

  // InvalidParameters for tails that are not finite with lower <= upper.
  EstimResult<void> validate() const;

  // The (weighted) normal-score table of the sample values, with the tails
  // applied. A transform failure is InvalidParameters carrying its text.
  EstimResult<transforms::NormalScoreTable> table(
      std::span<const Sample> samples, std::optional<std::span<const double>> weights) const;

  // Copies of the samples with each value replaced by its score.
  std::vector<Sample> scores(std::span<const Sample> samples,
                             const transforms::NormalScoreTable& table) const;

  // Simple kriging about 0 of the scored neighbours at the target, or at the
  // target plus each offset (one pair per offset). The first kriging error
  // is returned.
  EstimResult<std::vector<Gaussian>> kriged(const Point& target, std::span<const Sample> neighbours,
                                            std::optional<std::span<const Point>> offsets) const;
  // `kriged` at each of several targets from the same neighbours, every
  // point of every target solved together.
  std::vector<EstimResult<std::vector<Gaussian>>> kriged_targets(
      std::span<const Point> targets, std::span<const Sample> neighbours,
      std::optional<std::span<const Point>> offsets) const;

  // The distribution at every target (block targets with offsets),
  // summarised, with diagnostics.
  EstimResult<IndicatorSummary> predict(std::span<const Sample> samples,
                                        std::optional<std::span<const double>> weights,
                                        std::span<const Point> targets,
                                        std::optional<std::span<const Point>> offsets,
                                        std::span<const Search> passes,
                                        std::span<const double> cutoffs,
                                        std::span<const double> quantiles) const;

  // Leave-one-out (or k-fold) kriging at the samples: the summary (means and
  // variances) and, per sample, the probability its kriged Gaussian gives to
  // scores at or below its own (NaN where no pass estimated it).
  EstimResult<std::pair<IndicatorSummary, std::vector<double>>> cross_validate(
      std::span<const Sample> samples, std::optional<std::span<const double>> weights,
      std::span<const Search> passes, std::optional<std::uint64_t> folds) const;
};

namespace multigaussian {

inline constexpr std::size_t kClasses = 200;
using Cells = std::array<double, kClasses>;

// The means of 200 equal-probability cells of the standard normal below
// its quantile of probability p (the whole line for p >= 1), lowest first.
Cells lower_cells(double p);

// lower_cells(1), built once per process.
const Cells& full();

// The summary of the average of the Gaussians mapped back through the
// table: mean, variance, probability and mean above each cutoff, and the
// value at each quantile. `cdf` is empty and the correction 0.
Conditional conditional(const transforms::NormalScoreTable& table,
                        std::span<const Gaussian> gaussian, std::span<const double> cutoffs,
                        std::span<const double> quantiles);

}  // namespace multigaussian

// JSON: {"variogram":{..},"tails":null|[lo,hi]}, or the array of the two
// values. Reading refuses a variogram without sill (check_kriging_sill) and
// does not validate further.
void write_json(util::json::Writer& w, const Multigaussian& m);
util::json::Expected<void> read_json(const util::json::Value& v, Multigaussian& m);

}  // namespace gralven::estimation
