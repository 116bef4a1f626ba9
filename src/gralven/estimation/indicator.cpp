/*
 * Estimates the distribution of a value at a target from kriged indicators, one per threshold. A
 * Global built from the samples supplies the indicator means, the bounds and the data inside each
 * class. The raw kriged probabilities are made monotone, cut into classes between thresholds, and
 * given a law per class; moments, exceedances and quantiles are then sums over those classes.
 * Prediction, cross-validation and localisation share these steps, and localisation goes on to
 * average the quantile function over bands. validate must pass first, because the class code
 * relies on increasing thresholds.
 */
#include "gralven/estimation/indicator.h"

#include "gralven/transforms/localize.h"

#include <Eigen/Dense>
#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string_view>

#include "gralven/core/rotation.h"
#include "gralven/estimation/block.h"
#include "gralven/estimation/krige.h"
#include "gralven/estimation/saved.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::estimation {

namespace json = util::json;
using variogram::Variogram;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN and values below 0 give 0, values above 1 give 1.
double unit_interval(double u) { return u > 0.0 ? (u < 1.0 ? u : 1.0) : 0.0; }

// The IEEE total order: -NaN < -inf < ... < -0 < 0 < ... < inf < NaN.
bool total_less(double a, double b) {
  // Flipping the lower 63 bits of a negative number makes larger magnitudes sort lower: -0 becomes
  // key -1, just below the key 0 of +0. Unlike a plain <, this stays a valid sort order when NaN
  // is present.
  auto key = [](double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
  };
  return key(a) < key(b);
}

// Number of entries of a slice sorted in the total order that lie at or
// below t (a NaN sorts by its sign bit).
std::uint64_t count_at_or_below(std::span<const double> sorted, double t) {
  // For {1, 2, 2, 3} and t = 2 the count is 3. Treating a NaN by its sign keeps the predicate true
  // then false along the slice, which the binary search needs.
  const auto it = std::partition_point(sorted.begin(), sorted.end(), [t](double x) {
    return std::isnan(x) ? std::signbit(x) : x <= t;
  });
  return static_cast<std::uint64_t>(it - sorted.begin());
}

// Both name lists are indexed by enumerator value when writing, and the index found when reading
// is cast back, so their order must follow the enumerators.
constexpr std::string_view kInterpolationNames[] = {"Global", "Linear"};
constexpr std::string_view kUpperTailNames[] = {"Power", "Hyperbolic"};

}  // namespace

// ---- the model -------------------------------------------------------------------

EstimResult<void> MultipleIndicator::validate() const {
  using indicator::invalid;
  if (thresholds.empty() ||
      std::any_of(thresholds.begin(), thresholds.end(), [](double t) { return !std::isfinite(t); }))
    return std::unexpected(invalid("need at least one finite threshold"));
  // Equal thresholds are refused as well as decreasing ones. Class ranges and masses are
  // differences between neighbouring thresholds, so they depend on this order.
  for (std::size_t k = 0; k + 1 < thresholds.size(); ++k)
    if (!(thresholds[k] < thresholds[k + 1]))
      return std::unexpected(invalid("thresholds must be strictly increasing"));
  // A single variogram serves all the thresholds: indicator_values falls back to the last weight
  // set when k runs past the list.
  if (variograms.size() != 1 && variograms.size() != thresholds.size())
    return std::unexpected(invalid("need one variogram, or one per threshold"));
  if (tails && !(std::isfinite(tails->first) && std::isfinite(tails->second) &&
                 tails->first <= tails->second))
    return std::unexpected(invalid("tails must be finite with lower <= upper"));
  if (upper_tail) {
    // The class laws divide by the exponent or raise to its inverse, so zero cannot be allowed.
    if (!(std::isfinite(upper_tail->exponent) && upper_tail->exponent > 0.0))
      return std::unexpected(invalid("the upper tail exponent must be > 0"));
    // The hyperbolic law works with the ratio of its upper to its lower bound, and its lower bound
    // is the last threshold.
    if (upper_tail->kind == UpperTail::Hyperbolic && !(thresholds.back() > 0.0))
      return std::unexpected(invalid("a hyperbolic upper tail needs a last threshold > 0"));
  }
  return {};
}

void write_json(json::Writer& w, Interpolation i) {
  w.string(kInterpolationNames[static_cast<std::size_t>(i)]);
}

json::Expected<void> read_json(const json::Value& v, Interpolation& i) {
  auto index = json::read_unit_variant(v, kInterpolationNames);
  if (!index) return std::unexpected(std::move(index).error());
  i = static_cast<Interpolation>(*index);
  return {};
}

void write_json(json::Writer& w, const UpperTail& t) {
  // Written as an object with one key, such as {"Power": 2.5}.
  w.begin_object().field(kUpperTailNames[t.kind], t.exponent).end_object();
}

json::Expected<void> read_json(const json::Value& v, UpperTail& t) {
  auto tagged = json::read_tagged(v, kUpperTailNames);
  if (!tagged) return std::unexpected(std::move(tagged).error());
  // A bare name such as "Power" is refused, since the exponent has to come with it.
  if (!tagged->payload)
    return std::unexpected(json::invalid_type("unit variant", v, "newtype variant"));
  double exponent = 0.0;
  if (auto r = json::read(*tagged->payload, exponent); !r) return r;
  t = UpperTail{static_cast<UpperTail::Kind>(tagged->index), exponent};
  return {};
}

void write_json(json::Writer& w, const MultipleIndicator& m) {
  w.begin_object()
      .field("thresholds", m.thresholds)
      .field("variograms", m.variograms)
      .field("simple", m.simple)
      .field("tails", m.tails)
      .field("interpolation", m.interpolation)
      .field("upper_tail", m.upper_tail)
      .end_object();
}

json::Expected<void> read_json(const json::Value& v, MultipleIndicator& m) {
  MultipleIndicator r;  // absent optional keys read as absent, whatever `m` held
  auto read = json::record(v, "MultipleIndicator")
                  .required("thresholds", r.thresholds)
                  .required("variograms", r.variograms)
                  .required("simple", r.simple)
                  .optional("tails", r.tails)
                  .required("interpolation", r.interpolation)
                  .optional("upper_tail", r.upper_tail)
                  .read();
  if (!read) return read;
  // The sill is checked while reading, so a model that cannot be kriged fails here. The result is
  // moved into m after this loop, and a failed read therefore leaves m as it was.
  for (const variogram::Variogram& vario : r.variograms)
    if (auto sill = check_kriging_sill(vario); !sill)
      return std::unexpected(json::custom(sill.error().detail(), v));
  m = std::move(r);
  return {};
}

// ---- the global distribution -------------------------------------------------------

EstimResult<indicator::Global> indicator::Global::make(
    std::span<const double> values, std::optional<std::span<const double>> weights,
    std::span<const double> thresholds, const std::optional<std::pair<double, double>>& tails) {
  const std::size_t n = values.size();
  if (n == 0) return std::unexpected(EstimError::insufficient_data("no samples"));
  // Dividing by this total makes the weights sum to 1: weights 1, 1, 2 become 0.25, 0.25, 0.5.
  // Without weights each sample counts 1/n.
  double total = static_cast<double>(n);
  if (weights) {
    if (weights->size() != n) return std::unexpected(invalid("need one weight per sample"));
    total = 0.0;
    for (const double w : *weights) {
      if (!std::isfinite(w) || w < 0.0)
        return std::unexpected(invalid("weights must be finite and >= 0"));
      total += w;
    }
    if (!(total > 0.0)) return std::unexpected(invalid("weights must not all be 0"));
  }

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting indices keeps every value tied to its weight, and the stable sort leaves equal values
  // in input order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(values[a], values[b]); });

  Global g;
  g.sorted_.reserve(n);
  // The leading 0 lets a sum over sorted positions [s, e) be read as cum[e] - cum[s]. For values 1
  // and 3 of equal weight, cum_weight is {0, 0.5, 1} and cum_value is {0, 0.5, 2}.
  g.cum_weight_.assign(1, 0.0);
  g.cum_value_.assign(1, 0.0);
  g.cum_square_.assign(1, 0.0);
  g.cum_weight_.reserve(n + 1);
  g.cum_value_.reserve(n + 1);
  g.cum_square_.reserve(n + 1);
  for (const std::size_t i : order) {
    const double z = values[i];
    const double w = (weights ? (*weights)[i] : 1.0) / total;
    g.sorted_.push_back(z);
    g.cum_weight_.push_back(g.cum_weight_.back() + w);
    g.cum_value_.push_back(g.cum_value_.back() + z * w);
    g.cum_square_.push_back(g.cum_square_.back() + z * z * w);
  }

  g.cdf_.reserve(thresholds.size());
  g.class_ranges_.reserve(thresholds.size() + 1);
  std::uint64_t start = 0;
  // A value equal to a threshold belongs to the class below it. Equally weighted {1, 2, 2, 5} with
  // thresholds 2 and 4 gives ranges [0, 3), [3, 3), [3, 4) and cdf 0.75, 0.75; the middle class is
  // empty.
  for (const double t : thresholds) {
    const std::uint64_t nk = count_at_or_below(g.sorted_, t);
    g.cdf_.push_back(g.cum_weight_[nk]);
    g.class_ranges_.emplace_back(start, nk);
    start = nk;
  }
  g.class_ranges_.emplace_back(start, n);

  // Bounds cover the tails, the data and the thresholds; NaN operands ignored.
  double lo = tails ? tails->first : kNaN;
  double hi = tails ? tails->second : kNaN;
  // fmin and fmax pass over a NaN operand, so without tails the first number met sets the bounds.
  // Tails narrower than the data are widened here.
  for (const double z : values) {
    lo = std::fmin(lo, z);
    hi = std::fmax(hi, z);
  }
  if (!thresholds.empty()) {
    lo = std::fmin(lo, thresholds.front());
    hi = std::fmax(hi, thresholds.back());
  }
  g.lower_ = lo;
  g.upper_ = hi;
  return g;
}

std::span<const double> indicator::Global::moment_sums(int r) const {
  // Any r other than 0 or 1 selects the sums of squares.
  if (r == 0) return cum_weight_;
  if (r == 1) return cum_value_;
  return cum_square_;
}

EstimResult<indicator::Global> MultipleIndicator::global(
    std::span<const Sample> samples, std::optional<std::span<const double>> weights) const {
  std::vector<double> values;
  values.reserve(samples.size());
  for (const Sample& s : samples) values.push_back(s.value);
  return indicator::Global::make(values, weights, thresholds, tails);
}

// ---- class laws ------------------------------------------------------------------

namespace indicator {

// Integrates z^r over the part of the class above the cutoff, per unit of class mass: r = 0 gives
// a proportion, and r = 1 a partial mean not yet divided by that proportion. A cutoff of -inf
// gives the full moment.
double Shape::above(const Global& g, int r, double lo, double hi, double cutoff) const {
  const double a = lo, b = hi;
  if (kind == Data) {
    // The moment is the sum over data strictly above the cutoff, divided by the class weight, so
    // the range must carry weight; classes chooses this law only when it does. With data 1 and 3
    // of equal weight, r = 1 and cutoff 1 give 0.5 · 3 = 1.5.
    const auto sorted = g.sorted().subspan(start, end - start);
    const std::uint64_t below = count_at_or_below(sorted, cutoff);
    const auto C = g.cum_weight();
    const auto M = g.moment_sums(r);
    return (M[end] - M[start + below]) / (C[end] - C[start]);
  }
  // The bounds meet when, for instance, there are no tails and no datum lies below the first
  // threshold, which is then the lower bound too.
  if (!(a < b)) return a > cutoff ? std::pow(a, r) : 0.0;  // a point mass at a
  const double w = exponent;
  if (kind == Power) {
    // The cutoff as a fraction of the class. Cutoffs below the class and NaN become 0 and keep the
    // whole class; cutoffs at or beyond its top become 1 and leave nothing.
    const double u = unit_interval((cutoff - a) / (b - a));
    double sum = 0.0;
    double binom = 1.0;
    // Writes z as a + (b - a)·v, where v has the distribution function v^w on [0, 1], and expands
    // z^r by the binomial theorem. Each power v^i contributes w / (i + w) · (1 - u^(i + w)). For a
    // = 1, b = 3, w = 1, r = 1, u = 0 the terms are 1 and 1, giving the midpoint 2.
    for (int i = 0; i <= r; ++i) {
      sum += binom * std::pow(a, r - i) * std::pow(b - a, i) * w / (i + w) *
             (1.0 - std::pow(u, i + w));
      // Steps to the next binomial coefficient without factorials: for r = 2 the values are 1, 2,
      // 1.
      binom = binom * (r - i) / (i + 1);
    }
    return sum;
  }
  // Hyperbolic.
  const double x = std::isnan(cutoff) ? a : std::clamp(cutoff, a, b);
  // The integrand is a power of z whose integral has exponent d = r - w. When d is nearly 0, as
  // for r = 1 and w = 1, the power form tends to 0 / 0 and the logarithm, its limit, is used
  // instead.
  const double d = r - w;
  const double integral = std::abs(d) >= 1e-12
                              ? (std::pow(b / a, d) - std::pow(x / a, d)) / d
                              : std::log((b / a) / (x / a));
  // Dividing by 1 - (b / a)^-w rescales the law for being cut off at b, so that r = 0 with a
  // cutoff at or below a gives 1.
  return std::pow(a, r) * w / (1.0 - std::pow(b / a, -w)) * integral;
}

double Shape::quantile(const Global& g, double lo, double hi, double u) const {
  const double a = lo, b = hi;
  if (kind == Data) {
    const auto C = g.cum_weight();
    // Finds the first datum whose cumulative weight reaches the target. For four equal weights and
    // u = 0.5 that is the second datum. The search starts at start + 1 because C[i + 1] is the sum
    // that includes datum i.
    const double target = C[start] + u * (C[end] - C[start]);
    const auto first = C.begin() + static_cast<std::ptrdiff_t>(start + 1);
    const auto last = C.begin() + static_cast<std::ptrdiff_t>(end + 1);
    const auto below = static_cast<std::uint64_t>(
        std::partition_point(first, last, [target](double c) { return c < target; }) - first);
    // Rounding can put the target just above the last sum, and the cap then keeps the index inside
    // the class.
    const std::uint64_t i = std::min(start + below, end - 1);
    return g.sorted()[i];
  }
  if (!(a < b)) return a;
  // Inverts v^w: for a = 0, b = 10, exponent 2 and u = 0.25 the result is 5. The clamp holds
  // rounding inside the class bounds.
  if (kind == Power) return std::clamp(a + (b - a) * std::pow(u, 1.0 / exponent), a, b);
  // f is the share of the uncut law that would lie beyond b. With it, u = 0 returns a and u = 1
  // returns b.
  const double f = std::pow(a / b, exponent);
  return std::clamp(a * std::pow(1.0 - u * (1.0 - f), -1.0 / exponent), a, b);
}

// Integrates the class quantile function from u to 1. band_means takes differences of such
// integrals to obtain band averages.
double Shape::upper_integral(const Global& g, double lo, double hi, double u) const {
  const double a = lo, b = hi;
  if (kind == Data) {
    const auto C = g.cum_weight();
    const auto M1 = g.cum_value();
    // The data quantile function is a staircase, so the step holding the target counts in part and
    // later steps in full. With data 1 and 3 of equal weight forming the whole distribution, u =
    // 0.25 gives 0.25 · 1 + 0.5 · 3 = 1.75.
    const double target = C[start] + u * (C[end] - C[start]);
    const auto first = C.begin() + static_cast<std::ptrdiff_t>(start + 1);
    const auto last = C.begin() + static_cast<std::ptrdiff_t>(end + 1);
    const std::uint64_t j =
        start + static_cast<std::uint64_t>(
                    std::partition_point(first, last, [target](double c) { return c <= target; }) -
                    first);
    // At u = 1 the target reaches the last sum and nothing is left above it. Going on would read
    // entries that belong to the next class or lie past the end.
    if (j >= end) return 0.0;
    return ((C[j + 1] - target) * g.sorted()[j] + M1[end] - M1[j + 1]) / (C[end] - C[start]);
  }
  if (!(a < b)) return a * (1.0 - u);
  // For a continuous law, the integral of the quantile function above u equals the first moment
  // above the value at u.
  return above(g, 1, a, b, quantile(g, a, b, u));
}

// Averages a running maximum from the left and a running minimum from the right; both are
// nondecreasing, and so is their mean. Raw {0.5, 0.3, 0.8} gives up {0.5, 0.5, 0.8} and down {0.3,
// 0.3, 0.8}, hence {0.4, 0.4, 0.8} with a correction of 0.2.
std::pair<std::vector<double>, double> correct_order_relations(std::span<const double> raw) {
  const std::size_t k = raw.size();
  std::vector<double> p(k);
  for (std::size_t i = 0; i < k; ++i) p[i] = clamp_unit(raw[i]);
  std::vector<double> up(p), down(p);
  for (std::size_t i = 1; i < k; ++i) up[i] = std::fmax(up[i - 1], p[i]);
  // The test comes before the decrement, so lists of zero or one entry skip the loop without
  // indexing below 0.
  for (std::size_t i = k; i-- > 1;) down[i - 1] = std::fmin(down[i], p[i - 1]);
  std::vector<double> corrected(k);
  double correction = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    corrected[i] = (up[i] + down[i]) / 2.0;
    // Measured against the raw value, so the clamping to the unit interval counts as correction
    // too.
    correction += std::abs(corrected[i] - raw[i]);
  }
  return {std::move(corrected), correction};
}

EstimError invalid(std::string_view message) {
  return EstimError::invalid_parameters(std::string(message));
}

NeighborhoodStats neighbour_stats(const Point& target, std::span<const Sample> neighbours) {
  return neighborhood_stats(target, neighbours, neighbours.size(), nullptr, kInf);
}

}  // namespace indicator

// ---- conditional distributions ------------------------------------------------------

std::vector<MultipleIndicator::Class> MultipleIndicator::classes(
    const indicator::Global& global, std::span<const double> corrected) const {
  using indicator::Shape;
  const std::size_t K = thresholds.size();
  const auto C = global.cum_weight();
  std::vector<Class> out;
  out.reserve(K + 1);
  // K thresholds bound K + 1 classes, the outer two reaching to the global bounds. Corrected
  // probabilities 0.4 and 0.7 give masses 0.4, 0.3 and 0.3; the masses telescope to 1, and none is
  // negative because the input was made monotone.
  for (std::size_t j = 0; j <= K; ++j) {
    Class c;
    c.lo = j == 0 ? global.lower() : thresholds[j - 1];
    c.hi = j < K ? thresholds[j] : global.upper();
    const double f_lo = j == 0 ? 0.0 : corrected[j - 1];
    const double f_hi = j == K ? 1.0 : corrected[j];
    c.mass = f_hi - f_lo;
    const auto [s, e] = global.class_ranges()[j];
    // The upper tail law, when set, overrides the interpolation in the last class. Elsewhere the
    // data law is used if the class carries sample weight, since it divides by that weight; an
    // empty class falls back to a power law of exponent 1, which is uniform between the bounds.
    if (j == K && upper_tail)
      c.shape = upper_tail->kind == UpperTail::Power ? Shape::power(upper_tail->exponent)
                                                     : Shape::hyperbolic(upper_tail->exponent);
    else if (interpolation == Interpolation::Linear)
      c.shape = Shape::power(1.0);
    else if (C[e] > C[s])
      c.shape = Shape::data(s, e);
    else
      c.shape = Shape::power(1.0);
    out.push_back(c);
  }
  return out;
}

Conditional MultipleIndicator::conditional(const indicator::Global& global,
                                           std::span<const double> raw,
                                           std::span<const double> cutoffs,
                                           std::span<const double> levels) const {
  Conditional out;
  auto [corrected, correction] = indicator::correct_order_relations(raw);
  out.correction = correction;
  const std::size_t shorter = std::min(raw.size(), corrected.size());
  // Exact comparison is enough here: a probability that breaks no order relation has the same
  // value in both passes, and (x + x) / 2 gives x back.
  for (std::size_t k = 0; k < shorter; ++k)
    if (!(raw[k] == corrected[k])) ++out.n_order_violations;
  const std::vector<Class> cls = classes(global, corrected);

  double m1 = 0.0, m2 = 0.0;
  for (const Class& c : cls) {
    // Skips classes of zero mass, and the negated test skips a NaN mass as well.
    if (!(c.mass > 0.0)) continue;
    m1 += c.mass * c.shape.above(global, 1, c.lo, c.hi, -kInf);
    m2 += c.mass * c.shape.above(global, 2, c.lo, c.hi, -kInf);
  }
  out.mean = m1;
  // The two moments are rounded separately, so a nearly constant distribution can give a tiny
  // negative difference, which is raised to 0.
  const double var = m2 - m1 * m1;
  out.variance = var > 0.0 ? var : 0.0;

  out.probability_above.reserve(cutoffs.size());
  out.mean_above.reserve(cutoffs.size());
  for (const double z : cutoffs) {
    // p gathers the probability above the cutoff and m the matching partial mean. The mean of what
    // lies above is m / p, which has no value when nothing does.
    double p = 0.0, m = 0.0;
    for (const Class& c : cls) {
      if (!(c.mass > 0.0)) continue;
      p += c.mass * c.shape.above(global, 0, c.lo, c.hi, z);
      m += c.mass * c.shape.above(global, 1, c.lo, c.hi, z);
    }
    out.probability_above.push_back(p);
    out.mean_above.push_back(p > 0.0 ? m / p : kNaN);
  }

  // The last class with mass takes any level that rounding leaves just above the accumulated
  // total, for example q = 1 when the masses add up to slightly less.
  std::optional<std::size_t> last;
  for (std::size_t j = 0; j < cls.size(); ++j)
    if (cls[j].mass > 0.0) last = j;
  out.quantile_values.reserve(levels.size());
  for (const double q : levels) {
    if (!last) {
      out.quantile_values.push_back(global.upper());
      continue;
    }
    double before = 0.0;
    double value = global.upper();
    for (std::size_t j = 0; j < cls.size(); ++j) {
      const Class& c = cls[j];
      // The level is rescaled to a position within its class. With masses 0.4, 0.3, 0.3 and q =
      // 0.5, the second class is chosen at (0.5 - 0.4) / 0.3, a third of its mass.
      if (c.mass > 0.0 && (q <= before + c.mass || j == *last)) {
        value = c.shape.quantile(global, c.lo, c.hi, unit_interval((q - before) / c.mass));
        break;
      }
      before += c.mass;
    }
    out.quantile_values.push_back(value);
  }
  // Moved last, because the violation count and the classes above read it.
  out.cdf = std::move(corrected);
  return out;
}

// ---- kriging of indicators --------------------------------------------------------------

namespace {

// Indicator k kriged with weights k (the last ones when fewer).
std::vector<double> indicator_values(const std::vector<std::vector<double>>& weights, bool simple,
                                     std::span<const Sample> neighbours, std::span<const double> means,
                                     std::size_t count,
                                     util::FunctionRef<double(std::size_t, const Sample&)> indicator) {
  std::vector<double> out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    // The list must not be empty, or size() - 1 would wrap around. Both callers refuse an empty
    // set of variograms beforehand.
    const std::vector<double>& w = weights[std::min(k, weights.size() - 1)];
    if (simple) {
      // Kriges the residuals and adds the mean back, so the mean receives the weight the samples
      // leave over. Weights 0.5 and 0.3 on indicators 1 and 0 with mean 0.4 give 0.4 + 0.3 - 0.12
      // = 0.58.
      const double m = means[k];
      double sum = 0.0;
      for (std::size_t j = 0; j < neighbours.size(); ++j)
        sum += w[j] * (indicator(k, neighbours[j]) - m);
      out.push_back(m + sum);
    } else {
      double sum = 0.0;
      for (std::size_t j = 0; j < neighbours.size(); ++j) sum += w[j] * indicator(k, neighbours[j]);
      out.push_back(sum);
    }
  }
  return out;
}

}  // namespace

EstimResult<std::vector<double>> indicator::krige_indicators(
    std::span<const Variogram> variograms, bool simple, const Point& target,
    std::span<const Sample> neighbours, const Anisotropy* anisotropy,
    std::optional<std::span<const Point>> offsets, std::span<const double> means,
    std::size_t count, util::FunctionRef<double(std::size_t, const Sample&)> indicator) {
  if (variograms.empty()) return std::unexpected(invalid("need at least one variogram"));
  if (simple && means.size() < count) return std::unexpected(invalid("need one mean per indicator"));
  // Only the weights of the kriging result are used, so the mean passed here can be 0; the real
  // indicator means enter later in indicator_values.
  const Kind kind = simple ? Kind::simple(0.0) : Kind::ordinary();
  std::vector<Point> block;
  if (offsets) {
    block.reserve(offsets->size());
    for (const Point& o : *offsets) block.push_back({target[0] + o[0], target[1] + o[1], target[2] + o[2]});
  }
  std::vector<std::vector<double>> weights;
  weights.reserve(variograms.size());
  for (const Variogram& v : variograms) {
    // Holds the reoriented copy for the whole iteration, since use may refer to it.
    std::optional<Variogram> local;
    if (anisotropy) local = v.with_anisotropy(*anisotropy);
    const Variogram& use = local ? *local : v;
    auto est = offsets ? block_krige_points(kind, block, neighbours, use)
                       : krige(kind, target, neighbours, use);
    if (!est) return std::unexpected(std::move(est).error());
    // indicator_values pairs weight j with neighbour j, so the two counts have to agree.
    if (est->weights.size() != neighbours.size())
      return std::unexpected(EstimError::singular("one weight per sample expected"));
    weights.push_back(std::move(est->weights));
  }
  return indicator_values(weights, simple, neighbours, means, count, indicator);
}

std::vector<EstimResult<std::vector<double>>> indicator::krige_indicators_targets(
    std::span<const Variogram> variograms, bool simple, std::span<const Point> targets,
    std::span<const Sample> neighbours, std::optional<std::span<const Point>> offsets,
    std::span<const double> means, std::size_t count,
    util::FunctionRef<double(std::size_t, const Sample&)> indicator) {
  const std::size_t k = targets.size();
  std::vector<EstimResult<std::vector<double>>> out;
  out.reserve(k);
  // An error that concerns the whole call is repeated for each target, which keeps one answer per
  // target.
  const auto fail = [&](const EstimError& error) {
    out.assign(k, std::unexpected(error));
    return out;
  };
  if (variograms.empty()) return fail(invalid("need at least one variogram"));
  if (simple && means.size() < count) return fail(invalid("need one mean per indicator"));
  const Kind kind = simple ? Kind::simple(0.0) : Kind::ordinary();
  // weights[j][v]: target j's weights under variogram v; the first error of
  // a target is its answer.
  std::vector<std::vector<std::vector<double>>> weights(k);
  std::vector<std::optional<EstimError>> errors(k);
  // Each variogram is kriged once for the whole set of targets, and its weights are shared by the
  // indicators that use it. The weights are moved out, so nothing is solved again per indicator.
  for (const Variogram& v : variograms) {
    auto estimates = offsets ? block_krige_offsets_targets(kind, targets, *offsets, neighbours, v)
                             : krige_targets(kind, targets, neighbours, v);
    for (std::size_t j = 0; j < k; ++j) {
      if (errors[j]) continue;
      if (!estimates[j]) {
        errors[j] = std::move(estimates[j]).error();
      } else if (estimates[j]->weights.size() != neighbours.size()) {
        errors[j] = EstimError::singular("one weight per sample expected");
      } else {
        weights[j].push_back(std::move(estimates[j]->weights));
      }
    }
  }
  // A target without an error holds one weight set per variogram here, in variogram order, as
  // indicator_values expects.
  for (std::size_t j = 0; j < k; ++j) {
    if (errors[j])
      out.push_back(std::unexpected(std::move(*errors[j])));
    else
      out.push_back(indicator_values(weights[j], simple, neighbours, means, count, indicator));
  }
  return out;
}

EstimResult<std::vector<double>> MultipleIndicator::kriged(
    const Point& target, std::span<const Sample> neighbours, const indicator::Global& global,
    const Anisotropy* anisotropy, std::optional<std::span<const Point>> offsets) const {
  // The global cdf serves as the list of means: the mean of indicator k is the weighted proportion
  // of samples at or below threshold k.
  const std::span<const double> t = thresholds;
  return indicator::krige_indicators(
      variograms, simple, target, neighbours, anisotropy, offsets, global.cdf(), t.size(),
      [t](std::size_t k, const Sample& s) { return indicator_of(t[k], s.value); });
}

std::vector<EstimResult<std::vector<double>>> MultipleIndicator::kriged_targets(
    std::span<const Point> targets, std::span<const Sample> neighbours, const indicator::Global& global,
    std::optional<std::span<const Point>> offsets) const {
  const std::span<const double> t = thresholds;
  return indicator::krige_indicators_targets(
      variograms, simple, targets, neighbours, offsets, global.cdf(), t.size(),
      [t](std::size_t k, const Sample& s) { return indicator_of(t[k], s.value); });
}

// ---- summaries and runs --------------------------------------------------------------------

IndicatorSummary indicator::summary(std::span<const double> thresholds,
                                    std::span<const double> cutoffs,
                                    std::span<const double> levels, std::size_t n,
                                    std::span<std::optional<Conditional>> records) {
  // Turns records per target into columns per quantity, so that cdf[k][i] belongs to threshold k
  // and target i.
  IndicatorSummary s;
  s.thresholds.assign(thresholds.begin(), thresholds.end());
  s.cutoffs.assign(cutoffs.begin(), cutoffs.end());
  s.quantiles.assign(levels.begin(), levels.end());
  const auto columns = [n](std::size_t count) {
    std::vector<std::vector<double>> c(count);
    for (auto& col : c) col.reserve(n);
    return c;
  };
  s.mean.reserve(n);
  s.variance.reserve(n);
  s.correction.reserve(n);
  s.cdf = columns(thresholds.size());
  s.probability_above = columns(cutoffs.size());
  s.mean_above = columns(cutoffs.size());
  s.quantile_values = columns(levels.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A target without a record gets NaN in each column, which keeps row i aligned with target i.
    const std::optional<Conditional>* r = i < records.size() ? &records[i] : nullptr;
    if (!r || !*r) {
      s.correction.push_back(kNaN);
      s.mean.push_back(kNaN);
      s.variance.push_back(kNaN);
      for (auto* group : {&s.cdf, &s.probability_above, &s.mean_above, &s.quantile_values})
        for (auto& col : *group) col.push_back(kNaN);
      continue;
    }
    const Conditional& c = **r;
    s.correction.push_back(c.correction);
    s.mean.push_back(c.mean);
    s.variance.push_back(c.variance);
    const auto fill = [](std::vector<std::vector<double>>& cols, const std::vector<double>& from) {
      for (std::size_t k = 0; k < cols.size(); ++k)
        cols[k].push_back(k < from.size() ? from[k] : kNaN);
    };
    fill(s.cdf, c.cdf);
    fill(s.probability_above, c.probability_above);
    fill(s.mean_above, c.mean_above);
    fill(s.quantile_values, c.quantile_values);
    // Frees the record once it is copied, so the caller's records are empty on return.
    records[i].reset();
  }
  return s;
}

EstimResult<IndicatorSummary> MultipleIndicator::predict(
    std::span<const Sample> samples, std::optional<std::span<const double>> weights,
    std::span<const Point> targets, std::optional<std::span<const Point>> offsets,
    std::span<const Search> passes, const LocalAnisotropy* anisotropy,
    std::span<const double> cutoffs, std::span<const double> levels) const {
  // Must come before the global distribution is built, because its class ranges assume increasing
  // thresholds.
  GRALVEN_TRY(validate());
  if (std::any_of(cutoffs.begin(), cutoffs.end(), [](double z) { return !std::isfinite(z); }))
    return std::unexpected(indicator::invalid("cutoffs must be finite"));
  // Written as a negation so that a NaN level is refused too.
  if (std::any_of(levels.begin(), levels.end(), [](double q) { return !(q >= 0.0 && q <= 1.0); }))
    return std::unexpected(indicator::invalid("quantiles must be in [0, 1]"));
  GRALVEN_ASSIGN_OR_RETURN(const indicator::Global g, global(samples, weights));

  using Result = indicator::Assessed<Conditional>;
  auto per_target = [&](const Point& target, std::span<const Sample> neighbours,
                        std::span<const double> raw) -> std::optional<Result> {
    return Result{conditional(g, raw, cutoffs, levels), indicator::neighbour_stats(target, neighbours)};
  };
  GRALVEN_ASSIGN_OR_RETURN(BatchResults<Result> results,
                           at_targets(samples, g, targets, passes, anisotropy, offsets, per_target));
  // The diagnostics read the results in place, so they are gathered before the loop below moves
  // the distributions out.
  IndicatorDiagnostics d = indicator::diagnostics(
      results, passes, [](const Result& r) -> const NeighborhoodStats& { return r.stats; },
      [](const Result& r) { return static_cast<double>(r.value.n_order_violations); });
  std::vector<std::optional<Conditional>> records(results.size());
  for (std::size_t i = 0; i < results.size(); ++i)
    if (results[i]) records[i].emplace(std::move(results[i]->result.value));
  IndicatorSummary s = indicator::summary(thresholds, cutoffs, levels, targets.size(), records);
  s.diagnostics = std::move(d);
  return s;
}

EstimResult<std::pair<IndicatorSummary, std::vector<double>>> MultipleIndicator::cross_validate(
    std::span<const Sample> samples, std::optional<std::span<const double>> weights,
    std::span<const Search> passes, std::optional<std::uint64_t> folds) const {
  GRALVEN_TRY(validate());
  GRALVEN_ASSIGN_OR_RETURN(const indicator::Global g, global(samples, weights));
  auto per_sample = [&](const Point& target, std::span<const Sample> neighbours) {
    return kriged(target, neighbours, g, nullptr, std::nullopt);
  };
  const std::optional<Anisotropy>& fallback = orienting().anisotropy();
  auto pass = [&](const Search& search, std::span<const std::size_t> remaining) {
    return cross_validation_at(samples, search, fallback, folds, remaining, per_sample);
  };
  GRALVEN_ASSIGN_OR_RETURN(auto raw, by_pass(samples.size(), passes, pass));

  const std::size_t n = samples.size();
  std::vector<std::optional<Conditional>> records(n);
  std::vector<double> values(n, kNaN);
  // Iteration i writes just records[i] and values[i], so the iterations need no lock.
  parallel::for_each(n, [&](std::size_t i) {
    if (!raw[i]) return;
    // The sample's own value is the sole cutoff, so 1 - P(above) is the estimated distribution
    // function at the true value: a probability of 0.3 above gives 0.7. A sample without a result
    // keeps NaN.
    const double own[1] = {samples[i].value};
    Conditional c = conditional(g, raw[i]->result, own, {});
    values[i] = 1.0 - c.probability_above[0];
    records[i].emplace(std::move(c));
  });
  IndicatorSummary s = indicator::summary(thresholds, {}, {}, n, records);
  return std::pair{std::move(s), std::move(values)};
}

// ---- localisation ------------------------------------------------------------------

std::vector<double> MultipleIndicator::band_means(const indicator::Global& global,
                                                  std::span<const double> raw,
                                                  std::size_t m) const {
  // Splits the local distribution into m bands of equal probability and returns the mean of each
  // in ascending order. A band's mean is m times the difference of G at its two ends.
  if (m == 0) return {};
  const auto corrected = indicator::correct_order_relations(raw).first;
  const std::vector<Class> cls = classes(global, corrected);
  // G(p): the integral of the quantile function from p to 1.
  const auto G = [&](double p) {
    // Classes wholly below p add nothing, the class holding p adds its upper part, and for later
    // classes the position is clamped to 0 so that they count in full.
    double sum = 0.0, before = 0.0;
    for (const Class& c : cls) {
      const double after = before + c.mass;
      if (c.mass > 0.0 && p < after)
        sum += c.mass * c.shape.upper_integral(global, c.lo, c.hi,
                                               std::max((p - before) / c.mass, 0.0));
      before = after;
    }
    return sum;
  };
  // For one uniform class on [0, 10] and m = 2, G is 5, 3.75 and 0 at p = 0, 0.5 and 1, so the
  // band means are 2 · 1.25 = 2.5 and 2 · 3.75 = 7.5.
  std::vector<double> g(m + 1);
  const double md = static_cast<double>(m);
  for (std::size_t i = 0; i < m; ++i) g[i] = G(static_cast<double>(i) / md);
  // Set directly rather than computed, so rounding in the summed masses cannot leave a remainder
  // above p = 1.
  g[m] = 0.0;
  std::vector<double> out(m);
  for (std::size_t i = 0; i < m; ++i) out[i] = md * (g[i] - g[i + 1]);
  return out;
}

EstimResult<std::vector<std::optional<std::vector<double>>>> MultipleIndicator::panel_values(
    std::span<const Sample> samples, const indicator::Global& global,
    std::span<const Point> centroids, const core::Geometry& geometry,
    std::span<const Search> passes, const std::optional<Discretization>& discretization) const {
  std::vector<Point> offsets;
  if (discretization) {
    GRALVEN_TRY(discretization->check());
    offsets = discretization->offsets(geometry);
  }
  // A view into offsets, which must therefore stay alive and unchanged until at_targets returns.
  // Without a discretization it stays empty and the panel centroid is kriged as a point.
  std::optional<std::span<const Point>> block;
  if (discretization) block = offsets;
  // Copies the raw probabilities out of the span. They are still uncorrected; band_means applies
  // the order correction later.
  auto keep = [](const Point&, std::span<const Sample>, std::span<const double> raw) {
    return std::optional<std::vector<double>>(std::in_place, raw.begin(), raw.end());
  };
  GRALVEN_ASSIGN_OR_RETURN(auto results, at_targets(samples, global, centroids, passes, nullptr, block, keep));
  std::vector<std::optional<std::vector<double>>> out(results.size());
  for (std::size_t i = 0; i < results.size(); ++i)
    if (results[i]) out[i].emplace(std::move(results[i]->result));
  return out;
}

std::vector<double> MultipleIndicator::panel_grades(const indicator::Global& global,
                                                    std::span<const double> raw, std::size_t m,
                                                    double variance_factor) const {
  std::vector<double> b = band_means(global, raw, m);
  if (b.empty()) return b;
  // Draws the bands towards their mean so that their variance is multiplied by the factor while
  // the mean stays. Bands {2.5, 7.5} with factor 0.25 shrink by 0.5 to {3.75, 6.25}.
  double sum = 0.0;
  for (const double x : b) sum += x;
  const double mean = sum / static_cast<double>(b.size());
  const double shrink = std::sqrt(variance_factor);
  for (double& x : b) x = mean + shrink * (x - mean);
  return b;
}

EstimResult<std::vector<std::optional<double>>> MultipleIndicator::localize(
    std::span<const Sample> samples, std::optional<std::span<const double>> weights,
    std::optional<double> variance_factor, std::span<const Search> passes,
    const core::BlockModel& panels, const core::BlockModel& smus,
    std::span<const std::optional<double>> ranking,
    const std::optional<Discretization>& discretization) const {
  namespace loc = transforms::localize;
  GRALVEN_TRY(validate());
  double f = 0.0;
  // A given factor is used as it is, after a range check that also refuses NaN. Otherwise it is
  // derived from the variogram and the two block sizes.
  if (variance_factor) {
    f = *variance_factor;
    if (!(f >= 0.0 && f <= 1.0))
      return std::unexpected(indicator::invalid("the variance factor must be in [0, 1]"));
  } else {
    GRALVEN_ASSIGN_OR_RETURN(
        f, indicator::variance_factor(orienting(), panels.geometry(), smus.geometry()));
  }
  GRALVEN_ASSIGN_OR_RETURN(const indicator::Global g, global(samples, weights));
  const std::vector<Point> centroids = panels.centroids();
  GRALVEN_ASSIGN_OR_RETURN(const auto raw, panel_values(samples, g, centroids, panels.geometry(),
                                                        passes, discretization));
  // Called back with a panel index p and a number of bands m. The index is used directly on raw,
  // so it must follow the order of the panel centroids; a panel without a kriged result returns
  // empty bands.
  auto bands = [&](std::uint64_t p, std::size_t m) -> transforms::TransformResult<loc::Bands> {
    if (!raw[p]) return loc::Bands();
    return loc::Bands(panel_grades(g, *raw[p], m, f));
  };
  auto out = loc::localize(panels, smus, ranking, bands);
  if (!out) {
    // Its invalid-parameters messages pass as they are; anything else keeps
    // its kind in the text.
    const transforms::TransformError& e = out.error();
    const bool same_kind = e.kind() == transforms::TransformError::InvalidParameters;
    return std::unexpected(indicator::invalid(same_kind ? e.detail() : e.message()));
  }
  return *std::move(out);
}

double indicator::mean_covariance(const Variogram& variogram, const Eigen::Matrix3d& frame,
                                  const core::Point3& size,
                                  const std::array<std::uint64_t, 3>& counts) {
  // Approximates the mean covariance between two points of a block by averaging over the ordered
  // pairs of a regular grid, pairs of a point with itself included.
  std::vector<Point> points;
  points.reserve(counts[0] * counts[1] * counts[2]);
  // Grid points sit at cell centres, symmetric about the block centre: 4 points over size 10 lie
  // at -3.75, -1.25, 1.25 and 3.75.
  const auto offset = [](std::uint64_t i, std::uint64_t n, double s) {
    return ((static_cast<double>(i) + 0.5) / static_cast<double>(n) - 0.5) * s;
  };
  for (std::uint64_t i = 0; i < counts[0]; ++i)
    for (std::uint64_t j = 0; j < counts[1]; ++j)
      for (std::uint64_t l = 0; l < counts[2]; ++l)
        points.push_back(core::frame_to_world(
            frame, {offset(i, counts[0], size[0]), offset(j, counts[1], size[1]),
                    offset(l, counts[2], size[2])}));
  if (points.empty()) return kNaN;
  // The cost grows with the square of the point count: a 12 by 12 by 12 grid has 1728 points and
  // nearly 3 million pairs.
  double sum = 0.0;
  for (const Point& a : points)
    for (const Point& b : points) sum += variogram.block_cov_points(a, b);
  const double n = static_cast<double>(points.size());
  return sum / (n * n);
}

EstimResult<double> indicator::variance_factor(const Variogram& variogram,
                                               const core::Geometry& panels,
                                               const core::Geometry& smus) {
  // Both block sizes are laid out in the panels' rotation, so the smus' own rotation has no effect
  // here.
  const Eigen::Matrix3d frame = core::block_frame(panels.rotation);
  // A model with a single layer is treated as two-dimensional, with one point in the vertical for
  // both block sizes.
  const bool flat = panels.count[2] == 1;
  const double cs = mean_covariance(variogram, frame, smus.size,
                                    {4, 4, static_cast<std::uint64_t>(flat ? 1 : 4)});
  std::array<std::uint64_t, 3> counts{};
  for (std::size_t k = 0; k < 3; ++k) {
    if (k == 2 && flat) {
      counts[k] = 1;
      continue;
    }
    // Uses 4 points for each smu that fits along the panel, kept between 4 and 12. A panel of 20
    // over an smu of 10 gets 8 points, the same 2.5 spacing as in the smu; a ratio of 5 would ask
    // for 20 and is held at 12.
    const double c = 4.0 * std::round(panels.size[k] / smus.size[k]);
    counts[k] = c >= 12.0 ? 12 : (c > 4.0 ? static_cast<std::uint64_t>(c) : 4);
  }
  const double cp = mean_covariance(variogram, frame, panels.size, counts);
  const double sill = variogram.total_sill();
  // sill - cp is the variance of points within a panel and the divisor below. When it is not
  // positive, or is NaN, no ratio can be formed.
  if (!(sill - cp > 0.0))
    return std::unexpected(invalid("the variogram has no variance within a panel"));
  // The share of the variance within a panel that remains between smus: sill 1, cs 0.8 and cp 0.5
  // give 0.3 / 0.5 = 0.6. The clamp covers a ratio pushed slightly outside [0, 1] by the grid
  // approximation.
  return unit_interval((cs - cp) / (sill - cp));
}

}  // namespace gralven::estimation
