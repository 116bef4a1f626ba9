// Sub-blocking of a block model by prioritized domains: every block is split
// on a regular sub-grid, each sub-cell takes the label of the first domain
// holding its centre, and the labelled sub-cells become sub-blocks (a block of
// one label stays whole; others keep runs merged along x, then y).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "gralven/blocks/distance.h"
#include "gralven/blocks/error.h"
#include "gralven/blocks/inside.h"
#include "gralven/blocks/select.h"
#include "gralven/core/block_model.h"

namespace gralven::blocks {

// Inside a closed mesh.
struct Inside {
  std::shared_ptr<const SolidTester> tester;
};
// Inside the vertical prism over plan polygons.
struct InsidePolygons {
  std::shared_ptr<const select::PolygonSelector> selector;
};
// Strictly below / above a surface along world z; neither off its footprint.
struct Below {
  std::shared_ptr<const Surface> surface;
};
struct Above {
  std::shared_ptr<const Surface> surface;
};
using DomainRegion = std::variant<Inside, InsidePolygons, Below, Above>;

struct Domain {
  std::string label;
  DomainRegion region;
};

// One output sub-block of a parent block: its extent and its label index.
struct SubPiece {
  core::Extent extent;
  std::uint32_t label;
  friend bool operator==(const SubPiece&, const SubPiece&) = default;
};

struct SubblockOptions {
  std::array<std::uint32_t, 3> sub_grid{1, 1, 1};
  std::string column = "domain";
  std::optional<std::string> fill;
  // Bytes the result may take; none for no limit. The per-block work space
  // is checked against it before sub-blocking starts, and the sub-blocks
  // while they are made, so that too fine a sub-grid fails instead of
  // exhausting memory.
  std::optional<std::uint64_t> memory_budget;
};

// A new sub-blocked model with every column of the parent row on each of its
// sub-blocks and the text column `column` of labels. The model must be
// regular or masked ("model is already sub-blocked") and every sub-grid
// count positive ("sub-grid counts must be positive").
[[nodiscard]] BlockResult<core::BlockModel> subblock(const core::BlockModel& model,
                                                     std::span<const Domain> domains,
                                                     const SubblockOptions& options);

// The sub-blocks of the block in `cell`: `labels` holds the label index of
// each domain, `fill` that of the fill label.
std::vector<SubPiece> pieces(const core::Geometry& geometry, const Eigen::Matrix3d& frame,
                          std::uint64_t cell, const std::array<std::uint32_t, 3>& sub_grid,
                          std::span<const Domain> domains, std::span<const std::uint32_t> labels,
                          std::optional<std::uint32_t> fill);

// The fraction of every row's block (its sub-block extent, or the whole cell)
// inside the closed mesh of `tester`, in row order: from counts[0] x
// counts[1] x counts[2] points (zero counts as 1) wherever the mesh surface may
// cut the block, from the block centre elsewhere. Any layout. "interrupted"
// when the user asks to stop.
[[nodiscard]] BlockResult<std::vector<double>> proportions(const SolidTester& tester,
                                                           const core::BlockModel& model,
                                                           std::array<std::uint64_t, 3> counts);

}  // namespace gralven::blocks
