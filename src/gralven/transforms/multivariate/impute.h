// The Gaussian imputer: per-variable normal scores, a Gaussian mixture of the
// scores fitted with the missing entries taken into account, and draws of
// missing scores from their conditional Gaussian given the present scores
// (and, in the spatial mode, the scores of the nearest rows), back-transformed
// through each variable's table.
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/transforms/multivariate/mixture.h"
#include "gralven/transforms/normal_score.h"
#include "gralven/variogram/composite.h"

namespace gralven::transforms::mv {

struct ImputeSpatial {
  variogram::Variogram variogram;  // of the normal scores; used as a correlogram
  std::size_t neighbors = 16;

  friend bool operator==(const ImputeSpatial&, const ImputeSpatial&) = default;
};

struct GaussianImputer {
  std::vector<NormalScoreTable> tables;  // one per variable
  GaussianMixture mixture;
  std::optional<ImputeSpatial> spatial;

  // fit_mixture with one component and seed 0.
  [[nodiscard]] static TransformResult<GaussianImputer> fit(const Rows& rows, Weights weights);
  // NaN marks a missing entry. Without components the count is chosen among
  // 1 to 6 by BIC.
  [[nodiscard]] static TransformResult<GaussianImputer> fit_mixture(
      const Rows& rows, Weights weights, std::optional<std::size_t> components, std::uint64_t seed);
  // Sets the spatial mode; refuses a variogram without a finite, positive sill.
  [[nodiscard]] static TransformResult<GaussianImputer> with_spatial(GaussianImputer imputer,
                                                                     variogram::Variogram variogram,
                                                                     std::size_t neighbors);
  // Correlation matrix of the scores under the mixture.
  Eigen::MatrixXd correlation() const;
  // Rows with every NaN replaced by a draw; other values unchanged.
  // Coordinates are used (and required) in the spatial mode only.
  [[nodiscard]] TransformResult<Rows> impute(const Rows& rows,
                                             std::optional<std::span<const std::array<double, 3>>> coords,
                                             std::uint64_t seed) const;

  // Tables agree with the mixture, the mixture is valid, a spatial variogram
  // has a finite, positive sill (checked on reading).
  [[nodiscard]] TransformResult<void> validate() const;

  friend bool operator==(const GaussianImputer&, const GaussianImputer&) = default;
};

void write_json(util::json::Writer& w, const ImputeSpatial& s);
util::json::Expected<void> read_json(const util::json::Value& v, ImputeSpatial& s);
void write_json(util::json::Writer& w, const GaussianImputer& g);
util::json::Expected<void> read_json(const util::json::Value& v, GaussianImputer& g);

}  // namespace gralven::transforms::mv
