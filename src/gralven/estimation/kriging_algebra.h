// What every kriging system of one target shares: the kind of point kriging,
// the estimate record and its measures, the drift description with its
// polynomial basis, and a dense LU solver that reports exactly singular
// matrices instead of returning infinities.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/estimation/error.h"
#include "gralven/util/function_ref.h"
#include "gralven/util/json.h"

namespace gralven::estimation {

// A point (x east, y north, z up).
using Point = std::array<double, 3>;

// The point-kriging system: ordinary, simple about a known mean, or ordinary
// kriging of the indicators of a threshold.
class Kind {
 public:
  enum Tag : std::uint8_t { Ordinary, Simple, Indicator };

  constexpr Kind() = default;  // Ordinary
  static constexpr Kind ordinary() { return Kind(); }
  static constexpr Kind simple(double mean) { return Kind(Simple, mean); }
  static constexpr Kind indicator(double threshold) { return Kind(Indicator, threshold); }

  constexpr Tag tag() const { return tag_; }
  constexpr bool is_simple() const { return tag_ == Simple; }
  // Ordinary and indicator kriging carry the unbiasedness constraint.
  constexpr bool constrained() const { return tag_ != Simple; }
  // The mean of Simple, the threshold of Indicator, 0 for Ordinary.
  constexpr double mean() const { return param_; }
  constexpr double threshold() const { return param_; }

  friend constexpr bool operator==(const Kind&, const Kind&) = default;

 private:
  constexpr Kind(Tag tag, double param) : tag_(tag), param_(param) {}
  Tag tag_ = Ordinary;
  double param_ = 0.0;
};

// JSON: "Ordinary", {"Simple":{"mean":m}} or {"Indicator":{"threshold":t}}.
void write_json(util::json::Writer& w, const Kind& kind);
util::json::Expected<void> read_json(const util::json::Value& v, Kind& kind);

// The indicator of a datum: 1 at or below the threshold, 0 above it or NaN.
inline double indicator_of(double threshold, double value) { return threshold >= value ? 1.0 : 0.0; }
// Into [0, 1]: the lower bound first, so NaN stays NaN.
inline double clamp_unit(double v) {
  const double lo = v < 0.0 ? 0.0 : v;
  return lo > 1.0 ? 1.0 : lo;
}
// Negative and NaN variances become 0.
inline double clamp_variance(double v) { return v > 0.0 ? v : 0.0; }

// The result of kriging one target.
struct Estimate {
  std::vector<double> weights;  // one per sample, in the order given
  double value = 0.0;
  double variance = 0.0;  // clamped below at 0
  std::uint64_t n = 0;    // samples used
  double lagrange = 0.0;  // the Lagrange term that enters the variance; NaN where undefined
  double sill = 0.0;      // variance of the estimated support; NaN where undefined

  // Sum of the negative weights: -0.0 when none is negative, NaN with no weights.
  double negative_weight_sum() const;
  double efficiency() const;
  double slope() const;
};

// (sill − variance) / sill.
inline double kriging_efficiency(double sill, double variance) { return (sill - variance) / sill; }
// (sill − variance − lagrange) / (sill − variance − 2·lagrange).
inline double slope_of_regression(double sill, double variance, double lagrange) {
  return (sill - variance - lagrange) / (sill - variance - 2.0 * lagrange);
}

// The normalised polynomial basis of a drift: coordinates centred on the mean
// of the fitting points and scaled by their spread, axes without spread left
// out.
struct PolyBasis {
  Point center{0.0, 0.0, 0.0};
  Point scale{1.0, 1.0, 1.0};
  unsigned degree = 0;
  std::array<bool, 3> active{false, false, false};

  static PolyBasis make(std::span<const Point> points, unsigned degree);
  // Number of basis functions.
  std::size_t size() const;
  // 1; then u_a per active axis (degree >= 1); then u_a·u_b for a <= b
  // (degree >= 2). Degrees above 2 give the degree-2 basis.
  std::vector<double> eval(const Point& p) const;
  // The same values written into `out` (at least size() long).
  void eval_into(const Point& p, std::span<double> out) const;
};

// The drift of one kriging system: the p drift functions at every sample and
// at the target.
struct DriftSpec {
  std::vector<std::vector<double>> rows;  // one per sample
  std::vector<double> target;             // its length is p

  std::size_t functions() const { return target.size(); }

  // No drift function: simple kriging about a known mean.
  static DriftSpec simple(std::size_t n);
  // The constant: ordinary kriging.
  static DriftSpec ordinary(std::size_t n);
  // The polynomial basis fitted to the sample coordinates.
  static DriftSpec polynomial(std::span<const Point> samples, const Point& target, unsigned degree);
  // External values appended after the existing drift functions, for the
  // samples that have a list of them.
  static DriftSpec with_external(DriftSpec drift, std::span<const std::vector<double>> samples,
                                 std::span<const double> target);
};

// ---- dense square systems --------------------------------------------------

// A pivot at or below this fraction of its row's and column's scale marks a
// singular system: rank-deficient systems leave rounding residue there
// (about 1e-16), while genuinely ill-conditioned kriging systems keep their
// pivots well above it. The one threshold of every kriging solve.
inline constexpr double kPivotTolerance = 1e-12;

// LU decomposition with partial pivoting, in place, of the n × n row-major
// matrix `a` (the largest magnitude in the column is the pivot, the first
// row on ties). `pivots[k]` gets the row swapped with row k.
//
// Kriging systems give `covariances`: their first rows and columns form a
// covariance block and the rest borders it (drift or unbiasedness
// constraints, zero corner). Each pivot is compared with the scale its row
// and column would have in the system equilibrated so that both parts are of
// order 1: the square root of the diagonal for a covariance row, the largest
// border entry over those roots for a border row; units of the variable do
// not change the verdict. Without `covariances` a row's scale is the square
// root of its largest magnitude. Fails when a pivot is NaN or at most
// kPivotTolerance of its scale, or when a covariance diagonal is not
// positive: the solution would be noise.
[[nodiscard]] bool lu_factor(std::span<double> a, std::size_t n, std::span<std::size_t> pivots,
                             std::optional<std::size_t> covariances = std::nullopt);
// Runs task(i) once for every i in [0, count), on whichever threads take a
// share, and returns when all have run. The tasks of one call are
// independent.
using ShareTasks =
    util::FunctionRef<void(std::size_t count, util::FunctionRef<void(std::size_t)> task)>;
// The same factorisation, the bulk of its work handed out by `share`: the
// factor is the same to the bit however the tasks are spread.
[[nodiscard]] bool lu_factor(std::span<double> a, std::size_t n, std::span<std::size_t> pivots,
                             std::optional<std::size_t> covariances, ShareTasks share);
// The scales lu_factor compares pivots with, one per row of the n × n
// row-major `a`; false when a covariance diagonal is not positive or a row
// has no scale. Solvers of their own equilibrate with them and apply the
// same tolerance to the pivots of the equilibrated matrix.
[[nodiscard]] bool system_units(std::span<const double> a, std::size_t n,
                                std::optional<std::size_t> covariances, std::span<double> unit);
// Solves with a factor from lu_factor; `b` is overwritten by the solution.
void lu_solve(std::span<const double> lu, std::size_t n, std::span<const std::size_t> pivots,
              std::span<double> b);
// The inverse (row-major) from a factor; `inverse` holds n·n values.
void lu_inverse(std::span<const double> lu, std::size_t n, std::span<const std::size_t> pivots,
                std::span<double> inverse);

// Working storage of one thread, grown on demand and kept, so that solving a
// target's system does not allocate. A routine takes it once and calls no
// other routine that takes it while it holds its contents.
struct Workspace {
  std::vector<double> matrix;
  std::vector<double> rhs;
  std::vector<double> aux;
  std::vector<std::size_t> pivots;

  // matrix m·m, rhs m, aux `aux_size`, pivots m.
  void ensure(std::size_t m, std::size_t aux_size = 0);
  // rhs m, aux `aux_size`, pivots m; the matrix left as it is.
  void ensure_vectors(std::size_t m, std::size_t aux_size);
};
Workspace& thread_workspace();

}  // namespace gralven::estimation
