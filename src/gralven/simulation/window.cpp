/*
 * Averages a value per row over a box centred on that row, in one of two ways. Regular and masked
 * block models keep their geometry and a half-width in whole cells, and each call of mean builds a
 * summed-area table that answers a box from eight corners. Sub-blocked models and point sets have
 * their neighbours searched once, when the window is made, and mean walks the stored lists. A
 * window holds no values, so it serves many columns, each with one value per row in the row order
 * used at construction.
 */
#include "gralven/simulation/window.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <variant>

#include "gralven/core/block_model.h"
#include "gralven/util/parallel.h"

namespace gralven::simulation {
namespace {

using Key = std::array<std::int64_t, 3>;

// Equal keys must hash equal; a collision only costs time, since the map still compares whole
// keys.
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::int64_t v : k) {
      h ^= static_cast<std::uint64_t>(v);
      h *= 0x100000001b3ULL;
      // Multiplication carries bits upwards only, so the high bits are folded back into the low
      // ones.
      h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
  }
};

// Written as !isfinite || s < 0, so NaN and infinity are refused too; zero passes and gives a box
// without extent.
SimResult<void> check_size(const Window::Size& size) {
  for (double s : size)
    if (!std::isfinite(s) || s < 0.0)
      return std::unexpected(
          SimError::invalid_parameters("window sizes must be finite and non-negative"));
  return {};
}

// floor(x), NaN as 0, saturated to the 64-bit range.
std::int64_t cell_key(double x) {
  if (std::isnan(x)) return 0;
  const double f = std::floor(x);
  // The bounds are tested before the cast, because converting a double outside the 64-bit range is
  // undefined.
  if (f <= -0x1.0p63) return std::numeric_limits<std::int64_t>::min();
  if (f >= 0x1.0p63) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(f);
}

std::uint64_t saturating_unsigned(double x) {
  // The negated test sends NaN to 0 along with zero and negative numbers.
  if (!(x > 0.0)) return 0;
  if (x >= 0x1.0p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

// Finds the members of every row's box through a hash grid. Sizes must have passed check_size, and
// weights needs one entry per coordinate.
Window Window::lists(std::vector<core::Point3> coordinates, std::vector<double> weights,
                     const Size& size) {
  const std::size_t rows = coordinates.size();
  Size cell;
  // A zero size would divide by zero in key_of; any positive width works there, as the reach of 0
  // then admits only equal coordinates.
  for (int a = 0; a < 3; ++a) cell[a] = size[a] > 0.0 ? size[a] : 1.0;
  auto key_of = [&](const core::Point3& p) {
    return Key{cell_key(p[0] / cell[0]), cell_key(p[1] / cell[1]), cell_key(p[2] / cell[2])};
  };
  std::unordered_map<Key, std::vector<std::size_t>, KeyHash> grid;
  for (std::size_t r = 0; r < rows; ++r) grid[key_of(coordinates[r])].push_back(r);

  std::vector<std::vector<std::size_t>> found(rows);
  Size reach;
  // Half the box, widened slightly so that a centre on the face survives rounding: size 10 reaches
  // 5.000000005.
  for (int a = 0; a < 3; ++a) reach[a] = size[a] * 0.5 * 1.000000001;
  // Each task writes only found[r] and reads the finished grid through find, which inserts
  // nothing, so no lock is needed.
  parallel::for_each(
      rows,
      [&](std::size_t r) {
        const core::Point3& p = coordinates[r];
        const Key k = key_of(p);
        std::vector<std::size_t>& out = found[r];
        // A cell is as wide as the box and the reach about half of that, so members lie at most
        // one cell away along each axis.
        for (std::int64_t dz = -1; dz <= 1; ++dz)
          for (std::int64_t dy = -1; dy <= 1; ++dy)
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
              // Wrapping offsets at the ends of the key range only revisit cells.
              const Key at{static_cast<std::int64_t>(static_cast<std::uint64_t>(k[0]) + dx),
                           static_cast<std::int64_t>(static_cast<std::uint64_t>(k[1]) + dy),
                           static_cast<std::int64_t>(static_cast<std::uint64_t>(k[2]) + dz)};
              auto it = grid.find(at);
              if (it == grid.end()) continue;
              for (std::size_t q : it->second) {
                const core::Point3& o = coordinates[q];
                // Comparisons with NaN are false, so a row with a NaN coordinate has no members,
                // not even itself, and its mean is NaN.
                if (std::abs(p[0] - o[0]) <= reach[0] && std::abs(p[1] - o[1]) <= reach[1] &&
                    std::abs(p[2] - o[2]) <= reach[2])
                  out.push_back(q);
              }
            }
        // Ascending order makes mean add the members in row order, whatever order the cells were
        // visited in.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
      },
      256);

  // Flattens the lists: the members of row r are members[offsets[r]] up to, not including,
  // members[offsets[r + 1]]. Lists {0, 1}, {0, 1}, {2} give offsets 0, 2, 4, 5.
  Lists l;
  l.offsets.reserve(rows + 1);
  l.offsets.push_back(0);
  for (const auto& f : found) {
    l.members.insert(l.members.end(), f.begin(), f.end());
    l.offsets.push_back(l.members.size());
  }
  l.weights = std::move(weights);
  Window w;
  w.lists_ = std::move(l);
  return w;
}

SimResult<Window> Window::model(const core::BlockModel& blocks, const Size& size) {
  GRALVEN_TRY(check_size(size));
  const core::Geometry& g = blocks.geometry();
  if (const auto* sub = std::get_if<core::Subblocked>(&blocks.layout())) {
    (void)sub;
    // Box sides follow the model axes, so each centroid is taken relative to the origin and
    // projected on the frame's columns before the search.
    const Eigen::Matrix3d frame = g.frame();
    std::vector<core::Point3> centroids = blocks.centroids();
    for (core::Point3& c : centroids) {
      const Eigen::Vector3d d(c[0] - g.origin[0], c[1] - g.origin[1], c[2] - g.origin[2]);
      c = {frame.col(0).dot(d), frame.col(1).dot(d), frame.col(2).dot(d)};
    }
    return lists(std::move(centroids), blocks.volumes(), size);
  }
  Grid grid;
  grid.geometry = g;
  if (const auto* masked = std::get_if<core::Masked>(&blocks.layout())) grid.cells = masked->index;
  // Counts the whole cells whose centres fit on either side. With cells of 10, size 30 gives 1.5
  // and so 1, three cells across; size 20 also gives 1, and 19 gives 0. The 1e-9 keeps a ratio
  // rounded just below a whole number from losing a cell.
  for (int a = 0; a < 3; ++a)
    grid.half[a] = saturating_unsigned(std::floor(size[a] / (2.0 * g.size[a]) + 1e-9));
  Window w;
  w.grid_ = std::move(grid);
  return w;
}

SimResult<Window> Window::points(std::span<const core::Point3> points, const Size& size) {
  GRALVEN_TRY(check_size(size));
  return lists(std::vector<core::Point3>(points.begin(), points.end()),
               std::vector<double>(points.size(), 1.0), size);
}

SimResult<std::vector<double>> Window::mean(std::span<const double> values) const {
  auto count_error = [] {
    return std::unexpected(SimError::invalid_parameters("one value per row needed"));
  };
  if (lists_) {
    const Lists& l = *lists_;
    if (values.size() != l.weights.size()) return count_error();
    std::vector<double> out(values.size());
    for (std::size_t r = 0; r < values.size(); ++r) {
      double sum = 0.0, total = 0.0;
      for (std::size_t m = l.offsets[r]; m < l.offsets[r + 1]; ++m) {
        const std::size_t q = l.members[m];
        // A NaN drops out of the weight total as well: values 2, NaN, 4 with weights 1, 1, 3 give
        // 14 / 4 = 3.5. A row that is NaN itself still gets the mean of its neighbours.
        if (std::isnan(values[q])) continue;
        sum += values[q] * l.weights[q];
        total += l.weights[q];
      }
      out[r] = total > 0.0 ? sum / total : std::numeric_limits<double>::quiet_NaN();
    }
    return out;
  }
  const Grid& grid = *grid_;
  const core::Geometry& g = grid.geometry;
  const std::size_t rows = grid.cells ? grid.cells->size() : g.cells();
  if (values.size() != rows) return count_error();
  const std::uint64_t nx = g.count[0], ny = g.count[1], nz = g.count[2];
  const std::uint64_t sx = nx + 1, sy = ny + 1;
  struct Entry {
    double sum = 0.0;
    double count = 0.0;
  };
  // One extra layer of zeros at index 0 of each axis lets boxes touching the lower faces be read
  // without a special case.
  std::vector<Entry> table(sx * sy * (nz + 1));
  auto at = [&](std::uint64_t u, std::uint64_t v, std::uint64_t w) -> Entry& {
    return table[(w * sy + v) * sx + u];
  };
  auto cell_of = [&](std::size_t r) { return grid.cells ? (*grid.cells)[r] : r; };
  for (std::size_t r = 0; r < rows; ++r) {
    if (std::isnan(values[r])) continue;
    const core::Ijk ijk = g.ijk(cell_of(r));
    // Cells that are masked out or NaN stay at sum 0 and count 0. Cells of this grid share one
    // size, so a count serves as the weight.
    at(ijk[0] + 1, ijk[1] + 1, ijk[2] + 1) = {values[r], 1.0};
  }
  // Turns entries into running totals, so that at(u, v, w) covers all cells below u, v and w. A
  // row must be summed along x before the finished row v - 1 is added, and a layer along x and y
  // before layer w - 1; otherwise cells would be missed or counted twice.
  for (std::uint64_t w = 1; w <= nz; ++w) {
    for (std::uint64_t v = 1; v <= ny; ++v) {
      for (std::uint64_t u = 1; u <= nx; ++u) {
        at(u, v, w).sum += at(u - 1, v, w).sum;
        at(u, v, w).count += at(u - 1, v, w).count;
      }
      for (std::uint64_t u = 1; u <= nx; ++u) {
        at(u, v, w).sum += at(u, v - 1, w).sum;
        at(u, v, w).count += at(u, v - 1, w).count;
      }
    }
    for (std::uint64_t v = 1; v <= ny; ++v)
      for (std::uint64_t u = 1; u <= nx; ++u) {
        at(u, v, w).sum += at(u, v, w - 1).sum;
        at(u, v, w).count += at(u, v, w - 1).count;
      }
  }
  // Half-open cell range of the box, clipped to the grid: i = 3, half = 1, n = 10 gives [2, 5).
  // Both tests come before the arithmetic because the unsigned values would wrap, and half can be
  // as large as the 64-bit maximum.
  auto low = [](std::uint64_t i, std::uint64_t half) { return i > half ? i - half : 0; };
  auto high = [](std::uint64_t i, std::uint64_t half, std::uint64_t n) {
    return half >= n ? n : std::min(n, i + half + 1);
  };
  std::vector<double> out(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const core::Ijk ijk = g.ijk(cell_of(r));
    const std::uint64_t a0 = low(ijk[0], grid.half[0]), a1 = high(ijk[0], grid.half[0], nx);
    const std::uint64_t b0 = low(ijk[1], grid.half[1]), b1 = high(ijk[1], grid.half[1], ny);
    const std::uint64_t c0 = low(ijk[2], grid.half[2]), c1 = high(ijk[2], grid.half[2], nz);
    // Inclusion and exclusion over the eight corners: corners with an odd number of upper bounds
    // are added, the others subtracted, which leaves just the cells inside the box.
    auto box = [&](double Entry::*f) {
      double t = -(at(a0, b0, c0).*f);
      t = at(a1, b0, c0).*f + t;
      t = at(a0, b1, c0).*f + t;
      t = t - at(a1, b1, c0).*f;
      t = at(a0, b0, c1).*f + t;
      t = t - at(a1, b0, c1).*f;
      t = t - at(a0, b1, c1).*f;
      t = at(a1, b1, c1).*f + t;
      return t;
    };
    const double sum = box(&Entry::sum);
    // Counts are whole numbers, so the corners cancel exactly and a box without values gives 0,
    // hence NaN below.
    const double count = box(&Entry::count);
    out[r] = count > 0.0 ? sum / count : std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

}  // namespace gralven::simulation
