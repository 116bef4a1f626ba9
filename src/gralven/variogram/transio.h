// Transiograms of categorical data: the continuous-lag Markov model (category
// proportions and one range) with its JSON form, and the empirical transition
// probabilities of coded samples per lag class.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/util/json.h"
#include "gralven/variogram/model.h"

namespace gralven::variogram {

// The Markov transiogram: t_ij(h) approaches p_j exponentially with range r.
class Transiogram {
 public:
  // Empty (no categories); only a reader's target before it is filled.
  Transiogram() = default;

  // Checks, in order: "no categories", "range must be positive", "range must
  // be finite", "proportions must sum to 1 (got {s})" (sum in list order,
  // four decimals, 0.001 slack).
  // The proportions are kept as given, not renormalised.
  [[nodiscard]] static VarioResult<Transiogram> make(std::vector<double> proportions, double range);

  const std::vector<double>& proportions() const { return proportions_; }
  double range() const { return range_; }
  std::size_t n_categories() const { return proportions_.size(); }

  // The K x K transition matrix at lag h: identity at 0, rows tending to the
  // proportions as h grows. Negative lags are evaluated as given.
  std::vector<std::vector<double>> matrix(double h) const;

  friend bool operator==(const Transiogram&, const Transiogram&) = default;

 private:
  std::vector<double> proportions_;
  double range_ = 0.0;
};

// The two fields as stored, before any check.
struct UncheckedTransiogram {
  std::vector<double> proportions;
  double range = 0.0;
};
[[nodiscard]] VarioResult<Transiogram> from_unchecked(UncheckedTransiogram raw);

// JSON: {"proportions":[...],"range":r}. Reading takes an object (other keys
// ignored) or a [proportions, range] array, described as "struct Unchecked",
// then checks the values as `Transiogram::make` does and fails with its
// display text.
void write_json(util::json::Writer& w, const Transiogram& t);
util::json::Expected<void> read_json(const util::json::Value& v, Transiogram& t);

struct EmpiricalTransiogram {
  std::vector<double> lags;  // centre of each lag class that has pairs
  std::vector<std::vector<std::vector<double>>> probabilities;  // [lag][i][j], rows sum to 1 or are 0
  std::vector<std::uint64_t> counts;  // pairs per kept lag class
  std::uint64_t n_categories = 0;
};

// Most entries of lag classes x categories x categories a transiogram counts.
inline constexpr std::uint64_t kMaxTransitionCounts = std::uint64_t{1} << 22;

// Omnidirectional transition frequencies from every pair at distance
// 0 < d <= max_lag, class min(floor(d / lag), L - 1) with
// L = max(1, ceil(max_lag / lag)); both directions of a pair are counted.
// Classes without pairs are left out. Pairs at a non-finite distance are not
// counted. Fails when the lengths differ, when lag or max_lag is not positive
// or n_categories is 0, on the first code >= n_categories, and when the
// counts would exceed kMaxTransitionCounts.
[[nodiscard]] VarioResult<EmpiricalTransiogram> empirical_transiogram(
    std::span<const core::Point3> locations, std::span<const std::uint64_t> categories,
    std::uint64_t n_categories, double max_lag, double lag);

}  // namespace gralven::variogram
