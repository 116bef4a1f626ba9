// Arrow record batches behind the engine's own rules: column replacement,
// row selection, lenient casts, the system's names for data types, column
// units in field metadata and bit-exact row comparison.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/util/error.h"

namespace gralven::util {

// Registers Arrow's compute kernels once per process; safe from any thread.
void ensure_compute_initialized();

// --- Batches -------------------------------------------------------------

// Puts `column` under `name`: replaces the first column of that name in place
// or appends it. The new field is nullable with empty metadata (a replaced
// column's unit is dropped); schema metadata and the other columns are kept.
// A length other than the batch's row count is RowCount{column length, rows}.
[[nodiscard]] Result<std::shared_ptr<arrow::RecordBatch>> set_column(
    const arrow::RecordBatch& batch, const std::string& name, std::shared_ptr<arrow::Array> column);

// A batch without columns, schema metadata or field metadata, of `rows` rows.
std::shared_ptr<arrow::RecordBatch> empty(std::int64_t rows);

// Row `indices[k]` of every column becomes row k (repeats allowed); schema and
// metadata are kept, also for columns of string and binary views. A batch without columns gives empty(indices.size()).
// A failed gather (an index out of range) is InvalidGeometry with Arrow's text.
[[nodiscard]] Result<std::shared_ptr<arrow::RecordBatch>> take_rows(
    const arrow::RecordBatch& batch, std::vector<std::uint32_t> indices);
// The same at an Arrow array of indices, where a null index gives a row of
// nulls.
[[nodiscard]] Result<std::shared_ptr<arrow::RecordBatch>> take_rows_at(
    const arrow::RecordBatch& batch, const arrow::Array& indices);

// Arrow's take of `values` at `indices` (a null index gives null), also for
// string and binary views, which come back in their own type.
arrow::Result<std::shared_ptr<arrow::Array>> take(const std::shared_ptr<arrow::Array>& values,
                                                  const arrow::Array& indices);

// The rows whose `keep` entry is non-zero, in order; schema and metadata kept.
[[nodiscard]] Result<std::shared_ptr<arrow::RecordBatch>> filter_rows(
    const arrow::RecordBatch& batch, const std::vector<std::uint8_t>& keep);

// The batches one after another; they must share one schema. Numbers,
// booleans, texts and bytes are copied a few megabytes at a time with a look
// at interrupt_requested() before each piece (other types a column at a
// time): an interrupt gives Arrow's Cancelled error "interrupted" and no
// batch. One batch is returned as it is.
[[nodiscard]] Result<std::shared_ptr<arrow::RecordBatch>> concat_batches(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);
// The same for the chunks of one column, all of one type.
[[nodiscard]] Result<std::shared_ptr<arrow::Array>> concat_arrays(
    const std::vector<std::shared_ptr<arrow::Array>>& chunks);

// Position of the first field named exactly `name` (the lookups by name of
// Arrow itself give up when a name repeats).
std::optional<int> field_index(const arrow::Schema& schema, std::string_view name);
// The first column named exactly `name`, or null.
std::shared_ptr<arrow::Array> find_column(const arrow::RecordBatch& batch, std::string_view name);

// --- Types and units ---------------------------------------------------

// The system's display name of a data type: "Float64", "Utf8", "Boolean",
// "Int64", "UInt8", "Date32", "Decimal128(10, 2)", "List(Int64)", ...
std::string type_name(const arrow::DataType& type);

// Signed and unsigned integers, floats of 16 to 64 bits and decimals; not
// Boolean, not dictionaries. Call it as util::is_numeric: arrow::is_numeric
// (no decimals) has the same signature and is found by argument lookup.
bool is_numeric(const arrow::DataType& type);

// The value of the field-metadata key "unit", if any.
std::optional<std::string> field_unit(const arrow::Field& field);
// The field with "unit" set to `unit`, or removed when none; name, type,
// nullability and the other metadata keys are kept.
std::shared_ptr<arrow::Field> with_unit(const std::shared_ptr<arrow::Field>& field,
                                        std::optional<std::string> unit);

// --- Casts --------------------------------------------------------------

// Cast under which a value that cannot be converted becomes null instead of
// failing: text that does not read as a number, integers out of the target's
// range, NaN or out-of-range floats to integers (fractions truncate toward
// zero). Integers beyond 2^53 round to the nearest float. Floats cast to text
// as the shortest text that reads back ("12.0", "1e16", "NaN", "inf").
// A type the cast kernel cannot convert at all fails with Arrow's text.
// An array already of type `to` is returned as it is.
[[nodiscard]] Result<std::shared_ptr<arrow::Array>> cast_lenient(
    const std::shared_ptr<arrow::Array>& array, const std::shared_ptr<arrow::DataType>& to);

// A dictionary array's values in row order, of the dictionary's value type
// (a null index or a null value is null); any other array as it is.
[[nodiscard]] Result<std::shared_ptr<arrow::Array>> decode_dictionary(
    const std::shared_ptr<arrow::Array>& array);

// A numeric array as doubles, null as NaN. Other types fail (callers check
// is_numeric first and word their own message).
[[nodiscard]] Result<std::vector<double>> to_doubles(const arrow::Array& array);

// --- Builders -------------------------------------------------------------

// Float64 array over `values`; with nan_as_null every NaN becomes a null whose
// slot holds 0.0, every other value is kept bit for bit.
std::shared_ptr<arrow::Array> make_float64(std::vector<double> values, bool nan_as_null);
std::shared_ptr<arrow::Array> make_float64_nullable(
    const std::vector<std::optional<double>>& values);
std::shared_ptr<arrow::Array> make_int64(std::vector<std::int64_t> values);
std::shared_ptr<arrow::Array> make_uint32(std::vector<std::uint32_t> values);
std::shared_ptr<arrow::Array> make_uint64(std::vector<std::uint64_t> values);
std::shared_ptr<arrow::Array> make_bool(const std::vector<bool>& values);
std::shared_ptr<arrow::Array> make_bool_nullable(const std::vector<std::optional<bool>>& values);
std::shared_ptr<arrow::Array> make_utf8(const std::vector<std::string>& values);
std::shared_ptr<arrow::Array> make_utf8_nullable(
    const std::vector<std::optional<std::string>>& values);

// --- Comparison -----------------------------------------------------------

// Row i of `a` equals row j of `b`: same column count and types, nulls equal
// nulls, fixed-width values compared bit for bit (so -0.0 differs from 0.0
// and NaNs compare by their bits), texts and bytes byte for byte.
bool rows_equal(const arrow::RecordBatch& a, std::int64_t i, const arrow::RecordBatch& b,
                std::int64_t j);

// Ascending order of two cells of one column, as a negative, zero or positive
// number: nulls first, numbers by value (floats in IEEE total order, so -0.0
// before 0.0 and NaN last), false before true, texts and bytes by bytes,
// dictionaries by their values. Fails for types without such an order
// (lists, structs, ...). The comparator keeps `column` alive.
[[nodiscard]] Result<std::function<int(std::int64_t, std::int64_t)>> cell_comparator(
    const std::shared_ptr<arrow::Array>& column);

}  // namespace gralven::util
