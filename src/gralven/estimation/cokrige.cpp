/*
 * Solves cokriging systems for one variable at one or several targets. Each entry point wraps its
 * arguments in a `CoList`; `co_system` checks it and factorises the matrix, `co_rhs` writes the
 * right-hand side, and `co_estimate` turns the solution into a value, a variance and weights.
 * `co_system` has to succeed first, because the later steps index by variable without checking
 * again. Without collocated values the matrix does not involve the target, which lets
 * `cokrige_targets` share one system among its targets. Scratch storage is per thread and
 * overwritten by later calls, so results are copied out of it.
 */
#include "gralven/estimation/cokrige.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>

#include "gralven/estimation/krige_windows.h"
#include "gralven/estimation/kriging_algebra_reuse.h"

namespace gralven::estimation {

namespace json = util::json;

namespace {

// Indexed by `CoKind::Tag`: `read_json` compares the position found here with the enum, so both
// must keep the same order.
constexpr std::string_view kCoKindNames[] = {"Simple", "Ordinary"};
constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();

// The samples followed by the collocated values placed at the target, read
// in place so that the collocated form copies nothing.
struct CoList {
  // Views of the caller's arrays, which must outlive the list.
  std::span<const CoSample> samples;
  std::span<const Collocated> collocated;
  Point target;

  std::size_t size() const { return samples.size() + collocated.size(); }
  std::uint64_t variable(std::size_t i) const {
    return i < samples.size() ? samples[i].variable : collocated[i - samples.size()].first;
  }
  double value(std::size_t i) const {
    return i < samples.size() ? samples[i].value : collocated[i - samples.size()].second;
  }
  Point point(std::size_t i) const { return i < samples.size() ? samples[i].point() : target; }
};

// Position of each variable among the variables present (kAbsent for the
// others), kept per thread beside the kriging workspace.
std::vector<std::size_t>& thread_groups() {
  // Keeps its capacity between calls. The next ordinary system on this thread overwrites it, so
  // `co_system` copies the one position needed later into `constraint`.
  thread_local std::vector<std::size_t> groups;
  return groups;
}

// A[j][i] = cov(v_i at x_i, v_j at x_j) into the top-left n × n block of the
// row-major N × N matrix `a`.
void fill_matrix(double* a, std::size_t big_n, const CoList& list,
                 const variogram::Coregionalization& model) {
  const std::size_t n = list.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point xi = list.point(i);
    const std::size_t vi = list.variable(i);
    // Both triangles are evaluated, so no symmetry is assumed. The row stride is N, not n: with n
    // = 3 and N = 5, j = 2 and i = 1 address a[11].
    for (std::size_t j = 0; j < n; ++j)
      a[j * big_n + i] = model.cross_cov(vi, list.variable(j), xi, list.point(j));
  }
}

// b_i = cov(v_i at x_i, t at x0).
void fill_rhs(double* b, const CoList& list, std::size_t t, const variogram::Coregionalization& model) {
  for (std::size_t i = 0; i < list.size(); ++i)
    b[i] = model.cross_cov(list.variable(i), t, list.point(i), list.target);
}

// The factor of the system of the list (position and variable of each
// entry), shared with earlier targets of the same list.
SharedFactor factor_of(const CoList& list, SystemShape shape, std::size_t big_n,
                       const variogram::Coregionalization& model,
                       util::FunctionRef<void(double*)> fill) {
  thread_local std::vector<double> keys;
  const std::size_t n = list.size();
  keys.resize(4 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point p = list.point(i);
    // A collocated entry contributes the target's own coordinates here, so its key changes from
    // target to target, while a list of samples alone gives the same key for all of them.
    keys[4 * i] = p[0];
    keys[4 * i + 1] = p[1];
    keys[4 * i + 2] = p[2];
    // The variable belongs in the key because the same positions with other variables give another
    // matrix.
    keys[4 * i + 3] = static_cast<double>(list.variable(i));
  }
  SystemKey key;
  key.shape = shape;
  key.coregionalization = &model;
  key.width = 4;
  key.rows = keys;
  key.m = big_n;
  return factor_system(key, [&](std::size_t, double* a) { fill(a); });
}

// The system of a list, checked and factorised: its order, the position of
// each variable among those present (ordinary only) and the factor.
struct CoSystem {
  std::size_t t = 0;      // the target variable
  std::size_t size = 0;   // the order of the matrix
  double c0 = 0.0;        // the sill of the target variable
  std::size_t constraint = 0;  // ordinary: the target variable's constraint row, after the samples
  SharedFactor factor;
};

// Range checks come before the first use of a variable as an index into the model, the means or
// `groups`. Collocated entries count as samples throughout, so a list holding only those is not
// empty.
EstimResult<CoSystem> co_system(const CoList& list, std::uint64_t target_variable,
                                const variogram::Coregionalization& model, const CoKind& kind) {
  const std::size_t n = list.size();
  const std::size_t nvar = model.nvar();
  if (n == 0) return std::unexpected(EstimError::insufficient_data("no samples"));
  if (target_variable >= nvar)
    return std::unexpected(EstimError::invalid_parameters("target variable out of range"));
  for (std::size_t i = 0; i < n; ++i)
    if (list.variable(i) >= nvar)
      return std::unexpected(EstimError::invalid_parameters("sample variable out of range"));
  CoSystem out;
  out.t = static_cast<std::size_t>(target_variable);
  out.c0 = model.sill(out.t, out.t);

  if (kind.is_simple()) {
    // `co_estimate` reads a mean for the target variable and for each entry's variable, so the
    // lengths must agree before anything is solved.
    if (kind.means().size() != nvar)
      return std::unexpected(EstimError::invalid_parameters("means length \u2260 nvar"));
    out.size = n;
    out.factor = factor_of(list, SystemShape::CoSimple, n, model,
                           [&](double* a) { fill_matrix(a, n, list, model); });
    if (!out.factor.ok()) return std::unexpected(EstimError::singular("simple cokriging singular"));
    return out;
  }

  // One unbiasedness constraint per variable present, in ascending order.
  std::vector<std::size_t>& groups = thread_groups();
  groups.assign(nvar, kAbsent);
  // The 0 only marks a variable as present; the loop below replaces it with its position. With
  // nvar = 3 and entries of variables 0 and 2, `groups` becomes {0, kAbsent, 1} and m = 2.
  for (std::size_t i = 0; i < n; ++i) groups[list.variable(i)] = 0;
  std::size_t m = 0;
  for (std::size_t v = 0; v < nvar; ++v)
    if (groups[v] != kAbsent) groups[v] = m++;
  // The target variable's weights must sum to 1, which needs at least one entry of that variable.
  // Other variables may be missing: they get no constraint row, since an all-zero row would make
  // the matrix singular.
  if (groups[out.t] == kAbsent)
    return std::unexpected(EstimError::insufficient_data("no sample of the target variable"));

  const std::size_t big_n = n + m;
  out.size = big_n;
  out.constraint = groups[out.t];
  out.factor = factor_of(list, SystemShape::CoOrdinary, big_n, model, [&](double* a) {
    // Clears all but the top-left n × n block, which `fill_matrix` writes in full: sample rows
    // from column n on, constraint rows entirely.
    for (std::size_t r = 0; r < big_n; ++r)
      for (std::size_t c = r < n ? n : 0; c < big_n; ++c) a[r * big_n + c] = 0.0;
    fill_matrix(a, big_n, list, model);
    for (std::size_t i = 0; i < n; ++i) {
      // Constraint rows follow the samples: with n = 4 and the groups {0, kAbsent, 1}, an entry of
      // variable 2 has its ones in row and column 5.
      const std::size_t g = n + groups[list.variable(i)];
      a[i * big_n + g] = 1.0;
      a[g * big_n + i] = 1.0;
    }
  });
  if (!out.factor.ok()) return std::unexpected(EstimError::singular("ordinary cokriging singular"));
  return out;
}

// The right-hand side of the list's target into the `system.size` values of
// `b`: the covariances, then (ordinary) 1 in the target variable's
// constraint row and 0 in the others.
void co_rhs(const CoSystem& system, const CoList& list, const variogram::Coregionalization& model,
            double* b) {
  const std::size_t n = list.size();
  fill_rhs(b, list, system.t, model);
  // Equal sizes mean simple cokriging; an ordinary system has at least one constraint row.
  if (system.size == n) return;
  std::fill(b + n, b + system.size, 0.0);
  b[n + system.constraint] = 1.0;
}

// `x` is the solved vector and `b` the untouched right-hand side; both have `system.size` values,
// entries first and multipliers after them.
Estimate co_estimate(const CoSystem& system, const CoList& list, const CoKind& kind,
                     std::span<const double> x, std::span<const double> b) {
  const std::size_t n = list.size();
  Estimate e;
  e.n = n;
  e.lagrange = std::numeric_limits<double>::quiet_NaN();
  e.sill = std::numeric_limits<double>::quiet_NaN();
  e.weights.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
  if (kind.is_simple()) {
    const std::vector<double>& means = kind.means();
    double s = 0.0, wb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // Each value enters as a residual from its own variable's mean. With means {10, 2}, target
      // variable 0, a value 12 of variable 0 weighted 0.5 and a value 3 of variable 1 weighted
      // 0.25, the estimate is 10 + 1 + 0.25 = 11.25.
      s += x[i] * (list.value(i) - means[list.variable(i)]);
      wb += x[i] * b[i];
    }
    e.value = means[system.t] + s;
    e.variance = clamp_variance(system.c0 - wb);
    return e;
  }
  double value = 0.0, wb = 0.0, mu = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    value += x[i] * list.value(i);
    wb += x[i] * b[i];
  }
  // `b` is 1 in the target variable's constraint row and 0 in the others, so this picks out that
  // variable's multiplier. With c0 = 1, wb = 0.7 and mu = −0.1 the variance is 0.4.
  for (std::size_t k = n; k < system.size; ++k) mu += x[k] * b[k];
  e.value = value;
  e.variance = clamp_variance(system.c0 - wb - mu);
  return e;
}

EstimResult<Estimate> solve(const CoList& list, std::uint64_t target_variable,
                            const variogram::Coregionalization& model, const CoKind& kind) {
  GRALVEN_ASSIGN_OR_RETURN(const CoSystem system, co_system(list, target_variable, model, kind));
  const std::size_t m = system.size;
  Workspace& ws = thread_workspace();
  // `aux` holds b in its first m values and the solver's scratch in the next m. The pointers are
  // taken only after this call, as growing a buffer can move it.
  ws.ensure_vectors(m, 2 * m);
  double* x = ws.rhs.data();
  double* b = ws.aux.data();
  co_rhs(system, list, model, b);
  // The solution replaces the right-hand side in `x`, while the variance still needs the original,
  // hence the copy.
  std::copy(b, b + m, x);
  system.factor.solve({x, m}, {b + m, m});
  return co_estimate(system, list, kind, {x, m}, {b, m});
}

}  // namespace

void write_json(json::Writer& w, const CoKind& kind) {
  if (!kind.is_simple()) {
    w.string("Ordinary");
    return;
  }
  w.begin_object()
      .key("Simple")
      .begin_object()
      .field("means", kind.means())
      .end_object()
      .end_object();
}

// `kind` is assigned only once reading has succeeded, so a failed read leaves it unchanged. The
// number of means is not compared with a model here; `co_system` does that.
json::Expected<void> read_json(const json::Value& v, CoKind& kind) {
  auto tagged = json::read_tagged(v, kCoKindNames);
  if (!tagged) return std::unexpected(std::move(tagged).error());
  const json::Value* payload = tagged->payload;
  if (tagged->index == CoKind::Ordinary) {
    if (payload && !payload->is_null())
      return std::unexpected(json::invalid_type(*payload, "unit variant"));
    kind = CoKind::ordinary();
    return {};
  }
  // A bare "Simple" is refused because it carries no means.
  if (!payload) return std::unexpected(json::invalid_type("unit variant", v, "struct variant"));
  std::vector<double> means;
  auto r = json::record(*payload, "variant").required("means", means).object_only().read();
  if (!r) return r;
  kind = CoKind::simple(std::move(means));
  return {};
}

EstimResult<Estimate> cokrige(const Point& target, std::uint64_t target_variable,
                              std::span<const CoSample> samples,
                              const variogram::Coregionalization& model, const CoKind& kind) {
  return solve(CoList{samples, {}, target}, target_variable, model, kind);
}

EstimResult<Estimate> collocated_cokrige(const Point& target, std::uint64_t target_variable,
                                         std::span<const CoSample> samples,
                                         std::span<const Collocated> collocated,
                                         const variogram::Coregionalization& model,
                                         const CoKind& kind) {
  return solve(CoList{samples, collocated, target}, target_variable, model, kind);
}

std::vector<EstimResult<Estimate>> cokrige_targets(std::span<const Point> targets,
                                                   std::uint64_t target_variable,
                                                   std::span<const CoSample> samples,
                                                   const variogram::Coregionalization& model,
                                                   const CoKind& kind) {
  std::vector<EstimResult<Estimate>> out;
  out.reserve(targets.size());
  // No targets give an empty result, and a single one takes the direct path.
  if (targets.size() < 2) {
    for (const Point& t : targets) out.push_back(cokrige(t, target_variable, samples, model, kind));
    return out;
  }
  // The list of the first target: the matrix does not depend on the target.
  auto system = co_system(CoList{samples, {}, targets[0]}, target_variable, model, kind);
  if (!system) {
    // The checks and the factorisation depend on the samples, not the target, so one failure holds
    // for every target and is repeated to keep one result per target.
    out.assign(targets.size(), std::unexpected(system.error()));
    return out;
  }
  solve_window(
      system->factor, system->size, targets.size(),
      [&](std::size_t j, std::span<double> b) {
        co_rhs(*system, CoList{samples, {}, targets[j]}, model, b.data());
      },
      [&](std::size_t j, std::span<const double> x, std::span<const double> b) {
        // Results are appended, so their order is the order in which `solve_window` hands back the
        // targets; it must be ascending in j to match `targets`.
        out.push_back(co_estimate(*system, CoList{samples, {}, targets[j]}, kind, x, b));
      });
  return out;
}

}  // namespace gralven::estimation
