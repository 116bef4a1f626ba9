/*
 * Estimates how much of each block lies in a solid, choosing the cheapest test that settles it. A
 * block whose bounding box misses the solid's stays at 0, one the surface cannot cut is decided by
 * its centre, and the rest are sampled on a regular grid of points. Each row writes only its own
 * output slot.
 */
#include "gralven/blocks/classify_blocks.h"

#include <algorithm>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::blocks {

std::vector<double> block_proportions(const SolidTester& tester, const core::BlockModel& model,
                                      const std::array<std::uint64_t, 3>& counts) {
  const std::uint64_t cx = std::max<std::uint64_t>(counts[0], 1);
  const std::uint64_t cy = std::max<std::uint64_t>(counts[1], 1);
  const std::uint64_t cz = std::max<std::uint64_t>(counts[2], 1);
  const std::uint64_t n = cx * cy * cz;
  std::vector<double> out(model.rows(), 0.0);
  parallel::for_each(
      out.size(),
      [&](std::size_t row) {
        // An interrupted run still returns normally, with skipped rows left at 0, so the caller
        // has to check the interrupt flag before using the values.
        if (util::interrupt_requested()) return;
        const core::Corners c =
            core::corners_of(model.geometry(), model.cell_of(row), model.extent_of(row));
        const Aabb box = *Aabb::of_points(c);
        if (!box.intersects(tester.bounds())) return;
        // The extent is a parallelepiped: corner 0 plus its three edges.
        const Point3 o = c[0];
        Point3 ex, ey, ez;
        for (int k = 0; k < 3; ++k) {
          ex[k] = c[1][k] - o[k];
          ey[k] = c[2][k] - o[k];
          ez[k] = c[4][k] - o[k];
        }
        auto at = [&](double fx, double fy, double fz) {
          return Point3{o[0] + fx * ex[0] + fy * ey[0] + fz * ez[0],
                        o[1] + fx * ex[1] + fy * ey[1] + fz * ez[1],
                        o[2] + fx * ex[2] + fy * ey[2] + fz * ez[2]};
        };
        if (!tester.surface_may_cut(box)) {
          out[row] = tester.contains(at(0.5, 0.5, 0.5)) ? 1.0 : 0.0;
          return;
        }
        std::uint64_t inside = 0;
        for (std::uint64_t t = 0; t < n; ++t) {
          // Unpacks t with x running fastest: for counts 2, 3, 1, t = 5 gives px 1, py 2, pz 0.
          // Adding one half centres each point in its subcell, so two points along an axis sit at
          // 0.25 and 0.75.
          const std::uint64_t px = t % cx, py = (t / cx) % cy, pz = t / (cx * cy);
          inside += tester.contains(at((static_cast<double>(px) + 0.5) / static_cast<double>(cx),
                                       (static_cast<double>(py) + 0.5) / static_cast<double>(cy),
                                       (static_cast<double>(pz) + 0.5) / static_cast<double>(cz)));
        }
        out[row] = static_cast<double>(inside) / static_cast<double>(n);
      },
      64);
  return out;
}

}  // namespace gralven::blocks
