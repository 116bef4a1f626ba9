// Python tables into Arrow record batches: dicts of arrays and Arrow
// PyCapsule exporters (one array, a C stream or a pyarrow reader), and the
// failures of an exporter or of the Python code behind its stream.
#include "py/core/table.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/type_traits.h>
#include "py/bind/nb.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/util/arrow.h"
#include "gralven/util/text.h"
#include "py/bind/args.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/bind/sigint_watch.h"
#include "py/core/table_internal.h"

namespace gralven::py {

namespace table_internal {

nb::object take_pending() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return nb::steal(value);
}

}  // namespace table_internal

namespace {

using table_internal::capsule_pointer;
using table_internal::check;
using table_internal::take_pending;

// The builtin exception of the kind of failure Arrow reports, with its text:
// a stream's report as Python would have raised it.
nb::object reported(const arrow::Status& st) {
  PyObject* type = st.IsInvalid()          ? PyExc_ValueError
                   : st.IsTypeError()      ? PyExc_TypeError
                   : st.IsNotImplemented() ? PyExc_NotImplementedError
                   : st.IsIOError()        ? PyExc_OSError
                                           : PyExc_Exception;
  PyObject* e = PyObject_CallOneArg(type, nb::str(st.message().c_str()).ptr());
  if (!e) throw nb::python_error();
  return nb::steal(e);
}

// Below, with the refusal of an exporter that gave no table.
std::string export_failure(nb::handle exception);

// Throws `failure` with `cause` as its __cause__ (when the failure was
// made; else the error of making it as it is).
[[noreturn]] void throw_caused(nb::python_error failure, nb::object cause) {
  if (failure.value().is_valid() && cause.is_valid())
    PyException_SetCause(failure.value().ptr(), cause.release().ptr());
  throw failure;
}

// Python code behind a stream left its exception pending. Ctrl-C, an exit,
// any other BaseException that is no Exception, and a MemoryError say
// nothing about the data and pass as the very object raised; any other
// exception is taken here, to become the cause of the data's refusal.
nb::object take_source_failure() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
    throw nb::python_error();
  return take_pending();
}

// Ctrl-C that stopped the read of a stream: the interpreter's
// KeyboardInterrupt, when its handler is still to run, else a new one. The
// producer's report, `report`, is its context, and the report's words,
// `said`, its note: a producer that caught the Ctrl-C and then failed on its
// own tells why only there. A report made here from a C stream's text
// (`made_here`) is no exception anyone raised and is left out of the
// traceback, where the note says all it holds.
[[noreturn]] void raise_interrupted(nb::object report, std::string_view said, bool made_here) {
  if (PyErr_CheckSignals() == 0) PyErr_SetNone(PyExc_KeyboardInterrupt);
  nb::python_error interrupt;
  if (PyObject* e = interrupt.value().ptr()) {
    PyException_SetContext(e, report.release().ptr());
    if (made_here && PyObject_SetAttrString(e, "__suppress_context__", Py_True) != 0) PyErr_Clear();
    // A traceback handed on as text ends in a line break the note does not need.
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.remove_suffix(1);
    if (!said.empty()) add_note_text(interrupt, "the stream's producer then failed: " + std::string(said));
  }
  throw interrupt;
}

// A failure that an exporter's stream reports while it is read, `what`
// (the argument's name and a colon, or nothing) before Arrow's text. A C
// stream hands on no exception, only its text, which is never read for a
// class to raise: Arrow's out-of-memory is MemoryError and every other
// report InvalidInput, chained to the exception that Python code behind the
// stream left pending, if any (see take_source_failure), or else to the
// report itself as a builtin exception. When `watch` saw Ctrl-C stop the
// read, the report is the interrupt's (see SigintWatch): KeyboardInterrupt.
[[noreturn]] void raise_stream_failure(const arrow::Status& st, std::string_view what = {},
                                       const SigintWatch* watch = nullptr) {
  const bool pending = PyErr_Occurred() != nullptr;
  nb::object cause = pending ? take_source_failure() : reported(st);
  if (watch && watch->interrupted()) {
    const std::string said = pending ? export_failure(cause) : st.message();
    raise_interrupted(std::move(cause), said, !pending);
  }
  const std::string text = std::string(what) + st.ToString();
  if (!st.IsOutOfMemory()) throw_caused(error("InvalidInput", text), std::move(cause));
  PyErr_SetString(PyExc_MemoryError, text.c_str());
  throw_caused(nb::python_error(), std::move(cause));
}

std::string key_text(nb::handle key) {
  if (!PyUnicode_Check(key.ptr())) {
    raise_type_error(std::string("'") + Py_TYPE(key.ptr())->tp_name +
                     "' object cannot be converted to 'str'");
  }
  return nb::cast<std::string>(key);
}

// An Arrow array of the items of a 1-D array, through its Python list:
// append(builder, item) adds one item, or raises `message`.
template <class Builder, class Append>
std::shared_ptr<arrow::Array> from_items(nb::handle array, const std::string& message,
                                         Append&& append) {
  const nb::object list = array.attr("tolist")();
  if (!PyList_Check(list.ptr())) invalid(message);
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  Builder builder;
  check(builder.Reserve(n));
  for (Py_ssize_t i = 0; i < n; ++i) append(builder, PyList_GET_ITEM(list.ptr(), i));
  return check(builder.Finish());
}

std::shared_ptr<arrow::Array> text_column(nb::handle array, const std::string& key) {
  const std::string message = "column " + key + " is not a 1-D array of text";
  return from_items<arrow::StringBuilder>(array, message, [&](arrow::StringBuilder& builder,
                                                              PyObject* item) {
    if (item == Py_None) {
      check(builder.AppendNull());
    } else if (PyUnicode_Check(item)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(item, &size);
      if (!data) {
        PyErr_Clear();
        invalid(message);
      }
      check(builder.Append(data, static_cast<int32_t>(size)));
    } else if (PyBytes_Check(item)) {
      // Byte strings are taken as UTF-8 text.
      PyObject* decoded = PyUnicode_FromEncodedObject(item, "utf-8", "strict");
      if (!decoded) {
        PyErr_Clear();
        invalid(message);
      }
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(decoded, &size);
      check(builder.Append(data, static_cast<int32_t>(size)));
      Py_DECREF(decoded);
    } else {
      invalid(message);
    }
  });
}

std::shared_ptr<arrow::Array> bool_column(nb::handle array, const std::string& key) {
  const std::string message = "column " + key + " is not a 1-D array of booleans";
  return from_items<arrow::BooleanBuilder>(array, message, [&](arrow::BooleanBuilder& builder,
                                                               PyObject* item) {
    if (!PyBool_Check(item)) invalid(message);
    builder.UnsafeAppend(item == Py_True);
  });
}

template <class T, class ArrowType>
std::shared_ptr<arrow::Array> copy_floats(nb::handle array, bool has_nan) {
  auto nd = nb::cast<nb::ndarray<const T, nb::ndim<1>, nb::ro>>(array);
  const std::size_t n = nd.shape(0);
  const std::int64_t stride = nd.stride(0);
  const T* data = nd.data();
  auto values = check(arrow::AllocateBuffer(static_cast<int64_t>(n * sizeof(T))));
  T* out = reinterpret_cast<T*>(values->mutable_data());
  if (stride == 1) {
    if (n) std::memcpy(out, data, n * sizeof(T));
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = data[static_cast<std::int64_t>(i) * stride];
  }
  std::shared_ptr<arrow::Buffer> validity;
  int64_t nulls = 0;
  if (has_nan) {
    auto bitmap = check(arrow::AllocateEmptyBitmap(static_cast<int64_t>(n)));
    uint8_t* bits = bitmap->mutable_data();
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(out[i])) {
        out[i] = 0;
        ++nulls;
      } else {
        arrow::bit_util::SetBit(bits, static_cast<int64_t>(i));
      }
    }
    validity = std::move(bitmap);
  }
  auto type = arrow::TypeTraits<ArrowType>::type_singleton();
  return arrow::MakeArray(arrow::ArrayData::Make(type, static_cast<int64_t>(n),
                                                 {validity, std::move(values)}, nulls));
}

std::shared_ptr<arrow::Array> numeric_column(nb::handle numpy, nb::handle value,
                                             const std::string& dtype_name,
                                             const std::string& key) {
  const std::string message = "column " + key + " is not a 1-D numeric array";
  const bool f32 = dtype_name == "float32";
  const char* target = f32 ? "float32" : "float64";
  nb::object second;
  nb::object nan_test;
  try {
    second = numpy.attr("asarray")(value, target);
    nan_test = numpy.attr("isnan")(second);
  } catch (nb::python_error& e) {
    // Running out of memory, or Ctrl-C, says nothing about the column.
    if (e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception)) throw;
    invalid(message);
  }
  nb::object any = nan_test.attr("any")();
  const int truth = PyObject_IsTrue(any.ptr());
  if (truth < 0) throw nb::python_error();
  const bool has_nan = truth != 0;
  if (nb::cast<int>(second.attr("ndim")) != 1) invalid(message);
  if (nb::cast<std::string>(second.attr("dtype").attr("name")) != target) invalid(message);
  return f32 ? copy_floats<float, arrow::FloatType>(second, has_nan)
             : copy_floats<double, arrow::DoubleType>(second, has_nan);
}

BatchPtr dict_to_batch(nb::handle dict) {
  nb::module_ numpy = nb::module_::import_("numpy");
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  std::vector<std::pair<std::size_t, std::string>> units;
  nb::dict d = nb::borrow<nb::dict>(dict);
  for (auto [k, v] : d) {
    nb::object array = numpy.attr("asarray")(v);
    const std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
    nb::str key_str = nb::str(k);
    const std::string label = nb::cast<std::string>(key_str);
    std::shared_ptr<arrow::Array> column;
    if (kind == "O" || kind == "S" || kind == "U") {
      column = text_column(array, label);
    } else if (kind == "b") {
      column = bool_column(array, label);
    } else if (kind == "M" || kind == "m") {
      // Dates and durations would otherwise pass as bare numbers of days or
      // seconds, their type lost without a word.
      invalid("column " + label + " holds dates or times: give it in an Arrow table to keep " +
              "its type, or convert it to numbers");
    } else {
      column = numeric_column(numpy, v, nb::cast<std::string>(array.attr("dtype").attr("name")),
                              label);
    }
    const std::string name = key_text(k);
    if (nb::hasattr(v, "unit")) {
      nb::object unit = v.attr("unit");
      if (PyUnicode_Check(unit.ptr())) units.emplace_back(fields.size(), nb::cast<std::string>(unit));
    }
    fields.push_back(arrow::field(name, column->type(), column->null_count() > 0));
    columns.push_back(std::move(column));
  }
  // Arrow's own checks would say "a record batch needs a row count" and
  // name columns by their index.
  if (columns.empty()) invalid("the dict holds no columns: a table needs at least one");
  for (std::size_t i = 1; i < columns.size(); ++i) {
    const std::int64_t first = columns[0]->length(), other = columns[i]->length();
    if (other == first) continue;
    invalid("columns differ in length: " + util::quoted(fields[0]->name()) + " has " +
            std::to_string(first) + (first == 1 ? " value, " : " values, ") +
            util::quoted(fields[i]->name()) + " has " + std::to_string(other));
  }
  for (auto& [index, unit] : units) fields[index] = util::with_unit(fields[index], unit);
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), columns[0]->length(), columns);
  check(batch->Validate());
  return batch;
}

// The field and array of the capsule pair `__arrow_c_array__` returns.
std::pair<std::shared_ptr<arrow::Field>, std::shared_ptr<arrow::Array>> import_capsules(nb::handle pair) {
  nb::tuple t = nb::borrow<nb::tuple>(pair);
  if (t.size() != 2) throw std::runtime_error("expected a pair of capsules");
  auto* schema = capsule_pointer<ArrowSchema>(t[0], "arrow_schema");
  auto* array = capsule_pointer<ArrowArray>(t[1], "arrow_array");
  auto field = arrow::ImportField(schema);
  if (!field.ok()) throw std::runtime_error(field.status().ToString());
  auto imported = arrow::ImportArray(array, (*field)->type());
  if (!imported.ok()) throw std::runtime_error(imported.status().ToString());
  return {*field, *imported};
}

BatchPtr import_array_capsules(nb::handle pair) {
  auto [field, array] = import_capsules(pair);
  auto batch = arrow::RecordBatch::FromStructArray(array);
  if (!batch.ok()) throw std::runtime_error(batch.status().ToString());
  auto out = *batch;
  if (field->metadata()) out = out->ReplaceSchemaMetadata(field->metadata());
  return out;
}

ArrowArrayStream* stream_of(nb::handle obj, nb::object& capsule) {
  capsule = obj.attr("__arrow_c_stream__")();
  return capsule_pointer<ArrowArrayStream>(capsule, "arrow_array_stream");
}

std::shared_ptr<arrow::RecordBatchReader> import_stream(nb::handle obj) {
  nb::object capsule;
  auto reader = arrow::ImportRecordBatchReader(stream_of(obj, capsule));
  if (!reader.ok()) throw std::runtime_error(reader.status().ToString());
  return *reader;
}

constexpr const char* kNotATable = "expected an Arrow-compatible table or a dict of arrays";

bool is_dict(nb::handle obj) {
  return PyType_HasFeature(Py_TYPE(obj.ptr()), Py_TPFLAGS_DICT_SUBCLASS) != 0;
}

// An attribute of `obj`, or null when it has none; only an interrupt or an
// exit passes.
nb::object attribute_or_null(nb::handle obj, const char* name) {
  if (PyObject* value = PyObject_GetAttrString(obj.ptr(), name)) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
  PyErr_Clear();
  return {};
}

// Why an exporter gave no table, or its stream failed, from the exception
// raised: its str, or its class when that is empty or cannot be read.
// pyarrow's conversion of a pandas frame names the column it failed on as a
// second argument, "Conversion failed for column x with type object"; a
// frame of geopandas holds a second geometry column as the type "geometry".
std::string export_failure(nb::handle exception) {
  try {
    nb::object args = attribute_or_null(exception, "args");
    if (args.is_valid() && PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 2 &&
        PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0)) &&
        PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 1))) {
      constexpr std::string_view head = "Conversion failed for column ", typed = " with type ";
      const std::string_view where = utf8_view(PyTuple_GET_ITEM(args.ptr(), 1));
      const std::size_t at = where.rfind(typed);
      if (where.starts_with(head) && at != std::string_view::npos && at >= head.size()) {
        const std::string column = util::quoted(where.substr(head.size(), at - head.size()));
        const std::string_view type = where.substr(at + typed.size());
        if (type == "geometry")
          return "column " + column + " holds geometries, which are not Arrow data; drop it, " +
                 "or give it as text: df[" + column + "].to_wkt()";
        return "column " + column + " of type " + std::string(type) + " cannot be converted (" +
               std::string(utf8_view(PyTuple_GET_ITEM(args.ptr(), 0))) +
               "); give it values of one type, or drop it";
      }
    }
    std::string said(utf8_view(nb::str(exception)));
    if (!said.empty()) return said;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return Py_TYPE(exception.ptr())->tp_name;
}

// The refusal of an object that gave no Arrow table, chained to the
// exception its export raised, if any. A GeoDataFrame exports one only
// without its geometry column, so it is told how to do without: Polylines
// takes lines and polygons as they are, points go as x and y.
[[noreturn]] void not_a_table(nb::handle obj, nb::object cause = {}) {
  std::string text;
  if (std::optional<std::string> geometry = geometry_column(obj)) {
    text = "column " + util::quoted(*geometry) +
           " holds geometries, which are not Arrow data; give lines and polygons as "
           "Polylines(df), its other columns the attributes, or the x and y of points as "
           "columns: " +
           geometry_as_columns(*geometry);
  } else if (is_geo_series(obj)) {
    text = "a GeoSeries holds geometries, which are not Arrow data; give lines and polygons "
           "as Polylines(s), or the x and y of points as columns: {\"x\": s.x, \"y\": s.y}";
  } else {
    text = kNotATable;
    if (cause.is_valid()) text += ": " + export_failure(cause);
  }
  throw_caused(error("InvalidInput", text), std::move(cause));
}

// What `import` (the call of an exporter's method and the import of the
// capsules it returns) gives. Any failure of it refuses the object as no
// table, with the exception the exporter raised as the cause, except
// Ctrl-C, an exit or a shortage of memory, which say nothing about the
// object and pass as they came.
template <class F>
auto exporter_import(nb::handle obj, F&& import) -> decltype(import()) {
  try {
    return import();
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception)) throw;
    not_a_table(obj, nb::borrow(e.value()));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
  }
  not_a_table(obj);
}

// The batches of an imported C stream; Ctrl-C is answered between batches,
// and as KeyboardInterrupt also when it stopped Python code behind the
// stream.
std::vector<BatchPtr> read_all(arrow::RecordBatchReader& reader) {
  std::vector<BatchPtr> batches;
  SignalPoll poll(1);
  const SigintWatch watch;
  while (true) {
    poll();
    std::shared_ptr<arrow::RecordBatch> b;
    arrow::Status st = reader.ReadNext(&b);
    if (!st.ok()) raise_stream_failure(st, {}, &watch);
    if (!b) break;
    batches.push_back(std::move(b));
  }
  return batches;
}

// Whether `obj` is an instance of the class `name` of the module `module`,
// which is never imported for it: only a loaded module can have made one.
bool is_loaded_instance(nb::handle obj, const char* module, const char* name) {
  PyObject* loaded = PyImport_GetModule(nb::str(module).ptr());
  if (!loaded) {
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
  }
  nb::object cls = attribute_or_null(nb::steal(loaded), name);
  if (!cls.is_valid()) return false;
  const int is = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (is < 0) throw nb::python_error();
  return is == 1;
}

// A pyarrow RecordBatchReader, an IPC stream reader among them.
bool is_pyarrow_reader(nb::handle obj) {
  return is_loaded_instance(obj, "pyarrow", "RecordBatchReader");
}

std::shared_ptr<arrow::Schema> pyarrow_schema(nb::handle reader) {
  nb::object capsule = reader.attr("schema").attr("__arrow_c_schema__")();
  auto schema = arrow::ImportSchema(capsule_pointer<ArrowSchema>(capsule, "arrow_schema"));
  if (!schema.ok()) throw std::runtime_error(schema.status().ToString());
  return *schema;
}

// The exception that Python code behind a stream raised, pending, raised in
// turn: see take_source_failure; the data's fault is InvalidInput with the
// exception's reason, `what` before it. When `watch` saw Ctrl-C stop the
// read, the code behind the stream caught it and failed on its own:
// KeyboardInterrupt, with that failure.
[[noreturn]] void raise_source_failure(std::string_view what, const SigintWatch& watch) {
  nb::object cause = take_source_failure();
  const std::string reason = export_failure(cause);
  if (watch.interrupted()) raise_interrupted(std::move(cause), reason, false);
  throw_caused(error("InvalidInput", std::string(what) + reason), std::move(cause));
}

// The batches of a pyarrow RecordBatchReader of that schema, read through
// its own read_next_batch rather than its C stream: an exception that
// Python code behind it raised (a generator given to from_batches) then
// comes out as the very object raised, where the C stream hands on only a
// text. Each batch comes over the C data interface, its buffers shared;
// Ctrl-C is answered between batches, and as KeyboardInterrupt also when
// the code behind the reader caught it and failed.
std::vector<BatchPtr> read_pyarrow(nb::handle reader, const std::shared_ptr<arrow::Schema>& schema,
                                   std::string_view what = {}) {
  const nb::str next("read_next_batch"), export_to_c("_export_to_c");
  std::vector<BatchPtr> batches;
  SignalPoll poll(1);
  const SigintWatch watch;
  while (true) {
    poll();
    nb::object batch = nb::steal(PyObject_CallMethodNoArgs(reader.ptr(), next.ptr()));
    if (!batch.is_valid()) {
      if (!PyErr_ExceptionMatches(PyExc_StopIteration)) raise_source_failure(what, watch);
      PyErr_Clear();
      return batches;
    }
    ArrowArray c;
    c.release = nullptr;
    nb::object address = nb::steal(PyLong_FromVoidPtr(&c));
    if (!address.is_valid() ||
        !nb::steal(PyObject_CallMethodOneArg(batch.ptr(), export_to_c.ptr(), address.ptr()))
             .is_valid()) {
      if (c.release) c.release(&c);
      raise_source_failure(what, watch);
    }
    // The import takes over the struct, releasing it also when it fails.
    auto imported = arrow::ImportRecordBatch(&c, schema);
    if (!imported.ok()) raise_stream_failure(imported.status(), what, &watch);
    batches.push_back(*std::move(imported));
  }
}

// Chunks of `values` values in all joined by `join` (a util::concat_*):
// watched for Ctrl-C when long, which stops it part way. The join touches
// no Python object, so the lock is let go meanwhile: a thread of the program
// that would send the Ctrl-C (a timer, a watchdog) could not run otherwise.
template <class F>
auto joined(std::int64_t values, F&& join) {
  // About the time of copying eight bytes.
  return unwrap(run_stoppable(std::forward<F>(join), 2.0 * static_cast<double>(values)));
}

// The schema and batches of an object that exports an Arrow C stream.
std::pair<std::shared_ptr<arrow::Schema>, std::vector<BatchPtr>> stream_batches(nb::handle obj) {
  if (is_pyarrow_reader(obj)) {
    auto schema = exporter_import(obj, [&] { return pyarrow_schema(obj); });
    return {schema, read_pyarrow(obj, schema)};
  }
  const auto reader = exporter_import(obj, [&] { return import_stream(obj); });
  return {reader->schema(), read_all(*reader)};
}

}  // namespace

std::shared_ptr<arrow::Array> exported_array(nb::handle obj) {
  const bool array = nb::hasattr(obj, "__arrow_c_array__");
  if (!array && !nb::hasattr(obj, "__arrow_c_stream__")) return nullptr;
  try {
    if (array) return import_capsules(obj.attr("__arrow_c_array__")()).second;
    std::shared_ptr<arrow::DataType> type;
    arrow::ArrayVector chunks;
    if (is_pyarrow_reader(obj)) {
      const auto schema = pyarrow_schema(obj);
      type = arrow::struct_(schema->fields());
      for (const BatchPtr& b : read_pyarrow(obj, schema, "values: "))
        chunks.push_back(check(b->ToStructArray()));
    } else {
      nb::object capsule;
      ArrowArrayStream* stream = stream_of(obj, capsule);
      const SigintWatch watch;
      auto chunked = arrow::ImportChunkedArray(stream);
      if (!chunked.ok()) raise_stream_failure(chunked.status(), "values: ", &watch);
      type = (*chunked)->type();
      chunks = (*chunked)->chunks();
    }
    if (chunks.empty()) return check(arrow::MakeEmptyArray(type));
    std::int64_t rows = 0;
    for (const auto& c : chunks) rows += c->length();
    return joined(rows, [&] { return util::concat_arrays(chunks); });
  } catch (std::runtime_error& e) {
    invalid(std::string("values: ") + e.what());
  }
}

BatchPtr to_batch(nb::handle obj) {
  if (is_dict(obj)) return dict_to_batch(obj);
  if (nb::hasattr(obj, "__arrow_c_array__"))
    return exporter_import(obj, [&] { return import_array_capsules(obj.attr("__arrow_c_array__")()); });
  if (!nb::hasattr(obj, "__arrow_c_stream__")) not_a_table(obj);
  const auto [schema, batches] = stream_batches(obj);
  if (batches.empty()) return check(arrow::RecordBatch::MakeEmpty(schema));
  std::int64_t rows = 0;
  for (const BatchPtr& b : batches) rows += b->num_rows();
  return joined(rows * schema->num_fields(), [&] { return util::concat_batches(batches); });
}

std::pair<std::shared_ptr<arrow::Schema>, std::vector<BatchPtr>> to_batches(nb::handle obj) {
  if (is_dict(obj) || nb::hasattr(obj, "__arrow_c_array__") ||
      !nb::hasattr(obj, "__arrow_c_stream__")) {
    BatchPtr b = to_batch(obj);
    return {b->schema(), {b}};
  }
  return stream_batches(obj);
}

BatchPtr attributes_arg(nb::handle obj, std::int64_t rows) {
  if (is_dict(obj) && PyDict_Size(obj.ptr()) == 0) return util::empty(rows);
  return to_batch(obj);
}

BatchPtr optional_attributes(nb::handle obj, std::int64_t rows) {
  return absent(obj) ? util::empty(rows) : attributes_arg(obj, rows);
}

std::optional<std::string> geometry_column(nb::handle obj) {
  if (absent(obj) || is_dict(obj)) return std::nullopt;
  nb::object name = attribute_or_null(obj, "_geometry_column_name");
  if (!name.is_valid() || !PyUnicode_Check(name.ptr())) return std::nullopt;
  nb::object columns = attribute_or_null(obj, "columns");
  if (!columns.is_valid()) return std::nullopt;
  const int present = PySequence_Contains(columns.ptr(), name.ptr());
  if (present < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
  }
  if (present <= 0) return std::nullopt;
  return std::string(utf8_view(name));
}

bool is_geo_series(nb::handle obj) { return is_loaded_instance(obj, "geopandas", "GeoSeries"); }

bool is_pyarrow_table_of_numbers(nb::handle obj) {
  if (!is_loaded_instance(obj, "pyarrow", "Table") &&
      !is_loaded_instance(obj, "pyarrow", "RecordBatch"))
    return false;
  std::shared_ptr<arrow::Schema> schema;
  try {
    schema = pyarrow_schema(obj);
  } catch (nb::python_error& e) {
    // Left to the reading that refuses what it cannot read.
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  } catch (const std::runtime_error&) {
    return false;
  }
  if (schema->num_fields() != 2 && schema->num_fields() != 3) return false;
  for (const auto& field : schema->fields()) {
    const arrow::Type::type id = field->type()->id();
    if (!arrow::is_integer(id) && id != arrow::Type::FLOAT && id != arrow::Type::DOUBLE) return false;
  }
  return true;
}

std::string geometry_as_columns(std::string_view column) {
  return "df.drop(columns=" + util::quoted(column) +
         ").assign(x=df.geometry.x, y=df.geometry.y)";
}

}  // namespace gralven::py
