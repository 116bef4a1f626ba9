/*
 * Fits variogram models to experimental variograms by weighted least squares. For given ranges and
 * anisotropy the nugget and sills enter the model linearly, so an inner solver finds them under
 * their bounds while an outer search moves the ranges, angles and ratios; the plain one-structure
 * fit instead searches nugget, sill and range together. Directional fits stretch the lags of each
 * direction until one isotropic model serves them, starting from an isotropic fit of the pooled
 * lags. Coregionalisation normalises the γ values, takes its start from those scalar fits and
 * solves for positive semidefinite matrices in place of sills. Parallel lists of lags, gammas,
 * counts and direction indices are joined by index, so their order must stay in step.
 */
#include "gralven/variogram/fit.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "gralven/core/rotation.h"
#include "gralven/util/text.h"
#include "gralven/variogram/fit_internal.h"

namespace gralven::variogram {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxDouble = 1.7976931348623157e308;

// Keeps the divisors in the weights away from zero. The comparison is false for NaN, so NaN also
// becomes 1e-6.
double floor6(double x) { return x > 1e-6 ? x : 1e-6; }

double lag_weight(Weighting w, double count, double g, double d) {
  switch (w) {
    case Weighting::Uniform:
      return 1.0;
    case Weighting::Count:
      return count;
    case Weighting::CountGamma: {
      const double f = floor6(g);
      return count / (f * f);
    }
    case Weighting::CountDistance: {
      const double f = floor6(d);
      return count / (f * f);
    }
  }
  return 1.0;
}

// Leaves out the nugget and does not treat h = 0 specially; callers add the nugget and handle the
// origin themselves.
double structures_sum(std::span<const Structure> structures, double h) {
  double s = 0.0;
  for (const Structure& st : structures) s += st.sill * shape(st.model, h, st.range);
  return s;
}

// Model γ of a candidate: the structures first, then the nugget.
double model_gamma(double nugget, std::span<const Structure> structures, double h) {
  // At h = 0 the result is 0 and the nugget is dropped, so the nugget acts as a jump just past the
  // origin. The first column of the design rows in `solve` and `solve_coreg` follows the same rule
  // and must change together with this one.
  return 0.0 < h ? structures_sum(structures, h) + nugget : 0.0;
}

// Lags usable from an experimental variogram whose lists may differ in length.
std::size_t lag_count(const Experimental& e) { return std::min({e.lags.size(), e.gammas.size(), e.counts.size()}); }

// `e.lags` feeds the model, while `distances` feeds the CountDistance weight. They differ in
// directional fits, where the lags are stretched but the weight must still follow the measured
// distance.
double wsse_raw(double nugget, std::span<const Structure> structures, const Experimental& e,
                std::span<const double> distances, Weighting weighting) {
  double total = 0.0;
  std::size_t n = lag_count(e);
  // `distances` is read just for this weighting, so a shorter list limits the sum here and is
  // ignored for the other weightings.
  if (weighting == Weighting::CountDistance) n = std::min(n, distances.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double g = model_gamma(nugget, structures, e.lags[i]);
    const double d = weighting == Weighting::CountDistance ? distances[i] : 0.0;
    // With CountGamma the weight comes from the candidate's own γ, not the measured one, so two
    // candidates are compared under different weights.
    const double w = lag_weight(weighting, static_cast<double>(e.counts[i]), g, d);
    const double r = e.gammas[i] - g;
    total += (w * r) * r;
  }
  return total;
}

VarioError invalid(std::string m) { return VarioError::invalid_parameters(std::move(m)); }
VarioError failed(std::string m) { return VarioError::fitting_failed(std::move(m)); }

std::string bound_message(const char* name, double low, double high) {
  return std::string(name) + " bounds need 0 <= low <= high, got (" + util::message_number(low) + ", " +
         util::message_number(high) + ")";
}

// The upper end may be infinite, which means unbounded, but the lower end must be finite. A NaN on
// either side fails one of the tests.
bool bound_ok(const Bound& b) { return std::isfinite(b.first) && b.first >= 0.0 && b.second >= b.first; }

// Gaussian elimination with partial pivoting, the last of equal pivots
// chosen; `row(i)` gives row i's storage, `swap(i, j)` exchanges two rows.
template <class RowFn, class SwapFn>
bool gauss_impl(RowFn row, SwapFn swap_rows, std::size_t n, double* x) {
  // Largest absolute coefficient, without the right-hand side in column n. It makes the
  // singularity test below relative, so scaling the whole matrix does not change the verdict.
  double a = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a = std::max(a, std::abs(row(i)[j]));
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t p = j;
    for (std::size_t q = j + 1; q < n; ++q)
      if (!(std::abs(row(q)[j]) < std::abs(row(p)[j]))) p = q;
    // For an all-zero matrix both sides are 0, so `<=` rejects it where `<` would go on to divide
    // by zero.
    if (std::abs(row(p)[j]) <= 1e-12 * a) return false;
    if (p != j) swap_rows(j, p);
    // Must be fetched after the swap: when rows are separate vectors, swapping them exchanges
    // their storage, and a pointer taken earlier would follow the wrong row.
    const double* rj = row(j);
    for (std::size_t k = j + 1; k < n; ++k) {
      double* rk = row(k);
      const double f = rk[j] / rj[j];
      // Runs to l = n inclusive so that the right-hand side is eliminated along with the
      // coefficients. `f` is computed beforehand because the first step overwrites `rk[j]`.
      for (std::size_t l = j; l <= n; ++l) rk[l] = rk[l] - rj[l] * f;
    }
  }
  // Back substitution from the last row up. The decrement inside the test lets the unsigned index
  // reach 0 and stop without wrapping into the loop body.
  for (std::size_t k = n; k-- > 0;) {
    const double* rk = row(k);
    double s = 0.0;
    for (std::size_t l = k + 1; l < n; ++l) s += rk[l] * x[l];
    x[k] = (rk[n] - s) / rk[k];
  }
  return true;
}

// Solves in place: `a` holds n rows of n coefficients plus the right-hand side, so `stride` must
// be at least n + 1, and its contents are destroyed.
bool gauss_flat(double* a, std::size_t stride, std::size_t n, double* x) {
  return gauss_impl([&](std::size_t i) { return a + i * stride; },
                    [&](std::size_t i, std::size_t j) {
                      std::swap_ranges(a + i * stride, a + i * stride + n + 1, a + j * stride);
                    },
                    n, x);
}

// Bounded least squares on flat rows of `stride` values, m of them.
void bounded_lsq_flat(const double* rows, std::size_t stride, std::size_t m, const double* y, const double* w,
                      std::span<const Bound> bounds, double* out) {
  // Tries each way of holding a coefficient at its lower bound, at its upper bound or free, solves
  // the normal equations for the free ones and keeps the lowest objective. The cost grows as 3^p,
  // which is 81 patterns for a nugget and three sills, so this suits small p.
  const std::size_t p = bounds.size();
  // One zeroed block is cut into A (p·p), b, x and xs (p each) and sys, whose largest use is p
  // rows of p + 1. The zeroing matters because A and b are accumulated with additions.
  std::vector<double> buf(p * p + 3 * p + p * (p + 1));
  double* A = buf.data();
  double* b = A + p * p;
  double* x = b + p;
  double* xs = x + p;
  double* sys = xs + p;
  std::vector<std::size_t> free_list(p);
  std::size_t* freeidx = free_list.data();
  // Builds A = XᵀWX and b = XᵀWy. Just the first p values of each row are read, so `stride` may be
  // larger than p but not smaller.
  for (std::size_t i = 0; i < m; ++i) {
    const double* r = rows + i * stride;
    for (std::size_t k = 0; k < p; ++k) {
      const double rw = r[k] * w[i];
      b[k] = rw * y[i] + b[k];
      for (std::size_t j = 0; j < p; ++j) A[k * p + j] = rw * r[j] + A[k * p + j];
    }
  }
  // Weighted squared error without its constant term Σwy². Values can therefore be negative and
  // serve only to compare candidates with one another.
  auto q = [&](const double* v) {
    double acc = 0.0;
    for (std::size_t i = 0; i < p; ++i) {
      double inner = 0.0;
      for (std::size_t j = 0; j < p; ++j) inner += A[i * p + j] * v[j];
      acc += v[i] * (inner - 2.0 * b[i]);
    }
    return acc;
  };
  // Starts from the point of the box closest to zero: bounds [0.2, 1] give 0.2 and [-3, -1] give
  // -1. This is the answer if no pattern improves on it, so `out` is filled even when the systems
  // are singular.
  for (std::size_t j = 0; j < p; ++j) {
    const auto [lo, hi] = bounds[j];
    out[j] = lo > 0.0 ? lo : hi < 0.0 ? hi : 0.0;
  }
  double F = q(out);
  std::size_t patterns = 1;
  for (std::size_t j = 0; j < p; ++j) patterns *= 3;
  for (std::size_t v = 0; v < patterns; ++v) {
    bool valid = true;
    std::size_t nf = 0;
    std::size_t code = v;
    // The base-3 digits of `v` give the state of each coefficient, the first one in the lowest
    // digit. For p = 2 and v = 5 the digits are 2 then 1: coefficient 0 is free and coefficient 1
    // sits at its upper bound.
    for (std::size_t j = 0; j < p; ++j, code /= 3) {
      const auto [lo, hi] = bounds[j];
      const std::size_t state = code % 3;
      // Free coefficients stay 0 until solved, so the sum over `x` further down picks up the held
      // ones alone.
      x[j] = 0.0;
      if (state == 0) {
        if (!std::isfinite(lo)) valid = false;
        x[j] = lo;
      } else if (state == 1) {
        // When both bounds are equal, just the lower-bound state is accepted; the other two would
        // repeat the same point or free a fixed coefficient.
        if (!(lo < hi) || !std::isfinite(hi)) valid = false;
        x[j] = hi;
      } else {
        if (!(lo < hi)) valid = false;
        freeidx[nf++] = j;
      }
      if (!valid) break;
    }
    if (!valid) continue;
    if (nf > 0) {
      // Reduced system for the free coefficients: the share of the held ones moves to the
      // right-hand side.
      for (std::size_t r = 0; r < nf; ++r) {
        const std::size_t j = freeidx[r];
        double* row = sys + r * (nf + 1);
        for (std::size_t c = 0; c < nf; ++c) row[c] = A[j * p + freeidx[c]];
        double s = 0.0;
        for (std::size_t l = 0; l < p; ++l) s += A[j * p + l] * x[l];
        row[nf] = b[j] - s;
      }
      // A singular system drops this pattern only. Patterns that hold one of the dependent
      // coefficients at a bound still compete.
      if (!gauss_flat(sys, nf + 1, nf, xs)) continue;
      bool inside = true;
      // A solution outside the box is discarded rather than clipped, because clipping one
      // coefficient would leave the others no longer optimal. The patterns that hold coefficients
      // at their bounds cover the edge of the box.
      for (std::size_t r = 0; r < nf; ++r) {
        const auto [lo, hi] = bounds[freeidx[r]];
        if (!(xs[r] >= lo && xs[r] <= hi)) inside = false;
      }
      if (!inside) continue;
      for (std::size_t r = 0; r < nf; ++r) x[freeidx[r]] = xs[r];
    }
    const double E = q(x);
    // The strict test keeps the earlier point on ties and never accepts NaN.
    if (E < F) {
      F = E;
      std::copy(x, x + p, out);
    }
  }
}

bool strictly_increasing(std::span<const double> r) {
  for (std::size_t k = 1; k < r.size(); ++k)
    if (!(r[k - 1] < r[k])) return false;
  return true;
}

// Takes over the structures and the anisotropy, and reports a model that `Variogram::make` refuses
// as a fitting failure, not as bad parameters from the caller.
VarioResult<Variogram> finished(double nugget, std::vector<Structure> structures,
                                std::optional<Anisotropy> anisotropy = std::nullopt) {
  auto v = Variogram::make(nugget, std::move(structures), std::move(anisotropy));
  if (!v) return std::unexpected(failed("the fitted model is not finite"));
  return v;
}

}  // namespace

// ---- shared pieces ----------------------------------------------------------

double wsse_at(const Variogram& variogram, const Experimental& experimental, std::span<const double> distances,
               Weighting weighting) {
  return wsse_raw(variogram.nugget(), variogram.structures(), experimental, distances, weighting);
}

// Checks the request and returns the bounds in the order the solvers expect: `sills` starts with
// the nugget, followed by one entry per structure, and `ranges` has one entry per structure. An
// absent bound becomes [0, ∞).
VarioResult<ParameterBounds> parameters(const NestedSpec& request) {
  const std::size_t k = request.structures.size();
  if (k < 1 || k > 3) return std::unexpected(invalid("fit one to three structures, got " + std::to_string(k)));
  ParameterBounds out;
  const Bound free{0.0, kInf};
  const Bound nug = request.nugget.value_or(free);
  if (!bound_ok(nug)) return std::unexpected(invalid(bound_message("nugget", nug.first, nug.second)));
  out.sills.push_back(nug);
  for (const StructureSpec& s : request.structures) {
    const Bound b = s.sill.value_or(free);
    if (!bound_ok(b)) return std::unexpected(invalid(bound_message("sill", b.first, b.second)));
    out.sills.push_back(b);
  }
  for (const StructureSpec& s : request.structures) {
    const Bound b = s.range.value_or(free);
    if (!bound_ok(b)) return std::unexpected(invalid(bound_message("range", b.first, b.second)));
    if (!(b.second > 0.0)) return std::unexpected(invalid("ranges must be > 0"));
    // Lifts the lower end to 1e-6 so that a range cannot reach 0, but never above the upper end:
    // [0, 500] becomes [1e-6, 500], while [0, 1e-8] becomes [1e-8, 1e-8].
    out.ranges.push_back({std::min(b.second, std::max(b.first, 1e-6)), b.second});
  }
  return out;
}

// Each of the n rows must hold n + 1 values, the right-hand side last. The rows are reduced and
// reordered in place, so a caller that needs them again must copy first; a singular matrix gives
// an empty result.
std::optional<std::vector<double>> gauss(std::vector<std::vector<double>>& rows, std::size_t n) {
  std::vector<double> x(n);
  const bool ok = gauss_impl([&](std::size_t i) { return rows[i].data(); },
                             [&](std::size_t i, std::size_t j) { std::swap(rows[i], rows[j]); }, n, x.data());
  if (!ok) return std::nullopt;
  return x;
}

std::vector<double> bounded_lsq(const std::vector<std::vector<double>>& rows, std::span<const double> y,
                                std::span<const double> w, std::span<const Bound> bounds) {
  const std::size_t p = bounds.size();
  // Extra entries in the longer lists are ignored. Each row used must have at least as many values
  // as there are bounds.
  const std::size_t m = std::min({rows.size(), y.size(), w.size()});
  std::vector<double> flat(m * p);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < p; ++j) flat[i * p + j] = rows[i][j];
  std::vector<double> x(p);
  bounded_lsq_flat(flat.data(), p, m, y.data(), w.data(), bounds, x.data());
  return x;
}

// Sixteen starting ranges in geometric progression, so short ranges are sampled as finely,
// relative to their size, as long ones. With open bounds, hmin 10 and hmax 100 they run from 5 to
// 150, the second one being 5 · 30^(1/15), about 6.27.
std::vector<double> grid(double low, double high, double hmin, double hmax) {
  const double lo = std::fmin(std::fmax(low, 0.5 * hmin), high);
  // The upper end never falls below `lo`. A lower bound of 400 with hmax 100 would otherwise give
  // an end of 150; here both ends become 400 and the grid has one value.
  const double hi = std::fmax(std::fmin(high, 1.5 * hmax), lo);
  if (hi == lo) return {lo};
  const double t = hi / lo;
  std::vector<double> out;
  out.reserve(16);
  out.push_back(lo);
  // The two ends are pushed separately and only the 14 inner values go through `pow`, so the first
  // entry is exactly `lo`.
  for (int k = 1; k <= 14; ++k) out.push_back(std::pow(t, static_cast<double>(k) / 15.0) * lo);
  out.push_back(t * lo);
  return out;
}

// ---- one structure ----------------------------------------------------------

VarioResult<FitResult> fit(const Experimental& e, const Model& model, Weighting weighting) {
  // Scores a coarse grid of 7 · 12 · 12 = 1008 candidates, then refines the best one by scaling
  // one parameter at a time.
  const std::size_t n = lag_count(e);
  if (n == 0) return std::unexpected(failed("empty experimental variogram"));
  // Starting from kMinNormal keeps the sill grid scaled by at least that value when no γ is
  // larger. NaN entries lose both comparisons below and are passed over.
  double ymax = kMinNormal, hmax = -kMaxDouble;
  for (std::size_t i = 0; i < n; ++i) {
    if (e.gammas[i] > ymax) ymax = e.gammas[i];
    if (e.lags[i] > hmax) hmax = e.lags[i];
  }
  std::span<const double> dist(e.lags);
  auto score = [&](double c0, double s, double a) {
    const Structure st[1] = {{model, s, a}};
    return wsse_raw(c0, st, e, dist, weighting);
  };
  // These stay in force if no candidate scores below infinity, for instance when the scores are
  // NaN.
  double c0 = 0.0, s = ymax, ar = hmax, E = kInf;
  for (int q = 0; q <= 6; ++q)
    for (int v = 1; v <= 12; ++v)
      for (int w = 1; w <= 12; ++w) {
        // With ymax 1.2 the nugget steps by 0.1 from 0 to 0.6 and the sill by 0.15 from 0.15 to
        // 1.8. The range runs from an eighth of the longest lag to one and a half times that lag.
        const double cn = (q * ymax) / 12.0;
        const double cs = (v * (1.5 * ymax)) / 12.0;
        const double cr = (w * (1.5 * hmax)) / 12.0;
        const double ce = score(cn, cs, cr);
        if (ce < E) {
          c0 = cn;
          s = cs;
          ar = cr;
          E = ce;
        }
      }
  // Relative step size: each move multiplies one parameter by 1 + f or 1 - f. Since the moves
  // multiply, a nugget that starts at 0 stays at 0.
  double f = 0.5;
  for (int sweep = 1; sweep <= 40; ++sweep) {
    bool moved = false;
    const double moves[6][3] = {{1 + f, 1, 1}, {1 - f, 1, 1}, {1, 1 + f, 1},
                                {1, 1 - f, 1}, {1, 1, 1 + f}, {1, 1, 1 - f}};
    for (const auto& mv : moves) {
      // Built from the current values, so a move accepted earlier in this sweep is already the
      // base for the next one.
      const double a0 = mv[0] * c0, b0 = mv[1] * s, r0 = mv[2] * ar;
      const double cn = a0 > 0.0 ? a0 : 0.0;
      // The floors keep sill and range positive however often they are shrunk.
      const double cs = b0 > 1e-9 ? b0 : 1e-9;
      const double cr = r0 > 1e-6 ? r0 : 1e-6;
      const double ce = score(cn, cs, cr);
      if (ce < E) {
        c0 = cn;
        s = cs;
        ar = cr;
        E = ce;
        moved = true;
      }
    }
    // The step is halved only after a sweep without any gain. From 0.5 it takes 13 halvings to
    // fall below 1e-4 and stop, unless the 40 sweeps run out first.
    if (!moved) {
      f *= 0.5;
      if (f < 1e-4) break;
    }
  }
  auto v = finished(c0, {Structure{model, s, ar}});
  if (!v) return std::unexpected(v.error());
  return FitResult{std::move(*v), E};
}

// ---- nested structures -----------------------------------------------------

namespace detail {

// Finds nugget and sills for fixed ranges. `e.lags` may be stretched, while `distances` carries
// the measured lags for the weights. `sill_bounds` must start with the nugget, matching column 0
// of the rows.
Nested solve(const Experimental& e, std::span<const double> distances, const NestedSpec& request,
             std::span<const Bound> sill_bounds, std::span<const double> ranges, Weighting weighting) {
  std::size_t m = lag_count(e);
  if (weighting == Weighting::CountDistance) m = std::min(m, distances.size());
  const std::size_t k1 = std::min(request.structures.size(), ranges.size());
  const std::size_t p = sill_bounds.size();
  // A row must hold the k1 + 1 basis values written here and the p values the solver reads. Where
  // p is larger, the surplus columns stay 0.
  const std::size_t stride = std::max(p, k1 + 1);
  std::vector<double> rows(m * stride, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    const double h = e.lags[i];
    double* r = rows.data() + i * stride;
    r[0] = h > 0.0 ? 1.0 : 0.0;
    for (std::size_t k = 0; k < k1; ++k) r[k + 1] = shape(request.structures[k].model, h, ranges[k]);
  }
  // The CountGamma weights need a γ before any model exists, so the first pass uses the measured
  // values.
  std::vector<double> g(e.gammas.begin(), e.gammas.begin() + m);
  std::vector<double> w(m), x(p);
  // CountGamma weights depend on the fitted γ, which makes the problem nonlinear. It is solved
  // four times, each pass weighted by the γ of the pass before; the other weights are fixed and
  // need one pass.
  const int passes = weighting == Weighting::CountGamma ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t i = 0; i < m; ++i) {
      const double d = weighting == Weighting::CountDistance ? distances[i] : 0.0;
      w[i] = lag_weight(weighting, static_cast<double>(e.counts[i]), g[i], d);
    }
    bounded_lsq_flat(rows.data(), stride, m, e.gammas.data(), w.data(), sill_bounds, x.data());
    for (std::size_t i = 0; i < m; ++i) {
      const double* r = rows.data() + i * stride;
      double s = 0.0;
      for (std::size_t j = 0; j < p; ++j) s += r[j] * x[j];
      g[i] = s;
    }
  }
  Nested out;
  out.nugget = p > 0 ? x[0] : 0.0;
  // Keeps a structure only if it has both a range and a solved coefficient, the nugget taking up
  // the first coefficient.
  const std::size_t k2 = std::min(k1, p > 0 ? p - 1 : 0);
  for (std::size_t k = 0; k < k2; ++k) out.structures.push_back({request.structures[k].model, x[k + 1], ranges[k]});
  return out;
}

double wsse_nested(const Nested& model, const Experimental& e, std::span<const double> distances,
                   Weighting weighting) {
  return wsse_raw(model.nugget, model.structures, e, distances, weighting);
}

}  // namespace detail

// Ranges come from a grid followed by a step search from the best grid points, with nugget and
// sills solved anew for each trial. Ranges must increase strictly in the order in which the
// structures are requested.
VarioResult<FitResult> fit_nested(const Experimental& e, const NestedSpec& request, Weighting weighting) {
  // One free structure with a free nugget starts from the single-structure
  // fit; its grid cannot find a nugget below a twelfth of the largest γ, so
  // the exact solves below replace it when they score strictly better.
  std::optional<FitResult> single;
  if (request.structures.size() == 1 && !request.nugget && !request.structures[0].sill &&
      !request.structures[0].range) {
    auto r = fit(e, request.structures[0].model, weighting);
    if (!r) return r;
    single = std::move(*r);
  }
  auto pb = parameters(request);
  if (!pb) return std::unexpected(pb.error());
  const std::size_t n = lag_count(e);
  double hmax = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    if (e.lags[i] > hmax) hmax = e.lags[i];
  // Without a positive lag there is no scale for the range grid. The single-structure result, if
  // there is one, is still returned.
  if (n == 0 || !(hmax > 0.0)) {
    if (single) return *single;
    return std::unexpected(failed("empty experimental variogram"));
  }
  // Smallest positive lag; a zero lag would pull the lower end of the grid to 0 and break the
  // ratio `hi / lo`.
  double hmin = hmax;
  for (std::size_t i = 0; i < n; ++i)
    if (e.lags[i] > 0.0 && e.lags[i] < hmin) hmin = e.lags[i];
  const std::size_t K = request.structures.size();
  std::vector<std::vector<double>> grids;
  for (const Bound& b : pb->ranges) grids.push_back(grid(b.first, b.second, hmin, hmax));

  std::span<const double> dist(e.lags);
  auto score = [&](std::span<const double> ranges) {
    detail::Nested v = detail::solve(e, dist, request, pb->sills, ranges, weighting);
    // With CountGamma the score uses weights from the solved model itself, whereas the last solve
    // used those of the previous pass. Comparisons therefore rest on this score and not on the
    // solver's objective.
    const double E = detail::wsse_nested(v, e, dist, weighting);
    return std::pair{E, std::move(v)};
  };

  struct Candidate {
    double wsse;
    std::vector<double> ranges;
  };
  std::vector<Candidate> candidates;
  std::vector<std::size_t> idx(K, 0);
  std::vector<double> ranges(K);
  while (true) {
    for (std::size_t k = 0; k < K; ++k) ranges[k] = grids[k][idx[k]];
    // Three structures give up to 16³ = 4096 combinations; the order test drops many of them
    // before the costly solve.
    if (strictly_increasing(ranges)) candidates.push_back({score(ranges).first, ranges});
    // Advances `idx` like an odometer with the first structure turning fastest. A wheel that wraps
    // passes the carry on, and when the last one wraps k reaches K and the enumeration ends.
    std::size_t k = 0;
    for (; k < K; ++k) {
      if (++idx[k] < grids[k].size()) break;
      idx[k] = 0;
    }
    if (k == K) break;
  }
  // Happens when the bounds contradict the order, for example a first range fixed at 100 and a
  // second fixed at 50.
  if (candidates.empty()) {
    if (single) return *single;
    return std::unexpected(invalid("range bounds leave no increasing order"));
  }
  // The stable sort leaves equal scores in grid order, so the choice of starts is repeatable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return detail::total_less(a.wsse, b.wsse); });

  std::optional<std::pair<double, detail::Nested>> best;
  // Refines several starts because the error can have more than one local minimum in the ranges.
  const std::size_t starts = std::min<std::size_t>(16, candidates.size());
  for (std::size_t c = 0; c < starts; ++c) {
    std::vector<double> cur = candidates[c].ranges;
    auto [E, v] = score(cur);
    double step = 0.5;
    for (int sweep = 1; sweep <= 500; ++sweep) {
      bool accepted = false;
      for (std::size_t k = 0; k < K; ++k) {
        for (const double delta : {step, -step}) {
          // Copied from the current ranges, so after an accepted step up the step down starts from
          // the new value: 100 goes to 150, then to 75 and not 50.
          std::vector<double> cand = cur;
          const auto [lo, hi] = pb->ranges[k];
          cand[k] = std::min(hi, std::max(lo, (1.0 + delta) * cur[k]));
          // Skips a trial that the bounds pushed back to where it was, which saves a solve, and
          // one that would break the order of the ranges.
          if (cand[k] == cur[k] || !strictly_increasing(cand)) continue;
          auto [ce, cv] = score(cand);
          if (ce < E) {
            cur = std::move(cand);
            E = ce;
            v = std::move(cv);
            accepted = true;
          }
        }
      }
      // Halves the relative step once no range can improve. After 23 halvings it is below 1e-7 and
      // this start is finished.
      if (!accepted) {
        step *= 0.5;
        if (step < 1e-7) break;
      }
    }
    if (!best || E < best->first) best.emplace(E, std::move(v));
  }
  // The negated test keeps the single-structure fit on a tie and also when the nested score is
  // NaN.
  if (single && !(best->first < single->wsse)) return *single;
  auto v = finished(best->second.nugget, std::move(best->second.structures));
  if (!v) return std::unexpected(v.error());
  return FitResult{std::move(*v), best->first};
}

// Fits a straight line γ = x0 + x1·h to the first `nlags` lags, weighted by pair counts, and
// returns the intercept. Lags 10 and 20 with γ 0.4 and 0.6 give slope 0.02 and nugget 0.2.
VarioResult<double> extrapolated_nugget(const Experimental& e, std::size_t nlags) {
  const std::size_t m = std::min(nlags, lag_count(e));
  if (m <= 1) return std::unexpected(failed("the nugget needs at least two lags"));
  std::vector<double> rows(2 * m), w(m);
  for (std::size_t i = 0; i < m; ++i) {
    rows[2 * i] = 1.0;
    rows[2 * i + 1] = e.lags[i];
    w[i] = static_cast<double>(e.counts[i]);
  }
  // Both coefficients are kept non-negative. For γ 0.1 and 0.4 at lags 10 and 20 the free line
  // would cross at -0.2; here the nugget becomes 0 and the slope is refitted.
  const Bound bounds[2] = {{0.0, kInf}, {0.0, kInf}};
  double x[2];
  bounded_lsq_flat(rows.data(), 2, m, e.gammas.data(), w.data(), bounds, x);
  return x[0];
}

// ---- directions -------------------------------------------------------------

VarioResult<std::vector<OptBound>> limits(std::span<const std::pair<double, double>> directions,
                                          const AnisotropySpec& spec, const NestedSpec& request, double hmax) {
  // Builds the bounds in the order of the search vector `theta`: three angles, two ratios, then
  // one range per structure. An empty entry marks an angle that may turn freely.
  for (const auto& [az, dip] : directions)
    if (!std::isfinite(az) || !std::isfinite(dip)) return std::unexpected(invalid("directions must be finite"));
  auto pb = parameters(request);
  if (!pb) return std::unexpected(pb.error());
  // True when each dip is exactly 0. Such data say nothing about the vertical, so dip and rake are
  // then fixed at 0 and the second ratio at 1 unless the caller gave bounds for them.
  bool horizontal = true;
  for (const auto& d : directions) horizontal = horizontal && d.second == 0.0;
  std::vector<OptBound> out;
  for (int a = 0; a < 3; ++a) {
    const OptBound& given = spec.rotation[a];
    if (given) {
      const auto [lo, hi] = *given;
      if (!(std::isfinite(lo) && std::isfinite(hi) && hi >= lo))
        return std::unexpected(invalid("angle bounds need finite low <= high, got (" + util::message_number(lo) +
                                       ", " + util::message_number(hi) + ")"));
      out.push_back(given);
    } else if (a > 0 && horizontal) {
      out.push_back(Bound{0.0, 0.0});
    } else {
      out.push_back(std::nullopt);
    }
  }
  for (int r = 0; r < 2; ++r) {
    const Bound dflt = r == 1 && horizontal ? Bound{1.0, 1.0} : Bound{0.0, 1.0};
    const Bound b = spec.ratios[r].value_or(dflt);
    if (!bound_ok(b)) return std::unexpected(invalid(bound_message("ratio", b.first, b.second)));
    if (!(b.second > 0.0)) return std::unexpected(invalid("ratios must be > 0"));
    out.push_back(Bound{std::min(b.second, std::max(b.first, 1e-6)), b.second});
  }
  // A range without bounds of its own is capped at the longest lag here, although `fit_nested`
  // lets it grow further. Taking the larger of `hmax` and the lower bound keeps the interval valid
  // when there are no positive lags.
  for (std::size_t k = 0; k < request.structures.size(); ++k) {
    const Bound b = pb->ranges[k];
    if (request.structures[k].range)
      out.push_back(b);
    else
      out.push_back(Bound{b.first, std::max(hmax, b.first)});
  }
  return out;
}

std::vector<double> stretch(std::span<const double> theta, std::span<const Point> units) {
  Eigen::Matrix3d a = core::rotation_matrix(theta[0], theta[1], theta[2]);
  const double i1 = 1.0 / theta[3], i2 = 1.0 / theta[4];
  for (int j = 0; j < 3; ++j) {
    a(1, j) *= i1;
    a(2, j) *= i2;
  }
  std::vector<double> out;
  out.reserve(units.size());
  for (const Point& u : units) {
    double c[3];
    for (int i = 0; i < 3; ++i) c[i] = a(i, 0) * u[0] + a(i, 1) * u[1] + a(i, 2) * u[2];
    out.push_back(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]));
  }
  return out;
}

VarioResult<Anisotropy> canonical(std::span<const double> theta, std::span<const OptBound> angle_bounds,
                                  const std::array<OptBound, 2>& ratio_limits) {
  // Different angles can describe the same ellipsoid. This picks one representative, but changes
  // an angle only as far as the caller's bounds leave it free, so that a reported angle does not
  // leave its interval.
  double az = theta[0], dip = theta[1], rake = theta[2], r1 = theta[3], r2 = theta[4];
  auto bounded = [&](std::size_t i) { return i < angle_bounds.size() && angle_bounds[i].has_value(); };
  if (bounded(0)) {
    // fixed or bounded azimuth: the angles stay as searched
  } else if (bounded(1) || bounded(2)) {
    // Only the azimuth is free here, so only it is reduced. A full turn always repeats the
    // ellipsoid; a half turn does so when dip is 0 and rake a multiple of 180. Azimuth 270 then
    // becomes 90, but with dip 30 it stays 270.
    double period = 360.0;
    if (dip == 0.0) {
      double m = std::fmod(rake, 180.0);
      // `fmod` keeps the sign of its first argument, so a negative remainder has to be lifted into
      // the range, as is done again for the azimuth below.
      if (m < 0.0) m += 180.0;
      if (m == 0.0) period = 180.0;
    }
    az = std::fmod(az, period);
    if (az < 0.0) az += period;
  } else {
    const Eigen::Matrix3d r = core::rotation_matrix(az, dip, rake);
    Eigen::Vector3d major = r.row(0).transpose(), semi = r.row(1).transpose();
    // Puts the larger ratio first by exchanging the second and third axes, the third being the
    // cross product of the first two: ratios 0.3 and 0.6 become 0.6 and 0.3. With limits on a
    // ratio the swap is left out, since a value could land under the other's limits.
    if (!ratio_limits[0] && !ratio_limits[1] && r2 > r1) {
      const Eigen::Vector3d c(major.y() * semi.z() - major.z() * semi.y(), major.z() * semi.x() - major.x() * semi.z(),
                              major.x() * semi.y() - major.y() * semi.x());
      semi = c;
      std::swap(r1, r2);
    }
    core::Rotation a = core::angles_from_axes(major, semi);
    // An axis and its opposite are the same, so flipping signs leaves the ellipsoid unchanged.
    // Turning both axes brings the azimuth into the lower half turn, and the angles must be
    // derived again before the rake is tested.
    if (a.azimuth >= 180.0) {
      major = -major;
      semi = -semi;
      a = core::angles_from_axes(major, semi);
    }
    if (a.rake >= 180.0) {
      semi = -semi;
      a = core::angles_from_axes(major, semi);
    }
    az = a.azimuth;
    dip = a.dip;
    rake = a.rake;
  }
  if (r2 <= 0.0 || r1 <= 0.0) return std::unexpected(VarioError::invalid_anisotropy("all ranges must be positive"));
  // Ranges are relative to the major axis, whose length is 1; the actual ranges stay in the
  // structures.
  return Anisotropy::make(Angles{az, dip, rake, 1.0, r1, r2});
}

namespace {

// Lags of several directions in one list, with `direction[i]` naming the direction that lag i came
// from. The objective functions use it to find the stretch factor of each lag.
struct Pooled {
  Experimental e;
  std::vector<std::size_t> direction;
};

void append(Pooled& out, const Experimental& e, std::size_t d) {
  // Cuts the three lists to their common length before appending. Without this, one long list
  // would shift the entries of later directions against each other.
  const std::size_t n = std::min({e.lags.size(), e.gammas.size(), e.counts.size()});
  out.e.lags.insert(out.e.lags.end(), e.lags.begin(), e.lags.begin() + n);
  out.e.gammas.insert(out.e.gammas.end(), e.gammas.begin(), e.gammas.begin() + n);
  out.e.counts.insert(out.e.counts.end(), e.counts.begin(), e.counts.begin() + n);
  out.direction.insert(out.direction.end(), n, d);
}

// Entries without a bound, such as free angles, are left as they are.
void clamp_all(std::vector<double>& theta, std::span<const OptBound> bounds) {
  for (std::size_t i = 0; i < theta.size() && i < bounds.size(); ++i)
    if (bounds[i]) theta[i] = detail::clamp_to(*bounds[i], theta[i]);
}

std::string count_message(std::size_t given, std::size_t ndirs) {
  return std::to_string(given) + " experimental variograms for " + std::to_string(ndirs) + " directions";
}

}  // namespace

// Fits the pooled lags isotropically, estimates an ellipsoid from how much each direction deviates
// from that fit, then refines angles, ratios and ranges together from up to two starts.
VarioResult<FitResult> fit_directional(std::span<const Experimental> experimentals,
                                       std::span<const std::pair<double, double>> directions,
                                       const NestedSpec& request, const AnisotropySpec& spec, Weighting weighting) {
  if (experimentals.size() != directions.size())
    return std::unexpected(invalid(count_message(experimentals.size(), directions.size())));
  auto pb = parameters(request);
  if (!pb) return std::unexpected(pb.error());
  const std::vector<Point> u = units(directions);
  Pooled pooled;
  for (std::size_t d = 0; d < experimentals.size(); ++d) append(pooled, experimentals[d], d);
  double hmax = 0.0;
  for (const double h : pooled.e.lags)
    if (h > hmax) hmax = h;
  auto bounds = limits(directions, spec, request, hmax);
  if (!bounds) return std::unexpected(bounds.error());
  // Treats the lags of the different directions as one isotropic variogram. The result serves to
  // build the starts; nugget and sills are solved again in the search.
  auto start = fit_nested(pooled.e, request, weighting);
  if (!start) return std::unexpected(start.error());
  const Variogram& v0 = start->model;

  // Apparent range of each direction relative to the isotropic fit.
  const std::size_t ndir = directions.size();
  double M[6][7] = {};
  double tsum = 0.0;
  for (std::size_t d = 0; d < ndir; ++d) {
    const Experimental& e = experimentals[d];
    if (lag_count(e) == 0) continue;
    // The search overwrites the lags of this copy, always from the untouched originals, so scales
    // do not pile up. The measured lags still go in as distances for the weights.
    Experimental copy = e;
    auto [sd, wd] = detail::scale_search([&](double s) {
      for (std::size_t i = 0; i < copy.lags.size(); ++i) copy.lags[i] = e.lags[i] / s;
      return wsse_at(v0, copy, e.lags, weighting);
    });
    (void)wd;
    // `sd` is the range in this direction relative to the pooled fit. In an ellipsoid 1/range² is
    // a quadratic form uᵀQu of the direction, hence the inverse square: a range twice as long
    // gives 0.25.
    const double t = 1.0 / (sd * sd);
    const double x = u[d][0], y = u[d][1], z = u[d][2];
    // Coefficients of the six distinct entries of Q in uᵀQu, in the order xx, yy, zz, xy, xz, yz.
    // The off-diagonal ones count twice, and the layout of Q below must match this order.
    const double f[6] = {x * x, y * y, z * z, 2.0 * x * y, 2.0 * x * z, 2.0 * y * z};
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) M[i][j] += f[j] * f[i];
      M[i][6] += f[i] * t;
    }
    tsum += t;
  }
  const double tbar = tsum / static_cast<double>(ndir);
  // A small ridge pulls Q towards a sphere of the mean value. It is needed because few directions,
  // or purely horizontal ones, leave some of the six unknowns undetermined.
  const double lambda = 1e-6 * (M[1][1] + M[0][0] + M[2][2] + M[3][3] + M[4][4] + M[5][5]);
  for (int j = 0; j < 6; ++j) M[j][j] += lambda;
  for (int j = 0; j < 3; ++j) M[j][6] += tbar * lambda;
  double q[6];
  // If the system is still singular, the start falls back to a sphere.
  if (!gauss_flat(&M[0][0], 7, 6, q)) {
    q[0] = q[1] = q[2] = tbar;
    q[3] = q[4] = q[5] = 0.0;
  }
  Eigen::Matrix3d Q;
  Q << q[0], q[3], q[4], q[3], q[1], q[5], q[4], q[5], q[2];
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(Q);
  const Eigen::Vector3d ev = es.eigenvalues();
  int order[3] = {0, 1, 2};
  // Eigenvalues stand for 1/range², so the smallest belongs to the longest axis. The major axis
  // comes first and the semi axis second.
  std::stable_sort(order, order + 3, [&](int a, int b) { return detail::total_less(ev[a], ev[b]); });
  const Eigen::Vector3d major = es.eigenvectors().col(order[0]);
  const Eigen::Vector3d semi = es.eigenvectors().col(order[1]);
  const core::Rotation ang = core::angles_from_axes(major, semi);

  const std::size_t K = request.structures.size();
  // First start: the axes of the estimated ellipsoid with both ratios at 1 and the isotropic
  // ranges.
  std::vector<double> theta_a = {ang.azimuth, ang.dip, ang.rake, 1.0, 1.0};
  for (const Structure& s : v0.structures()) theta_a.push_back(s.range);
  theta_a.resize(5 + K, 0.0);
  clamp_all(theta_a, *bounds);
  // Clamping may have turned the axes away from the eigenvectors, so the quadratic form is
  // evaluated again along the axes actually used instead of reusing the eigenvalues.
  const Eigen::Matrix3d R = core::rotation_matrix(theta_a[0], theta_a[1], theta_a[2]);
  // The estimated Q can have negative or tiny eigenvalues. Raising the values to 1 % of the
  // largest magnitude keeps the roots and quotients below finite and limits the starting ratios.
  const double fl = 0.01 * std::max({std::abs(ev[0]), std::abs(ev[1]), std::abs(ev[2])});
  double ek[3];
  for (int k = 0; k < 3; ++k) {
    double acc = 0.0;
    for (int i = 0; i < 3; ++i) {
      double inner = 0.0;
      for (int j = 0; j < 3; ++j) inner += Q(i, j) * R(k, j);
      acc += R(k, i) * inner;
    }
    ek[k] = acc >= fl ? acc : fl;
  }
  // Second start, with ratios and ranges from the ellipsoid. Values 1 and 4 along two axes give
  // the ratio sqrt(1/4) = 0.5, and 0.25 along the major axis doubles the isotropic range.
  std::vector<double> theta_b = theta_a;
  theta_b[3] = std::sqrt(ek[0] / ek[1]);
  theta_b[4] = std::sqrt(ek[0] / ek[2]);
  for (std::size_t j = 0; j < K && j < v0.structures().size(); ++j)
    theta_b[5 + j] = v0.structures()[j].range / std::sqrt(ek[0]);
  clamp_all(theta_b, *bounds);

  std::vector<std::vector<double>> starts;
  // Clamping can merge or reverse ranges, so each start is tested. The ellipsoid start goes first
  // and wins a tie in the comparison below.
  if (detail::ranges_increasing(theta_b)) starts.push_back(theta_b);
  if (detail::ranges_increasing(theta_a)) starts.push_back(theta_a);
  if (starts.empty()) return std::unexpected(invalid("range bounds leave no increasing order"));

  // Scratch copy whose lags are rewritten for each trial. `measured` points into `pooled.e`, which
  // must therefore stay unchanged while the search runs.
  Experimental copy = pooled.e;
  const std::span<const double> measured(pooled.e.lags);
  auto objective = [&](const std::vector<double>& theta) {
    const std::vector<double> phi = stretch(theta, u);
    for (std::size_t i = 0; i < measured.size(); ++i) copy.lags[i] = measured[i] * phi[pooled.direction[i]];
    detail::Nested v = detail::solve(copy, measured, request, pb->sills,
                                     std::span<const double>(theta).subspan(5), weighting);
    const double E = detail::wsse_nested(v, copy, measured, weighting);
    return std::pair{E, std::move(v)};
  };
  std::optional<std::tuple<std::vector<double>, double, detail::Nested>> best;
  for (const auto& s : starts) {
    auto r = detail::descend(s, *bounds, objective);
    if (!best || std::get<1>(r) < std::get<1>(*best)) best = std::move(r);
  }
  auto& [theta, E, v] = *best;
  // Applied once the search is over. It renames axes and angles without changing the fitted shape,
  // so nugget, sills and score remain valid.
  auto aniso = canonical(theta, std::span<const OptBound>(*bounds).first(3), spec.ratios);
  if (!aniso) return std::unexpected(aniso.error());
  auto model = finished(v.nugget, std::move(v.structures), std::move(*aniso));
  if (!model) return std::unexpected(model.error());
  return FitResult{std::move(*model), E};
}

// ---- coregionalisation ------------------------------------------------------

namespace {

// Projects a symmetric matrix onto the positive semidefinite ones by setting negative eigenvalues
// to 0 and multiplying back. The matrix with 1 on the diagonal and 2 beside it has eigenvalues 3
// and -1, and becomes 1.5 throughout.
Eigen::MatrixXd psd_eigen(const Eigen::MatrixXd& a) {
  const Eigen::Index n = a.rows();
  if (n == 0) return a;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(a);
  const Eigen::VectorXd& lam = es.eigenvalues();
  const Eigen::MatrixXd& V = es.eigenvectors();
  Eigen::MatrixXd vd(n, n), p(n, n), out(n, n);
  for (Eigen::Index k = 0; k < n; ++k) {
    const double l = lam[k] > 0.0 ? lam[k] : 0.0;
    for (Eigen::Index i = 0; i < n; ++i) vd(i, k) = V(i, k) * l;
  }
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) {
      double s = 0.0;
      for (Eigen::Index k = 0; k < n; ++k) s += vd(i, k) * V(j, k);
      p(i, j) = s;
    }
  // Rounding can leave the product slightly asymmetric; averaging with its transpose makes both
  // halves equal.
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) out(i, j) = (p(i, j) + p(j, i)) / 2.0;
  return out;
}

double smallest_eigenvalue(const Eigen::MatrixXd& a) {
  if (a.rows() == 0) return 0.0;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(a, Eigen::EigenvaluesOnly);
  return es.eigenvalues().minCoeff();
}

// Data of one variable pair with i <= j. The lists have equal length; `lags` keeps the measured
// distances for the weights, `model_lags` is rewritten with the stretched ones for each trial, and
// `gammas` are divided by sqrt(gmax[i] · gmax[j]).
struct Pair {
  std::vector<double> model_lags;
  std::vector<double> lags;
  std::vector<std::size_t> direction;
  std::vector<double> gammas;
  std::vector<std::uint64_t> counts;
  std::size_t i = 0;
  std::size_t j = 0;
};

// `matrices[0]` is the nugget and `matrices[k + 1]` belongs to structure k, in normalised units
// until `to_rows` scales them back.
struct CoregSolution {
  double objective = 0.0;
  std::vector<Eigen::MatrixXd> matrices;
};

// For fixed ranges and stretched lags, finds the nugget and structure matrices that fit the pairs
// together while staying positive semidefinite. `start` is used just to weight cross pairs before
// any matrices exist.
CoregSolution solve_coreg(const std::vector<Pair>& pairs, std::size_t nvar, std::span<const Model> models,
                          std::span<const double> ranges, bool nugget_free, Weighting weighting,
                          const Variogram& start) {
  const std::size_t K = models.size();
  const std::size_t P = K + 1;
  const std::size_t np = pairs.size();
  std::vector<std::vector<double>> basis(np);
  std::vector<std::vector<Bound>> bounds(np);
  for (std::size_t p = 0; p < np; ++p) {
    const Pair& pr = pairs[p];
    const std::size_t L = pr.model_lags.size();
    basis[p].assign(L * P, 0.0);
    for (std::size_t l = 0; l < L; ++l) {
      const double h = pr.model_lags[l];
      double* g = basis[p].data() + l * P;
      g[0] = h > 0.0 ? 1.0 : 0.0;
      for (std::size_t k = 0; k < K; ++k) g[k + 1] = shape(models[k], h, ranges[k]);
    }
    // Direct variograms need non-negative coefficients. A cross variogram may be negative, as for
    // two variables that move in opposite directions, so its coefficients are unbounded.
    const bool direct = pr.i == pr.j;
    const Bound any{-kInf, kInf}, pos{0.0, kInf};
    bounds[p].push_back(!nugget_free ? Bound{0.0, 0.0} : direct ? pos : any);
    for (std::size_t k = 0; k < K; ++k) bounds[p].push_back(direct ? pos : any);
  }

  auto weights = [&](const std::vector<Eigen::MatrixXd>* mats) {
    std::vector<std::vector<double>> w(np);
    for (std::size_t p = 0; p < np; ++p) {
      const Pair& pr = pairs[p];
      // A cross pair stands for two entries of the symmetric matrix, (i, j) and (j, i), and
      // therefore counts twice.
      const double e = pr.i != pr.j ? 2.0 : 1.0;
      const std::size_t L = pr.model_lags.size();
      w[p].resize(L);
      for (std::size_t l = 0; l < L; ++l) {
        const double n = static_cast<double>(pr.counts[l]);
        double b = 1.0;
        switch (weighting) {
          case Weighting::Uniform:
            b = 1.0;
            break;
          case Weighting::Count:
            b = n;
            break;
          case Weighting::CountDistance: {
            const double f = floor6(pr.lags[l]);
            b = n / (f * f);
            break;
          }
          case Weighting::CountGamma: {
            double c;
            const double* g = basis[p].data() + l * P;
            // Cross γ can be zero or negative and would make a poor scale, so the weight uses
            // sqrt(γii · γjj) from the current matrices. In the first pass direct pairs use their
            // measured γ and cross pairs the scalar start model.
            if (mats) {
              double gii = 0.0, gjj = 0.0;
              for (std::size_t m = 0; m < P; ++m) gii += (*mats)[m](pr.i, pr.i) * g[m];
              for (std::size_t m = 0; m < P; ++m) gjj += (*mats)[m](pr.j, pr.j) * g[m];
              c = std::sqrt(std::max(gii * gjj, 0.0));
            } else if (pr.i == pr.j) {
              c = pr.gammas[l];
            } else {
              const double h = pr.model_lags[l];
              c = h > 0.0 ? start.nugget() + structures_sum(start.structures(), h) : 0.0;
            }
            const double f = floor6(c);
            b = n / (f * f);
            break;
          }
        }
        w[p][l] = e * b;
      }
    }
    return w;
  };

  // First solves each pair on its own, which ignores the link between pairs. If the resulting
  // matrices are already positive semidefinite nothing more is needed; otherwise they are
  // projected and improved in sweeps.
  auto one_pass = [&](const std::vector<std::vector<double>>& w) {
    std::vector<Eigen::MatrixXd> C(P, Eigen::MatrixXd::Zero(nvar, nvar));
    std::vector<double> coef(P);
    for (std::size_t p = 0; p < np; ++p) {
      const Pair& pr = pairs[p];
      bounded_lsq_flat(basis[p].data(), P, pr.model_lags.size(), pr.gammas.data(), w[p].data(), bounds[p],
                       coef.data());
      for (std::size_t m = 0; m < P; ++m) C[m](pr.i, pr.j) = C[m](pr.j, pr.i) = coef[m];
    }
    bool all_psd = true;
    for (const auto& c : C) all_psd = all_psd && smallest_eigenvalue(c) >= 0.0;
    if (all_psd) return C;
    for (auto& c : C) c = psd_eigen(c);
    // Normal equations per pair, so that sweeps cost nothing per lag.
    std::vector<std::vector<double>> A(np, std::vector<double>(P * P, 0.0)), b(np, std::vector<double>(P, 0.0));
    // Constant part Σwy² of the error, so that `F` returns the full weighted sum of squares and
    // its relative decrease has a meaning.
    double S = 0.0;
    for (std::size_t p = 0; p < np; ++p) {
      const Pair& pr = pairs[p];
      double sp = 0.0;
      for (std::size_t l = 0; l < pr.model_lags.size(); ++l) {
        const double* g = basis[p].data() + l * P;
        const double wl = w[p][l], y = pr.gammas[l];
        for (std::size_t a = 0; a < P; ++a) {
          const double wg = wl * g[a];
          for (std::size_t c = 0; c < P; ++c) A[p][a * P + c] += wg * g[c];
          b[p][a] += (wl * y) * g[a];
        }
        sp += (wl * y) * y;
      }
      S += sp;
    }
    auto F = [&]() {
      double sum = 0.0;
      for (std::size_t p = 0; p < np; ++p) {
        const Pair& pr = pairs[p];
        double quad = 0.0, lin = 0.0;
        for (std::size_t a = 0; a < P; ++a) {
          double inner = 0.0;
          for (std::size_t c = 0; c < P; ++c) inner += A[p][a * P + c] * C[c](pr.i, pr.j);
          quad += C[a](pr.i, pr.j) * inner;
          lin += C[a](pr.i, pr.j) * b[p][a];
        }
        sum += quad - 2.0 * lin;
      }
      return S + sum;
    };
    double fprev = F();
    Eigen::MatrixXd D(nvar, nvar), R(nvar, nvar);
    for (int sweep = 0; sweep < 5000; ++sweep) {
      // Updates one matrix while the others are held. With the nugget fixed at zero, matrix 0 is
      // left out and so stays zero.
      for (std::size_t m = nugget_free ? 0 : 1; m < P; ++m) {
        D.setZero();
        R.setZero();
        for (std::size_t p = 0; p < np; ++p) {
          const Pair& pr = pairs[p];
          // `D` is the summed weight on this entry and `R` what the other matrices leave for it,
          // so R / D would be its best value alone. Pairs without data keep D = 0.
          D(pr.i, pr.j) = A[p][m * P + m];
          double s = 0.0;
          for (std::size_t c = 0; c < P; ++c)
            if (c != m) s += A[p][m * P + c] * C[c](pr.i, pr.j);
          R(pr.i, pr.j) = b[p][m] - s;
        }
        double dmax = -kInf;
        for (Eigen::Index i = 0; i < D.rows(); ++i)
          for (Eigen::Index j = 0; j < D.cols(); ++j) dmax = std::max(dmax, D(i, j));
        // No data bear on this matrix, for example when its basis is 0 at the lags present, so it
        // stays as it is and the division by `dmax` is avoided.
        if (!(dmax > 0.0)) continue;
        Eigen::MatrixXd next = C[m];
        for (std::size_t i = 0; i < nvar; ++i)
          for (std::size_t j = i; j < nvar; ++j) {
            const double d = D(i, j);
            if (!(d > 0.0)) continue;
            // Moves the entry towards R / d by the share d / dmax. From 0.2 with target 0.6, d 50
            // and dmax 100 it goes half the way, to 0.4.
            const double val = ((R(i, j) / d - C[m](i, j)) * d) / dmax + C[m](i, j);
            next(i, j) = next(j, i) = val;
          }
        C[m] = psd_eigen(next);
      }
      const double f = F();
      // Stops on a practically perfect fit or when a sweep gains no more than 1e-13 of the
      // previous error; a rise in the error also ends the loop.
      if (f <= 1e-30 || fprev - f <= 1e-13 * fprev) break;
      fprev = f;
    }
    return C;
  };

  const int passes = weighting == Weighting::CountGamma ? 4 : 1;
  std::vector<std::vector<double>> w = weights(nullptr);
  std::vector<Eigen::MatrixXd> C;
  for (int pass = 0; pass < passes; ++pass) {
    if (pass > 0) w = weights(&C);
    C = one_pass(w);
  }
  // Weights are refreshed from the final matrices, so the returned error belongs to the returned
  // model and not to the pass before it.
  if (weighting == Weighting::CountGamma) w = weights(&C);
  double total = 0.0;
  for (std::size_t p = 0; p < np; ++p) {
    const Pair& pr = pairs[p];
    for (std::size_t l = 0; l < pr.model_lags.size(); ++l) {
      const double* g = basis[p].data() + l * P;
      double model = 0.0;
      for (std::size_t m = 0; m < P; ++m) model += C[m](pr.i, pr.j) * g[m];
      const double r = pr.gammas[l] - model;
      total += w[p][l] * (r * r);
    }
  }
  return {total, std::move(C)};
}

// Needs one variogram per direction, in the order of the directions. Single directions may be
// empty; it is an error only if no lags remain at all.
VarioResult<Pooled> pool_entry(const std::vector<Experimental>& entry, std::size_t ndirs) {
  if (entry.size() != ndirs) return std::unexpected(invalid(count_message(entry.size(), ndirs)));
  Pooled out;
  for (std::size_t d = 0; d < entry.size(); ++d) append(out, entry[d], d);
  if (out.e.lags.empty()) return std::unexpected(failed("empty experimental variogram"));
  return out;
}

bool square(const ExperimentalMatrix& x) {
  if (x.empty()) return false;
  for (const auto& row : x)
    if (row.size() != x.size()) return false;
  return true;
}

// Gives 0 if nothing is positive and skips NaN, while infinity passes through; the caller tests
// for both 0 and infinity.
double positive_max(std::span<const double> v) {
  double m = 0.0;
  for (const double x : v)
    if (x > m) m = x;
  return m;
}

// Undoes the normalisation of the γ values. With largest γ 4 and 9, a normalised cross entry of
// 0.5 becomes 0.5 · sqrt(36) = 3.
Matrix to_rows(const Eigen::MatrixXd& m, std::span<const double> gmax) {
  const std::size_t n = static_cast<std::size_t>(m.rows());
  Matrix out(n, std::vector<double>(n));
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) out[r][c] = std::sqrt(gmax[r] * gmax[c]) * m(r, c);
  return out;
}

}  // namespace

// Reads the first n values of each of the n rows, so the input must be square.
Matrix psd(const Matrix& a) {
  const std::size_t n = a.size();
  Eigen::MatrixXd m(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) m(i, j) = a[i][j];
  const Eigen::MatrixXd p = psd_eigen(m);
  Matrix out(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) out[i][j] = p(i, j);
  return out;
}

// Ranges and anisotropy are shared by the variables and searched together, while each trial solves
// for one matrix per structure plus the nugget matrix. The diagonal entries of `x` are required;
// cross entries are read from the upper triangle and may be absent.
VarioResult<CoregFit> fit_coregionalization(const ExperimentalMatrix& x, const std::optional<DirectionSpec>& dirs,
                                            const NestedSpec& request, Weighting weighting) {
  if (!square(x)) return std::unexpected(invalid("experimental variograms must form an nvar x nvar matrix"));
  const std::size_t nvar = x.size();
  if (request.nugget && !(request.nugget->first == 0.0 && request.nugget->second == 0.0))
    return std::unexpected(invalid("the nugget matrix is free or fixed at zero"));
  for (const StructureSpec& s : request.structures)
    if (s.sill) return std::unexpected(invalid("sill bounds do not apply to coregionalization matrices"));
  auto pb = parameters(request);
  if (!pb) return std::unexpected(pb.error());
  // Without directions one placeholder direction is used, so each entry must then hold exactly one
  // variogram.
  const std::vector<std::pair<double, double>> directions =
      dirs ? dirs->directions : std::vector<std::pair<double, double>>{{0.0, 0.0}};
  const std::size_t ndirs = directions.size();

  std::vector<Pooled> direct(nvar);
  for (std::size_t k = 0; k < nvar; ++k) {
    if (!x[k][k]) return std::unexpected(invalid("missing direct variogram " + std::to_string(k)));
    auto p = pool_entry(*x[k][k], ndirs);
    if (!p) return std::unexpected(p.error());
    direct[k] = std::move(*p);
  }
  std::vector<double> gmax(nvar);
  // Dividing by the largest direct γ puts variables of different units on one scale. Otherwise the
  // variable with the largest numbers would dominate the common fit.
  for (std::size_t k = 0; k < nvar; ++k) gmax[k] = positive_max(direct[k].e.gammas);
  for (std::size_t k = 0; k < nvar; ++k)
    if (!(std::isfinite(gmax[k]) && gmax[k] > 0.0))
      return std::unexpected(failed("direct variograms need a positive finite γ"));

  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < nvar; ++i)
    for (std::size_t j = i; j < nvar; ++j) {
      if (!x[i][j]) continue;
      Pooled src;
      if (i == j) {
        src = direct[i];
      } else {
        auto p = pool_entry(*x[i][j], ndirs);
        if (!p) return std::unexpected(p.error());
        src = std::move(*p);
      }
      // Same scale that `to_rows` later multiplies back: with largest γ 4 and 9, the cross values
      // are divided by 6.
      const double sigma = std::sqrt(gmax[i] * gmax[j]);
      Pair pr;
      pr.lags = src.e.lags;
      pr.model_lags = src.e.lags;
      pr.direction = src.direction;
      pr.counts = src.e.counts;
      pr.gammas = src.e.gammas;
      for (double& g : pr.gammas) g /= sigma;
      pr.i = i;
      pr.j = j;
      pairs.push_back(std::move(pr));
    }

  const std::size_t K = request.structures.size();
  Variogram start;
  std::vector<double> theta0;
  std::vector<OptBound> bounds;
  // The normalised direct variograms are pooled into one scalar fit, whose ranges start the
  // search. Cross pairs are left out because their γ may be negative.
  if (!dirs) {
    Experimental pooled;
    for (const Pair& pr : pairs) {
      if (pr.i != pr.j) continue;
      pooled.lags.insert(pooled.lags.end(), pr.lags.begin(), pr.lags.end());
      pooled.gammas.insert(pooled.gammas.end(), pr.gammas.begin(), pr.gammas.end());
      pooled.counts.insert(pooled.counts.end(), pr.counts.begin(), pr.counts.end());
    }
    auto s = fit_nested(pooled, request, weighting);
    if (!s) return std::unexpected(s.error());
    start = std::move(s->model);
    theta0 = {0.0, 0.0, 0.0, 1.0, 1.0};
    // Fixes the angles at 0 and the ratios at 1, which leaves the ranges as the only moving part
    // and the stretch factor at 1.
    bounds = {Bound{0.0, 0.0}, Bound{0.0, 0.0}, Bound{0.0, 0.0}, Bound{1.0, 1.0}, Bound{1.0, 1.0}};
    for (const Bound& b : pb->ranges) bounds.push_back(b);
  } else {
    std::vector<Experimental> copies;
    std::vector<std::pair<double, double>> repeated;
    double hmax = 0.0;
    for (std::size_t k = 0; k < nvar; ++k)
      for (std::size_t d = 0; d < ndirs; ++d) {
        Experimental c = (*x[k][k])[d];
        // Drops the covariances, which would no longer agree with the rescaled γ.
        c.covariances.reset();
        for (double& g : c.gammas) g /= gmax[k];
        for (const double h : c.lags)
          if (h > hmax) hmax = h;
        copies.push_back(std::move(c));
        // Each variable adds its own copy of each direction, pushed together with its variogram so
        // that the two lists stay matched for `fit_directional`.
        repeated.push_back(directions[d]);
      }
    auto s = fit_directional(copies, repeated, request, dirs->anisotropy, weighting);
    if (!s) return std::unexpected(s.error());
    start = std::move(s->model);
    // The dereference relies on `fit_directional` attaching an anisotropy to each model it returns
    // successfully.
    const Angles& a = start.anisotropy()->angles();
    theta0 = {a.azimuth, a.dip, a.rake, a.semi, a.minor};
    auto lim = limits(directions, dirs->anisotropy, request, hmax);
    if (!lim) return std::unexpected(lim.error());
    bounds = std::move(*lim);
  }
  for (const Structure& s : start.structures()) theta0.push_back(s.range);
  theta0.resize(5 + K, 0.0);

  const std::vector<Point> u = units(directions);
  std::vector<Model> models;
  for (const StructureSpec& s : request.structures) models.push_back(s.model);
  const bool nugget_free = !request.nugget;
  // The search rewrites `model_lags` in this copy on each trial, from `lags`, which stay as
  // measured.
  std::vector<Pair> work = pairs;
  auto objective = [&](const std::vector<double>& theta) {
    const std::vector<double> phi = stretch(theta, u);
    for (Pair& pr : work)
      for (std::size_t l = 0; l < pr.lags.size(); ++l) pr.model_lags[l] = pr.lags[l] * phi[pr.direction[l]];
    CoregSolution s = solve_coreg(work, nvar, models, std::span<const double>(theta).subspan(5), nugget_free,
                                  weighting, start);
    return std::pair{s.objective, std::move(s.matrices)};
  };
  // `F` is the error in normalised units; the matrices are scaled back below but the error is not.
  auto [theta, F, mats] = detail::descend(theta0, bounds, objective);

  std::vector<CoregStructure> structures;
  for (std::size_t k = 0; k < K; ++k) structures.push_back({models[k], theta[5 + k], to_rows(mats[k + 1], gmax)});
  auto model = Coregionalization::make(to_rows(mats[0], gmax), std::move(structures));
  if (!model) return std::unexpected(model.error());
  if (dirs) {
    auto aniso = canonical(theta, std::span<const OptBound>(bounds).first(3), dirs->anisotropy.ratios);
    if (!aniso) return std::unexpected(aniso.error());
    return CoregFit{model->with_anisotropy(std::move(*aniso)), F};
  }
  return CoregFit{std::move(*model), F};
}

// Fits one shape shared by the variables, then a single coefficient per pair. The scalar fit fixes
// ranges, anisotropy and the split between nugget and sills, so only one matrix remains to be
// found.
VarioResult<CoregFit> fit_intrinsic(const ExperimentalMatrix& x, const std::optional<DirectionSpec>& dirs,
                                    const NestedSpec& request, Weighting weighting) {
  if (!square(x)) return std::unexpected(invalid("experimental variograms must form an nvar x nvar matrix"));
  const std::size_t nvar = x.size();
  for (const StructureSpec& s : request.structures)
    if (s.sill) return std::unexpected(invalid("sill bounds do not apply to an intrinsic coregionalization"));
  const std::vector<std::pair<double, double>> directions =
      dirs ? dirs->directions : std::vector<std::pair<double, double>>{{0.0, 0.0}};
  const std::size_t ndirs = directions.size();

  std::vector<double> gmax(nvar);
  std::vector<Experimental> copies;
  for (std::size_t k = 0; k < nvar; ++k) {
    if (!x[k][k]) return std::unexpected(invalid("missing direct variogram " + std::to_string(k)));
    const auto& entry = *x[k][k];
    if (entry.size() != ndirs) return std::unexpected(invalid(count_message(entry.size(), ndirs)));
    double m = 0.0;
    for (const Experimental& e : entry)
      for (const double g : e.gammas)
        if (g > m) m = g;
    if (!(std::isfinite(m) && m > 0.0)) return std::unexpected(failed("direct variograms need a positive finite γ"));
    gmax[k] = m;
    for (const Experimental& e : entry) {
      Experimental c = e;
      c.covariances.reset();
      for (double& g : c.gammas) g /= m;
      copies.push_back(std::move(c));
    }
  }
  Variogram v;
  if (dirs) {
    std::vector<std::pair<double, double>> repeated;
    // Repeats the whole list of directions once per variable, the same order in which `copies` was
    // filled: variable first, then direction.
    for (std::size_t k = 0; k < nvar; ++k) repeated.insert(repeated.end(), directions.begin(), directions.end());
    auto s = fit_directional(copies, repeated, request, dirs->anisotropy, weighting);
    if (!s) return std::unexpected(s.error());
    v = std::move(s->model);
  } else {
    Pooled pooled;
    for (const Experimental& c : copies) append(pooled, c, 0);
    auto s = fit_nested(pooled.e, request, weighting);
    if (!s) return std::unexpected(s.error());
    v = std::move(s->model);
  }
  double sills = 0.0;
  for (const Structure& st : v.structures()) sills += st.sill;
  // Total sill of the fitted shape. Dividing by it below gives a shape with plateau 1, so the
  // coefficients alone carry the scale; hence it must be positive.
  const double s = v.nugget() + sills;
  if (!(std::isfinite(s) && s > 0.0)) return std::unexpected(failed("the fitted shape has no positive sill"));
  const std::vector<Point> u = units(directions);

  struct Triple {
    double w, g, y;
  };
  struct Fitted {
    std::size_t i, j;
    std::vector<Triple> t;
  };
  std::vector<Fitted> fitted;
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(nvar, nvar);
  for (std::size_t i = 0; i < nvar; ++i)
    for (std::size_t j = i; j < nvar; ++j) {
      if (!x[i][j]) continue;
      const auto& entry = *x[i][j];
      if (entry.size() != ndirs) return std::unexpected(invalid(count_message(entry.size(), ndirs)));
      const double sigma = std::sqrt(gmax[i] * gmax[j]);
      Fitted f{i, j, {}};
      for (std::size_t d = 0; d < ndirs; ++d) {
        const Experimental& e = entry[d];
        const std::size_t L = std::min({e.lags.size(), e.gammas.size(), e.counts.size()});
        for (std::size_t l = 0; l < L; ++l) {
          const double h = e.lags[l];
          const double dx = h * u[d][0], dy = h * u[d][1], dz = h * u[d][2];
          // Squared lag after the anisotropy is taken out. Without anisotropy the direction has
          // length 1 and this is just h².
          const double q = v.anisotropy() ? v.anisotropy()->lag2(dx, dy, dz) : dx * dx + dy * dy + dz * dz;
          const double g = q > 0.0 ? (v.nugget() + structures_sum(v.structures(), std::sqrt(q))) / s : 0.0;
          const double n = static_cast<double>(e.counts[l]);
          double w = 1.0;
          switch (weighting) {
            case Weighting::Uniform: w = 1.0; break;
            case Weighting::Count: w = n; break;
            // Weighs by the γ of the common shape, which is known before the coefficients are, so
            // no repeated passes are needed. The distance weight below uses the measured lag.
            case Weighting::CountGamma: { const double fl = floor6(g); w = n / (fl * fl); break; }
            case Weighting::CountDistance: { const double fl = floor6(h); w = n / (fl * fl); break; }
          }
          f.t.push_back({w, g, e.gammas[l] / sigma});
        }
      }
      double sgg = 0.0, sgy = 0.0;
      for (const Triple& t : f.t) {
        sgg += t.w * t.g * t.g;
        sgy += t.w * t.g * t.y;
      }
      // Weighted least squares with a single unknown. For equal weights, shape values 0.5 and 1
      // and data 0.2 and 0.5 it gives 0.6 / 1.25 = 0.48; without usable lags it is 0.
      const double c = sgg > 0.0 ? sgy / sgg : 0.0;
      C(i, j) = C(j, i) = c;
      fitted.push_back(std::move(f));
    }
  // The pairs were fitted separately, so the matrix may not be positive semidefinite yet. The
  // projection can change entries, which is why the error is summed afterwards from the stored
  // triples.
  C = psd_eigen(C);
  double wsse = 0.0;
  for (const Fitted& f : fitted) {
    const double factor = f.i != f.j ? 2.0 : 1.0;
    double sum = 0.0;
    for (const Triple& t : f.t) {
      const double r = t.y - C(f.i, f.j) * t.g;
      sum += t.w * (r * r);
    }
    wsse += factor * sum;
  }
  auto model = Coregionalization::intrinsic(v, to_rows(C, gmax), nvar);
  if (!model) return std::unexpected(model.error());
  return CoregFit{std::move(*model), wsse};
}

}  // namespace gralven::variogram
