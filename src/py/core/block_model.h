// The Python BlockModel: one immutable engine block model per object, and the
// helpers other interface files use to read, build and hand out block models.
#pragma once

#include "py/bind/nb.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/core/block_model.h"

namespace gralven::py {

namespace nb = nanobind;

// What a Python BlockModel object holds; never changed after construction.
struct PyBlockModel {
  core::BlockModel model;
};

// The engine model of a BlockModel instance (subclasses included), or null.
const core::BlockModel* block_model_of(nb::handle obj);
// When `targets` is a block model, refuses up front work needing
// `bytes_per_block` for each of its rows that cannot fit in the available
// memory: InvalidInput "{what} at {rows} blocks needs ... available;
// estimate the model in parts (BlockModelFile chunks or a filtered model)".
void check_block_targets(nb::handle targets, double bytes_per_block, std::string_view what);

// The centroid of every row in row order, or nothing when obj is not a
// BlockModel. Releases the interpreter lock while a large model computes;
// centroids beyond the available memory are refused up front.
std::optional<std::vector<std::array<double, 3>>> block_centroids(nb::handle obj);

// A new Python object of class BlockModel over `model`.
nb::object wrap_block_model(core::BlockModel model);

// Wraps `model` and calls `callable` with it as the only positional argument;
// the callable's exception passes unchanged.
nb::object call_with_block_model(core::BlockModel model, nb::handle callable);

// Unsigned counts per axis: two or three non-negative integers, two getting
// `third` ("{name} needs 2 or 3 values" otherwise).
std::array<std::uint64_t, 3> count_triple(nb::handle values, std::string_view name,
                                          std::uint64_t third);

// An integer count per axis for a model of `nz` layers: n gives (n, n, n), or
// (n, n, 1) when nz is 1; a sequence goes through count_triple named "n".
// `param` is the argument's name in the notes of a refusal.
std::array<std::uint64_t, 3> per_axis(std::uint64_t nz, nb::handle value, std::string_view param);

// A rotation argument: None or absent gives (0, 0, 0) only when `allow_none`;
// otherwise a tuple of exactly three numbers.
core::Rotation rotation_arg(nb::handle value, bool allow_none);

void bind_block_model(nb::module_& m);

}  // namespace gralven::py
