// Closure of compositions: a row of positive parts rescaled to a chosen total,
// and the scale-free steps the log-ratio functions share.
//
// Parts may be anything positive and finite, subnormal (1e-320) or near the
// largest double (1e308), in one row: ratios are scale-free, so nothing here
// forms a sum, a product or a quotient that could underflow or overflow on
// the way to a result that is finite.
#pragma once

#include <span>
#include <vector>

#include "gralven/coda/error.h"

namespace gralven::coda {

// Sets of rows and bases: one sequence of f64 per row.
using Rows = std::vector<std::vector<double>>;

// The parts rescaled to sum to `total` (each divided by the sum, then
// multiplied by the total). Every part must be positive and finite; any total
// is accepted. A closed part too small for a double is 0.
[[nodiscard]] CodaResult<std::vector<double>> closure(std::span<const double> parts,
                                                      double total);
// The same into `out` (parts.size() values; it may be `parts` itself). `out`
// is left untouched on failure.
[[nodiscard]] CodaResult<void> closure_to(std::span<const double> parts, double total,
                                          std::span<double> out);

// Whether `parts` is a composition: at least one part, each positive and
// finite; the first part that is not is placed.
[[nodiscard]] CodaResult<void> check_parts(std::span<const double> parts);

// The exponent e of the largest part, the largest magnitude when `signed_`:
// that part over 2^e lies in [0.5, 1). 0 for no parts.
int top_exponent(std::span<const double> parts, bool signed_ = false);

// ln(x / 2^e) for a positive finite x: finite for any x and e, with a single
// rounding whenever x / 2^e is a normal double.
double log_over(double x, int e);

// ln(x_i / 2^e) for each part, e the top exponent: differences of these are
// the log-ratios. The parts must have passed check_parts.
void scaled_logs(std::span<const double> parts, std::span<double> out);

// ln of each closed part, ln(x_i / sum), whatever the scale of the parts. The
// parts must have passed check_parts.
void closed_logs(std::span<const double> parts, std::span<double> out);

// The closure of exp(y): every y shifted by the largest (NaN ignored) before
// exp, so that none overflows. Parts far below the largest underflow to 0; a
// NaN makes every part NaN. `out` may be `y` itself.
void exp_closure(std::span<const double> y, std::span<double> out);

}  // namespace gralven::coda
