// The standard normal distribution function and its inverse, on which every
// Gaussian transform rests. Pure; safe to call from any thread.
#pragma once

namespace gralven::transforms {

// Φ(x) = 0.5 · erfc(x / −√2). Φ(0) is exactly 0.5, Φ(−∞) = 0, Φ(+∞) = 1,
// Φ(NaN) = NaN.
double phi(double x);

// The standard normal quantile by Acklam's rational approximation (relative
// error below 1.2e-9), without refinement. p is clamped to
// [1e-15, 0.999999999999999], so the result is always finite; NaN gives NaN.
double probit(double p);

}  // namespace gralven::transforms
