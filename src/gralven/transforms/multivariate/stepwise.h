// The stepwise conditional transform: variable 0 is normal-scored on its own,
// and each later variable within the equal-probability classes of the scores
// of the variables before it. Simulation with a trend calls forward_one and
// back_one node by node from worker threads; a fitted value is read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gralven/transforms/multivariate/rows.h"
#include "gralven/transforms/normal_score.h"

namespace gralven::transforms::mv {

struct StepwiseVariable {
  NormalScoreTable marginal;
  // (class path of the previous variables, table of that cell), sorted by key.
  std::vector<std::pair<std::vector<std::uint16_t>, NormalScoreTable>> conditional;

  friend bool operator==(const StepwiseVariable&, const StepwiseVariable&) = default;
};

struct StepwiseConditional {
  std::uint64_t classes = 10;
  std::vector<StepwiseVariable> variables;

  // classes must lie in 1..=65535.
  [[nodiscard]] static TransformResult<StepwiseConditional> fit(const Rows& rows, Weights weights,
                                                                std::uint64_t classes);

  // The class of a Gaussian score: min(⌊classes · Φ(y)⌋, classes − 1); NaN
  // and negative products give 0.
  std::uint16_t class_of(double y) const;
  // The table serving variable j given the scores of the variables before
  // it: the cell's own table, else the marginal one. j < variables.size().
  const NormalScoreTable& table(std::size_t j, std::span<const double> previous) const;
  double forward_one(std::size_t j, std::span<const double> previous, double x) const {
    return table(j, previous).forward(x);
  }
  double back_one(std::size_t j, std::span<const double> previous, double y) const {
    return table(j, previous).back(y);
  }
  // Rows of len(variables) values each.
  Rows forward(const Rows& rows) const;
  Rows back(const Rows& scores) const;

  friend bool operator==(const StepwiseConditional&, const StepwiseConditional&) = default;
};

void write_json(util::json::Writer& w, const StepwiseVariable& v);
util::json::Expected<void> read_json(const util::json::Value& v, StepwiseVariable& out);
void write_json(util::json::Writer& w, const StepwiseConditional& s);
util::json::Expected<void> read_json(const util::json::Value& v, StepwiseConditional& out);

}  // namespace gralven::transforms::mv
