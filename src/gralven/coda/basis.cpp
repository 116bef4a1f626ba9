#include "gralven/coda/basis.h"

#include <cmath>
#include <string>
#include <utility>

#include "gralven/coda/closure.h"
#include "gralven/coda/logratio.h"
#include "gralven/util/result.h"

namespace gralven::coda {

CodaResult<Rows> partition_basis(std::span<const std::vector<std::int8_t>> signs) {
  const std::size_t d = signs.empty() ? 0 : signs[0].size();
  bool shaped = d >= 2 && signs.size() == d - 1;
  for (const std::vector<std::int8_t>& row : signs) shaped = shaped && row.size() == d;
  if (!shaped)
    return std::unexpected(
        CodaError::parameters("a partition of D parts has D - 1 rows of D signs"));

  Rows basis;
  basis.reserve(signs.size());
  for (const std::vector<std::int8_t>& row : signs) {
    std::size_t r = 0, s = 0;
    bool valid = true;
    for (std::int8_t sign : row) {
      if (sign == 1) ++r;
      else if (sign == -1) ++s;
      else if (sign != 0) valid = false;
    }
    if (!valid || r == 0 || s == 0)
      return std::unexpected(CodaError::parameters(
          "each balance needs signs 1, -1 or 0, with at least one 1 and one -1"));
    const double rd = static_cast<double>(r), sd = static_cast<double>(s);
    const double k = std::sqrt(rd * sd / (rd + sd));
    std::vector<double> weights(d, 0.0);
    for (std::size_t j = 0; j < d; ++j) {
      if (row[j] == 1) weights[j] = k / rd;
      else if (row[j] == -1) weights[j] = -k / sd;
    }
    basis.push_back(std::move(weights));
  }

  for (std::size_t i = 1; i < basis.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      double dot = 0.0;
      for (std::size_t c = 0; c < d; ++c) dot += basis[i][c] * basis[j][c];
      if (std::fabs(dot) > 1e-9)
        return std::unexpected(CodaError::parameters(
            "the signs are not a sequential binary partition: balances overlap"));
    }
  }
  return basis;
}

CodaResult<void> perturbation_to(std::span<const double> a, std::span<const double> b,
                                 std::span<double> out) {
  if (a.size() != b.size())
    return std::unexpected(CodaError::parameters(std::to_string(a.size()) + " parts against " +
                                                 std::to_string(b.size())));
  if (a.empty()) return std::unexpected(CodaError::composition("empty composition"));
  // Only the products are tested: two negative parts make a positive one.
  // The part at fault is the one that is zero or not finite, else the
  // negative one.
  const auto usable = [](double x) { return x != 0.0 && std::isfinite(x); };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (usable(a[i]) && usable(b[i]) && (a[i] > 0.0) == (b[i] > 0.0)) continue;
    const bool in_a = !usable(a[i]) || (usable(b[i]) && a[i] < 0.0);
    return std::unexpected(CodaError::composition("all parts must be positive and finite")
                               .at_part(i)
                               .in(in_a ? CodaError::Operand::First : CodaError::Operand::Second));
  }
  // The closed products from the logarithms of the factors, so that products
  // beyond the range of doubles (1e-200 × 1e-200) still close; only a closed
  // product too small for a double fails.
  const int ea = top_exponent(a, true), eb = top_exponent(b, true);
  for (std::size_t i = 0; i < a.size(); ++i)
    out[i] = log_over(std::fabs(a[i]), ea) + log_over(std::fabs(b[i]), eb);
  exp_closure(out, out);
  if (auto closed = check_parts(out); !closed)
    return std::unexpected(std::move(closed).error().in(CodaError::Operand::Both));
  return {};
}

CodaResult<void> powering_to(std::span<const double> parts, double alpha, std::span<double> out) {
  GRALVEN_TRY(check_parts(parts));
  // One part closes to 1 whatever the power.
  if (parts.size() == 1) {
    out[0] = 1.0;
    return {};
  }
  // alpha × clr, back through exp and closure: powers of closed parts far
  // below 1 would underflow although their ratios are finite; only a result
  // too small for a double (or a NaN or infinite alpha) fails.
  GRALVEN_TRY(clr_to(parts, out));
  for (double& y : out) y *= alpha;
  exp_closure(out, out);
  return check_parts(out);
}

CodaResult<std::vector<double>> perturbation(std::span<const double> a,
                                             std::span<const double> b) {
  std::vector<double> out(a.size() == b.size() ? a.size() : 0);
  GRALVEN_TRY(perturbation_to(a, b, out));
  return out;
}

CodaResult<std::vector<double>> powering(std::span<const double> parts, double alpha) {
  std::vector<double> out(parts.size());
  GRALVEN_TRY(powering_to(parts, alpha, out));
  return out;
}

}  // namespace gralven::coda
