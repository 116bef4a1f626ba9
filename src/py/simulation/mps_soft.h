// What the multiple-point simulators (SNESIM and ImageQuilting) share: their
// hard data, the soft probabilities (one optional row of category
// probabilities per target node, read from column names of the targets or
// from a 2-D array) and the cell counts of their saved images.
#pragma once

#include "py/bind/nb.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/util/json.h"

namespace gralven::py {

namespace nb = nanobind;

// Hard data as given to fit: category codes (as floats) or data values.
struct HardData {
  std::vector<core::Point3> points;
  std::vector<double> values;
};

// One entry per target node: k probabilities in code order, or none where the
// node has no soft information (a row that is entirely NaN or null).
using SoftRows = std::vector<std::optional<std::vector<double>>>;

// Reads `soft` for `n` target nodes and `k` categories. `soft` is either a
// sequence of exactly k column names of `targets` (the column of code j at
// position j) or anything the 2-D reader takes, of shape (n, k). Values are
// returned as given: range, finiteness and scaling are the engine's checks.
// Raises InvalidInput on a wrong shape or on a row with some but not all
// probabilities missing.
SoftRows soft_rows(nb::handle targets, nb::handle soft, std::size_t n, std::size_t k);

// Three cell counts of a saved state: an array of exactly three counts, each
// refused as a count ("usize" in messages).
util::json::Expected<void> read_dims(const util::json::Value& v, std::array<std::uint64_t, 3>& out);
// The same, or none for null.
util::json::Expected<void> read_dims(const util::json::Value& v, std::optional<std::array<std::uint64_t, 3>>& out);

}  // namespace gralven::py
