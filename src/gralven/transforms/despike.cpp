/*
 * Replaces equal values by slightly different ones, in an order taken from the samples'
 * surroundings. despike first ranks each variable with sorted and groups and averages the ranks
 * per sample. It then builds for each tied sample a key of neighbourhood mean ranks, one per
 * radius, closed by a random number. Finally it sorts the members of each tie by key and spreads
 * them towards the next value. The keys are built once and shared by the variables, so they must
 * be complete before the first tie is spread. default_radii is a separate helper that derives
 * radii from the sample spacing.
 */
#include "gralven/transforms/despike.h"
#include "gralven/util/kdtree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <nanoflann.hpp>
#include <numeric>
#include <optional>
#include <string>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::transforms {

namespace {

// The total order of doubles as a signed integer key.
std::int64_t total_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // For a negative number the arithmetic shift gives all ones and the logical shift clears the top
  // bit, so the XOR flips everything but the sign and larger magnitudes sort lower. Positive
  // numbers are unchanged. Thus -0.0 maps to -1 and 0.0 to 0, which makes them neighbours.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Unlike <, this stays a valid sort order when a NaN occurs, as a neighbourhood mean may be.
bool total_less(double a, double b) { return total_key(a) < total_key(b); }

using Cloud = util::kdtree::Cloud<>;
using Tree = util::kdtree::Tree<>;
using util::kdtree::WithinCollector;

// Builds the index over finite coordinates, or says why it cannot be built.
std::expected<std::unique_ptr<Tree>, std::string> finite_tree(const Cloud& cloud) {
  if (cloud.pts.size() <= std::numeric_limits<std::uint32_t>::max())
    for (const Point3& p : cloud.pts)
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        return std::unexpected("coordinates must be finite");
  return util::kdtree::build_tree(cloud);
}

}  // namespace

std::vector<std::size_t> sorted(std::span<const double> values) {
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_less(values[a], values[b]);
  });
  return order;
}

std::vector<std::pair<std::size_t, std::size_t>> groups(std::span<const std::size_t> order,
                                                        std::span<const double> values) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t start = 0; start < order.size();) {
    const double v = values[order[start]];
    // Equal values are contiguous in the total order, so the run ends at the
    // first entry that differs.
    const auto end = std::partition_point(order.begin() + static_cast<std::ptrdiff_t>(start),
                                          order.end(),
                                          [&](std::size_t i) { return values[i] == v; });
    const auto stop = static_cast<std::size_t>(end - order.begin());
    out.emplace_back(start, stop);
    start = stop;
  }
  return out;
}

std::vector<double> default_radii(std::span<const Point3> locations) {
  const Cloud cloud{locations};
  auto tree = finite_tree(cloud);
  if (!tree || locations.empty()) return {};
  const std::size_t k = std::min<std::size_t>(locations.size(), 8);
  std::vector<double> nearest(locations.size(), -1.0);  // -1: no positive distance
  parallel::for_each(
      locations.size(),
      [&](std::size_t i) {
        if (util::interrupt_requested()) return;
        std::array<std::uint32_t, 8> idx{};
        std::array<double, 8> d2{};
        // The search also returns the location itself and its duplicates at distance 0, hence the
        // search for the first positive one. With 8 or more coincident locations none is found and
        // the entry stays -1.
        const std::size_t found = (*tree)->knnSearch(locations[i].data(), k, idx.data(), d2.data());
        // The result set lists distances in ascending order.
        for (std::size_t j = 0; j < found; ++j)
          if (d2[j] > 0.0) {
            nearest[i] = std::sqrt(d2[j]);
            break;
          }
      },
      64);
  if (util::interrupt_requested()) return {};
  std::vector<double> distances;
  for (double d : nearest)
    if (d >= 0.0) distances.push_back(d);
  if (distances.empty()) return {};
  std::sort(distances.begin(), distances.end(), total_less);
  // For distances 1, 2, 3 and 4 the index is 2, so m = 3 and the radii are 3, 6, 12 and 24.
  const double m = distances[distances.size() / 2];
  return {m, 2.0 * m, 4.0 * m, 8.0 * m};
}

TransformResult<std::vector<std::vector<double>>> despike(
    std::span<const Point3> locations, std::span<const std::vector<double>> variables,
    std::span<const double> radii, std::uint64_t seed) {
  const std::size_t n = locations.size();
  if (n == 0 || variables.empty())
    return std::unexpected(TransformError::insufficient_data("no samples"));
  for (const auto& v : variables)
    if (v.size() != n)
      return std::unexpected(
          TransformError::invalid_parameters("every variable needs one value per sample"));
  // The later steps rely on finite values: groups compares with ==, which NaN fails, and the gaps
  // are differences of values.
  for (const auto& v : variables)
    for (double x : v)
      if (!std::isfinite(x))
        return std::unexpected(TransformError::invalid_parameters("values must be finite"));
  for (double r : radii)
    if (!std::isfinite(r) || r < 0.0)
      return std::unexpected(
          TransformError::invalid_parameters("radii must be finite and non-negative"));

  std::vector<double> rs(radii.begin(), radii.end());
  // Ascending, because the key compares radii in this order: the closest neighbourhood decides
  // first.
  std::sort(rs.begin(), rs.end(), total_less);

  const std::size_t k = variables.size();
  const double nd = static_cast<double>(n), kd = static_cast<double>(k);
  std::vector<std::vector<std::size_t>> orders(k);
  std::vector<double> mean_rank(n, 0.0);
  std::vector<char> tied(n, 0);
  for (std::size_t j = 0; j < k; ++j) {
    orders[j] = sorted(variables[j]);
    for (const auto& [u, end] : groups(orders[j], variables[j])) {
      const std::size_t len = end - u;
      // The run's average 0-based rank, scaled by the sample and variable counts. With 4 samples
      // and one variable, a run at ranks 1 and 2 adds 1.5 / 4 = 0.375 to each member. Summed over
      // the variables this is the sample's mean rank, below 1.
      const double share =
          (((static_cast<double>(u) + static_cast<double>(u + len - 1)) * 0.5) / nd) / kd;
      for (std::size_t t = u; t < end; ++t) {
        mean_rank[orders[j][t]] += share;
        if (len > 1) tied[orders[j][t]] = 1;
      }
    }
  }

  const Cloud cloud{locations};
  auto tree = finite_tree(cloud);
  if (!tree) return std::unexpected(TransformError::invalid_parameters(std::move(tree).error()));

  // Radii found by an interrupted search are partial: stop before using them.
  const auto interrupted = [] {
    return std::unexpected(TransformError::invalid_parameters("interrupted"));
  };
  if (util::interrupt_requested()) return interrupted();
  random::ChaCha12 rng(seed);
  std::vector<double> random_key(n);
  // Drawn in sequence for all samples, tied or not, so a sample's random key depends only on the
  // seed and its index, not on threads or on which samples are tied.
  for (double& key : random_key) key = rng.uniform();

  std::vector<std::vector<double>> keys(n);
  parallel::for_each(
      n,
      [&](std::size_t i) {
        // Untied samples keep an empty key, which is never compared: only members of runs of two
        // or more are sorted by key.
        if (!tied[i] || util::interrupt_requested()) return;
        std::vector<double>& key = keys[i];
        key.reserve(rs.size() + 1);
        std::vector<std::uint32_t> found;
        for (double r : rs) {
          found.clear();
          // The tree works with squared distances. The tiny factor keeps samples lying at the
          // radius itself from being lost to rounding.
          WithinCollector collector{r * r * 1.000000000001, found};
          (*tree)->findNeighbors(collector, locations[i].data(), nanoflann::SearchParams(32, 0.0f, false));
          // Floating-point sums depend on the order of their terms; index order makes the result
          // independent of the tree walk.
          std::sort(found.begin(), found.end());
          double sum = 0.0;
          for (std::uint32_t s : found) sum += mean_rank[s];
          key.push_back(sum / static_cast<double>(found.size()));
        }
        // Last in the key, so it decides only between samples whose neighbourhood means agree at
        // all radii. Without radii it is the whole key.
        key.push_back(random_key[i]);
      },
      16);
  if (util::interrupt_requested()) return interrupted();

  // Compares entry by entry, smallest radius first. The final index comparison leaves no two
  // samples equivalent, so the unstable sort below still gives one definite order.
  const auto key_less = [&](std::size_t a, std::size_t b) {
    const auto& ka = keys[a];
    const auto& kb = keys[b];
    for (std::size_t e = 0; e < ka.size() && e < kb.size(); ++e) {
      if (total_less(ka[e], kb[e])) return true;
      if (total_less(kb[e], ka[e])) return false;
    }
    if (ka.size() != kb.size()) return ka.size() < kb.size();
    return a < b;
  };

  std::vector<std::vector<double>> out;
  out.reserve(k);
  for (std::size_t j = 0; j < k; ++j) {
    const std::vector<double>& values = variables[j];
    std::vector<double> result = values;
    const auto runs = groups(orders[j], values);
    std::vector<std::size_t> members;
    for (std::size_t g = 0; g < runs.size(); ++g) {
      const auto [start, end] = runs[g];
      const std::size_t m = end - start;
      if (m < 2) continue;
      const double v0 = values[orders[j][start]];
      // The gap reaches to the next run, for the last run back to the previous one, and for a lone
      // run it is the value's own magnitude, at least 1.
      const double gap = g + 1 < runs.size() ? values[orders[j][runs[g + 1].first]] - v0
                         : g > 0             ? v0 - values[orders[j][runs[g - 1].first]]
                                             : std::max(std::abs(v0), 1.0);
      members.assign(orders[j].begin() + static_cast<std::ptrdiff_t>(start),
                     orders[j].begin() + static_cast<std::ptrdiff_t>(end));
      std::sort(members.begin(), members.end(), key_less);
      const double md = static_cast<double>(m);
      // The first member keeps v0 and the offsets stay below a ten-thousandth of the gap, so the
      // next value is not reached. For 1, 1, 1, 3 the gap is 2 and the tie becomes 1, about
      // 1.0000667 and about 1.0001333.
      for (std::size_t t = 0; t < m; ++t)
        result[members[t]] = (static_cast<double>(t) * (gap * 1e-4)) / md + v0;
    }
    // Offsets can vanish in rounding: doubles near 1e16 are 2 apart, so adding 1e-4 changes
    // nothing. Sorting a copy and requiring strict increase catches this, and one such variable
    // fails the whole call.
    std::vector<double> check = result;
    std::sort(check.begin(), check.end(), total_less);
    for (std::size_t i = 1; i < check.size(); ++i)
      if (!(check[i - 1] < check[i]))
        return std::unexpected(
            TransformError::invalid_parameters("too many ties to separate in floating point"));
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace gralven::transforms
