// Principal components and min/max autocorrelation factors: linear
// decorrelating transforms fitted from rows of variables.
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "gralven/transforms/multivariate/rows.h"

namespace gralven::transforms::mv {

using Point = std::array<double, 3>;

// Components of the covariance (or, standardized, the correlation) matrix, by
// decreasing variance; components are not scaled to unit variance.
struct Pca {
  Linear map;                   // forward Vᵀ diag(1/s), inverse diag(s) V
  Eigen::VectorXd eigenvalues;  // decreasing
  Eigen::MatrixXd components;   // Vᵀ: row k is eigenvector k

  [[nodiscard]] static TransformResult<Pca> fit(const Rows& rows, Weights weights, bool standardize);
  // The same model of rows read in place.
  [[nodiscard]] static TransformResult<Pca> fit(const RowsView& rows, Weights weights,
                                                bool standardize);
  Rows forward(const Rows& rows) const { return map.apply_forward(rows); }
  Rows back(const Rows& rows) const { return map.apply_back(rows); }
  Rows component_rows() const { return matrix_rows(components); }
  // Whether the sizes are those a fit of d variables gives (a saved model
  // is checked with it).
  bool fits(std::size_t d) const;

  friend bool operator==(const Pca&, const Pca&) = default;
};

// Factors uncorrelated at lag 0 (unit variance) and at one separation, from
// the most continuous (smallest semivariance at the lag) to the least.
struct Maf {
  Linear map;
  Eigen::VectorXd gammas;  // increasing

  [[nodiscard]] static TransformResult<Maf> fit(const Rows& rows, std::span<const Point> coords,
                                                double lag, double tolerance);
  [[nodiscard]] static TransformResult<Maf> fit(const RowsView& rows, std::span<const Point> coords,
                                                double lag, double tolerance);
  Rows forward(const Rows& rows) const { return map.apply_forward(rows); }
  Rows back(const Rows& rows) const { return map.apply_back(rows); }
  bool fits(std::size_t d) const;

  friend bool operator==(const Maf&, const Maf&) = default;
};

// The pairs (i < j) whose separation lies within lag ± tolerance, ordered by
// i, then j.
[[nodiscard]] TransformResult<std::vector<std::pair<std::size_t, std::size_t>>> lag_pairs(
    std::span<const Point> coords, double lag, double tolerance);

void write_json(util::json::Writer& w, const Pca& p);
util::json::Expected<void> read_json(const util::json::Value& v, Pca& p);
void write_json(util::json::Writer& w, const Maf& m);
util::json::Expected<void> read_json(const util::json::Value& v, Maf& m);

}  // namespace gralven::transforms::mv
