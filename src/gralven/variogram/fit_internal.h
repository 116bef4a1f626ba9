// Search loops shared by the fits of this folder.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "gralven/variogram/fit.h"

namespace gralven::variogram::detail {

// Key whose signed order is the IEEE 754 totalOrder of the doubles.
inline std::int64_t total_order_key(double x) {
  auto i = std::bit_cast<std::int64_t>(x);
  return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}
inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

inline double clamp_to(const Bound& b, double v) {
  if (b.first == b.second) return b.first;
  return std::min(b.second, std::max(b.first, v));
}

// Elements from index 5 on (the ranges) strictly increasing.
inline bool ranges_increasing(std::span<const double> theta) {
  for (std::size_t k = 6; k < theta.size(); ++k)
    if (!(theta[k - 1] < theta[k])) return false;
  return true;
}

// Coordinate pattern search over θ = (azimuth, dip, rake, ratio1, ratio2,
// range1, ...): angles move by ±90·step degrees, the rest by a factor
// (1 ± step); a move is taken on an improvement of more than 1e-12 of the
// value. `objective(θ)` returns (value, payload).
template <class Objective>
auto descend(std::vector<double> theta, std::span<const OptBound> bounds, Objective&& objective)
    -> std::tuple<std::vector<double>, double, decltype(objective(theta).second)> {
  auto [v, payload] = objective(theta);
  double step = 0.5;
  std::vector<double> cand;
  for (int sweep = 1; sweep <= 5000; ++sweep) {
    bool improved = false;
    for (std::size_t j = 0; j < theta.size(); ++j) {
      for (const double delta : {step, -step}) {
        cand = theta;
        cand[j] = j < 3 ? theta[j] + 90.0 * delta : (1.0 + delta) * theta[j];
        for (std::size_t i = 0; i < cand.size() && i < bounds.size(); ++i)
          if (bounds[i]) cand[i] = clamp_to(*bounds[i], cand[i]);
        if (cand[j] == theta[j] || !ranges_increasing(cand)) continue;
        auto [cv, cp] = objective(cand);
        if (cv < v - 1e-12 * std::abs(v)) {
          theta = cand;
          v = cv;
          payload = std::move(cp);
          improved = true;
        }
      }
    }
    if (!improved) {
      step *= 0.5;
      if (step < 1e-9) break;
    }
  }
  return {std::move(theta), v, std::move(payload)};
}

// The scale s > 0 minimising score(s): a coarse scan of powers of 2^(1/8),
// then a shrinking multiplicative step.
template <class Score>
std::pair<double, double> scale_search(Score&& score) {
  double s = 1.0 / 16.0;
  double w = score(s);
  for (int k = -31; k <= 32; ++k) {
    const double c = std::exp2(static_cast<double>(k) * 0.125);
    const double cw = score(c);
    if (total_less(cw, w)) {
      s = c;
      w = cw;
    }
  }
  double r = 1.0442737824274138;
  // Each move strictly lowers the score; the cap only guards the loop.
  for (int moves = 0; r > 1.0000000001 && moves < 100000; ++moves) {
    const double w1 = score(s * r);
    const double w2 = score(s / r);
    if (w1 < w) {
      s = s * r;
      w = w1;
    } else if (w2 < w) {
      s = s / r;
      w = w2;
    } else {
      r = std::sqrt(r);
    }
  }
  return {s, w};
}

// Nugget and sills for the given ranges, by bounded least squares (four
// passes with CountGamma). Returns the nugget then one sill per structure.
struct Nested {
  double nugget = 0.0;
  std::vector<Structure> structures;
};
Nested solve(const Experimental& experimental, std::span<const double> distances, const NestedSpec& request,
             std::span<const Bound> sill_bounds, std::span<const double> ranges, Weighting weighting);
double wsse_nested(const Nested& model, const Experimental& experimental, std::span<const double> distances,
                   Weighting weighting);

}  // namespace gralven::variogram::detail
