/*
 * Estimates, for panels with a known grade, how the grades of the smaller units inside them are
 * distributed. A model is built with one fixed panel coefficient or with one derived per panel
 * from its estimate variance. From a panel's grade, conditional produces a Hermite expansion in a
 * standard Gaussian U; recoveries and band means come from integrating it above thresholds with
 * tails, and the multi-panel methods repeat this per panel. Long loops poll for an interrupt and
 * end in an error, so partial results are not returned as complete.
 */
#include "gralven/transforms/uc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "gralven/transforms/hermite.h"
#include "gralven/transforms/localize.h"
#include "gralven/transforms/normal.h"
#include "gralven/util/interrupt.h"

namespace gralven::transforms::uc {

namespace json = util::json;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One plus 1e-12: a coefficient a rounding step above 1 passes.
constexpr double kUnit = 1.000000000001;
// s stays below 1 so that the conditional spread √(1 − s²) stays positive.
constexpr double kMaxS = 0.999999999;
// Lower bound for an s derived from a panel's variance, so that the coefficient handed to
// point.block stays above 0.
constexpr double kMinS = 1e-6;

TransformError bad(std::string message) {
  return TransformError::invalid_parameters(std::move(message));
}

// Σ_j c_j·t_j in order of j from −0.0.
double dot(std::span<const double> c, std::span<const double> t) {
  double s = -0.0;
  // An empty expansion meets the single entry of tails(0, y) and gives −0.0.
  for (std::size_t j = 0; j < c.size() && j < t.size(); ++j) s += c[j] * t[j];
  return s;
}

// The panel coefficient whose block variance Σ_{k≥1} φ_k²·r^{2k} is v.
double panel_coefficient(const HermiteAnamorphosis& point, double v) {
  const std::vector<double>& phi = point.coefficients;
  // With only a constant term, no coefficient changes the variance, so 1 serves.
  if (phi.size() < 2) return 1.0;
  const double total = point.variance();
  // The series is largest at r = 1, where it equals the total variance; a v at or above that has
  // no smaller solution.
  if (total <= 0.0 || v >= total) return 1.0;
  double lo = 0.0, hi = 1.0;
  // Bisection works because every term grows with m on [0, 1]. The interval starts at 1 and falls
  // below 1e-12 after 40 halvings; 200 is only a cap. With φ_1 = 2 as the sole term past the
  // constant, v = 1 leads to 4·r² = 1, so r = 0.5.
  for (int i = 0; i < 200 && !(hi - lo < 1e-12); ++i) {
    const double m = (hi + lo) * 0.5;
    const double m2 = m * m;
    double g = -0.0, power = 1.0;
    for (std::size_t k = 1; k < phi.size(); ++k) {
      power *= m2;
      g += phi[k] * phi[k] * power;
    }
    if (g < v)
      lo = m;
    else
      hi = m;
  }
  return (lo + hi) * 0.5;
}

}  // namespace

// Inverts the expansion at grade z: the grade is clamped to the anamorphosis range, its forward
// value serves as the starting point, and up to three Newton steps bring eval(y) closer to the
// grade.
double gaussian(const HermiteAnamorphosis& a, double z) {
  const double low = std::min(a.z_min, a.z_max), high = std::max(a.z_min, a.z_max);
  const double zc = z < low ? low : (z > high ? high : z);
  double y = a.forward(zc);
  for (int i = 0; i < 3; ++i) {
    const double d = anamorphosis::eval_deriv(a.coefficients, y);
    // A zero, negative or NaN slope would make the step undefined or send it the wrong way, so the
    // last y stands.
    if (!(d > 0.0)) break;
    y -= (anamorphosis::eval(a.coefficients, y) - zc) / d;
    // Clamping after every step keeps the next evaluation inside [y_min, y_max].
    y = y < a.y_min ? a.y_min : (y > a.y_max ? a.y_max : y);
  }
  return y;
}

// Entry k is the integral of H_k times the Gaussian density from y to +∞. Entry 0 is 1 − Φ(y), and
// for k ≥ 1 the integral has the closed form −g(y)·H_{k−1}(y)/√k. The dot product with expansion
// coefficients is then the integral of the whole expansion above y.
std::vector<double> tails(std::size_t n, double y) {
  std::vector<double> t(n + 1, 0.0);
  if (y == kInf) return t;
  t[0] = 1.0 - 0.5 * std::erfc(-y / 1.4142135623730951);
  // At −∞ the result is {1, 0, 0, …}: over the whole line every H_k with k ≥ 1 integrates to 0.
  if (n == 0 || !std::isfinite(y)) return t;
  const double g = hermite::density(y);
  // Where the density underflows the products vanish, even if a polynomial
  // overflowed.
  if (g == 0.0) return t;
  // Term k needs H_{k−1}, so degree n − 1 is enough; n = 0 has already returned and cannot wrap.
  const std::vector<double> h = hermite::polynomials(n - 1, y);
  for (std::size_t k = 1; k <= n; ++k) t[k] = -g * h[k - 1] / std::sqrt(static_cast<double>(k));
  return t;
}

// ---- construction ------------------------------------------------------------------------

TransformResult<UniformConditioning> UniformConditioning::make(HermiteAnamorphosis point,
                                                               double r_smu, double r_panel) {
  // The negated form also refuses NaN in either coefficient.
  if (!(r_smu <= kUnit && r_panel > 0.0 && r_smu >= r_panel))
    return std::unexpected(bad("require 0 < r_panel \u2264 r_smu \u2264 1"));
  UniformConditioning u;
  // Both block models are taken from point before it is moved into the result below.
  u.smu = point.block(r_smu);
  // With r_smu = 0.8 and r_panel = 0.6, s is 0.75. The panel model is built from r_smu·s rather
  // than r_panel, so it agrees with s even when the cap applies.
  u.s = std::min(r_panel / r_smu, kMaxS);
  u.panel = point.block(r_smu * u.s);
  u.r_smu = r_smu;
  u.point = std::move(point);
  return u;
}

TransformResult<UniformConditioning> UniformConditioning::per_panel(HermiteAnamorphosis point,
                                                                    double r_smu) {
  if (!(r_smu > 0.0 && r_smu <= kUnit)) return std::unexpected(bad("require 0 < r_smu \u2264 1"));
  UniformConditioning u;
  u.smu = point.block(r_smu);
  // Only a placeholder: with no panel model set, conditional works out s from each panel's
  // variance.
  u.s = 0.0;
  u.r_smu = r_smu;
  u.point = std::move(point);
  return u;
}

// Applies the constructors' conditions to a model filled in by other means; read_json relies on it
// before accepting a saved one.
TransformResult<void> UniformConditioning::check() const {
  GRALVEN_TRY(point.check());
  GRALVEN_TRY(smu.check());
  if (panel) {
    GRALVEN_TRY(panel->check());
    if (!(s > 0.0 && s <= kMaxS)) return std::unexpected(bad("require 0 < s < 1 with a panel"));
  } else {
    // In this mode conditional replaces s, so its range does not matter.
    if (!std::isfinite(s)) return std::unexpected(bad("s must be finite"));
  }
  // What both constructors require, whichever mode.
  if (!(r_smu > 0.0 && r_smu <= kUnit)) return std::unexpected(bad("require 0 < r_smu \u2264 1"));
  return {};
}

// ---- the conditional expansion --------------------------------------------------------------

TransformResult<ConditionalExpansion> UniformConditioning::conditional(
    const PanelEstimate& p) const {
  if (!std::isfinite(p.grade)) return std::unexpected(bad("panel grades must be finite"));
  double sv = s;
  // Holds the panel model built for this one call; pa may point into it, so it has to live as long
  // as pa is used.
  std::optional<HermiteAnamorphosis> own;
  const HermiteAnamorphosis* pa = nullptr;
  if (panel) {
    // A variance given alongside a fixed panel coefficient would have no effect, so it is refused
    // instead of silently ignored.
    if (p.variance)
      return std::unexpected(bad("r_panel is fixed; estimate variances apply without it"));
    pa = &*panel;
  } else {
    if (!p.variance)
      return std::unexpected(bad("without r_panel, every panel needs its estimate variance"));
    const double v = *p.variance;
    if (!(v > 0.0 && std::isfinite(v)))
      return std::unexpected(bad("estimate variances must be positive"));
    // Dividing by r_smu turns the panel's coefficient into the one between unit and panel: 0.6
    // with r_smu = 0.8 gives 0.75.
    sv = std::min(std::max(panel_coefficient(point, v) / r_smu, kMinS), kMaxS);
    own = point.block(r_smu * sv);
    pa = &*own;
  }
  // Given the panel's Gaussian value yv, the unit's is s·yv + √(1 − s²)·U. With s = 0.8 and yv =
  // 1.5 the mean is 1.2 and the spread 0.6.
  const double yv = gaussian(*pa, p.grade);
  const double mean = sv * yv;
  const double spread = std::sqrt(1.0 - sv * sv);

  // Row k of C: H_k(mean + spread·U) in the basis H_0(U) … H_{n−1}(U).
  const std::size_t n = smu.coefficients.size();
  std::vector<double> c(n, -0.0);
  if (n == 0) return ConditionalExpansion{std::move(c), mean, spread};
  // Only rows k − 1, k and k + 1 of C are held, plus x as scratch, so memory grows with n although
  // the work grows with n².
  std::vector<double> prev(n, 0.0), cur(n, 0.0), next(n, 0.0), x(n, 0.0);
  cur[0] = 1.0;
  // Adds coefficient k times row k to the result as soon as the row is known, which is why earlier
  // rows can be dropped.
  const auto add = [&](const std::vector<double>& row, double weight) {
    for (std::size_t j = 0; j < n; ++j) c[j] += weight * row[j];
  };
  add(cur, smu.coefficients[0]);
  if (n > 1) {
    prev.swap(cur);  // prev = C_0
    std::fill(cur.begin(), cur.end(), 0.0);
    // In this sign convention H_1(y) = −y, so H_1(mean + spread·U) = −mean·H_0(U) + spread·H_1(U).
    cur[0] = -mean;
    cur[1] = spread;
    add(cur, smu.coefficients[1]);
  }
  for (std::size_t k = 1; k + 1 < n; ++k) {
    // Each step costs a pass over n terms: a saved expansion of the largest
    // degree takes long enough to need stopping.
    if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
    // X = U·C_k with U·H_j = −√(j+1)·H_{j+1} − √j·H_{j−1}.
    std::fill(x.begin(), x.end(), 0.0);
    // Row k has no terms above degree k, and k + 1 < n, so the upper bound test below guards the
    // index without losing a term.
    for (std::size_t j = 0; j < n; ++j) {
      const double ck = cur[j];
      if (ck == 0.0) continue;  // NaN counts as non-zero
      if (j + 1 < n) x[j + 1] -= std::sqrt(static_cast<double>(j + 1)) * ck;
      if (j >= 1) x[j - 1] -= std::sqrt(static_cast<double>(j)) * ck;
    }
    const double rk = std::sqrt(static_cast<double>(k));
    const double rk1 = std::sqrt(static_cast<double>(k + 1));
    // The recurrence H_{k+1}(y) = (−y·H_k(y) − √k·H_{k−1}(y)) / √(k+1) with y = mean + spread·U;
    // the part multiplied by U is the x just computed.
    for (std::size_t j = 0; j < n; ++j)
      next[j] = ((-mean) * cur[j] - spread * x[j] - rk * prev[j]) / rk1;
    // The two swaps rotate the rows without copying. Afterwards next holds the oldest row, which
    // the following step overwrites in full.
    prev.swap(cur);
    cur.swap(next);
    add(cur, smu.coefficients[k + 1]);
  }
  return ConditionalExpansion{std::move(c), mean, spread};
}

// Cuts the distribution of U into n equally likely bands, lowest first, and returns the mean grade
// of each as n times the difference of two tail integrals. For n = 4 the cuts lie at the probits
// of 0.25, 0.5 and 0.75.
TransformResult<std::vector<double>> UniformConditioning::band_means(const PanelEstimate& p,
                                                                     std::size_t n) const {
  GRALVEN_ASSIGN_OR_RETURN(const ConditionalExpansion e, conditional(p));
  std::vector<double> out(n);
  if (n == 0) return out;
  const std::size_t degree = e.coefficients.empty() ? 0 : e.coefficients.size() - 1;
  const double nf = static_cast<double>(n);
  // The tail from −∞ is the full integral, coefficient 0. The differences telescope, so the n band
  // means average to that value up to rounding.
  double upper = dot(e.coefficients, tails(degree, -kInf));
  for (std::size_t i = 0; i < n; ++i) {
    // Each band sums the whole expansion: many bands of a high degree run long.
    if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
    // The last edge is +∞ outright, where all tails are 0, so the top band takes everything that
    // remains.
    const double edge = i + 1 == n ? kInf : probit(static_cast<double>(i + 1) / nf);
    const double lower = dot(e.coefficients, tails(degree, edge));
    out[i] = nf * (upper - lower);
    // The tail above this band's upper edge is the starting tail of the next, so each edge is
    // integrated once.
    upper = lower;
  }
  return out;
}

namespace {

// The Gaussian cutoffs of the SMU grades: the same for every panel.
std::vector<double> gaussian_cutoffs(const HermiteAnamorphosis& smu,
                                     std::span<const double> cutoffs) {
  std::vector<double> out;
  out.reserve(cutoffs.size());
  // Cutoffs at or outside the unit grade range become infinite, which makes the tonnage exactly 1
  // or 0 for every panel.
  for (const double zc : cutoffs)
    out.push_back(zc <= smu.z_min ? -kInf : (zc >= smu.z_max ? kInf : gaussian(smu, zc)));
  return out;
}

// Evaluates one panel at each cutoff, with the Gaussian cutoffs already worked out and in the same
// order. The result can be shorter than cutoffs after an interrupt, so callers must test for one
// before using it.
std::vector<Recovery> recoveries_at(const ConditionalExpansion& e, std::span<const double> cutoffs,
                                    std::span<const double> gaussian) {
  const std::size_t degree = e.coefficients.empty() ? 0 : e.coefficients.size() - 1;
  std::vector<Recovery> out;
  out.reserve(cutoffs.size());
  for (std::size_t c = 0; c < cutoffs.size(); ++c) {
    // Cut short once stopping is asked for; the caller reports it.
    if (util::interrupt_requested()) break;
    const double zc = cutoffs[c];
    // The unit exceeds the cutoff when mean + spread·U does, so the threshold moves to U: with
    // mean 1.2, spread 0.6 and a Gaussian cutoff of 1.5 it is 0.5.
    const std::vector<double> t = tails(degree, (gaussian[c] - e.mean) / e.spread);
    const double tonnage = t[0];
    const double metal = dot(e.coefficients, t);
    const double mean_grade = tonnage > 1e-12 ? metal / tonnage : kNaN;
    out.push_back(Recovery{zc, tonnage, metal, mean_grade, metal - zc * tonnage});
  }
  return out;
}

}  // namespace

TransformResult<std::vector<Recovery>> UniformConditioning::recoveries(
    const PanelEstimate& p, std::span<const double> cutoffs) const {
  GRALVEN_ASSIGN_OR_RETURN(const ConditionalExpansion e, conditional(p));
  std::vector<Recovery> out = recoveries_at(e, cutoffs, gaussian_cutoffs(smu, cutoffs));
  // Tested after the call, because an interrupted list would otherwise pass as a full one.
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  return out;
}

// ---- all panels --------------------------------------------------------------------------------

TransformResult<std::vector<std::optional<std::vector<Recovery>>>>
UniformConditioning::grade_tonnage(std::span<const std::optional<double>> grades,
                                   std::optional<std::span<const std::optional<double>>> variances,
                                   std::span<const double> cutoffs) const {
  using Panel = std::optional<std::vector<Recovery>>;
  if (variances && variances->size() != grades.size())
    return std::unexpected(bad("panel columns need one value per panel"));
  // These depend on the unit model and the cutoffs alone, so one set serves all panels.
  const std::vector<double> gaussian = gaussian_cutoffs(smu, cutoffs);
  return collect<Panel>(
      grades.size(),
      [&](std::size_t i) -> TransformResult<Panel> {
        if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
        // A panel without a grade keeps its place with an empty entry, and its variance is not
        // looked at.
        if (!grades[i]) return Panel();
        std::optional<double> v;
        if (variances) {
          v = (*variances)[i];
          if (!v) return std::unexpected(bad("an estimated panel has no estimate variance"));
        }
        GRALVEN_ASSIGN_OR_RETURN(const ConditionalExpansion e,
                                 conditional(PanelEstimate{*grades[i], v}));
        Panel out(recoveries_at(e, cutoffs, gaussian));
        // Full lists matter here: total_recoveries indexes every cutoff of each panel it gets.
        if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
        return out;
      },
      64);
}

TransformResult<std::vector<Recovery>> UniformConditioning::total_recoveries(
    std::span<const std::optional<double>> grades,
    std::optional<std::span<const std::optional<double>>> variances,
    std::span<const double> cutoffs, std::span<const double> weights) const {
  if (weights.size() != grades.size())
    return std::unexpected(bad("panel columns need one value per panel"));
  GRALVEN_ASSIGN_OR_RETURN(const auto panels, grade_tonnage(grades, variances, cutoffs));
  const std::size_t k = cutoffs.size();
  std::vector<double> tonnage(k, 0.0), metal(k, 0.0), benefit(k, 0.0);
  for (std::size_t p = 0; p < panels.size(); ++p) {
    // An unestimated panel adds nothing, and its weight is not spread over the others.
    if (!panels[p]) continue;
    const double w = weights[p];
    for (std::size_t c = 0; c < k; ++c) {
      // Weights are applied as given, without normalising: tonnages 0.4 and 0.8 at weight 0.5 each
      // add up to 0.6.
      tonnage[c] += w * (*panels[p])[c].tonnage;
      metal[c] += w * (*panels[p])[c].metal;
      benefit[c] += w * (*panels[p])[c].benefit;
    }
  }
  std::vector<Recovery> out;
  out.reserve(k);
  // The grade is the ratio of the sums, not a mean of panel grades. With those tonnages and metals
  // 0.8 and 3.2, it is 2.0 / 0.6, about 3.33, where the panel grades 2 and 4 would average 3.
  for (std::size_t c = 0; c < k; ++c)
    out.push_back(Recovery{cutoffs[c], tonnage[c], metal[c], metal[c] / tonnage[c], benefit[c]});
  return out;
}

TransformResult<std::vector<std::optional<double>>> UniformConditioning::localize(
    const core::BlockModel& panels, std::span<const std::optional<double>> grades,
    std::optional<std::span<const std::optional<double>>> variances, const core::BlockModel& smus,
    std::span<const std::optional<double>> ranking) const {
  // The callback below indexes both columns by panel number, so their lengths are settled first.
  if (grades.size() != panels.rows() || (variances && variances->size() != grades.size()))
    return std::unexpected(bad("panel columns need one value per panel"));
  // Supplies the m band means of panel p on request, or an empty result when the panel has no
  // grade.
  auto bands = [&](std::uint64_t p, std::size_t m) -> TransformResult<localize::Bands> {
    if (!grades[p]) return localize::Bands();
    std::optional<double> v;
    if (variances) {
      v = (*variances)[p];
      if (!v) return std::unexpected(bad("an estimated panel has no estimate variance"));
    }
    GRALVEN_ASSIGN_OR_RETURN(std::vector<double> b, band_means(PanelEstimate{*grades[p], v}, m));
    return localize::Bands(std::move(b));
  };
  return localize::localize(panels, smus, ranking, bands);
}

// ---- JSON ----------------------------------------------------------------------------------

void write_json(json::Writer& w, const UniformConditioning& u) {
  w.begin_object().key("point");
  write_json(w, u.point);
  w.key("smu");
  write_json(w, u.smu);
  w.key("panel");
  // A null here marks a model whose panels each bring their own variance.
  if (u.panel)
    write_json(w, *u.panel);
  else
    w.null();
  w.field("s", u.s).field("r_smu", u.r_smu).end_object();
}

json::Expected<void> read_json(const json::Value& v, UniformConditioning& u) {
  // Parsing fills a local object, so u is left untouched unless both the fields and the check
  // pass.
  UniformConditioning read;
  auto r = json::record(v, "UniformConditioning")
               .required("point", read.point)
               .required("smu", read.smu)
               .optional("panel", read.panel)
               .required("s", read.s)
               .required("r_smu", read.r_smu)
               .read();
  if (!r) return r;
  if (auto ok = read.check(); !ok) return std::unexpected(json::custom(ok.error().detail(), v));
  u = std::move(read);
  return {};
}

}  // namespace gralven::transforms::uc
