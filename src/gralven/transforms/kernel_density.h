// A weighted Gaussian kernel density of one variable, optionally on the
// logarithm of the values and confined to an interval by reflecting its
// kernels at the interval's finite ends. It serves as a smooth reference
// distribution for normal-score tables.
#pragma once

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/transforms/error.h"
#include "gralven/transforms/normal_score.h"
#include "gralven/util/json.h"

namespace gralven::transforms {

// The rule that sets the kernel width.
struct Bandwidth {
  enum class Rule : std::uint8_t { Silverman, Scott, Given };
  Rule rule = Rule::Silverman;
  double width = 0.0;  // Given only, in kernel space

  // What the constructor takes and the reader accepts: a rule, or a
  // finite positive width.
  static constexpr const char* kRule = "bandwidth must be 'silverman', 'scott' or a positive width";
  bool valid() const { return rule != Rule::Given || (std::isfinite(width) && width > 0.0); }

  static Bandwidth silverman() { return {Rule::Silverman, 0.0}; }
  static Bandwidth scott() { return {Rule::Scott, 0.0}; }
  static Bandwidth given(double width) { return {Rule::Given, width}; }

  friend bool operator==(const Bandwidth&, const Bandwidth&) = default;
};

class KernelDensity final : public Reference {
 public:
  std::vector<double> centers;  // ascending, in kernel space (ln x in log mode)
  std::vector<double> weights;  // one per centre, summing to 1
  double bandwidth = 1.0;       // kernel standard deviation, in kernel space
  bool log = false;
  // Kernel-space bounds, ±inf where absent; finite ones reflect the kernels.
  std::pair<double, double> bounds{-std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::infinity()};
  double mass = 1.0;  // kernel mass inside the bounds, mirrors included

  // Fits a density to at least two finite values; bounds are in value space.
  [[nodiscard]] static TransformResult<KernelDensity> fit(
      std::span<const double> values, std::optional<std::span<const double>> weights,
      Bandwidth bandwidth, std::optional<double> lower, std::optional<double> upper, bool log);

  // The density at x (0 outside the bounds and for non-finite x).
  double pdf(double x) const;
  // The cumulative probability at x, in [0, 1]; NaN for NaN.
  double cdf(double x) const;
  // The unnormalised kernel distribution function at kernel-space t, mirror
  // images at the finite bounds included.
  double raw_cdf(double t) const;
  // n values drawn from the density with a ChaCha12 stream seeded from
  // `seed`. Fails only when draws keep falling outside the bounds (a
  // bandwidth far wider than the bounded interval).
  [[nodiscard]] TransformResult<std::vector<double>> sample(std::size_t n, std::uint64_t seed) const;

  // The value at cumulative probability p, by at most 200 halvings.
  double quantile(double p) const override;
  // The bounds in value space (exp of the kernel-space bounds in log mode).
  std::pair<double, double> support() const override;

  friend bool operator==(const KernelDensity& a, const KernelDensity& b) {
    return a.centers == b.centers && a.weights == b.weights && a.bandwidth == b.bandwidth &&
           a.log == b.log && a.bounds == b.bounds && a.mass == b.mass;
  }
};

namespace kernel_density {
// The weighted quantile of ascending values v with weights w summing to 1,
// interpolating between the weight midpoints; NaN for no values.
double quantile(std::span<const double> v, std::span<const double> w, double p);
}  // namespace kernel_density

// JSON forms: {"centers","weights","bandwidth","log","bounds","mass"} (bounds
// in the non-finite float form) and "Silverman" | "Scott" | {"Given": width}.
// Reading refuses a density that the queries could not evaluate safely.
void write_json(util::json::Writer& w, const KernelDensity& d);
util::json::Expected<void> read_json(const util::json::Value& v, KernelDensity& d);
void write_json(util::json::Writer& w, const Bandwidth& b);
util::json::Expected<void> read_json(const util::json::Value& v, Bandwidth& b);

}  // namespace gralven::transforms
