#include "gralven/coda/detection.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "gralven/util/result.h"

namespace gralven::coda {

CodaResult<void> replace_below_detection_to(std::span<const double> parts,
                                            std::span<const double> limits, double fraction,
                                            std::span<double> out, std::span<const double> scales) {
  const std::size_t d = parts.size();
  GRALVEN_DCHECK(scales.empty() || scales.size() == d);
  if (limits.size() != d)
    return std::unexpected(CodaError::parameters(std::to_string(limits.size()) +
                                                 " detection limits for " + std::to_string(d) +
                                                 " parts"));
  bool valid = fraction > 0.0 && fraction < 1.0;
  for (double limit : limits) valid = valid && limit >= 0.0;
  if (!valid)
    return std::unexpected(
        CodaError::parameters("fraction must be in (0, 1) and limits non-negative"));
  for (std::size_t i = 0; i < d; ++i)
    if (!(parts[i] >= 0.0 && std::isfinite(parts[i])))
      return std::unexpected(
          CodaError::composition("parts must be non-negative and finite").at_part(i));

  // Part i (and its limit) in the common unit.
  const auto common = [&](double x, std::size_t i) { return scales.empty() ? x : x * scales[i]; };
  // Sums over parts (and limits) in the common unit divided by `scale`; the
  // factor k below does not depend on it.
  double total = 0.0, replaced = 0.0, detected = 0.0;
  auto sums = [&](double scale) {
    total = replaced = detected = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double p = scale == 1.0 ? common(parts[i], i) : common(parts[i], i) / scale;
      total += p;
      if (parts[i] < limits[i])
        replaced += (scale == 1.0 ? common(limits[i], i) : common(limits[i], i) / scale) * fraction;
      else detected += p;
    }
  };
  sums(1.0);
  if (std::isinf(total)) {
    // Finite parts whose total overflows: the same factor from scaled sums.
    double largest = 0.0;
    for (std::size_t i = 0; i < d; ++i) largest = std::max(largest, common(parts[i], i));
    sums(largest);
  }
  // The negated tests also catch a NaN sum (an infinite limit times the
  // fraction is infinite, and the total is finite).
  if (!(replaced < total) || !(detected > 0.0))
    return std::unexpected(
        CodaError::composition("the replacements would exceed the row total").of_row());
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
