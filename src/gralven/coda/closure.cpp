#include "gralven/coda/closure.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>

#include "gralven/util/result.h"

namespace gralven::coda {

CodaResult<void> check_parts(std::span<const double> parts) {
  if (parts.empty()) return std::unexpected(CodaError::composition("empty composition"));
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (!(parts[i] > 0.0 && std::isfinite(parts[i])))
      return std::unexpected(
          CodaError::composition("all parts must be positive and finite").at_part(i));
  return {};
}

int top_exponent(std::span<const double> parts, bool signed_) {
  double largest = 0.0;
  for (double p : parts) largest = std::fmax(largest, signed_ ? std::fabs(p) : p);
  int e = 0;
  std::frexp(largest, &e);
  return e;
}

double log_over(double x, int e) {
  const double scaled = std::ldexp(x, -e);
  if (scaled >= DBL_MIN) return std::log(scaled);  // scaled exactly
  // Too far below 2^e to scale exactly: the mantissa's log plus the binary
  // exponent's.
  int ex = 0;
  const double m = std::frexp(x, &ex);
  return std::log(m) + static_cast<double>(ex - e) * std::numbers::ln2;
}

void scaled_logs(std::span<const double> parts, std::span<double> out) {
  const int e = top_exponent(parts);
  for (std::size_t i = 0; i < parts.size(); ++i) out[i] = log_over(parts[i], e);
}

namespace {

// The sum of the parts over 2^e, e their top exponent: in [0.5, D], whatever
// their scale. A part below 2^-1074 of the largest adds nothing the sum
// could hold anyway.
double scaled_sum(std::span<const double> parts, int e) {
  double s = 0.0;
  for (double p : parts) s += std::ldexp(p, -e);
  return s;
}

}  // namespace

void closed_logs(std::span<const double> parts, std::span<double> out) {
  const int e = top_exponent(parts);
  const double log_sum = std::log(scaled_sum(parts, e));
  for (std::size_t i = 0; i < parts.size(); ++i) out[i] = log_over(parts[i], e) - log_sum;
}

CodaResult<void> closure_to(std::span<const double> parts, double total, std::span<double> out) {
  GRALVEN_DCHECK(out.size() == parts.size());
  GRALVEN_TRY(check_parts(parts));
  // Part i is m_i 2^(e_i), the sum s 2^e and the total t 2^(te): part i
  // closed is (m_i / s) t 2^(e_i - e + te), the power of two applied last, so
  // that only the result itself can underflow. In the normal range this is
  // (part / sum) × total to the bit.
  const int e = top_exponent(parts);
  const double s = scaled_sum(parts, e);
  int te = 0;
  double t = total;
  if (std::isfinite(total) && total != 0.0) t = std::frexp(total, &te);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    int ei = 0;
    const double m = std::frexp(parts[i], &ei);
    out[i] = std::ldexp((m / s) * t, ei - e + te);
  }
  return {};
}

CodaResult<std::vector<double>> closure(std::span<const double> parts, double total) {
  std::vector<double> out(parts.size());
  GRALVEN_TRY(closure_to(parts, total, out));
  return out;
}

void exp_closure(std::span<const double> y, std::span<double> out) {
  double m = std::numeric_limits<double>::lowest();
  for (double v : y)
    if (v > m) m = v;
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    out[i] = std::exp(y[i] - m);
    sum += out[i];
  }
  for (double& v : out) v /= sum;
}

}  // namespace gralven::coda
