// A fitted decorrelating transform of one of four kinds, as multivariate
// simulation holds it: rows of data to factors and back.
#pragma once

#include <cstddef>
#include <variant>

#include "gralven/transforms/multivariate/pca.h"
#include "gralven/transforms/multivariate/ppmt.h"
#include "gralven/transforms/multivariate/stepwise.h"

namespace gralven::transforms::mv {

struct Decorrelation {
  // Kinds in this order: PCA, MAF, stepwise conditional, PPMT.
  std::variant<Pca, Maf, StepwiseConditional, Ppmt> model;

  // The number of variables the transform maps.
  std::size_t dim() const;
  // Rows must hold dim() values. Only an interrupted PPMT fails.
  TransformResult<Rows> forward(const Rows& rows) const;
  TransformResult<Rows> back(const Rows& rows) const;

  friend bool operator==(const Decorrelation&, const Decorrelation&) = default;
};

}  // namespace gralven::transforms::mv
