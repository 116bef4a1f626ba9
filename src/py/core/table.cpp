#include "py/core/table.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/compute/api.h>
#include "py/bind/nb.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "gralven/core/units.h"
#include "gralven/util/arrow.h"
#include "gralven/util/text.h"
#include "py/bind/module.h"
#include "py/core/units.h"

namespace gralven::py {

namespace {

// Arrow's text as InvalidInput, or MemoryError when an allocation failed.
[[noreturn]] void raise_status(const arrow::Status& st) { raise_error(gralven::Error(st)); }

template <class T>
T check(arrow::Result<T>&& r) {
  if (!r.ok()) raise_status(r.status());
  return std::move(r).ValueOrDie();
}

void check(const arrow::Status& st) {
  if (!st.ok()) raise_status(st);
}

// Arrow failures while casting an export are raised as the builtin
// Exception.
[[noreturn]] void raise_plain(const arrow::Status& st) {
  raise_builtin(PyExc_Exception, st.ToString());
}

// The pending exception, normalized and holding its traceback, taken from
// the interpreter so that it can become the cause of another.
nb::object take_pending() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return nb::steal(value);
}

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

// A failure that an exporter's stream reports while it is read, `what`
// (the argument's name and a colon, or nothing) before Arrow's text. A C
// stream hands on no exception, only its text, which is never read for a
// class to raise: Arrow's out-of-memory is MemoryError and every other
// report InvalidInput, chained to the exception that Python code behind the
// stream left pending, if any (see take_source_failure), or else to the
// report itself as a builtin exception.
[[noreturn]] void raise_stream_failure(const arrow::Status& st, std::string_view what = {}) {
  nb::object cause = PyErr_Occurred() ? take_source_failure() : reported(st);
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

std::shared_ptr<arrow::Array> text_column(nb::handle array, const std::string& key) {
  const std::string message = "column " + key + " is not a 1-D array of text";
  nb::object list;
  try {
    list = array.attr("tolist")();
  } catch (nb::python_error&) {
    throw;
  }
  if (!PyList_Check(list.ptr())) invalid(message);
  arrow::StringBuilder builder;
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  check(builder.Reserve(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list.ptr(), i);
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
  }
  return check(builder.Finish());
}

std::shared_ptr<arrow::Array> bool_column(nb::handle array, const std::string& key) {
  const std::string message = "column " + key + " is not a 1-D array of booleans";
  nb::object list = array.attr("tolist")();
  if (!PyList_Check(list.ptr())) invalid(message);
  arrow::BooleanBuilder builder;
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  check(builder.Reserve(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list.ptr(), i);
    if (!PyBool_Check(item)) invalid(message);
    builder.UnsafeAppend(item == Py_True);
  }
  return check(builder.Finish());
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

template <class T>
T* capsule_pointer(nb::handle capsule, const char* name) {
  void* p = PyCapsule_GetPointer(capsule.ptr(), name);
  if (!p) throw nb::python_error();
  return static_cast<T*>(p);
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
// raised: its str, or its class when that is empty or cannot be read. pyarrow's conversion of a
// pandas frame names the column it failed on as a second argument,
// "Conversion failed for column x with type object"; a frame of geopandas
// holds a second geometry column as the type "geometry".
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

// The batches of an imported C stream; Ctrl-C is answered between batches.
std::vector<BatchPtr> read_all(arrow::RecordBatchReader& reader) {
  std::vector<BatchPtr> batches;
  SignalPoll poll(1);
  while (true) {
    poll();
    std::shared_ptr<arrow::RecordBatch> b;
    arrow::Status st = reader.ReadNext(&b);
    if (!st.ok()) raise_stream_failure(st);
    if (!b) break;
    batches.push_back(std::move(b));
  }
  return batches;
}

// Whether `obj` is a pyarrow RecordBatchReader (an IPC stream reader
// among them). pyarrow is never imported for it: an object can be one only
// once pyarrow is loaded.
bool is_pyarrow_reader(nb::handle obj) {
  nb::object lib = nb::steal(PyImport_GetModule(nb::str("pyarrow.lib").ptr()));
  if (!lib.is_valid()) {
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
  }
  nb::object cls = attribute_or_null(lib, "RecordBatchReader");
  return cls.is_valid() && PyType_Check(cls.ptr()) &&
         PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

std::shared_ptr<arrow::Schema> pyarrow_schema(nb::handle reader) {
  nb::object capsule = reader.attr("schema").attr("__arrow_c_schema__")();
  auto schema = arrow::ImportSchema(capsule_pointer<ArrowSchema>(capsule, "arrow_schema"));
  if (!schema.ok()) throw std::runtime_error(schema.status().ToString());
  return *schema;
}

// The exception that Python code behind a stream raised, pending, raised in
// turn: see take_source_failure; the data's fault is InvalidInput with the
// exception's reason, `what` before it.
[[noreturn]] void raise_source_failure(std::string_view what) {
  nb::object cause = take_source_failure();
  const std::string text = std::string(what) + export_failure(cause);
  throw_caused(error("InvalidInput", text), std::move(cause));
}

// The batches of a pyarrow RecordBatchReader of that schema, read through
// its own read_next_batch rather than its C stream: an exception that
// Python code behind it raised (a generator given to from_batches) then
// comes out as the very object raised, where the C stream hands on only a
// text. Each batch comes over the C data interface, its buffers shared;
// Ctrl-C is answered between batches.
std::vector<BatchPtr> read_pyarrow(nb::handle reader, const std::shared_ptr<arrow::Schema>& schema,
                                   std::string_view what = {}) {
  const nb::str next("read_next_batch"), export_to_c("_export_to_c");
  std::vector<BatchPtr> batches;
  SignalPoll poll(1);
  while (true) {
    poll();
    nb::object batch = nb::steal(PyObject_CallMethodNoArgs(reader.ptr(), next.ptr()));
    if (!batch.is_valid()) {
      if (!PyErr_ExceptionMatches(PyExc_StopIteration)) raise_source_failure(what);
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
      raise_source_failure(what);
    }
    // The import takes over the struct, releasing it also when it fails.
    auto imported = arrow::ImportRecordBatch(&c, schema);
    if (!imported.ok()) raise_stream_failure(imported.status(), what);
    batches.push_back(*std::move(imported));
  }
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

// Capsule destructors: a consumer that took the struct leaves it released.
template <class T>
constexpr const char* kCapsuleName = nullptr;
template <>
constexpr const char* kCapsuleName<ArrowSchema> = "arrow_schema";
template <>
constexpr const char* kCapsuleName<ArrowArray> = "arrow_array";
template <>
constexpr const char* kCapsuleName<ArrowArrayStream> = "arrow_array_stream";

template <class T>
void release_capsule(PyObject* capsule) {
  auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, kCapsuleName<T>));
  if (!p) {
    PyErr_Clear();
    return;
  }
  if (p->release) p->release(p);
  delete p;
}

// A new capsule owning the C struct that `fill` exports into; the struct is
// freed when the export fails.
template <class T, class F>
nb::object export_capsule(F&& fill) {
  auto c = std::make_unique<T>();
  c->release = nullptr;
  arrow::Status st = fill(c.get());
  if (!st.ok()) {
    if (st.IsOutOfMemory()) throw std::bad_alloc();
    raise_status(st);
  }
  PyObject* capsule = PyCapsule_New(c.get(), kCapsuleName<T>, release_capsule<T>);
  if (!capsule) {
    if (c->release) c->release(c.get());
    throw nb::python_error();
  }
  c.release();
  return nb::steal(capsule);
}

// An exported stream whose calls never let an exception out: the consumer
// calls them through C function pointers, which an exception cannot cross,
// so a failure inside Arrow's own calls (running out of memory while a wide
// batch is exported, as a rule) becomes the stream's error code, with its
// text for get_last_error.
struct GuardedStream {
  ArrowArrayStream inner;
  std::string error;

  static GuardedStream& of(ArrowArrayStream* s) { return *static_cast<GuardedStream*>(s->private_data); }

  // f() is the inner call; its failures are answered as the C interface
  // answers them, with an errno code.
  template <class F>
  static int guard(ArrowArrayStream* s, F&& f) noexcept {
    GuardedStream& g = of(s);
    try {
      return f(g.inner);
    } catch (const std::bad_alloc&) {
      return g.fail(ENOMEM, "out of memory");
    } catch (const std::exception& e) {
      return g.fail(EIO, e.what());
    } catch (...) {
      return g.fail(EIO, "unknown failure");
    }
  }

  int fail(int code, const char* text) noexcept {
    try {
      error = text;
    } catch (...) {
      error.clear();  // get_last_error then has nothing to add
    }
    return code;
  }

  static int get_schema(ArrowArrayStream* s, ArrowSchema* out) noexcept {
    out->release = nullptr;
    return guard(s, [&](ArrowArrayStream& in) { return in.get_schema(&in, out); });
  }

  static int get_next(ArrowArrayStream* s, ArrowArray* out) noexcept {
    out->release = nullptr;
    return guard(s, [&](ArrowArrayStream& in) {
      const int code = in.get_next(&in, out);
      // A half-made batch is never handed on.
      if (code != 0 && out->release) out->release(out);
      return code;
    });
  }

  static const char* get_last_error(ArrowArrayStream* s) noexcept {
    GuardedStream& g = of(s);
    if (!g.error.empty()) return g.error.c_str();
    try {
      return g.inner.get_last_error(&g.inner);
    } catch (...) {
      return nullptr;
    }
  }

  static void release(ArrowArrayStream* s) noexcept {
    auto* g = &of(s);
    try {
      if (g->inner.release) g->inner.release(&g->inner);
    } catch (...) {
      // Freeing does not allocate; there is nothing left to report to.
    }
    delete g;
    s->release = nullptr;
    s->private_data = nullptr;
  }
};

// Exports `reader` into `out` behind the guard above.
arrow::Status export_guarded_stream(const std::shared_ptr<arrow::RecordBatchReader>& reader,
                                    ArrowArrayStream* out) {
  auto g = std::make_unique<GuardedStream>();
  g->inner.release = nullptr;
  ARROW_RETURN_NOT_OK(arrow::ExportRecordBatchReader(reader, &g->inner));
  out->get_schema = &GuardedStream::get_schema;
  out->get_next = &GuardedStream::get_next;
  out->get_last_error = &GuardedStream::get_last_error;
  out->release = &GuardedStream::release;
  out->private_data = g.release();
  return arrow::Status::OK();
}

nb::object schema_capsule(const arrow::Field& field) {
  return export_capsule<ArrowSchema>([&](ArrowSchema* c) { return arrow::ExportField(field, c); });
}

std::shared_ptr<arrow::Field> struct_field(const arrow::Schema& schema) {
  return arrow::field("", arrow::struct_(schema.fields()), false, schema.metadata());
}

// The requested field when the struct type can be cast to it, else null.
std::shared_ptr<arrow::Field> requested_field(nb::handle requested,
                                              const std::shared_ptr<arrow::Field>& exported) {
  if (requested.is_none()) return nullptr;
  if (!PyCapsule_CheckExact(requested.ptr())) not_instance(requested, "PyCapsule", "requested_schema");
  auto* c = capsule_pointer<ArrowSchema>(requested, "arrow_schema");
  // Importing moves the schema out of the capsule, whose destructor then
  // finds it released.
  auto field = arrow::ImportField(c);
  if (!field.ok()) raise_plain(field.status());
  util::ensure_compute_initialized();
  if (!arrow::compute::CanCast(*exported->type(), *(*field)->type())) return nullptr;
  return (*field)->WithMetadata(exported->metadata());
}

BatchPtr cast_batch(const BatchPtr& batch, const std::shared_ptr<arrow::Field>& target) {
  auto st = batch->ToStructArray();
  if (!st.ok()) raise_plain(st.status());
  auto cast = arrow::compute::Cast(**st, target->type());
  if (!cast.ok()) raise_plain(cast.status());
  auto out = arrow::RecordBatch::FromStructArray(*cast);
  if (!out.ok()) raise_plain(out.status());
  return (*out)->ReplaceSchemaMetadata(target->metadata());
}

int column_index(const arrow::RecordBatch& batch, const std::string& name) {
  const auto& fields = batch.schema()->fields();
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i]->name() == name) return static_cast<int>(i);
  return -1;
}

[[noreturn]] void raise_missing(const arrow::RecordBatch& batch, const std::string& name);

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
      auto chunked = arrow::ImportChunkedArray(stream_of(obj, capsule));
      if (!chunked.ok()) raise_stream_failure(chunked.status(), "values: ");
      type = (*chunked)->type();
      chunks = (*chunked)->chunks();
    }
    if (chunks.size() == 1) return chunks.front();
    if (chunks.empty()) return check(arrow::MakeEmptyArray(type));
    return check(arrow::Concatenate(chunks));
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
  if (batches.size() == 1) return batches[0];
  return check(arrow::ConcatenateRecordBatches(batches));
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

bool is_geo_series(nb::handle obj) {
  // Only a loaded geopandas can have made one.
  PyObject* module = PyImport_GetModule(nb::str("geopandas").ptr());
  if (!module) {
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
  }
  nb::object series = attribute_or_null(nb::steal(module), "GeoSeries");
  if (!series.is_valid()) return false;
  const int is = PyObject_IsInstance(obj.ptr(), series.ptr());
  if (is < 0) throw nb::python_error();
  return is == 1;
}

std::string geometry_as_columns(std::string_view column) {
  return "df.drop(columns=" + util::quoted(column) +
         ").assign(x=df.geometry.x, y=df.geometry.y)";
}

bool is_table(nb::handle obj) { return nb::isinstance<Table>(obj); }

Rows table_rows(nb::handle table) {
  const BatchPtr batch = table_batch(table);
  const std::size_t n = static_cast<std::size_t>(batch->num_rows());
  Rows out(n);
  for (auto& row : out) row.reserve(static_cast<std::size_t>(batch->num_columns()));
  for (const auto& name : names(*batch)) {
    std::vector<double> values = batch_floats(*batch, name);
    for (std::size_t i = 0; i < n; ++i) out[i].push_back(values[i]);
  }
  return out;
}

nb::object wrap_table(BatchPtr batch) { return nb::cast(Table{std::move(batch)}); }

BatchPtr table_batch(nb::handle obj) {
  Table* t = nullptr;
  if (!nb::try_cast<Table*>(obj, t) || !t) return nullptr;
  return t->batch;
}

std::vector<std::string> names(const arrow::RecordBatch& batch) {
  std::vector<std::string> out;
  for (const auto& f : batch.schema()->fields()) out.push_back(f->name());
  return out;
}

std::string describe(const arrow::RecordBatch& batch) {
  std::string out;
  for (const auto& f : batch.schema()->fields()) {
    out += "\n  " + f->name() + ": " + util::type_name(*f->type());
  }
  return out;
}

nb::dict units_dict(const arrow::RecordBatch& batch) {
  nb::dict out;
  for (const auto& f : batch.schema()->fields()) {
    if (auto u = util::field_unit(*f)) out[nb::str(f->name().c_str())] = nb::str(u->c_str());
  }
  return out;
}

namespace {
void raise_missing(const arrow::RecordBatch& batch, const std::string& name) {
  throw missing(name, names(batch));
}
}  // namespace

nb::object column_array(const arrow::RecordBatch& batch, const std::string& name) {
  const int i = column_index(batch, name);
  if (i < 0) raise_missing(batch, name);
  const auto& field = batch.schema()->field(i);
  const auto& array = batch.column(i);
  const auto id = field->type()->id();
  if (id == arrow::Type::BOOL) {
    const auto& b = static_cast<const arrow::BooleanArray&>(*array);
    std::vector<uint8_t> values(static_cast<std::size_t>(b.length()));
    for (int64_t r = 0; r < b.length(); ++r) values[r] = b.IsValid(r) && b.Value(r);
    return bool_array(std::move(values));
  }
  if (util::is_numeric(*field->type())) {
    auto values = util::to_doubles(*array);
    if (!values) invalid(values.error().message());
    const auto unit = util::field_unit(*field);
    return units::tag(array1(std::move(*values)),
                      unit ? std::optional<std::string_view>(*unit) : std::nullopt);
  }
  util::ensure_compute_initialized();
  auto dense = util::decode_dictionary(array);
  if (!dense) raise_error(dense.error());
  auto cast = arrow::compute::Cast(**dense, arrow::utf8());
  if (!cast.ok()) raise_status(cast.status());
  const auto& s = static_cast<const arrow::StringArray&>(**cast);
  nb::list items;
  for (int64_t r = 0; r < s.length(); ++r) {
    if (s.IsNull(r)) {
      items.append(nb::none());
    } else {
      auto v = s.GetView(r);
      items.append(nb::steal(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()),
                                                  "replace")));
    }
  }
  return nb::module_::import_("numpy").attr("array")(items, "object");
}

std::vector<double> batch_floats(const arrow::RecordBatch& batch, const std::string& name) {
  const int i = column_index(batch, name);
  if (i < 0) raise_missing(batch, name);
  return batch_floats(batch, i);
}

std::vector<double> batch_floats(const arrow::RecordBatch& batch, int i) {
  const auto& field = batch.schema()->field(i);
  if (!util::is_numeric(*field->type())) invalid("column " + field->name() + " is not numeric");
  auto values = util::to_doubles(*batch.column(i));
  if (!values) invalid(values.error().message());
  return std::move(*values);
}

nb::object export_schema(const arrow::RecordBatch& batch) {
  return export_capsule<ArrowSchema>(
      [&](ArrowSchema* c) { return arrow::ExportSchema(*batch.schema(), c); });
}

nb::object export_array(const BatchPtr& batch, nb::handle requested_schema) {
  auto field = struct_field(*batch->schema());
  BatchPtr data = batch;
  if (auto target = requested_field(requested_schema, field)) {
    data = cast_batch(batch, target);
    field = target;
  }
  auto st = data->ToStructArray();
  if (!st.ok()) raise_status(st.status());
  nb::object schema = schema_capsule(*field);
  nb::object array =
      export_capsule<ArrowArray>([&](ArrowArray* c) { return arrow::ExportArray(**st, c); });
  return nb::make_tuple(schema, array);
}

nb::object export_stream(const BatchPtr& batch, nb::handle requested_schema) {
  auto field = struct_field(*batch->schema());
  BatchPtr data = batch;
  if (auto target = requested_field(requested_schema, field)) data = cast_batch(batch, target);
  auto reader = arrow::RecordBatchReader::Make({data}, data->schema());
  if (!reader.ok()) raise_status(reader.status());
  return export_capsule<ArrowArrayStream>(
      [&](ArrowArrayStream* c) { return export_guarded_stream(*reader, c); });
}

namespace {

[[noreturn]] void import_required(const char* method, const char* module, const char* packages) {
  (void)module;
  std::string text = std::string("Table.") + method + " needs " + packages + ": pip install " +
                     packages + " or conda install -c conda-forge " + packages;
  nb::object cause = take_pending();
  PyObject* exc = PyObject_CallOneArg(PyExc_ImportError, nb::str(text.c_str()).ptr());
  if (!exc) throw nb::python_error();
  PyException_SetCause(exc, cause.release().ptr());  // steals cause
  PyErr_SetObject(PyExc_ImportError, exc);
  Py_DECREF(exc);
  throw nb::python_error();
}

nb::module_ require(const char* method, const char* module, const char* packages) {
  PyObject* m = PyImport_ImportModule(module);
  if (!m) import_required(method, module, packages);
  return nb::steal<nb::module_>(m);
}

}  // namespace

namespace {

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

const Signature& init_sig() {
  static const Signature sig = Signature("Table.__init__").positional("data");
  return sig;
}
const Signature& column_sig() {
  static const Signature sig = Signature("Table.column").positional("name");
  return sig;
}
const Signature& filter_sig() {
  static const Signature sig = Signature("Table.filter").positional("mask").returns("Table");
  return sig;
}
const Signature& with_column_sig() {
  static const Signature sig = Signature("Table.with_column")
                                   .positional("name")
                                   .positional("values")
                                   .keyword_only("unit", "None")
                                   .returns("Table");
  return sig;
}
const Signature& with_columns_sig() {
  static const Signature sig = Signature("Table.with_columns").positional("data").returns("Table");
  return sig;
}
const Signature& with_units_sig() {
  static const Signature sig = Signature("Table.with_units").positional("units").returns("Table");
  return sig;
}
const Signature& convert_units_sig() {
  static const Signature sig =
      Signature("Table.convert_units").positional("column").keyword_only("to").returns("Table");
  return sig;
}

constexpr const char* kWithColumnDoc =
    "New table with the column `name` added or replaced: numbers (NaN is\n"
    "null) or text (None is null), in `unit` or else the unit `values` carries.";
constexpr const char* kWithUnitsDoc =
    "New table with the units of `units`, column name to unit; None\n"
    "removes one. Replacing a column's values drops its unit.\n\n"
    "A unit combines lengths (m, cm, km, ft, ...), masses (t, kt, Mt, g,\n"
    "kg, oz troy, lb, st short ton), grades (g/t, ppm, ppb, %, kg/t, oz/t\n"
    "as troy ounces per short ton, lb/st), ratios (ratio, ratio%), angles\n"
    "(deg, rad) and currencies (USD, BRL, EUR, CAD, AUD, with k and M)\n"
    "with ``*``, ``/``, ``^n`` and parentheses: ``t/m3``, ``USD/m``,\n"
    "``(g/t)^2``. ``kg metal`` is a mass of metal, never of ore. An unknown\n"
    "unit raises `InvalidInput`.";
constexpr const char* kConvertUnitsDoc =
    "New table with `column` converted to unit `to`, a unit of the same\n"
    "kind (see `with_units`): a grade never converts to a ratio, nor metal\n"
    "to ore mass, nor one currency to another. The column must have a unit.";

BatchPtr filtered(const BatchPtr& batch, nb::handle mask) {
  nb::ndarray<const bool, nb::ndim<1>, nb::ro> view;
  if (!mask.is_valid() || !nb::try_cast(mask, view, false)) {
    const bool is_array = mask.is_valid() && nb::hasattr(mask, "__array_interface__");
    not_instance(mask, is_array ? "ndarray[bool, ndim=1]" : "ndarray", "mask");
  }
  const std::size_t n = view.shape(0);
  if (static_cast<int64_t>(n) != batch->num_rows())
    invalid("mask has " + std::to_string(n) + " values, the table " +
            std::to_string(batch->num_rows()) + " rows");
  std::vector<std::uint8_t> keep(n);
  for (std::size_t i = 0; i < n; ++i) keep[i] = view(i);
  auto out = util::filter_rows(*batch, keep);
  if (!out) raise_error(out.error());
  return *std::move(out);
}

BatchPtr with_columns_of(const BatchPtr& batch, nb::handle data) {
  BatchPtr incoming = attributes_arg(data, batch->num_rows());
  BatchPtr out = batch;
  for (int i = 0; i < incoming->num_columns(); ++i) {
    if (incoming->num_rows() != out->num_rows())
      invalid("expected " + std::to_string(incoming->num_rows()) + " rows, found " +
              std::to_string(out->num_rows()));
    out = unwrap(util::set_column(*out, incoming->schema()->field(i)->name(), incoming->column(i)));
  }
  // The incoming units are stored as they came, unchecked.
  auto pairs = core::units::units(*incoming);
  std::vector<std::pair<std::string, std::optional<std::string>>> labels(pairs.begin(),
                                                                         pairs.end());
  return units::label(out, labels);
}

}  // namespace

void bind_table(nb::module_& m) {
  auto cls = add_class<Table>(
      m, "Table",
      "Table(data)\n--\n\nColumnar attribute table; exchanges data with pyarrow, polars and "
      "pandas\nthrough the Arrow PyCapsule interface.");
  keyed_by_name(cls);
  cls.def("__init__", [](Table* self, nb::args a, nb::kwargs k) {
        Bound b = init_sig().bind(a, k);
        BatchPtr batch = fill_units(to_batch(b[0]), nullptr);
        new (self) Table{std::move(batch)};
      }, nb::sig("def __init__(self, data) -> None"))
      .def("column", [](const Table& t, nb::args a, nb::kwargs k) {
        Bound b = column_sig().bind(a, k);
        return column_array(*t.batch, to_str(b[0], "name"));
      }, nb::sig(column_sig().text().c_str()),
         "The column `name` as a new NumPy array, as ``table[name]`` gives it.\n\n"
         "Numbers are float64 (nulls NaN), a `UnitArray` when the column has a\n"
         "unit; booleans are bool; other columns are object arrays of str, None\n"
         "for a null. An unknown name raises MissingColumn.")
      .def("__getitem__", [](const Table& t, nb::handle name) {
        return column_array(*t.batch, to_str(name, "name"));
      }, nb::arg("name").none())
      .def("__len__", [](const Table& t) { return t.batch->num_rows(); })
      .def("__repr__", [](const Table& t) {
        return "Table(" + std::to_string(t.batch->num_rows()) + " rows)" + describe(*t.batch);
      })
      .def_prop_ro("column_names", [](const Table& t) { return names(*t.batch); },
                   "The column names in order.")
      .def_prop_ro("num_rows", [](const Table& t) { return t.batch->num_rows(); },
                   "The number of rows.")
      .def_prop_ro("units", [](const Table& t) { return units_dict(*t.batch); },
                   "Column name to unit, for the columns that have one.")
      .def("_dtypes", [](const Table& t, nb::args a, nb::kwargs k) {
        static const Signature sig(std::string("Table._dtypes"));
        sig.bind(a, k);
        std::vector<std::string> out;
        for (const auto& f : t.batch->schema()->fields()) out.push_back(util::type_name(*f->type()));
        return out;
      }, nb::sig("def _dtypes(self) -> list[str]"), "Arrow type of each column, for display.")
      .def("filter", [](const Table& t, nb::args a, nb::kwargs k) {
        Bound b = filter_sig().bind(a, k);
        return Table{filtered(t.batch, b[0])};
      }, nb::sig(filter_sig().text().c_str()), "Rows where `mask` is true.")
      .def("with_column", [](const Table& t, nb::args a, nb::kwargs k) {
        Bound b = with_column_sig().bind(a, k);
        const std::string name = to_str(b[0], "name");
        nb::handle unit_arg = b.get(2, nb::none());
        const std::optional<std::string> unit =
            unit_arg.is_none() ? std::nullopt : std::optional(to_str(unit_arg, "unit"));
        auto column = attribute(b[1], static_cast<std::size_t>(t.batch->num_rows()));
        BatchPtr out = unwrap(util::set_column(*t.batch, name, std::move(column)));
        return Table{units::set(out, name, b[1], opt_view(unit))};
      }, nb::sig(with_column_sig().text().c_str()), kWithColumnDoc)
      .def("with_columns", [](const Table& t, nb::args a, nb::kwargs k) {
        Bound b = with_columns_sig().bind(a, k);
        return Table{with_columns_of(t.batch, b[0])};
      }, nb::sig(with_columns_sig().text().c_str()),
         "New table with the columns of `data`, a dict or table, added or replaced.")
      .def("with_units", [](const Table& t, nb::args a, nb::kwargs k) {
        Bound b = with_units_sig().bind(a, k);
        return Table{with_units(t.batch, b[0])};
      }, nb::sig(with_units_sig().text().c_str()), kWithUnitsDoc)
      .def("convert_units", [](const Table& t, nb::args a, nb::kwargs k) {
        Bound b = convert_units_sig().bind(a, k);
        const std::string column = to_str(b[0], "column");
        const std::string to = to_str(b[1], "to");
        return Table{unwrap(core::units::convert_units(t.batch, column, to))};
      }, nb::sig(convert_units_sig().text().c_str()), kConvertUnitsDoc)
      .def("to_pyarrow", [](nb::handle self, nb::args a, nb::kwargs k) {
        static const Signature sig(std::string("Table.to_pyarrow"));
        sig.bind(a, k);
        nb::module_ pa = require("to_pyarrow", "pyarrow", "pyarrow");
        return pa.attr("table")(self);
      }, nb::sig("def to_pyarrow(self) -> object"),
         "A new `pyarrow.Table` of the columns, their units kept in the field\n"
         "metadata. Raises ImportError without pyarrow.")
      .def("to_polars", [](nb::handle self, nb::args a, nb::kwargs k) {
        static const Signature sig(std::string("Table.to_polars"));
        sig.bind(a, k);
        nb::module_ pl = require("to_polars", "polars", "polars");
        return pl.attr("DataFrame")(self);
      }, nb::sig("def to_polars(self) -> object"),
         "A new `polars.DataFrame` of the columns. Raises ImportError without\n"
         "polars.")
      .def("to_pandas", [](nb::handle self, nb::args a, nb::kwargs k) {
        static const Signature sig(std::string("Table.to_pandas"));
        sig.bind(a, k);
        require("to_pandas", "pandas", "pandas pyarrow");
        nb::module_ pa = require("to_pandas", "pyarrow", "pandas pyarrow");
        return pa.attr("table")(self).attr("to_pandas")();
      }, nb::sig("def to_pandas(self) -> object"),
         "A new `pandas.DataFrame` of the columns, converted by pyarrow. Raises\n"
         "ImportError without pandas or pyarrow.")
      .def("__arrow_c_schema__", [](const Table& t, nb::args a, nb::kwargs k) {
        static const Signature sig(std::string("Table.__arrow_c_schema__"));
        sig.bind(a, k);
        return export_schema(*t.batch);
      }, nb::sig("def __arrow_c_schema__(self) -> object"))
      .def("__arrow_c_array__", [](const Table& t, nb::args a, nb::kwargs k) {
        static const Signature sig =
            Signature("Table.__arrow_c_array__").positional("requested_schema", "None");
        Bound b = sig.bind(a, k);
        return export_array(t.batch, b.get(0, nb::none()));
      }, nb::sig("def __arrow_c_array__(self, requested_schema=None) -> object"))
      .def("__arrow_c_stream__", [](const Table& t, nb::args a, nb::kwargs k) {
        static const Signature sig =
            Signature("Table.__arrow_c_stream__").positional("requested_schema", "None");
        Bound b = sig.bind(a, k);
        return export_stream(t.batch, b.get(0, nb::none()));
      }, nb::sig("def __arrow_c_stream__(self, requested_schema=None) -> object"));
  units::bind_unit_functions(m);
}

}  // namespace gralven::py
