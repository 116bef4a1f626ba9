/*
 * Raises the not-fitted error, builds an array from rows, and wraps a state's JSON text for
 * saving.
 */
#include "py/transforms/common.h"

#include "gralven/core/envelope.h"

namespace gralven::py::transform_common {

void not_fitted(std::string_view cls) {
  invalid(std::string(cls) + " is not fitted; call fit first");
}

nb::object rows_array(const Rows& rows, std::size_t width) {
  // Empty rows hold no width of their own, so the zeros array takes it from `width`.
  if (!rows.empty()) return array2(rows);
  return nb::module_::import_("numpy").attr("zeros")(nb::make_tuple(std::size_t{0}, width));
}

std::string envelope(std::string_view type, const std::string& state) {
  return unwrap(core::persist::envelope(type, "", state));
}

}  // namespace gralven::py::transform_common
