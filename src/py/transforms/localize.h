// What the localisation methods of the interface share: reading panel and
// block columns as optional floats, and handing the localised grades back
// as a new column of a copy of the selective-block model.
#pragma once

#include "py/bind/nb.h"

#include <arrow/type_fwd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/core/block_model.h"

namespace gralven::py::localize {

namespace nb = nanobind;

using Nullable = std::vector<std::optional<double>>;

// The column `name` of `batch` cast to floats (a value that does not convert
// becomes absent): one optional value per row. MissingColumn for an absent
// column; InvalidInput with Arrow's text for a type that does not cast, and
// "column '{name}' holds no numeric values" when values are present but none
// converts.
Nullable nullable(const arrow::RecordBatch& batch, std::string_view name);

// The unit in the field metadata of column `name`; none when the column is
// absent or has none.
std::optional<std::string> column_unit(const arrow::RecordBatch& batch, std::string_view name);

// A new Python BlockModel: `smus` with the float64 column `name` (null where
// absent) added or replaced, labelled with `unit` when given.
nb::object with_grades(const core::BlockModel& smus, const std::string& name,
                       const Nullable& grades, const std::optional<std::string>& unit);

}  // namespace gralven::py::localize
