/*
 * Measures compositions through their log-ratios. The pairwise functions transform each argument
 * with clr and then apply ordinary Euclidean formulas, so rescaling an argument changes nothing
 * beyond rounding. The set summaries start from the closed logarithms and normalised weights of
 * logs, and the total variance is reduced from the variation matrix.
 */
#include "gralven/coda/metrics.h"

#include <cmath>
#include <string>
#include <utility>

#include "gralven/coda/closure.h"
#include "gralven/coda/logratio.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::coda {

namespace {

// A result of the second of two paired rows, its error marked as such.
CodaResult<std::vector<double>> second(CodaResult<std::vector<double>> r) {
  // Errors of the first row need no such mark, because a place names the first operand by default.
  if (!r) return std::unexpected(std::move(r).error().in(CodaError::Operand::Second));
  return r;
}

}  // namespace

CodaResult<double> aitchison_inner_product(std::span<const double> a, std::span<const double> b) {
  // Checked before the transforms, as the loop below indexes v by the length of u.
  if (a.size() != b.size())
    return std::unexpected(CodaError::parameters(std::to_string(a.size()) + " parts against " +
                                                 std::to_string(b.size())));
  GRALVEN_ASSIGN_OR_RETURN(std::vector<double> u, clr(a));
  GRALVEN_ASSIGN_OR_RETURN(std::vector<double> v, second(clr(b)));
  double sum = 0.0;
  for (std::size_t i = 0; i < u.size(); ++i) sum += u[i] * v[i];
  return sum;
}

CodaResult<double> aitchison_norm(std::span<const double> parts) {
  GRALVEN_ASSIGN_OR_RETURN(std::vector<double> u, clr(parts));
  double sum = 0.0;
  for (double x : u) sum += x * x;
  return std::sqrt(sum);
}

CodaResult<double> aitchison_distance(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return std::unexpected(CodaError::parameters("length mismatch"));
  GRALVEN_ASSIGN_OR_RETURN(std::vector<double> u, clr(a));
  GRALVEN_ASSIGN_OR_RETURN(std::vector<double> v, second(clr(b)));
  double sum = 0.0;
  // Distance of (1, 2, 4) from (1, 1, 1): the clr differences are -0.693, 0, 0.693, giving 0.980.
  for (std::size_t i = 0; i < u.size(); ++i) {
    const double d = u[i] - v[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

CodaResult<std::vector<double>> center(std::span<const std::vector<double>> rows,
                                       Weights weights) {
  GRALVEN_ASSIGN_OR_RETURN(Logs l, logs(rows, weights));
  const std::size_t d = l.rows[0].size();
  // The closure of the geometric means, formed from their logarithms: means
  // far below 1 would underflow one by one although their ratios are finite.
  std::vector<double> g(d);
  // Rows (0.5, 0.5) and (0.2, 0.8) of equal weight have geometric means in the ratio 1 to 2, so
  // the centre is (1/3, 2/3).
  for (std::size_t i = 0; i < d; ++i) {
    double sum = 0.0;
    for (std::size_t k = 0; k < l.rows.size(); ++k) sum += l.weights[k] * l.rows[k][i];
    g[i] = sum;
  }
  exp_closure(g, g);
  // A part far below the largest can underflow to 0 in the closure; that is returned as an error,
  // not as a centre with a zero part.
  GRALVEN_TRY(check_parts(g));
  return g;
}

CodaResult<Rows> variation_matrix(std::span<const std::vector<double>> rows, Weights weights) {
  GRALVEN_ASSIGN_OR_RETURN(Logs l, logs(rows, weights));
  const std::size_t d = l.rows[0].size(), m = l.rows.size();
  Rows t(d, std::vector<double>(d));
  // A row of the matrix per task; each entry scans every composition.
  parallel::for_each(d, [&](std::size_t i) {
    // Local to the task, which writes only row i of t, so tasks share no mutable data here.
    std::vector<double> diff(m);
    for (std::size_t j = 0; j < d; ++j) {
      // Leaves the rest of the row at zero; the test after the loop keeps such a partial matrix
      // from being returned.
      if (util::interrupt_requested()) return;
      double mean = 0.0;
      for (std::size_t k = 0; k < m; ++k) {
        diff[k] = l.rows[k][i] - l.rows[k][j];
        mean += diff[k] * l.weights[k];
      }
      double var = 0.0;
      // The weights sum to 1, so no division follows. Log-ratios 0 and 2 of equal weight have mean
      // 1 and variance 1.
      for (std::size_t k = 0; k < m; ++k) {
        const double dev = diff[k] - mean;
        var += dev * dev * l.weights[k];
      }
      t[i][j] = var;
    }
  });
  if (util::interrupt_requested())
    return std::unexpected(CodaError::parameters("interrupted"));
  return t;
}

CodaResult<double> total_variance(std::span<const std::vector<double>> rows, Weights weights) {
  GRALVEN_ASSIGN_OR_RETURN(Rows t, variation_matrix(rows, weights));
  double sum = 0.0;
  for (const std::vector<double>& row : t)
    for (double x : row) sum += x;
  // Each pair of parts is counted twice, as (i, j) and (j, i), hence the 2. Two parts with
  // variance 1 give 2 / 4 = 0.5.
  return sum / (2.0 * static_cast<double>(t.size()));
}

}  // namespace gralven::coda
