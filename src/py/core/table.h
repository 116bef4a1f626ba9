// The Table class and the conversion of tabular Python arguments into one
// Arrow record batch (and back, through the Arrow PyCapsule interface).
#pragma once

#include "py/bind/nb.h"

#include <arrow/type_fwd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gralven::py {

namespace nb = nanobind;

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// The Python Table: one immutable record batch.
struct Table {
  BatchPtr batch;
};

// A dict of arrays or any Arrow PyCapsule exporter as one record batch.
BatchPtr to_batch(nb::handle obj);
// An attributes argument as a record batch: an empty dict means no
// attributes (`rows` rows without columns); anything else goes through
// to_batch.
BatchPtr attributes_arg(nb::handle obj, std::int64_t rows);
// The same for an optional argument, where None also means no attributes.
BatchPtr optional_attributes(nb::handle obj, std::int64_t rows);
// The active geometry column of a geopandas GeoDataFrame, told by the
// attribute in which geopandas keeps its name, so geopandas is never
// imported; none for any other object, or when that column is gone.
std::optional<std::string> geometry_column(nb::handle obj);
// Whether `obj` is a geopandas GeoSeries; geopandas is never imported.
bool is_geo_series(nb::handle obj);
// Whether `obj` is a pyarrow Table or RecordBatch of 2 or 3 columns, each of
// integers or of floats of 32 or 64 bits, nulls or not: NumPy reads such a
// table as the array of its columns, as floats with NaN for null, which is
// what reading its columns straight from Arrow gives.
bool is_pyarrow_table_of_numbers(nb::handle obj);
// How to give the x and y of the geometry column `column` of a frame `df` as
// columns of their own.
std::string geometry_as_columns(std::string_view column);
// The same, keeping an exporter's batches as delivered (for streaming writers).
std::pair<std::shared_ptr<arrow::Schema>, std::vector<BatchPtr>> to_batches(nb::handle obj);

// The array an Arrow PyCapsule exporter gives (`__arrow_c_array__`, else the
// chunks of `__arrow_c_stream__` joined into one), or null when `obj` exports
// neither. The exporter's own exception propagates.
std::shared_ptr<arrow::Array> exported_array(nb::handle obj);

// Wraps a batch computed by the engine as a new Table (no unit filling).
nb::object wrap_table(BatchPtr batch);
// The batch of a Table instance (or of a subclass), or null.
BatchPtr table_batch(nb::handle obj);

// One column as NumPy: numbers as float64 (UnitArray when the column has a
// unit), booleans as bool, anything else as an object array of str or None.
nb::object column_array(const arrow::RecordBatch& batch, const std::string& name);
// A numeric column as floats, nulls as NaN ("column {} is not numeric").
std::vector<double> batch_floats(const arrow::RecordBatch& batch, const std::string& name);
// The same for the column at index `i`.
std::vector<double> batch_floats(const arrow::RecordBatch& batch, int i);
// Refuses a field that batch_floats would refuse, with its message.
void require_numeric(const arrow::Field& field);
// "\n  name: Type" per column, for reprs.
std::string describe(const arrow::RecordBatch& batch);
std::vector<std::string> names(const arrow::RecordBatch& batch);
// Column name -> unit, in schema order, for columns with a unit.
nb::dict units_dict(const arrow::RecordBatch& batch);

// Column units and the project-wide defaults (units.cpp).
// Gives columns without a unit their explicit unit, else the project default.
BatchPtr fill_units(const BatchPtr& batch, const std::map<std::string, std::string>* explicit_units);
// Coordinate length unit of a new container: `explicit_unit` when given, else the
// project default; checked to be a length.
std::optional<std::string> length_unit(std::optional<std::string> explicit_unit);
// Sets (str) or removes (None) units of named columns: a dict of str to str/None.
BatchPtr with_units(const BatchPtr& batch, nb::handle units);

// PyCapsule exports of one batch.
nb::object export_schema(const arrow::RecordBatch& batch);
nb::object export_array(const BatchPtr& batch, nb::handle requested_schema);
nb::object export_stream(const BatchPtr& batch, nb::handle requested_schema);

void bind_table(nb::module_& m);

}  // namespace gralven::py
