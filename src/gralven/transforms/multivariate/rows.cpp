/*
 * Checks rows of multivariate samples, takes their weighted mean and covariance, decomposes
 * symmetric matrices in a fixed order and sign, applies centred linear maps both ways, and reads
 * and writes vectors, matrices and maps as JSON. Nested vectors and flat views pass through the
 * same templates by way of two small adapters, so both get the same arithmetic. check_rows has to
 * pass before moments, which divides by the row count or total weight and trusts every row to have
 * the same width. Work over rows is split into chunks that are either merged in chunk order or
 * written to separate places, so no locking is needed.
 */
#include "gralven/transforms/multivariate/rows.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>

#include "gralven/util/blas.h"
#include "gralven/util/parallel.h"

namespace gralven::transforms::mv {

namespace json = util::json;

namespace {

// Up to this many variables the decomposition is Eigen's own.
constexpr Eigen::Index kSmallEigen = 32;

constexpr const char* kBadWeights = "weights must match rows, be ≥ 0 and sum > 0";

// Maps a double to an integer whose order is a total order, even with NaN. Negative doubles grow
// in bits as they fall in value, so for them all bits but the sign are flipped; positive ones stay
// as they are. So +0.0 gives 0 and -0.0 gives -1, just below it, while NaN lands beyond the
// infinity of its own sign.
std::int64_t total_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Error for a declared size that disagrees with the number of entries: `expected` comes from the
// stated shape, `found` from the array itself.
json::JsonError components(std::size_t expected, std::size_t found, const json::Value& at) {
  return json::custom("Expected " + std::to_string(expected) + " components, found " +
                          std::to_string(found),
                      at);
}

// The entries of [entries, rows, cols]; the caller checks the shape.
json::Expected<std::vector<double>> entries(const json::Value& v) {
  std::vector<double> out;
  if (auto r = json::read(v, out); !r) return std::unexpected(std::move(r).error());
  return out;
}

json::Expected<void> read_count(const json::Value& v, std::size_t& out) {
  auto r = json::read_unsigned(v, std::numeric_limits<std::size_t>::max(), "usize");
  if (!r) return std::unexpected(std::move(r).error());
  out = static_cast<std::size_t>(*r);
  return {};
}

}  // namespace

namespace {

// Rows held as vectors, read through the interface of a RowsView.
struct VectorRows {
  const Rows& rows;

  std::size_t size() const { return rows.size(); }
  double at(std::size_t i, std::size_t k) const { return rows[i][k]; }
};

// Gives a RowsView the same size() and at() as VectorRows, so one template serves both. It holds
// only a reference, so the view must outlive it.
struct ViewRows {
  const RowsView& view;

  std::size_t size() const { return view.n; }
  double at(std::size_t i, std::size_t k) const { return view.at(i, k); }
};

// Returns the width d unchanged, so that check_rows can end with this call. Absent weights pass at
// once. Single zero weights are allowed, but a total of zero is refused because moments_of divides
// by it.
TransformResult<std::size_t> check_weights(std::size_t n, std::size_t d, Weights weights) {
  if (!weights) return d;
  if (weights->size() != n)
    return std::unexpected(TransformError::invalid_parameters(kBadWeights));
  // Adding to -0.0 leaves any value as it is, signed zeros included. The test below gives the same
  // answer for either zero.
  double total = -0.0;
  for (double w : *weights) {
    if (!std::isfinite(w) || w < 0.0)
      return std::unexpected(TransformError::invalid_parameters(kBadWeights));
    total += w;
  }
  if (!(total > 0.0)) return std::unexpected(TransformError::invalid_parameters(kBadWeights));
  return d;
}

}  // namespace

// The order matters: the count is tested first, which makes front() valid, and the widths are
// known to be equal before the values are scanned. Success carries the common width.
TransformResult<std::size_t> check_rows(const Rows& rows, Weights weights) {
  if (rows.size() < 2) return std::unexpected(TransformError::insufficient_data("need ≥ 2 rows"));
  const std::size_t d = rows.front().size();
  if (d == 0) return std::unexpected(TransformError::invalid_parameters("ragged/empty rows"));
  for (const auto& row : rows)
    if (row.size() != d)
      return std::unexpected(TransformError::invalid_parameters("ragged/empty rows"));
  for (const auto& row : rows)
    for (double x : row)
      if (!std::isfinite(x))
        return std::unexpected(TransformError::invalid_parameters("non-finite value"));
  return check_weights(rows.size(), d, weights);
}

// Each chunk scans its rows to the end without an early exit, and the partial answers are joined
// with a logical and. With no rows the answer is the starting value, true.
bool all_finite(const RowsView& rows) {
  constexpr std::size_t kChunk = 4096;
  return parallel::fold(
      rows.n, true,
      [&](std::size_t lo, std::size_t hi) {
        bool ok = true;
        for (std::size_t i = lo; i < hi; ++i)
          for (std::size_t k = 0; k < rows.d; ++k) ok &= std::isfinite(rows.at(i, k));
        return ok;
      },
      [](bool acc, bool part) { return acc && part; }, kChunk);
}

TransformResult<std::size_t> check_rows(const RowsView& rows, Weights weights) {
  if (rows.n < 2) return std::unexpected(TransformError::insufficient_data("need ≥ 2 rows"));
  if (rows.d == 0) return std::unexpected(TransformError::invalid_parameters("ragged/empty rows"));
  if (!all_finite(rows))
    return std::unexpected(TransformError::invalid_parameters("non-finite value"));
  return check_weights(rows.n, rows.d, weights);
}

namespace {

// Two passes, because the second needs the finished mean. The covariance is divided by the total
// weight, or by n without weights, and not by n - 1. With values 0 and 4 and weights 1 and 3, the
// shares are 0.25 and 0.75, the mean is 3 and the variance 0.25·9 + 0.75·1 = 3.
template <class Source>
std::pair<Eigen::VectorXd, Eigen::MatrixXd> moments_of(const Source& rows, std::size_t width,
                                                       Weights weights) {
  const std::size_t n = rows.size();
  const auto d = static_cast<Eigen::Index>(width);
  const auto du = width;
  double total = static_cast<double>(n);
  if (weights) {
    total = -0.0;
    for (double w : *weights) total += w;
  }
  // Row j's part of the total, so the sums below are already averages and need no division at the
  // end.
  const auto share = [&](std::size_t j) { return (weights ? (*weights)[j] : 1.0) / total; };
  // Sums over fixed chunks of rows on the pool, added in chunk order: the
  // same bits whatever the number of threads.
  constexpr std::size_t kChunk = 4096;
  Eigen::VectorXd mean = parallel::fold(
      n, Eigen::VectorXd(Eigen::VectorXd::Zero(d)),
      [&](std::size_t lo, std::size_t hi) {
        Eigen::VectorXd part = Eigen::VectorXd::Zero(d);
        for (std::size_t j = lo; j < hi; ++j) {
          const double w = share(j);
          for (std::size_t k = 0; k < du; ++k) part[static_cast<Eigen::Index>(k)] += rows.at(j, k) * w;
        }
        return part;
      },
      [](Eigen::VectorXd acc, Eigen::VectorXd part) { return Eigen::VectorXd(acc + part); }, kChunk);
  // The upper triangle is summed, then mirrored: the product is symmetric.
  std::vector<double> flat = parallel::fold(
      n, std::vector<double>(du * du, 0.0),
      [&](std::size_t lo, std::size_t hi) {
        // `part` and the scratch vector `u` belong to one chunk, so threads share nothing but the
        // rows, the weights and the mean.
        std::vector<double> part(du * du, 0.0), u(du);
        for (std::size_t j = lo; j < hi; ++j) {
          const double w = share(j);
          for (std::size_t k = 0; k < du; ++k) u[k] = rows.at(j, k) - mean[static_cast<Eigen::Index>(k)];
          for (std::size_t l = 0; l < du; ++l) {
            // Column l of the covariance starts at l·du, and only k ≤ l is filled; for du = 3 the
            // slots used are 0, 3, 4, 6, 7 and 8. The mirroring below reads the same slots, so
            // both must change together.
            double* out = part.data() + l * du;
            const double ul = u[l];
            for (std::size_t k = 0; k <= l; ++k) out[k] += (ul * u[k]) * w;
          }
        }
        return part;
      },
      [du](std::vector<double> acc, std::vector<double> part) {
        for (std::size_t i = 0; i < du * du; ++i) acc[i] += part[i];
        return acc;
      },
      kChunk);
  Eigen::MatrixXd cov(d, d);
  for (std::size_t l = 0; l < du; ++l)
    for (std::size_t k = 0; k <= l; ++k) {
      const double v = flat[l * du + k];
      cov(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(l)) = v;
      cov(static_cast<Eigen::Index>(l), static_cast<Eigen::Index>(k)) = v;
    }
  return {std::move(mean), std::move(cov)};
}

}  // namespace

std::pair<Eigen::VectorXd, Eigen::MatrixXd> moments(const Rows& rows, Weights weights) {
  return moments_of(VectorRows{rows}, rows.front().size(), weights);
}

std::pair<Eigen::VectorXd, Eigen::MatrixXd> moments(const RowsView& rows, Weights weights) {
  return moments_of(ViewRows{rows}, rows.d, weights);
}

// Eigenvalues come back in descending order, with the matching eigenvectors as columns. The
// argument is taken by value because the LAPACK path reuses its storage for the vectors.
std::pair<Eigen::VectorXd, Eigen::MatrixXd> eigen(Eigen::MatrixXd symmetric) {
  const Eigen::Index d = symmetric.rows();
  Eigen::VectorXd values(d);
  Eigen::MatrixXd vectors;
  bool solved = false;
  if (d > kSmallEigen) {
    // Many variables: the divide-and-conquer solver of LAPACK.
    vectors = std::move(symmetric);
    const auto n = static_cast<std::size_t>(d);
    // `vectors` goes in as the matrix and comes out as its eigenvectors, stored by column with n
    // as the leading dimension. A result other than 0 sends the code to the NaN fill below.
    solved = util::blas::symmetric_eigen(n, vectors.data(), n, values.data()) == 0;
  } else {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(symmetric);
    values = solver.eigenvalues();
    vectors = solver.eigenvectors();
    solved = solver.info() == Eigen::Success;
  }
  if (!solved) {
    // Only non-finite input gets here; keep the shapes, fill with NaN.
    values.setConstant(d, std::numeric_limits<double>::quiet_NaN());
    vectors.setConstant(d, d, std::numeric_limits<double>::quiet_NaN());
  }
  std::vector<Eigen::Index> order(static_cast<std::size_t>(d));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  // Integer keys keep the comparison a valid ordering even if some values are NaN, which a plain >
  // on doubles would not. Equal keys stay in the solver's order.
  std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
    return total_key(values[a]) > total_key(values[b]);
  });
  Eigen::VectorXd out_values(d);
  Eigen::MatrixXd out_vectors(d, d);
  for (Eigen::Index c = 0; c < d; ++c) {
    const Eigen::Index src = order[static_cast<std::size_t>(c)];
    out_values[c] = values[src];
    out_vectors.col(c) = vectors.col(src);
    // An eigenvector is fixed only up to its sign, so the entry of largest magnitude is made
    // positive: (-0.8, 0.6) becomes (0.8, -0.6). The strict > lets the first of equal magnitudes
    // decide. In a NaN column no comparison holds, `best` stays 0 and nothing is flipped.
    double best = 0.0;
    for (Eigen::Index r = 0; r < d; ++r)
      if (std::abs(out_vectors(r, c)) > std::abs(best)) best = out_vectors(r, c);
    if (best < 0.0) out_vectors.col(c) = -out_vectors.col(c);
  }
  return {std::move(out_values), std::move(out_vectors)};
}

namespace {

// Rows are independent: large inputs are mapped on the pool, each row
// written at its index through put(i, r, value).
template <class Source, class Put>
void forward_rows(const Linear& m, const Source& rows, Put put) {
  // Input width is taken from the mean and output width from the rows of `forward`, so `forward`
  // must have as many columns as the mean has entries. No size is checked here.
  const auto d = static_cast<std::size_t>(m.mean.size());
  const auto k = static_cast<std::size_t>(m.forward.rows());
  parallel::for_range(rows.size(), 2048, [&](std::size_t begin, std::size_t end) {
    std::vector<double> x(d);
    for (std::size_t i = begin; i < end; ++i) {
      // The whole row is centred once, then reused for each output component.
      for (std::size_t c = 0; c < d; ++c) x[c] = rows.at(i, c) - m.mean[static_cast<Eigen::Index>(c)];
      for (std::size_t r = 0; r < k; ++r) {
        double s = 0.0;
        for (std::size_t c = 0; c < d; ++c)
          s += m.forward(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) * x[c];
        put(i, r, s);
      }
    }
  });
}

// Undoes forward_rows in reverse order: multiply by `inverse` first, add the mean last. The source
// row is read again for every output component, so the destination must not overlap the rows.
template <class Source, class Put>
void back_rows(const Linear& m, const Source& rows, Put put) {
  const auto d = static_cast<std::size_t>(m.inverse.rows());
  const auto k = static_cast<std::size_t>(m.inverse.cols());
  parallel::for_range(rows.size(), 2048, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t r = 0; r < d; ++r) {
        double s = 0.0;
        for (std::size_t c = 0; c < k; ++c)
          s += m.inverse(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) * rows.at(i, c);
        put(i, r, s + m.mean[static_cast<Eigen::Index>(r)]);
      }
  });
}

}  // namespace

Rows Linear::apply_forward(const Rows& rows) const {
  // Every row gets its full length before the parallel part starts, so the workers only assign to
  // existing elements and never resize.
  Rows out(rows.size(), std::vector<double>(static_cast<std::size_t>(forward.rows())));
  forward_rows(*this, VectorRows{rows}, [&](std::size_t i, std::size_t r, double v) { out[i][r] = v; });
  return out;
}

Rows Linear::apply_back(const Rows& rows) const {
  Rows out(rows.size(), std::vector<double>(static_cast<std::size_t>(inverse.rows())));
  back_rows(*this, VectorRows{rows}, [&](std::size_t i, std::size_t r, double v) { out[i][r] = v; });
  return out;
}

// `out` must have room for rows.n × k values; they are written row by row, component r of row i at
// i·k + r.
void Linear::apply_forward(const RowsView& rows, double* out) const {
  const auto k = static_cast<std::size_t>(forward.rows());
  forward_rows(*this, ViewRows{rows}, [=](std::size_t i, std::size_t r, double v) { out[i * k + r] = v; });
}

// Same layout as the forward map, but with stride d, the row count of `inverse`.
void Linear::apply_back(const RowsView& rows, double* out) const {
  const auto d = static_cast<std::size_t>(inverse.rows());
  back_rows(*this, ViewRows{rows}, [=](std::size_t i, std::size_t r, double v) { out[i * d + r] = v; });
}

// Finds finite columns whose moments overflow a double. For {1e308, 1e308} the sum is already
// infinite; for {1e200, -1e200} the mean is 0 but the squares overflow. Empty columns are skipped,
// which also avoids dividing by zero.
TransformResult<void> check_variances(std::span<const std::vector<double>> columns) {
  for (const std::vector<double>& c : columns) {
    if (c.empty()) continue;
    const double n = static_cast<double>(c.size());
    double sum = 0.0;
    for (double x : c) sum += x;
    const double mean = sum / n;
    double ss = 0.0;
    for (double x : c) ss += (x - mean) * (x - mean);
    if (!std::isfinite(mean) || !std::isfinite(ss / n))
      return std::unexpected(TransformError::invalid_parameters(kCovarianceOverflows));
  }
  return {};
}

Rows matrix_rows(const Eigen::MatrixXd& m) {
  Rows out(static_cast<std::size_t>(m.rows()));
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    auto& row = out[static_cast<std::size_t>(r)];
    row.resize(static_cast<std::size_t>(m.cols()));
    for (Eigen::Index c = 0; c < m.cols(); ++c) row[static_cast<std::size_t>(c)] = m(r, c);
  }
  return out;
}

// The width comes from the first row, and the other rows must be at least as long since they are
// indexed unchecked. No rows give a 0 × 0 matrix.
Eigen::MatrixXd to_matrix(const Rows& rows) {
  const auto n = static_cast<Eigen::Index>(rows.size());
  const auto d = static_cast<Eigen::Index>(rows.empty() ? 0 : rows.front().size());
  Eigen::MatrixXd m(n, d);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < d; ++j)
      m(i, j) = rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  return m;
}

// Written as [entries, length, null], so (1, 2) becomes [[1,2],2,null]. read_vector insists on the
// null in third place.
void write_vector(json::Writer& w, const Eigen::VectorXd& v) {
  w.begin_array().begin_array();
  for (Eigen::Index i = 0; i < v.size(); ++i) w.number(v[i]);
  w.end_array().unsigned_integer(static_cast<std::uint64_t>(v.size())).null().end_array();
}

// Entries go out in storage order, which for MatrixXd is column by column: the rows (1, 2) and (3,
// 4) become [[1,3,2,4],2,2]. read_matrix maps them back in that same order.
void write_matrix(json::Writer& w, const Eigen::MatrixXd& m) {
  w.begin_array().begin_array();
  for (Eigen::Index i = 0; i < m.size(); ++i) w.number(m.data()[i]);
  w.end_array()
      .unsigned_integer(static_cast<std::uint64_t>(m.rows()))
      .unsigned_integer(static_cast<std::uint64_t>(m.cols()))
      .end_array();
}

json::Expected<void> read_vector(const json::Value& v, Eigen::VectorXd& out) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a tuple of size 3"));
  if (v.size() < 3) return std::unexpected(json::invalid_length(v.size(), v, "a tuple of size 3"));
  if (v.size() > 3) return std::unexpected(json::too_long(v));
  auto values = entries(v[0]);
  if (!values) return std::unexpected(std::move(values).error());
  std::size_t n = 0;
  if (auto r = read_count(v[1], n); !r) return r;
  if (!v[2].is_null()) return std::unexpected(json::invalid_type(v[2], "unit"));
  if (values->size() != n) return std::unexpected(components(n, values->size(), v));
  // The assignment copies out of the map, so `out` does not depend on `values` after the return.
  // `out` is only touched once every check has passed.
  out = Eigen::Map<const Eigen::VectorXd>(values->data(), static_cast<Eigen::Index>(n));
  return {};
}

json::Expected<void> read_matrix(const json::Value& v, Eigen::MatrixXd& out) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a tuple of size 3"));
  if (v.size() < 3) return std::unexpected(json::invalid_length(v.size(), v, "a tuple of size 3"));
  if (v.size() > 3) return std::unexpected(json::too_long(v));
  auto values = entries(v[0]);
  if (!values) return std::unexpected(std::move(values).error());
  std::size_t rows = 0, cols = 0;
  if (auto r = read_count(v[1], rows); !r) return r;
  if (auto r = read_count(v[2], cols); !r) return r;
  // The product must not wrap: a huge shape with few entries is refused.
  if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols)
    return std::unexpected(components(std::numeric_limits<std::size_t>::max(), values->size(), v));
  // With cols = 0 the wrap test is skipped to avoid dividing by zero; the product is then 0 and
  // only an empty entry list fits.
  if (values->size() != rows * cols) return std::unexpected(components(rows * cols, values->size(), v));
  out = Eigen::Map<const Eigen::MatrixXd>(values->data(), static_cast<Eigen::Index>(rows),
                                          static_cast<Eigen::Index>(cols));
  return {};
}

void write_json(json::Writer& w, const Linear& l) {
  w.begin_object().key("mean");
  write_vector(w, l.mean);
  w.key("forward");
  write_matrix(w, l.forward);
  w.key("inverse");
  write_matrix(w, l.inverse);
  w.end_object();
}

// Whether both matrices are square, equal in size, finite, and multiply to the identity within a
// tolerance. Callers must keep out 0 × 0 matrices, as maxCoeff needs at least one coefficient.
bool inverts(const Eigen::MatrixXd& forward, const Eigen::MatrixXd& inverse) {
  const Eigen::Index d = forward.rows();
  if (forward.cols() != d || inverse.rows() != d || inverse.cols() != d) return false;
  if (!forward.allFinite() || !inverse.allFinite()) return false;
  const Eigen::MatrixXd product = forward * inverse;
  const double error = (product - Eigen::MatrixXd::Identity(d, d)).cwiseAbs().maxCoeff();
  // For a matrix this norm is the largest absolute entry, not a row sum. Rounding error grows with
  // the entries, so the tolerance does too: it stays at 1e-6 until the product of the two norms
  // passes about 4.5e6, and at 1e9 it is about 2.2e-4. An overflowing product falls back to 1e-6.
  const double scale = forward.lpNorm<Eigen::Infinity>() * inverse.lpNorm<Eigen::Infinity>();
  const double tolerance = std::max(
      1e-6, 1e3 * std::numeric_limits<double>::epsilon() * (std::isfinite(scale) ? scale : 0.0));
  return error <= tolerance;
}

// Reads into a local map and moves it over at the end, so `l` keeps its old value on any error.
// The length of the mean is not compared with the matrices here.
json::Expected<void> read_json(const json::Value& v, Linear& l) {
  Linear read;
  auto r = json::record(v, "Linear")
               .required("mean", DenseVector{read.mean})
               .required("forward", DenseMatrix{read.forward})
               .required("inverse", DenseMatrix{read.inverse})
               .read();
  if (!r) return r;
  // A map of mismatched sizes is left to the model's own size check; one of
  // matching sizes must invert, as every fit leaves it.
  const bool square = read.forward.rows() == read.forward.cols() &&
                      read.inverse.rows() == read.forward.cols() &&
                      read.inverse.cols() == read.forward.rows();
  // The size test keeps an empty map away from inverts. Matrices that are not square, or differ in
  // size, skip the inverse test altogether.
  if (square && read.forward.size() > 0 && !inverts(read.forward, read.inverse))
    return std::unexpected(
        json::custom(kNotInverse, v));
  l = std::move(read);
  return {};
}

}  // namespace gralven::transforms::mv
