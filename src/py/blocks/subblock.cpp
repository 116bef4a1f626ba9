/*
 * Builds a sub-blocked model from Python (object, rule, label) tuples. subblock_model turns each
 * entry into a blocks::Domain through subblock_domain, in list order, then fills the options and
 * runs blocks::subblock under run_interruptible. Failed results are reported through invalid with
 * their display text.
 */
#include "py/blocks/subblock.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/memory_budget.h"
#include "py/bind/routines.h"
#include "py/bind/error.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/core/mesh.h"
#include "py/core/polylines.h"
#include "py/core/units.h"

namespace gralven::py {

namespace {

// Gives back the value or raises. The dereference is valid only because invalid does not return.
template <class T>
T checked(blocks::BlockResult<T>&& r) {
  if (!r) invalid(r.error().display());
  return *std::move(r);
}

// Bytes the sub-blocks may take: 7/10 of the memory free now.
std::uint64_t memory_budget() { return memory_budget_bytes(); }

// An unset string stays unset and does not turn into an empty one.
units::OptText view(const std::optional<std::string>& s) {
  return s ? units::OptText(*s) : std::nullopt;
}

}  // namespace

// Polylines are tried first and take only 'inside'; anything else has to be a Mesh. The object's
// type is therefore settled before an unknown rule is reported for a mesh.
blocks::Domain subblock_domain(nb::handle object, const std::string& rule, std::string label) {
  if (const core::Polylines* lines = polylines_of(object)) {
    if (rule != "inside") invalid("Polylines take rule 'inside', got " + util::quoted(rule));
    // Both limits are empty, so the polygons select at every elevation.
    auto selector = checked(
        blocks::select::PolygonSelector::from_polylines(*lines, std::nullopt, std::nullopt));
    return {std::move(label),
            blocks::InsidePolygons{
                std::make_shared<const blocks::select::PolygonSelector>(std::move(selector))}};
  }
  const PyMesh* mesh = py_mesh_of(object);
  if (!mesh) not_instance(object, "Mesh", "mesh");
  if (rule == "below" || rule == "above") {
    auto surface = std::make_shared<const blocks::Surface>(
        checked(blocks::Surface::create(mesh->mesh)));
    if (rule == "below") return {std::move(label), blocks::Below{std::move(surface)}};
    return {std::move(label), blocks::Above{std::move(surface)}};
  }
  if (rule == "inside") {
    // The tester is held by the mesh and reused here; a mesh without one is refused for this rule,
    // though 'below' and 'above' do not need it.
    if (!mesh->tester) invalid("mesh is not closed; this needs a solid");
    return {std::move(label), blocks::Inside{mesh->tester}};
  }
  invalid("rule must be 'inside', 'below' or 'above', got " + util::quoted(rule));
}

core::BlockModel subblock_model(const core::BlockModel& model, nb::handle meshes,
                                const std::array<std::uint64_t, 3>& sub_grid,
                                std::string column, std::optional<std::string> fill) {
  std::vector<blocks::Domain> domains;
  for (const nb::object& entry : sequence_arg(meshes, "meshes")) {
    // PyTuple_GET_SIZE and PyTuple_GET_ITEM check nothing themselves, so this test must stay ahead
    // of them. The items are borrowed references, kept alive by entry. A list of three is refused.
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3)
      invalid("meshes must hold (object, rule, label) tuples");
    nb::handle object = PyTuple_GET_ITEM(entry.ptr(), 0);
    // Checked before the domain is built, so no surface or selector is made ahead of the check.
    units::check_crs(view(model.crs()), object, {"blocks", "domain meshes"});
    const std::string rule = to_str(PyTuple_GET_ITEM(entry.ptr(), 1), "meshes");
    std::string label = to_str(PyTuple_GET_ITEM(entry.ptr(), 2), "meshes");
    domains.push_back(subblock_domain(object, rule, std::move(label)));
  }
  blocks::SubblockOptions options;
  // Clamps before narrowing: 5000000000 becomes 4294967295, where a bare cast would wrap to
  // 705032704 and pass for an ordinary count.
  for (int a = 0; a < 3; ++a) {
    options.sub_grid[a] = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(sub_grid[a], std::numeric_limits<std::uint32_t>::max()));
  }
  options.column = std::move(column);
  options.fill = std::move(fill);
  // Read after the domains are built, so the memory they occupy is no longer counted as free.
  options.memory_budget = memory_budget();
  auto r = run_interruptible([&] { return blocks::subblock(model, domains, options); });
  if (!r) invalid(r.error().display());
  return *std::move(r);
}

}  // namespace gralven::py
