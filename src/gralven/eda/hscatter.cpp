/*
 * Collects the head and tail values of sample pairs whose separation lies within a tolerance of a
 * lag, optionally inside a cone about a direction, and correlates them. After the inputs are
 * checked, samples are sorted by x so that each tail scans only a window of candidate heads. Fixed
 * chunks of sorted tails run in parallel, each filling its own list. The lists are then joined in
 * chunk order, so the pairs and the sums over them do not depend on scheduling.
 */
#include "gralven/eda/hscatter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::eda {

namespace {

constexpr double kDegree = 0.017453292519943295;
// Sorted rows per task: enough work to pay for a task, fixed so the output
// order never depends on the pool.
constexpr std::size_t kChunk = 256;

// IEEE total order as an integer key.
std::int64_t total_key(double d) {
  // Negative doubles grow in magnitude as their bits grow, so their low 63 bits are flipped to
  // reverse them: -2.0 sorts below -1.0, and -0.0 becomes -1, just below +0.0 at 0.
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// NaN passes because it marks a missing value, which the pair loop skips.
EdaResult<void> check_finite_or_nan(Values v) {
  for (double x : v)
    if (std::isinf(x)) return std::unexpected(EdaError::invalid("values must be finite or NaN"));
  return {};
}

EdaResult<void> check_count(std::size_t expected, std::size_t got) {
  if (expected == got) return {};
  return std::unexpected(EdaError::invalid("expected " + std::to_string(expected) +
                                           " values, got " + std::to_string(got)));
}

// Pearson correlation, means and sums in pair order; 0/0 gives NaN.
double pearson(const std::vector<double>& h, const std::vector<double>& t) {
  const std::size_t n = h.size();
  if (n < 2) return std::numeric_limits<double>::quiet_NaN();
  double sh = 0, st = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sh += h[i];
    st += t[i];
  }
  const double mh = sh / static_cast<double>(n), mt = st / static_cast<double>(n);
  double sht = 0, shh = 0, stt = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dh = h[i] - mh, dt = t[i] - mt;
    sht += dh * dt;
    shh += dh * dh;
    stt += dt * dt;
  }
  return sht / std::sqrt(shh * stt);
}

}  // namespace

// Heads come from `values`, tails from `other` when given. Pairs are ordered: without a direction,
// two samples with all values present appear twice, once from each end.
EdaResult<HScatter> h_scatter(std::span<const std::array<double, 3>> coords, Values values,
                              OptValues other, double lag, double tolerance,
                              std::optional<HScatterDirection> direction) {
  const std::size_t n = coords.size();
  if (auto c = check_count(n, values.size()); !c) return std::unexpected(c.error());
  if (auto c = check_finite_or_nan(values); !c) return std::unexpected(c.error());
  const Values tails = other ? *other : values;
  if (auto c = check_count(values.size(), tails.size()); !c) return std::unexpected(c.error());
  if (auto c = check_finite_or_nan(tails); !c) return std::unexpected(c.error());
  // The negated comparisons also reject NaN.
  if (!(lag > 0) || !(tolerance >= 0))
    return std::unexpected(EdaError::invalid("lag must be positive and tolerance >= 0"));

  std::array<double, 3> u{};
  double k = 0;
  if (direction) {
    // cos is even and NaN compares false: a negative or NaN angle would still
    // select pairs, and non-finite angles would take every pair.
    if (!(direction->tolerance >= 0 && direction->tolerance <= 180))
      return std::unexpected(EdaError::invalid("angle_tolerance must be between 0 and 180 degrees"));
    if (!std::isfinite(direction->azimuth) || !std::isfinite(direction->dip))
      return std::unexpected(EdaError::invalid("azimuth and dip must be finite"));
    const double az = direction->azimuth * kDegree, dip = direction->dip * kDegree;
    // Unit vector with azimuth clockwise from +y and dip positive downwards: azimuth 90, dip 0
    // points along +x, and dip 90 points along -z.
    u = {std::sin(az) * std::cos(dip), std::cos(az) * std::cos(dip), -std::sin(dip)};
    // The angle test compares cosines, so no arccosine is needed per pair: a tolerance of 60
    // degrees keeps cosines of at least 0.5.
    k = std::cos(direction->tolerance * kDegree);
  }

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability keeps samples of equal x in row order, which fixes the order of the output.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_key(coords[a][0]) < total_key(coords[b][0]);
  });
  std::vector<double> xs(n);
  for (std::size_t i = 0; i < n; ++i) xs[i] = coords[order[i]][0];
  // A pair's x difference cannot exceed its separation, so this half-width bounds the search: lag
  // 10 and tolerance 2 scan x from 88 to 112 for a tail at 100.
  const double reach = lag + tolerance;

  // The window compares in total order with -0 taken as +0: monotone over the
  // sorted xs, numerically exact for finite x, and well defined for NaN.
  auto key = [](double d) { return total_key(d == 0 ? 0.0 : d); };
  auto below = [&](double a, double b) { return key(a) < key(b); };
  // Rounded up: 600 samples make 3 chunks, the last holding 88.
  const std::size_t chunks = n / kChunk + (n % kChunk != 0 ? 1 : 0);
  std::vector<std::vector<std::pair<double, double>>> found(chunks);
  parallel::for_each(chunks, [&](std::size_t c) {
    std::vector<std::pair<double, double>>& out = found[c];
    const std::size_t end = std::min(n, (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) {
      // A window can hold every sample: poll per tail.
      if (util::interrupt_requested()) return;
      const std::size_t t = order[i];
      const double tail = tails[t];
      if (std::isnan(tail)) continue;
      const auto& pt = coords[t];
      const auto lo = std::lower_bound(xs.begin(), xs.end(), pt[0] - reach, below);
      const auto hi = std::upper_bound(lo, xs.end(), pt[0] + reach, below);
      const auto first = static_cast<std::size_t>(lo - xs.begin());
      const auto last = static_cast<std::size_t>(hi - xs.begin());
      for (std::size_t j = first; j < last; ++j) {
        if (j == i) continue;
        const std::size_t h = order[j];
        const auto& ph = coords[h];
        const double dx = ph[0] - pt[0], dy = ph[1] - pt[1], dz = ph[2] - pt[2];
        const double s2 = dx * dx + dy * dy + dz * dz;
        // Co-located samples never pair, even when the tolerance reaches down to zero separation,
        // and the division by s below needs s above 0.
        if (s2 == 0) continue;
        const double s = std::sqrt(s2);
        // Written as "keep when within", so a NaN separation never counts.
        if (!(std::abs(s - lag) <= tolerance)) continue;
        // The cone is one-sided, measured from tail to head: swapping the ends flips the cosine's
        // sign.
        if (direction && !((dx * u[0] + dy * u[1] + dz * u[2]) / s >= k)) continue;
        const double head = values[h];
        if (std::isnan(head)) continue;
        out.emplace_back(head, tail);
      }
    }
  });

  if (util::interrupt_requested()) return std::unexpected(EdaError::invalid("interrupted"));
  HScatter result;
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  result.heads.reserve(total);
  result.tails.reserve(total);
  for (auto& f : found) {
    for (const auto& [h, t] : f) {
      result.heads.push_back(h);
      result.tails.push_back(t);
    }
    // Swapping with an empty vector frees each list once copied, which limits the memory held
    // twice.
    std::vector<std::pair<double, double>>().swap(f);
  }
  result.r = pearson(result.heads, result.tails);
  return result;
}

}  // namespace gralven::eda
