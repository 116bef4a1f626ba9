// Grid services of simulation on block models: the numbered nodes of a
// regular or masked grid, the template of neighbour offsets nearest first,
// and the multigrid visiting path (coarse sub-grids first).
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/core/geometry.h"
#include "gralven/simulation/error.h"

namespace gralven::simulation {

using GridOffset = std::array<std::int32_t, 3>;

// The nodes of a regular grid (node = cell index) or of a masked one (node p
// = the p-th active cell). Immutable; read by many threads at once.
class Lattice {
 public:
  // `cells`, when given, must be strictly increasing cell indices of the grid.
  explicit Lattice(core::Geometry geometry,
                   std::optional<std::vector<std::uint64_t>> cells = std::nullopt)
      : geometry_(std::move(geometry)), cells_(std::move(cells)) {}

  // None for a sub-blocked model.
  static std::optional<Lattice> from_model(const core::BlockModel& model);

  const core::Geometry& geometry() const { return geometry_; }
  const std::optional<std::vector<std::uint64_t>>& cells() const { return cells_; }
  std::size_t len() const { return cells_ ? cells_->size() : geometry_.cells(); }
  // The cell index of a node.
  std::uint64_t cell(std::size_t node) const { return cells_ ? (*cells_)[node] : node; }
  // The node `offset` cells away along the grid axes; none outside the grid
  // or on an inactive cell.
  std::optional<std::size_t> shifted(std::size_t node, const GridOffset& offset) const;

 private:
  core::Geometry geometry_;
  std::optional<std::vector<std::uint64_t>> cells_;
};

struct TemplateOffset {
  GridOffset offset{};
  double distance = 0.0;
  friend bool operator==(const TemplateOffset&, const TemplateOffset&) = default;
};

// Every grid offset but (0, 0, 0) within a radius under a distance frame,
// nearest first (ties by di, dj, dk).
struct Template {
  std::vector<TemplateOffset> offsets;
  std::array<std::uint64_t, 3> half_widths{0, 0, 0};

  // `frame` carries a world displacement into the space where distances are
  // measured (|F·(p − q)|). A non-finite radius reaches across the grid; the
  // box of candidates is capped at 2^24 offsets by shrinking the radius.
  static SimResult<Template> make(const Lattice& lattice, const Eigen::Matrix3d& frame,
                                  double radius);
};

// The place of a node that is not on the path.
inline constexpr std::uint32_t kOffPath = 0xFFFFFFFFu;

struct MultigridPath {
  std::vector<std::uint32_t> order;     // node numbers in visiting order
  std::vector<std::uint32_t> position;  // per node: its place in order, or kOffPath
};

// Nodes of coarse levels first (cells whose indices are all multiples of
// 2^L, L from max_level down to 0), each level in random order from a
// ChaCha12 stream seeded with mix(seed); skipped nodes are left out.
SimResult<MultigridPath> multigrid_path(const Lattice& lattice, std::size_t max_level,
                                        std::uint64_t seed, std::span<const bool> skip);

}  // namespace gralven::simulation
