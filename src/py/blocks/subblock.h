// Sub-blocking a block model by prioritized meshes and polylines.
#pragma once

#include "py/bind/nb.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "gralven/blocks/subblock.h"
#include "gralven/core/block_model.h"

namespace gralven::py {

namespace nb = nanobind;

// One entry (object, rule, label) of a `meshes` argument as an engine domain:
// a Mesh takes "inside" (a closed solid), "below" or "above"; Polylines take
// "inside" only.
blocks::Domain subblock_domain(nb::handle object, const std::string& rule, std::string label);

// `model` split by the entries of `meshes` on `sub_grid`, labels in `column`;
// the engine work runs without the interpreter lock.
core::BlockModel subblock_model(const core::BlockModel& model, nb::handle meshes,
                                const std::array<std::uint64_t, 3>& sub_grid,
                                std::string column, std::optional<std::string> fill);

}  // namespace gralven::py
