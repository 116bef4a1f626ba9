/*
 * Computes the standard normal distribution function from erfc and its inverse from rational
 * approximations, one for the centre and one shared by both tails.
 */
#include "gralven/transforms/normal.h"

#include <cmath>

namespace gralven::transforms {

// For a far negative x, erfc yields the small probability directly instead of as a difference of
// nearly equal numbers, so it keeps its relative precision.
double phi(double x) { return 0.5 * std::erfc(x / -1.4142135623730951); }

namespace {

constexpr double a1 = -3.969683028665376e+01, a2 = 2.209460984245205e+02,
                 a3 = -2.759285104469687e+02, a4 = 1.383577518672690e+02,
                 a5 = -3.066479806614716e+01, a6 = 2.506628277459239e+00;
constexpr double b1 = -5.447609879822406e+01, b2 = 1.615858368580409e+02,
                 b3 = -1.556989798598866e+02, b4 = 6.680131188771972e+01,
                 b5 = -1.328068155288572e+01;
constexpr double c1 = -7.784894002430293e-03, c2 = -3.223964580411365e-01,
                 c3 = -2.400758277161838e+00, c4 = -2.549732539343734e+00,
                 c5 = 4.374664141464968e+00, c6 = 2.938163982698783e+00;
constexpr double d1 = 7.784695709041462e-03, d2 = 3.224671290700398e-01,
                 d3 = 2.445134137142996e+00, d4 = 3.754408661907416e+00;

constexpr double kLow = 0.02425;
constexpr double kHigh = 1.0 - kLow;  // 0.97575

double tail(double q) {
  const double num = ((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6;
  const double den = (((d1 * q + d2) * q + d3) * q + d4) * q + 1.0;
  return num / den;
}

}  // namespace

double probit(double p) {
  if (std::isnan(p)) return p;
  // The clamp keeps the result finite at and beyond the ends.
  const double pc = p < 1e-15 ? 1e-15 : (p > 0.999999999999999 ? 0.999999999999999 : p);
  if (pc < kLow) return tail(std::sqrt(-2.0 * std::log(pc)));
  // The upper tail mirrors the lower one, hence 1 − p and the changed sign.
  if (pc > kHigh) return -tail(std::sqrt(-2.0 * std::log(1.0 - pc)));
  // The central form is odd in q, so p = 0.5 gives exactly 0.
  const double q = pc - 0.5;
  const double r = q * q;
  const double num = (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q;
  const double den = ((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0;
  return num / den;
}

}  // namespace gralven::transforms
