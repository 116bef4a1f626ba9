// Normalised Hermite polynomials of a standard normal variable and their
// integrals against the standard normal density: the primitives of the
// Gaussian anamorphosis and everything built on it. Pure; never fail.
//
// Sign convention: H_0 = 1, H_1(y) = −y, so the degree-1 coefficient of an
// increasing anamorphosis is negative; every coefficient formula relies on it.
#pragma once

#include <cstddef>
#include <vector>

namespace gralven::transforms::hermite {

// g(y) = exp(−y²/2) / √(2π).
double density(double y);

// H_0(y) … H_n(y) (n + 1 values) by the three-term recurrence
// H_{k+1} = −y·H_k/√(k+1) − √(k/(k+1))·H_{k−1}.
std::vector<double> polynomials(std::size_t n, double y);

// ∫_a^b H_k(u)·g(u) du; either bound may be infinite, a NaN bound gives NaN.
double interval_integral(std::size_t k, double a, double b);

// ∫_y^∞ H_k(u)·g(u) du; 0 for k ≥ 1 at y = ±∞.
double upper_tail_integral(std::size_t k, double y);

// x^k by repeated squaring: the integer powers of the change-of-support
// coefficient that the support formulas take.
double integer_power(double x, std::size_t k);

}  // namespace gralven::transforms::hermite
