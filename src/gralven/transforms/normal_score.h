// Normal scores: the weighted empirical mapping of one variable to standard
// Gaussian scores, kept as a table that maps further values forward (value to
// score) and back (score to value), with tails linear in probability beyond
// the data; and tables built from a smooth reference distribution.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/transforms/error.h"
#include "gralven/util/json.h"

namespace gralven::transforms {

struct NormalScoreTable {
  std::vector<double> values;  // ascending; ties repeat
  std::vector<double> scores;  // non-decreasing, one per value
  // Values at cumulative probability 0 and 1; the data range by default.
  std::pair<double, double> tails{0.0, 0.0};

  // The score of x: the mean score of the entries equal to x, linear
  // interpolation between entries, linear-in-probability tails outside.
  // NaN for an empty table. No allocation.
  double forward(double x) const;
  // The value of score y: linear interpolation between entries,
  // linear-in-probability tails outside. NaN for an empty table.
  double back(double y) const;
  // The table with tails widened to (low, high); the tails never cut into
  // the data, and a NaN argument keeps the data end. The table must not be
  // empty.
  NormalScoreTable with_tails(double low, double high) const;

  friend bool operator==(const NormalScoreTable&, const NormalScoreTable&) = default;
};

// Forward scores of many values against one table, each equal to
// table.forward(x): a coarse index over the values narrows every search to a
// short, cached stretch of the table. The table must outlive the lookup.
class NormalScoreLookup {
 public:
  explicit NormalScoreLookup(const NormalScoreTable& table);
  double forward(double x) const;

 private:
  static constexpr std::size_t kStep = 64;  // table entries per coarse entry
  const NormalScoreTable& table_;
  std::vector<double> coarse_;  // every kStep-th value; empty: plain searches
  std::size_t n_ = 0;
};

struct NormalScore {
  std::vector<double> scores;  // one per input sample, in input order
  NormalScoreTable table;

  friend bool operator==(const NormalScore&, const NormalScore&) = default;
};

// A smooth one-variable distribution that can supply a normal-score table.
// Both operations must be safe to call concurrently.
class Reference {
 public:
  virtual ~Reference() = default;
  // The value whose cumulative probability is p, for p in (0, 1).
  virtual double quantile(double p) const = 0;
  // The lower and upper limits, ±infinity where unbounded.
  virtual std::pair<double, double> support() const = 0;
};

// The weighted normal-score fit. Samples sort by value (stably); runs of two
// or more equal censored values are shuffled with a ChaCha12 stream seeded
// from `seed`; sample i then scores probit(W + w_i / 2), W being the weight
// of the samples before it. Weights are normalised by their total (1/n each
// without weights).
[[nodiscard]] TransformResult<NormalScore> transform_censored(
    std::span<const double> values, std::span<const bool> censored,
    std::optional<std::span<const double>> weights, std::uint64_t seed);

// transform_censored with no censored values and seed 0.
[[nodiscard]] TransformResult<NormalScore> transform(std::span<const double> values,
                                                     std::optional<std::span<const double>> weights);

// Piecewise-linear interpolation of x in ascending xs (ys at least as long),
// extrapolating along the first or last interval; NaN for empty xs.
double lookup(std::span<const double> xs, std::span<const double> ys, double x);

// A 401-entry table over the scores −5, −4.975, …, 5 with the reference's
// quantiles as values (tails: the finite ends of its support, else the
// extreme quantiles), and the scores of `values` through it.
NormalScore from_reference(const Reference& reference, std::span<const double> values);

// JSON forms: {"values":[...],"scores":[...],"tails":[lo,hi]} (tails in the
// non-finite float form) and {"scores":[...],"table":{...}}; readers take the
// object form or an array of the fields. A table whose values and scores
// differ in length is refused.
void write_json(util::json::Writer& w, const NormalScoreTable& t);
util::json::Expected<void> read_json(const util::json::Value& v, NormalScoreTable& t);
void write_json(util::json::Writer& w, const NormalScore& s);
util::json::Expected<void> read_json(const util::json::Value& v, NormalScore& s);

}  // namespace gralven::transforms
