/*
 * Computes weighted statistics of sample values: summaries, quantiles, correlations, tonnage above
 * cutoffs and profiles along a direction. Fallible entry points check their input first, refusing
 * infinities and bad weights, and the accumulation that follows skips NaN values as missing and
 * relies on those checks. Absent weights count as one, so weighted and unweighted input share the
 * same code. Grouped results come from ordered maps, which puts codes in ascending order, with the
 * row for all samples last under an empty code.
 */
#include "gralven/eda/lib.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <string>

#include "gralven/core/sort.h"
#include "gralven/eda/order_internal.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::eda {

namespace {

EdaError invalid(std::string m) { return EdaError::invalid(std::move(m)); }

std::string expected_count(std::size_t n, std::size_t got, const char* what) {
  return "expected " + std::to_string(n) + " " + what + ", got " + std::to_string(got);
}

using detail::total_order_key;

// Positions of `values` in ascending total order, equal values in row order.
std::vector<std::size_t> stable_order(Values values) {
  struct Entry {
    std::uint64_t key;
    std::size_t index;
  };
  std::vector<Entry> entries(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) entries[i] = {total_order_key(values[i]), i};
  // Keys tie only between equal values; the index breaks the tie, which makes
  // the order stable and the entries distinct for the parallel sort.
  core::parallel_sort(entries, [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.index < b.index;
  });
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].index;
  return order;
}

// Lets callers treat unweighted input as samples of weight 1.
double weight_at(OptValues weights, std::size_t i) { return weights ? (*weights)[i] : 1.0; }

}  // namespace

// --- input checks -------------------------------------------------------------

EdaResult<void> check(std::size_t n, Values values, OptValues weights) {
  if (values.size() != n) return std::unexpected(invalid(expected_count(n, values.size(), "values")));
  // NaN passes because it marks a missing value, while an infinity would turn means and variances
  // into NaN.
  for (double v : values)
    if (std::isinf(v)) return std::unexpected(invalid("values must be finite or NaN"));
  if (!weights) return {};
  if (weights->size() != n)
    return std::unexpected(invalid(expected_count(n, weights->size(), "weights")));
  // Zero weights are accepted here. Whether the total is positive is left to valid(), which looks
  // only at rows that have a value.
  for (double w : *weights)
    if (!(std::isfinite(w) && w >= 0)) return std::unexpected(invalid("weights must be finite and >= 0"));
  return {};
}

// Drops each NaN value together with its weight, so the two lists stay aligned. Values of zero
// weight are kept: they still count towards n, min and max in describe, whereas quantiles_of
// removes them itself.
EdaResult<Valid> valid(Values values, OptValues weights) {
  GRALVEN_TRY(check(values.size(), values, weights));
  Valid out;
  out.values.reserve(values.size());
  out.weights.reserve(values.size());
  double total = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;
    const double w = weight_at(weights, i);
    out.values.push_back(values[i]);
    out.weights.push_back(w);
    total += w;
  }
  // Later code takes the front value and divides by the total weight, so both an empty list and a
  // zero total have to stop here.
  if (out.values.empty() || !(total > 0))
    return std::unexpected(invalid("no valid values with positive weight"));
  return out;
}

std::string quantile_name(double p) {
  // + 0.0 turns -0.0 into 0.0, so P0 never reads "P-0".
  std::string digits = util::fixed_number(100.0 * p + 0.0, 4);
  // Zeros are stripped only behind a decimal point, as otherwise 100 would shrink to 1.
  if (digits.find('.') != std::string::npos) {
    while (digits.back() == '0') digits.pop_back();
    if (digits.back() == '.') digits.pop_back();
  }
  // A tiny negative p can round to zero and still carry its minus sign.
  if (digits == "-0") digits = "0";
  return "P" + digits;
}

// --- summary statistics ---------------------------------------------------------

std::pair<double, double> weighted_mean_variance(Values values, Values weights) {
  // Takes two passes, because the deviations need the finished mean. The variance divides by the
  // total weight with no small-sample correction: values 1 and 3 with weights 1 and 3 give mean
  // 2.5 and variance (2.25 + 0.75) / 4 = 0.75. The caller must ensure a positive total.
  double total = 0, sum = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    total += weights[i];
    sum += weights[i] * values[i];
  }
  const double mean = sum / total;
  double squares = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double d = values[i] - mean;
    squares += (weights[i] * d) * d;
  }
  return {mean, squares / total};
}

// Places each sorted value at the middle of its share of the total weight and interpolates
// linearly between those positions. Values 10, 20, 30 of equal weight sit at 1/6, 1/2 and 5/6, so
// p = 0.5 gives 20, p = 1/3 gives 15 and p = 0.1 gives 10.
EdaResult<std::vector<double>> quantiles_of(Values values, Values weights, Values probabilities) {
  // Written as a negated range test so that NaN is refused too.
  for (double p : probabilities)
    if (!(p >= 0 && p <= 1)) return std::unexpected(invalid("probabilities must be in [0, 1]"));
  std::vector<double> kept_values, kept_weights;
  kept_values.reserve(values.size());
  kept_weights.reserve(values.size());
  double total = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    total += weights[i];
    // A value of zero weight would still take a position and bend the interpolation towards
    // itself.
    if (weights[i] > 0) {
      kept_values.push_back(values[i]);
      kept_weights.push_back(weights[i]);
    }
  }
  if (kept_values.empty() || !(total > 0))
    return std::unexpected(invalid("no valid values with positive weight"));
  if (probabilities.empty()) return std::vector<double>{};
  const std::vector<std::size_t> order = stable_order(kept_values);
  const std::size_t m = order.size();
  std::vector<double> x(m), position(m);
  double before = 0;
  for (std::size_t k = 0; k < m; ++k) {
    const double w = kept_weights[order[k]];
    x[k] = kept_values[order[k]];
    position[k] = (w * 0.5 + before) / total;
    before += w;
  }
  std::vector<double> out;
  out.reserve(probabilities.size());
  for (double p : probabilities) {
    // Finds the first position not below p. The positions never decrease, which the binary search
    // depends on.
    const auto k = static_cast<std::size_t>(std::lower_bound(position.begin(), position.end(), p) -
                                            position.begin());
    // Outside the first and last positions the result stays at the end values; nothing is
    // extrapolated.
    if (k == 0) {
      out.push_back(x.front());
    } else if (k == m) {
      out.push_back(x.back());
    } else if (position[k] == p) {
      out.push_back(x[k]);
    } else {
      // Here position[k - 1] < p < position[k] holds, so the divisor is positive and t lies
      // between 0 and 1.
      const double t = (p - position[k - 1]) / (position[k] - position[k - 1]);
      out.push_back(x[k - 1] + (x[k] - x[k - 1]) * t);
    }
  }
  return out;
}

EdaResult<Summary> describe(Values values, OptValues weights, Values probabilities) {
  GRALVEN_ASSIGN_OR_RETURN(Valid v, valid(values, weights));
  Summary s;
  std::tie(s.mean, s.variance) = weighted_mean_variance(v.values, v.weights);
  // The front value exists because valid() refuses an empty result.
  s.min = v.values.front();
  s.max = v.values.front();
  for (double x : v.values) {
    if (x < s.min) s.min = x;
    if (x > s.max) s.max = x;
  }
  GRALVEN_ASSIGN_OR_RETURN(s.quantiles, quantiles_of(v.values, v.weights, probabilities));
  s.std = std::sqrt(s.variance);
  // A mean of zero makes this infinite, or NaN when the deviation is zero as well.
  s.cv = s.std / s.mean;
  s.n = v.values.size();
  for (double w : v.weights) s.weight += w;
  return s;
}

// Splits the samples by code, then describes each group and finally the whole set. An error in one
// group, such as weights that are all zero, ends the call with that error.
EdaResult<GroupRows<Summary>> describe_by(Values values, std::span<const std::uint32_t> codes,
                                          OptValues weights, Values probabilities) {
  GRALVEN_TRY(check(codes.size(), values, weights));
  struct Group {
    std::vector<double> values, weights;
  };
  std::map<std::uint32_t, Group> groups;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;
    // The group is created only after the NaN test, so a code whose values are all missing gets no
    // row, unlike in curves().
    Group& g = groups[codes[i]];
    g.values.push_back(values[i]);
    if (weights) g.weights.push_back((*weights)[i]);
  }
  GroupRows<Summary> rows;
  rows.reserve(groups.size() + 1);
  for (const auto& [code, g] : groups) {
    const OptValues w = weights ? OptValues(g.weights) : std::nullopt;
    GRALVEN_ASSIGN_OR_RETURN(Summary s, describe(g.values, w, probabilities));
    rows.emplace_back(code, std::move(s));
  }
  GRALVEN_ASSIGN_OR_RETURN(Summary all, describe(values, weights, probabilities));
  rows.emplace_back(std::nullopt, std::move(all));
  return rows;
}

// --- correlation ------------------------------------------------------------------

std::vector<double> ranks(Values values, Values weights) {
  // Gives each value the weight of all smaller values plus half the weight of its ties. Values 5,
  // 7, 7 of weight 1 rank 0.5, 2, 2. With unit weights this is the usual average rank less 0.5, a
  // shift that leaves correlations unchanged. NaN must be removed beforehand, as correlation()
  // does.
  const std::vector<std::size_t> order = stable_order(values);
  std::vector<double> out(values.size());
  double passed = 0;
  auto begin = order.begin();
  while (begin != order.end()) {
    // Values that compare equal (-0.0 and +0.0 included) are adjacent in the
    // total order, so the group ends at the first greater value.
    const double v = values[*begin];
    auto end = std::upper_bound(begin, order.end(), v,
                                [&](double a, std::size_t j) { return a < values[j]; });
    double group = 0;
    for (auto it = begin; it != end; ++it) group += weights[*it];
    const double rank = group * 0.5 + passed;
    for (auto it = begin; it != end; ++it) out[*it] = rank;
    passed += group;
    begin = end;
  }
  return out;
}

// Fills a symmetric d × d matrix, row by row, computing the upper triangle and mirroring it. Each
// pair of variables uses the rows where both have values, so different entries may rest on
// different samples.
EdaResult<std::vector<double>> correlation(std::span<const std::vector<double>> variables,
                                           OptValues weights, Method method) {
  const std::size_t d = variables.size();
  if (d == 0) return std::vector<double>{};
  const std::size_t n = variables[0].size();
  for (const auto& v : variables) GRALVEN_TRY(check(n, v, weights));
  // Starting from NaN means that a pair with no shared rows, or no positive weight, needs no
  // further handling.
  std::vector<double> matrix(d * d, std::numeric_limits<double>::quiet_NaN());
  std::vector<double> x, y, w;
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = i; j < d; ++j) {
      x.clear();
      y.clear();
      w.clear();
      const auto& vi = variables[i];
      const auto& vj = variables[j];
      for (std::size_t r = 0; r < n; ++r) {
        if (std::isnan(vi[r]) || std::isnan(vj[r])) continue;
        x.push_back(vi[r]);
        y.push_back(vj[r]);
        w.push_back(weight_at(weights, r));
      }
      // Ranking has to follow the filtering, since ranks must refer to the shared rows alone, and
      // so it is redone for every pair.
      if (method == Method::spearman) {
        x = ranks(x, w);
        y = ranks(y, w);
      }
      double total = 0;
      for (double wk : w) total += wk;
      if (x.empty() || !(total > 0)) continue;
      double sx = 0, sy = 0;
      for (std::size_t k = 0; k < x.size(); ++k) {
        sx += x[k] * w[k];
        sy += y[k] * w[k];
      }
      const double mx = sx / total, my = sy / total;
      double sxy = 0, sxx = 0, syy = 0;
      for (std::size_t k = 0; k < x.size(); ++k) {
        sxy += ((x[k] - mx) * w[k]) * (y[k] - my);
        sxx += ((x[k] - mx) * w[k]) * (x[k] - mx);
        syy += (w[k] * (y[k] - my)) * (y[k] - my);
      }
      double entry;
      if (method == Method::covariance) {
        entry = sxy / total;
      } else {
        // The total weight cancels between numerator and denominator, so it is left out. A
        // variable that equals its mean in all rows gives 0 / 0, hence NaN. Covariance has no
        // two-row minimum and is 0 for a single row.
        entry = x.size() < 2 ? std::numeric_limits<double>::quiet_NaN() : sxy / std::sqrt(sxx * syy);
      }
      matrix[i * d + j] = entry;
      matrix[j * d + i] = entry;
    }
  }
  return matrix;
}

// --- grade-tonnage curves -------------------------------------------------------------

EdaResult<std::optional<std::vector<double>>> tonnes(Values values, OptValues weights,
                                                     OptValues density, Values cutoffs) {
  // Resolves weights and density into one tonnage per sample: their product, whichever one is
  // given, or no list at all, which curves() reads as 1 each.
  GRALVEN_TRY(check(values.size(), values, weights));
  if (density) GRALVEN_TRY(check(values.size(), values, density));
  // Infinite cutoffs are allowed and simply pass all values or none. NaN would compare false with
  // every value and look like an empty tail.
  for (double c : cutoffs)
    if (std::isnan(c)) return std::unexpected(invalid("cutoffs must not be NaN"));
  std::optional<std::vector<double>> out;
  if (weights && density) {
    out.emplace(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) (*out)[i] = (*weights)[i] * (*density)[i];
  } else if (weights) {
    out.emplace(weights->begin(), weights->end());
  } else if (density) {
    out.emplace(density->begin(), density->end());
  }
  // A gate only: some value must carry positive tonnes, and products that
  // overflowed are refused as bad weights.
  GRALVEN_TRY(valid(values, out ? OptValues(*out) : std::nullopt));
  return out;
}

// For each cutoff, sums the tonnes and the value times tonnes of the samples at or above it; the
// grade is their ratio. At cutoff 1, values 0.5, 1 and 3 of 20 tonnes each give tonnage 40, metal
// 80 and grade 2. Inputs are not checked here, so callers must have matched their lengths.
GroupRows<Curve> curves(Values values, std::optional<std::span<const std::uint32_t>> codes,
                        OptValues tonnes, Values cutoffs) {
  using Sums = std::vector<std::pair<double, double>>;  // (tonnage, metal) per cutoff
  const std::size_t m = cutoffs.size();
  Sums all(m, {0.0, 0.0});
  std::map<std::uint32_t, Sums> by_code;
  auto add = [&](Sums& sums, double v, double t) {
    // Each cutoff is tested on its own, so they may come in any order and the output follows that
    // order.
    for (std::size_t c = 0; c < m; ++c) {
      if (v >= cutoffs[c]) {
        sums[c].first += t;
        sums[c].second += v * t;
      }
    }
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    const double t = tonnes ? (*tonnes)[i] : 1.0;
    Sums* group = nullptr;
    if (codes) {
      // Registering the code before the NaN test gives a group with only missing values its own
      // row, with zero tonnage and a NaN grade.
      auto [it, inserted] = by_code.try_emplace((*codes)[i]);
      // A newly inserted list is empty and must reach one entry per cutoff before add() indexes
      // it.
      if (inserted) it->second.assign(m, {0.0, 0.0});
      group = &it->second;
    }
    if (std::isnan(v)) continue;
    add(all, v, t);
    if (group) add(*group, v, t);
  }
  auto curve = [&](const Sums& sums) {
    Curve out(m);
    for (std::size_t c = 0; c < m; ++c) {
      const auto [tonnage, metal] = sums[c];
      out[c] = {cutoffs[c], tonnage,
                tonnage > 0 ? metal / tonnage : std::numeric_limits<double>::quiet_NaN(), metal};
    }
    return out;
  };
  GroupRows<Curve> rows;
  rows.reserve(by_code.size() + 1);
  for (const auto& [code, sums] : by_code) rows.emplace_back(code, curve(sums));
  rows.emplace_back(std::nullopt, curve(all));
  return rows;
}

// Without codes the only row is the one for all samples, so the last row is the whole answer.
EdaResult<Curve> grade_tonnage(Values values, OptValues weights, OptValues density, Values cutoffs) {
  GRALVEN_ASSIGN_OR_RETURN(auto t, tonnes(values, weights, density, cutoffs));
  GroupRows<Curve> rows = curves(values, std::nullopt, t ? OptValues(*t) : std::nullopt, cutoffs);
  return std::move(rows.back().second);
}

EdaResult<GroupRows<Curve>> grade_tonnage_by(Values values, std::span<const std::uint32_t> codes,
                                             OptValues weights, OptValues density,
                                             Values cutoffs) {
  // tonnes() never sees the codes, so their length has to be matched here before curves() indexes
  // them by sample.
  if (values.size() != codes.size())
    return std::unexpected(invalid(expected_count(codes.size(), values.size(), "values")));
  for (double v : values)
    if (std::isinf(v)) return std::unexpected(invalid("values must be finite or NaN"));
  GRALVEN_ASSIGN_OR_RETURN(auto t, tonnes(values, weights, density, cutoffs));
  return curves(values, codes, t ? OptValues(*t) : std::nullopt, cutoffs);
}

// --- swath profiles ----------------------------------------------------------------------

Profile profile(const Bins& bins, double width) {
  // Slice k covers k × width up to (k + 1) × width, and its centre is the midpoint: slice -1 of
  // width 10 lies at -5. A slice whose weights are all zero gets a NaN mean.
  Profile p;
  p.center.reserve(bins.size());
  p.mean.reserve(bins.size());
  p.n.reserve(bins.size());
  for (const auto& [k, sums] : bins) {
    p.center.push_back((static_cast<double>(k) + 0.5) * width);
    p.mean.push_back(sums.weighted_value / sums.weight);
    p.n.push_back(sums.count);
  }
  return p;
}

namespace {

// floor(x) as i64, saturating at the ends of the range; NaN gives 0.
std::int64_t bin_index(double x) {
  // Rounding down, not towards zero, keeps the slices on both sides of the origin equally wide:
  // -0.3 belongs to slice -1.
  const double f = std::floor(x);
  if (std::isnan(f)) return 0;
  // 2^63 is exact as a double while the largest int64 is not. Casting a value outside the range is
  // undefined, so both ends are tested first; -2^63 itself still fits, hence the strict comparison
  // there.
  constexpr double two63 = 9223372036854775808.0;
  if (f >= two63) return std::numeric_limits<std::int64_t>::max();
  if (f < -two63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

}  // namespace

// Projects each sample onto a direction and collects it in the slice that its distance from the
// origin falls into. With width 10, a projection of 25 lands in slice 2, centred at 25. Density
// affects tonnage and metal only; the slice mean uses the weights alone.
EdaResult<Profile> swath(std::span<const std::array<double, 3>> coords, Values values,
                         OptValues weights, double width, OptValues density,
                         SwathDirection direction) {
  const std::size_t n = coords.size();
  GRALVEN_TRY(check(n, values, weights));
  GRALVEN_TRY(check(n, values, density));
  // The negated test refuses a NaN width along with zero and negative ones.
  if (!(width > 0)) return std::unexpected(invalid("width must be positive"));
  double dx = 0, dy = 0, dz = 0;
  if (direction.kind == SwathDirection::Azimuth) {
    // A direction that is not a number would put every row in one slice.
    if (!std::isfinite(direction.azimuth)) return std::unexpected(invalid("azimuth must be finite"));
    // Azimuth 0 points along +y and 90 along +x, so sine goes to x and cosine to y. The vector is
    // horizontal, so z plays no part.
    const double a = direction.azimuth * 0.017453292519943295;
    dx = std::sin(a);
    dy = std::cos(a);
  } else {
    if (direction.axis > 2) return std::unexpected(invalid("axis must be x, y or z"));
    (direction.axis == 0 ? dx : direction.axis == 1 ? dy : dz) = 1;
  }
  struct Bin {
    BinSums sums;
    double tonnage = 0, metal = 0;
  };
  // Slices appear when a sample first falls into them, so gaps in the data give no entries, and
  // the map keeps them in ascending order.
  std::map<std::int64_t, Bin> bins;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    if (std::isnan(v)) continue;
    const double w = weight_at(weights, i);
    const auto& c = coords[i];
    const double s = (c[0] * dx + c[1] * dy) + c[2] * dz;
    Bin& b = bins[bin_index(s / width)];
    b.sums.weight += w;
    b.sums.weighted_value += v * w;
    b.sums.count += 1;
    const double t = w * weight_at(density, i);
    b.tonnage += t;
    b.metal += v * t;
  }
  Bins sums;
  sums.reserve(bins.size());
  for (const auto& [k, b] : bins) sums.emplace_back(k, b.sums);
  Profile p = profile(sums, width);
  p.tonnage.reserve(bins.size());
  p.metal.reserve(bins.size());
  // Walks the same map as the loop that built the sums, so tonnage and metal line up with the
  // centres and means from profile().
  for (const auto& [k, b] : bins) {
    p.tonnage.push_back(b.tonnage);
    p.metal.push_back(b.metal);
  }
  return p;
}

}  // namespace gralven::eda
