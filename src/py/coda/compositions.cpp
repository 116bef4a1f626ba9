// The compositional-data functions: closure, log-ratio transforms and their
// inverses, balance bases, simplex operations, Aitchison metrics, set
// summaries and replacement below detection limits.
//
// The functions are built-in functions in the interpreter's own convention
// (a "name(params)\n--\n\n" docstring), so that Python shows their parameter
// list as __text_signature__ and the three inverses have no __doc__. Each
// reads its option first, then its rows, runs one engine function per row
// (in parallel without the interpreter lock on large inputs; the error of the
// lowest failing row is the one raised, so nothing depends on the thread
// count) and returns a new float64 array. A Table's columns may be in several
// units of one kind (ppm beside %): its parts are read in one unit, since a
// composition's rows are summed and divided. Errors about the values of a
// row name the row and the column.
#include "py/bind/nb.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/builtin.h"
#include "py/bind/routines.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/bind/module.h"
#include "py/core/table.h"
#include "py/core/units.h"
#include "gralven/coda/basis.h"
#include "gralven/coda/closure.h"
#include "gralven/coda/detection.h"
#include "gralven/coda/logratio.h"
#include "gralven/coda/metrics.h"
#include "gralven/core/units.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"

namespace gralven::py {

namespace {

namespace cd = gralven::coda;

// Values below which a call keeps the interpreter lock and one thread.
constexpr std::size_t kReleaseFrom = std::size_t{1} << 15;

// --- rows ----------------------------------------------------------------------------

// How the units of a Table's columns are read.
enum class Units {
  Ignore,   // coordinates: the numbers as they are
  Convert,  // parts: every column brought to one unit before any row arithmetic
  Factors,  // parts as they are, with the factors to one unit kept for the caller
};

// The columns of one row argument as messages name them: by name for a
// Table, by index for an array.
struct Columns {
  std::string label;
  std::vector<std::string> names;  // empty for an array

  std::string column(std::size_t i) const {
    if (i < names.size()) return "column " + util::quoted(names[i]);
    return "column " + std::to_string(i);
  }
};

// The rows of one argument as one row-major block: borrowed from a C-ordered
// float64 array (kept alive and exported until the end of the call), or owned
// when copied from a strided array or a Table.
class Matrix {
 public:
  Matrix() = default;
  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;
  ~Matrix() {
    if (exported_) PyBuffer_Release(&view_);
  }

  static std::unique_ptr<Matrix> read(nb::handle obj, std::string_view label, Units units);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::span<const double> row(std::size_t i) const { return {data_ + i * cols_, cols_}; }
  const Columns& columns() const { return columns_; }
  // A Table's column units, in schema order; empty for an array.
  const std::vector<units::OptUnit>& units() const { return units_; }
  // With Units::Factors, the factor that puts each column in the one unit of
  // the Table's columns; empty when the columns share a unit.
  std::span<const double> scales() const { return scales_; }

 private:
  void read_table(const BatchPtr& batch, Units units);

  Py_buffer view_{};
  bool exported_ = false;
  std::vector<double> owned_;
  const double* data_ = nullptr;
  std::size_t rows_ = 0, cols_ = 0;
  Columns columns_;
  std::vector<units::OptUnit> units_;
  std::vector<double> scales_;
};

bool native_doubles(const Py_buffer& view) {
  const char* f = view.format ? view.format : "B";
  if (*f == '@' || *f == '=' || *f == '<') ++f;
  return f[0] == 'd' && f[1] == '\0';
}

// The factors that put the columns of a Table in the unit of the first one,
// refusing units that cannot be put in one; empty when every factor is 1.
std::vector<double> one_unit_scales(const Columns& columns,
                                    std::span<const units::OptUnit> column_units) {
  std::vector<std::pair<std::string, std::optional<std::string>>> named;
  for (std::size_t j = 0; j < column_units.size(); ++j)
    named.emplace_back(columns.names[j], column_units[j]);
  auto factors = gralven::core::units::one_unit_factors(named);
  if (!factors) invalid(columns.label + ": " + factors.error().message());
  if (std::all_of(factors->begin(), factors->end(), [](double f) { return f == 1.0; })) return {};
  return *std::move(factors);
}

void Matrix::read_table(const BatchPtr& batch, Units units) {
  rows_ = static_cast<std::size_t>(batch->num_rows());
  cols_ = static_cast<std::size_t>(batch->num_columns());
  owned_.resize(rows_ * cols_);
  for (std::size_t j = 0; j < cols_; ++j) {
    const std::vector<double> values = batch_floats(*batch, static_cast<int>(j));
    for (std::size_t i = 0; i < rows_; ++i) owned_[i * cols_ + j] = values[i];
    const auto& field = batch->schema()->field(static_cast<int>(j));
    columns_.names.push_back(field->name());
    units_.push_back(util::field_unit(*field));
  }
  data_ = owned_.data();
  if (units == Units::Ignore) return;
  scales_ = one_unit_scales(columns_, units_);
  if (units == Units::Factors || scales_.empty()) return;
  for (std::size_t i = 0; i < rows_; ++i)
    for (std::size_t j = 0; j < cols_; ++j) owned_[i * cols_ + j] *= scales_[j];
  scales_.clear();
}

std::unique_ptr<Matrix> Matrix::read(nb::handle obj, std::string_view label, Units units) {
  auto m = std::make_unique<Matrix>();
  m->columns_.label = label;
  if (obj.is_valid() && is_table(obj)) {
    m->read_table(table_batch(obj), units);
    return m;
  }
  nb::object numpy = nb::module_::import_("numpy");
  nb::object array = numpy.attr("asarray")(obj.is_valid() ? obj : nb::none(), "float64");
  if (PyObject_GetBuffer(array.ptr(), &m->view_, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
  m->exported_ = true;
  const Py_buffer& v = m->view_;
  if (v.ndim != 2 || !native_doubles(v)) {
    std::string message(label);
    message += " must be a 2-D numeric array";
    invalid(message);
  }
  m->rows_ = static_cast<std::size_t>(v.shape[0]);
  m->cols_ = static_cast<std::size_t>(v.shape[1]);
  const auto item = static_cast<Py_ssize_t>(sizeof(double));
  if (m->rows_ * m->cols_ == 0 ||
      (v.strides[1] == item && v.strides[0] == item * v.shape[1])) {
    m->data_ = static_cast<const double*>(v.buf);
    return m;
  }
  m->owned_.resize(m->rows_ * m->cols_);
  const char* base = static_cast<const char*>(v.buf);
  for (std::size_t i = 0; i < m->rows_; ++i)
    for (std::size_t j = 0; j < m->cols_; ++j)
      std::memcpy(&m->owned_[i * m->cols_ + j],
                  base + v.strides[0] * static_cast<Py_ssize_t>(i) +
                      v.strides[1] * static_cast<Py_ssize_t>(j),
                  sizeof(double));
  m->data_ = m->owned_.data();
  return m;
}

// --- running the engine over rows ---------------------------------------------------

// Raises an engine error; a fault of values that the engine placed is pointed
// at after the message, always naming the argument that holds it: "(row 417
// of parts, column \"zn\")", "(row 2 of parts)" for a whole row, "(column 1
// of parts)" for a part of a result drawn from all rows, "in parts" for the
// rows as a whole. In functions of paired rows `a` and `b`, the one at fault,
// or "a and b" for a result of both.
[[noreturn]] void raise_at(const cd::CodaError& e, const Columns& a, const Columns* b = nullptr) {
  const auto& place = e.place();
  if (!place) raise_error(e);
  using Operand = cd::CodaError::Operand;
  const Columns& in = b && place->operand == Operand::Second ? *b : a;
  std::string label = in.label;
  // Columns named after a Table of either argument when the fault is in both.
  const Columns& named = b && place->operand == Operand::Both && a.names.empty() ? *b : in;
  if (b && place->operand == Operand::Both) label = a.label + " and " + b->label;
  std::string text = e.message();
  if (place->whole) {
    text += " in " + label;
  } else if (place->row) {
    text += " (row " + std::to_string(*place->row) + " of " + label;
    if (place->part) text += ", " + named.column(*place->part);
    text += ")";
  } else if (place->part) {
    text += " (" + named.column(*place->part) + " of " + label + ")";
  }
  invalid(text);
}

// Runs row(i) -> CodaResult<void> for every row: on the pool without the
// interpreter lock, stopped by Ctrl-C, when `work` values are many, else in
// order on this thread. Gives the error of the lowest failing row, placed in
// that row.
template <class F>
cd::CodaResult<void> each_row(std::size_t n, std::size_t work, F&& row) {
  auto placed = [&](std::size_t i) -> cd::CodaResult<void> {
    auto r = row(i);
    if (!r) return std::unexpected(std::move(r).error().in_row(i));
    return r;
  };
  cd::CodaResult<void> result;
  if (work < kReleaseFrom || n < 2) {
    for (std::size_t i = 0; i < n && result; ++i) result = placed(i);
    return result;
  }
  const std::size_t grain = std::max<std::size_t>(1, 4096 / std::max<std::size_t>(1, work / n));
  return run_interruptible([&] {
    return parallel::try_for_each<cd::CodaError>(
        n,
        [&](std::size_t i) -> cd::CodaResult<void> {
          if (util::interrupt_requested())
            return std::unexpected(cd::CodaError::parameters("interrupted"));
          return placed(i);
        },
        grain);
  });
}

// An (n, width) float64 array; no rows give shape (0, 0).
nb::object array2d(std::vector<double>&& values, std::size_t n, std::size_t width) {
  if (n == 0) width = 0;
  nb::object flat = array1(std::move(values));
  return flat.attr("reshape")(n, width);
}

// f(row, out) -> CodaResult<void> on every row of `in`, each writing `width`
// values; the rows of results as an (n, width) array.
template <class F>
nb::object by_row(const Matrix& in, std::size_t width, F&& f) {
  const std::size_t n = in.rows();
  std::vector<double> out(n * width);
  auto done = each_row(n, n * std::max(in.cols(), width), [&](std::size_t i) {
    return f(in.row(i), std::span<double>(out).subspan(i * width, width));
  });
  if (!done) raise_at(done.error(), in.columns());
  return array2d(std::move(out), n, width);
}

// f(row of a, row of b, out) on rows paired by index.
template <class F>
nb::object by_pair(const Matrix& a, const Matrix& b, std::size_t width, F&& f) {
  const std::size_t n = a.rows();
  std::vector<double> out(n * width);
  auto done = each_row(n, n * std::max(a.cols(), width), [&](std::size_t i) {
    return f(a.row(i), b.row(i), std::span<double>(out).subspan(i * width, width));
  });
  if (!done) raise_at(done.error(), a.columns(), &b.columns());
  return array2d(std::move(out), n, width);
}

// g(row of a, row of b) -> CodaResult<double> on paired rows, as a 1-D array;
// `b` is null for a function of one row argument, read as `a`.
template <class G>
nb::object value_per_pair(const Matrix& a, const Matrix* b, G&& g) {
  const std::size_t n = a.rows();
  const Matrix& second = b ? *b : a;
  std::vector<double> out(n);
  auto done = each_row(n, n * a.cols(), [&](std::size_t i) -> cd::CodaResult<void> {
    auto r = g(a.row(i), second.row(i));
    if (!r) return std::unexpected(std::move(r).error());
    out[i] = *r;
    return {};
  });
  if (!done) raise_at(done.error(), a.columns(), b ? &b->columns() : nullptr);
  return array1(std::move(out));
}

std::size_t less_one(std::size_t n) { return n ? n - 1 : 0; }

std::unique_ptr<Matrix> paired(const Matrix& a, nb::handle b) {
  auto m = Matrix::read(b, "b", Units::Convert);
  same_length(a.rows(), m->rows(), "b");
  return m;
}

// --- built-in functions ----------------------------------------------------------------

using Impl = nb::object (*)(nb::handle args, nb::handle kwargs);

PyObject* builtin_exception_type(nb::exception_type type) {
  switch (type) {
    case nb::exception_type::type_error: return PyExc_TypeError;
    case nb::exception_type::value_error: return PyExc_ValueError;
    case nb::exception_type::key_error: return PyExc_KeyError;
    case nb::exception_type::index_error: return PyExc_IndexError;
    case nb::exception_type::attribute_error: return PyExc_AttributeError;
    case nb::exception_type::buffer_error: return PyExc_BufferError;
    case nb::exception_type::import_error: return PyExc_ImportError;
    case nb::exception_type::stop_iteration: return PyExc_StopIteration;
    default: return PyExc_RuntimeError;
  }
}

template <Impl F>
PyObject* call(PyObject*, PyObject* args, PyObject* kwargs) {
  try {
    return F(nb::handle(args), nb::handle(kwargs)).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const nb::builtin_exception& e) {
    PyErr_SetString(builtin_exception_type(e.type()), e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// Adds a built-in function whose docstring starts with its signature line.
void add_builtin(nb::module_& m, PyMethodDef& def) {
  nb::object module_name = nb::str("_gralven");
  PyObject* f = PyCFunction_NewEx(&def, nullptr, module_name.ptr());
  if (!f) throw nb::python_error();
  add_value(m, def.ml_name, nb::steal(f));
}

template <Impl F>
PyMethodDef method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call<F>)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

// --- option conversions ---------------------------------------------------------------

std::optional<std::size_t> reference_of(nb::handle value) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return static_cast<std::size_t>(to_unsigned(value, "reference"));
}

std::optional<Rows> basis_of(nb::handle value) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return rows(value, "basis");
}

// Rows of 8-bit signs from a sequence of sequences of integers.
std::vector<std::vector<std::int8_t>> signs_of(nb::handle value) {
  auto sequence = [](nb::handle v) -> nb::object {
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || !PySequence_Check(v.ptr()))
      not_instance(v, "Sequence", "signs");
    PyObject* fast = PySequence_Fast(v.ptr(), "");
    if (!fast) throw nb::python_error();
    return nb::steal(fast);
  };
  nb::object outer = sequence(value);
  std::vector<std::vector<std::int8_t>> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(outer.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object row = sequence(PySequence_Fast_GET_ITEM(outer.ptr(), i));
    const Py_ssize_t d = PySequence_Fast_GET_SIZE(row.ptr());
    std::vector<std::int8_t> signs;
    signs.reserve(static_cast<std::size_t>(d));
    for (Py_ssize_t j = 0; j < d; ++j) {
      signs.push_back(
          static_cast<std::int8_t>(to_int(PySequence_Fast_GET_ITEM(row.ptr(), j), "signs",
                                          std::numeric_limits<std::int8_t>::min(),
                                          std::numeric_limits<std::int8_t>::max())));
    }
    out.push_back(std::move(signs));
  }
  return out;
}

// --- log-ratio functions --------------------------------------------------------------

nb::object closure_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig = Signature("closure").positional("parts").keyword_only("total", "1.0");
  Bound b = sig.bind(args, kwargs);
  const double total = b.given(1) ? to_float(b[1], "total") : 1.0;
  auto parts = Matrix::read(b[0], "compositions", Units::Convert);
  return by_row(*parts, parts->cols(), [total](std::span<const double> row, std::span<double> out) {
    return cd::closure_to(row, total, out);
  });
}

nb::object clr_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig = Signature("clr").positional("parts");
  Bound b = sig.bind(args, kwargs);
  auto parts = Matrix::read(b[0], "compositions", Units::Convert);
  return by_row(*parts, parts->cols(), cd::clr_to);
}

nb::object clr_inverse_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig = Signature("clr_inverse").positional("coords");
  Bound b = sig.bind(args, kwargs);
  auto coords = Matrix::read(b[0], "compositions", Units::Ignore);
  return by_row(*coords, coords->cols(), cd::clr_inv_to);
}

nb::object alr_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig =
      Signature("alr").positional("parts").keyword_only("reference", "None");
  Bound b = sig.bind(args, kwargs);
  const std::optional<std::size_t> reference = reference_of(b[1]);
  auto parts = Matrix::read(b[0], "compositions", Units::Convert);
  if (!reference) return by_row(*parts, less_one(parts->cols()), cd::alr_to);
  return by_row(*parts, less_one(parts->cols()),
                [r = *reference](std::span<const double> row, std::span<double> out) {
                  return cd::alr_with_to(row, r, out);
                });
}

nb::object alr_inverse_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig =
      Signature("alr_inverse").positional("coords").keyword_only("reference", "None");
  Bound b = sig.bind(args, kwargs);
  const std::optional<std::size_t> reference = reference_of(b[1]);
  auto coords = Matrix::read(b[0], "compositions", Units::Ignore);
  if (!reference) return by_row(*coords, coords->cols() + 1, cd::alr_inv_to);
  return by_row(*coords, coords->cols() + 1,
                [r = *reference](std::span<const double> row, std::span<double> out) {
                  return cd::alr_with_inv_to(row, r, out);
                });
}

nb::object ilr_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig = Signature("ilr").positional("parts").keyword_only("basis", "None");
  Bound b = sig.bind(args, kwargs);
  const std::optional<Rows> basis = basis_of(b[1]);
  auto parts = Matrix::read(b[0], "compositions", Units::Convert);
  if (!basis) return by_row(*parts, less_one(parts->cols()), cd::ilr_to);
  return by_row(*parts, basis->size(), [&](std::span<const double> row, std::span<double> out) {
    return cd::ilr_with_to(row, *basis, out);
  });
}

nb::object ilr_inverse_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig =
      Signature("ilr_inverse").positional("coords").keyword_only("basis", "None");
  Bound b = sig.bind(args, kwargs);
  const std::optional<Rows> basis = basis_of(b[1]);
  auto coords = Matrix::read(b[0], "compositions", Units::Ignore);
  if (!basis) return by_row(*coords, coords->cols() + 1, cd::ilr_inv_to);
  const std::size_t width = basis->empty() ? 0 : (*basis)[0].size();
  return by_row(*coords, width, [&](std::span<const double> row, std::span<double> out) {
    return cd::ilr_with_inv_to(row, *basis, out);
  });
}

nb::object powering_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig = Signature("powering").positional("parts").positional("alpha");
  Bound b = sig.bind(args, kwargs);
  const double alpha = to_float(b[1], "alpha");
  auto parts = Matrix::read(b[0], "compositions", Units::Convert);
  return by_row(*parts, parts->cols(), [alpha](std::span<const double> row, std::span<double> out) {
    return cd::powering_to(row, alpha, out);
  });
}

nb::object perturbation_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig = Signature("perturbation").positional("a").positional("b");
  Bound bound = sig.bind(args, kwargs);
  auto a = Matrix::read(bound[0], "a", Units::Convert);
  auto b = paired(*a, bound[1]);
  return by_pair(*a, *b, a->cols(), cd::perturbation_to);
}

nb::object partition_basis_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig = Signature("partition_basis").positional("signs");
  Bound b = sig.bind(args, kwargs);
  const auto signs = signs_of(b[0]);
  return array2(unwrap(cd::partition_basis(signs)));
}

// --- metrics and summaries -------------------------------------------------------------

nb::object aitchison_norm_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig = Signature("aitchison_norm").positional("parts");
  Bound b = sig.bind(args, kwargs);
  auto parts = Matrix::read(b[0], "parts", Units::Convert);
  return value_per_pair(*parts, nullptr, [](std::span<const double> row, std::span<const double>) {
    return cd::aitchison_norm(row);
  });
}

nb::object aitchison_distance_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig = Signature("aitchison_distance").positional("a").positional("b");
  Bound bound = sig.bind(args, kwargs);
  auto a = Matrix::read(bound[0], "a", Units::Convert);
  auto b = paired(*a, bound[1]);
  return value_per_pair(*a, b.get(), cd::aitchison_distance);
}

nb::object aitchison_inner_product_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig =
      Signature("aitchison_inner_product").positional("a").positional("b");
  Bound bound = sig.bind(args, kwargs);
  auto a = Matrix::read(bound[0], "a", Units::Convert);
  auto b = paired(*a, bound[1]);
  return value_per_pair(*a, b.get(), cd::aitchison_inner_product);
}

// Reads `weights` (before `parts`) and `parts`, then runs f(rows, weights)
// once, without the interpreter lock when the rows are many.
template <class F>
auto summary(const Signature& sig, nb::handle args, nb::handle kwargs, F&& f) {
  Bound b = sig.bind(args, kwargs);
  const std::optional<std::vector<double>> weights = optional_finite(b.get(1, nb::none()), "weights");
  // A Table's columns are brought to one unit and named in errors; anything
  // else is read as the row reader reads it.
  Columns columns{"parts", {}};
  Rows parts;
  if (b[0].is_valid() && is_table(b[0])) {
    auto m = Matrix::read(b[0], "parts", Units::Convert);
    parts.reserve(m->rows());
    for (std::size_t i = 0; i < m->rows(); ++i) parts.emplace_back(m->row(i).begin(), m->row(i).end());
    columns = m->columns();
  } else {
    parts = rows(b[0], "parts");
  }
  cd::Weights w;
  if (weights) w = std::span<const double>(*weights);
  const std::size_t work = parts.size() * (parts.empty() ? 0 : parts[0].size());
  auto run = [&] { return f(std::span<const std::vector<double>>(parts), w); };
  auto result = work < kReleaseFrom ? run() : run_interruptible(run);
  if (!result) raise_at(result.error(), columns);
  return *std::move(result);
}

nb::object composition_center_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig =
      Signature("composition_center").positional("parts").keyword_only("weights", "None");
  return array1(summary(sig, args, kwargs, cd::center));
}

nb::object variation_matrix_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig =
      Signature("variation_matrix").positional("parts").keyword_only("weights", "None");
  return array2(summary(sig, args, kwargs, cd::variation_matrix));
}

nb::object total_variance_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig =
      Signature("total_variance").positional("parts").keyword_only("weights", "None");
  return nb::float_(summary(sig, args, kwargs, cd::total_variance));
}

// --- replacement below detection ---------------------------------------------------

// One optional unit per column of a Table, or D copies of the unit the array
// carries.
std::vector<units::OptUnit> part_units(nb::handle parts, const Matrix& m, std::size_t d) {
  if (parts.is_valid() && is_table(parts)) return m.units();
  return std::vector<units::OptUnit>(d, units::of(parts));
}

// The limit items: one text or number repeated for every part, or the items
// of an iterable.
std::vector<nb::object> limit_items(nb::handle value, std::size_t d) {
  if (PyUnicode_Check(value.ptr())) return std::vector<nb::object>(d, nb::borrow<nb::object>(value));
  const double x = PyFloat_AsDouble(value.ptr());
  if (!(x == -1.0 && PyErr_Occurred())) return std::vector<nb::object>(d, nb::borrow<nb::object>(value));
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
  PyErr_Clear();
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (!iterator) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    invalid("detection_limit must be numbers or texts such as '0.01 g/t'");
  }
  nb::object it = nb::steal(iterator);
  std::vector<nb::object> out;
  while (PyObject* item = PyIter_Next(it.ptr())) out.push_back(nb::steal(item));
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

nb::object replace_below_detection_fn(nb::handle args, nb::handle kwargs) {
  static const Signature sig = Signature("replace_below_detection")
                                   .positional("parts")
                                   .keyword_only("detection_limit")
                                   .keyword_only("fraction", "0.65");
  Bound b = sig.bind(args, kwargs);
  const double fraction = b.given(2) ? to_float(b[2], "fraction") : 0.65;
  // Parts in units of one kind stay as they are: limits and results are in
  // each part's own unit, and the engine sums each row in one unit.
  auto parts = Matrix::read(b[0], "parts", Units::Factors);
  const std::size_t d = parts->rows() ? parts->cols() : 0;
  const std::vector<units::OptUnit> unit = part_units(b[0], *parts, d);

  const std::vector<nb::object> items = limit_items(b[1], d);
  std::vector<double> limits;
  limits.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    units::OptText target;
    if (i < unit.size() && unit[i]) target = *unit[i];
    limits.push_back(units::value(items[i], target, "detection_limit"));
  }

  nb::object result =
      by_row(*parts, d, [&](std::span<const double> row, std::span<double> out) {
        return cd::replace_below_detection_to(row, limits, fraction, out, parts->scales());
      });
  units::OptUnit common;
  bool same = !unit.empty();
  for (const units::OptUnit& u : unit) same = same && u && *u == *unit[0];
  if (same) common = unit[0];
  return units::tag(std::move(result), common ? units::OptText(*common) : std::nullopt);
}

// --- docstrings -------------------------------------------------------------------

constexpr const char* kPartitionBasisDoc =
    "partition_basis(signs)\n--\n\n"
    "Orthonormal balances of a sequential binary partition, as the `basis` of\n"
    "`ilr`.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "signs : array_like of int\n"
    "    ``(D - 1, D)``: each row a balance, 1 for the parts in its numerator,\n"
    "    -1 in its denominator, 0 outside it. Each row splits one group of the\n"
    "    rows before it in two (the first row all parts).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ndarray\n"
    "    ``(D - 1, D)`` clr weights, one orthonormal row per balance.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InvalidInput\n"
    "    If the rows do not form a sequential binary partition.";

constexpr const char* kReplaceDoc =
    "replace_below_detection(parts, *, detection_limit, fraction=0.65)\n--\n\n"
    "Each row of `parts` with the values below their detection limit replaced\n"
    "multiplicatively: each becomes `fraction \u00d7 detection_limit`, and the\n"
    "detected parts of the row shrink by one factor, so the row keeps its\n"
    "total and the ratios between detected parts.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "parts : array_like\n"
    "    ``(n, D)`` non-negative parts; zeros count as below any positive limit.\n"
    "    A Table's columns in different grade units (ppm, %, g/t, ...) are\n"
    "    summed in one unit; each result stays in its column's unit.\n"
    "detection_limit : float, str or sequence of float or str\n"
    "    One limit, or one per part; text such as ``\"0.01 g/t\"`` is converted\n"
    "    to the grade unit of each part.\n"
    "fraction : float, default 0.65\n"
    "    Share of the limit a value below it takes.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ndarray\n"
    "    ``(n, D)`` parts, a `UnitArray` when every part has one unit.";

}  // namespace

void bind_coda(nb::module_& m) {
  // Static: the interpreter keeps pointers to the definitions.
  static PyMethodDef defs[] = {
      method<closure_fn>("closure",
                         "closure(parts, *, total=1.0)\n--\n\n"
                         "Rescales each row of parts to sum to `total`."),
      method<clr_fn>("clr", "clr(parts)\n--\n\nCenterd log-ratio of each row."),
      method<clr_inverse_fn>("clr_inverse", "clr_inverse(coords)\n--\n\n"
                             "Compositions of centred log-ratio coordinates: each row of `coords`\n"
                             "``(n, D)`` exponentiated and closed to sum 1. Returns an ``(n, D)``\n"
                             "float64 array; raises InvalidInput on rows without coordinates."),
      method<alr_fn>("alr",
                     "alr(parts, *, reference=None)\n--\n\n"
                     "Additive log-ratio against part `reference` (default the last)."),
      method<alr_inverse_fn>("alr_inverse", "alr_inverse(coords, *, reference=None)\n--\n\n"
                             "Compositions of additive log-ratio coordinates, closed to sum 1: each\n"
                             "row of `coords` ``(n, D - 1)`` holds the log-ratios of the parts to part\n"
                             "`reference` (default the last), as `alr` gives them. Returns an\n"
                             "``(n, D)`` float64 array; raises InvalidInput when `reference` is not\n"
                             "below D."),
      method<ilr_fn>("ilr",
                     "ilr(parts, *, basis=None)\n--\n\n"
                     "Isometric log-ratio; `D` parts give `D - 1` coordinates, on `basis` (from\n"
                     "`partition_basis`) or the default pivot balances."),
      method<ilr_inverse_fn>("ilr_inverse", "ilr_inverse(coords, *, basis=None)\n--\n\n"
                             "Compositions of isometric log-ratio coordinates, closed to sum 1: each\n"
                             "row of `coords` ``(n, D - 1)`` on `basis` (as given to `ilr`) or the\n"
                             "default pivot balances. Returns an ``(n, D)`` float64 array, D being\n"
                             "the width of `basis` when given; raises InvalidInput on rows without\n"
                             "coordinates or with another count than the rows of `basis`."),
      method<aitchison_distance_fn>("aitchison_distance",
                                    "aitchison_distance(a, b)\n--\n\n"
                                    "Aitchison distance between paired rows of `a` and `b`."),
      method<partition_basis_fn>("partition_basis", kPartitionBasisDoc),
      method<replace_below_detection_fn>("replace_below_detection", kReplaceDoc),
      method<perturbation_fn>("perturbation",
                              "perturbation(a, b)\n--\n\n"
                              "Perturbation, the simplex sum: the closed product of paired rows."),
      method<powering_fn>("powering",
                          "powering(parts, alpha)\n--\n\n"
                          "Powering, the simplex scaling: each closed row to the power `alpha`."),
      method<aitchison_inner_product_fn>(
          "aitchison_inner_product",
          "aitchison_inner_product(a, b)\n--\n\n"
          "Aitchison inner product of paired rows: the dot product of their clr\ncoordinates."),
      method<aitchison_norm_fn>("aitchison_norm",
                                "aitchison_norm(parts)\n--\n\n"
                                "Aitchison norm of each row: the length of its clr coordinates."),
      method<composition_center_fn>(
          "composition_center",
          "composition_center(parts, *, weights=None)\n--\n\n"
          "Center of the compositions: the closed, weighted geometric mean of each\n"
          "part, closed to sum 1."),
      method<variation_matrix_fn>(
          "variation_matrix",
          "variation_matrix(parts, *, weights=None)\n--\n\n"
          "Variation matrix: the weighted variance of ``ln(x_i / x_j)`` for each\n"
          "pair of parts; ``(D, D)``, symmetric, zero on the diagonal."),
      method<total_variance_fn>(
          "total_variance",
          "total_variance(parts, *, weights=None)\n--\n\n"
          "Total variance of the compositions: the variation matrix summed over\n"
          "``2D``, equal to the summed variances of the clr coordinates."),
  };
  for (PyMethodDef& def : defs) add_builtin(m, def);
  // replace_below_detection keeps the parts' unit, so its type stays open.
  for (const char* name : {"closure", "clr", "clr_inverse", "alr", "alr_inverse", "ilr",
                           "ilr_inverse", "aitchison_distance", "partition_basis", "perturbation",
                           "powering", "aitchison_inner_product", "aitchison_norm",
                           "composition_center", "variation_matrix"})
    declare_returns(name, "numpy.typing.NDArray[numpy.float64]");
  declare_returns("total_variance", "float");
}

}  // namespace gralven::py
