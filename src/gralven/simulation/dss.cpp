/*
 * Sets up and runs direct sequential simulation, alone or with a collocated secondary. `Dss::make`
 * builds one record per domain whose values vary: a rescaled variogram, the fitted transform, a
 * lookup table and the mean. `simulate` and `cosimulate` both end in `realization`, which checks
 * the inputs, wraps those records in a `DssSpace` and hands it to `sequential`. The space turns a
 * kriged mean and variance into a drawn value through the lookup and counts the targets it could
 * not reach. `secondary` must come before `cosimulate`, which takes its result to standardize the
 * node values.
 */
#include "gralven/simulation/dss.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "gralven/transforms/support.h"
#include "gralven/util/text.h"

namespace gralven::simulation {
namespace {

constexpr std::size_t kGrid = 3201;  // back-transform grid over the scores −16 … 16

// Columns and rows both step by 0.05: column 0 is −4, column 80 is 0 and column 160 is 4, while
// row 0 is 0 and row 40 is 2. `drawn` and `hit` turn table positions back into Gaussian parameters
// with these same two functions, so they must stay in step with `Lookup::make`.
double column_mean(std::size_t i) { return static_cast<double>(i) * 8.0 / 160.0 - 4.0; }
double row_sd(std::size_t r) { return static_cast<double>(r) * 2.0 / 40.0; }

// The sampling space of one DSS realization: values are kriged and drawn in
// data units.
class DssSpace final : public Space {
 public:
  // Keeps references to the domains and the fallback variogram and a view of the standardized
  // secondary, so all three must outlive the space.
  DssSpace(const std::vector<std::optional<DssDomain>>& domains, const Variogram& fallback,
           std::optional<std::pair<std::span<const double>, double>> secondary)
      : domains_(domains), fallback_(fallback), secondary_(secondary) {}

  // Without a secondary the kriged moments go straight to `drawn`. With one, they are first
  // updated in standardized units. For example, with t = 0.5 and rho = 0.8, u = 0.68, lambda ≈
  // 0.588 and w ≈ 0.529, so the variance fraction falls from 0.5 to g ≈ 0.265 and the mean becomes
  // 0.529·q + 0.588·a.
  Drawn draw(std::size_t node, std::optional<std::uint32_t> domain, double mean, double variance,
             double, double z) const override {
    const DssDomain& d = record(domain);
    if (!secondary_) return same(drawn(d, mean, variance, z));
    const double rho = secondary_->second;
    const double a = secondary_->first[node];
    const double c0 = d.variogram.total_sill();
    const double t = variance / c0;
    const double u = 1.0 - (1.0 - t) * rho * rho;
    double q = (mean - d.mean) / std::sqrt(c0);
    double g = 0.0;
    // u reaches 0 when the kriging variance is 0 and rho is ±1. The division is then skipped: the
    // kriged mean stands and the variance is 0.
    if (u > 0.0) {
      const double lambda = rho * t / u;
      const double w = 1.0 - rho * lambda;
      g = std::max(w * t, 0.0);
      q = q * w + lambda * a;
    }
    return same(drawn(d, d.mean + std::sqrt(c0) * q, c0 * g, z));
  }

  // Uses no kriged moments. Without a secondary, z is back-transformed directly, which needs no
  // lookup. With one, the target is the same as `draw` reaches for t = 1 and q = 0: standardized
  // mean rho·a and variance 1 − rho².
  Drawn marginal(std::size_t node, std::optional<std::uint32_t> domain, double,
                 double z) const override {
    const DssDomain& d = record(domain);
    if (!secondary_) return same(d.transform.table.back(z));
    const double rho = secondary_->second;
    const double a = secondary_->first[node];
    const double c0 = d.variogram.total_sill();
    return same(drawn(d, d.mean + std::sqrt(c0) * rho * a, c0 * std::max(1.0 - rho * rho, 0.0), z));
  }

  // A domain without a record gets the unscaled variogram and mean 0 instead of a dereference of
  // an empty optional. The returned pointers refer to the simulator's own storage or to the
  // caller's variogram.
  Model model(std::optional<std::uint32_t> domain) const override {
    const std::size_t code = domain.value_or(0);
    if (code < domains_.size() && domains_[code])
      return {&domains_[code]->variogram, domains_[code]->mean};
    return {&fallback_, 0.0};
  }

  std::uint64_t clamped() const { return clamped_.load(std::memory_order_relaxed); }

 private:
  static Drawn same(double v) { return {v, v}; }

  const DssDomain& record(std::optional<std::uint32_t> domain) const {
    return *domains_[domain.value_or(0)];  // every node's domain was checked to have one
  }

  // The counter is mutable because the draws are const. Relaxed order is enough for a tally that
  // no other data depends on. `drawn` calls this at most once per draw.
  void count() const { clamped_.fetch_add(1, std::memory_order_relaxed); }

  // The back-transform of μ + s·z, with (μ, s) chosen through the lookup so
  // that the back-transformed mean and variance are (target_mean, target_var).
  double drawn(const DssDomain& d, double target_mean, double target_var, double z) const {
    // Climbs the rows from spread 0 upwards, at each one taking the Gaussian mean that gives
    // `target_mean`, until the variance there reaches `target_var`. (mu, v, s) always describe the
    // last row accepted.
    const Lookup& lookup = d.lookup;
    double mu = 0.0, s = 0.0;
    const auto first = lookup.hit(0, target_mean);
    if (!first) {
      // The mean lies outside what the table reaches even with no spread, so mu goes to the nearer
      // end. s stays 0, so z has no influence on the value.
      mu = target_mean < lookup.means[0] ? -4.0 : 4.0;
      count();
    } else {
      mu = first->first;
      double v = first->second;
      for (std::size_t r = 1; r < Lookup::kRows; ++r) {
        const auto h = lookup.hit(r, target_mean);
        // A wider Gaussian can cover a narrower range of means, so a later row may miss a mean
        // that row 0 reached. The last accepted row is kept, with a smaller variance than asked
        // for.
        if (!h) {
          count();
          break;
        }
        const auto [mu_r, v_r] = *h;
        const double s_r = row_sd(r);
        if (v_r < target_var || std::isnan(mu_r) || std::isnan(v_r)) {
          mu = mu_r;
          v = v_r;
          s = s_r;
          // Even the widest row falls short of the target variance, so its spread of 2 is used and
          // the draw is counted.
          if (r == Lookup::kRows - 1) {
            s = 2.0;
            count();
          }
          continue;
        }
        // Interpolates between the two bracketing rows in standard deviation, not variance: v = 1,
        // v_r = 4 and a target of 2.25 give t = (1.5 − 1) / (2 − 1) = 0.5, so s falls midway
        // between the rows. A target of 0 is already met by row 0, so it skips this and keeps s =
        // 0.
        if (!(target_var <= v)) {
          double t = (std::sqrt(target_var) - std::sqrt(v)) / (std::sqrt(v_r) - std::sqrt(v));
          t = std::clamp(t, 0.0, 1.0);
          mu = mu + t * (mu_r - mu);
          s = s + t * (s_r - s);
        }
        break;
      }
    }
    return d.transform.table.back(mu + s * z);
  }

  const std::vector<std::optional<DssDomain>>& domains_;
  const Variogram& fallback_;
  std::optional<std::pair<std::span<const double>, double>> secondary_;
  mutable std::atomic<std::uint64_t> clamped_{0};
};

}  // namespace

// Integrates the back-transform numerically against a Gaussian for every (row, column) pair. The
// transform is tabulated once and the weights once per row, so the inner loop only sums products.
Lookup Lookup::make(const transforms::NormalScoreTable& table) {
  std::vector<double> b(kGrid);
  for (std::size_t k = 0; k < kGrid; ++k) b[k] = table.back(static_cast<double>(k) * 0.01 - 16.0);
  Lookup out;
  out.means.assign(kRows * kColumns, 0.0);
  out.variances.assign(kRows * kColumns, 0.0);
  for (std::size_t r = 0; r < kRows; ++r) {
    const double s = row_sd(r);
    // h is the half-width of the window in grid steps, 8 standard deviations: 1600 for s = 2. In
    // row 0, h is 0 and the single weight is 0/0; that row takes its value straight from the grid
    // and never reads it.
    const auto h = static_cast<std::int64_t>(std::ceil(s * 8.0 / 0.01));
    std::vector<double> omega(static_cast<std::size_t>(2 * h + 1));
    for (std::int64_t j = -h; j <= h; ++j) {
      const double x = static_cast<double>(j) * 0.01 / s;
      omega[static_cast<std::size_t>(j + h)] = std::exp(-0.5 * (x * x));
    }
    for (std::size_t i = 0; i < kColumns; ++i) {
      const double mu = column_mean(i);
      // Column means are multiples of 0.05 and so fall on grid nodes: −4 gives k0 = 1200 and 4
      // gives 2000. Rounding absorbs the floating-point error of the division.
      const auto k0 = static_cast<std::int64_t>(std::round((mu + 16.0) / 0.01));
      const double g = b[static_cast<std::size_t>(k0)];
      const std::size_t cell = r * kColumns + i;
      if (r == 0) {
        out.means[cell] = g;
        out.variances[cell] = 0.0;
        continue;
      }
      // The window can run off the grid: k0 = 2000 with h = 1600 would end at 3600, past the last
      // index 3200. Dividing by the sum of the weights actually used renormalizes the clipped
      // window.
      const std::int64_t lo = std::max<std::int64_t>(k0 - h, 0);
      const std::int64_t hi = std::min<std::int64_t>(k0 + h, static_cast<std::int64_t>(kGrid) - 1);
      double w_sum = 0.0, s1 = 0.0, s2 = 0.0;
      for (std::int64_t k = lo; k <= hi; ++k) {
        const double w = omega[static_cast<std::size_t>(k - k0 + h)];
        // Summing deviations from the central value g, not raw values, limits cancellation in the
        // variance when the values are large compared with their spread. The max below removes a
        // slightly negative remainder.
        const double dev = b[static_cast<std::size_t>(k)] - g;
        w_sum += w;
        s1 += w * dev;
        s2 += w * dev * dev;
      }
      out.means[cell] = g + s1 / w_sum;
      out.variances[cell] = std::max(s2 / w_sum - (s1 / w_sum) * (s1 / w_sum), 0.0);
    }
  }
  return out;
}

// The binary search relies on the means not decreasing along a row. Both ends of the row count as
// hits.
std::optional<std::pair<double, double>> Lookup::hit(std::size_t row, double x) const {
  const double* m = means.data() + row * kColumns;
  const double* v = variances.data() + row * kColumns;
  if (std::isnan(x) || x < m[0] || x > m[kColumns - 1]) return std::nullopt;
  const std::size_t e = static_cast<std::size_t>(std::lower_bound(m, m + kColumns, x) - m);
  // x equal to the first mean gives e = 0, and the clamp moves it to the first segment so that f −
  // 1 stays valid. If that segment is flat, t stays 0 and the lower column is returned.
  const std::size_t f = std::clamp<std::size_t>(e, 1, kColumns - 1);
  double t = 0.0;
  if (m[f] - m[f - 1] > 0.0) t = std::clamp((x - m[f - 1]) / (m[f] - m[f - 1]), 0.0, 1.0);
  const double g0 = column_mean(f - 1), g1 = column_mean(f);
  return std::make_pair(g0 + t * (g1 - g0), v[f - 1] + t * (v[f] - v[f - 1]));
}

SimResult<Dss> Dss::make(std::span<const Point> coords, std::span<const double> values,
                         std::optional<std::span<const double>> weights,
                         std::optional<std::span<const std::uint32_t>> holes,
                         std::optional<std::span<const std::uint32_t>> domains,
                         const Variogram& variogram) {
  // The sill divides the domain variances below and the stationarity check guards its use as a
  // total variance. The negated comparison style also turns away NaN.
  const double c0 = variogram.total_sill();
  if (!(std::isfinite(c0) && c0 > 0.0) || !variogram.is_stationary())
    return std::unexpected(SimError::invalid_parameters("the variogram needs a finite positive sill"));
  for (double v : values)
    if (!std::isfinite(v))
      return std::unexpected(SimError::invalid_parameters(
          "data value " + util::message_number(v) + " is not finite"));
  GRALVEN_ASSIGN_OR_RETURN(Transforms fitted,
                           Transforms::fit(values, weights, domains, std::nullopt, 0));
  Dss out;
  out.domains_.resize(fitted.transforms.size());
  for (std::size_t d = 0; d < fitted.transforms.size(); ++d) {
    if (!fitted.transforms[d]) continue;
    std::vector<double> v, w;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Without domain codes, every datum belongs to domain 0.
      if ((domains ? (*domains)[i] : 0u) != d) continue;
      v.push_back(values[i]);
      if (weights) w.push_back((*weights)[i]);
    }
    std::optional<std::span<const double>> wv;
    if (weights) wv = std::span<const double>(w);
    auto moments = transforms::support::weighted_mean_variance(v, wv);
    if (!moments) return std::unexpected(SimError::from(moments.error()));
    // A domain whose values do not vary keeps an empty slot, so the index still equals the domain
    // code. `realization` refuses nodes that fall in such a domain.
    if (!(moments->variance > 0.0)) continue;
    // Scaling nugget and sills by one factor makes the total sill equal the domain's variance
    // while the shape is kept: nugget 0.5 and sill 1.5 with a variance of 8 give f = 4, hence 2
    // and 6.
    const double f = moments->variance / c0;
    std::vector<variogram::Structure> structures(variogram.structures().begin(),
                                                 variogram.structures().end());
    for (auto& s : structures) s.sill *= f;
    auto scaled = Variogram::make(variogram.nugget() * f, std::move(structures),
                                  variogram.anisotropy());
    if (!scaled) return std::unexpected(SimError::invalid_parameters(scaled.error().message()));
    const Transform& t = *fitted.transforms[d];
    out.domains_[d] = DssDomain{*std::move(scaled), t, Lookup::make(t.table), moments->mean};
  }
  out.coords_ = coords;
  out.values_ = values;
  out.weights_ = weights;
  out.holes_ = holes;
  out.codes_ = domains;
  // Only the address is kept, so the variogram must outlive the simulator just as the data must.
  out.variogram_ = &variogram;
  return out;
}

SimResult<DssSecondary> Dss::secondary(std::span<const double> values,
                                       std::optional<double> correlation) const {
  if (values.size() != values_.size())
    return std::unexpected(SimError::invalid_parameters("one secondary value per datum"));
  for (double v : values)
    if (!std::isfinite(v))
      return std::unexpected(
          SimError::invalid_parameters("the secondary must be finite at every datum"));
  auto moments = transforms::support::weighted_mean_variance(values, weights_);
  if (!moments) return std::unexpected(SimError::from(moments.error()));
  // A positive variance here is what lets `cosimulate` divide by the standard deviation.
  if (!(moments->variance > 0.0))
    return std::unexpected(SimError::insufficient_data("the secondary does not vary at the data"));
  double rho = 0.0;
  if (correlation) {
    rho = *correlation;
  } else {
    // The primary is standardized with its own domain's mean and sill, so differences in level
    // between domains do not enter the correlation. Data of domains without a record are left out.
    std::vector<double> x, y, w;
    for (std::size_t i = 0; i < values_.size(); ++i) {
      const std::size_t code = codes_ ? (*codes_)[i] : 0;
      if (code >= domains_.size() || !domains_[code]) continue;
      const DssDomain& d = *domains_[code];
      x.push_back((values_[i] - d.mean) / std::sqrt(d.variogram.total_sill()));
      y.push_back(values[i]);
      w.push_back(weights_ ? (*weights_)[i] : 1.0);
    }
    rho = pearson(x, y, std::span<const double>(w));
  }
  // Written as a negation so that a NaN correlation is rejected too.
  if (!(std::abs(rho) <= 1.0))
    return std::unexpected(SimError::invalid_parameters(
        "correlation " + util::message_number(rho) + " outside [-1, 1]"));
  return DssSecondary{moments->mean, std::sqrt(moments->variance), rho};
}

SimResult<DssRun> Dss::realization(
    std::optional<std::span<const std::uint32_t>> node_domains, std::span<const Point> targets,
    const SgsParams& params, const AnisotropyField* local,
    std::optional<std::pair<std::span<const double>, double>> standardized) const {
  if (node_domains.has_value() != codes_.has_value())
    return std::unexpected(
        SimError::invalid_parameters("domains at both the data and the nodes, or neither"));
  std::optional<DomainCodes> codes;
  if (codes_) codes = DomainCodes{*codes_, *node_domains};
  GRALVEN_ASSIGN_OR_RETURN(
      Holes ids, inputs(coords_, values_, holes_, codes, std::nullopt, targets.size(), params, local));
  // `DssSpace::record` dereferences its entry unchecked, so each node's domain is verified before
  // the space is built. Without domains only record 0 is needed, and none when there are no
  // targets.
  auto has_record = [&](std::size_t d) { return d < domains_.size() && domains_[d].has_value(); };
  if (node_domains) {
    for (std::uint32_t d : *node_domains)
      if (!has_record(d))
        return std::unexpected(SimError::insufficient_data(
            "the values of domain " + std::to_string(d) + " do not vary"));
  } else if (!targets.empty() && !has_record(0)) {
    return std::unexpected(SimError::insufficient_data("the values of domain 0 do not vary"));
  }
  const DssSpace space(domains_, *variogram_, standardized);
  // The space already returns data units, so no back-transform follows the simulation.
  const auto identity = [](std::optional<std::uint32_t>, double value, double) { return value; };
  const SequentialData data{coords_, values_, ids, codes_, values_, std::nullopt};
  const SequentialTargets nodes{targets, node_domains, std::nullopt};
  auto values = sequential(space, identity, data, nodes, params.searches, *variogram_, local,
                           params.seed);
  if (!values) return std::unexpected(std::move(values).error());
  return DssRun{*std::move(values), space.clamped()};
}

SimResult<DssRun> Dss::simulate(std::optional<std::span<const std::uint32_t>> node_domains,
                                std::span<const Point> targets, const SgsParams& params,
                                const AnisotropyField* local) const {
  return realization(node_domains, targets, params, local, std::nullopt);
}

SimResult<DssRun> Dss::cosimulate(std::optional<std::span<const std::uint32_t>> node_domains,
                                  std::span<const Point> targets, const SgsParams& params,
                                  const AnisotropyField* local, const DssSecondary& secondary,
                                  std::span<const double> secondary_values) const {
  if (secondary_values.size() != targets.size())
    return std::unexpected(SimError::invalid_parameters("one secondary value per node"));
  for (double v : secondary_values)
    if (!std::isfinite(v))
      return std::unexpected(
          SimError::invalid_parameters("the secondary must be finite at every node"));
  // A zero correlation takes the path of `simulate`, so both give the same result for the same
  // parameters.
  if (secondary.correlation == 0.0) return realization(node_domains, targets, params, local, std::nullopt);
  // Nodes are standardized with the moments found at the data, not their own: mean 10 and sd 4
  // turn 16 into 1.5. `realization` only views this vector, which lives until the call returns.
  std::vector<double> a(secondary_values.size());
  for (std::size_t k = 0; k < a.size(); ++k)
    a[k] = (secondary_values[k] - secondary.mean) / secondary.sd;
  return realization(node_domains, targets, params, local,
                     std::make_pair(std::span<const double>(a), secondary.correlation));
}

}  // namespace gralven::simulation
