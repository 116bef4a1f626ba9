// Selectivity (grade-tonnage) curves of a distribution given by a Hermite
// anamorphosis, point or block, and the recovery record they share with
// uniform conditioning.
#pragma once

#include <span>
#include <vector>

#include "gralven/transforms/anamorphosis.h"

namespace gralven::transforms {

// One point of a selectivity curve; proportions of the whole material.
struct Recovery {
  double cutoff = 0.0;      // z_c
  double tonnage = 0.0;     // T: proportion above the cutoff
  double metal = 0.0;       // Q: metal above the cutoff per unit of material
  double mean_grade = 0.0;  // Q/T, NaN when T ≤ 1e-12
  double benefit = 0.0;     // Q − z_c·T

  friend bool operator==(const Recovery&, const Recovery&) = default;
};

namespace selectivity {

// Tonnage and metal above z_c: T = 1 − Φ(y_c), Q = Σ φ_k·∫_{y_c}^∞ H_k·g with
// y_c the Gaussian cutoff (−∞ at or below z_min, +∞ at or above z_max).
Recovery recovery(const HermiteAnamorphosis& anamorphosis, double cutoff);

// One recovery per cutoff, in the order given.
std::vector<Recovery> grade_tonnage(const HermiteAnamorphosis& anamorphosis,
                                    std::span<const double> cutoffs);

}  // namespace selectivity

}  // namespace gralven::transforms
