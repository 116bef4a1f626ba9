// The Hermite anamorphosis: a variable Z written as Σ φ_k·H_k(Y) of a
// standard normal Y, fitted from weighted data, with the interval of Y on
// which the truncated expansion increases (and so can be inverted).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "gralven/transforms/error.h"
#include "gralven/util/json.h"

namespace gralven::transforms {

namespace anamorphosis {

// Σ c_k·H_k(y), summed in order of k from −0.0.
double eval(std::span<const double> c, double y);
// d/dy of that sum, −Σ_{k≥1} √k·c_k·H_{k−1}(y); 0 for fewer than two
// coefficients.
double eval_deriv(std::span<const double> c, double y);

}  // namespace anamorphosis

struct HermiteAnamorphosis {
  // Degrees above this are refused: the fit allocates and works per degree.
  static constexpr std::size_t kMaxDegree = 10'000;

  std::vector<double> coefficients;  // φ_0 (the mean) … φ_K
  double y_min = 0.0;                // validity interval of Y, within [−4, 4]
  double y_max = 0.0;
  double z_min = 0.0;  // the expansion at y_min and y_max
  double z_max = 0.0;

  // Expands the weighted empirical anamorphosis (a step function of Y
  // between the probits of the cumulative weights) to degree K. Samples sort
  // stably by value; weights are normalised by their sum.
  [[nodiscard]] static TransformResult<HermiteAnamorphosis> fit(
      std::span<const double> values, std::optional<std::span<const double>> weights,
      std::size_t degree);
  // The record of the given coefficients, with its validity interval found by
  // scanning the derivative from 0 in steps of 0.01 towards ±4.
  static HermiteAnamorphosis from_coefficients(std::vector<double> coefficients);

  // Gaussian to value: the expansion at y clamped to [y_min, y_max].
  double back(double y) const;
  // Value to Gaussian: bisection on [y_min, y_max] to 1e-10.
  double forward(double z) const;
  // The block anamorphosis of the discrete Gaussian model: φ_k·r^k.
  HermiteAnamorphosis block(double r) const;
  // Σ_{k≥1} φ_k².
  double variance() const;

  // Refuses what no fit produces and the operations cannot use: no
  // coefficients, non-finite numbers, y_min > y_max. The JSON reader runs it.
  [[nodiscard]] TransformResult<void> check() const;

  friend bool operator==(const HermiteAnamorphosis&, const HermiteAnamorphosis&) = default;
};

// JSON: {"coefficients":[...],"y_min":..,"y_max":..,"z_min":..,"z_max":..},
// read also from the array of the five values.
void write_json(util::json::Writer& w, const HermiteAnamorphosis& a);
util::json::Expected<void> read_json(const util::json::Value& v, HermiteAnamorphosis& a);

}  // namespace gralven::transforms
