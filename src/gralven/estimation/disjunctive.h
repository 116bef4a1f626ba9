// Disjunctive kriging: each Hermite polynomial of the Gaussian-transformed
// variable is kriged by simple kriging with the correlations raised to its
// degree, and the kriged factors give the local grade and the proportion of
// the point distribution above a cutoff. Pure; called concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gralven/estimation/error.h"
#include "gralven/estimation/kriging_algebra.h"
#include "gralven/transforms/anamorphosis.h"
#include "gralven/util/json.h"
#include "gralven/variogram/composite.h"

namespace gralven::estimation {

// One datum after the anamorphosis.
struct GaussianSample {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double value = 0.0;  // the Gaussian value

  Point point() const { return {x, y, z}; }
  friend bool operator==(const GaussianSample&, const GaussianSample&) = default;
};

struct DisjunctiveKriging {
  // Orders above this are refused: each degree solves a system of its own
  // and the factors are allocated up front.
  static constexpr std::uint64_t kMaxOrder = transforms::HermiteAnamorphosis::kMaxDegree;
  // "order must be ≤ 10000" above kMaxOrder.
  static EstimResult<void> check_order(std::uint64_t order);

  transforms::HermiteAnamorphosis anam;

  // F_0 … F_order at `target` (F_0 = 1) from the Gaussian values and their
  // variogram; the anamorphosis is not used.
  static EstimResult<std::vector<double>> factors(const Point& target,
                                                  std::span<const GaussianSample> samples,
                                                  const variogram::Variogram& variogram,
                                                  std::uint64_t order);
  // Σ φ_k·F_k over the degrees both lists hold.
  double grade(std::span<const double> factors) const;
  // Proportion above `cutoff` (data units), within [0, 1]; NaN for a NaN
  // cutoff.
  double tonnage(std::span<const double> factors, double cutoff) const;

  friend bool operator==(const DisjunctiveKriging&, const DisjunctiveKriging&) = default;
};

// JSON: {"anam": <anamorphosis>}, read also from the one-element array.
void write_json(util::json::Writer& w, const DisjunctiveKriging& dk);
util::json::Expected<void> read_json(const util::json::Value& v, DisjunctiveKriging& dk);

}  // namespace gralven::estimation
