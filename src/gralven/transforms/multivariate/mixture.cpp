/*
 * Fits, evaluates, samples and serialises a mixture of multivariate Gaussians whose rows may have
 * gaps. A View factors one component's covariance for one pattern of present entries, and both the
 * density of a row and the filling of its gaps work from that View. The fit alternates two steps
 * over the shared buffers of MixtureFit: an expectation step writes log densities,
 * responsibilities and filled rows, and maximize turns them into new parameters. Views depend on
 * the current covariances, so they are rebuilt before each expectation step. The model selection
 * repeats the fit for growing component counts and compares BIC.
 */
#include "gralven/transforms/multivariate/mixture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::transforms::mv {

namespace json = util::json;

namespace {

// ln(2π), the normalising constant per present dimension in View::log_density.
constexpr double kLn2Pi = 1.8378770664093453;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Upper bound on the rounds of the fit; reaching it ends the loop without an error.
constexpr std::size_t kMaxIterations = 1000;
constexpr std::size_t kExpectationGrain = 256;
// The expectation results of one fit stay below 2^31 values (16 GiB).
constexpr std::size_t kMaxFilled = std::size_t{1} << 31;

// Reported by View::make when a factorisation fails. GaussianMixture::select takes this error at
// two or more components as the end of its search, not as a failure of the whole call.
TransformError singular() { return TransformError::fitting_failed("a component covariance is singular"); }

using Mask = std::vector<bool>;

}  // namespace

// Column-by-column factorisation a = L Lᵀ that reads only the diagonal and lower triangle of a, so
// an asymmetric input goes unnoticed. On false, lower holds a partial factor and must not be used.
// For [[4, 2], [2, 3]] the result is L = [[2, 0], [1, √2]].
bool cholesky(const Eigen::MatrixXd& a, Eigen::MatrixXd& lower) {
  const Eigen::Index n = a.rows();
  lower = Eigen::MatrixXd::Zero(n, n);
  for (Eigen::Index j = 0; j < n; ++j) {
    double s = a(j, j);
    for (Eigen::Index k = 0; k < j; ++k) s -= lower(j, k) * lower(j, k);
    // Written as a negation so that a NaN pivot is refused along with zero and negative ones.
    if (!(s > 0.0)) return false;
    const double root = std::sqrt(s);
    lower(j, j) = root;
    for (Eigen::Index i = j + 1; i < n; ++i) {
      double t = a(i, j);
      for (Eigen::Index k = 0; k < j; ++k) t -= lower(i, k) * lower(j, k);
      lower(i, j) = t / root;
    }
  }
  return true;
}

TransformResult<View> View::make(const Eigen::MatrixXd& covariance, std::span<const bool> mask) {
  View v;
  // Both index lists come out ascending; maximize relies on this to stay within the upper
  // triangle.
  for (std::size_t j = 0; j < mask.size(); ++j) (mask[j] ? v.present : v.missing).push_back(j);
  const auto o = static_cast<Eigen::Index>(v.present.size());
  const auto m = static_cast<Eigen::Index>(v.missing.size());
  // With nothing present there is nothing to condition on: the gain has no columns, the fill
  // becomes the mean and the missing covariance is the full one. The covariance is not factored on
  // this path, so a singular one is not detected.
  if (o == 0) {
    v.factor.resize(0, 0);
    v.gain.resize(m, 0);
    v.missing_covariance = covariance;
    return v;
  }
  Eigen::MatrixXd soo(o, o), som(o, m), smm(m, m);
  for (Eigen::Index b = 0; b < o; ++b)
    for (Eigen::Index a = 0; a < o; ++a)
      soo(a, b) = covariance(static_cast<Eigen::Index>(v.present[static_cast<std::size_t>(a)]),
                             static_cast<Eigen::Index>(v.present[static_cast<std::size_t>(b)]));
  if (!cholesky(soo, v.factor)) return std::unexpected(singular());
  // The determinant of L Lᵀ is the squared product of L's diagonal, so its logarithm is twice the
  // sum of the logs. Summing logs avoids the overflow or underflow of a long product.
  double log_det = 0.0;
  for (Eigen::Index i = 0; i < o; ++i) log_det += std::log(v.factor(i, i));
  v.log_det = 2.0 * log_det;
  // A complete row needs only the factor and its log determinant; the empty gain keeps its o
  // columns so that the shapes stay consistent.
  if (m == 0) {
    v.gain.resize(0, o);
    v.missing_covariance.resize(0, 0);
    return v;
  }
  for (Eigen::Index b = 0; b < m; ++b) {
    const auto mb = static_cast<Eigen::Index>(v.missing[static_cast<std::size_t>(b)]);
    for (Eigen::Index a = 0; a < o; ++a)
      som(a, b) = covariance(static_cast<Eigen::Index>(v.present[static_cast<std::size_t>(a)]), mb);
    for (Eigen::Index a = 0; a < m; ++a)
      smm(a, b) = covariance(static_cast<Eigen::Index>(v.missing[static_cast<std::size_t>(a)]), mb);
  }
  // The two triangular solves, first with L and then with Lᵀ, give b = Soo⁻¹ Som without forming
  // an inverse. Its transpose is the regression of the missing entries on the present ones.
  Eigen::MatrixXd b = v.factor.triangularView<Eigen::Lower>().solve(som);
  v.factor.transpose().triangularView<Eigen::Upper>().solveInPlace(b);
  v.gain = b.transpose();
  // The Schur complement Smm − Smo Soo⁻¹ Som: the uncertainty left in the missing entries once the
  // present ones are known. It does not depend on the row's values.
  v.missing_covariance = smm - v.gain * som;
  return v;
}

// Marginal log density of the present entries; the gaps are never read, so they may hold NaN. With
// no entry present the density is 1 and its log 0, which leaves the responsibilities to the
// proportions alone.
double View::log_density(std::span<const double> mean, std::span<const double> row) const {
  if (present.empty()) return 0.0;
  const std::size_t o = present.size();
  // Forward substitution L y = r, accumulating Σ y².
  double y_small[16];
  std::vector<double> y_big;
  // Up to 16 present entries are solved on the stack, which spares a heap allocation for each row
  // and component in the fit's inner loop.
  double* y = y_small;
  if (o > 16) {
    y_big.resize(o);
    y = y_big.data();
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < o; ++i) {
    double t = row[present[i]] - mean[present[i]];
    for (std::size_t k = 0; k < i; ++k)
      t -= factor(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) * y[k];
    const double diag = factor(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
    // A zero pivot would divide by zero; the row is given no density instead.
    if (diag == 0.0) return -kInf;
    y[i] = t / diag;
    sum += y[i] * y[i];
  }
  // The sum of y² equals rᵀ Soo⁻¹ r, the squared Mahalanobis distance. For one present entry of
  // unit variance lying at its mean this gives −0.5 · 1.8379 = −0.9189.
  return -0.5 * (static_cast<double>(o) * kLn2Pi + log_det + sum);
}

std::vector<double> View::fill(std::span<const double> mean, std::span<const double> row) const {
  std::vector<double> out(row.size());
  fill_into(mean, row, out.data());
  return out;
}

// Writes row.size() values to out: present entries unchanged, each gap replaced by its conditional
// mean. With means 0, a gain of 0.5 and a present value of 2, the gap becomes 0 + 0.5 · 2 = 1. The
// row's mask must be the one the View was made with.
void View::fill_into(std::span<const double> mean, std::span<const double> row, double* out) const {
  std::copy(row.begin(), row.end(), out);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    double g = 0.0;
    for (std::size_t a = 0; a < present.size(); ++a)
      g += gain(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(a)) *
           (row[present[a]] - mean[present[a]]);
    out[missing[i]] = mean[missing[i]] + g;
  }
}

TransformResult<Conditional> conditional(std::span<const double> mean,
                                         const Eigen::MatrixXd& covariance,
                                         std::span<const double> row) {
  // A plain bool array, because std::vector<bool> packs its bits and cannot back a std::span<const
  // bool>.
  std::unique_ptr<bool[]> present(new bool[row.size()]);
  for (std::size_t i = 0; i < row.size(); ++i) present[i] = std::isfinite(row[i]);
  auto view = View::make(covariance, std::span<const bool>(present.get(), row.size()));
  if (!view) return std::unexpected(std::move(view).error());
  Conditional out;
  // The fill reads view->missing, so it has to run before that list is moved out below.
  out.filled = view->fill(mean, row);
  out.covariance = std::move(view->missing_covariance);
  out.missing = std::move(view->missing);
  return out;
}

// ---- evaluation ----------------------------------------------------------------------

double GaussianMixture::share_into(std::span<const View* const> views, std::span<const double> row,
                                   double* resp, double* filled, double* a) const {
  const std::size_t k = views.size();
  const std::size_t d = dim();
  double top = -kInf;
  for (std::size_t c = 0; c < k; ++c) {
    a[c] = std::log(proportions[c]) +
           views[c]->log_density(std::span<const double>(means[c].data(), d), row);
    if (a[c] > top) top = a[c];
  }
  // Log-sum-exp: scaling by the largest term keeps the sum away from underflow. For log terms
  // −1000 and −1001, exp alone gives 0 for both, whereas this gives 1 + e⁻¹ = 1.368, a log density
  // of −999.687 and responsibilities of 0.731 and 0.269.
  double total = 0.0;
  for (std::size_t c = 0; c < k; ++c) total += std::exp(a[c] - top);
  const double ell = k == 0 || top == -kInf ? -kInf : top + std::log(total);
  for (std::size_t c = 0; c < k; ++c) {
    resp[c] = std::exp(a[c] - ell);
    views[c]->fill_into(std::span<const double>(means[c].data(), d), row, filled + c * d);
  }
  return ell;
}

// Allocating form of share_into for single rows; the flat k · d buffer is cut into one filled row
// per component.
Share GaussianMixture::share(std::span<const View* const> views, std::span<const double> row) const {
  const std::size_t k = views.size();
  const std::size_t d = dim();
  Share out;
  std::vector<double> scratch(k), flat(k * d);
  out.responsibilities.resize(k);
  out.log_density = share_into(views, row, out.responsibilities.data(), flat.data(), scratch.data());
  out.filled.resize(k);
  for (std::size_t c = 0; c < k; ++c)
    out.filled[c].assign(flat.begin() + static_cast<std::ptrdiff_t>(c * d),
                         flat.begin() + static_cast<std::ptrdiff_t>((c + 1) * d));
  return out;
}

// Any non-finite entry counts as missing, infinities included. Each call factors every covariance
// again, so repeated use on many rows costs far more than sharing Views as the fit does.
TransformResult<Share> GaussianMixture::share_of(std::span<const double> row) const {
  std::unique_ptr<bool[]> mask(new bool[row.size()]);
  for (std::size_t j = 0; j < row.size(); ++j) mask[j] = std::isfinite(row[j]);
  std::vector<View> views;
  views.reserve(size());
  for (const auto& cov : covariances) {
    auto v = View::make(cov, std::span<const bool>(mask.get(), row.size()));
    if (!v) return std::unexpected(std::move(v).error());
    views.push_back(std::move(*v));
  }
  // The pointers are taken only once the vector of Views is complete, so that no reallocation can
  // leave them dangling.
  std::vector<const View*> ptrs;
  for (const View& v : views) ptrs.push_back(&v);
  return share(ptrs, row);
}

// Gaps are refused because the density of a row with gaps would be that of its present entries
// only, which is not comparable with the density of a complete row.
TransformResult<double> GaussianMixture::pdf(std::span<const double> row) const {
  bool ok = row.size() == dim();
  for (double x : row) ok = ok && std::isfinite(x);
  if (!ok)
    return std::unexpected(TransformError::invalid_parameters(
        "rows must have " + std::to_string(dim()) + " finite values"));
  auto s = share_of(row);
  if (!s) return std::unexpected(std::move(s).error());
  return std::exp(s->log_density);
}

// Unlike pdf, this accepts gaps and conditions on what is present. A row without any finite entry
// gets the proportions back, normalised to sum to 1.
TransformResult<std::vector<double>> GaussianMixture::posterior(std::span<const double> row) const {
  if (row.size() != dim())
    return std::unexpected(
        TransformError::invalid_parameters("rows must have " + std::to_string(dim()) + " values"));
  auto s = share_of(row);
  if (!s) return std::unexpected(std::move(s).error());
  return std::move(s->responsibilities);
}

// Mean and covariance of the whole mixture by the law of total covariance: the average of each
// covariance plus the outer product of its mean, less that of the overall mean. Two 1-D components
// with proportions 0.5, means −1 and 1 and unit variances give mean 0 and variance 1 + 1 = 2.
std::pair<Eigen::VectorXd, Eigen::MatrixXd> GaussianMixture::moments() const {
  const auto d = static_cast<Eigen::Index>(dim());
  // The shortest of the three lists bounds the loops, so lists of unequal length are not read past
  // their end.
  const std::size_t k = std::min({proportions.size(), means.size(), covariances.size()});
  Eigen::VectorXd mean = Eigen::VectorXd::Zero(d);
  Eigen::MatrixXd cov = Eigen::MatrixXd::Zero(d, d);
  for (std::size_t c = 0; c < k; ++c) mean += proportions[c] * means[c];
  for (std::size_t c = 0; c < k; ++c)
    cov += proportions[c] * (covariances[c] + means[c] * means[c].transpose());
  cov -= mean * mean.transpose();
  return {std::move(mean), std::move(cov)};
}

// Each row takes one uniform draw to choose the component and then d normals, in that order;
// changing the order changes the rows that a given seed produces.
Rows GaussianMixture::sample(std::size_t n, std::uint64_t seed) const {
  random::ChaCha12 rng(seed);
  const std::size_t k = size();
  const auto d = static_cast<Eigen::Index>(dim());
  std::vector<Eigen::MatrixXd> factors(k);
  // A covariance that cannot be factored gets a zero factor, so draws from that component equal
  // its mean.
  for (std::size_t c = 0; c < k; ++c)
    if (!cholesky(covariances[c], factors[c])) factors[c] = Eigen::MatrixXd::Zero(d, d);
  double total = 0.0;
  for (double p : proportions) total += p;
  Rows out;
  out.reserve(n);
  Eigen::VectorXd z(d);
  for (std::size_t r = 0; r < n; ++r) {
    // Scaling by the actual total means the proportions need not sum exactly to 1.
    const double t = rng.uniform52() * total;
    // The last component is the fallback for when rounding leaves the running sum at or below t.
    std::size_t pick = k - 1;
    double running = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      running += proportions[c];
      if (t < running) {
        pick = c;
        break;
      }
    }
    for (Eigen::Index j = 0; j < d; ++j) z[j] = rng.normal();
    const Eigen::VectorXd x = means[pick] + factors[pick] * z;
    out.emplace_back(x.data(), x.data() + d);
  }
  return out;
}

// Distribution function along the first variable only: the weighted sum of Φ(z), with Φ(z) = 0.5 ·
// erfc(−z / √2). Using erfc instead of 1 − erf keeps precision far into the lower tail.
double GaussianMixture::cdf1(double x) const {
  const std::size_t k = std::min({proportions.size(), means.size(), covariances.size()});
  double f = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    const double z = (x - means[c][0]) / std::sqrt(covariances[c](0, 0));
    f += proportions[c] * (0.5 * std::erfc(z / -1.4142135623730951));
  }
  return f;
}

// Inverts cdf1 by bisection, as a mixture has no closed-form quantile. The bracket reaches 12 of
// the largest standard deviations beyond the outermost means: means 0 and 10 with deviations 1 and
// 2 give −24 to 34. A p of 0 or less ends at the lower edge, and without components the result is
// 0.
double GaussianMixture::quantile(double p) const {
  double spread = 0.0;
  double lo = std::numeric_limits<double>::max(), hi = -std::numeric_limits<double>::max();
  for (std::size_t c = 0; c < means.size() && c < covariances.size(); ++c) {
    spread = std::max(spread, 12.0 * std::sqrt(covariances[c](0, 0)));
    lo = std::min(lo, means[c][0]);
    hi = std::max(hi, means[c][0]);
  }
  lo -= spread;
  hi += spread;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) * 0.5;
    // Once the midpoint no longer lies strictly between the ends, they are neighbouring doubles
    // and further halving changes nothing.
    if (lo >= mid || mid >= hi) return mid;
    if (p > cdf1(mid))
      lo = mid;
    else
      hi = mid;
  }
  return (lo + hi) * 0.5;
}

// Gaussian tails are unbounded, whatever the parameters.
std::pair<double, double> GaussianMixture::support() const { return {-kInf, kInf}; }

// Checks run from the list lengths to the contents, since the later ones index by what the earlier
// ones establish. Reading from JSON relies on this before it accepts a mixture.
TransformResult<void> GaussianMixture::validate() const {
  const auto bad = [](std::string m) { return std::unexpected(TransformError::invalid_parameters(std::move(m))); };
  const std::size_t k = proportions.size();
  if (k == 0) return bad("a mixture needs at least one component");
  if (means.size() != k || covariances.size() != k)
    return bad("a mixture needs one mean and one covariance per proportion");
  const auto d = static_cast<Eigen::Index>(dim());
  if (d == 0) return bad("mixture means must not be empty");
  double total = 0.0;
  for (double p : proportions) {
    if (!std::isfinite(p) || p < 0.0) return bad("mixture proportions must be finite and ≥ 0");
    total += p;
  }
  // A fit normalises them; any other sum scales the density away from 1.
  if (!(std::abs(total - 1.0) <= 1e-9 * static_cast<double>(k)))
    return bad("mixture proportions must sum to 1");
  Eigen::MatrixXd l;
  for (std::size_t c = 0; c < k; ++c) {
    if (means[c].size() != d || covariances[c].rows() != d || covariances[c].cols() != d)
      return bad("every mixture component needs a mean of " + std::to_string(d) +
                 " values and a " + std::to_string(d) + "×" + std::to_string(d) + " covariance");
    if (!means[c].allFinite()) return bad("mixture means must be finite");
    // Starting from allFinite sends NaN or infinite covariances to the same refusal and skips the
    // comparison loops.
    bool symmetric = covariances[c].allFinite();
    for (Eigen::Index b = 0; b < d && symmetric; ++b)
      for (Eigen::Index a = 0; a < b; ++a) {
        const double x = covariances[c](a, b), y = covariances[c](b, a);
        // The tolerance is relative to the larger entry, so tiny asymmetries from rounding pass at
        // any scale. Cholesky reads one triangle only and would not notice a mismatch.
        if (std::abs(x - y) > 1e-12 * std::max(std::abs(x), std::abs(y))) symmetric = false;
      }
    if (!symmetric || !cholesky(covariances[c], l))
      return bad("mixture covariances must be symmetric and positive definite");
  }
  return {};
}

// ---- fitting ---------------------------------------------------------------------------

struct MixtureFit {
  // Working state of one fit, shared by both steps. Buffers are flat and row-major: the
  // responsibility of row i for component c sits at i · k + c, and the filled row starts at d
  // times that. With k = 2 and d = 3, row 4 and component 1 have index 9 and offset 27.
  std::size_t n = 0, d = 0, k = 0;
  std::vector<double> w;   // normalised weights, summing to n
  // Weighted mean and variance of each variable over its present values.
  Eigen::VectorXd mean_all, var_all;
  // Diagonal matrices: the ridge, 1e-6 of each variance, is added to estimated covariances; the
  // fallback, the full variances, replaces the covariance of a component with too little weight.
  Eigen::MatrixXd ridge, fallback;
  std::vector<Mask> masks;             // distinct, in order of first appearance
  std::vector<std::size_t> pattern;    // per row
  // Expectation results, per row: ℓ, and per component r and the filled row.
  std::vector<double> ell;
  std::vector<double> resp;    // n × k
  std::vector<double> filled;  // n × k × d

  double* fill_at(std::size_t i, std::size_t c) { return filled.data() + (i * k + c) * d; }

  // Re-estimates proportions, means and covariances from resp and filled. The first call passes
  // null views, since gaps then hold plain column means. Later calls must pass the Views that
  // produced the current fills, indexed by component and then by pattern.
  void maximize(GaussianMixture& g, const std::vector<std::vector<View>>* views) const {
    double total = 0.0;
    for (double x : w) total += x;
    const std::size_t q = masks.size();
    const auto di = static_cast<Eigen::Index>(d);
    // Components are independent; each sums its rows in row order.
    parallel::for_each(k, [&](std::size_t c) {
      Eigen::VectorXd mu(di);
      Eigen::MatrixXd t(di, di);
      std::vector<double> rq(q);
      double nc = 0.0;
      mu.setZero();
      t.setZero();
      std::fill(rq.begin(), rq.end(), 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        // The caller reports the interrupt; what is summed is then thrown away.
        if ((i & 1023) == 0 && util::interrupt_requested()) return;
        const double wr = w[i] * resp[i * k + c];
        nc += wr;
        const double* x = filled.data() + (i * k + c) * d;
        for (std::size_t a = 0; a < d; ++a) mu[static_cast<Eigen::Index>(a)] += wr * x[a];
        // Upper triangle only, mirrored below, so the result is exactly symmetric.
        for (std::size_t b = 0; b < d; ++b)
          for (std::size_t a = 0; a <= b; ++a)
            t(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) += wr * x[a] * x[b];
        // Responsibility is gathered per pattern so that the conditional covariance below is added
        // once per pattern instead of once per row.
        rq[pattern[i]] += wr;
      }
      // Filled values are conditional means and vary less than real values would, so the
      // uncertainty of the gaps has to be added back or the variances would shrink. A conditional
      // variance of 0.75 in a pattern holding weight 10 adds 7.5 to the sum.
      if (views) {
        const auto& vc = (*views)[c];
        for (std::size_t p = 0; p < vc.size() && p < q; ++p) {
          const View& v = vc[p];
          for (std::size_t b = 0; b < v.missing.size(); ++b)
            for (std::size_t a = 0; a <= b; ++a)
              t(static_cast<Eigen::Index>(v.missing[a]), static_cast<Eigen::Index>(v.missing[b])) +=
                  rq[p] * v.missing_covariance(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b));
        }
      }
      for (Eigen::Index b = 0; b < di; ++b)
        for (Eigen::Index a = 0; a < b; ++a) t(b, a) = t(a, b);
      g.proportions[c] = nc / total;
      // A component with practically no weight keeps its mean and covariance; dividing by its
      // weight would blow them up. Its proportion has already been updated.
      if (nc <= 1e-9 * total) return;
      g.means[c] = mu / nc;
      // Second moment about the origin less the outer product of the new mean, which must
      // therefore be set first.
      const Eigen::MatrixXd cov = t / nc - g.means[c] * g.means[c].transpose();
      // Weight below d + 1 cannot support a full covariance: with d = 2, a component of weight 2.5
      // takes the fallback. Above that, the ridge keeps collinear or coincident rows from giving a
      // singular matrix.
      if (nc < static_cast<double>(d + 1))
        g.covariances[c] = fallback;
      else
        g.covariances[c] = cov + ridge;
    });
  }
};

namespace {

// Weighted k-means++ with Lloyd rounds on the standardised rows. Gives up
// early, with labels of no use, once an interrupt is requested: the caller
// checks for it.
std::vector<std::size_t> kmeans(const std::vector<std::vector<double>>& z, const std::vector<double>& w,
                                std::size_t k, random::ChaCha12& rng) {
  const std::size_t n = z.size();
  const std::size_t d = z.empty() ? 0 : z[0].size();
  const auto dist2 = [d](const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t j = 0; j < d; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
    return s;
  };
  // Draws an index with probability proportional to mass. The strict comparison skips rows of zero
  // mass: for {1, 0, 3} and t = 1, the running sums 1, 1, 4 select index 2. If all masses are
  // zero, the last row is returned.
  const auto pick = [&](const std::vector<double>& mass) {
    double total = 0.0;
    for (double m : mass) total += m;
    const double t = rng.uniform52() * total;
    double running = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      running += mass[i];
      if (running > t) return i;
    }
    return n - 1;
  };
  // Each step below costs n·k·d: polled every few rows.
  util::InterruptPoll poll(256);
  std::vector<std::vector<double>> centres;
  centres.push_back(z[pick(w)]);
  std::vector<double> mass(n);
  std::vector<std::size_t> labels(n);
  while (centres.size() < k) {
    for (std::size_t i = 0; i < n; ++i) {
      if (poll()) return labels;
      double best = std::numeric_limits<double>::max();
      for (const auto& c : centres) best = std::min(best, dist2(z[i], c));
      // Weight times squared distance to the nearest centre favours rows far from the centres
      // chosen so far. Rows that coincide with a centre get zero mass.
      mass[i] = w[i] * best;
    }
    centres.push_back(z[pick(mass)]);
  }
  // Ties go to the lowest centre index, which keeps the labels reproducible and lets the stopping
  // test below settle.
  const auto assign = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      if (poll()) return;
      std::size_t best = 0;
      double best_d = dist2(z[i], centres[0]);
      for (std::size_t c = 1; c < k; ++c) {
        const double dc = dist2(z[i], centres[c]);
        if (dc < best_d) {
          best = c;
          best_d = dc;
        }
      }
      labels[i] = best;
    }
  };
  assign();
  for (int round = 0; round < 20; ++round) {
    for (std::size_t c = 0; c < k; ++c) {
      if (util::interrupt_requested()) return labels;
      double wc = 0.0;
      std::vector<double> sum(d, 0.0);
      for (std::size_t i = 0; i < n; ++i)
        if (labels[i] == c) {
          wc += w[i];
          for (std::size_t j = 0; j < d; ++j) sum[j] += w[i] * z[i][j];
        }
      // A centre that has lost its rows, or holds only rows of zero weight, stays where it is
      // instead of dividing by zero.
      if (wc > 0.0)
        for (std::size_t j = 0; j < d; ++j) centres[c][j] = sum[j] / wc;
    }
    const std::vector<std::size_t> previous = labels;
    assign();
    // Unchanged labels would reproduce the same centres, so further rounds are pointless.
    if (labels == previous) break;
  }
  return labels;
}

// Settles shape, values, component count and weights before the fit indexes or divides by them.
// NaN passes because it marks a gap, while infinities are refused.
TransformResult<void> validate_fit(const Rows& rows, Weights weights, std::size_t k) {
  const auto bad = [](const char* m) { return std::unexpected(TransformError::invalid_parameters(m)); };
  if (rows.empty() || rows.front().empty()) return bad("ragged/empty rows");
  const std::size_t d = rows.front().size();
  for (const auto& row : rows)
    if (row.size() != d) return bad("ragged/empty rows");
  for (const auto& row : rows)
    for (double x : row)
      if (std::isinf(x)) return bad("infinite value");
  if (k == 0) return bad("components must be ≥ 1");
  if (weights) {
    if (weights->size() != rows.size()) return bad("weights must match rows, be ≥ 0 and sum > 0");
    double total = 0.0;
    for (double x : *weights) {
      if (!std::isfinite(x) || x < 0.0) return bad("weights must match rows, be ≥ 0 and sum > 0");
      total += x;
    }
    if (!(total > 0.0)) return bad("weights must match rows, be ≥ 0 and sum > 0");
  }
  return {};
}

}  // namespace

// Expectation-maximisation with gaps handled inside the model. The seed matters only for two or
// more components, where k-means supplies the starting labels; a single component starts with all
// rows in it.
TransformResult<GaussianMixture> GaussianMixture::fit(const Rows& rows, Weights weights,
                                                      std::size_t components, std::uint64_t seed) {
  if (auto v = validate_fit(rows, weights, components); !v) return std::unexpected(std::move(v).error());
  MixtureFit f;
  f.n = rows.size();
  f.d = rows.front().size();
  f.k = components;
  const std::size_t n = f.n, d = f.d, k = f.k;
  const auto di = static_cast<Eigen::Index>(d);
  double given_total = static_cast<double>(n);
  if (weights) {
    given_total = 0.0;
    for (double x : *weights) given_total += x;
  }
  // Weights are rescaled to sum to n, so {1, 3} becomes {0.5, 1.5}. Only their ratios then matter,
  // and the convergence threshold and BIC, both based on n, keep their meaning.
  f.w.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    f.w[i] = (weights ? (*weights)[i] : 1.0) * static_cast<double>(n) / given_total;
  f.mean_all.resize(di);
  f.var_all.resize(di);
  for (std::size_t j = 0; j < d; ++j) {
    std::size_t count = 0;
    double q = 0.0, s = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isnan(rows[i][j])) {
        ++count;
        q += f.w[i];
        s += f.w[i] * rows[i][j];
      }
    // Two present values are not enough if their weights are all zero, as the mean would divide by
    // zero.
    if (count < 2 || !(q > 0.0))
      return std::unexpected(
          TransformError::insufficient_data("variable " + std::to_string(j) + " has < 2 values"));
    const double m = s / q;
    double v = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isnan(rows[i][j])) v += f.w[i] * (rows[i][j] - m) * (rows[i][j] - m);
    v /= q;
    // A constant variable would give a zero ridge and a zero divisor when standardising. The
    // negated test also refuses a NaN variance.
    if (!(v > 0.0))
      return std::unexpected(
          TransformError::invalid_parameters("variable " + std::to_string(j) + " is constant"));
    f.mean_all[static_cast<Eigen::Index>(j)] = m;
    f.var_all[static_cast<Eigen::Index>(j)] = v;
  }
  // k (d + 1) may not fit a machine word for absurd k.
  if (k > n / (d + 1))
    return std::unexpected(TransformError::insufficient_data(
        std::to_string(n) + " rows are too few for " + std::to_string(k) + " components"));
  // Each row keeps one filled copy per component: n·k·d values.
  if (k > kMaxFilled / n / d)
    return std::unexpected(TransformError::invalid_parameters(
        std::to_string(n) + " rows of " + std::to_string(d) + " values are too many for " +
        std::to_string(k) + " components"));
  f.ridge = (1e-6 * f.var_all).asDiagonal();
  f.fallback = f.var_all.asDiagonal();
  std::vector<std::size_t> labels(n, 0);
  if (k > 1) {
    std::vector<std::vector<double>> z(n, std::vector<double>(d));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < d; ++j) {
        const double x = rows[i][j];
        // After standardising, 0 is the variable's mean, so a gap neither attracts nor repels a
        // row by itself.
        z[i][j] = std::isnan(x) ? 0.0
                                : (x - f.mean_all[static_cast<Eigen::Index>(j)]) /
                                      std::sqrt(f.var_all[static_cast<Eigen::Index>(j)]);
      }
    random::ChaCha12 rng(seed);
    labels = kmeans(z, f.w, k, rng);
    if (util::interrupt_requested())
      return std::unexpected(TransformError::fitting_failed("interrupted"));
  }
  {
    // Rows with the same gaps share one mask and hence one View per component. Rows (1, NaN), (2,
    // 3), (4, NaN) yield two masks and the patterns 0, 1, 0.
    std::map<Mask, std::size_t> index;
    f.pattern.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      Mask m(d);
      for (std::size_t j = 0; j < d; ++j) m[j] = !std::isnan(rows[i][j]);
      // try_emplace copies the key, so m is still intact when it is moved into masks.
      auto [it, added] = index.try_emplace(m, f.masks.size());
      if (added) f.masks.push_back(std::move(m));
      f.pattern[i] = it->second;
    }
  }
  f.ell.assign(n, 0.0);
  f.resp.assign(n * k, 0.0);
  f.filled.resize(n * k * d);
  for (std::size_t i = 0; i < n; ++i) {
    if ((i & 1023) == 0 && util::interrupt_requested())
      return std::unexpected(TransformError::fitting_failed("interrupted"));
    for (std::size_t c = 0; c < k; ++c) {
      double* x = f.fill_at(i, c);
      for (std::size_t j = 0; j < d; ++j)
        x[j] = std::isnan(rows[i][j]) ? f.mean_all[static_cast<Eigen::Index>(j)] : rows[i][j];
    }
    // Hard start: each row belongs wholly to its k-means label until the first expectation step
    // softens this.
    f.resp[i * k + labels[i]] = 1.0;
  }
  GaussianMixture g;
  // Starting values that survive for a component which maximize skips for lack of weight.
  g.proportions.assign(k, 1.0 / static_cast<double>(k));
  g.means.assign(k, f.mean_all);
  g.covariances.assign(k, f.fallback);
  g.log_likelihood = -kInf;
  g.bic = kInf;
  // Turns the labels and mean-filled rows into the first parameters, so that the loop can begin
  // with an expectation step.
  f.maximize(g, nullptr);
  if (util::interrupt_requested())
    return std::unexpected(TransformError::fitting_failed("interrupted"));

  // Masks as bool arrays for View::make.
  std::vector<std::unique_ptr<bool[]>> mask_flags;
  for (const Mask& m : f.masks) {
    mask_flags.emplace_back(new bool[d]);
    for (std::size_t j = 0; j < d; ++j) mask_flags.back()[j] = m[j];
  }
  double prev = -kInf, ll = -kInf;
  std::size_t counter = 0;
  for (;;) {
    if (util::interrupt_requested())
      return std::unexpected(TransformError::fitting_failed("interrupted"));
    // One View per component and pattern, made before the parallel part, which then only reads
    // them.
    std::vector<std::vector<View>> views(k);
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t p = 0; p < f.masks.size(); ++p) {
        auto v = View::make(g.covariances[c], std::span<const bool>(mask_flags[p].get(), d));
        if (!v) return std::unexpected(std::move(v).error());
        views[c].push_back(std::move(*v));
      }
    // Each row writes only its own slots of ell, resp and filled, so ranges can run concurrently
    // without locks.
    parallel::for_range(n, kExpectationGrain, [&](std::size_t begin, std::size_t end) {
      std::vector<const View*> ptrs(k);
      std::vector<double> scratch(k);
      for (std::size_t i = begin; i < end; ++i) {
        if (util::interrupt_requested()) return;
        for (std::size_t c = 0; c < k; ++c) ptrs[c] = &views[c][f.pattern[i]];
        f.ell[i] = g.share_into(ptrs, rows[i], &f.resp[i * k], f.fill_at(i, 0), scratch.data());
      }
    });
    if (util::interrupt_requested())
      return std::unexpected(TransformError::fitting_failed("interrupted"));
    // Summed serially in row order, so the total does not depend on how the rows were split among
    // threads. With n = 1000, the iterations go on only while the weighted log-likelihood gains
    // more than 0.001 per round.
    ll = 0.0;
    for (std::size_t i = 0; i < n; ++i) ll += f.w[i] * f.ell[i];
    // A decrease, or a NaN, also ends the iterations.
    if (!(1e-6 * static_cast<double>(n) < ll - prev)) break;
    f.maximize(g, &views);
    if (util::interrupt_requested())
      return std::unexpected(TransformError::fitting_failed("interrupted"));
    ++counter;
    prev = ll;
    if (counter >= kMaxIterations) break;
  }
  g.log_likelihood = ll;
  // Free parameters: k − 1 proportions, k · d means and k · d(d + 1)/2 covariance entries. For k =
  // 2 and d = 2 that is 1 + 4 + 6 = 11.
  const std::size_t params = k + k * d + k * d * (d + 1) / 2 - 1;
  g.bic = static_cast<double>(params) * std::log(static_cast<double>(n)) - 2.0 * ll;
  return g;
}

// Fits 1 to max_components with the same seed and returns the mixture of lowest BIC together with
// the BIC of each count fitted. That list is shorter than max_components if a larger count fails.
TransformResult<std::pair<GaussianMixture, std::vector<double>>> GaussianMixture::select(
    const Rows& rows, Weights weights, std::size_t max_components, std::uint64_t seed) {
  std::optional<GaussianMixture> best;
  std::vector<double> bics;
  for (std::size_t k = 1; k <= max_components; ++k) {
    auto fitted = fit(rows, weights, k, seed);
    // An interrupted fit is not a count that failed to fit: stop here.
    if (util::interrupt_requested())
      return std::unexpected(TransformError::fitting_failed("interrupted"));
    if (!fitted) {
      // Invalid input, or a failure with a single component, is returned to the caller. Other
      // failures at a larger count end the search with the best fit so far.
      if (fitted.error().kind() == TransformError::InvalidParameters || k == 1)
        return std::unexpected(std::move(fitted).error());
      break;
    }
    bics.push_back(fitted->bic);
    // The strict comparison gives a tie to the smaller number of components.
    if (!best || fitted->bic < best->bic) best = std::move(*fitted);
  }
  if (!best) return std::unexpected(TransformError::invalid_parameters("max_components must be ≥ 1"));
  return std::pair{std::move(*best), std::move(bics)};
}

// ---- JSON --------------------------------------------------------------------------------

void write_json(json::Writer& w, const GaussianMixture& g) {
  // The keys must match those that read_json requires below.
  w.begin_object().field("proportions", g.proportions).key("means").begin_array();
  for (const auto& m : g.means) write_vector(w, m);
  w.end_array().key("covariances").begin_array();
  for (const auto& c : g.covariances) write_matrix(w, c);
  w.end_array().field("log_likelihood", g.log_likelihood).field("bic", g.bic).end_object();
}

namespace {
// Wraps a reference so that the record reader can find a read_json overload for a list of Eigen
// vectors; the elements go straight into the wrapped vector, which must outlive the call.
struct VectorList {
  std::vector<Eigen::VectorXd>& out;
};
// The same device for lists of matrices.
struct MatrixList {
  std::vector<Eigen::MatrixXd>& out;
};
json::Expected<void> read_json(const json::Value& v, VectorList list) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  list.out.clear();
  for (const json::Value& item : v.items()) {
    Eigen::VectorXd x;
    if (auto r = read_vector(item, x); !r) return r;
    list.out.push_back(std::move(x));
  }
  return {};
}
json::Expected<void> read_json(const json::Value& v, MatrixList list) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  list.out.clear();
  for (const json::Value& item : v.items()) {
    Eigen::MatrixXd x;
    if (auto r = read_matrix(item, x); !r) return r;
    list.out.push_back(std::move(x));
  }
  return {};
}
}  // namespace

// Reads into a local mixture and validates it before the move, so g keeps its old value if parsing
// or validation fails.
json::Expected<void> read_json(const json::Value& v, GaussianMixture& g) {
  GaussianMixture out;
  auto r = json::record(v, "GaussianMixture")
               .required("proportions", out.proportions)
               .required("means", VectorList{out.means})
               .required("covariances", MatrixList{out.covariances})
               .required("log_likelihood", out.log_likelihood)
               .required("bic", out.bic)
               .read();
  if (!r) return r;
  if (auto ok = out.validate(); !ok) return std::unexpected(json::custom(ok.error().detail(), v));
  g = std::move(out);
  return {};
}

}  // namespace gralven::transforms::mv
