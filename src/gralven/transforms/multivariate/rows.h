// Rows of several variables and the pieces every multivariate transform
// shares: the entry check of a fit, weighted moments, the ordered symmetric
// eigen-decomposition, the affine map of a fitted linear model, and the JSON
// form of dense vectors and matrices ([entries, rows, cols], column-major;
// a vector is [entries, n, null]).
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/transforms/error.h"
#include "gralven/util/json.h"

namespace gralven::transforms::mv {

// One vector of values per sample, one value per variable.
using Rows = std::vector<std::vector<double>>;
using Weights = std::optional<std::span<const double>>;

// The smallest positive normal double: the floor of scales and divisors.
inline constexpr double kTiny = 2.2250738585072014e-308;

// n rows of d values read in place: value k of row i lies at
// data[i * row_stride + k * col_stride] (strides in values). A C- or
// Fortran-ordered array, or a strided slice of one, without a copy.
struct RowsView {
  RowsView() = default;
  // Not an aggregate, so that a braced list of rows never reads as a view.
  explicit RowsView(const double* values, std::size_t rows, std::size_t width,
                    std::ptrdiff_t row_step, std::ptrdiff_t col_step)
      : data(values), n(rows), d(width), row_stride(row_step), col_stride(col_step) {}

  const double* data = nullptr;
  std::size_t n = 0;
  std::size_t d = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;

  const double* row(std::size_t i) const {
    return data + static_cast<std::ptrdiff_t>(i) * row_stride;
  }
  double at(std::size_t i, std::size_t k) const {
    return row(i)[static_cast<std::ptrdiff_t>(k) * col_stride];
  }
};

// The entry check of the fits: at least 2 rows, all of one non-zero length,
// every value finite, and weights (when given) one per row, finite, ≥ 0 with
// a positive sum. Returns the number of variables.
[[nodiscard]] TransformResult<std::size_t> check_rows(const Rows& rows, Weights weights);
[[nodiscard]] TransformResult<std::size_t> check_rows(const RowsView& rows, Weights weights);
// Whether every value is finite (on the pool for many rows).
bool all_finite(const RowsView& rows);

// Weighted mean and population covariance (divisor: the weight sum, or n),
// accumulated row by row in row order. The rows must pass check_rows.
std::pair<Eigen::VectorXd, Eigen::MatrixXd> moments(const Rows& rows, Weights weights);
// The same of rows read in place, to the same bits.
std::pair<Eigen::VectorXd, Eigen::MatrixXd> moments(const RowsView& rows, Weights weights);

// Eigenvalues by decreasing value (stable among equals) with the unit
// eigenvectors as columns, each column's first largest-magnitude entry made
// positive. Eigenvalues are returned as computed, never clipped.
std::pair<Eigen::VectorXd, Eigen::MatrixXd> eigen(Eigen::MatrixXd symmetric);

// The affine map of a fitted PCA or MAF model: factors F (x − mean), rows
// G y + mean.
struct Linear {
  Eigen::VectorXd mean;
  Eigen::MatrixXd forward;  // k × d
  Eigen::MatrixXd inverse;  // d × k

  // Rows must hold d (forward) or k (back) values.
  Rows apply_forward(const Rows& rows) const;
  Rows apply_back(const Rows& rows) const;
  // The same into `out`, n rows of k (forward) or d (back) values one after
  // another; the same bits as the Rows forms.
  void apply_forward(const RowsView& rows, double* out) const;
  void apply_back(const RowsView& rows, double* out) const;

  friend bool operator==(const Linear&, const Linear&) = default;
};

// Whether `forward` and `inverse` are square of one size, finite, and
// forward × inverse is the identity up to rounding of their condition: every
// entry within max(1e-6, 1e3·ε·‖F‖∞‖G‖∞). A saved model that fails it is
// refused with kNotInverse.
inline constexpr const char* kNotInverse = "the inverse of the fitted transform does not undo it";
bool inverts(const Eigen::MatrixXd& forward, const Eigen::MatrixXd& inverse);

// A fit refuses values whose covariance overflows with this detail, and a
// loader refuses saved values of that kind with it too.
inline constexpr const char* kCovarianceOverflows =
    "the values are too large: their covariance overflows";
// Invalid parameters with kCovarianceOverflows where some column (one
// variable's values) has a mean or variance that is not finite.
TransformResult<void> check_variances(std::span<const std::vector<double>> columns);

// The rows of a dense matrix, each row's entries in column order.
Rows matrix_rows(const Eigen::MatrixXd& m);
// Rows of equal length as a dense n × d matrix (d from the first row).
Eigen::MatrixXd to_matrix(const Rows& rows);

// Dense JSON forms. Non-finite entries are written as null, which the readers
// refuse. A size that disagrees with the entries gives "Expected {} components,
// found {}".
void write_vector(util::json::Writer& w, const Eigen::VectorXd& v);
void write_matrix(util::json::Writer& w, const Eigen::MatrixXd& m);
util::json::Expected<void> read_vector(const util::json::Value& v, Eigen::VectorXd& out);
util::json::Expected<void> read_matrix(const util::json::Value& v, Eigen::MatrixXd& out);

// Wrappers that let records read and write dense values as fields.
struct DenseVector {
  Eigen::VectorXd& v;
};
struct DenseMatrix {
  Eigen::MatrixXd& m;
};
inline util::json::Expected<void> read_json(const util::json::Value& v, DenseVector out) {
  return read_vector(v, out.v);
}
inline util::json::Expected<void> read_json(const util::json::Value& v, DenseMatrix out) {
  return read_matrix(v, out.m);
}

void write_json(util::json::Writer& w, const Linear& l);
util::json::Expected<void> read_json(const util::json::Value& v, Linear& l);

}  // namespace gralven::transforms::mv
