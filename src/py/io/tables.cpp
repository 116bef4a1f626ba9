// read_csv, write_csv, read_gslib and write_gslib: argument conversion, the
// engine call without the interpreter lock, and the Table result.
#include "py/bind/nb.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/bind/error.h"
#include "gralven/io/csv.h"
#include "gralven/io/gslib.h"
#include "gralven/io/nodata.h"
#include "py/bind/interrupt.h"
#include "py/io/files.h"
#include "py/bind/module.h"
#include "py/core/table.h"

namespace gralven::py {

namespace {

using io::Nodata;

// None, or a dict of str to str.
std::optional<std::map<std::string, std::string>> units_arg(nb::handle value) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  if (!PyDict_Check(value.ptr())) not_instance(value, "dict", "units");
  std::map<std::string, std::string> out;
  // Keys and values both go through to_str under the parameter name "units". The result holds only
  // std::string copies, so nothing in the map refers back to the Python dict once this returns.
  for (auto [key, unit] : nb::borrow<nb::dict>(value)) {
    out[to_str(key, "units")] = to_str(unit, "units");
  }
  return out;
}

// Shared tail of read_csv and read_gslib, run after the engine call because wrap_table builds a
// Python object. The pointer given to fill_units looks into the caller's optional, so it is good
// only for the length of this call. fill_units runs even without a units argument, with nullptr,
// since default units may still apply.
nb::object finish_read(io::IoResult<BatchPtr>&& result,
                       const std::optional<std::map<std::string, std::string>>& units) {
  BatchPtr batch = unwrap(std::move(result));
  return wrap_table(fill_units(batch, units ? &*units : nullptr));
}

// Built on the first call and then shared by bind and by the signature text that bind_io_tables
// registers, so the two cannot drift apart. Declaration order fixes the indices read_csv uses:
// path 0, nodata 1, delimiter 2, units 3. Inserting a parameter shifts the later ones.
const Signature& read_csv_sig() {
  static const Signature s = Signature("read_csv")
                                 .returns("Table")
                                 .positional("path")
                                 .keyword_only("nodata", "None")
                                 .keyword_only("delimiter", "\",\"")
                                 .keyword_only("units", "None");
  return s;
}

const Signature& write_csv_sig() {
  static const Signature s =
      Signature("write_csv").returns("None").positional("path").positional("table");
  return s;
}

const Signature& read_gslib_sig() {
  static const Signature s = Signature("read_gslib")
                                 .returns("Table")
                                 .positional("path")
                                 .keyword_only("nodata", "None")
                                 .keyword_only("units", "None");
  return s;
}

const Signature& write_gslib_sig() {
  static const Signature s = Signature("write_gslib")
                                 .returns("None")
                                 .positional("path")
                                 .positional("table")
                                 .keyword_only("nodata", "...");
  return s;
}

// All Python arguments are turned into C++ values before run_interruptible, because its lambda
// runs without the interpreter lock and must not touch a Python object. The lambda captures by
// reference, so path and options have to stay alive in this frame until it returns.
nb::object read_csv(nb::args a, nb::kwargs k) {
  Bound b = read_csv_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  const auto nodata = nodata_arg(b[1]);
  const std::string delimiter = b.given(2) ? to_str(b[2], "delimiter") : ",";
  const auto units = units_arg(b[3]);
  // size() counts bytes, so an empty string is refused along with longer ones such as "::". This
  // must come before the next line, which takes delimiter[0] as the separator.
  if (delimiter.size() != 1) invalid("delimiter must be a single byte");
  io::csv::CsvOptions options{nodata_list(nodata), delimiter[0]};
  io::IoResult<BatchPtr> result =
      run_interruptible([&] { return io::csv::read_csv(path, options); });
  return finish_read(std::move(result), units);
}

void write_csv(nb::args a, nb::kwargs k) {
  Bound b = write_csv_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  // The table becomes a batch while the lock is still held. The local pointer keeps a batch to
  // dereference for as long as the engine writes.
  BatchPtr batch = to_batch(b[1]);
  unwrap(run_interruptible([&] { return io::csv::write_csv(path, *batch); }));
}

nb::object read_gslib(nb::args a, nb::kwargs k) {
  Bound b = read_gslib_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  const auto nodata = nodata_arg(b[1]);
  // Units sit at index 2 here, not 3 as in read_csv, because this signature has no delimiter.
  const auto units = units_arg(b[2]);
  std::vector<Nodata> markers = nodata_list(nodata);
  io::IoResult<BatchPtr> result =
      run_interruptible([&] { return io::gslib::read_gslib(path, markers); });
  return finish_read(std::move(result), units);
}

void write_gslib(nb::args a, nb::kwargs k) {
  Bound b = write_gslib_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  // The signature shows the default only as "...", so the actual value lives here and is repeated
  // in the docstring of bind_io_tables. Change both together.
  const double nodata = b.given(2) ? to_float(b[2], "nodata") : -999.0;
  BatchPtr batch = to_batch(b[1]);
  unwrap(run_interruptible([&] { return io::gslib::write_gslib(path, *batch, nodata); }));
}

constexpr const char* kReadCsvDoc =
    "Reads a headed CSV; numbers become float64, `nodata` values become null.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    The file.\n"
    "nodata : sequence of float or str, optional\n"
    "    Values read as null. Numbers match numerically (-999 matches\n"
    "    ``-999.0``), strings match tokens case-insensitively. Default -99,\n"
    "    -999, 1e21 and text such as ``NA``, ``N/A`` or ``NULL``. Empty cells\n"
    "    are always null.\n"
    "delimiter : str, default \",\"\n"
    "    Single-byte field separator.\n"
    "units : dict of str to str, optional\n"
    "    Column name to unit for columns that have none; the defaults of\n"
    "    `set_units` fill the rest.\n"
    "\n"
    "Notes\n"
    "-----\n"
    "A header such as ``au [g/t]`` or ``au (g/t)`` reads as column ``au`` with\n"
    "unit ``g/t`` when the bracket holds a unit.";

}  // namespace

void bind_io_tables(nb::module_& m) {
  add_function(m, "read_csv", read_csv, nb::sig(read_csv_sig().text().c_str()), kReadCsvDoc);
  add_function(m, "write_csv", write_csv, nb::sig(write_csv_sig().text().c_str()),
               "Writes a headed CSV.");
  add_function(m, "read_gslib", read_gslib, nb::sig(read_gslib_sig().text().c_str()),
               "Reads a GSLIB file; the title is kept in the schema metadata and\n"
               "`nodata` values, as in `read_csv`, become null. `units` gives columns their\n"
               "units as in `read_csv`.");
  add_function(m, "write_gslib", write_gslib, nb::sig(write_gslib_sig().text().c_str()),
               "Writes numeric columns as GSLIB; nulls are written as `nodata`, by\n"
               "default -999.0.");
}

}  // namespace gralven::py
