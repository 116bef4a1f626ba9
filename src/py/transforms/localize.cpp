/*
 * Turns record-batch columns into vectors of optional doubles, finds a column's unit through its
 * schema field, and writes such a vector back as a float64 column of a block model. Reading takes
 * two steps, a lenient cast and then a scan for valid values. The functions share no state and can
 * be called in any order.
 */
#include "py/transforms/localize.h"

#include <arrow/api.h>

#include <utility>

#include "py/bind/args.h"
#include "py/core/block_model.h"
#include "py/bind/error.h"
#include "gralven/util/arrow.h"
#include "py/core/table.h"
#include "py/core/units.h"

namespace gralven::py::localize {

Nullable nullable(const arrow::RecordBatch& batch, std::string_view name) {
  const std::shared_ptr<arrow::Array> column = util::find_column(batch, name);
  if (!column) throw missing(name, names(batch));
  auto cast = util::cast_lenient(column, arrow::float64());
  if (!cast) raise_error(cast.error());
  const auto& doubles = static_cast<const arrow::DoubleArray&>(**cast);
  // A text column would otherwise localise to nothing but nulls, silently.
  if (column->null_count() < column->length() && doubles.null_count() == doubles.length())
    invalid("column '" + std::string(name) + "' holds no numeric values");
  // An empty or all-null column passes the check above. Slots start absent, so null rows need no
  // branch: [1.5, null] gives {1.5, nullopt}.
  Nullable out(static_cast<std::size_t>(doubles.length()));
  for (std::int64_t i = 0; i < doubles.length(); ++i)
    if (doubles.IsValid(i)) out[static_cast<std::size_t>(i)] = doubles.Value(i);
  return out;
}

std::optional<std::string> column_unit(const arrow::RecordBatch& batch, std::string_view name) {
  const std::shared_ptr<arrow::Field> field = batch.schema()->GetFieldByName(std::string(name));
  if (!field) return std::nullopt;
  return util::field_unit(*field);
}

nb::object with_grades(const core::BlockModel& smus, const std::string& name,
                       const Nullable& grades, const std::optional<std::string>& unit) {
  // `smus` is const and stays unchanged; both steps yield new values.
  core::BlockModel out = unwrap(smus.with_column(name, util::make_float64_nullable(grades)));
  if (unit) {
    const std::pair<std::string, std::optional<std::string>> labels[] = {{name, unit}};
    out = unwrap(out.with_attributes(units::label(out.attributes(), labels)));
  }
  return wrap_block_model(std::move(out));
}

}  // namespace gralven::py::localize
