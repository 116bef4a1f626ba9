// The projection-pursuit multivariate transform: optional per-variable normal
// scores, centring and whitening, then projection steps that each replace one
// projection of the data by its rank normal score.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gralven/transforms/multivariate/rows.h"
#include "gralven/transforms/normal_score.h"

namespace gralven::transforms::mv {

struct PpmtParams {
  std::size_t iterations = 30;  // projection steps, exactly this many
  std::size_t candidates = 60;  // random directions per step; 0 acts as 1
  std::uint64_t seed = 0;
  bool marginal = true;  // normal-score each variable first

  friend bool operator==(const PpmtParams&, const PpmtParams&) = default;
};

struct PpmtStep {
  std::vector<double> direction;  // unit length, in the whitened space
  std::vector<double> values;     // training projections, ascending
  std::vector<double> scores;     // their Gaussian scores

  friend bool operator==(const PpmtStep&, const PpmtStep&) = default;
};

struct Ppmt {
  std::size_t dim = 0;
  std::vector<NormalScoreTable> marginals;  // empty or dim tables
  Eigen::VectorXd mean;
  Eigen::MatrixXd whiten;
  Eigen::MatrixXd dewhiten;
  std::vector<PpmtStep> steps;

  // Deterministic for the same rows, weights and settings. Polls for
  // interrupts between candidates.
  [[nodiscard]] static TransformResult<Ppmt> fit(const Rows& rows, Weights weights,
                                                 const PpmtParams& params);
  // Rows of dim values each. Polls for interrupts between steps.
  TransformResult<Rows> forward(const Rows& rows) const;
  TransformResult<Rows> back(const Rows& rows) const;

  // Whether a model read back is what a fit with `params` leaves: one step
  // per iteration, and marginal tables exactly when the settings ask for them.
  TransformResult<void> check_params(const PpmtParams& params) const;

  // Whether the parts agree in size (a model read from JSON is checked with
  // this before use).
  bool consistent() const;

  friend bool operator==(const Ppmt&, const Ppmt&) = default;
};

// Piecewise-linear through (xs[i], ys[i]); beyond either end, a line of
// unit slope through the end point. NaN for an empty table, ys[0] for a
// single point.
double interp(std::span<const double> xs, std::span<const double> ys, double x);
// matrix × direction, one entry per matrix row.
std::vector<double> project(const Eigen::MatrixXd& m, std::span<const double> direction);

void write_json(util::json::Writer& w, const PpmtParams& p);
util::json::Expected<void> read_json(const util::json::Value& v, PpmtParams& p);
void write_json(util::json::Writer& w, const PpmtStep& s);
util::json::Expected<void> read_json(const util::json::Value& v, PpmtStep& s);
void write_json(util::json::Writer& w, const Ppmt& p);
util::json::Expected<void> read_json(const util::json::Value& v, Ppmt& p);

}  // namespace gralven::transforms::mv
