#include "gralven/estimation/kriging_algebra.h"

#include "gralven/util/dense_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

namespace gralven::estimation {

namespace json = util::json;

namespace {

constexpr std::string_view kKindNames[] = {"Ordinary", "Simple", "Indicator"};

}  // namespace

// ---- Kind ------------------------------------------------------------------

void write_json(json::Writer& w, const Kind& kind) {
  switch (kind.tag()) {
    case Kind::Ordinary:
      w.string("Ordinary");
      return;
    case Kind::Simple:
      w.begin_object().key("Simple").begin_object().field("mean", kind.mean()).end_object().end_object();
      return;
    case Kind::Indicator:
      w.begin_object()
          .key("Indicator")
          .begin_object()
          .field("threshold", kind.threshold())
          .end_object()
          .end_object();
      return;
  }
}

json::Expected<void> read_json(const json::Value& v, Kind& kind) {
  auto tagged = json::read_tagged(v, kKindNames);
  if (!tagged) return std::unexpected(std::move(tagged).error());
  const json::Value* payload = tagged->payload;
  if (tagged->index == Kind::Ordinary) {
    if (payload && !payload->is_null()) return std::unexpected(json::invalid_type(*payload, "unit variant"));
    kind = Kind::ordinary();
    return {};
  }
  if (!payload) return std::unexpected(json::invalid_type("unit variant", v, "struct variant"));
  const bool simple = tagged->index == Kind::Simple;
  double param = 0.0;
  auto r = json::record(*payload, "variant").required(simple ? "mean" : "threshold", param).object_only().read();
  if (!r) return r;
  kind = simple ? Kind::simple(param) : Kind::indicator(param);
  return {};
}

// ---- Estimate --------------------------------------------------------------

double Estimate::negative_weight_sum() const {
  if (weights.empty()) return std::numeric_limits<double>::quiet_NaN();
  double s = -0.0;
  for (double w : weights)
    if (w < 0.0) s += w;
  return s;
}

double Estimate::efficiency() const { return kriging_efficiency(sill, variance); }
double Estimate::slope() const { return slope_of_regression(sill, variance, lagrange); }

// ---- PolyBasis and DriftSpec -----------------------------------------------

PolyBasis PolyBasis::make(std::span<const Point> points, unsigned degree) {
  PolyBasis b;
  b.degree = degree;
  const double count = points.empty() ? 1.0 : static_cast<double>(points.size());
  // Sums of sorted terms: the basis depends on the set of points, not on
  // their order, so that targets sharing their neighbours build the same
  // drift rows (and can share a factorised system).
  thread_local std::vector<double> terms;
  const auto sorted_sum = [](std::vector<double>& t) {
    // NaNs last: the order stays a strict one.
    const auto numbers_end = std::partition(t.begin(), t.end(), [](double v) { return !std::isnan(v); });
    std::sort(t.begin(), numbers_end);
    double sum = 0.0;
    for (double v : t) sum += v;
    return sum;
  };
  for (int a = 0; a < 3; ++a) {
    terms.clear();
    for (const Point& p : points) terms.push_back(p[a]);
    const double mean = sorted_sum(terms) / count;
    terms.clear();
    for (const Point& p : points) {
      const double d = p[a] - mean;
      terms.push_back(d * d);
    }
    const double sd = std::sqrt(sorted_sum(terms) / count);
    b.center[a] = mean;
    b.active[a] = sd > 1e-9;
    b.scale[a] = b.active[a] ? sd : 1.0;
  }
  return b;
}

std::size_t PolyBasis::size() const {
  const std::size_t k = static_cast<std::size_t>(active[0]) + active[1] + active[2];
  std::size_t s = 1;
  if (degree >= 1) s += k;
  if (degree >= 2) s += k * (k + 1) / 2;
  return s;
}

void PolyBasis::eval_into(const Point& p, std::span<double> out) const {
  double u[3];
  int k = 0;
  for (int a = 0; a < 3; ++a)
    if (active[a]) u[k++] = (p[a] - center[a]) / scale[a];
  std::size_t i = 0;
  out[i++] = 1.0;
  if (degree >= 1)
    for (int a = 0; a < k; ++a) out[i++] = u[a];
  if (degree >= 2)
    for (int a = 0; a < k; ++a)
      for (int b = a; b < k; ++b) out[i++] = u[a] * u[b];
}

std::vector<double> PolyBasis::eval(const Point& p) const {
  std::vector<double> out(size());
  eval_into(p, out);
  return out;
}

DriftSpec DriftSpec::simple(std::size_t n) {
  DriftSpec d;
  d.rows.assign(n, {});
  return d;
}

DriftSpec DriftSpec::ordinary(std::size_t n) {
  DriftSpec d;
  d.rows.assign(n, std::vector<double>{1.0});
  d.target = {1.0};
  return d;
}

DriftSpec DriftSpec::polynomial(std::span<const Point> samples, const Point& target, unsigned degree) {
  const PolyBasis basis = PolyBasis::make(samples, degree);
  DriftSpec d;
  d.rows.reserve(samples.size());
  for (const Point& s : samples) d.rows.push_back(basis.eval(s));
  d.target = basis.eval(target);
  return d;
}

DriftSpec DriftSpec::with_external(DriftSpec drift, std::span<const std::vector<double>> samples,
                                   std::span<const double> target) {
  const std::size_t m = std::min(drift.rows.size(), samples.size());
  for (std::size_t i = 0; i < m; ++i) drift.rows[i].insert(drift.rows[i].end(), samples[i].begin(), samples[i].end());
  drift.target.insert(drift.target.end(), target.begin(), target.end());
  return drift;
}

// ---- dense LU ----------------------------------------------------------------

bool system_units(std::span<const double> a, std::size_t n, std::optional<std::size_t> covariances,
                  std::span<double> unit) {
  if (!covariances) {
    for (std::size_t i = 0; i < n; ++i) {
      double u = 0.0;
      for (std::size_t c = 0; c < n; ++c) u = std::max(u, std::abs(a[i * n + c]));
      if (!(u > 0.0) || !std::isfinite(u)) return false;
      unit[i] = std::sqrt(u);
    }
    return true;
  }
  const std::size_t nc = std::min(*covariances, n);
  for (std::size_t i = 0; i < nc; ++i) {
    const double d = a[i * n + i];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    unit[i] = std::sqrt(d);
  }
  for (std::size_t l = nc; l < n; ++l) {
    double u = 0.0;
    for (std::size_t i = 0; i < nc; ++i) u = std::max(u, std::abs(a[i * n + l]) / unit[i]);
    // A border row without entries in the covariance rows cannot be satisfied.
    if (!(u > 0.0) || !std::isfinite(u)) return false;
    unit[l] = u;
  }
  return true;
}

namespace {

// Systems at least this large take the blocked factorisation (which gives
// the plain elimination's factor, faster from about this size on) ...
constexpr std::size_t kBlockedFactorFrom = 32;
// ... and the vectorised triangular solves; below it the plain loops, whose
// order of terms differs, are faster.
constexpr std::size_t kBlockedFrom = 64;

// The row r in [first, rows) whose entry column[r * stride] is largest in
// magnitude; the first of equal ones.
std::size_t pivot_row(const double* column, std::size_t stride, std::size_t first, std::size_t rows) {
  std::size_t p = first;
  double best = std::abs(column[first * stride]);
  for (std::size_t r = first + 1; r < rows; ++r) {
    const double v = std::abs(column[r * stride]);
    if (v > best) {
      best = v;
      p = r;
    }
  }
  return p;
}

// Plain elimination with partial pivoting; every pivot is compared with the
// scales of its original row and its column.
bool small_lu_factor(std::span<double> a, std::size_t n, std::span<std::size_t> pivots,
                     std::span<const double> unit) {
  thread_local std::vector<std::size_t> row_of;
  if (row_of.size() < n) row_of.resize(n);
  for (std::size_t i = 0; i < n; ++i) row_of[i] = i;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t p = pivot_row(&a[k], n, k, n);
    pivots[k] = p;
    const double pivot = a[p * n + k];
    if (!(std::abs(pivot) > kPivotTolerance * unit[row_of[p]] * unit[k])) return false;
    if (p != k) {
      for (std::size_t c = 0; c < n; ++c) std::swap(a[k * n + c], a[p * n + c]);
      std::swap(row_of[k], row_of[p]);
    }
    const double* row_k = &a[k * n];
    for (std::size_t r = k + 1; r < n; ++r) {
      double* row_r = &a[r * n];
      const double f = row_r[k] / pivot;
      row_r[k] = f;
      for (std::size_t c = k + 1; c < n; ++c) row_r[c] -= f * row_k[c];
    }
  }
  return true;
}

// Columns factorised together before the rest of the matrix is updated.
constexpr std::size_t kPanelWidth = 64;
// Columns of the rest updated as one task.
constexpr std::size_t kStripWidth = 256;

// Columns of a panel eliminated one by one; wider parts of a panel are
// split in two.
constexpr std::size_t kPanelLeaf = 16;

// Factorises the columns [c0, c1) of the `rows` × w panel `panel` (rows
// from c0 on) whose first column is column p0 of the matrix: the left half
// first, then the right half updated by it at once, then the right half
// factorised. Rows are swapped across the whole width of the panel. Each
// entry takes its updates in the order of the plain elimination.
bool factor_panel(std::span<double> panel, std::size_t rows, std::size_t w, std::size_t p0,
                  std::size_t c0, std::size_t c1, std::span<std::size_t> pivots,
                  std::span<const double> unit, std::span<std::size_t> row_of) {
  namespace dense = util::dense;
  if (c1 - c0 > kPanelLeaf) {
    const std::size_t mid = c0 + (c1 - c0) / 2;
    if (!factor_panel(panel, rows, w, p0, c0, mid, pivots, unit, row_of)) return false;
    dense::solve_unit_lower(mid - c0, c1 - mid, {&panel[c0 * w + c0], w},
                            {&panel[c0 * w + mid], w});
    dense::subtract_product(rows - mid, c1 - mid, mid - c0, {&panel[mid * w + c0], w},
                            {&panel[c0 * w + mid], w}, {&panel[mid * w + mid], w});
    return factor_panel(panel, rows, w, p0, mid, c1, pivots, unit, row_of);
  }
  for (std::size_t c = c0; c < c1; ++c) {
    const std::size_t p = pivot_row(&panel[c], w, c, rows);
    pivots[p0 + c] = p0 + p;
    const double pivot = panel[p * w + c];
    if (!(std::abs(pivot) > kPivotTolerance * unit[row_of[p0 + p]] * unit[p0 + c])) return false;
    if (p != c) {
      std::swap_ranges(&panel[c * w], &panel[(c + 1) * w], &panel[p * w]);
      std::swap(row_of[p0 + c], row_of[p0 + p]);
    }
    for (std::size_t r = c + 1; r < rows; ++r) panel[r * w + c] /= pivot;
    dense::subtract_product(rows - c - 1, c1 - c - 1, 1, {&panel[(c + 1) * w + c], w},
                            {&panel[c * w + c + 1], w}, {&panel[(c + 1) * w + c + 1], w});
  }
  return true;
}

// The elimination of small_lu_factor, reorganised: each panel of columns is
// factorised apart (copied out so that its columns are read from contiguous
// memory), its row swaps are then applied to the other columns, the rows of
// the panel are solved for the columns right of it and the rows below take
// the panel's product at once. Every entry goes through the same operations
// in the same order as in the plain elimination, so pivots, verdict and
// factor are those of small_lu_factor, bit for bit.
bool blocked_lu_factor(std::span<double> a, std::size_t n, std::span<std::size_t> pivots,
                       std::span<const double> unit, ShareTasks share) {
  namespace dense = util::dense;
  thread_local std::vector<std::size_t> row_of;
  thread_local std::vector<double> panel;
  if (row_of.size() < n) row_of.resize(n);
  for (std::size_t i = 0; i < n; ++i) row_of[i] = i;
  for (std::size_t p0 = 0; p0 < n; p0 += kPanelWidth) {
    const std::size_t w = std::min(kPanelWidth, n - p0);
    const std::size_t rows = n - p0;
    panel.resize(rows * w);
    for (std::size_t r = 0; r < rows; ++r) std::copy_n(&a[(p0 + r) * n + p0], w, &panel[r * w]);
    if (!factor_panel(panel, rows, w, p0, 0, w, pivots, unit, row_of)) return false;
    for (std::size_t r = 0; r < rows; ++r) std::copy_n(&panel[r * w], w, &a[(p0 + r) * n + p0]);
    const std::size_t p1 = p0 + w;
    for (std::size_t k = p0; k < p1; ++k) {
      if (pivots[k] == k) continue;
      double* x = &a[k * n];
      double* y = &a[pivots[k] * n];
      std::swap_ranges(x, x + p0, y);
      std::swap_ranges(x + p1, x + n, y + p1);
    }
    if (p1 == n) break;
    // The columns right of the panel in strips, each solved for the panel's
    // rows and then updated below them.
    const std::size_t strips = (n - p1 + kStripWidth - 1) / kStripWidth;
    share(strips, [&](std::size_t s) {
      const std::size_t c0 = p1 + s * kStripWidth;
      const std::size_t width = std::min(kStripWidth, n - c0);
      dense::solve_unit_lower(w, width, {&a[p0 * n + p0], n}, {&a[p0 * n + c0], n});
      dense::subtract_product(n - p1, width, w, {&a[p1 * n + p0], n}, {&a[p0 * n + c0], n},
                              {&a[p1 * n + c0], n});
    });
  }
  return true;
}

// Tasks run one after the other on the calling thread.
constexpr auto run_here = [](std::size_t count, util::FunctionRef<void(std::size_t)> task) {
  for (std::size_t i = 0; i < count; ++i) task(i);
};

}  // namespace

bool lu_factor(std::span<double> a, std::size_t n, std::span<std::size_t> pivots,
               std::optional<std::size_t> covariances) {
  return lu_factor(a, n, pivots, covariances, run_here);
}

bool lu_factor(std::span<double> a, std::size_t n, std::span<std::size_t> pivots,
               std::optional<std::size_t> covariances, ShareTasks share) {
  // Scales kept per thread so that a solve does not allocate.
  thread_local std::vector<double> unit;
  if (unit.size() < n) unit.resize(n);
  if (!system_units(a, n, covariances, unit)) return false;
  return n >= kBlockedFactorFrom ? blocked_lu_factor(a, n, pivots, unit, share)
                                 : small_lu_factor(a, n, pivots, unit);
}

void lu_solve(std::span<const double> lu, std::size_t n, std::span<const std::size_t> pivots,
              std::span<double> b) {
  for (std::size_t k = 0; k < n; ++k)
    if (pivots[k] != k) std::swap(b[k], b[pivots[k]]);
  if (n >= kBlockedFrom) {
    // The kernels of the many-column solves: a right-hand side solved alone
    // gets the bits it gets beside others.
    util::dense::solve_unit_lower(n, 1, {lu.data(), n}, {b.data(), 1});
    util::dense::solve_upper(n, 1, {lu.data(), n}, {b.data(), 1});
    return;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const double* row = &lu[i * n];
    double s = b[i];
    for (std::size_t j = 0; j < i; ++j) s -= row[j] * b[j];
    b[i] = s;
  }
  for (std::size_t i = n; i-- > 0;) {
    const double* row = &lu[i * n];
    double s = b[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= row[j] * b[j];
    b[i] = s / row[i];
  }
}

void lu_inverse(std::span<const double> lu, std::size_t n, std::span<const std::size_t> pivots,
                std::span<double> inverse) {
  std::vector<double> column(n);
  for (std::size_t c = 0; c < n; ++c) {
    std::fill(column.begin(), column.end(), 0.0);
    column[c] = 1.0;
    lu_solve(lu, n, pivots, column);
    for (std::size_t r = 0; r < n; ++r) inverse[r * n + c] = column[r];
  }
}

void Workspace::ensure(std::size_t m, std::size_t aux_size) {
  if (matrix.size() < m * m) matrix.resize(m * m);
  if (rhs.size() < m) rhs.resize(m);
  if (aux.size() < aux_size) aux.resize(aux_size);
  if (pivots.size() < m) pivots.resize(m);
}

void Workspace::ensure_vectors(std::size_t m, std::size_t aux_size) {
  if (rhs.size() < m) rhs.resize(m);
  if (aux.size() < aux_size) aux.resize(aux_size);
  if (pivots.size() < m) pivots.resize(m);
}

Workspace& thread_workspace() {
  thread_local Workspace w;
  return w;
}

}  // namespace gralven::estimation
