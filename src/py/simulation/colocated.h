// Co-located conditioning samples: the first of each group of samples at one
// location (within one domain) stays, and the caller is warned once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gralven/core/geometry.h"

namespace gralven::py {

// Indices, increasing, of the samples that remain. `holes` and `domains`,
// when given, hold one entry per sample. Issues at most one UserWarning;
// raises when the warning filters turn it into an error.
std::vector<std::size_t> distinct_in(std::span<const core::Point3> coords,
                                     std::optional<std::span<const std::string>> holes,
                                     std::optional<std::span<const std::uint32_t>> domains);

}  // namespace gralven::py
