/*
 * Turns correlated rows of variables into approximately independent standard normal ones by
 * projection pursuit, and back again. A fit optionally normal-scores each variable, centres and
 * whitens the rows, then repeatedly picks the least Gaussian of some random directions and
 * replaces the projections on it by their rank normal scores. Each step works on rows already
 * moved by the steps before it, so forward replays the steps in fitted order and back runs them in
 * reverse with each table's axes swapped. Reading a saved model checks the sizes, inverse
 * matrices, unit directions and ordered tables that this inversion depends on.
 */
#include "gralven/transforms/multivariate/ppmt.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "gralven/transforms/normal.h"
#include "gralven/util/interrupt.h"

namespace gralven::transforms::mv {

namespace json = util::json;

namespace {

// Floor for the whitening eigenvalues: the smallest root is 1e-6, so no direction is stretched by
// more than a factor of 1e6, even if the variables are linearly dependent.
constexpr double kFloor = 1e-12;

// Shares its error kind with bad parameters; the text tells the two apart.
TransformError interrupted() { return TransformError::invalid_parameters("interrupted"); }

// The rank normal score of one step: per-row scores, and the table (sorted
// projections with their scores). Ties keep row order and get distinct
// scores.
struct RankScores {
  std::vector<double> per_row;
  std::vector<double> values;
  std::vector<double> scores;
};

// For p = (3, 1, 2) the order is (1, 2, 0) and the probabilities are 1/6, 1/2 and 5/6. The table
// maps 1, 2, 3 to −0.967, 0, 0.967, and per_row is (0.967, −0.967, 0), back in row order.
RankScores normal_score(std::span<const double> p) {
  const std::size_t n = p.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p[a] < p[b]; });
  RankScores out;
  out.per_row.resize(n);
  out.values.resize(n);
  out.scores.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    // The half centres each rank in its share of the probability, which keeps it off 0 and 1,
    // where the normal score is infinite.
    const double g = probit((static_cast<double>(r) + 0.5) / static_cast<double>(n));
    out.per_row[order[r]] = g;
    out.values[r] = p[order[r]];
    out.scores[r] = g;
  }
  return out;
}

// Moves every row's coordinate along theta from p to g: z += (g − p) θ.
void shift(Eigen::MatrixXd& z, std::span<const double> theta, std::span<const double> p,
           std::span<const double> g) {
  // With theta of unit length only the coordinate along it changes. For theta = (0.6, 0.8), p = 1
  // and g = 2 the row moves by (0.6, 0.8), which raises its projection by 0.36 + 0.64 = 1. p must
  // be the projections of z as it stands before the call. The outer loop runs over columns because
  // Eigen stores them contiguously.
  const Eigen::Index n = z.rows();
  for (Eigen::Index k = 0; k < z.cols(); ++k) {
    const double t = theta[static_cast<std::size_t>(k)];
    double* col = z.col(k).data();
    for (Eigen::Index i = 0; i < n; ++i)
      col[i] += (g[static_cast<std::size_t>(i)] - p[static_cast<std::size_t>(i)]) * t;
  }
}

}  // namespace

// Piecewise linear lookup; xs must ascend and ys be of the same length. With xs = (0, 2) and ys =
// (1, 5), x = 0.5 gives 1 + 0.5 · 4/2 = 2, and x = 3 gives 5 + 1 = 6. A table of one point sends
// every x to its single y.
double interp(std::span<const double> xs, std::span<const double> ys, double x) {
  const std::size_t n = xs.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  if (n == 1) return ys[0];
  // Beyond the table the map goes on with unit slope from the end point. The
  // end segment's own slope rests on the gap between the two most extreme
  // training projections, a noisy number whose logarithm averages above
  // zero: a point outside the training range met it again at step after
  // step, so its factors grew geometrically and overflowed to inf and NaN
  // after a few thousand steps. A unit slope moves such a point by a bounded
  // offset per step and is its own inverse with the axes swapped.
  if (x < xs[0]) return ys[0] + (x - xs[0]);
  if (x > xs[n - 1]) return ys[n - 1] + (x - xs[n - 1]);
  std::size_t a = 0, b = 1;
  // Values outside the table have already returned, so this branch and the next take only x equal
  // to an end point.
  if (x <= xs[0]) {
    a = 0;
    b = 1;
  } else if (x >= xs[n - 1]) {
    a = n - 2;
    b = n - 1;
  } else {
    // The bisection keeps xs[lo] ≤ x < xs[hi]. Where several inner entries equal x, lo ends on the
    // last of them.
    std::size_t lo = 0, hi = n - 1;
    while (hi - lo > 1) {
      const std::size_t mid = (lo + hi) / 2;
      if (x >= xs[mid])
        lo = mid;
      else
        hi = mid;
    }
    a = lo;
    b = hi;
  }
  // Tied projections make segments of zero width; returning the left score avoids dividing by
  // zero.
  if (std::abs(xs[b] - xs[a]) < kTiny) return ys[a];
  return ys[a] + (x - xs[a]) * (ys[b] - ys[a]) / (xs[b] - xs[a]);
}

// The direction needs one entry per column of m; the result has one value per row.
std::vector<double> project(const Eigen::MatrixXd& m, std::span<const double> direction) {
  const Eigen::VectorXd theta =
      Eigen::Map<const Eigen::VectorXd>(direction.data(), static_cast<Eigen::Index>(direction.size()));
  const Eigen::VectorXd p = m * theta;
  return std::vector<double>(p.data(), p.data() + p.size());
}

TransformResult<Ppmt> Ppmt::fit(const Rows& rows, Weights weights, const PpmtParams& params) {
  auto checked = check_rows(rows, weights);
  if (!checked) return std::unexpected(std::move(checked).error());
  // Weights enter only through the marginal scores. The mean, covariance and ranks below are
  // unweighted, so without that step the weights would be silently ignored.
  if (weights && !params.marginal)
    return std::unexpected(TransformError::invalid_parameters("weights need the marginal step"));
  const std::size_t d = *checked;
  const std::size_t n = rows.size();
  const auto di = static_cast<Eigen::Index>(d);
  const auto ni = static_cast<Eigen::Index>(n);
  Eigen::MatrixXd x = to_matrix(rows);
  Ppmt model;
  model.dim = d;
  if (params.marginal) {
    std::vector<double> column(n);
    for (std::size_t j = 0; j < d; ++j) {
      for (std::size_t i = 0; i < n; ++i) column[i] = x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      auto scored = transform(column, weights);
      if (!scored) return std::unexpected(std::move(scored).error());
      // The scores replace the raw column, so the mean, whitening and steps are all fitted in
      // score space. forward must therefore apply the marginals first and back must apply them
      // last.
      for (std::size_t i = 0; i < n; ++i)
        x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = scored->scores[i];
      model.marginals.push_back(std::move(scored->table));
    }
  }
  Eigen::VectorXd mean(di);
  for (Eigen::Index j = 0; j < di; ++j) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < ni; ++i) s += x(i, j);
    mean[j] = s / static_cast<double>(n);
  }
  x.rowwise() -= mean.transpose();
  const Eigen::MatrixXd k = (x.transpose() * x) / static_cast<double>(n);
  if (!k.allFinite())
    return std::unexpected(TransformError::invalid_parameters(kCovarianceOverflows));
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(k);
  Eigen::VectorXd root(di);
  // Rounding can leave an eigenvalue of a singular covariance slightly negative; the floor keeps
  // its root real and its inverse finite.
  for (Eigen::Index i = 0; i < di; ++i) root[i] = std::sqrt(std::max(solver.eigenvalues()[i], kFloor));
  const Eigen::MatrixXd& v = solver.eigenvectors();
  // Both matrices use the same floored roots, so they are inverses of each other even where the
  // floor applied.
  model.whiten = root.cwiseInverse().asDiagonal() * v.transpose();
  model.dewhiten = v * root.asDiagonal();
  model.mean = std::move(mean);
  // Observations are rows here, so the whitening matrix is applied from the right as its
  // transpose.
  Eigen::MatrixXd z = x * model.whiten.transpose();

  // The state runs on through all candidates and iterations without a restart, so one seed fixes
  // the whole sequence of directions. The unsigned arithmetic below wraps modulo 2⁶⁴ by
  // definition.
  std::uint64_t state = params.seed ^ 0x9E3779B97F4A7C15ull;
  const std::size_t candidates = std::max<std::size_t>(params.candidates, 1);
  std::vector<double> theta(d), best(d);
  for (std::size_t it = 0; it < params.iterations; ++it) {
    // The starting direction is the first axis, already of unit length. A computed index is a sum
    // of squares and beats −1, while a NaN index loses the comparison, so the axis remains if no
    // candidate has a usable index.
    std::fill(best.begin(), best.end(), 0.0);
    best[0] = 1.0;
    double best_index = -1.0;
    for (std::size_t c = 0; c < candidates; ++c) {
      if (util::interrupt_requested())
        return std::unexpected(TransformError::invalid_parameters("interrupted"));
      double norm2 = 0.0;
      for (std::size_t q = 0; q < d; ++q) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Uses the upper 53 bits, since the low bits of such a generator have short periods. The
        // added half keeps u above 0 when all of them are zero.
        const double u = (static_cast<double>(state >> 11) + 0.5) * 0x1.0p-53;
        theta[q] = probit(u);
      }
      // Independent normal entries scaled to unit length give a direction uniform over the sphere,
      // favouring no axis.
      for (double t : theta) norm2 += t * t;
      const double norm = std::max(std::sqrt(norm2), 1e-12);
      for (double& t : theta) t /= norm;
      const std::vector<double> p = project(z, theta);
      double m = 0.0;
      for (double pi : p) m += pi;
      m /= static_cast<double>(n);
      double ss = 0.0;
      for (double pi : p) ss += (pi - m) * (pi - m);
      // The floor avoids a division by zero when the projection is constant.
      const double sd = std::max(std::sqrt(ss / static_cast<double>(n)), 1e-12);
      double s3 = 0.0, s4 = 0.0;
      for (double pi : p) {
        const double t = (pi - m) / sd;
        const double t2 = t * t;
        s3 += t2 * t;
        s4 += t2 * t2;
      }
      const double skew = s3 / static_cast<double>(n);
      const double excess = s4 / static_cast<double>(n) - 3.0;
      // Zero for a Gaussian's moments and larger the further skewness and excess kurtosis lie from
      // them: skew 1 and excess 2 give 1/12 + 4/48 = 0.167. The strict comparison that follows
      // keeps the earlier candidate on a tie.
      const double index = skew * skew / 12.0 + excess * excess / 48.0;
      if (index > best_index) {
        best_index = index;
        best = theta;
      }
    }
    const std::vector<double> p = project(z, best);
    // Must precede the ranking: NaN breaks the strict ordering that stable_sort requires of its
    // comparison.
    for (double pi : p)
      if (std::isnan(pi))
        return std::unexpected(
            TransformError::invalid_parameters("the values are too large: a projection overflows"));
    RankScores ranks = normal_score(p);
    // Updates z for the next iteration. The saved step takes the projections from before this
    // move, as forward will meet them.
    shift(z, best, p, ranks.per_row);
    model.steps.push_back(PpmtStep{best, std::move(ranks.values), std::move(ranks.scores)});
  }
  return model;
}

TransformResult<Rows> Ppmt::forward(const Rows& rows) const {
  if (rows.empty()) return Rows{};
  Eigen::MatrixXd x = to_matrix(rows);
  const Eigen::Index n = x.rows();
  for (std::size_t j = 0; j < marginals.size() && j < dim; ++j) {
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    for (Eigen::Index i = 0; i < n; ++i)
      x(i, static_cast<Eigen::Index>(j)) = marginals[j].forward(x(i, static_cast<Eigen::Index>(j)));
  }
  x.rowwise() -= mean.transpose();
  Eigen::MatrixXd z = x * whiten.transpose();
  std::vector<double> g(static_cast<std::size_t>(n));
  for (const PpmtStep& step : steps) {
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    const std::vector<double> p = project(z, step.direction);
    // Training rows with tied projections share one score here, although the fit gave them
    // distinct ones.
    for (std::size_t i = 0; i < p.size(); ++i) g[i] = interp(step.values, step.scores, p[i]);
    shift(z, step.direction, p, g);
  }
  return matrix_rows(z);
}

TransformResult<Rows> Ppmt::back(const Rows& rows) const {
  if (rows.empty()) return Rows{};
  Eigen::MatrixXd z = to_matrix(rows);
  const Eigen::Index n = z.rows();
  std::vector<double> v(static_cast<std::size_t>(n));
  // Later steps acted on the output of earlier ones, so the last is undone first. After a forward
  // step the projection on its direction is the score itself, so projecting again recovers it and
  // the swapped table leads back to the old projection.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    const std::vector<double> p = project(z, it->direction);
    for (std::size_t i = 0; i < p.size(); ++i) v[i] = interp(it->scores, it->values, p[i]);
    shift(z, it->direction, p, v);
  }
  // Dewhitening, adding the mean and inverting the marginals mirror the start of forward in
  // opposite order.
  Eigen::MatrixXd x = z * dewhiten.transpose();
  x.rowwise() += mean.transpose();
  for (std::size_t j = 0; j < marginals.size() && j < dim; ++j) {
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    for (Eigen::Index i = 0; i < n; ++i)
      x(i, static_cast<Eigen::Index>(j)) = marginals[j].back(x(i, static_cast<Eigen::Index>(j)));
  }
  return matrix_rows(x);
}

// Compares the two settings that can be read off a fitted model. The seed and the number of
// candidates leave no field to compare.
TransformResult<void> Ppmt::check_params(const PpmtParams& params) const {
  if (steps.size() != params.iterations)
    return std::unexpected(TransformError::invalid_parameters(
        "the fitted PPMT model has " + std::to_string(steps.size()) +
        " projection steps, not the " + std::to_string(params.iterations) +
        " of its iterations"));
  // True for both mismatches: scores wanted but absent, and scores present but not wanted.
  if (marginals.empty() == params.marginal)
    return std::unexpected(TransformError::invalid_parameters(
        params.marginal ? "the fitted PPMT model lacks the marginal normal scores of its settings"
                        : "the fitted PPMT model holds marginal normal scores its settings leave out"));
  return {};
}

// Covers sizes only; the numbers themselves are tested in read_json. Marginals are either absent
// or one per variable.
bool Ppmt::consistent() const {
  const auto d = static_cast<Eigen::Index>(dim);
  if (dim == 0) return false;
  if (!marginals.empty() && marginals.size() != dim) return false;
  if (mean.size() != d || whiten.rows() != d || whiten.cols() != d || dewhiten.rows() != d ||
      dewhiten.cols() != d)
    return false;
  for (const PpmtStep& s : steps)
    if (s.direction.size() != dim || s.values.size() != s.scores.size()) return false;
  return true;
}

void write_json(json::Writer& w, const PpmtParams& p) {
  w.begin_object()
      .field("iterations", p.iterations)
      .field("candidates", p.candidates)
      .field("seed", p.seed)
      .field("marginal", p.marginal)
      .end_object();
}

json::Expected<void> read_json(const json::Value& v, PpmtParams& p) {
  return json::record(v, "PpmtParams")
      .required("iterations", json::usize(p.iterations))
      .required("candidates", json::usize(p.candidates))
      .required("seed", p.seed)
      .required("marginal", p.marginal)
      .read();
}

void write_json(json::Writer& w, const PpmtStep& s) {
  w.begin_object()
      .field("direction", s.direction)
      .field("values", s.values)
      .field("scores", s.scores)
      .end_object();
}

json::Expected<void> read_json(const json::Value& v, PpmtStep& s) {
  return json::record(v, "Step")
      .required("direction", s.direction)
      .required("values", s.values)
      .required("scores", s.scores)
      .read();
}

void write_json(json::Writer& w, const Ppmt& p) {
  w.begin_object().field("dim", p.dim).field("marginals", p.marginals).key("mean");
  write_vector(w, p.mean);
  w.key("whiten");
  write_matrix(w, p.whiten);
  w.key("dewhiten");
  write_matrix(w, p.dewhiten);
  w.field("steps", p.steps).end_object();
}

json::Expected<void> read_json(const json::Value& v, Ppmt& p) {
  // Everything is read into a local model, so p keeps its old value if a check fails.
  Ppmt out;
  auto r = json::record(v, "Ppmt")
               .required("dim", json::usize(out.dim))
               .defaulted("marginals", out.marginals)
               .required("mean", DenseVector{out.mean})
               .required("whiten", DenseMatrix{out.whiten})
               .required("dewhiten", DenseMatrix{out.dewhiten})
               .required("steps", out.steps)
               .read();
  if (!r) return r;
  // Applying a model whose parts disagree would read out of bounds.
  if (!out.consistent())
    return std::unexpected(json::custom("the parts of the PPMT model disagree in size", v));
  // What a fit leaves and the inversion relies on: dewhitening undoes
  // whitening, each step moves along a unit direction, and every table is a
  // monotone map.
  if (!inverts(out.whiten, out.dewhiten))
    return std::unexpected(json::custom(kNotInverse, v));
  // Equal neighbours pass, since tied projections are legitimate in values; empty tables, NaN and
  // infinities do not.
  const auto ascending = [](const std::vector<double>& xs) {
    if (xs.empty()) return false;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (!std::isfinite(xs[i])) return false;
      if (i > 0 && xs[i] < xs[i - 1]) return false;
    }
    return true;
  };
  constexpr const char* kTable = "the fitted table must hold ascending finite values and scores";
  for (const NormalScoreTable& t : out.marginals)
    if (!ascending(t.values) || !ascending(t.scores)) return std::unexpected(json::custom(kTable, v));
  for (const PpmtStep& step : out.steps) {
    double norm2 = 0.0;
    for (double t : step.direction) norm2 += t * t;
    // The negated comparison also refuses a NaN length. A length other than 1 would make shift
    // move the projection by the wrong amount, since the change is scaled by the squared length.
    if (!(std::abs(std::sqrt(norm2) - 1.0) <= 1e-6))
      return std::unexpected(json::custom("a PPMT direction must have unit length", v));
    if (!ascending(step.values) || !ascending(step.scores))
      return std::unexpected(json::custom(kTable, v));
  }
  // Every step of a fit maps the projections of the same training rows to
  // their rank normal scores: one table length for all steps, and scores that
  // are exactly those ranks' (strictly ascending, so each step inverts).
  constexpr const char* kRanks =
      "each PPMT step must map the training rows' projections to their rank normal scores";
  if (!out.steps.empty()) {
    // At least 1, because empty tables were refused above.
    const std::size_t n = out.steps.front().scores.size();
    std::vector<double> ranks(n);
    // The same formula as in normal_score: n = 4 gives probabilities 0.125, 0.375, 0.625 and
    // 0.875, hence scores of about −1.150, −0.319, 0.319 and 1.150.
    for (std::size_t r = 0; r < n; ++r)
      ranks[r] = probit((static_cast<double>(r) + 0.5) / static_cast<double>(n));
    for (const PpmtStep& step : out.steps) {
      if (step.scores.size() != n) return std::unexpected(json::custom(kRanks, v));
      // The tolerance is relative for scores beyond ±1 and absolute within, so a middle score of 0
      // can still match.
      for (std::size_t r = 0; r < n; ++r)
        if (!(std::abs(step.scores[r] - ranks[r]) <= 1e-12 * std::max(1.0, std::abs(ranks[r]))))
          return std::unexpected(json::custom(kRanks, v));
    }
  }
  p = std::move(out);
  return {};
}

}  // namespace gralven::transforms::mv
