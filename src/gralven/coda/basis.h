// Balance bases from sequential binary partitions, and the two operations of
// the simplex: perturbation (its sum) and powering (its scalar product).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gralven/coda/closure.h"
#include "gralven/coda/error.h"

namespace gralven::coda {

// D - 1 rows of D signs (1 numerator, -1 denominator, 0 outside) to the
// orthonormal balance basis, one row of D clr weights per sign row, for
// ilr_with and ilr_with_inv. Any set of mutually orthogonal balances is
// accepted, in any order.
[[nodiscard]] CodaResult<Rows> partition_basis(std::span<const std::vector<std::int8_t>> signs);

// The closed product of paired parts.
[[nodiscard]] CodaResult<std::vector<double>> perturbation(std::span<const double> a,
                                                           std::span<const double> b);
// Each closed part to the power alpha, closed again.
[[nodiscard]] CodaResult<std::vector<double>> powering(std::span<const double> parts,
                                                       double alpha);

// The same into `out` (D values); `out` is unspecified on failure.
[[nodiscard]] CodaResult<void> perturbation_to(std::span<const double> a,
                                               std::span<const double> b, std::span<double> out);
[[nodiscard]] CodaResult<void> powering_to(std::span<const double> parts, double alpha,
                                           std::span<double> out);

}  // namespace gralven::coda
