/*
 * Supplies the grid groundwork for simulating node by node: numbering, neighbour offsets and
 * visiting order. A Lattice numbers the nodes of a full or masked block model, and shifted() moves
 * from a node by a grid offset. Template::make lists the offsets within a search radius, nearest
 * first, in a form shifted() can apply to a node. multigrid_path orders the nodes from coarse to
 * fine, shuffled within each level by a seeded generator, and records each node's place.
 */
#include "gralven/simulation/lattice.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <variant>

#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::simulation {

// A regular model's nodes are its cells, while a masked one also carries its cell index; other
// layouts have no lattice and give nullopt.
std::optional<Lattice> Lattice::from_model(const core::BlockModel& model) {
  const auto& layout = model.layout();
  if (std::holds_alternative<core::Regular>(layout)) return Lattice(model.geometry());
  if (const auto* masked = std::get_if<core::Masked>(&layout))
    return Lattice(model.geometry(), masked->index);
  return std::nullopt;
}

std::optional<std::size_t> Lattice::shifted(std::size_t node, const GridOffset& offset) const {
  const core::Ijk ijk = geometry_.ijk(cell(node));
  core::Ijk moved{};
  for (int a = 0; a < 3; ++a) {
    // Signed arithmetic lets a step off the low side show as negative: index 2 with offset -3
    // gives -1 and no node, rather than a huge unsigned index.
    const std::int64_t v = static_cast<std::int64_t>(ijk[a]) + offset[a];
    if (v < 0 || static_cast<std::uint64_t>(v) >= geometry_.count[a]) return std::nullopt;
    moved[a] = static_cast<std::uint64_t>(v);
  }
  const std::uint64_t c = geometry_.index(moved);
  if (!cells_) return static_cast<std::size_t>(c);
  // The binary search needs the cells in ascending order, and the position found is the node
  // number. With cells 4, 7, 9, cell 7 is node 1, while cell 8 lands on 9 and gives nullopt.
  const auto it = std::lower_bound(cells_->begin(), cells_->end(), c);
  if (it == cells_->end() || *it != c) return std::nullopt;
  return static_cast<std::size_t>(it - cells_->begin());
}

namespace {

// The most cells the search box of a template may hold, centre included.
constexpr std::uint64_t kBoxCap = std::uint64_t{1} << 24;

// ⌈x⌉ as an unsigned integer: NaN and negatives 0, beyond the range the largest.
std::uint64_t saturating_ceil(double x) {
  const double c = std::ceil(x);
  // Written as a negation so that NaN also ends here.
  if (!(c > 0.0)) return 0;
  // The constant is 2^64; converting a double that large to 64 bits would be undefined.
  if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

// Works in 128 bits because 2w + 1 can pass 64 bits. Testing each side before multiplying keeps
// the product below 2^49. Half widths of 127 give 255^3 = 16581375 cells and fit; 128 gives 257^3
// = 16974593 and does not.
bool box_exceeds(const std::array<std::uint64_t, 3>& h) {
  unsigned __int128 product = 1;
  for (std::uint64_t w : h) {
    const unsigned __int128 side = 2 * static_cast<unsigned __int128>(w) + 1;
    if (side > kBoxCap) return true;
    product *= side;
    if (product > kBoxCap) return true;
  }
  return false;
}

}  // namespace

SimResult<Template> Template::make(const Lattice& lattice, const Eigen::Matrix3d& frame,
                                   double radius) {
  const core::Geometry& g = lattice.geometry();
  const Eigen::Matrix3d axes = g.frame();
  Eigen::Matrix3d m;
  // Column a is the step of one cell along grid axis a, carried into the search frame, where plain
  // length is the search distance.
  for (int a = 0; a < 3; ++a) m.col(a) = frame * (g.size[a] * axes.col(a));
  const Eigen::Vector3d u0 = m.col(0), u1 = m.col(1), u2 = m.col(2);
  const double det = u0.dot(u1.cross(u2));
  if (det == 0.0) return std::unexpected(SimError::invalid_parameters("degenerate search frame"));

  double r = radius;
  // Without a finite radius, the summed lengths of the grid's sides reach every offset within it.
  if (!std::isfinite(r)) {
    r = u0.norm() * static_cast<double>(g.count[0]) + u1.norm() * static_cast<double>(g.count[1]) +
        u2.norm() * static_cast<double>(g.count[2]);
    // The shrinking below needs a radius that can shrink.
    if (std::isinf(r)) r = std::numeric_limits<double>::max();
  }
  // The most cells an offset of length 1 can span along each axis, whatever it does on the others.
  // For unrotated cells of size 10 this is 0.1, so radius 25 gives a half width of 3, and the
  // distance test later drops the third cell.
  const std::array<double, 3> per_unit = {u1.cross(u2).norm() / std::abs(det),
                                          u2.cross(u0).norm() / std::abs(det),
                                          u0.cross(u1).norm() / std::abs(det)};
  const auto widths = [&](double reach) {
    std::array<std::uint64_t, 3> h{0, 0, 0};
    for (int a = 0; a < 3; ++a) {
      if (g.count[a] <= 1) continue;
      // No two nodes are more than count - 1 cells apart on an axis, so a wider box would add only
      // useless offsets.
      h[a] = std::min<std::uint64_t>(g.count[a] - 1, saturating_ceil(reach * per_unit[a]));
    }
    return h;
  };
  std::array<std::uint64_t, 3> h = widths(r);
  // Shrinking the radius along with the box keeps the nearest offsets in every direction, instead
  // of cutting the far ones off on some axes.
  while (box_exceeds(h)) {
    r *= 0.8;
    h = widths(r);
  }

  Template out;
  out.half_widths = h;
  const auto hi = static_cast<std::int64_t>(h[0]), hj = static_cast<std::int64_t>(h[1]),
             hk = static_cast<std::int64_t>(h[2]);
  // Each side is at most 2^24 by now, so the casts to 32 bits below lose nothing.
  for (std::int64_t dk = -hk; dk <= hk; ++dk) {
    for (std::int64_t dj = -hj; dj <= hj; ++dj) {
      for (std::int64_t di = -hi; di <= hi; ++di) {
        // The zero offset is the node itself, not a neighbour.
        if (di == 0 && dj == 0 && dk == 0) continue;
        const Eigen::Vector3d v = static_cast<double>(di) * u0 + static_cast<double>(dj) * u1 +
                                  static_cast<double>(dk) * u2;
        const double d = v.norm();
        if (d <= r)
          out.offsets.push_back({{static_cast<std::int32_t>(di), static_cast<std::int32_t>(dj),
                                  static_cast<std::int32_t>(dk)},
                                 d});
      }
    }
  }
  // Kept distances are never NaN (d <= r fails for NaN), so < is a total order here.
  std::ranges::stable_sort(out.offsets, [](const TemplateOffset& a, const TemplateOffset& b) {
    // Opposite offsets are equally far, so the indices settle ties: (-1, 0, 0) comes before (1, 0,
    // 0).
    return std::tie(a.distance, a.offset[0], a.offset[1], a.offset[2]) <
           std::tie(b.distance, b.offset[0], b.offset[1], b.offset[2]);
  });
  return out;
}

SimResult<MultigridPath> multigrid_path(const Lattice& lattice, std::size_t max_level,
                                        std::uint64_t seed, std::span<const bool> skip) {
  const std::size_t n = lattice.len();
  // Places run up to n - 1, so this limit keeps them all distinct from the kOffPath marker.
  if (n > std::size_t{kOffPath} - 1)
    return std::unexpected(SimError::invalid_parameters(
        "a shared path holds fewer than " + std::to_string(kOffPath) + " nodes, got " +
        std::to_string(n)));
  if (skip.size() != n) return std::unexpected(SimError::invalid_parameters("one skip flag per node"));

  // Only cell (0, 0, 0) is a multiple of 2^64 on every axis and it is alone at
  // any level above 63 as at 63, so higher levels change nothing.
  const unsigned top = static_cast<unsigned>(std::min<std::size_t>(max_level, 63));
  const core::Geometry& g = lattice.geometry();
  std::vector<std::uint8_t> level(n, 0);
  parallel::for_each(
      n,
      [&](std::size_t p) {
        const core::Ijk ijk = g.ijk(lattice.cell(p));
        // The OR has its low l bits clear only if all three indices do, that is, if each is a
        // multiple of 2^l. Cell (8, 4, 0) gives 12 and level 2.
        const std::uint64_t bits = ijk[0] | ijk[1] | ijk[2];
        // Going downwards finds the highest level first; a node that matches none keeps level 0.
        // Tasks write only their own entry, so their order does not matter.
        for (unsigned l = top; l >= 1; --l) {
          if ((bits & ((std::uint64_t{1} << l) - 1)) == 0) {
            level[p] = static_cast<std::uint8_t>(l);
            return;
          }
        }
      },
      4096);

  random::ChaCha12 rng(random::mix(seed));
  MultigridPath out;
  // The decrement inside the test runs l from top to 0 without wrapping the unsigned counter.
  for (unsigned l = top + 1; l-- > 0;) {
    const std::size_t start = out.order.size();
    for (std::size_t p = 0; p < n; ++p)
      if (level[p] == l && !skip[p]) out.order.push_back(static_cast<std::uint32_t>(p));
    // Only the nodes just added are shuffled, so coarser levels keep their earlier places.
    rng.shuffle(out.order.begin() + static_cast<std::ptrdiff_t>(start), out.order.end());
  }
  // The inverse of order; skipped nodes keep kOffPath.
  out.position.assign(n, kOffPath);
  for (std::size_t place = 0; place < out.order.size(); ++place)
    out.position[out.order[place]] = static_cast<std::uint32_t>(place);
  return out;
}

}  // namespace gralven::simulation
