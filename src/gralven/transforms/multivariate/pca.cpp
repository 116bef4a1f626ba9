/*
 * Fits two linear decorrelating maps from rows of variables and saves them as JSON. Both fits
 * check the rows, take mean and covariance, and decompose a symmetric matrix. PCA stops there,
 * while MAF first spheres the rows with that decomposition and then rotates them by the
 * eigenvectors of a second matrix, built from differences between point pairs at one lag. The
 * pairs come from a tree search that reports them in a fixed order, so repeated fits add the same
 * terms in the same sequence. Each model carries a forward matrix and its inverse, built from the
 * same factors.
 */
#include "gralven/transforms/multivariate/pca.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "gralven/transforms/multivariate/kdtree_internal.h"
#include "gralven/util/interrupt.h"

namespace gralven::transforms::mv {

namespace json = util::json;

namespace {

// Vectors written as plain arrays of numbers (eigenvalues, gammas).
struct PlainVector {
  // A reference into the model being read, so the wrapper can be passed by value and still fill
  // the model's own vector.
  Eigen::VectorXd& v;
};
json::Expected<void> read_json(const json::Value& v, PlainVector out) {
  std::vector<double> values;
  if (auto r = json::read(v, values); !r) return r;
  // The Map only views the local buffer; the assignment copies the numbers before that buffer goes
  // away. An empty array gives a vector of size 0.
  out.v = Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
  return {};
}
void write_plain(json::Writer& w, const Eigen::VectorXd& v) {
  w.begin_array();
  for (Eigen::Index i = 0; i < v.size(); ++i) w.number(v[i]);
  w.end_array();
}

// A map of d variables: a mean and square forward and inverse matrices.
bool map_fits(const Linear& map, std::size_t d) {
  const auto n = static_cast<Eigen::Index>(d);
  return d > 0 && map.mean.size() == n && map.forward.rows() == n && map.forward.cols() == n &&
         map.inverse.rows() == n && map.inverse.cols() == n;
}

}  // namespace

// Compares sizes only, not values: for d = 3 it wants 3 means, 3 eigenvalues and 3 × 3 matrices. d
// = 0 is refused by map_fits.
bool Pca::fits(std::size_t d) const {
  const auto n = static_cast<Eigen::Index>(d);
  return map_fits(map, d) && eigenvalues.size() == n && components.rows() == n &&
         components.cols() == n;
}

bool Maf::fits(std::size_t d) const {
  return map_fits(map, d) && gammas.size() == static_cast<Eigen::Index>(d);
}

namespace {

// These overloads give both row types one interface, so each fit is written once as a template.
std::size_t row_count(const Rows& rows) { return rows.size(); }
std::size_t row_count(const RowsView& rows) { return rows.n; }
double value(const Rows& rows, std::size_t i, std::size_t k) { return rows[i][k]; }
double value(const RowsView& rows, std::size_t i, std::size_t k) { return rows.at(i, k); }

template <class Source>
TransformResult<Pca> fit_pca(const Source& rows, Weights weights, bool standardize) {
  auto checked = check_rows(rows, weights);
  if (!checked) return std::unexpected(std::move(checked).error());
  const auto d = static_cast<Eigen::Index>(*checked);
  auto [mean, cov] = moments(rows, weights);
  // Checked before the decomposition, since an overflowed covariance has no usable eigenvectors.
  if (!mean.allFinite() || !cov.allFinite())
    return std::unexpected(TransformError::invalid_parameters(kCovarianceOverflows));
  // A variable that does not vary has no correlation: refused rather than
  // decomposing 0/0.
  if (standardize)
    for (Eigen::Index i = 0; i < d; ++i)
      if (!(cov(i, i) > 0.0))
        return std::unexpected(TransformError::invalid_parameters(
            "standardize needs every variable to vary; variable " + std::to_string(i) +
            " is constant"));
  // Without standardizing, s stays at ones, so the same formulas serve both cases.
  Eigen::VectorXd s = Eigen::VectorXd::Ones(d);
  if (standardize)
    for (Eigen::Index i = 0; i < d; ++i) {
      const double r = std::sqrt(cov(i, i));
      s[i] = r > kTiny ? r : kTiny;  // NaN takes the floor too
    }
  Eigen::MatrixXd scaled(d, d);
  // Dividing by both deviations turns covariance into correlation: variances 4 and 9 with
  // covariance 2 give s = (2, 3), an off-diagonal of 2/6 = 0.333 and ones on the diagonal.
  for (Eigen::Index j = 0; j < d; ++j)
    for (Eigen::Index i = 0; i < d; ++i) scaled(i, j) = cov(i, j) / (s[i] * s[j]);
  // Eigenvalues come in decreasing order with the eigenvectors as matching columns, so the
  // transpose has one component per row.
  auto [values, vectors] = eigen(std::move(scaled));
  Eigen::MatrixXd vt = vectors.transpose();
  Eigen::VectorXd inv_s(d);
  for (Eigen::Index i = 0; i < d; ++i) inv_s[i] = 1.0 / s[i];
  Pca p;
  p.map.mean = std::move(mean);
  // V is orthogonal, so forward times inverse is Vᵀ diag(1/s) diag(s) V = I. vt is still needed
  // here, so it is moved into components only afterwards.
  p.map.forward = vt * inv_s.asDiagonal();
  p.map.inverse = s.asDiagonal() * vectors;
  p.eigenvalues = std::move(values);
  p.components = std::move(vt);
  return p;
}

}  // namespace

TransformResult<Pca> Pca::fit(const Rows& rows, Weights weights, bool standardize) {
  return fit_pca(rows, weights, standardize);
}

TransformResult<Pca> Pca::fit(const RowsView& rows, Weights weights, bool standardize) {
  return fit_pca(rows, weights, standardize);
}

namespace {

// Calls f(i, j) for every pair at the lag, i ascending, then j ascending,
// without keeping the pairs.
template <class F>
TransformResult<void> visit_lag_pairs(std::span<const Point> coords, double lag, double tolerance, F&& f) {
  const detail::Cloud cloud{coords};
  auto tree = detail::build_tree(cloud);
  if (!tree) return std::unexpected(TransformError::invalid_parameters(std::move(tree).error()));
  // The search radius is widened a little so that rounding in the squared distances cannot lose a
  // pair on the outer edge; the test on s below decides. Lag 10 with tolerance 2 searches to
  // 12.000000012.
  const double rho = (lag + tolerance) * 1.000000001;
  const double bound = rho * rho;
  std::vector<std::uint32_t> found;
  util::InterruptPoll poll(256);
  for (std::size_t i = 0; i < coords.size(); ++i) {
    if (poll()) return std::unexpected(TransformError::invalid_parameters("interrupted"));
    found.clear();
    detail::WithinCollector collector{bound, found};
    (*tree)->findNeighbors(collector, coords[i].data(), nanoflann::SearchParams(32, 0.0f, false));
    // The search around point i also finds i itself and earlier points. Keeping j > i drops the
    // former and visits each pair once.
    std::erase_if(found, [i](std::uint32_t j) { return j <= i; });
    // The tree's own order of results is not ascending, and floating-point sums depend on the
    // order of their terms.
    std::sort(found.begin(), found.end());
    for (std::uint32_t j : found) {
      const double dx = coords[i][0] - coords[j][0];
      const double dy = coords[i][1] - coords[j][1];
      const double dz = coords[i][2] - coords[j][2];
      const double s = std::sqrt((dx * dx + dy * dy) + dz * dz);
      // Both ends are included: lag 10 with tolerance 2 takes separations from 8 to 12. Once the
      // tolerance reaches the lag, coincident points count too.
      if (std::abs(s - lag) <= tolerance) f(i, static_cast<std::size_t>(j));
    }
  }
  return {};
}

}  // namespace

TransformResult<std::vector<std::pair<std::size_t, std::size_t>>> lag_pairs(
    std::span<const Point> coords, double lag, double tolerance) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  auto r = visit_lag_pairs(coords, lag, tolerance,
                           [&](std::size_t i, std::size_t j) { pairs.emplace_back(i, j); });
  if (!r) return std::unexpected(std::move(r).error());
  return pairs;
}

namespace {

template <class Source>
TransformResult<Maf> fit_maf(const Source& rows, std::span<const Point> coords, double lag,
                             double tolerance) {
  auto checked = check_rows(rows, std::nullopt);
  if (!checked) return std::unexpected(std::move(checked).error());
  const auto d = static_cast<Eigen::Index>(*checked);
  // Row i lies at coords[i], so the two lists must match one to one.
  if (coords.size() != row_count(rows))
    return std::unexpected(TransformError::invalid_parameters("coords length mismatch"));
  for (const Point& p : coords)
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
      return std::unexpected(TransformError::invalid_parameters("coords must be finite"));
  // Finiteness is tested along with the sign, so NaN and infinity are refused as well as zero.
  if (!(std::isfinite(lag) && lag > 0.0 && std::isfinite(tolerance) && tolerance > 0.0))
    return std::unexpected(TransformError::invalid_parameters("lag and tolerance must be > 0"));
  auto [mean, cov] = moments(rows, std::nullopt);
  // The last eigenvalue is the smallest and must exceed 1e-12 of the largest, because its root is
  // divided by below. Eigenvalues (4, 1e-13) are refused, the threshold being 4e-12; an all-zero
  // covariance fails through the kTiny floor.
  auto [lambda, vectors] = eigen(cov);
  // NaN eigenvalues (overflowed covariance) count as singular too.
  if (!(lambda[d - 1] > 1e-12 * std::max(lambda[0], kTiny)))
    return std::unexpected(TransformError::fitting_failed("singular covariance"));
  Eigen::VectorXd r(d), inv_r(d);
  for (Eigen::Index i = 0; i < d; ++i) {
    r[i] = std::sqrt(lambda[i]);
    inv_r[i] = 1.0 / r[i];
  }
  // Sphering turns the covariance into the identity, so that a later rotation leaves the factors
  // uncorrelated with unit variance.
  const Eigen::MatrixXd sphere = inv_r.asDiagonal() * vectors.transpose();
  std::vector<Eigen::VectorXd> z(row_count(rows));
  Eigen::VectorXd x(d);
  for (std::size_t i = 0; i < z.size(); ++i) {
    for (Eigen::Index k = 0; k < d; ++k) x[k] = value(rows, i, static_cast<std::size_t>(k)) - mean[k];
    z[i] = sphere * x;
  }
  // Γ is accumulated pair by pair in the order of lag_pairs; the pairs
  // themselves are not kept (a wide lag class can hold most of n² pairs).
  Eigen::MatrixXd gamma = Eigen::MatrixXd::Zero(d, d);
  Eigen::VectorXd delta(d);
  std::size_t count = 0;
  auto visited = visit_lag_pairs(coords, lag, tolerance, [&](std::size_t i, std::size_t j) {
    ++count;
    // The product below is the same for z[j] − z[i], so visiting each pair once is enough.
    delta = z[i] - z[j];
    for (Eigen::Index b = 0; b < d; ++b)
      for (Eigen::Index a = 0; a < d; ++a) gamma(a, b) += delta[a] * delta[b];
  });
  if (!visited) return std::unexpected(std::move(visited).error());
  // Must come before the division, which would otherwise be 0/0.
  if (count == 0) return std::unexpected(TransformError::insufficient_data("no pairs at this lag"));
  // A semivariance is half the mean squared difference: squared differences 1, 4 and 1 over three
  // pairs give 6 / (2 · 3) = 1.
  const double divisor = 2.0 * static_cast<double>(count);
  gamma /= divisor;
  auto [g, b] = eigen(std::move(gamma));
  // eigen returns decreasing values. Values and columns are reversed together, so gammas[k] still
  // belongs to column k of a: (2, 0.5) becomes (0.5, 2), most continuous first.
  Eigen::VectorXd gammas = g.reverse();
  Eigen::MatrixXd a = b.rowwise().reverse();
  Maf m;
  m.map.mean = std::move(mean);
  m.map.forward = a.transpose() * sphere;
  // Undoes the forward steps in reverse order: a cancels aᵀ, r cancels inv_r, and vectors cancels
  // its transpose.
  m.map.inverse = (vectors * r.asDiagonal()) * a;
  m.gammas = std::move(gammas);
  return m;
}

}  // namespace

TransformResult<Maf> Maf::fit(const Rows& rows, std::span<const Point> coords, double lag,
                              double tolerance) {
  return fit_maf(rows, coords, lag, tolerance);
}

TransformResult<Maf> Maf::fit(const RowsView& rows, std::span<const Point> coords, double lag,
                              double tolerance) {
  return fit_maf(rows, coords, lag, tolerance);
}

void write_json(json::Writer& w, const Pca& p) {
  w.begin_object().field("map", p.map).key("eigenvalues");
  write_plain(w, p.eigenvalues);
  w.key("components");
  write_matrix(w, p.components);
  w.end_object();
}

// The wrappers refer to p's own members, so the fields are filled in place. Agreement between
// their sizes is left to Pca::fits, which needs to be told d.
json::Expected<void> read_json(const json::Value& v, Pca& p) {
  return json::record(v, "Pca")
      .required("map", p.map)
      .required("eigenvalues", PlainVector{p.eigenvalues})
      .required("components", DenseMatrix{p.components})
      .read();
}

void write_json(json::Writer& w, const Maf& m) {
  w.begin_object().field("map", m.map).key("gammas");
  write_plain(w, m.gammas);
  w.end_object();
}

json::Expected<void> read_json(const json::Value& v, Maf& m) {
  return json::record(v, "Maf")
      .required("map", m.map)
      .required("gammas", PlainVector{m.gammas})
      .read();
}

}  // namespace gralven::transforms::mv
