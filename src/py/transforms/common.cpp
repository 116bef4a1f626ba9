#include "py/transforms/common.h"

#include "gralven/core/envelope.h"

namespace gralven::py::transform_common {

void not_fitted(std::string_view cls) {
  invalid(std::string(cls) + " is not fitted; call fit first");
}

std::string envelope(std::string_view type, const std::string& state) {
  return unwrap(core::persist::envelope(type, "", state));
}

}  // namespace gralven::py::transform_common
