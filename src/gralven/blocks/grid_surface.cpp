#include "gralven/blocks/grid_surface.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

namespace gralven::blocks {

namespace {

constexpr std::uint32_t kNoVertex = std::numeric_limits<std::uint32_t>::max();

// Appends the triangles of the square whose lower-left cell is `c` (cells in
// the order (i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1)).
template <class Lookup>
void square(std::uint64_t c, std::uint64_t nx, const Lookup& vertex_at,
            std::vector<core::Triangle>& out) {
  std::array<std::uint32_t, 4> v{};
  std::size_t n = 0;
  for (std::uint64_t cell : {c, c + 1, c + 1 + nx, c + nx}) {
    const std::uint32_t k = vertex_at(cell);
    if (k != kNoVertex) v[n++] = k;
  }
  if (n == 4) {
    out.push_back({v[0], v[1], v[2]});
    out.push_back({v[0], v[2], v[3]});
  } else if (n == 3) {
    out.push_back({v[0], v[1], v[2]});
  }
}

}  // namespace

BlockResult<core::Mesh> grid_surface(const core::BlockModel& model,
                                     std::span<const std::optional<double>> elevations) {
  const core::Geometry& g = model.geometry();
  if (std::holds_alternative<core::Subblocked>(model.layout()) || g.count[2] != 1)
    return std::unexpected(
        BlockModelError::invalid_mesh("needs a regular or masked 2D block model"));
  const std::uint64_t rows = model.rows();
  if (elevations.size() != rows || rows > std::uint64_t{kNoVertex} - 1)
    return std::unexpected(BlockModelError::invalid_mesh("one elevation per block"));

  // Rows stand in cell order, so the cells of the vertices come out sorted
  // and a vertex's number is its position among them.
  const Eigen::Matrix3d frame = g.frame();
  std::vector<std::uint64_t> cells;
  std::vector<core::Point3> vertices;
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (!elevations[r]) continue;
    const std::uint64_t cell = model.cell_of(r);
    const core::Point3 c = g.point(frame, cell, {0.5, 0.5, 0.5});
    cells.push_back(cell);
    vertices.push_back({c[0], c[1], *elevations[r]});
  }

  const std::uint64_t nx = g.count[0], ny = g.count[1];
  std::vector<core::Triangle> triangles;
  if (nx > 1 && ny > 1 && !cells.empty()) {
    const std::uint64_t grid_cells = nx * ny;
    if (grid_cells <= std::max<std::uint64_t>(8 * cells.size(), 1u << 20)) {
      // A table of vertex numbers per cell and one pass over the squares.
      std::vector<std::uint32_t> table(grid_cells, kNoVertex);
      for (std::size_t k = 0; k < cells.size(); ++k) table[cells[k]] = static_cast<std::uint32_t>(k);
      auto at = [&](std::uint64_t cell) { return table[cell]; };
      for (std::uint64_t j = 0; j + 1 < ny; ++j)
        for (std::uint64_t i = 0; i + 1 < nx; ++i) square(i + nx * j, nx, at, triangles);
    } else {
      // A sparse grid: only the squares touching a vertex, in the same
      // order, with vertices found by search, so memory follows the rows.
      auto at = [&](std::uint64_t cell) {
        auto it = std::lower_bound(cells.begin(), cells.end(), cell);
        return it != cells.end() && *it == cell ? static_cast<std::uint32_t>(it - cells.begin())
                                                : kNoVertex;
      };
      std::vector<std::uint64_t> squares;
      squares.reserve(4 * cells.size());
      for (std::uint64_t cell : cells) {
        const std::uint64_t i = cell % nx, j = cell / nx;
        for (std::uint64_t dj = 0; dj < 2; ++dj) {
          for (std::uint64_t di = 0; di < 2; ++di) {
            if (i < di || j < dj || i - di + 1 >= nx || j - dj + 1 >= ny) continue;
            squares.push_back((i - di) + nx * (j - dj));
          }
        }
      }
      std::sort(squares.begin(), squares.end());
      squares.erase(std::unique(squares.begin(), squares.end()), squares.end());
      for (std::uint64_t s : squares) square(s, nx, at, triangles);
    }
  }

  auto mesh = core::Mesh::create(std::move(vertices), std::move(triangles));
  if (!mesh) return std::unexpected(BlockModelError(mesh.error()));
  mesh->set_crs(model.crs());
  mesh->set_length_unit(model.length_unit());
  return *std::move(mesh);
}

}  // namespace gralven::blocks
