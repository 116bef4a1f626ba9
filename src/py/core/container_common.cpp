/*
 * Reads text arguments, attaches units to the columns of a batch and turns bounds into Python
 * values for the container classes.
 */
#include "py/core/container_common.h"

#include "gralven/util/arrow.h"
#include "py/core/units.h"

namespace gralven::py::container {

std::string text_arg(nb::handle value, std::string_view name) {
  return processing(name, [&] { return to_str(value, name); });
}

std::optional<std::string> optional_text(nb::handle value, std::string_view name) {
  // An empty string is not None and still goes through text_arg.
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return text_arg(value, name);
}

BatchPtr set_unit(const BatchPtr& batch, const std::string& name, nb::handle values,
                  const std::optional<std::string>& unit) {
  units::OptText view;
  if (unit) view = *unit;
  return units::set(batch, name, values, view);
}

BatchPtr carried_units(const BatchPtr& batch, const arrow::RecordBatch& incoming) {
  // Each incoming field gets a pair, even one without a unit.
  std::vector<std::pair<std::string, units::OptUnit>> pairs;
  for (const auto& field : incoming.schema()->fields())
    pairs.emplace_back(field->name(), util::field_unit(*field));
  return units::label(batch, pairs);
}

nb::object bounds_tuple(const std::optional<core::Bounds>& bounds) {
  if (!bounds) return nb::none();
  // Corners (0, 0, 0) and (1, 2, 3) give ([0.0, 0.0, 0.0], [1.0, 2.0, 3.0]).
  auto corner = [](const core::Point3& c) {
    nb::list l;
    for (double v : c) l.append(nb::float_(v));
    return l;
  };
  return nb::make_tuple(corner(bounds->first), corner(bounds->second));
}

}  // namespace gralven::py::container
