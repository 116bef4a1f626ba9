// Global dual kriging: one system over all samples, solved once; the
// estimate anywhere is a weighted sum of covariances centred on the samples
// plus a polynomial drift.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gralven/estimation/kriging_algebra.h"
#include "gralven/estimation/search.h"
#include "gralven/variogram/composite.h"

namespace gralven::estimation {

// Borrows its samples and variogram: they must outlive it. Immutable once
// made, so one model serves many threads.
class DualKriging {
 public:
  // Refuses a drift degree other than 0, 1 or 2 (the polynomial basis ends at
  // the quadratic).
  static EstimResult<DualKriging> make(std::span<const Sample> samples, const variogram::Variogram& variogram,
                                       std::uint64_t degree);
  // The degree check of `make`, for callers that keep a degree before any
  // samples come.
  static EstimResult<void> check_degree(std::uint64_t degree);

  // Σ α_i·C(s_i, point) + Σ β_l·b_l(point).
  double estimate(const Point& point) const;

  const std::vector<double>& weights() const { return weights_; }
  const std::vector<double>& coefficients() const { return coefficients_; }
  const PolyBasis& basis() const { return basis_; }
  std::span<const Sample> samples() const { return samples_; }
  const variogram::Variogram& variogram() const { return *variogram_; }

 private:
  DualKriging(std::vector<double> weights, std::vector<double> coefficients, PolyBasis basis,
              std::span<const Sample> samples, const variogram::Variogram& variogram)
      : weights_(std::move(weights)), coefficients_(std::move(coefficients)), basis_(basis),
        samples_(samples), variogram_(&variogram) {}

  std::vector<double> weights_;       // α, one per sample
  std::vector<double> coefficients_;  // β, one per basis function
  PolyBasis basis_;
  std::span<const Sample> samples_;
  const variogram::Variogram* variogram_;
};

}  // namespace gralven::estimation
