/*
 * Builds curves of category proportions against height and evaluates them at given heights.
 * Samples are binned into slices by fit, which hands the slice totals and proportions to create
 * for checking and scaling; global and at then read the finished curve, and combine uses both to
 * adjust a row by areal proportions. The reading methods take the first row or slice centre
 * unchecked, so they need a curve with at least one slice, which create guarantees. Bad input
 * comes back as an error value.
 */
#include "gralven/transforms/proportions.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace gralven::transforms {

namespace {

std::unexpected<TransformError> invalid(std::string m) {
  return std::unexpected(TransformError::invalid_parameters(std::move(m)));
}

// Zero passes, negative zero included; NaN and both infinities stop at isfinite.
bool valid_weight(double w) { return std::isfinite(w) && !(w < 0); }

}  // namespace

CurveResult<VerticalCurve> VerticalCurve::create(std::vector<double> elevations,
                                                 std::vector<double> weights,
                                                 std::vector<ProportionRow> rows) {
  if (elevations.empty() || weights.size() != elevations.size() ||
      rows.size() != elevations.size())
    return invalid("one weight and one row of proportions per slice");
  // Strict increase leaves no zero gap between neighbouring centres, by which at() divides.
  for (std::size_t s = 0; s < elevations.size(); ++s)
    if (!std::isfinite(elevations[s]) || (s > 0 && !(elevations[s] > elevations[s - 1])))
      return invalid("slice heights must be finite and increasing");
  double total = 0.0;
  for (double w : weights) {
    if (!valid_weight(w)) return invalid("slice weights must be non-negative, not all zero");
    total += w;
  }
  if (!(total > 0.0)) return invalid("slice weights must be non-negative, not all zero");
  // The first row sets the category count. With k = 0 the sum below stays 0 and the curve is
  // refused, so an accepted curve has at least one category.
  const std::size_t k = rows.front().size();
  for (ProportionRow& row : rows) {
    if (row.size() != k) return invalid("every slice needs the same categories");
    double sum = 0.0;
    for (double p : row) {
      if (!valid_weight(p)) return invalid("proportions must be finite and non-negative, not all zero");
      sum += p;
    }
    // A zero sum cannot be divided by, and one that overflowed to infinity would turn finite
    // entries into 0. Otherwise a row {2, 6} has sum 8 and becomes {0.25, 0.75}.
    if (!(sum > 0.0) || !std::isfinite(sum))
      return invalid("proportions must be finite and non-negative, not all zero");
    for (double& p : row) p /= sum;
  }
  return VerticalCurve{std::move(elevations), std::move(weights), std::move(rows)};
}

CurveResult<VerticalCurve> VerticalCurve::fit(std::span<const double> heights,
                                              std::span<const std::uint32_t> codes,
                                              std::size_t k, double size,
                                              std::optional<std::span<const double>> weights) {
  if (codes.size() != heights.size() || (weights && weights->size() != heights.size()))
    return invalid("one height, category and weight per sample");
  if (!(size > 0.0) || !std::isfinite(size)) return invalid("size must be positive");
  for (double h : heights)
    if (!std::isfinite(h)) return invalid("heights must be finite");
  // Codes index the rows of length k below, so this must come before the binning; with k = 0 every
  // code is refused.
  for (std::uint32_t c : codes)
    if (c >= k) return invalid("category " + std::to_string(c) + " is not below " + std::to_string(k));

  // Slice index per sample; an index beyond the signed 64-bit range cannot
  // be represented and is refused rather than wrapped.
  constexpr double kLimit = 9.2e18;
  // The map iterates in ascending slice index, which gives the increasing centres that create
  // demands.
  std::map<std::int64_t, std::pair<double, ProportionRow>> slices;
  for (std::size_t i = 0; i < heights.size(); ++i) {
    const double w = weights ? (*weights)[i] : 1.0;
    if (!valid_weight(w)) return invalid("weights must be finite and non-negative");
    // Floor, not truncation, keeps slices equally wide across 0: with size 2, height -0.5 gives
    // floor(-0.25) = -1, a slice centred at -1.
    const double f = std::floor(heights[i] / size);
    if (!(std::fabs(f) < kLimit)) return invalid("heights are too far from 0 for the slice size");
    auto& [total, row] = slices[static_cast<std::int64_t>(f)];
    // A slice seen for the first time has an empty row and a total of 0.
    if (row.empty()) row.assign(k, 0.0);
    total += w;
    row[codes[i]] += w;
  }
  std::vector<double> elevations, totals;
  std::vector<ProportionRow> rows;
  for (auto& [s, slice] : slices) {
    auto& [total, row] = slice;
    // A slice whose samples all weigh 0 would divide 0 by 0.
    if (!(total > 0.0)) continue;
    for (double& p : row) p /= total;
    elevations.push_back((static_cast<double>(s) + 0.5) * size);
    totals.push_back(total);
    rows.push_back(std::move(row));
  }
  if (rows.empty())
    return std::unexpected(TransformError::insufficient_data("no sample with a positive weight"));
  // This can still fail: at very large slice indexes adding 0.5 rounds, and two slices may end up
  // with the same centre.
  return create(std::move(elevations), std::move(totals), std::move(rows));
}

ProportionRow VerticalCurve::global() const {
  const std::size_t k = rows.front().size();
  ProportionRow g(k, 0.0);
  double total = 0.0;
  for (std::size_t s = 0; s < rows.size(); ++s) {
    total += weights[s];
    for (std::size_t j = 0; j < k; ++j) g[j] += weights[s] * rows[s][j];
  }
  for (double& x : g) x /= total;
  return g;
}

ProportionRow VerticalCurve::at(double h) const {
  if (h < elevations.front()) return rows.front();
  // Equality belongs here so that upper_bound below always finds a centre above h; the test before
  // it ensures s is at least 1. A single slice is fully handled by these two returns.
  if (h >= elevations.back()) return rows.back();
  // The first centre above h; h lies in [e[s-1], e[s]).
  const std::size_t s = static_cast<std::size_t>(
      std::upper_bound(elevations.begin(), elevations.end(), h) - elevations.begin());
  // With centres 1 and 3 and h = 1.5, t is 0.25: three quarters of the lower row plus one quarter
  // of the upper. Both rows sum to 1, so the blend does too, up to rounding.
  const double t = (h - elevations[s - 1]) / (elevations[s] - elevations[s - 1]);
  ProportionRow c(rows[s].size());
  for (std::size_t j = 0; j < c.size(); ++j)
    c[j] = (1.0 - t) * rows[s - 1][j] + t * rows[s][j];
  return c;
}

CurveResult<std::vector<ProportionRow>> VerticalCurve::combine(
    std::span<const double> heights, std::span<const std::optional<ProportionRow>> areal) const {
  if (heights.size() != areal.size()) return invalid("one height and one areal row per target");
  const std::size_t k = rows.front().size();
  const ProportionRow g = global();
  std::vector<ProportionRow> out;
  out.reserve(heights.size());
  for (std::size_t i = 0; i < heights.size(); ++i) {
    if (!std::isfinite(heights[i])) return invalid("heights must be finite");
    ProportionRow c = at(heights[i]);
    if (areal[i]) {
      const ProportionRow& a = *areal[i];
      if (a.size() != k) return invalid("areal proportions need " + std::to_string(k) + " categories");
      if (!std::all_of(a.begin(), a.end(), valid_weight))
        return invalid("areal proportions must be finite and non-negative");
      ProportionRow p(k, 0.0);
      double sum = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        // A category with global proportion 0 keeps p = 0 instead of dividing by 0. With c = {0.5,
        // 0.5}, a = {0.5, 0.5} and g = {0.25, 0.75}, p is {1, 1/3}, rescaled below to {0.75,
        // 0.25}.
        if (g[j] > 0.0) p[j] = c[j] * a[j] / g[j];
        sum += p[j];
      }
      // When no category survives the product, for instance with an all-zero areal row, or the sum
      // overflows, the curve's own row is kept.
      if (std::isfinite(sum) && sum > 0.0) {
        for (double& x : p) x /= sum;
        c = std::move(p);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace gralven::transforms
