/*
 * Fills missing values, marked NaN, by drawing them from a Gaussian mixture fitted to normal
 * scores. fit_mixture builds one score table per variable and then the mixture; with_spatial can
 * add a variogram. impute turns rows into scores, conditions each missing score on the known ones
 * and, in spatial mode, on neighbouring rows, and maps the draws back. Its random numbers are
 * drawn in row order first, then rows are filled one by one in shuffled order, because a filled
 * score serves as data for later rows.
 */
#include "gralven/transforms/multivariate/impute.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "gralven/transforms/multivariate/kdtree_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::transforms::mv {

namespace json = util::json;

namespace {

using Point = std::array<double, 3>;
// The limit passed to the mixture's selection when the caller gives no component count.
constexpr std::size_t kSelectUpTo = 6;
// The largest system one row of the spatial mode may solve.
constexpr std::size_t kMaxSystem = 8192;

// Another row that informs the one being filled, with its spatial correlation to it, which is
// above 0.
struct Neighbor {
  std::size_t row;
  double rho;
};

// The variogram's correlogram between two locations; coincident locations
// keep the correlation the nugget leaves.
double correlogram(const variogram::Variogram& v, const Point& p, const Point& q) {
  // With a sill of 1 and a nugget of 0.2, coincident locations get 0.8.
  const double h = v.lag(p, q);
  const double sill = v.total_sill();
  if (h > 0.0) return v.cov(h) / sill;
  return (sill - v.nugget()) / sill;
}

// Lists up to the wanted number of other rows for each row, nearest first. Those without positive
// correlation are dropped after the cut and not replaced, so a list can be short or empty.
TransformResult<std::vector<std::vector<Neighbor>>> near(const ImputeSpatial& spatial,
                                                         std::span<const Point> coords) {
  const std::size_t n = coords.size();
  std::vector<std::vector<Neighbor>> lists(n);
  if (spatial.neighbors == 0 || n == 0) return lists;
  // Mapping the points through the anisotropy matrix lets the tree's plain distance rank
  // neighbours along the variogram's own axes.
  Eigen::Matrix3d m = Eigen::Matrix3d::Identity();
  if (spatial.variogram.anisotropy()) m = spatial.variogram.anisotropy()->matrix();
  std::vector<Point> mapped(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d p = m * Eigen::Vector3d(coords[i][0], coords[i][1], coords[i][2]);
    mapped[i] = {p[0], p[1], p[2]};
  }
  const detail::Cloud cloud{mapped};
  auto tree = detail::build_tree(cloud);
  if (!tree) return std::unexpected(TransformError::invalid_parameters(std::move(tree).error()));
  // One more than asked for, because the search also finds the row itself. The test for the
  // largest value keeps the addition from wrapping to 0.
  const std::size_t k = std::min<std::size_t>(
      spatial.neighbors == std::numeric_limits<std::size_t>::max() ? spatial.neighbors
                                                                   : spatial.neighbors + 1,
      n);
  parallel::for_range(n, 64, [&](std::size_t begin, std::size_t end) {
    // The buffers belong to one chunk, and a chunk writes only the lists of its own rows, so the
    // tasks need no lock.
    std::vector<std::uint32_t> idx(k);
    std::vector<double> dist(k);
    std::vector<std::pair<double, std::size_t>> found;
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t got = (*tree)->knnSearch(mapped[i].data(), k, idx.data(), dist.data());
      found.clear();
      for (std::size_t t = 0; t < got; ++t)
        if (idx[t] != i) found.emplace_back(dist[t], idx[t]);
      // Ties in distance are ordered by row, so the cut below does not depend on the order in
      // which the tree reports them.
      std::sort(found.begin(), found.end());
      // Among coincident points the row itself may be missing from the hits, which leaves one too
      // many.
      if (found.size() > spatial.neighbors) found.resize(spatial.neighbors);
      for (const auto& [d2, j] : found) {
        // The correlogram gets the original coordinates; the mapped ones serve only the search.
        const double rho = correlogram(spatial.variogram, coords[i], coords[j]);
        if (rho > 0.0) lists[i].push_back({j, rho});
      }
    }
  });
  return lists;
}

}  // namespace

// With a single component, impute has no component to draw.
TransformResult<GaussianImputer> GaussianImputer::fit(const Rows& rows, Weights weights) {
  return fit_mixture(rows, weights, std::size_t{1}, 0);
}

// NaN is accepted as a missing value, while infinities are refused. An empty component count lets
// the selection choose the number.
TransformResult<GaussianImputer> GaussianImputer::fit_mixture(const Rows& rows, Weights weights,
                                                              std::optional<std::size_t> components,
                                                              std::uint64_t seed) {
  const auto bad = [](const char* m) { return std::unexpected(TransformError::invalid_parameters(m)); };
  if (rows.empty() || rows.front().empty()) return bad("ragged/empty rows");
  const std::size_t d = rows.front().size();
  const std::size_t n = rows.size();
  for (const auto& row : rows)
    if (row.size() != d) return bad("ragged/empty rows");
  for (const auto& row : rows)
    for (double x : row)
      if (std::isinf(x)) return bad("infinite value");
  if (weights) {
    if (weights->size() != n) return bad("weights must match rows, be ≥ 0 and sum > 0");
    double total = 0.0;
    for (double x : *weights) {
      if (!std::isfinite(x) || x < 0.0) return bad("weights must match rows, be ≥ 0 and sum > 0");
      total += x;
    }
    if (!(total > 0.0)) return bad("weights must match rows, be ≥ 0 and sum > 0");
  }
  GaussianImputer out;
  // Scores start as NaN, so gaps in the data remain gaps when the mixture is fitted.
  Rows scores(n, std::vector<double>(d, std::numeric_limits<double>::quiet_NaN()));
  for (std::size_t j = 0; j < d; ++j) {
    // Each table uses all known values of its variable, including those from rows with gaps
    // elsewhere, together with the weights of those rows.
    std::vector<double> values, value_weights;
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isnan(rows[i][j])) {
        values.push_back(rows[i][j]);
        value_weights.push_back(weights ? (*weights)[i] : 1.0);
      }
    if (values.size() < 2)
      return std::unexpected(
          TransformError::insufficient_data("variable " + std::to_string(j) + " has < 2 values"));
    auto fitted = transform(values, std::span<const double>(value_weights));
    if (!fitted) return std::unexpected(std::move(fitted).error());
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isnan(rows[i][j])) scores[i][j] = fitted->table.forward(rows[i][j]);
    // The table is moved out only after the loop above has used it for the scores.
    out.tables.push_back(std::move(fitted->table));
  }
  if (components) {
    auto g = GaussianMixture::fit(scores, weights, *components, seed);
    if (!g) return std::unexpected(std::move(g).error());
    out.mixture = std::move(*g);
  } else {
    auto g = GaussianMixture::select(scores, weights, kSelectUpTo, seed);
    if (!g) return std::unexpected(std::move(g).error());
    out.mixture = std::move(g->first);
  }
  return out;
}

// The sill must be finite and positive because correlogram divides by it. A neighbour count of 0
// is accepted and leaves each row to its own values.
TransformResult<GaussianImputer> GaussianImputer::with_spatial(GaussianImputer imputer,
                                                               variogram::Variogram variogram,
                                                               std::size_t neighbors) {
  const double s = variogram.total_sill();
  if (!variogram.is_stationary() || !(std::isfinite(s) && s > 0.0))
    return std::unexpected(
        TransformError::invalid_parameters("the spatial variogram needs a finite, positive sill"));
  imputer.spatial = ImputeSpatial{std::move(variogram), neighbors};
  return imputer;
}

// Scales the covariance of the whole mixture by the standard deviations: a covariance of 0.6 with
// variances 1 and 4 gives 0.6/(1·2) = 0.3.
Eigen::MatrixXd GaussianImputer::correlation() const {
  auto [mean, cov] = mixture.moments();
  const Eigen::Index d = cov.rows();
  Eigen::VectorXd s(d);
  for (Eigen::Index j = 0; j < d; ++j) s[j] = std::sqrt(cov(j, j));
  Eigen::MatrixXd r(d, d);
  for (Eigen::Index j = 0; j < d; ++j)
    for (Eigen::Index i = 0; i < d; ++i) r(i, j) = cov(i, j) / (s[i] * s[j]);
  return r;
}

// Known values come back unchanged; only NaN entries are replaced.
TransformResult<Rows> GaussianImputer::impute(const Rows& rows,
                                              std::optional<std::span<const Point>> coords,
                                              std::uint64_t seed) const {
  const std::size_t d = tables.size();
  const std::size_t n = rows.size();
  for (const auto& row : rows)
    if (row.size() != d)
      return std::unexpected(
          TransformError::invalid_parameters("rows must have " + std::to_string(d) + " values"));
  if (spatial) {
    if (!coords)
      return std::unexpected(TransformError::invalid_parameters("a spatial imputer needs coords"));
    if (coords->size() != n)
      return std::unexpected(
          TransformError::invalid_parameters("coords must have one row per data row"));
    for (const Point& p : *coords)
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        return std::unexpected(TransformError::invalid_parameters("coords must be finite"));
  }
  std::vector<std::vector<Neighbor>> lists(n);
  // The size is checked before the neighbour search, so an oversized request fails early.
  if (spatial && n > 0) {
    // Each row solves one system over itself and its neighbours.
    const std::size_t nearest = std::min(spatial->neighbors, n - 1);
    // With 4 variables the limit is 8192/4 = 2048, so up to 2047 neighbours pass: with the row
    // itself they make 8192 values. Comparing with a quotient avoids a product that could
    // overflow.
    if (nearest >= kMaxSystem / std::max<std::size_t>(d, 1))
      return std::unexpected(TransformError::invalid_parameters(
          "neighbors is too large: each row would solve a system of more than " +
          std::to_string(kMaxSystem) + " values"));
  }
  if (spatial) {
    auto found = near(*spatial, *coords);
    if (!found) return std::unexpected(std::move(found).error());
    lists = std::move(*found);
  }
  Rows scores(n, std::vector<double>(d));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j)
      scores[i][j] = std::isnan(rows[i][j]) ? rows[i][j] : tables[j].forward(rows[i][j]);

  // One stream supplies the components and normals, the other only the shuffle, so the visiting
  // order does not shift the numbers a row receives.
  random::ChaCha12 stream_a(random::child(seed, 0));
  random::ChaCha12 stream_b(random::child(seed, 1));
  const std::size_t k = mixture.size();
  struct Record {
    std::size_t component = 0;
    std::vector<double> z;
  };
  std::vector<Record> records(n);
  std::vector<std::size_t> path;
  util::InterruptPoll poll(256);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t m = 0;
    for (double x : rows[i]) m += std::isnan(x) ? 1 : 0;
    // A complete row uses no random numbers and is not visited, but its scores still inform its
    // neighbours.
    if (m == 0) continue;
    if (poll()) return std::unexpected(TransformError::invalid_parameters("interrupted"));
    Record& rec = records[i];
    if (k > 1) {
      // The known scores of the row decide how likely each component is.
      auto p = mixture.posterior(scores[i]);
      if (!p) return std::unexpected(std::move(p).error());
      const double u = stream_a.uniform();
      double total = 0.0;
      for (double x : *p) total += x;
      // Scaling by the sum means that the probabilities need not add up to exactly 1. With {0.3,
      // 0.7} and u = 0.5 the running sum first passes 0.5 at component 1.
      const double t = u * total;
      // The last component stands if rounding leaves no running sum above t.
      rec.component = k - 1;
      double running = 0.0;
      for (std::size_t c = 0; c < k; ++c) {
        running += (*p)[c];
        if (running > t) {
          rec.component = c;
          break;
        }
      }
    }
    // One normal per missing value, kept until the row's turn on the path.
    rec.z.resize(m);
    for (double& z : rec.z) z = stream_a.normal();
    path.push_back(i);
  }
  // Filled rows feed later ones, so a random path keeps the order of the data from deciding which
  // rows go first.
  stream_b.shuffle(path);

  // Each row's system grows with the neighbour count: poll at every row.
  for (std::size_t i : path) {
    if (util::interrupt_requested()) return std::unexpected(TransformError::invalid_parameters("interrupted"));
    const Record& rec = records[i];
    const Eigen::VectorXd& mu = mixture.means[rec.component];
    const Eigen::MatrixXd& sigma = mixture.covariances[rec.component];
    Conditional cond;
    // A row can lack neighbours even in spatial mode; its own known scores then do all the
    // conditioning.
    if (!spatial || lists[i].empty()) {
      auto c = conditional(std::span<const double>(mu.data(), d), sigma, scores[i]);
      if (!c) return std::unexpected(std::move(c).error());
      cond = std::move(*c);
    } else {
      // Items: the row's own variables, then every known score of each neighbour.
      struct Item {
        std::size_t owner;  // 0 the row itself, t + 1 neighbour t
        std::size_t row;
        std::size_t var;
      };
      // The row's own variables come first, missing ones included, so positions 0 to d − 1 are
      // variable numbers. The use of cond.missing and cond.filled below depends on this.
      std::vector<Item> items;
      for (std::size_t v = 0; v < d; ++v) items.push_back({0, i, v});
      for (std::size_t t = 0; t < lists[i].size(); ++t) {
        const std::size_t r = lists[i][t].row;
        // Tested when the row is visited: a neighbour already filled contributes all its
        // variables, one still waiting only its observed ones.
        for (std::size_t v = 0; v < d; ++v)
          if (!std::isnan(scores[r][v])) items.push_back({t + 1, r, v});
      }
      const std::size_t count = items.size();
      std::vector<double> means(count), values(count);
      Eigen::MatrixXd c(static_cast<Eigen::Index>(count), static_cast<Eigen::Index>(count));
      for (std::size_t a = 0; a < count; ++a) {
        // Neighbours take the mean and covariance of this row's component, even if another was
        // drawn for them.
        means[a] = mu[static_cast<Eigen::Index>(items[a].var)];
        values[a] = scores[items[a].row][items[a].var];
      }
      for (std::size_t b = 0; b < count; ++b)
        for (std::size_t a = 0; a < count; ++a) {
          const Item& ia = items[a];
          const Item& ib = items[b];
          // The covariance of two items is that of their variables times the spatial correlation
          // of their rows: 0.5 at a correlation of 0.4 gives 0.2. Items of one row keep the full
          // value.
          double f = 1.0;
          if (ia.owner == ib.owner)
            f = 1.0;
          else if (ia.owner == 0)
            f = lists[i][ib.owner - 1].rho;
          else if (ib.owner == 0)
            f = lists[i][ia.owner - 1].rho;
          else
            f = correlogram(spatial->variogram, (*coords)[ia.row], (*coords)[ib.row]);
          c(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) =
              sigma(static_cast<Eigen::Index>(ia.var), static_cast<Eigen::Index>(ib.var)) * f;
        }
      // Raises the neighbours' variances by one part in 10^10, which helps to keep the system
      // solvable when neighbours nearly repeat each other. The row's own variances stay as they
      // are.
      for (std::size_t a = d; a < count; ++a)
        c(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(a)) *= 1.0000000001;
      auto cc = conditional(means, c, values);
      if (!cc) return std::unexpected(std::move(cc).error());
      cond = std::move(*cc);
      // Neighbour items hold no NaN, so the missing positions all fall among the first d, and the
      // rest can go.
      cond.filled.resize(d);
    }
    const auto m = static_cast<Eigen::Index>(cond.missing.size());
    Eigen::MatrixXd s = cond.covariance;
    // A tiny addition to the diagonal helps the factorisation when the known values leave almost
    // no variance.
    for (Eigen::Index a = 0; a < m; ++a) s(a, a) += 1e-12;
    Eigen::MatrixXd l;
    // If it still fails, a zero factor removes the random part and the conditional mean is used.
    if (!cholesky(s, l)) l = Eigen::MatrixXd::Zero(m, m);
    // Multiplying independent normals by the factor gives them the conditional covariance. The
    // sizes agree because a row's gaps are filled only on its own visit, so their number has not
    // changed since rec.z was drawn.
    const Eigen::VectorXd y =
        l * Eigen::Map<const Eigen::VectorXd>(rec.z.data(), static_cast<Eigen::Index>(rec.z.size()));
    for (Eigen::Index t = 0; t < m; ++t) {
      const std::size_t q = cond.missing[static_cast<std::size_t>(t)];
      // Writing into scores is what makes this value data for the rows later on the path.
      scores[i][q] = cond.filled[q] + y[t];
    }
  }
  Rows out = rows;
  // The test reads rows, since the gaps in scores are filled by now.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j)
      if (std::isnan(rows[i][j])) out[i][j] = tables[j].back(scores[i][j]);
  return out;
}

// Checks what impute takes for granted: it indexes the tables and the mixture's means by the same
// variable number.
TransformResult<void> GaussianImputer::validate() const {
  if (auto v = mixture.validate(); !v) return v;
  if (tables.size() != mixture.dim())
    return std::unexpected(TransformError::invalid_parameters(
        "the imputer needs one score table per variable of its mixture"));
  for (const NormalScoreTable& t : tables)
    if (t.values.empty())
      return std::unexpected(TransformError::invalid_parameters("score tables must not be empty"));
  // An imputer read from JSON has not passed through with_spatial, so its sill is tested here as
  // well.
  if (spatial) {
    const double s = spatial->variogram.total_sill();
    if (!spatial->variogram.is_stationary() || !(std::isfinite(s) && s > 0.0))
      return std::unexpected(
          TransformError::invalid_parameters("the spatial variogram needs a finite, positive sill"));
  }
  return {};
}

void write_json(json::Writer& w, const ImputeSpatial& s) {
  w.begin_object().field("variogram", s.variogram).field("neighbors", s.neighbors).end_object();
}

json::Expected<void> read_json(const json::Value& v, ImputeSpatial& s) {
  return json::record(v, "Spatial")
      .required("variogram", s.variogram)
      .required("neighbors", json::usize(s.neighbors))
      .read();
}

void write_json(json::Writer& w, const GaussianImputer& g) {
  w.begin_object().field("tables", g.tables).field("mixture", g.mixture);
  // The field is left out for an imputer without a spatial part, and the reader accepts its
  // absence.
  if (g.spatial) w.field("spatial", *g.spatial);
  w.end_object();
}

json::Expected<void> read_json(const json::Value& v, GaussianImputer& g) {
  GaussianImputer out;
  auto r = json::record(v, "GaussianImputer")
               .required("tables", out.tables)
               .required("mixture", out.mixture)
               .defaulted("spatial", out.spatial)
               .read();
  if (!r) return r;
  // Validation runs on the local copy, so g keeps its old contents if the record is refused.
  if (auto ok = out.validate(); !ok) return std::unexpected(json::custom(ok.error().detail(), v));
  g = std::move(out);
  return {};
}

}  // namespace gralven::transforms::mv
