// Argument readers shared by the transform classes and by the localisation
// functions: rows from arrays, tables or named columns of a container, the
// unit those columns share, the width and finiteness check of rows given to
// a fitted transform, and the rows of a mixture (one or several variables).
// Sample points with values and weights by column name live beside them in
// univariate.h.
#pragma once

#include "py/bind/nb.h"

#include <arrow/type_fwd.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/bind/args.h"
#include "py/transforms/univariate.h"

namespace gralven::py::transform_args {

// Rows of `data`: the named `columns` (default: all of the container's
// columns), each finite, one row per index; data without column names is read
// whole as a 2-D array or Table.
Rows matrix(nb::handle data, const std::optional<std::vector<std::string>>& columns);
// The unit every named column of `data` shares, or none.
std::optional<std::string> matrix_unit(nb::handle data,
                                       const std::optional<std::vector<std::string>>& columns);
// Every row must hold n values ("data must have {} columns"), then every
// value must be finite ("data must be finite").
const Rows& table_of(const Rows& rows, std::size_t n);
// A 1-D array as rows of one value, a 2-D array (or Table) as rows; NaN passes.
Rows variables(nb::handle data);
// A list of column names (None gives none).
std::optional<std::vector<std::string>> column_list(nb::handle columns, std::string_view param);

}  // namespace gralven::py::transform_args
