/*
 * Splits the blocks of a model along domain boundaries, and separately measures the share of each
 * block inside a solid. subblock checks the work against a memory budget, calls pieces for the
 * rows in parallel, then walks the results in row order to build a new model with a label column.
 * pieces labels a grid of sub-cell centres and merges equal neighbours into boxes, while
 * proportions counts sample points. Both use a world box to rule out distant shapes, and one
 * centre test where a solid's surface cannot cut the cell.
 */
#include "gralven/blocks/subblock.h"

#include <arrow/builder.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "gralven/core/polled_loop.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::blocks {

namespace {

// Marks an unclaimed sub-cell, so a real label index must not equal it.
constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

// Bytes one sub-block takes in the result beyond its attribute values: the
// parent cell, the extent, the source row and the label (offset plus text).
constexpr std::uint64_t kPieceBytes = 8 + sizeof(core::Extent) + 8 + sizeof(SubPiece) + 4;

// The axis-aligned world box of the eight corners of `extent` in a cell.
Aabb world_box(const core::Geometry& g, const Eigen::Matrix3d& frame, std::uint64_t cell,
               const core::Extent& e) {
  Aabb box{};
  // The bits of q pick the low or high end per axis: q = 5 takes x high, y low and z high. For a
  // tilted or turned cell the box is larger than the cell, so it can rule a shape out but not in.
  for (int q = 0; q < 8; ++q) {
    const core::Point3 p = g.point(frame, cell,
                                   {(q & 1) ? e[3] : e[0], (q & 2) ? e[4] : e[1], (q & 4) ? e[5] : e[2]});
    for (int k = 0; k < 3; ++k) {
      if (q == 0 || p[k] < box.min[k]) box.min[k] = p[k];
      if (q == 0 || p[k] > box.max[k]) box.max[k] = p[k];
    }
  }
  return box;
}

bool plan_overlap(const Aabb& box, double x0, double y0, double x1, double y1) {
  // Touching edges count as overlap. An inverted box, as from a selector with no countable vertex,
  // overlaps nothing.
  return box.max[0] >= x0 && x1 >= box.min[0] && box.max[1] >= y0 && y1 >= box.min[1];
}

struct SubRect {
  std::size_t x_begin, x_end, y_begin, y_end;
  std::uint32_t label;
};

}  // namespace

// Returns the labelled boxes of one cell, or none when nothing claims it and there is no fill.
// labels runs parallel to domains, and earlier domains win where they overlap.
std::vector<SubPiece> pieces(const core::Geometry& geometry, const Eigen::Matrix3d& frame,
                          std::uint64_t cell, const std::array<std::uint32_t, 3>& sub_grid,
                          std::span<const Domain> domains, std::span<const std::uint32_t> labels,
                          std::optional<std::uint32_t> fill) {
  const std::size_t nx = sub_grid[0], ny = sub_grid[1], nz = sub_grid[2];
  const std::size_t plan = nx * ny, cells = plan * nz;
  const Aabb box = world_box(geometry, frame, cell, core::kWholeCell);
  std::vector<std::uint32_t> slots(cells, kEmpty);
  std::size_t empty = cells;
  auto centre = [&](std::size_t s) {
    // Slots run along x first, then y, then z: in a 4 x 3 x 2 grid slot 17 is (1, 1, 1), whose x
    // centre is 1.5 / 4 = 0.375.
    const std::size_t ix = s % nx, iy = (s / nx) % ny, iz = s / plan;
    return geometry.point(frame, cell,
                          {(static_cast<double>(ix) + 0.5) / static_cast<double>(nx),
                           (static_cast<double>(iy) + 0.5) / static_cast<double>(ny),
                           (static_cast<double>(iz) + 0.5) / static_cast<double>(nz)});
  };
  auto claim_each = [&](std::uint32_t label, auto&& holds) {
    for (std::size_t s = 0; s < cells && empty > 0; ++s) {
      // A claimed slot is not offered again, which gives earlier domains priority. Once empty
      // reaches 0 the remaining domains are skipped.
      if (slots[s] != kEmpty) continue;
      if (holds(s)) {
        slots[s] = label;
        --empty;
      }
    }
  };
  const bool vertical = geometry.rotation.dip == 0.0 && geometry.rotation.rake == 0.0;

  for (std::size_t d = 0; d < domains.size() && empty > 0; ++d) {
    const std::uint32_t label = labels[d];
    if (const auto* in = std::get_if<Inside>(&domains[d].region)) {
      if (!box.intersects(in->tester->bounds())) continue;
      // If the surface cannot cut the box, the cell lies wholly on one side, and its centre
      // answers for all sub-cells.
      if (in->tester->surface_may_cut(box)) {
        claim_each(label, [&](std::size_t s) { return in->tester->contains(centre(s)); });
      } else if (in->tester->contains(geometry.point(frame, cell, {0.5, 0.5, 0.5}))) {
        claim_each(label, [](std::size_t) { return true; });
      }
    } else if (const auto* poly = std::get_if<InsidePolygons>(&domains[d].region)) {
      const auto& b = poly->selector->bounds();
      // This compares plan extents; the elevation window is left to contains at each centre.
      if (!plan_overlap(box, b.min[0], b.min[1], b.max[0], b.max[1])) continue;
      claim_each(label, [&](std::size_t s) { return poly->selector->contains(centre(s)); });
    } else {
      const bool below = std::holds_alternative<Below>(domains[d].region);
      const Surface& surface = below ? *std::get<Below>(domains[d].region).surface
                                     : *std::get<Above>(domains[d].region).surface;
      const Aabb& b = surface.bounds();
      if (!plan_overlap(box, b.min[0], b.min[1], b.max[0], b.max[1])) continue;
      // With a vertical z axis every layer shares the plan positions.
      std::vector<std::optional<double>> cache;
      // Kept apart from the cache because "no elevation" is itself a valid cached answer. A 4 x 4
      // x 8 grid then needs at most 16 lookups instead of 128.
      std::vector<std::uint8_t> cached;
      if (vertical) {
        cache.resize(plan);
        cached.assign(plan, 0);
      }
      claim_each(label, [&](std::size_t s) {
        const core::Point3 c = centre(s);
        std::optional<double> e;
        if (vertical) {
          const std::size_t key = s % plan;
          if (!cached[key]) {
            cache[key] = surface.elevation(c[0], c[1]);
            cached[key] = 1;
          }
          e = cache[key];
        } else {
          e = surface.elevation(c[0], c[1]);
        }
        // Where the surface has no elevation nothing is claimed, and a centre exactly on it is
        // neither below nor above.
        if (!e) return false;
        return below ? *e > c[2] : *e < c[2];
      });
    }
  }
  if (fill) {
    for (std::uint32_t& s : slots)
      if (s == kEmpty) s = *fill;
    // Lets the uniform test below treat the cell as full.
    empty = 0;
  }
  if (empty == cells) return {};
  // A uniform cell stays one block, however fine the sub-grid.
  if (empty == 0 && std::all_of(slots.begin(), slots.end(),
                                [&](std::uint32_t s) { return s == slots[0]; }))
    return {SubPiece{core::kWholeCell, slots[0]}};

  std::vector<SubPiece> out;
  std::vector<SubRect> rects;
  auto frac = [](std::size_t i, std::size_t n) {
    return static_cast<double>(i) / static_cast<double>(n);
  };
  // Each layer is merged on its own: runs along x, then equal runs of successive rows joined along
  // y. Rows AAB and AAB give two boxes instead of six sub-cells. Nothing is joined across z.
  for (std::size_t iz = 0; iz < nz; ++iz) {
    rects.clear();
    for (std::size_t iy = 0; iy < ny; ++iy) {
      const std::uint32_t* row = slots.data() + iz * plan + iy * nx;
      std::size_t ix = 0;
      while (ix < nx) {
        if (row[ix] == kEmpty) {
          ++ix;
          continue;
        }
        const std::uint32_t label = row[ix];
        const std::size_t begin = ix;
        while (ix < nx && row[ix] == label) ++ix;
        auto it = std::find_if(rects.begin(), rects.end(), [&](const SubRect& r) {
          // The y_end test demands that the rectangle reached the previous row; without it a
          // rectangle could stretch over a gap.
          return r.x_begin == begin && r.x_end == ix && r.label == label && r.y_end == iy;
        });
        if (it != rects.end()) {
          it->y_end = iy + 1;
        } else {
          rects.push_back({begin, ix, iy, iy + 1, label});
        }
      }
    }
    for (const SubRect& r : rects) {
      out.push_back({{frac(r.x_begin, nx), frac(r.y_begin, ny), frac(iz, nz), frac(r.x_end, nx),
                      frac(r.y_end, ny), frac(iz + 1, nz)},
                     r.label});
    }
  }
  return out;
}

BlockResult<core::BlockModel> subblock(const core::BlockModel& model,
                                       std::span<const Domain> domains,
                                       const SubblockOptions& options) {
  if (std::holds_alternative<core::Subblocked>(model.layout()))
    return std::unexpected(BlockModelError::invalid_grid("model is already sub-blocked"));
  const auto& n = options.sub_grid;
  // A zero count would divide by zero in pieces.
  if (n[0] == 0 || n[1] == 0 || n[2] == 0)
    return std::unexpected(BlockModelError::invalid_grid("sub-grid counts must be positive"));

  // Every worker holds the label slots of one block (four bytes per sub-cell).
  const unsigned __int128 cells =
      static_cast<unsigned __int128>(n[0]) * n[1] * static_cast<unsigned __int128>(n[2]);
  // Held in 128 bits, as the product of three 32-bit counts can need 96. A grid of 8 x 8 x 8 on 16
  // threads takes 512 * 4 * 16 = 32768 bytes.
  const unsigned __int128 work = cells * 4 * parallel::thread_count();
  const std::uint64_t budget =
      options.memory_budget.value_or(std::numeric_limits<std::uint64_t>::max());
  if (cells > std::numeric_limits<std::uint32_t>::max() || work > budget)
    return std::unexpected(BlockModelError::invalid_grid(
        "a sub-grid of " + std::to_string(n[0]) + " x " + std::to_string(n[1]) + " x " +
        std::to_string(n[2]) + " cells per block needs more memory than is available"));

  // The label table: distinct labels by first appearance, then the fill.
  std::vector<std::string> table;
  // Domains with the same text share an index, so pieces can merge their neighbouring sub-cells.
  auto index_of = [&](const std::string& label) {
    auto it = std::find(table.begin(), table.end(), label);
    if (it != table.end()) return static_cast<std::uint32_t>(it - table.begin());
    table.push_back(label);
    return static_cast<std::uint32_t>(table.size() - 1);
  };
  std::vector<std::uint32_t> labels;
  labels.reserve(domains.size());
  for (const Domain& d : domains) labels.push_back(index_of(d.label));
  std::optional<std::uint32_t> fill;
  if (options.fill) fill = index_of(*options.fill);

  const core::Geometry& g = model.geometry();
  const Eigen::Matrix3d frame = g.frame();
  const std::uint64_t rows = model.rows();
  // Source rows are stored as 32-bit numbers below.
  if (rows > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(BlockModelError::invalid_grid("too many blocks to sub-block"));
  const auto* masked = std::get_if<core::Masked>(&model.layout());
  const std::uint64_t columns = static_cast<std::uint64_t>(model.attributes()->num_columns());
  const std::uint64_t piece_bytes = kPieceBytes + 8 * columns;

  // Each worker fills its own row's entry, so no lock is needed and the output order does not
  // depend on scheduling.
  std::vector<std::vector<SubPiece>> per_row(rows);
  std::atomic<std::uint64_t> total{0};
  auto run = parallel::try_for_each<BlockModelError>(
      rows,
      [&](std::size_t r) -> BlockResult<void> {
        if (util::interrupt_requested())
          return std::unexpected(BlockModelError::message("interrupted"));
        // A masked model maps its rows to cells through an index; otherwise row and cell number
        // agree.
        const std::uint64_t cell = masked ? masked->index[r] : r;
        per_row[r] = pieces(g, frame, cell, n, domains, labels, fill);
        // fetch_add returns the old total, so this row's size is added again: 100 before plus 5
        // made gives 105. Relaxed order is enough, because the running count guards no other data.
        const std::uint64_t made =
            total.fetch_add(per_row[r].size(), std::memory_order_relaxed) + per_row[r].size();
        if (static_cast<unsigned __int128>(made) * piece_bytes + work > budget) {
          per_row[r].clear();
          return std::unexpected(BlockModelError::invalid_grid(
              "the sub-blocks need more memory than is available; use a coarser sub-grid"));
        }
        return {};
      },
      16);
  if (!run) return std::unexpected(std::move(run).error());

  const std::uint64_t count = total.load();
  std::vector<std::uint64_t> parent;
  std::vector<core::Extent> extents;
  std::vector<std::uint32_t> source;
  parent.reserve(count);
  extents.reserve(count);
  source.reserve(count);
  arrow::StringBuilder names;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t cell = masked ? masked->index[r] : r;
    for (const SubPiece& p : per_row[r]) {
      parent.push_back(cell);
      extents.push_back(p.extent);
      source.push_back(static_cast<std::uint32_t>(r));
      if (auto st = names.Append(table[p.label]); !st.ok()) return std::unexpected(Error(st));
    }
    // Swapping with an empty vector frees the memory, which clear would keep, while the output
    // arrays grow.
    std::vector<SubPiece>().swap(per_row[r]);
  }
  std::shared_ptr<arrow::Array> label_column;
  if (auto st = names.Finish(&label_column); !st.ok()) return std::unexpected(Error(st));

  std::shared_ptr<arrow::RecordBatch> batch;
  {
    auto taken = util::take_rows(*model.attributes(), std::move(source));
    if (!taken) return std::unexpected(std::move(taken).error());
    batch = *std::move(taken);
  }
  auto built = core::BlockModel::subblocked(g, std::move(parent), std::move(extents),
                                            core::Subgrid{n[0], n[1], n[2]}, std::move(batch));
  if (!built) return std::unexpected(std::move(built).error());
  auto out = built->with_column(options.column, std::move(label_column));
  if (!out) return std::unexpected(std::move(out).error());
  // The new model was built from geometry, extents and attributes, so the reference system and
  // length unit are carried over separately.
  out->set_crs(model.crs());
  out->set_length_unit(model.length_unit());
  return *std::move(out);
}

BlockResult<std::vector<double>> proportions(const SolidTester& tester,
                                             const core::BlockModel& model,
                                             std::array<std::uint64_t, 3> counts) {
  // A count of 0 is treated as one sample on that axis.
  for (auto& c : counts) c = std::max<std::uint64_t>(c, 1);
  const std::uint64_t n = counts[0] * counts[1] * counts[2];
  const core::Geometry& g = model.geometry();
  const Eigen::Matrix3d frame = g.frame();
  std::vector<double> out(model.rows(), 0.0);
  // Maps f in 0 to 1 onto the block's own extent: from 0.5 to 1, f = 0.25 gives 0.625.
  auto mapped = [](const core::Extent& e, int axis, double f) {
    return e[axis] + (e[axis + 3] - e[axis]) * f;
  };
  // A block of many points looks for an interrupt as it goes.
  const bool whole = core::for_each_polled(out.size(), [&](std::size_t r) {
    const std::uint64_t cell = model.cell_of(r);
    const core::Extent& e = model.extent_of(r);
    const Aabb box = world_box(g, frame, cell, e);
    if (!box.intersects(tester.bounds())) return true;
    if (!tester.surface_may_cut(box)) {
      const core::Point3 c =
          g.point(frame, cell, {mapped(e, 0, 0.5), mapped(e, 1, 0.5), mapped(e, 2, 0.5)});
      out[r] = tester.contains(c) ? 1.0 : 0.0;
      return true;
    }
    std::uint64_t inside = 0;
    for (std::uint64_t t = 0; t < n; ++t) {
      // Polls at every 4096th point; returning false stops the loop and leads to the interrupted
      // error below.
      if (t % 4096 == 4095 && util::interrupt_requested()) return false;
      const std::uint64_t px = t % counts[0], py = (t / counts[0]) % counts[1],
                          pz = t / (counts[0] * counts[1]);
      // Samples sit in the middle of equal slices: 4 per axis give 0.125, 0.375, 0.625 and 0.875.
      auto frac = [&](std::uint64_t i, std::uint64_t c) {
        return (static_cast<double>(i) + 0.5) / static_cast<double>(c);
      };
      const core::Point3 p = g.point(frame, cell,
                                     {mapped(e, 0, frac(px, counts[0])),
                                      mapped(e, 1, frac(py, counts[1])),
                                      mapped(e, 2, frac(pz, counts[2]))});
      inside += tester.contains(p) ? 1 : 0;
    }
    out[r] = static_cast<double>(inside) / static_cast<double>(n);
    return true;
  }, 16);
  // An interrupted run returns an error, not the partly filled shares.
  if (!whole) return std::unexpected(BlockModelError::interrupted());
  return out;
}

}  // namespace gralven::blocks
