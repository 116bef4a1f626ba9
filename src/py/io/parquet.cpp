// The Parquet container in front of Python: read_parquet, write_parquet,
// BlockModelFile with its chunk iterator, and map_blocks.
#include "py/io/files.h"

#include <arrow/api.h>
#include "py/bind/nb.h"

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/io/nodata.h"
#include "gralven/io/parquet.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/bind/memory_budget.h"
#include "py/bind/module.h"
#include "py/core/polylines.h"
#include "py/core/table.h"

namespace gralven::py {

namespace pq = io::parquet;

// Reads and writes Parquet as tables or containers, and streams block models too large for memory.
// The one-shot functions turn their arguments into C++ values, run the engine through
// run_interruptible without the interpreter lock, and pass its result through io_unwrap, which
// raises a file error. BlockModelFile keeps a reader and its chunks method returns an iterator
// tied to the calling thread, while map_blocks calls back into Python for the pieces and therefore
// keeps the lock. The path and error helpers at the top also serve the other format files. bind_io
// needs the four container classes on the module first.
std::filesystem::path path_arg(nb::handle value, std::string_view param) {
  std::string native = processing(param, [&] {
    PyObject* fs = PyOS_FSPath(value.ptr());
    if (!fs) throw nb::python_error();
    nb::object text = nb::steal(fs);
    // os.fspath lets bytes through, also from an object's __fspath__, so they are refused here.
    // The error is given the caller's own value, not what __fspath__ returned.
    if (!PyUnicode_Check(text.ptr())) not_instance(value, "str", param);
    PyObject* encoded = PyUnicode_EncodeFSDefault(text.ptr());
    if (!encoded) throw nb::python_error();
    nb::object bytes = nb::steal(encoded);
    // The size is passed because a string built from the pointer alone would end at the first NUL,
    // and the search below would then find nothing to refuse.
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
  });
  // The system call would end the path at the NUL and open another file.
  if (native.find('\0') != std::string::npos)
    invalid(std::string(param) + " must not contain a NUL character");
  return std::filesystem::path(std::move(native));
}

// Declared noreturn in the header: raise_error has to leave by an exception, and callers read the
// result's value right after without a second test.
void raise_io_error(const io::Error& e) { raise_error(e); }

// None, or a sequence other than str; its items are converted later.
std::optional<nb::object> nodata_arg(nb::handle value) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  // A str is a sequence too, so without the first test "NA" would turn into the markers "N" and
  // "A". Sets, dicts and generators fail PySequence_Check.
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    not_instance(value, "Sequence", "nodata");
  }
  return nb::borrow(value);
}

// Each item a str (a Text marker) or a number (a Number marker), in order.
std::vector<io::Nodata> nodata_list(const std::optional<nb::object>& value) {
  // Only None or an omitted argument brings the defaults; an empty sequence gives an empty marker
  // list.
  if (!value) return io::default_nodata();
  // Copies the sequence into a private list. Converting an item can run Python code through
  // __float__, and if that changed the caller's list, the borrowed items and the count taken here
  // would no longer hold.
  nb::object items = nb::steal(PySequence_List(value->ptr()));
  if (!items.is_valid()) throw nb::python_error();
  std::vector<io::Nodata> out;
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.ptr(), i);
    if (PyUnicode_Check(item)) {
      Py_ssize_t size = 0;
      // The size keeps a NUL inside the text. The call returns null with an exception set for text
      // UTF-8 cannot hold, such as a lone surrogate.
      const char* text = PyUnicode_AsUTF8AndSize(item, &size);
      if (!text) throw nb::python_error();
      out.push_back(io::Nodata::text(std::string(text, static_cast<std::size_t>(size))));
      continue;
    }
    const double v = PyFloat_AsDouble(item);
    // -1.0 is both a legal marker and the error value of PyFloat_AsDouble, so only the pending
    // exception tells them apart: -1 is kept, None is refused. The pending exception is cleared
    // before InvalidInput takes its place. An int too large for a double, such as 10**400, ends
    // here as well.
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      invalid("nodata must hold numbers or strings");
    }
    out.push_back(io::Nodata::number(v));
  }
  return out;
}


namespace {

template <class T>
T io_unwrap(io::IoResult<T>&& r) {
  if (!r) raise_io_error(r.error());
  if constexpr (!std::is_void_v<T>) return *std::move(r);
}

nb::object text_or_none(const std::optional<std::string>& s) {
  if (!s) return nb::none();
  return nb::str(s->c_str(), s->size());
}

nb::list floats3(const std::array<double, 3>& v) {
  nb::list out;
  for (double x : v) out.append(x);
  return out;
}

// `units`: None or a dict of str to str.
std::optional<std::map<std::string, std::string>> units_arg(nb::handle value) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  if (!PyDict_Check(value.ptr())) not_instance(value, "dict", "units");
  std::map<std::string, std::string> out;
  PyObject *key, *unit;
  Py_ssize_t pos = 0;
  // PyDict_Next gives borrowed references and the dict must not change size during the loop; key
  // and unit are copied into C++ strings at once. An empty dict yields an empty map, not nullopt.
  while (PyDict_Next(value.ptr(), &pos, &key, &unit)) {
    out[to_str(key, "units")] = to_str(unit, "units");
  }
  return out;
}

std::optional<std::string> optional_str(nb::handle value, std::string_view param) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return to_str(value, param);
}

// --- read_parquet / write_parquet ---------------------------------------------------

const Signature& read_sig() {
  static const Signature s = Signature("read_parquet")
                                 .returns("Table | PointSet | Polylines | BlockModel")
                                 .positional("path")
                                 .keyword_only("units", "None")
                                 .keyword_only("length_unit", "None");
  return s;
}

const Signature& write_sig() {
  static const Signature s =
      Signature("write_parquet").returns("None").positional("path").positional("data");
  return s;
}

// The attributes with units filled, then the length unit where the file had none.
template <class C>
C finish_container(C value, const std::map<std::string, std::string>* units,
                   const std::optional<std::string>& length_unit) {
  // The next test compares pointers, not contents, so it relies on fill_units returning the very
  // batch it was given when no unit changes.
  BatchPtr filled = fill_units(value.attributes(), units);
  // Setting the attributes copies the coordinates or blocks: only when a unit changed.
  C out = filled == value.attributes() ? std::move(value) : unwrap(value.with_attributes(filled));
  // A unit stored in the file wins: a file in ft read with length_unit "m" stays in ft, and the
  // argument's text is not even resolved. The py:: prefix is needed because the parameter hides
  // the function of that name.
  if (!out.length_unit()) out.set_length_unit(py::length_unit(length_unit));
  return out;
}

nb::object read_parquet(nb::args a, nb::kwargs k) {
  Bound b = read_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  const auto units = processing("units", [&] { return units_arg(b[1]); });
  const auto length = optional_str(b[2], "length_unit");
  io::IoResult<pq::Stored> stored = run_interruptible([&] { return pq::read_parquet(path); });
  pq::Stored value = io_unwrap(std::move(stored));
  const auto* map = units ? &*units : nullptr;
  if (auto* batch = std::get_if<BatchPtr>(&value)) return wrap_table(fill_units(*batch, map));
  if (auto* points = std::get_if<core::PointSet>(&value))
    return wrap_points(finish_container(std::move(*points), map, length));
  if (auto* lines = std::get_if<core::Polylines>(&value))
    return wrap_polylines(finish_container(std::move(*lines), map, length));
  // The last alternative is taken without a test: if Stored held a type not handled above,
  // std::get would throw here until a branch is added.
  return wrap_block_model(finish_container(std::move(std::get<core::BlockModel>(value)), map, length));
}

// Each container type is tried by pointer before the table path, which takes whatever is left. The
// pointers stay valid with the lock released because the call's arguments hold the object.
void write_parquet(nb::args a, nb::kwargs k) {
  Bound b = write_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  nb::handle data = b[1];
  io::IoResult<void> done;
  if (const core::PointSet* points = point_set_of(data)) {
    done = run_interruptible([&] { return pq::write_points(path, *points); });
  } else if (const core::Polylines* lines = polylines_of(data)) {
    done = run_interruptible([&] { return pq::write_polylines(path, *lines); });
  } else if (const core::BlockModel* model = block_model_of(data)) {
    // The cell index the file adds (the only column of a regular model
    // without attributes) is built whole before the file is written.
    check_memory(pq::block_model_write_bytes(*model),
                 "writing " + std::to_string(model->rows()) + " blocks to Parquet",
                 "write a part of the model at a time");
    done = run_interruptible([&] { return pq::write_block_model(path, *model); });
  } else {
    // Conversion touches Python objects and so runs before the lock is released. The schema goes
    // along separately, since with no batches it is the only source of the column names and types.
    auto [schema, batches] = to_batches(data);
    done = run_interruptible([&] { return pq::write_table(path, schema, batches); });
  }
  io_unwrap(std::move(done));
}

// --- BlockModelFile -----------------------------------------------------------------

struct PyBlockModelFile {
  pq::BlockModelReader reader;
};

// One pass over a file: chunks moves forward with each __next__, owner is the thread that called
// chunks(), and busy is held by a BusyGuard while a piece is being read.
struct PyBlockChunkIterator {
  pq::BlockChunks chunks;
  std::thread::id owner;
  BusyFlag busy;
};

const Signature& file_sig() {
  static const Signature s = Signature("BlockModelFile").positional("path");
  return s;
}

const Signature& chunks_sig() {
  static const Signature s = Signature("BlockModelFile.chunks")
                                 .returns("Iterator[BlockModel]")
                                 .keyword_only("rows", "1000000")
                                 .keyword_only("columns", "None");
  return s;
}

// For 24 blocks in a 4 by 3 by 2 grid without attributes this gives "BlockModelFile(24 blocks,
// count [4, 3, 2], columns [])". The first number counts stored blocks, so for a masked model it
// can be below the product of the counts.
std::string file_repr(const pq::BlockModelReader& r) {
  std::string out = "BlockModelFile(" + std::to_string(r.rows()) + " blocks, count [";
  const auto& c = r.geometry().count;
  out += std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]);
  out += "], columns [";
  for (std::size_t i = 0; i < r.column_names().size(); ++i) {
    if (i) out += ", ";
    out += util::quoted(r.column_names()[i]);
  }
  return out + "])";
}

// `columns`: None, or a sequence of str (a bare str is refused).
std::optional<std::vector<std::string>> columns_arg(nb::handle value) {
  // Omitted or None returns nullopt, which stands for all columns; an empty sequence returns an
  // empty list instead.
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
    not_instance(value, "Sequence[str]", "columns");
  std::vector<std::string> out;
  // A list or tuple comes back as itself with a new reference, other sequences as a new list. The
  // items read below are borrowed, so seq has to outlive the loop.
  nb::object seq = nb::steal(PySequence_Fast(value.ptr(), "columns must be a sequence"));
  if (!seq.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i)
    out.push_back(to_str(PySequence_Fast_GET_ITEM(seq.ptr(), i), "columns"));
  return out;
}

// --- map_blocks -----------------------------------------------------------------------

const Signature& map_sig() {
  static const Signature s = Signature("map_blocks")
                                 .returns("None")
                                 .positional("path")
                                 .positional("out")
                                 .positional("func")
                                 .keyword_only("rows", "1000000")
                                 .keyword_only("keep", "True");
  return s;
}

// A file error, or a Python exception raised while handling a piece.
struct StreamError {
  // The constructors fill exactly one of the two members; map_blocks relies on this when it tests
  // python and otherwise reads file.
  std::optional<io::Error> file;
  std::optional<nb::python_error> python;
  StreamError(io::Error e) : file(std::move(e)) {}  // NOLINT: implicit by design
  StreamError(nb::python_error e) : python(std::move(e)) {}  // NOLINT
};

// Runs without run_interruptible, since step calls Python for each piece and needs the lock. A
// Python exception travels through the engine as a value in StreamError and is thrown again once
// stream_map has returned.
void map_blocks(nb::args a, nb::kwargs k) {
  Bound b = map_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  const std::filesystem::path out = path_arg(b[1], "out");
  nb::handle func = b[2];
  const std::uint64_t rows = b[3] ? to_unsigned(b[3], "rows") : 1'000'000;
  const bool keep = b[4] ? to_bool(b[4], "keep") : true;

  auto step = [&](const core::BlockModel& piece) -> std::expected<pq::Columns, StreamError> {
    try {
      nb::object result = call_with_block_model(piece, func);
      // An empty dict adds nothing; it has no row count to check.
      if (PyDict_Check(result.ptr()) && PyDict_Size(result.ptr()) == 0) return pq::Columns{};
      BatchPtr batch = to_batch(result);
      // The new columns are stored beside the piece's own rows, so lengths must match: 999 rows
      // for a chunk of 1000 are refused.
      if (static_cast<std::uint64_t>(batch->num_rows()) != piece.rows())
        invalid("func returned " + std::to_string(batch->num_rows()) + " rows for a chunk of " +
                std::to_string(piece.rows()));
      pq::Columns columns;
      // Adds shared pointers to the Arrow arrays, so the column data is not copied and outlives
      // batch.
      for (int i = 0; i < batch->num_columns(); ++i)
        columns.emplace_back(batch->schema()->field(i)->name(), batch->column(i));
      return columns;
    } catch (nb::python_error& e) {
      return std::unexpected(StreamError(std::move(e)));
    }
  };
  auto run = pq::stream_map<StreamError>(path, out, rows, keep, step);
  if (!run) {
    if (run.error().python) throw std::move(*run.error().python);
    raise_io_error(*run.error().file);
  }
}

}  // namespace

void bind_io(nb::module_& m) {
  auto file_cls = add_class<PyBlockModelFile>(
      m, "BlockModelFile",
      "BlockModelFile(path)\n--\n\n"
      "A block model file read in chunks, for models larger than memory.");
  // nanobind passes self as raw storage, so the object is built in place. If opening fails, the
  // exception leaves before the object exists.
  file_cls.def("__init__", [](PyBlockModelFile* self, nb::args a, nb::kwargs k) {
    Bound b = file_sig().bind(a, k);
    const std::filesystem::path path = path_arg(b[0], "path");
    new (self) PyBlockModelFile{io_unwrap(pq::BlockModelReader::open(path))};
  });
  file_cls.def("__len__", [](const PyBlockModelFile& f) { return f.reader.rows(); });
  file_cls.def("__repr__", [](const PyBlockModelFile& f) { return file_repr(f.reader); });
  file_cls.def_prop_ro("column_names", [](const PyBlockModelFile& f) {
    nb::list out;
    for (const auto& name : f.reader.column_names()) out.append(nb::str(name.c_str(), name.size()));
    return out;
  },
      "The names of the attribute columns in the file, in order.");
  file_cls.def_prop_ro(
      "crs", [](const PyBlockModelFile& f) { return text_or_none(f.reader.crs()); },
      nb::sig("def crs(self, /) -> str | None"),
      "The coordinate reference system stored in the file, or None.");
  file_cls.def_prop_ro("origin", [](const PyBlockModelFile& f) { return floats3(f.reader.geometry().origin); },
      "[x, y, z] of the grid's outer corner, the low corner of cell (0, 0, 0).");
  file_cls.def_prop_ro("size", [](const PyBlockModelFile& f) { return floats3(f.reader.geometry().size); },
      "[dx, dy, dz] block size along the grid's axes.");
  file_cls.def_prop_ro("count", [](const PyBlockModelFile& f) {
    nb::list out;
    for (std::uint64_t n : f.reader.geometry().count) out.append(n);
    return out;
  },
      "[nx, ny, nz] number of blocks along the grid's axes.");
  file_cls.def_prop_ro("rotation", [](const PyBlockModelFile& f) {
    const core::Rotation& r = f.reader.geometry().rotation;
    return floats3({r.azimuth, r.dip, r.rake});
  },
      "[azimuth, dip, rake] in degrees, turning the grid about its origin.");

  // The iterator is reached only through chunks, so it is not left on the module.
  nb::class_<PyBlockChunkIterator> iter_cls(
      m, "BlockChunkIterator",
      "Iterator over the `BlockModel` pieces of a file, as `BlockModelFile.chunks`\n"
      "gives them; only the thread that created it may use it.");
  iter_cls.attr("__module__") = "gralven";
  iter_cls.def("__iter__", [](nb::handle self) { return nb::borrow(self); });
  // The thread test comes first, so a call from another thread touches neither busy nor the read
  // position.
  iter_cls.def("__next__", [](PyBlockChunkIterator& it) {
    if (std::this_thread::get_id() != it.owner)
      raise_builtin(PyExc_RuntimeError,
                    "a BlockChunkIterator can only be used by the thread that created it");
    BusyGuard guard(it.busy);
    // Two layers: an empty optional means the file is exhausted, while a piece holding an error is
    // raised by io_unwrap.
    auto piece = it.chunks.next();
    if (!piece) throw nb::stop_iteration();
    return wrap_block_model(io_unwrap(std::move(*piece)));
  });
  // The module's attribute held the class's only reference; keep one for the
  // life of the process before removing it.
  iter_cls.inc_ref();
  nb::delattr(m, "BlockChunkIterator");

  file_cls.def(
      "chunks",
      [](const PyBlockModelFile& f, nb::args a, nb::kwargs k) {
        Bound b = chunks_sig().bind(a, k);
        const std::uint64_t rows = b[0] ? to_unsigned(b[0], "rows") : 1'000'000;
        const auto columns = processing("columns", [&] { return columns_arg(b[1]); });
        auto chunks = io_unwrap(f.reader.chunks(rows, columns));
        return PyBlockChunkIterator{std::move(chunks), std::this_thread::get_id(), {}};
      },
      nb::sig(chunks_sig().text().c_str()),
      "BlockModel pieces of at most `rows` blocks with the chosen `columns`\n"
      "(all by default); pieces of a regular model are masked to their cells.");

  add_function(m, "map_blocks", &map_blocks, nb::sig(map_sig().text().c_str()),
               "Streams the block model file `path` to `out` in chunks of `rows` blocks:\n"
               "`func(chunk)` returns a dict of new columns, written with the chunk's\n"
               "layout and, when `keep`, its columns. Memory stays bounded by `rows`.");
  // Worked through for nx = 4 and ny = 3, cell (1, 2, 1) is row 1 + 4 * (2 + 3 * 1) = 21, and
  // back: 21 % 4 = 1, 21 // 4 % 3 = 5 % 3 = 2, 21 // 12 = 1.
  add_function(m, "write_parquet", &write_parquet, nb::sig(write_sig().text().c_str()),
               "Writes a PointSet, a BlockModel, Polylines or any table to Parquet;\n"
               "containers keep their geometry, layout and CRS in the file metadata.\n"
               "Polylines are stored one row per feature, as ``Polylines.to_table``.\n"
               "\n"
               "A BlockModel's rows hold its attributes and no coordinates. Its grid\n"
               "(origin, size, count, rotation), layout, CRS and length unit are JSON\n"
               "in the schema metadata under the key \"gralven\". The rows of a regular\n"
               "model lie in cell order: row n is cell (i, j, k) with\n"
               "n = i + nx * (j + ny * k). A masked or sub-blocked model adds its cell\n"
               "numbers as the column \"__gralven_index\", as does a regular one without\n"
               "attributes; sub-blocks add their box in the cell as \"__gralven_u0\"\n"
               "to \"__gralven_w1\". `read_parquet` gives the model back, and its\n"
               "`coords` are the block centroids.\n"
               "\n"
               "Examples\n"
               "--------\n"
               ">>> model = gralven.read_parquet(\"model.parquet\")\n"
               ">>> xyz = model.coords  # (n, 3) centroids, rotation applied\n"
               "\n"
               "The same from the stored grid alone, for a regular model without\n"
               "rotation:\n"
               "\n"
               ">>> (nx, ny, nz), (dx, dy, dz) = model.count, model.size\n"
               ">>> n = np.arange(nx * ny * nz)\n"
               ">>> i, j, k = n % nx, n // nx % ny, n // (nx * ny)\n"
               ">>> xyz = model.origin + (np.stack([i, j, k], 1) + 0.5) * [dx, dy, dz]\n"
               "\n"
               "With any rotation, a model built from the stored values,\n"
               "``BlockModel(origin, size, count, rotation=tuple(rotation))``, gives\n"
               "the centroids of every cell, in cell order, as its `coords`.");
  add_function(m, "read_parquet", &read_parquet, nb::sig(read_sig().text().c_str()),
               "Reads Parquet as the PointSet, BlockModel or Polylines it was written\n"
               "from, or a Table. `units` gives columns their units as in `read_csv`;\n"
               "units stored in the file are kept as written, even when not understood.\n"
               "`length_unit` is the unit of coordinates the file does not give one, by\n"
               "default that of `set_units`.");
  // Looks the classes up on the module, so they must be registered before bind_io runs, or the
  // lookup raises AttributeError.
  for (const char* name : {"Table", "PointSet", "BlockModel", "Polylines"})
    set_transfer(m.attr(name), "write it with write_parquet and read it with read_parquet");
}

}  // namespace gralven::py
