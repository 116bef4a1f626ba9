// The rows a continuous simulation reports on: blocks of a coarser model, a
// moving window over the rows, or groups of rows; with the grade-tonnage
// options and the group labels of the run.
#pragma once

#include "py/bind/nb.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/simulation/post.h"
#include "gralven/simulation/window.h"
#include "gralven/util/json.h"
#include "py/estimation/search.h"

namespace gralven::core {
class BlockModel;
}

namespace gralven::py {

namespace nb = nanobind;

// Maps one realization at the nodes onto the summary rows. Read-only once
// built; safe to share between worker threads.
struct SummaryRows {
  std::optional<simulation::BlockSupport> blocks;
  std::optional<simulation::BlockSupport> groups;
  std::optional<simulation::Window> window;

  simulation::SimResult<std::vector<double>> of(std::vector<double> values) const;
};

struct ReportingRows {
  SummaryRows rows;
  std::optional<simulation::TonnageOptions> tonnage;
  std::optional<std::vector<util::json::Value>> groups;  // labels in group-code order
};

// The reporting rows of a run over `node_count` targets. `points` are the
// node coordinates, needed with `blocks` and for a window over points.
// With `at`, the nodes are the rows `at` keeps of `targets`: the per-row
// columns of `targets` (groups, density, tonnage, categories) are read for
// every row and taken at those. Raises the Python exception of the first
// failing argument.
ReportingRows summary_rows(nb::handle targets, std::optional<std::span<const core::Point3>> points,
                           std::size_t node_count, nb::handle blocks, nb::handle window,
                           nb::handle groups, std::optional<std::vector<double>> tonnage_cutoffs,
                           nb::handle density, nb::handle tonnage, nb::handle categories,
                           const search::Targets* at = nullptr);

// The unit of the tonnes of a grade-tonnage table: the unit of `tonnage`, or
// "(length)^3*(density)" when both units are known.
std::optional<std::string> tonnes_unit(nb::handle targets, nb::handle blocks, nb::handle density,
                                       nb::handle tonnage);

}  // namespace gralven::py
