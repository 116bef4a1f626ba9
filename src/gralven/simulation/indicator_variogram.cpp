/*
 * Links the variograms of latent Gaussian fields to the semivariograms of facies indicators, and
 * inverts that link by search. A rule's regions bound each field by an interval; indicator_gammas
 * turns the field correlations at one lag into facies values through rectangles of
 * bivariate_normal, treating the fields as independent. fit_latent groups the measured values by
 * lag, adjusts one range factor at a time to lower the weighted squared misfit, and rebuilds the
 * variograms with the factors found.
 */
#include "gralven/simulation/indicator_variogram.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "gralven/transforms/normal.h"
#include "gralven/util/interrupt.h"

namespace gralven::simulation::pgs {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
using transforms::phi;

// One lag distance and the (facies, experimental value, weight) measured there.
struct Measure {
  std::size_t facies = 0;
  double value = 0.0;
  double weight = 0.0;
};
// Measures sharing one exact lag, so that the correlations and indicator_gammas are worked out
// once per lag, not once per facies.
struct Group {
  double lag = 0.0;
  std::vector<Measure> measures;
};

// A region with fewer bounds than fields leaves the rest unconstrained: such a field contributes a
// factor of 1 to the products in indicator_gammas.
std::pair<double, double> interval(const Region& r, std::size_t j) {
  return j < r.bounds.size() ? r.bounds[j] : std::pair{-kInf, kInf};
}

// The correlation of a variogram with every range multiplied by `factor` at
// lag h: the ranges enter the structures only through h / range.
double correlation(const variogram::Variogram& v, double factor, double h) {
  const double sill = v.total_sill();
  // With factor 2, lag 10 reads the covariance at 5, so the search never has to rebuild a
  // variogram.
  return v.cov(h / factor) / sill;
}

// Total order of doubles, as a signed integer key.
std::int64_t order_key(double x) {
  std::int64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Negative doubles have bits that grow with magnitude, so the low 63 are flipped to reverse
  // them; -0.0 becomes -1, just below +0.0 at 0.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

double bivariate_normal(double x, double y, double rho) {
  const double product = phi(x) * phi(y);
  // An infinite argument makes its phi 0 or 1 and the product exact, whereas the integrand below
  // would work with infinities.
  if (!std::isfinite(x) || !std::isfinite(y) || rho == 0.0) return product;
  // The lower clamp keeps 1 + sin(theta) above zero in the integrand.
  const double r = std::clamp(rho, -0.999999999999, 1.0);
  const double top = std::asin(r);
  const double h = top / 64.0;
  auto g = [&](double theta) {
    const double first = x * y / (1.0 + std::sin(theta));
    double second = 0.0;
    // At x == y this term is zero, and skipping it avoids dividing by a squared cosine that
    // vanishes as rho nears 1.
    if (x != y) {
      const double c = std::cos(theta);
      second = (x - y) * (x - y) / (2.0 * c * c);
    }
    return std::exp(-(first + second));
  };
  double sum = 0.0;
  // Simpson's rule in 64 steps from 0 to asin(rho); a negative rho makes h negative and lowers the
  // result. At x = y = 0 and rho = 0.5, g is 1, the weights sum to 192 and the result is 1/4 +
  // 1/12 = 1/3.
  for (int k = 0; k <= 64; ++k) {
    const double w = (k == 0 || k == 64) ? 1.0 : (k % 2 == 1 ? 4.0 : 2.0);
    sum += w * g(k * h);
  }
  return product + h * sum / 3.0 / 6.283185307179586;
}

std::vector<double> indicator_gammas(const TruncationRule& rule, std::span<const double> correlations,
                                     std::size_t n_facies) {
  const std::size_t m = correlations.size();
  std::vector<double> out(n_facies, 0.0);
  for (const Region& s : rule.regions) {
    const std::size_t f = s.facies;
    if (f >= n_facies) continue;
    double p = 1.0;
    for (std::size_t j = 0; j < m; ++j) {
      const auto [lo, hi] = interval(s, j);
      p *= phi(hi) - phi(lo);
    }
    out[f] += p;
    // The two ends of a lag may lie in different regions of one facies, so the joint probability
    // sums over ordered pairs, s with itself included. One field cut at 0 with rho 0.5 gives the
    // lower facies 1/2 - 1/3 = 1/6.
    for (const Region& t : rule.regions) {
      if (t.facies != f) continue;
      double joint = 1.0;
      for (std::size_t j = 0; j < m; ++j) {
        const auto [ls, hs] = interval(s, j);
        const auto [lt, ht] = interval(t, j);
        const double rho = correlations[j];
        const double rect = bivariate_normal(hs, ht, rho) - bivariate_normal(ls, ht, rho) -
                            bivariate_normal(hs, lt, rho) + bivariate_normal(ls, lt, rho);
        // Rounding can push a tiny rectangle below zero, and two such factors would multiply to a
        // false positive.
        joint *= rect > 0.0 ? rect : 0.0;
      }
      out[f] -= joint;
    }
  }
  return out;
}

SimResult<std::vector<variogram::Variogram>> fit_latent(
    const TruncationRule& rule, std::span<const variogram::Variogram> variograms,
    std::span<const std::optional<variogram::Experimental>> experimental) {
  if (variograms.empty() || variograms.size() < rule.fields())
    return std::unexpected(SimError::invalid_parameters("one variogram per latent field"));
  // correlation() divides by the sill, so it must be positive and finite.
  for (const auto& v : variograms)
    if (!(v.total_sill() > 0.0) || !std::isfinite(v.total_sill()))
      return std::unexpected(SimError::invalid_parameters("latent variograms need a positive total sill"));

  std::vector<Group> groups;
  for (std::size_t k = 0; k < experimental.size(); ++k) {
    if (!experimental[k]) continue;
    const auto& e = *experimental[k];
    const std::size_t n = std::min({e.lags.size(), e.gammas.size(), e.counts.size()});
    for (std::size_t i = 0; i < n; ++i) {
      // Dropping NaN lags also matters for the grouping, since NaN never equals itself.
      if (!std::isfinite(e.lags[i]) || !std::isfinite(e.gammas[i]) || e.counts[i] == 0) continue;
      const Measure m{k, e.gammas[i], static_cast<double>(e.counts[i])};
      auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.lag == e.lags[i]; });
      if (it == groups.end()) {
        groups.push_back(Group{e.lags[i], {m}});
      } else {
        it->measures.push_back(m);
      }
    }
  }
  if (groups.empty())
    return std::unexpected(SimError::insufficient_data("no experimental indicator semivariogram to fit"));

  const std::size_t fields = variograms.size();
  const std::size_t n_facies = experimental.size();
  // Logarithms of the range factors, 0 meaning unchanged. objective() reads them by reference, so
  // s[j] must be set before each call.
  std::vector<double> s(fields, 0.0);
  std::vector<double> rho(fields);
  auto objective = [&]() {
    double total = 0.0;
    for (const Group& g : groups) {
      for (std::size_t j = 0; j < fields; ++j) rho[j] = correlation(variograms[j], std::exp(s[j]), g.lag);
      const std::vector<double> gammas = indicator_gammas(rule, rho, n_facies);
      double term = 0.0;
      for (const Measure& m : g.measures) {
        const double d = gammas[m.facies] - m.value;
        term += m.weight * d * d;
      }
      total += term;
    }
    return total;
  };

  // Plus and minus ln 50, the limits of the log factor.
  constexpr double lo = -3.912023005428146;
  constexpr double hi = 3.912023005428146;
  constexpr double golden = 0.6180339887498949;
  // The best factor for one field shifts when another changes, hence the repeated passes.
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t j = 0; j < fields; ++j) {
      if (util::interrupt_requested()) return std::unexpected(SimError::invalid_parameters("interrupted"));
      double candidates[25];
      std::size_t best = 0;
      double best_value = 0.0;
      // Golden section assumes a single dip, so a coarse scan picks the bracket first: the points
      // lie about 0.326 apart, a ratio of about 1.39 between factors.
      for (std::size_t i = 0; i < 25; ++i) {
        candidates[i] = lo + static_cast<double>(i) * (hi - lo) / 24.0;
        s[j] = candidates[i];
        const double value = objective();
        if (i == 0 || order_key(value) < order_key(best_value)) {
          best = i;
          best_value = value;
        }
      }
      // The bracket spans the neighbours of the best point, cut off at the ends so the factor
      // stays within its limits.
      double a = candidates[best == 0 ? 0 : best - 1];
      double b = candidates[std::min<std::size_t>(best + 1, 24)];
      // Each step keeps 0.618 of the bracket, so 30 steps bring a width of 0.65 down to about
      // 3.5e-7.
      for (int it = 0; it < 30; ++it) {
        const double d = golden * (b - a);
        const double x1 = b - d;
        const double x2 = a + d;
        s[j] = x1;
        const double j1 = objective();
        s[j] = x2;
        const double j2 = objective();
        if (j1 < j2) {
          b = x2;
        } else {
          a = x1;
        }
      }
      s[j] = (a + b) / 2.0;
    }
  }

  std::vector<variogram::Variogram> out;
  out.reserve(fields);
  for (std::size_t j = 0; j < fields; ++j) {
    const double factor = std::exp(s[j]);
    std::vector<variogram::Structure> structures(variograms[j].structures().begin(),
                                                 variograms[j].structures().end());
    // Scaling every range by the factor matches the h / factor used in the search; nugget and
    // anisotropy stay as given.
    for (auto& st : structures) st.range *= factor;
    auto made = variogram::Variogram::make(variograms[j].nugget(), std::move(structures),
                                           variograms[j].anisotropy());
    if (!made) return std::unexpected(SimError::invalid_parameters(made.error().message()));
    out.push_back(std::move(*made));
  }
  return out;
}

}  // namespace gralven::simulation::pgs
