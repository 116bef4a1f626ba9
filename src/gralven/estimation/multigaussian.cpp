/*
 * Turns samples into conditional distributions in data units by kriging their normal scores. Both
 * runs take the same path: the settings are checked, one table is fitted to the sample values, the
 * samples are rescored through it, and the scores are kriged into Gaussians that `conditional`
 * maps back through that same table. `predict` does this at targets, or at blocks given by
 * offsets, while `cross_validate` does it at the samples themselves. Scores and table belong
 * together: a Gaussian kriged from one table's scores has no meaning when mapped back through
 * another.
 */
#include "gralven/estimation/multigaussian.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gralven/estimation/batch.h"
#include "gralven/estimation/krige.h"
#include "gralven/estimation/saved.h"
#include "gralven/transforms/normal.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::estimation {

namespace json = util::json;
using transforms::NormalScoreTable;
using transforms::phi;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMaxFinite = std::numeric_limits<double>::max();
constexpr double kClassCount = static_cast<double>(multigaussian::kClasses);
// Tail probabilities at or below this add their mass with the cutoff as
// its mean, so that the cells of a vanishing tail are never computed.
constexpr double kTinyTail = 1e-12;

// A score cut across by a high-grade clamp would not be a score any more.
EstimResult<void> check_no_clamp(std::span<const Search> passes) {
  // An unset `high_grade` or one with another mode passes; one clamping pass is enough to refuse
  // the whole run.
  for (const Search& s : passes)
    if (s.high_grade && s.high_grade->mode == HighGradeMode::Clamp)
      return std::unexpected(
          indicator::invalid("multi-Gaussian kriging does not clamp high grades; use mode drop"));
  return {};
}

// The standard normal density with the constant √(2π) as written.
double density(double z) { return std::exp(-0.5 * z * z) / 2.5066282746310002; }

// P(Y <= y) for Y ~ N(m, s²); a step at m when s is not positive.
double below(const Gaussian& g, double y) {
  // By symmetry this equals phi((y - m) / s). With m = 0, s = 1 and y = 1 it gives 1 - phi(-1),
  // about 0.841.
  if (g.s > 0.0) return 1.0 - phi((g.m - y) / g.s);
  // At y == m the step is already 1, because P(Y <= y) includes the point itself. `conditional`
  // uses the matching strict test for P(Y > y), so the two still add up to 1 when s is 0.
  return y < g.m ? 0.0 : 1.0;
}

}  // namespace

// ---- the model -------------------------------------------------------------------

EstimResult<void> Multigaussian::validate() const {
  // The finite test also turns away NaN bounds. Equal bounds are accepted.
  if (tails && !(std::isfinite(tails->first) && std::isfinite(tails->second) &&
                 tails->first <= tails->second))
    return std::unexpected(indicator::invalid("tails must be finite with lower <= upper"));
  return {};
}

EstimResult<NormalScoreTable> Multigaussian::table(
    std::span<const Sample> samples, std::optional<std::span<const double>> weights) const {
  // The values keep the sample order, so the weights, when given, must line up with `samples`.
  std::vector<double> values;
  values.reserve(samples.size());
  for (const Sample& s : samples) values.push_back(s.value);
  auto fitted = transforms::transform(values, weights);
  if (!fitted) return std::unexpected(indicator::invalid(fitted.error().message()));
  if (tails) return fitted->table.with_tails(tails->first, tails->second);
  return std::move(fitted->table);
}

std::vector<Sample> Multigaussian::scores(std::span<const Sample> samples,
                                          const NormalScoreTable& table) const {
  // The whole sample is copied and `value` alone is replaced, so location and hole stay as they
  // were for the neighbour search and the folds.
  std::vector<Sample> out(samples.begin(), samples.end());
  for (Sample& s : out) s.value = table.forward(s.value);
  return out;
}

std::vector<EstimResult<std::vector<Gaussian>>> Multigaussian::kriged_targets(
    std::span<const Point> targets, std::span<const Sample> neighbours,
    std::optional<std::span<const Point>> offsets) const {
  // The points of every target (the target itself, or the target moved by
  // each offset), kriged together from the shared neighbours.
  const std::size_t per = offsets ? offsets->size() : 1;
  // Points are laid out target by target, so point q of target j sits at j * per + q. With 4
  // offsets, offset 1 of target 2 is at index 9. The loop that collects the estimates relies on
  // this layout.
  std::vector<Point> points;
  points.reserve(targets.size() * per);
  for (const Point& t : targets) {
    if (!offsets) {
      points.push_back(t);
      continue;
    }
    for (const Point& o : *offsets) points.push_back(Point{t[0] + o[0], t[1] + o[1], t[2] + o[2]});
  }
  const auto estimates = krige_targets(Kind::simple(0.0), points, neighbours, variogram);
  std::vector<EstimResult<std::vector<Gaussian>>> out;
  out.reserve(targets.size());
  for (std::size_t j = 0; j < targets.size(); ++j) {
    std::vector<Gaussian> g;
    g.reserve(per);
    std::optional<EstimError> error;
    // The loop stops at the first point that failed. The Gaussians gathered so far are then
    // dropped, so a block is never averaged over part of its points.
    for (std::size_t q = 0; q < per && !error; ++q) {
      const auto& e = estimates[j * per + q];
      if (!e) {
        error = e.error();
        continue;
      }
      // Round-off can leave a kriging variance slightly below zero, whose square root would be
      // NaN. Such a point becomes a step at its mean, which the s <= 0 branches further down
      // handle.
      const double v = e->variance > 0.0 ? e->variance : 0.0;  // NaN gives 0
      g.push_back(Gaussian{e->value, std::sqrt(v)});
    }
    if (error)
      out.push_back(std::unexpected(std::move(*error)));
    else
      out.push_back(std::move(g));
  }
  return out;
}

EstimResult<std::vector<Gaussian>> Multigaussian::kriged(
    const Point& target, std::span<const Sample> neighbours,
    std::optional<std::span<const Point>> offsets) const {
  // One target gives exactly one entry, even when `offsets` is an empty list, so index 0 exists.
  return std::move(kriged_targets(std::span<const Point>(&target, 1), neighbours, offsets)[0]);
}

// ---- distributions ---------------------------------------------------------------

multigaussian::Cells multigaussian::lower_cells(double p) {
  // The integral of z times the normal density from a to b is density(a) - density(b), so dividing
  // by the cell's mass w gives its mean. For p = 1 the first cell ends at probit(0.005), about
  // -2.576, where the density is about 0.01446, and its mean is -0.01446 / 0.005, about -2.89. p
  // must be positive, or w is 0 and the division breaks down.
  Cells out{};
  // 1.0 / 200 is the double nearest 0.005, the width of the full table.
  const double w = p / kClassCount;
  double previous = 0.0;  // the density at −∞
  for (std::size_t k = 1; k <= kClasses; ++k) {
    // The last boundary of the full line is +∞, so its density is set directly instead of asking
    // for probit(1).
    const double current = (k == kClasses && p >= 1.0)
                               ? 0.0  // the density at +∞
                               : density(transforms::probit(static_cast<double>(k) * w));
    out[k - 1] = (previous - current) / w;
    // The upper edge of this cell is the lower edge of the next, so one probit call per boundary
    // is enough.
    previous = current;
  }
  return out;
}

const multigaussian::Cells& multigaussian::full() {
  // Initialisation of a local static is thread-safe in C++, which matters because `conditional`
  // runs inside the parallel loop of `cross_validate`.
  static const Cells cells = lower_cells(1.0);
  return cells;
}

// Treats the Gaussians as an equally weighted mixture. Moments and tail means come from averaging
// back-transformed class means; quantiles are searched for on the score scale and mapped back at
// the end. With no Gaussians n is 0, so the mean and the probabilities are NaN and the variance is
// 0.
Conditional multigaussian::conditional(const NormalScoreTable& table,
                                       std::span<const Gaussian> gaussian,
                                       std::span<const double> cutoffs,
                                       std::span<const double> quantiles) {
  const Cells& cells = full();
  const double n = static_cast<double>(gaussian.size());
  Conditional c;

  double a1 = 0.0, a2 = 0.0;
  // First and second moments are pooled over all points before the variance is taken, so the
  // spread between points counts too. Two points with s = 0 that map back to 1 and 3 give a mean
  // of 2 and a variance of 10 / 2 - 4 = 1.
  for (const Gaussian& g : gaussian) {
    double s1 = -0.0, s2 = -0.0;
    for (const double cell : cells) {
      const double v = table.back(g.m + g.s * cell);
      s1 += v;
      s2 += v * v;
    }
    a1 += s1 / kClassCount;
    a2 += s2 / kClassCount;
  }
  c.mean = a1 / n;
  const double variance = a2 / n - c.mean * c.mean;
  // The difference of two close numbers can round to slightly below zero, and a NaN fails the test
  // as well; both give 0.
  c.variance = variance > 0.0 ? variance : 0.0;

  c.probability_above.reserve(cutoffs.size());
  c.mean_above.reserve(cutoffs.size());
  for (const double z : cutoffs) {
    // The cutoff is moved to the score scale, where the tail probability of a Gaussian has a
    // closed form.
    const double y = table.forward(z);
    double total_p = 0.0, total_m = 0.0;
    for (const Gaussian& g : gaussian) {
      const double p = g.s > 0.0 ? phi((g.m - y) / g.s) : (y < g.m ? 1.0 : 0.0);
      double u = z;
      // The tail gets its own 200 classes of mass p / 200, so a tail of 0.1 is resolved in steps
      // of 0.0005 rather than by the few full-line classes above the cutoff. When s is 0 and p is
      // 1, each class falls on m and u is the back-transform of m.
      if (p > kTinyTail) {
        // The upper tail above y mirrors the lower tail of the same mass.
        const Cells tail = lower_cells(p);
        double sum = -0.0;
        for (const double cell : tail) sum += table.back(g.m - g.s * cell);
        u = sum / kClassCount;
      }
      total_p += p;
      // Tail means are weighted by their mass. Masses 0.2 and 0.6 with means 5 and 9 give (1 +
      // 5.4) / 0.8 = 8. The division by n cancels out of this ratio.
      total_m += u * p;
    }
    c.probability_above.push_back(total_p / n);
    c.mean_above.push_back(total_p > 0.0 ? total_m / total_p : kNaN);
  }

  c.quantile_values.reserve(quantiles.size());
  if (!quantiles.empty()) {
    // The bracket starts inside out so that the first Gaussian sets both ends. Nine standard
    // deviations leave practically no mass outside, and the extra 1 on either side keeps the
    // bracket open when s is 0.
    double ymin = kMaxFinite, ymax = -kMaxFinite;
    for (const Gaussian& g : gaussian) {
      const double lo = g.m - 9.0 * g.s, hi = g.m + 9.0 * g.s;
      if (lo < ymin) ymin = lo;
      if (hi > ymax) ymax = hi;
    }
    const double inv_n = 1.0 / n;
    for (const double q : quantiles) {
      double lo = ymin - 1.0, hi = ymax + 1.0;
      // Bisection on the averaged distribution function. A hundred halvings shrink the bracket to
      // the resolution of a double, so no convergence test is needed.
      for (int step = 0; step < 100; ++step) {
        const double mid = (lo + hi) * 0.5;
        double sum = 0.0;
        for (const Gaussian& g : gaussian) sum += below(g, mid);
        const double f = inv_n * sum;
        // `hi` moves only to points where f >= q, so it closes in on the lowest score that reaches
        // q. With two steps at -1 and 1 and q = 0.5, f is 0.5 from -1 onwards and `hi` settles at
        // -1. For q = 0 it slides down to ymin - 1.
        if (f < q || std::isnan(f)) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      // The back-transform keeps order, so a quantile of the scores maps straight to the quantile
      // of the values, with no averaging over classes.
      c.quantile_values.push_back(table.back(hi));
    }
  }
  return c;
}

// ---- runs --------------------------------------------------------------------------

EstimResult<IndicatorSummary> Multigaussian::predict(std::span<const Sample> samples,
                                                     std::optional<std::span<const double>> weights,
                                                     std::span<const Point> targets,
                                                     std::optional<std::span<const Point>> offsets,
                                                     std::span<const Search> passes,
                                                     std::span<const double> cutoffs,
                                                     std::span<const double> quantiles) const {
  GRALVEN_TRY(check_no_clamp(passes));
  GRALVEN_TRY(validate());
  if (std::any_of(cutoffs.begin(), cutoffs.end(), [](double z) { return !std::isfinite(z); }))
    return std::unexpected(indicator::invalid("cutoffs must be finite"));
  // Written as a negated range test so that NaN, which fails both comparisons, is refused.
  if (std::any_of(quantiles.begin(), quantiles.end(),
                  [](double q) { return !(q >= 0.0 && q <= 1.0); }))
    return std::unexpected(indicator::invalid("quantiles must be in [0, 1]"));
  GRALVEN_ASSIGN_OR_RETURN(const NormalScoreTable t, table(samples, weights));
  const std::vector<Sample> scored = scores(samples, t);

  using Result = indicator::Assessed<Conditional>;
  // A kriging error yields an empty result for this target instead of failing the run. The
  // neighbours come from `scored`, so the value statistics in `stats` are on the score scale.
  auto per_target = [&](const Point& target, std::span<const Sample> neighbours,
                        const Anisotropy*) -> std::optional<Result> {
    const NeighborhoodStats stats = indicator::neighbour_stats(target, neighbours);
    auto gaussian = kriged(target, neighbours, offsets);
    if (!gaussian) return std::nullopt;
    return Result{multigaussian::conditional(t, *gaussian, cutoffs, quantiles), stats};
  };
  // Targets that share their neighbours are kriged together.
  auto many = [&](std::span<const Point> run, std::span<const Sample> neighbours) {
    std::vector<std::optional<Result>> out(run.size());
    auto gaussians = kriged_targets(run, neighbours, offsets);
    for (std::size_t j = 0; j < run.size(); ++j)
      if (gaussians[j])
        out[j].emplace(Result{multigaussian::conditional(t, *gaussians[j], cutoffs, quantiles),
                              indicator::neighbour_stats(run[j], neighbours)});
    return out;
  };
  GRALVEN_ASSIGN_OR_RETURN(BatchResults<Result> results,
                           indicator::indicator_targets(targets, std::nullopt, passes, scored,
                                                        variogram, nullptr, per_target, many));
  IndicatorDiagnostics d = indicator::diagnostics(
      results, passes, [](const Result& r) -> const NeighborhoodStats& { return r.stats; },
      [](const Result&) { return 0.0; });
  std::vector<std::optional<Conditional>> records(results.size());
  // The distributions are moved out, so `results` must not be read for them after this loop; the
  // diagnostics are taken beforehand.
  for (std::size_t i = 0; i < results.size(); ++i)
    if (results[i]) records[i].emplace(std::move(results[i]->result.value));
  IndicatorSummary s = indicator::summary({}, cutoffs, quantiles, targets.size(), records);
  s.diagnostics = std::move(d);
  return s;
}

EstimResult<std::pair<IndicatorSummary, std::vector<double>>> Multigaussian::cross_validate(
    std::span<const Sample> samples, std::optional<std::span<const double>> weights,
    std::span<const Search> passes, std::optional<std::uint64_t> folds) const {
  GRALVEN_TRY(check_no_clamp(passes));
  GRALVEN_TRY(validate());
  // The table is fitted once from all samples; the folds apply to the kriging alone.
  GRALVEN_ASSIGN_OR_RETURN(const NormalScoreTable t, table(samples, weights));
  const std::vector<Sample> scored = scores(samples, t);

  // Without offsets a successful result holds a single Gaussian, which is the one `front()` reads
  // below.
  auto per_sample = [&](const Point& target, std::span<const Sample> neighbours) {
    return kriged(target, neighbours, std::nullopt);
  };
  const std::optional<Anisotropy>& fallback = variogram.anisotropy();
  auto pass = [&](const Search& search, std::span<const std::size_t> remaining) {
    return cross_validation_at(std::span<const Sample>(scored), search, fallback, folds, remaining,
                               per_sample);
  };
  GRALVEN_ASSIGN_OR_RETURN(auto results, by_pass(scored.size(), passes, pass));

  const std::size_t n = scored.size();
  std::vector<std::optional<Conditional>> records(n);
  std::vector<double> own(n, kNaN);
  // Iteration i writes only slot i of `records` and `own`, both sized beforehand, so the workers
  // need no lock.
  parallel::for_each(n, [&](std::size_t i) {
    if (!results[i]) return;
    const std::vector<Gaussian>& g = results[i]->result;
    records[i].emplace(multigaussian::conditional(t, g, {}, {}));
    // A sample whose score equals its kriged mean gets 0.5 when s is positive. If the model fits,
    // these probabilities spread evenly over 0 to 1.
    own[i] = g.empty() ? kNaN : below(g.front(), scored[i].value);
  });
  IndicatorSummary s = indicator::summary({}, {}, {}, n, records);
  return std::pair{std::move(s), std::move(own)};
}

// ---- JSON ----------------------------------------------------------------------------

void write_json(json::Writer& w, const Multigaussian& m) {
  w.begin_object().field("variogram", m.variogram).field("tails", m.tails).end_object();
}

json::Expected<void> read_json(const json::Value& v, Multigaussian& m) {
  Multigaussian r;  // an absent "tails" reads as absent, whatever `m` held
  auto read = json::record(v, "Multigaussian")
                  .required("variogram", r.variogram)
                  .optional("tails", r.tails)
                  .read();
  if (!read) return read;
  if (auto sill = check_kriging_sill(r.variogram); !sill)
    return std::unexpected(json::custom(sill.error().detail(), v));
  // `m` is assigned after the last check, so a failed read leaves it as it was.
  m = std::move(r);
  return {};
}

}  // namespace gralven::estimation
