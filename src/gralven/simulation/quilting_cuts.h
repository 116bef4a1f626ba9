// Minimum-error boundary cuts of image quilting: where a new patch overlaps
// cells that already hold values, the patch is joined to them along the seam
// on which old and new content differ least. A patch flat along one axis is
// cut by dynamic-programming paths in its plane; a three-dimensional patch by
// a minimum cut of a graph, found by maximum flow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gralven::simulation::quilting {

// Per-cell disagreement between what a target cell holds (NaN when empty)
// and the chosen patch's value there: 0 for an empty cell; for codes 1 when
// they differ; for values ((|held - patch| in f32, widened) * scale)^2.
std::vector<double> boundary_errors(std::span<const float> held, std::span<const float> patch,
                                    bool categorical, double scale);

// The column of a minimum-error path through `rows` rows of `width` entries
// (row-major), one per row, moving at most one column between rows. Ties go
// to the lowest column under the total order of doubles.
std::vector<std::size_t> path_seam(std::span<const double> matrix, std::size_t width,
                                   std::size_t rows);

// The mask of a flat patch of dims (w, h) in its plane: true where the new
// patch is taken. `overlaps` are the strip widths along the first and second
// plane axes, 0 where no earlier patch lies on that side.
std::vector<bool> path_cut(std::span<const double> errors, std::array<std::size_t, 2> dims,
                           std::array<std::size_t, 2> overlaps);

// The role of a cell in a three-dimensional cut.
enum class Side : std::uint8_t {
  Old = 0,      // just outside the patch and holding a value: keeps it
  Overlap = 1,  // inside the patch and holding a value: the cut decides
  New = 2,      // inside the patch, empty and to be simulated: takes the patch
  Void = 3,     // nothing to decide
};

// The minimum-error surface between old content and new cells in a box of
// cells: true where the cell takes the new patch.
std::vector<bool> surface_cut(std::span<const Side> sides, std::span<const double> errors,
                              std::array<std::size_t, 3> dims);

// A flow network stored as an arc list with per-node linked lists; arcs 2m
// and 2m + 1 are the two directions of one link, so the reverse of arc a is
// a ^ 1. The last two nodes are the source and the sink.
struct CutGraph {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::vector<std::size_t> head;  // per node: its newest outgoing arc
  std::vector<std::size_t> next;  // per arc: the next arc of its tail node
  std::vector<std::size_t> to;    // per arc: its head node
  std::vector<double> capacity;   // per arc: residual capacity

  explicit CutGraph(std::size_t nodes) : head(nodes, kNone) {}

  // One link: capacity c1 from u to v and c2 from v to u.
  void arcs(std::size_t u, std::size_t v, double c1, double c2);

  // Maximum flow from source to sink; then, for every node below the source,
  // true when it cannot be reached from the source through residual capacity
  // (it ends on the sink side). Consumes the capacities.
  std::vector<bool> cut();
};

}  // namespace gralven::simulation::quilting
