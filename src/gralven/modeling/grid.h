// The lattice of field samples an isosurface is extracted from, and the
// triangle mesh extracted. Both live in a local, unrotated frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/modeling/error.h"

namespace gralven::modeling {

struct TriMesh {
  std::vector<double> vertices;         // x, y, z per vertex
  std::vector<std::uint32_t> triangles;  // three vertex indices per triangle
};

class ScalarGrid {
 public:
  // Node (i, j, k) lies at origin + (i·dx, j·dy, k·dz) and holds
  // values[i + nx·(j + ny·k)]; a non-finite value marks an unusable node.
  [[nodiscard]] static ModelResult<ScalarGrid> make(std::array<double, 3> origin,
                                                    std::array<double, 3> spacing,
                                                    std::array<std::uint64_t, 3> counts,
                                                    std::vector<double> values);

  // The lattice of the block centroids of a regular block model in its local
  // frame (corner of block 0 at the origin). Blocks outside `mask` become
  // NaN, or, when `closed`, a value reflected below the isovalue; `closed`
  // also adds a border layer half a block outside every outer face, so the
  // surface closes there.
  [[nodiscard]] static ModelResult<ScalarGrid> blocks(std::array<double, 3> size,
                                                      std::array<std::uint64_t, 3> counts,
                                                      std::span<const double> values,
                                                      std::optional<std::span<const bool>> mask,
                                                      double isovalue, bool closed);

  const std::array<double, 3>& origin() const { return origin_; }
  const std::array<double, 3>& spacing() const { return spacing_; }
  const std::array<std::uint64_t, 3>& counts() const { return counts_; }
  const std::vector<double>& values() const { return values_; }

 private:
  std::array<double, 3> origin_{};
  std::array<double, 3> spacing_{};
  std::array<std::uint64_t, 3> counts_{};
  std::vector<double> values_;
};

}  // namespace gralven::modeling
