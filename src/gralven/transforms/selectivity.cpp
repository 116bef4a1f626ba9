/*
 * Computes the share of material above a cutoff and the metal it holds, by turning the cutoff into
 * a Gaussian value and integrating the Hermite expansion above it term by term; a curve is this
 * calculation repeated for each cutoff.
 */
#include "gralven/transforms/selectivity.h"

#include <cmath>
#include <limits>

#include "gralven/transforms/hermite.h"

namespace gralven::transforms::selectivity {

Recovery recovery(const HermiteAnamorphosis& anamorphosis, double cutoff) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<double>& c = anamorphosis.coefficients;
  double yc;
  if (cutoff <= anamorphosis.z_min)
    yc = -inf;
  else if (cutoff >= anamorphosis.z_max)
    yc = inf;
  else
    yc = anamorphosis.forward(cutoff);

  // An infinite yc gives exactly 1 or 0 here, as erfc is 0 at +∞ and 2 at −∞.
  const double tonnage = 1.0 - 0.5 * std::erfc(-yc / 1.4142135623730951);
  const double phi0 = c.empty() ? 0.0 : c[0];
  double metal = phi0 * tonnage;
  // At an infinite cutoff the terms for k ≥ 1 vanish. The size test also keeps c.size() - 2 from
  // wrapping.
  if (!std::isinf(yc) && c.size() > 1) {
    const double g = hermite::density(yc);
    const std::vector<double> h = hermite::polynomials(c.size() - 2, yc);
    for (std::size_t k = 1; k < c.size(); ++k)
      metal = metal - c[k] * (h[k - 1] * g / std::sqrt(static_cast<double>(k)));
  }
  const double mean_grade =
      tonnage > 1e-12 ? metal / tonnage : std::numeric_limits<double>::quiet_NaN();
  return Recovery{cutoff, tonnage, metal, mean_grade, metal - cutoff * tonnage};
}

std::vector<Recovery> grade_tonnage(const HermiteAnamorphosis& anamorphosis,
                                    std::span<const double> cutoffs) {
  std::vector<Recovery> out;
  out.reserve(cutoffs.size());
  for (const double z : cutoffs) out.push_back(recovery(anamorphosis, z));
  return out;
}

}  // namespace gralven::transforms::selectivity
