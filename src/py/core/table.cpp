/*
 * Binds the Python class Table, which holds one shared Arrow record batch, and turns that batch
 * into NumPy arrays, rows of doubles or Arrow C structs inside capsules. Python arguments are
 * first matched by a Signature, then converted to names, columns or masks. Methods that alter data
 * wrap their result in a new Table and do not assign to the batch of the existing one. Exports
 * share one path: the requested schema is resolved, the batch is cast when that is possible, and
 * the result is exported into a struct that a capsule owns. The pyarrow, polars and pandas
 * conversions pass the Table object itself to the other library, which reads it through those
 * capsule methods.
 */
#include "py/core/table.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/compute/api.h>
#include "py/bind/nb.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/core/units.h"
#include "gralven/util/arrow.h"
#include "py/bind/module.h"
#include "py/core/table_internal.h"
#include "py/core/units.h"

namespace gralven::py {

namespace {

using table_internal::capsule_pointer;
using table_internal::check;
using table_internal::raise_status;
using table_internal::take_pending;

// Arrow failures while casting an export are raised as the builtin
// Exception.
[[noreturn]] void raise_plain(const arrow::Status& st) {
  raise_builtin(PyExc_Exception, st.ToString());
}

// Capsule destructors: a consumer that took the struct leaves it released.
template <class T>
constexpr const char* kCapsuleName = nullptr;
// Capsules are created and looked up under the same constant, since PyCapsule_GetPointer fails
// when the name differs. The strings are those the Arrow PyCapsule interface prescribes, so
// consumers depend on them too.
template <>
constexpr const char* kCapsuleName<ArrowSchema> = "arrow_schema";
template <>
constexpr const char* kCapsuleName<ArrowArray> = "arrow_array";
template <>
constexpr const char* kCapsuleName<ArrowArrayStream> = "arrow_array_stream";

template <class T>
void release_capsule(PyObject* capsule) {
  // Two layers are freed here: the release callback frees what the struct points to, and delete
  // frees the struct itself, which export_capsule allocated.
  auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, kCapsuleName<T>));
  if (!p) {
    // A destructor has no caller to raise to, and an error left pending would surface in unrelated
    // Python code.
    PyErr_Clear();
    return;
  }
  // A consumer that moves the contents out sets release to null, so they are not freed twice; the
  // empty struct still has to be deleted.
  if (p->release) p->release(p);
  delete p;
}

// A new capsule owning the C struct that `fill` exports into; the struct is
// freed when the export fails.
template <class T, class F>
nb::object export_capsule(F&& fill) {
  // The unique_ptr owns the struct until the capsule exists, so each throw before that point frees
  // the struct.
  auto c = std::make_unique<T>();
  // In the Arrow C interface a null release marks a struct that holds nothing.
  c->release = nullptr;
  arrow::Status st = fill(c.get());
  if (!st.ok()) {
    // Kept apart from other statuses so that Python sees MemoryError, which is what nanobind makes
    // of std::bad_alloc.
    if (st.IsOutOfMemory()) throw std::bad_alloc();
    raise_status(st);
  }
  PyObject* capsule = PyCapsule_New(c.get(), kCapsuleName<T>, release_capsule<T>);
  if (!capsule) {
    // Without a capsule its destructor will not run, and the unique_ptr would free just the
    // struct, so the exported contents are released by hand.
    if (c->release) c->release(c.get());
    throw nb::python_error();
  }
  // Ownership passes to the capsule here. Doing this before the null check would leak the struct
  // when PyCapsule_New fails.
  c.release();
  return nb::steal(capsule);
}

// An exported stream whose calls never let an exception out: the consumer
// calls them through C function pointers, which an exception cannot cross,
// so a failure inside Arrow's own calls (running out of memory while a wide
// batch is exported, as a rule) becomes the stream's error code, with its
// text for get_last_error.
struct GuardedStream {
  // Arrow's own stream, with its own private_data. Its callbacks must be given the address of this
  // member, not that of the outer stream.
  ArrowArrayStream inner;
  // Text of an exception caught by guard. While it is empty, get_last_error asks the inner stream
  // instead.
  std::string error;

  // Valid from export_guarded_stream, which sets private_data, until release, which nulls it. The
  // state is found through this pointer rather than the address of `s` because a consumer may move
  // the outer struct elsewhere.
  static GuardedStream& of(ArrowArrayStream* s) { return *static_cast<GuardedStream*>(s->private_data); }

  // f() is the inner call; its failures are answered as the C interface
  // answers them, with an errno code.
  template <class F>
  static int guard(ArrowArrayStream* s, F&& f) noexcept {
    GuardedStream& g = of(s);
    try {
      // An error code the inner call returns passes through unchanged, with its text left in the
      // inner stream. Exceptions alone are translated: bad_alloc gives ENOMEM, anything else EIO.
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
      // Copying the text can itself run out of memory, and an exception leaving this noexcept
      // function would end the process.
      error = text;
    } catch (...) {
      error.clear();  // get_last_error then has nothing to add
    }
    return code;
  }

  static int get_schema(ArrowArrayStream* s, ArrowSchema* out) noexcept {
    // If the inner call fails before writing anything, the consumer is left with a struct that
    // reads as released rather than one with a garbage callback.
    out->release = nullptr;
    return guard(s, [&](ArrowArrayStream& in) { return in.get_schema(&in, out); });
  }

  static int get_next(ArrowArrayStream* s, ArrowArray* out) noexcept {
    // This also gives the check after the inner call a defined value to read. The end of the
    // stream is code 0 with release still null, so it passes through as a success.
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
    // The returned pointer refers to the stored string, so it holds until a later failure
    // overwrites the text or the stream is released.
    if (!g.error.empty()) return g.error.c_str();
    try {
      return g.inner.get_last_error(&g.inner);
    } catch (...) {
      return nullptr;
    }
  }

  static void release(ArrowArrayStream* s) noexcept {
    // Fetched before anything is freed, because private_data is the only link from the outer
    // stream to its state.
    auto* g = &of(s);
    try {
      if (g->inner.release) g->inner.release(&g->inner);
    } catch (...) {
      // Freeing does not allocate; there is nothing left to report to.
    }
    // The inner stream lives inside `g`, so it is released before this. The outer struct is
    // separate memory, which release_capsule or the consumer still owns.
    delete g;
    // The C interface requires a released struct to have a null release; release_capsule tests
    // exactly this before calling it.
    s->release = nullptr;
    s->private_data = nullptr;
  }
};

// Exports `reader` into `out` behind the guard above.
arrow::Status export_guarded_stream(const std::shared_ptr<arrow::RecordBatchReader>& reader,
                                    ArrowArrayStream* out) {
  // Heap storage keeps the inner stream at a fixed address while the outer struct may be moved
  // around.
  auto g = std::make_unique<GuardedStream>();
  g->inner.release = nullptr;
  // On failure `out` is untouched, its release still null from export_capsule, and the unique_ptr
  // frees the wrapper.
  ARROW_RETURN_NOT_OK(arrow::ExportRecordBatchReader(reader, &g->inner));
  out->get_schema = &GuardedStream::get_schema;
  out->get_next = &GuardedStream::get_next;
  out->get_last_error = &GuardedStream::get_last_error;
  out->release = &GuardedStream::release;
  // From here the release callback is the owner. This comes after the one step that can fail, so
  // no error path has to undo it.
  out->private_data = g.release();
  return arrow::Status::OK();
}

nb::object schema_capsule(const arrow::Field& field) {
  return export_capsule<ArrowSchema>([&](ArrowSchema* c) { return arrow::ExportField(field, c); });
}

// The C interface passes a batch as a single struct array with the columns as children. The field
// is not nullable because a batch has no null rows as such, and it carries the schema metadata,
// which would otherwise be lost.
std::shared_ptr<arrow::Field> struct_field(const arrow::Schema& schema) {
  return arrow::field("", arrow::struct_(schema.fields()), false, schema.metadata());
}

// The requested field when the struct type can be cast to it, else null.
std::shared_ptr<arrow::Field> requested_field(nb::handle requested,
                                              const std::shared_ptr<arrow::Field>& exported) {
  // A null result is not an error: it tells export_array and export_stream to export the table
  // with its own types.
  if (requested.is_none()) return nullptr;
  if (!PyCapsule_CheckExact(requested.ptr())) not_instance(requested, "PyCapsule", "requested_schema");
  auto* c = capsule_pointer<ArrowSchema>(requested, "arrow_schema");
  // Importing moves the schema out of the capsule, whose destructor then
  // finds it released.
  auto field = arrow::ImportField(c);
  if (!field.ok()) raise_plain(field.status());
  // cast_batch relies on this call too, as it runs only after this function has returned a target.
  util::ensure_compute_initialized();
  // This looks at types, not values, so a cast accepted here can still fail in cast_batch: 300 in
  // an int64 column does not fit a requested int8, and the default cast options refuse to wrap it.
  if (!arrow::compute::CanCast(*exported->type(), *(*field)->type())) return nullptr;
  // Names and types come from the request, but the top-level metadata stays that of the table.
  return (*field)->WithMetadata(exported->metadata());
}

BatchPtr cast_batch(const BatchPtr& batch, const std::shared_ptr<arrow::Field>& target) {
  // The columns are cast together as one struct array, which is then split back into a batch.
  auto st = batch->ToStructArray();
  if (!st.ok()) raise_plain(st.status());
  auto cast = arrow::compute::Cast(**st, target->type());
  if (!cast.ok()) raise_plain(cast.status());
  auto out = arrow::RecordBatch::FromStructArray(*cast);
  if (!out.ok()) raise_plain(out.status());
  // A struct array has no place for schema metadata, so it is put back from the target field.
  return (*out)->ReplaceSchemaMetadata(target->metadata());
}

// Returns the first match, or -1 for an unknown name. Arrow's own GetFieldIndex also answers -1
// when a name occurs twice, which would make such a column look missing.
int column_index(const arrow::RecordBatch& batch, const std::string& name) {
  const auto& fields = batch.schema()->fields();
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i]->name() == name) return static_cast<int>(i);
  return -1;
}

[[noreturn]] void raise_missing(const arrow::RecordBatch& batch, const std::string& name);

}  // namespace

bool is_table(nb::handle obj) { return nb::isinstance<Table>(obj); }

// Turns columns into rows: x = [1, 2] and y = [3, 4] give [[1, 3], [2, 4]]. `table` must be a
// Table, since the batch is used without a null check, and a column that is not numeric raises.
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

// Shares the batch without copying it. Other objects give null, so callers that have not checked
// the type must test the result.
BatchPtr table_batch(nb::handle obj) {
  Table* t = nullptr;
  // A cast to a pointer accepts None and yields null, hence the second test.
  if (!nb::try_cast<Table*>(obj, t) || !t) return nullptr;
  return t->batch;
}

std::vector<std::string> names(const arrow::RecordBatch& batch) {
  std::vector<std::string> out;
  for (const auto& f : batch.schema()->fields()) out.push_back(f->name());
  return out;
}

// Each entry starts with its own line break, so __repr__ can append the text directly and a table
// without columns adds nothing.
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
    // Columns without a unit are left out rather than mapped to None.
    if (auto u = util::field_unit(*f)) out[nb::str(f->name().c_str())] = nb::str(u->c_str());
  }
  return out;
}

namespace {
void raise_missing(const arrow::RecordBatch& batch, const std::string& name) {
  throw missing(name, names(batch));
}
}  // namespace

// The type picks one of three routes: booleans, numbers as float64, and everything else as text in
// an object array.
nb::object column_array(const arrow::RecordBatch& batch, const std::string& name) {
  const int i = column_index(batch, name);
  if (i < 0) raise_missing(batch, name);
  const auto& field = batch.schema()->field(i);
  const auto& array = batch.column(i);
  const auto id = field->type()->id();
  if (id == arrow::Type::BOOL) {
    const auto& b = static_cast<const arrow::BooleanArray&>(*array);
    std::vector<uint8_t> values(static_cast<std::size_t>(b.length()));
    // A NumPy bool has no null, so a null reads as false: [true, null, false] gives 1, 0, 0.
    // Validity is tested first because the value bit under a null means nothing.
    for (int64_t r = 0; r < b.length(); ++r) values[r] = b.IsValid(r) && b.Value(r);
    return bool_array(std::move(values));
  }
  if (util::is_numeric(*field->type())) {
    auto values = util::to_doubles(*array);
    if (!values) invalid(values.error().message());
    const auto unit = util::field_unit(*field);
    // The view borrows from `unit`, which is a named local so that the text outlives the call.
    return units::tag(array1(std::move(*values)),
                      unit ? std::optional<std::string_view>(*unit) : std::nullopt);
  }
  util::ensure_compute_initialized();
  // Dictionary columns are expanded first, so the cast sees plain values. Other types, such as
  // dates, become their text form, and a type that has no cast to text raises.
  auto dense = util::decode_dictionary(array);
  if (!dense) raise_error(dense.error());
  auto cast = arrow::compute::Cast(**dense, arrow::utf8());
  if (!cast.ok()) raise_status(cast.status());
  // This downcast is valid because the cast target is utf8; large_utf8 would yield a different
  // array class.
  const auto& s = static_cast<const arrow::StringArray&>(**cast);
  nb::list items;
  for (int64_t r = 0; r < s.length(); ++r) {
    if (s.IsNull(r)) {
      items.append(nb::none());
    } else {
      auto v = s.GetView(r);
      // Bytes that are not valid UTF-8 become replacement characters, so one bad value does not
      // make the whole column unreadable.
      items.append(nb::steal(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()),
                                                  "replace")));
    }
  }
  // Without the explicit dtype NumPy would choose a fixed-width string type for a list of plain
  // strings.
  return nb::module_::import_("numpy").attr("array")(items, "object");
}

std::vector<double> batch_floats(const arrow::RecordBatch& batch, const std::string& name) {
  const int i = column_index(batch, name);
  if (i < 0) raise_missing(batch, name);
  return batch_floats(batch, i);
}

void require_numeric(const arrow::Field& field) {
  if (!util::is_numeric(*field.type())) invalid("column " + field.name() + " is not numeric");
}

// `i` must be a valid column index, as it is not checked here. The overload taking a name gets it
// from column_index after ruling out -1.
std::vector<double> batch_floats(const arrow::RecordBatch& batch, int i) {
  require_numeric(*batch.schema()->field(i));
  auto values = util::to_doubles(*batch.column(i));
  if (!values) invalid(values.error().message());
  // The move is needed because the vector sits inside a local wrapper; returning it plainly would
  // copy it.
  return std::move(*values);
}

nb::object export_schema(const arrow::RecordBatch& batch) {
  return export_capsule<ArrowSchema>(
      [&](ArrowSchema* c) { return arrow::ExportSchema(*batch.schema(), c); });
}

nb::object export_array(const BatchPtr& batch, nb::handle requested_schema) {
  auto field = struct_field(*batch->schema());
  BatchPtr data = batch;
  // Data and field change together, since the schema capsule must describe exactly the array
  // exported beside it.
  if (auto target = requested_field(requested_schema, field)) {
    data = cast_batch(batch, target);
    field = target;
  }
  auto st = data->ToStructArray();
  if (!st.ok()) raise_status(st.status());
  // If the array export then fails, this capsule goes out of scope and its destructor frees the
  // schema.
  nb::object schema = schema_capsule(*field);
  nb::object array =
      export_capsule<ArrowArray>([&](ArrowArray* c) { return arrow::ExportArray(**st, c); });
  // The interface fixes this order: schema first, then array.
  return nb::make_tuple(schema, array);
}

nb::object export_stream(const BatchPtr& batch, nb::handle requested_schema) {
  auto field = struct_field(*batch->schema());
  BatchPtr data = batch;
  if (auto target = requested_field(requested_schema, field)) data = cast_batch(batch, target);
  // The reader yields a single batch. It takes the schema of `data`, not of `batch`, because a
  // cast may have changed the types.
  auto reader = arrow::RecordBatchReader::Make({data}, data->schema());
  if (!reader.ok()) raise_status(reader.status());
  return export_capsule<ArrowArrayStream>(
      [&](ArrowArrayStream* c) { return export_guarded_stream(*reader, c); });
}

namespace {

[[noreturn]] void import_required(const char* method, const char* module, const char* packages) {
  (void)module;
  // `packages` lists everything the method needs, even when just one import failed, so the
  // suggested command is enough by itself.
  std::string text = std::string("Table.") + method + " needs " + packages + ": pip install " +
                     packages + " or conda install -c conda-forge " + packages;
  // The pending import error is taken before more Python calls are made, because those must not
  // run with an exception set.
  nb::object cause = take_pending();
  PyObject* exc = PyObject_CallOneArg(PyExc_ImportError, nb::str(text.c_str()).ptr());
  if (!exc) throw nb::python_error();
  PyException_SetCause(exc, cause.release().ptr());  // steals cause
  // PyErr_SetObject takes its own reference, so ours is dropped next; python_error then picks up
  // the pending exception.
  PyErr_SetObject(PyExc_ImportError, exc);
  Py_DECREF(exc);
  throw nb::python_error();
}

nb::module_ require(const char* method, const char* module, const char* packages) {
  PyObject* m = PyImport_ImportModule(module);
  // Any failure while importing ends here, including one raised inside an installed package; the
  // original exception stays visible as the cause.
  if (!m) import_required(method, module, packages);
  return nb::steal<nb::module_>(m);
}

}  // namespace

namespace {

// The view points into `s`, so `s` must outlive it and must not be a temporary that dies sooner.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

const Signature& init_sig() {
  static const Signature sig = Signature("Table.__init__").positional("data");
  return sig;
}
// Like the accessors below, this serves twice: bind() matches the arguments by it, and text()
// supplies the signature shown in Python, so the two stay in step. The static is built once, on
// first use.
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
  // The last argument turns implicit conversion off. Otherwise row numbers such as [0, 2] could
  // pass as the mask [false, true].
  if (!mask.is_valid() || !nb::try_cast(mask, view, false)) {
    // Separates an array of the wrong type or dimension from something that is no array at all, so
    // the error names what was expected.
    const bool is_array = mask.is_valid() && nb::hasattr(mask, "__array_interface__");
    not_instance(mask, is_array ? "ndarray[bool, ndim=1]" : "ndarray", "mask");
  }
  const std::size_t n = view.shape(0);
  if (static_cast<int64_t>(n) != batch->num_rows())
    invalid("mask has " + std::to_string(n) + " values, the table " +
            std::to_string(batch->num_rows()) + " rows");
  std::vector<std::uint8_t> keep(n);
  // Indexing through the view follows the array's strides, so a sliced mask such as m[::2] is read
  // correctly.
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
    // Each step builds on the previous result, while `batch` stays as it was, so a failure partway
    // leaves the original table unaffected.
    out = unwrap(util::set_column(*out, incoming->schema()->field(i)->name(), incoming->column(i)));
  }
  // The incoming units are stored as they came, unchecked.
  auto pairs = core::units::units(*incoming);
  // set_column was handed just names and values, so the units go on in this second pass. The copy
  // wraps each unit in an optional for label.
  std::vector<std::pair<std::string, std::optional<std::string>>> labels(pairs.begin(),
                                                                         pairs.end());
  return units::label(out, labels);
}

}  // namespace

void bind_table(nb::module_& m) {
  auto cls = add_class<Table>(
      m, "Table",
      "Table(data)\n--\n\nColumnar attribute table; exchanges data with pyarrow, polars and "
      "pandas\nthrough the Arrow PyCapsule interface.\n\n"
      "A stream is read a batch at a time, and Ctrl-C stops its reading, and\n"
      "the joining of its batches, with KeyboardInterrupt. Another library's C\n"
      "stream hands on only the text of what Python code behind it raised: Ctrl-C\n"
      "there is told by the signal, and an exception that a SIGINT handler of\n"
      "one's own raised arrives as InvalidInput carrying that text.");
  keyed_by_name(cls);
  cls.def("__init__", [](Table* self, nb::args a, nb::kwargs k) {
        // Methods take raw args and kwargs so that the Signature, not nanobind's overload
        // matching, checks them and words the errors.
        Bound b = init_sig().bind(a, k);
        BatchPtr batch = fill_units(to_batch(b[0]), nullptr);
        // nanobind hands over uninitialised storage, so the object is constructed in place. The
        // conversion that can throw runs before this.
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
        // None is let through by the argument annotation, so to_str answers it rather than
        // nanobind's overload error.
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
        // Index 2 is the place of `unit` in with_column_sig; keyword-only parameters are numbered
        // after the positional ones, so reordering the signature means changing these indices.
        nb::handle unit_arg = b.get(2, nb::none());
        const std::optional<std::string> unit =
            unit_arg.is_none() ? std::nullopt : std::optional(to_str(unit_arg, "unit"));
        auto column = attribute(b[1], static_cast<std::size_t>(t.batch->num_rows()));
        BatchPtr out = unwrap(util::set_column(*t.batch, name, std::move(column)));
        // The unit is set after the column is in place. The original `values` object is passed
        // along because it may carry a unit of its own, used when none is given.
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
        // `self` is taken as a handle, not a Table, because the Python object itself is handed on
        // for pyarrow to read through the capsule methods.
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
        // The module is not used here; importing it reports a missing pandas before any conversion
        // work starts. Both calls name both packages, so the message is complete whichever is
        // absent.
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
        // An omitted argument becomes None, for which requested_field returns null and the batch
        // is exported uncast.
        return export_array(t.batch, b.get(0, nb::none()));
      }, nb::sig("def __arrow_c_array__(self, requested_schema=None) -> object"))
      .def("__arrow_c_stream__", [](const Table& t, nb::args a, nb::kwargs k) {
        static const Signature sig =
            Signature("Table.__arrow_c_stream__").positional("requested_schema", "None");
        Bound b = sig.bind(a, k);
        // The exported stream shares ownership of the batch, so it stays readable after the Table
        // is gone.
        return export_stream(t.batch, b.get(0, nb::none()));
      }, nb::sig("def __arrow_c_stream__(self, requested_schema=None) -> object"));
  units::bind_unit_functions(m);
}

}  // namespace gralven::py
