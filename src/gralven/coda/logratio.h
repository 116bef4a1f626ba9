// Log-ratio transforms of compositions (centred, additive, isometric) and
// their inverses, plus the shared logarithm step of the set summaries.
//
// The forward transforms take the logarithms of the parts over a common power
// of two, never closing them first: a composition and any positive multiple
// of it give the same coordinates, and parts of any scale (1e-320 beside
// 1e308) give finite ones. The inverses take coordinates as they come and
// return parts closed to 1.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "gralven/coda/closure.h"
#include "gralven/coda/error.h"

namespace gralven::coda {

[[nodiscard]] CodaResult<std::vector<double>> clr(std::span<const double> parts);
[[nodiscard]] CodaResult<std::vector<double>> clr_inv(std::span<const double> coords);

// Coordinates against the last part.
[[nodiscard]] CodaResult<std::vector<double>> alr(std::span<const double> parts);
// Coordinates against part `reference` (from 0), the other parts in order.
[[nodiscard]] CodaResult<std::vector<double>> alr_with(std::span<const double> parts,
                                                       std::size_t reference);
// n coordinates give n + 1 parts, the reference last.
[[nodiscard]] CodaResult<std::vector<double>> alr_inv(std::span<const double> coords);
[[nodiscard]] CodaResult<std::vector<double>> alr_with_inv(std::span<const double> coords,
                                                           std::size_t reference);

// The default basis of D parts: row k (from 1) the pivot balance of part
// k + 1 against the first k parts. D - 1 orthonormal rows of D clr weights.
Rows default_basis(std::size_t parts);

// Coordinates on the default basis.
[[nodiscard]] CodaResult<std::vector<double>> ilr(std::span<const double> parts);
// Coordinates on `basis` (rows of clr weights, used as they are).
[[nodiscard]] CodaResult<std::vector<double>> ilr_with(std::span<const double> parts,
                                                       std::span<const std::vector<double>> basis);
[[nodiscard]] CodaResult<std::vector<double>> ilr_inv(std::span<const double> coords);
[[nodiscard]] CodaResult<std::vector<double>> ilr_with_inv(
    std::span<const double> coords, std::span<const std::vector<double>> basis);

// The same transforms into `out`, which the caller sizes to the result
// (D for clr, D - 1 for alr and ilr, n for clr_inv, n + 1 for alr_inv and
// ilr_inv, the basis rows for ilr_with, the basis width for ilr_with_inv).
// `out` is unspecified on failure. Safe to call from several threads.
[[nodiscard]] CodaResult<void> clr_to(std::span<const double> parts, std::span<double> out);
[[nodiscard]] CodaResult<void> clr_inv_to(std::span<const double> coords, std::span<double> out);
[[nodiscard]] CodaResult<void> alr_to(std::span<const double> parts, std::span<double> out);
[[nodiscard]] CodaResult<void> alr_with_to(std::span<const double> parts, std::size_t reference,
                                           std::span<double> out);
[[nodiscard]] CodaResult<void> alr_inv_to(std::span<const double> coords, std::span<double> out);
[[nodiscard]] CodaResult<void> alr_with_inv_to(std::span<const double> coords,
                                               std::size_t reference, std::span<double> out);
[[nodiscard]] CodaResult<void> ilr_to(std::span<const double> parts, std::span<double> out);
[[nodiscard]] CodaResult<void> ilr_with_to(std::span<const double> parts,
                                           std::span<const std::vector<double>> basis,
                                           std::span<double> out);
[[nodiscard]] CodaResult<void> ilr_inv_to(std::span<const double> coords, std::span<double> out);
[[nodiscard]] CodaResult<void> ilr_with_inv_to(std::span<const double> coords,
                                               std::span<const std::vector<double>> basis,
                                               std::span<double> out);

// Rows as logarithms of their closed parts, with weights normalised to sum 1
// (every row weighs 1 without weights).
struct Logs {
  Rows rows;
  std::vector<double> weights;
};
[[nodiscard]] CodaResult<Logs> logs(std::span<const std::vector<double>> rows,
                                    std::optional<std::span<const double>> weights);

}  // namespace gralven::coda
