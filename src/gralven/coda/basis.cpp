#include "gralven/coda/basis.h"

#include <cmath>
#include <string>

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
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] * b[i];
  return closure_to(out, 1.0, out);
}

CodaResult<void> powering_to(std::span<const double> parts, double alpha, std::span<double> out) {
  GRALVEN_TRY(closure_to(parts, 1.0, out));
  for (double& x : out) x = std::pow(x, alpha);
  return closure_to(out, 1.0, out);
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
