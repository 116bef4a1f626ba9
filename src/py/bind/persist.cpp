/*
 * Carries a model's state between three forms: the C++ pair of metadata text and optional columns,
 * a Python tuple, and a Parquet file. Saving begins in fitted_state, which puts the record's JSON
 * in the envelope of its class, and goes on through state_object or write_state. Loading begins in
 * columns_arg or read_state and passes through open_state, which tests the column lengths and the
 * envelope before a class restores its data; Found then gives columns by name. A null is an empty
 * optional in C++, None in Python and an Arrow null in the file.
 */
#include "py/bind/persist.h"

#include <arrow/api.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "gralven/core/envelope.h"
#include "gralven/io/parquet.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/text.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/core/units.h"
#include "py/estimation/search.h"
#include "py/io/files.h"

namespace gralven::py {

namespace json = util::json;

// Each number becomes a present entry, so a NaN stays a NaN and does not turn into a null.
std::vector<std::optional<double>> float_column(std::span<const double> values) {
  return std::vector<std::optional<double>>(values.begin(), values.end());
}

Found::Found(Columns columns) {
  // The later of two columns of one name wins.
  std::unordered_map<std::string, std::size_t> at;
  for (Column& c : columns) {
    // The size is read before the push, so a new name maps to the slot its column is about to
    // take. For columns x, y, x the map holds x at 0 and y at 1, and the third column replaces the
    // values in slot 0: the order of first appearance stays.
    auto [it, fresh] = at.try_emplace(c.first, columns_.size());
    if (fresh) {
      columns_.push_back(std::move(c));
    } else {
      columns_[it->second].second = std::move(c.second);
    }
  }
}

// The reference points into this object, so it must not outlive the Found.
const std::vector<std::optional<double>>& Found::optional(std::string_view name) const {
  for (const Column& c : columns_)
    if (c.first == name) return c.second;
  invalid("missing column " + std::string(name));
}

std::vector<double> Found::values(std::string_view name) const {
  const auto& col = optional(name);
  std::vector<double> out;
  out.reserve(col.size());
  for (const auto& v : col) {
    if (!v) invalid("null in column " + std::string(name));
    out.push_back(*v);
  }
  return out;
}

std::vector<std::array<double, 3>> Found::points() const {
  const std::vector<double> x = values("x");
  const std::vector<double> y = values("y");
  const std::vector<double> z = values("z");
  // The loop indexes all three by the length of x, and a Found can be built from columns that
  // check_lengths has not seen.
  if (x.size() != y.size() || x.size() != z.size()) invalid("x, y and z differ in length");
  std::vector<std::array<double, 3>> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = {x[i], y[i], z[i]};
  return out;
}

// ---- the state pair ----------------------------------------------------------------------

nb::object state_object(State state) {
  nb::str meta(state.first.data(), state.first.size());
  // None stands for no columns at all; a present but empty set becomes an empty list, and
  // columns_arg keeps the two apart on the way back.
  if (!state.second) return nb::make_tuple(meta, nb::none());
  nb::list cols;
  for (const Column& c : *state.second) {
    nb::list values;
    for (const auto& v : c.second) values.append(v ? nb::object(nb::float_(*v)) : nb::none());
    cols.append(nb::make_tuple(nb::str(c.first.data(), c.first.size()), values));
  }
  return nb::make_tuple(meta, cols);
}

namespace {

// A value of a saved column: a number, or None for null. Anything else is
// damaged state, refused as the JSON reader refuses a text where a number
// belongs rather than converted (a text "1.5" is not the number 1.5).
double saved_number(nb::handle v, const std::string& column) {
  const auto refuse = [&](std::string_view found) {
    invalid("invalid type: " + std::string(found) + ", expected f64 in column " + column);
  };
  if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  // Python's bool is a subclass of int, so without this test PyFloat_AsDouble below would turn
  // True into 1.0.
  if (PyBool_Check(v.ptr())) refuse(v.ptr() == Py_True ? "boolean `true`" : "boolean `false`");
  if (PyUnicode_Check(v.ptr())) refuse("string " + util::quoted(to_str(v, "columns")));
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) refuse("sequence");
  if (PyDict_Check(v.ptr())) refuse("map");
  const double x = PyFloat_AsDouble(v.ptr());
  // -1.0 is both a valid number and the error mark, so only the pending exception tells them
  // apart: the integer -1 passes, while 10**400 overflows and is refused. The exception is cleared
  // first so that refuse raises its own error with none left pending.
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    refuse(nb::type_name(v.type()).c_str());
  }
  return x;
}

}  // namespace

std::optional<Columns> columns_arg(nb::handle obj) {
  if (!obj.is_valid() || obj.is_none()) return std::nullopt;
  constexpr std::string_view kExpected = "list[tuple[str, list[float | None]]]";
  if (!PyList_Check(obj.ptr())) not_instance(obj, kExpected, "columns");
  Columns out;
  const Py_ssize_t n = PyList_GET_SIZE(obj.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item = PyList_GET_ITEM(obj.ptr(), i);
    // PyTuple_GET_SIZE does not check its argument, so the type test has to come first.
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
      not_instance(item, kExpected, "columns");
    nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
    nb::handle values = PyTuple_GET_ITEM(item.ptr(), 1);
    if (!PyUnicode_Check(name.ptr()) || !PyList_Check(values.ptr()))
      not_instance(item, kExpected, "columns");
    Column c{to_str(name, "columns"), {}};
    const Py_ssize_t m = PyList_GET_SIZE(values.ptr());
    c.second.reserve(static_cast<std::size_t>(m));
    for (Py_ssize_t j = 0; j < m; ++j) {
      nb::handle v = PyList_GET_ITEM(values.ptr(), j);
      c.second.push_back(v.is_none() ? std::nullopt : std::optional<double>(saved_number(v, c.first)));
    }
    out.push_back(std::move(c));
  }
  return out;
}

void check_lengths(const std::optional<Columns>& columns) {
  if (!columns || columns->empty()) return;
  for (const Column& c : *columns)
    if (c.second.size() != columns->front().second.size()) invalid("columns differ in length");
}

// A missing member, or one of another type such as the number 1, counts as not fitted and raises
// nothing.
bool fitted_member(const json::Value& members) {
  const json::Value* f = members.find("fitted");
  return f && f->is_bool() && f->as_bool();
}

void write_state(const State& state, nb::handle path_obj) {
  const std::filesystem::path path = path_arg(path_obj, "path");
  // The columns become Arrow arrays off the interpreter lock as well: for a
  // model with millions of samples that takes as long as the write. An
  // interrupted write leaves the file at `path` as it was.
  std::optional<std::string> refused;
  // The path was converted above because this body runs without the interpreter lock and must
  // touch no Python object.
  const io::IoResult<void> r = run_interruptible([&]() -> io::IoResult<void> {
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    std::int64_t rows = 0;
    if (state.second) {
      if (!state.second->empty())
        rows = static_cast<std::int64_t>(state.second->front().second.size());
      for (const Column& c : *state.second) {
        if (util::interrupt_requested()) return std::unexpected(io::Error::io("interrupted"));
        fields.push_back(arrow::field(c.first, arrow::float64(), true));
        arrays.push_back(util::make_float64_nullable(c.second));
      }
    }
    auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
    // The row count comes from the first column alone, so this is where a column of another length
    // is caught, before anything is written.
    if (arrow::Status st = batch->Validate(); !st.ok()) {
      refused = st.message();
      return {};
    }
    return io::parquet::write(path, *batch, state.first);
  });
  // A refused batch leaves r holding success, so this test is the only one that reports it.
  if (refused) invalid(*refused);
  if (!r) raise_io_error(r.error());
}

State read_state(nb::handle path_obj) {
  const std::filesystem::path path = path_arg(path_obj, "path");
  const io::IoResult<std::pair<io::parquet::BatchPtr, std::string>> r =
      run_interruptible([&] { return io::parquet::read_model(path); });
  if (!r) raise_io_error(r.error());
  const arrow::RecordBatch& batch = *r->first;
  Columns cols;
  for (int i = 0; i < batch.num_columns(); ++i) {
    const std::string& name = batch.schema()->field(i)->name();
    const auto& array = batch.column(i);
    // The cast below is unchecked, so the type must be known to be DOUBLE here.
    if (array->type_id() != arrow::Type::DOUBLE) invalid("column " + name + " is not float64");
    const auto& d = static_cast<const arrow::DoubleArray&>(*array);
    Column c{name, {}};
    c.second.reserve(static_cast<std::size_t>(d.length()));
    for (std::int64_t j = 0; j < d.length(); ++j)
      c.second.push_back(d.IsNull(j) ? std::nullopt : std::optional<double>(d.Value(j)));
    cols.push_back(std::move(c));
  }
  // The columns are present even when the file has none, so a model saved unfitted comes back with
  // an empty set; the "fitted" member in the metadata tells the difference.
  return {std::move(r->second), std::move(cols)};
}

State fitted_state(std::string_view cls, const std::string& fields,
                   std::optional<Columns> columns) {
  // Taken from the presence of the columns, before they are moved below, so the flag and the data
  // cannot disagree; an empty set still counts as fitted.
  const std::string extra = columns ? R"(,"fitted":true)" : R"(,"fitted":false)";
  return {unwrap(core::persist::envelope(cls, extra, fields)), std::move(columns)};
}

Opened open_state(std::string_view cls, std::string_view meta, std::optional<Columns> columns) {
  check_lengths(columns);
  const json::Value members = unwrap(core::persist::open(cls, meta));
  Opened out;
  out.fitted = fitted_member(members);
  out.members = members.without({"fitted"});
  out.columns = std::move(columns);
  return out;
}

SampleFrame frame_of(nb::handle coords) {
  return {units::length_of(coords), units::crs_of(coords)};
}

void write_frame(json::Writer& w, const SampleFrame& frame) {
  if (frame.length_unit) w.field("coords_length_unit", *frame.length_unit);
  if (frame.crs) w.field("coords_crs", *frame.crs);
}

// The keys must stay those of write_frame, which leaves out a member that is not known.
json::RecordReader& read_frame(json::RecordReader& r, SampleFrame& frame) {
  return r.defaulted("coords_length_unit", frame.length_unit).defaulted("coords_crs", frame.crs);
}

void check_saved_frame(const SampleFrame& frame, const std::optional<std::string>& lengths) {
  check_saved_length(frame.length_unit);
  check_samples_length(lengths, frame.length_unit);
}

}  // namespace gralven::py
