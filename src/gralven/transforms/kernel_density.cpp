/*
 * Fits a weighted sum of Gaussian kernels to sorted values and answers density, cumulative,
 * quantile and sampling queries on it. fit moves the values to kernel space, picks the kernel
 * width and stores the kernel mass between the bounds. That mass comes from raw_cdf, so it can be
 * set only after the centres, weights, width and bounds. pdf, cdf and quantile divide by it, while
 * sample rejects draws outside the bounds instead. The JSON reader checks again what fit
 * establishes before a loaded density can reach the queries.
 */
#include "gralven/transforms/kernel_density.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string_view>

#include "gralven/core/nonfinite.h"
#include "gralven/transforms/normal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/random.h"

namespace gralven::transforms {

namespace json = util::json;
namespace nonfinite = core::nonfinite;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSqrt2Pi = 2.5066282746310002;

// Orders doubles by their bit patterns, so −0.0 sorts before 0.0 and the sort gets a strict order
// for any input.
bool total_less(double a, double b) {
  const auto key = [](double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    // For a negative number the two shifts give a mask of all ones below the sign bit, so the xor
    // reverses the order of negative magnitudes; for other numbers the mask is 0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}

TransformError invalid(std::string m) { return TransformError::invalid_parameters(std::move(m)); }

}  // namespace

// Places each value at the midpoint of its weight's stretch of the running sum. With v = {1, 3}
// and w = {0.5, 0.5} the midpoints are 0.25 and 0.75, so p = 0.5 gives 1 + 0.25·2/0.5 = 2. A p
// outside the midpoints gives the first or last value.
double kernel_density::quantile(std::span<const double> v, std::span<const double> w, double p) {
  const std::size_t n = std::min(v.size(), w.size());
  if (n == 0) return v.empty() ? std::numeric_limits<double>::quiet_NaN() : v[0];
  std::vector<double> mid(n);
  double running = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    running += w[i];
    mid[i] = running - w[i] / 2.0;
  }
  // The search needs ascending midpoints, which non-negative weights ensure.
  const auto k = static_cast<std::size_t>(
      std::partition_point(mid.begin(), mid.end(), [&](double m) { return m < p; }) - mid.begin());
  if (k == 0) return v[0];
  if (k == n) return v[n - 1];
  // Here mid[k − 1] < p ≤ mid[k], so the divisor is positive.
  return v[k - 1] + (p - mid[k - 1]) * (v[k] - v[k - 1]) / (mid[k] - mid[k - 1]);
}

TransformResult<KernelDensity> KernelDensity::fit(std::span<const double> values,
                                                  std::optional<std::span<const double>> weights,
                                                  Bandwidth bandwidth, std::optional<double> lower,
                                                  std::optional<double> upper, bool log) {
  const std::size_t n = values.size();
  if (n < 2) return std::unexpected(TransformError::insufficient_data("fewer than 2 values"));
  for (double x : values)
    if (!std::isfinite(x)) return std::unexpected(invalid("values must be finite"));
  double total = 0.0;
  // Without weights, total stays 0 and is not used: each value then gets 1/n.
  if (weights) {
    bool ok = weights->size() == n;
    if (ok) {
      for (double w : *weights) {
        if (!std::isfinite(w) || w < 0.0) ok = false;
        total += w;
      }
    }
    if (!ok || !(total > 0.0))
      return std::unexpected(invalid("weights must match values, be ≥ 0 and sum > 0"));
  }
  // An absent bound becomes an infinity, which the finiteness tests in raw_cdf, pdf and sample
  // later read as an end without mirror images.
  const double lo = lower.value_or(-kInf), hi = upper.value_or(kInf);
  if (std::isnan(lo) || std::isnan(hi) || lo >= hi)
    return std::unexpected(invalid("lower must be below upper"));
  for (double x : values)
    if (x < lo || x > hi) return std::unexpected(invalid("values must lie within lower and upper"));
  if (log)
    for (double x : values)
      if (x <= 0.0) return std::unexpected(invalid("log space needs positive values"));

  // Sorting indices instead of values keeps each weight with its value; equal values stay in input
  // order.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(values[a], values[b]); });
  KernelDensity d;
  d.log = log;
  d.centers.resize(n);
  d.weights.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = order[i];
    // The logarithm is increasing, so centres taken in value order are ascending in log mode too.
    d.centers[i] = log ? std::log(values[s]) : values[s];
    d.weights[i] = weights ? (*weights)[s] / total : 1.0 / static_cast<double>(n);
  }

  double mean = 0.0, sum_sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean += d.weights[i] * d.centers[i];
  double var = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dc = d.centers[i] - mean;
    var += d.weights[i] * dc * dc;
    sum_sq += d.weights[i] * d.weights[i];
  }
  const double sd = std::sqrt(var);
  // The effective number of values: n equal weights give n, while weights 0.5, 0.25 and 0.25 give
  // 1/0.375, about 2.67. Uneven weights therefore widen the kernels.
  const double n_eff = 1.0 / sum_sq;
  double h = 0.0;
  switch (bandwidth.rule) {
    case Bandwidth::Rule::Silverman: {
      const double q25 = kernel_density::quantile(d.centers, d.weights, 0.25);
      const double q75 = kernel_density::quantile(d.centers, d.weights, 0.75);
      // The interquartile range of a normal distribution is about 1.34 standard deviations, so
      // this is a second estimate of the spread, less moved by outliers. It is 0 when the middle
      // half of the weight sits on one value, and the standard deviation is used then.
      const double iqr = (q75 - q25) / 1.34;
      double s = sd;
      if (iqr > 0.0) {
        s = std::min(sd, iqr);
        if (std::isnan(s)) s = sd;
      }
      h = 0.9 * s * std::pow(n_eff, -0.2);
      break;
    }
    case Bandwidth::Rule::Scott: h = 1.06 * sd * std::pow(n_eff, -0.2); break;
    // The width is taken as it stands, so in log mode it is a width in ln x.
    case Bandwidth::Rule::Given: h = bandwidth.width; break;
  }
  // Constant values have no spread and end here under both computed rules; an unusable given width
  // ends here too.
  if (!std::isfinite(h) || !(h > 0.0))
    return std::unexpected(invalid("the bandwidth must be positive; are the values constant?"));
  d.bandwidth = h;
  if (log) {
    // Log mode holds only positive values, so a bound at or below 0 cuts nothing off. It becomes
    // −inf and gets no mirror, where the logarithm of a negative bound would be NaN.
    const auto to_kernel = [](double b) { return b > 0.0 ? std::log(b) : -kInf; };
    d.bounds = {to_kernel(lo), to_kernel(hi)};
  } else {
    d.bounds = {lo, hi};
  }
  // Without bounds this is 1 − 0 = 1. With only a lower bound, each centre and its mirror add up
  // to 1 at the bound and 2 at infinity, again 1. With two bounds it falls short of 1 by the
  // kernel tails that a single reflection does not bring back.
  d.mass = d.raw_cdf(d.bounds.second) - d.raw_cdf(d.bounds.first);
  return d;
}

// The sum counts mirror images and can exceed 1, so callers subtract its value at the lower bound
// and divide by mass.
double KernelDensity::raw_cdf(double t) const {
  // An absent lower bound is answered without summing the kernels. NaN fails the test and carries
  // through the sum.
  if (t <= -kInf) return 0.0;
  const auto [a, b] = bounds;
  const bool has_a = std::isfinite(a), has_b = std::isfinite(b);
  const double h = bandwidth;
  const std::size_t n = std::min(centers.size(), weights.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = centers[i];
    double k = phi((t - c) / h);
    // 2a − c is the centre reflected at a: a = 0 and c = 3 give −3. The mirror returns to the
    // interval what the kernel spills over that end.
    if (has_a) k += phi((t - (2.0 * a - c)) / h);
    if (has_b) k += phi((t - (2.0 * b - c)) / h);
    sum += weights[i] * k;
  }
  return sum;
}

double KernelDensity::pdf(double x) const {
  // A non-positive x has no logarithm; it maps to −inf, which the finiteness test below turns into
  // a density of 0.
  const double t = log ? (x <= 0.0 ? -kInf : std::log(x)) : x;
  const auto [a, b] = bounds;
  if (t < a || t > b || !std::isfinite(t)) return 0.0;
  const bool has_a = std::isfinite(a), has_b = std::isfinite(b);
  const double h = bandwidth;
  const auto kernel = [h, t](double c) {
    const double u = (t - c) / h;
    return std::exp(-u * u / 2.0);
  };
  const std::size_t n = std::min(centers.size(), weights.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = centers[i];
    double k = kernel(c);
    if (has_a) k += kernel(2.0 * a - c);
    if (has_b) k += kernel(2.0 * b - c);
    sum += weights[i] * k;
  }
  // The constant factor of the Gaussian is left out of the kernel above and applied once here.
  double f = sum / (h * kSqrt2Pi * mass);
  // Turns a density over ln x into one over x, since d(ln x)/dx = 1/x. x is positive here, as
  // other values have already returned.
  if (log) f /= x;
  return f;
}

double KernelDensity::cdf(double x) const {
  double t = log ? (x <= 0.0 ? -kInf : std::log(x)) : x;
  const auto [a, b] = bounds;
  // Clamping to the bounds makes the ratio below 0 at the lower end and 1 at the upper. NaN fails
  // both tests and stays NaN.
  if (t < a) t = a;
  if (t > b) t = b;
  const double f = (raw_cdf(t) - raw_cdf(a)) / mass;
  // Rounding can push the ratio slightly past either end.
  if (f < 0.0) return 0.0;
  if (f > 1.0) return 1.0;
  return f;
}

// Bisects the increasing distribution function, as it has no closed inverse.
double KernelDensity::quantile(double p) const {
  if (centers.empty()) return std::numeric_limits<double>::quiet_NaN();
  const auto [a, b] = bounds;
  const double h = bandwidth;
  // Twelve kernel widths past the outermost centres the remaining tail is negligible, so the
  // bracket stays finite even where a bound is infinite.
  double lo = std::fmax(centers.front() - 12.0 * h, a);
  double hi = std::fmin(centers.back() + 12.0 * h, b);
  const double base = raw_cdf(a);
  double mid = (lo + hi) * 0.5;
  bool stopped = false;
  for (int step = 0; step < 200; ++step) {
    // Each step sums the whole density: a stopped call discards the value.
    if (util::interrupt_requested()) break;
    mid = (lo + hi) * 0.5;
    // The midpoint has rounded onto an end, so no double lies between lo and hi and further
    // halving would change nothing.
    if (mid <= lo || mid >= hi) {
      stopped = true;
      break;
    }
    const double f = (raw_cdf(mid) - base) / mass;
    // Equality moves hi down, so the search closes in on the lowest point whose probability
    // reaches p.
    if (p > f) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // When the loop ends any other way, mid may be older than the last move of lo or hi.
  if (!stopped) mid = (lo + hi) * 0.5;
  return log ? std::exp(mid) : mid;
}

// exp turns −inf into 0 and leaves +inf, so an unbounded log density spans 0 to infinity.
std::pair<double, double> KernelDensity::support() const {
  if (log) return {std::exp(bounds.first), std::exp(bounds.second)};
  return bounds;
}

// Draws a centre by weight, then one of its images, then normal noise around that, and keeps the
// result if it lies within the bounds. The kept draws follow the sum of kernels that pdf
// evaluates.
TransformResult<std::vector<double>> KernelDensity::sample(std::size_t n, std::uint64_t seed) const {
  std::vector<double> out;
  if (n == 0) return out;
  const std::size_t m = std::min(centers.size(), weights.size());
  if (m == 0) return std::unexpected(invalid("the density has no centers"));
  random::ChaCha12 rng(seed);
  std::vector<double> cumulative(m);
  double total = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    total += weights[i];
    cumulative[i] = total;
  }
  const auto [a, b] = bounds;
  const bool has_a = std::isfinite(a), has_b = std::isfinite(b);
  const double h = bandwidth;
  // The reservation stops at 2^20 values, so a huge n does not claim all its memory before the
  // first draw.
  out.reserve(std::min<std::size_t>(n, std::size_t{1} << 20));
  // A fitted density accepts a fair share of its draws; the cap only stops
  // a bandwidth so wide against the bounds that almost every draw misses.
  const std::size_t cap = n > (std::numeric_limits<std::size_t>::max() - 1000000) / 1000
                              ? std::numeric_limits<std::size_t>::max()
                              : 1000 * n + 1000000;
  util::InterruptPoll poll;
  for (std::size_t attempt = 0; out.size() < n; ++attempt) {
    if (poll()) return std::unexpected(invalid("interrupted"));
    // Rejected draws count as well: n = 10 allows 1,010,000 attempts.
    if (attempt >= cap)
      return std::unexpected(
          invalid("too many draws fell outside the bounds; is the bandwidth far wider than them?"));
    // Scaling by the summed weights means that they need not add up to exactly 1.
    const double u = rng.uniform(0.0, total);
    // With running sums 0.2, 0.7 and 1.0, u = 0.6 picks index 1. A centre of weight 0 repeats the
    // sum before it and is passed over; the minimum covers a u that reaches total.
    const std::size_t index = std::min<std::size_t>(
        static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u) -
                                 cumulative.begin()),
        m - 1);
    const double x0 = centers[index];
    std::array<double, 3> images{x0, 0.0, 0.0};
    std::size_t count = 1;
    if (has_a) images[count++] = 2.0 * a - x0;
    if (has_b) images[count++] = 2.0 * b - x0;
    // Each image is equally likely, matching the equal weight that pdf gives a kernel and its
    // mirrors.
    const double image = images[rng.index(count)];
    const double candidate = image + h * rng.normal();
    // The bounds are in kernel space, so the test comes before exp.
    if (a <= candidate && candidate <= b) out.push_back(log ? std::exp(candidate) : candidate);
  }
  return out;
}

// ---- JSON --------------------------------------------------------------------

void write_json(json::Writer& w, const KernelDensity& d) {
  w.begin_object()
      .field("centers", d.centers)
      .field("weights", d.weights)
      .field("bandwidth", d.bandwidth)
      .field("log", d.log)
      .key("bounds");
  // JSON numbers cannot hold an infinity, which is how an absent bound is stored.
  nonfinite::serialize(nonfinite::Pair{d.bounds.first, d.bounds.second}, w);
  w.field("mass", d.mass).end_object();
}

// Everything is read into a local density and moved to d after the last check, so a failure leaves
// d unchanged.
json::Expected<void> read_json(const json::Value& v, KernelDensity& d) {
  KernelDensity r;
  nonfinite::Pair bounds{0.0, 0.0};
  const auto number = [](double& out) {
    return [&out](const json::Value& x) -> json::Expected<void> {
      if (!x.is_number()) return std::unexpected(json::invalid_type(x, "f64"));
      out = x.as_double();
      return {};
    };
  };
  using Absent = json::RecordReader::Absent;
  auto read = json::record(v, "KernelDensity")
                  .required("centers", r.centers)
                  .required("weights", r.weights)
                  .field("bandwidth", Absent::Required, number(r.bandwidth))
                  .required("log", r.log)
                  .required("bounds", nonfinite::field(bounds))
                  .field("mass", Absent::Required, number(r.mass))
                  .read();
  if (!read) return read;
  r.bounds = bounds;
  // What fit guarantees and the queries rely on.
  if (r.centers.empty()) return std::unexpected(json::custom("the density has no centers", v));
  if (r.centers.size() != r.weights.size())
    return std::unexpected(json::custom("centers and weights differ in length", v));
  // quantile takes the first and last centre as the extremes for its bracket. Equal neighbours are
  // allowed.
  for (std::size_t i = 0; i < r.centers.size(); ++i)
    if (!std::isfinite(r.centers[i]) || (i > 0 && r.centers[i] < r.centers[i - 1]))
      return std::unexpected(json::custom("the centers must be finite and ascending", v));
  // Fit normalises the weights; any other sum scales the density away from 1.
  double total = 0.0;
  for (double w : r.weights) {
    if (!std::isfinite(w) || w < 0.0)
      return std::unexpected(json::custom("the weights must be finite, ≥ 0 and sum to 1", v));
    total += w;
  }
  // The tolerance grows with the count to allow for summed rounding: 1000 weights may miss 1 by
  // 1e-6.
  if (!(std::abs(total - 1.0) <= 1e-9 * static_cast<double>(r.weights.size())))
    return std::unexpected(json::custom("the weights must be finite, ≥ 0 and sum to 1", v));
  if (!std::isfinite(r.bandwidth) || !(r.bandwidth > 0.0))
    return std::unexpected(json::custom("the bandwidth must be positive", v));
  if (std::isnan(bounds.first) || std::isnan(bounds.second) || !(bounds.first < bounds.second))
    return std::unexpected(json::custom("lower must be below upper", v));
  // pdf, cdf and quantile divide by the mass.
  if (!std::isfinite(r.mass) || !(r.mass > 0.0))
    return std::unexpected(json::custom("the mass must be positive", v));
  d = std::move(r);
  return {};
}

namespace {
// The order must follow Rule, because read_json tells the kinds apart by their index here.
constexpr std::string_view kBandwidthNames[] = {"Silverman", "Scott", "Given"};
}  // namespace

void write_json(json::Writer& w, const Bandwidth& b) {
  switch (b.rule) {
    case Bandwidth::Rule::Silverman: w.string("Silverman"); break;
    case Bandwidth::Rule::Scott: w.string("Scott"); break;
    case Bandwidth::Rule::Given: w.begin_object().field("Given", b.width).end_object(); break;
  }
}

json::Expected<void> read_json(const json::Value& v, Bandwidth& b) {
  auto tagged = json::read_tagged(v, kBandwidthNames);
  if (!tagged) return std::unexpected(std::move(tagged).error());
  const json::Value* payload = tagged->payload;
  // The first two names carry no value; a null payload is accepted as none.
  if (tagged->index < 2) {
    if (payload && !payload->is_null())
      return std::unexpected(json::invalid_type(*payload, "unit variant"));
    b = tagged->index == 0 ? Bandwidth::silverman() : Bandwidth::scott();
    return {};
  }
  if (!payload) return std::unexpected(json::invalid_type("unit variant", v, "newtype variant"));
  double width = 0.0;
  if (auto r = json::read(*payload, width); !r) return r;
  const Bandwidth read = Bandwidth::given(width);
  // A width that is zero, negative or not finite is refused here, before b is changed.
  if (!read.valid()) return std::unexpected(json::custom(Bandwidth::kRule, v));
  b = read;
  return {};
}

}  // namespace gralven::transforms
