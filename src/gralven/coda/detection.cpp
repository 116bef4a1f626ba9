#include "gralven/coda/detection.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "gralven/util/result.h"

namespace gralven::coda {

CodaResult<void> replace_below_detection_to(std::span<const double> parts,
                                            std::span<const double> limits, double fraction,
                                            std::span<double> out) {
  const std::size_t d = parts.size();
  if (limits.size() != d)
    return std::unexpected(CodaError::parameters(std::to_string(limits.size()) +
                                                 " detection limits for " + std::to_string(d) +
                                                 " parts"));
  bool valid = fraction > 0.0 && fraction < 1.0;
  for (double limit : limits) valid = valid && limit >= 0.0;
  if (!valid)
    return std::unexpected(
        CodaError::parameters("fraction must be in (0, 1) and limits non-negative"));
  for (double p : parts)
    if (!(p >= 0.0 && std::isfinite(p)))
      return std::unexpected(CodaError::composition("parts must be non-negative and finite"));

  // Sums over parts (and limits) divided by `scale`; the factor k below does
  // not depend on it.
  double total = 0.0, replaced = 0.0, detected = 0.0;
  auto sums = [&](double scale) {
    total = replaced = detected = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double p = scale == 1.0 ? parts[i] : parts[i] / scale;
      total += p;
      if (parts[i] < limits[i]) replaced += (scale == 1.0 ? limits[i] : limits[i] / scale) * fraction;
      else detected += p;
    }
  };
  sums(1.0);
  if (std::isinf(total)) {
    // Finite parts whose total overflows: the same factor from scaled sums.
    double largest = 0.0;
    for (double p : parts) largest = std::max(largest, p);
    sums(largest);
  }
  // The negated tests also catch a NaN sum (an infinite limit times the
  // fraction is infinite, and the total is finite).
  if (!(replaced < total) || !(detected > 0.0))
    return std::unexpected(
        CodaError::composition("the replacements would exceed the row total"));
  const double k = (total - replaced) / detected;
  for (std::size_t i = 0; i < d; ++i)
    out[i] = parts[i] < limits[i] ? fraction * limits[i] : k * parts[i];
  return {};
}

CodaResult<std::vector<double>> replace_below_detection(std::span<const double> parts,
                                                        std::span<const double> limits,
                                                        double fraction) {
  std::vector<double> out(parts.size());
  GRALVEN_TRY(replace_below_detection_to(parts, limits, fraction, out));
  return out;
}

}  // namespace gralven::coda
