#include "gralven/eda/duplicates.h"

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "gralven/util/interrupt.h"
#include "gralven/util/result.h"

namespace gralven::eda {

namespace {

using Key = std::array<std::int64_t, 3>;

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (std::int64_t v : k) {
      h ^= static_cast<std::uint64_t>(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      h *= 0xbf58476d1ce4e5b9ULL;
    }
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// floor(v) as an int64, clamped to its range; NaN gives 0.
std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  // 2^63 is exact as a double; anything at or beyond it clamps.
  if (f >= 9223372036854775808.0) return kMax;
  if (f < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(f);
}

std::int64_t add_saturated(std::int64_t a, std::int64_t d) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, d, &out)) return d > 0 ? kMax : kMin;
  return out;
}

Key cell_of(const std::array<double, 3>& p, double tolerance) {
  if (tolerance == 0)
    return {std::bit_cast<std::int64_t>(p[0] + 0.0), std::bit_cast<std::int64_t>(p[1] + 0.0),
            std::bit_cast<std::int64_t>(p[2] + 0.0)};
  return {saturate(p[0] / tolerance), saturate(p[1] / tolerance), saturate(p[2] / tolerance)};
}

std::size_t root(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

void join(std::vector<std::size_t>& parent, std::size_t a, std::size_t b) {
  const std::size_t ra = root(parent, a), rb = root(parent, b);
  if (ra == rb) return;
  // The smaller row becomes the root, so every set's root is its first row.
  if (ra < rb) parent[rb] = ra;
  else parent[ra] = rb;
}

}  // namespace

EdaResult<std::vector<Group>> duplicates(std::span<const std::array<double, 3>> points,
                                         double tolerance) {
  if (!(tolerance >= 0)) return std::unexpected(EdaError::invalid("tolerance must be >= 0"));
  const std::size_t n = points.size();
  std::vector<Key> keys(n);
  std::unordered_map<Key, std::vector<std::size_t>, KeyHash> cells;
  cells.reserve(n);
  // Points crowded into one cell make each visit long: poll often.
  util::InterruptPoll poll(64);
  const auto interrupted = [] { return std::unexpected(EdaError::invalid("interrupted")); };
  for (std::size_t i = 0; i < n; ++i) {
    if (poll()) return interrupted();
    keys[i] = cell_of(points[i], tolerance);
    cells[keys[i]].push_back(i);
  }
  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  const double limit = tolerance * tolerance;
  auto visit = [&](std::size_t l, const Key& key) {
    const auto it = cells.find(key);
    if (it == cells.end()) return;
    const auto& p = points[l];
    // Rows in a cell ascend, so the earlier rows are a prefix.
    for (std::size_t b : it->second) {
      if (b >= l) break;
      const auto& q = points[b];
      const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
      if (dx * dx + dy * dy + dz * dz <= limit) join(parent, b, l);
    }
  };
  for (std::size_t l = 0; l < n; ++l) {
    if (poll()) return interrupted();
    if (tolerance == 0) {
      visit(l, keys[l]);
      continue;
    }
    for (std::int64_t di = -1; di <= 1; ++di)
      for (std::int64_t dj = -1; dj <= 1; ++dj)
        for (std::int64_t dk = -1; dk <= 1; ++dk)
          visit(l, {add_saturated(keys[l][0], di), add_saturated(keys[l][1], dj),
                    add_saturated(keys[l][2], dk)});
  }
  std::map<std::size_t, Group> by_root;
  for (std::size_t j = 0; j < n; ++j) {
    if (poll()) return interrupted();
    by_root[root(parent, j)].push_back(j);
  }
  std::vector<Group> out;
  for (auto& [r, rows] : by_root)
    if (rows.size() >= 2) out.push_back(std::move(rows));
  return out;
}

EdaResult<std::vector<double>> merge_duplicates(Values values, std::span<const Group> groups,
                                                Merge method, OptValues weights) {
  GRALVEN_TRY(check(values.size(), values, weights));
  const std::size_t n = values.size();
  std::vector<double> merged(values.begin(), values.end());
  std::vector<bool> dropped(n, false), named(n, false);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Group& g : groups) {
    if (g.empty())
      return std::unexpected(EdaError::invalid("groups must be disjoint, non-empty and within the rows"));
    for (std::size_t r : g) {
      if (r >= n || named[r])
        return std::unexpected(EdaError::invalid("groups must be disjoint, non-empty and within the rows"));
      named[r] = true;
    }
    double value = nan;
    switch (method) {
      case Merge::first:
        value = values[g.front()];
        break;
      case Merge::max:
        for (std::size_t r : g)
          if (!std::isnan(values[r]) && (std::isnan(value) || values[r] > value)) value = values[r];
        break;
      case Merge::mean: {
        double sum = 0, total = 0;
        bool any = false;
        for (std::size_t r : g) {
          if (std::isnan(values[r])) continue;
          const double w = weights ? (*weights)[r] : 1.0;
          sum += w * values[r];
          total += w;
          any = true;
        }
        value = any && total != 0 ? sum / total : nan;
        break;
      }
    }
    merged[g.front()] = value;
    for (std::size_t k = 1; k < g.size(); ++k) dropped[g[k]] = true;
  }
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!dropped[i]) out.push_back(merged[i]);
  return out;
}

}  // namespace gralven::eda
