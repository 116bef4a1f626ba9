#include "gralven/coda/closure.h"

#include <algorithm>
#include <cmath>

#include "gralven/util/result.h"

namespace gralven::coda {

CodaResult<void> closure_to(std::span<const double> parts, double total, std::span<double> out) {
  GRALVEN_DCHECK(out.size() == parts.size());
  if (parts.empty()) return std::unexpected(CodaError::composition("empty composition"));
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (!(parts[i] > 0.0 && std::isfinite(parts[i])))
      return std::unexpected(
          CodaError::composition("all parts must be positive and finite").at_part(i));
  double s = 0.0;
  for (double p : parts) s += p;
  if (std::isinf(s)) {
    // Finite parts whose sum overflows: scale by the largest part first, so
    // the closed parts keep their ratios instead of collapsing to zero.
    double largest = 0.0;
    for (double p : parts) largest = std::max(largest, p);
    s = 0.0;
    for (double p : parts) s += p / largest;
    for (std::size_t i = 0; i < parts.size(); ++i) out[i] = ((parts[i] / largest) / s) * total;
    return {};
  }
  for (std::size_t i = 0; i < parts.size(); ++i) out[i] = (parts[i] / s) * total;
  return {};
}

CodaResult<std::vector<double>> closure(std::span<const double> parts, double total) {
  std::vector<double> out(parts.size());
  GRALVEN_TRY(closure_to(parts, total, out));
  return out;
}

}  // namespace gralven::coda
