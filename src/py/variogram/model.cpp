// The Python Variogram and Structure classes: argument reading, unit
// bookkeeping, representation, persistence and fitting around the variogram
// engine.
#include "py/transforms/hermite.h"
#include "py/variogram/transiogram.h"
#include "py/variogram/model.h"

#include "py/bind/nb.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/core/envelope.h"
#include "gralven/core/units.h"
#include "gralven/util/json.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"
#include "gralven/variogram/aniso.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/units.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;
using variogram::ModelKind;
using variogram::OptBound;

namespace {

// Below this many evaluations the interpreter lock is kept: the hand-off to
// the worker pool would cost more than the work.
constexpr std::size_t kParallelFrom = std::size_t{1} << 15;
// Grain size handed to parallel::for_range. It is a quarter of kParallelFrom, so the smallest job
// that goes to the pool, 32768 values, holds 32768 / 8192 = 4 grains.
constexpr std::size_t kGrain = std::size_t{1} << 13;

// A number as Python converts it (__float__, __index__); nothing for a str,
// None or any other value. Errors other than TypeError pass unchanged.
std::optional<double> as_number(nb::handle v) {
  // str, bytes and None are turned away before any conversion is tried. That avoids raising and
  // clearing a TypeError for them, and it also refuses a str subclass that defines __float__. A
  // bool passes, since it is an int: True gives 1.0.
  if (!v.is_valid() || v.is_none() || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()))
    return std::nullopt;
  const double x = PyFloat_AsDouble(v.ptr());
  // PyFloat_AsDouble returns -1.0 both for a genuine -1.0 and for a failure, so only a pending
  // exception tells them apart. An int too large for a double raises OverflowError, which is
  // thrown on and not reported as "not a number".
  if (x == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    // Returning nullopt means the caller carries on. A TypeError left pending would then surface
    // in some later, unrelated Python call.
    PyErr_Clear();
    return std::nullopt;
  }
  return x;
}

bool is_text(nb::handle v) { return v.is_valid() && PyUnicode_Check(v.ptr()); }

std::optional<std::string> optional_text(nb::handle v, std::string_view param) {
  // An absent argument stays nullopt, so a None unit means "not declared" and does not reach the
  // text conversion.
  if (absent(v)) return std::nullopt;
  return to_str(v, param);
}

// A tuple of exactly N numbers.
template <std::size_t N>
std::array<double, N> number_tuple(nb::handle value, std::string_view param,
                                   std::string_view expected) {
  // Only a real tuple is accepted here, not a list. The size test must come before the loop
  // because PyTuple_GET_ITEM does no bounds check, and the code relies on not_instance throwing,
  // not returning.
  if (!value.is_valid() || !PyTuple_Check(value.ptr()) ||
      PyTuple_GET_SIZE(value.ptr()) != static_cast<Py_ssize_t>(N))
    not_instance(value, expected, param);
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // The item is a borrowed reference. It stays alive through a __float__ call because the tuple
    // holds it and cannot be changed.
    auto x = as_number(PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i)));
    // A wrong item is reported with the whole tuple and the expected form, so the message for
    // (1.0, None) describes the pair and not just the None.
    if (!x) not_instance(value, expected, param);
    out[i] = *x;
  }
  return out;
}

// The items of a sequence that is not a str.
std::vector<nb::object> sequence_items(nb::handle value, std::string_view param,
                                       std::string_view expected) {
  return sequence_arg(value, param, expected);
}

// ---- evaluation on arrays -------------------------------------------------------

// The lags of `h`: a float64 NumPy array is read where it lies, anything else
// through the 1-D float reader.
struct Lags {
  // Holding the array keeps the NumPy memory referenced for as long as this object exists, which
  // is what makes the borrowed data pointer usable.
  nb::ndarray<const double, nb::ndim<1>, nb::device::cpu> array;
  // Owns the values when they had to be converted. It stays empty when the lags are read in place.
  std::vector<double> copy;
  // Points into array or into copy. Moving a Lags keeps the pointer right, since a moved vector
  // keeps its heap block, but a copied Lags would still point into the vector of the one it was
  // copied from.
  const double* data = nullptr;
  // Counted in elements, not bytes, and possibly negative. For h[::2] it is 2, so item 3 is
  // data[6]; for h[::-1] it is -1, so item 2 is data[-2].
  std::int64_t stride = 1;
  std::size_t n = 0;
  double operator[](std::size_t i) const { return data[static_cast<std::int64_t>(i) * stride]; }
};

// Tests for the exact type numpy.ndarray without importing NumPy. PyImport_GetModule only looks
// the module up among those already loaded; if NumPy is not loaded, h cannot be one of its arrays
// and the answer is simply false.
bool is_plain_ndarray(nb::handle h) {
  PyObject* numpy = PyImport_GetModule(nb::str("numpy").ptr());
  if (!numpy) {
    PyErr_Clear();
    return false;
  }
  // PyImport_GetModule returns a new reference, so it is stolen here and dropped when np goes out
  // of scope.
  nb::object np = nb::steal(numpy);
  nb::object ndarray = nb::getattr(np, "ndarray", nb::none());
  // Comparing the type itself leaves out subclasses such as masked arrays. Their extra meaning
  // would be lost by reading the raw buffer, so they go through the general reader.
  return ndarray.ptr() == reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()));
}

Lags lags_arg(nb::handle h) {
  Lags lags;
  // The false forbids conversion: only a one-dimensional float64 array in CPU memory matches. An
  // integer or two-dimensional array fails the cast and falls through to floats(). The const
  // element type lets read-only arrays match too.
  if (h.is_valid() && is_plain_ndarray(h) && nb::try_cast(h, lags.array, false)) {
    lags.data = lags.array.data();
    lags.stride = lags.array.stride(0);
    lags.n = lags.array.shape(0);
    return lags;
  }
  lags.copy = floats(h, "h");
  // The pointer is taken after copy has its final contents, because the assignment above replaces
  // the vector's buffer. The stride keeps its default of 1, as the copy is contiguous.
  lags.data = lags.copy.data();
  lags.n = lags.copy.size();
  return lags;
}

// A NumPy vector of n values filled by fill(begin, end, data) for each
// sub-range, without the interpreter lock from kParallelFrom values on.
template <class F>
nb::object evaluate_ranges(std::size_t n, F&& fill) {
  // The buffer is not initialised, so fill must write every value of the range it is given. An
  // empty input still allocates one element, so data is a real address behind an array of shape 0.
  std::unique_ptr<double[]> out(new double[n == 0 ? 1 : n]);
  double* data = out.get();
  auto body = [&](std::size_t begin, std::size_t end) { fill(begin, end, data); };
  if (n >= kParallelFrom) {
    // While this object lives no Python object may be touched, so fill has to work on C++ data
    // alone. The lock is taken back when the block ends, before the capsule and the array are
    // created below.
    nb::gil_scoped_release release;
    parallel::for_range(n, kGrain, body);
  } else {
    body(0, n);
  }
  // The capsule takes over the buffer and frees it together with the last array that uses it. If
  // creating the capsule throws, out still owns the memory; once it exists, out has to let go at
  // once, or a throw further down would free the buffer twice.
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
  out.release();
  const std::size_t shape[1] = {n};
  return nb::ndarray<nb::numpy, double>(data, 1, shape, owner).cast();
}

// A new 1-D float64 array of n values filled by f(i), in parallel and without
// the interpreter lock when n is large.
template <class F>
nb::object evaluate(std::size_t n, F&& f) {
  // f is called from several threads at once for large n, so it must neither call Python nor
  // change shared state. Each index is written by one sub-range only, so the results need no
  // locking.
  return evaluate_ranges(n, [&](std::size_t begin, std::size_t end, double* data) {
    for (std::size_t i = begin; i < end; ++i) data[i] = f(i);
  });
}

// ---- text forms ---------------------------------------------------------------------

std::string repr(const variogram::Structure& s) {
  // The order of a matern shape and the exponent of a power shape are not printed, so two
  // structures that differ only there give the same text.
  std::string out = "Structure(";
  out += util::quoted(vario::canonical_name(s.model.kind()));
  out += ", sill=" + util::message_number(s.sill);
  out += ", range=" + util::message_number(s.range) + ")";
  return out;
}

// Gives Python's tuple form for two or more numbers. A single number would lack the trailing comma
// that Python writes, as in (1.0,).
template <std::size_t N>
std::string repr_tuple(const std::array<double, N>& xs) {
  std::string out = "(";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += util::repr_number(xs[i]);
  }
  return out + ")";
}

std::array<double, 3> rotation_of(const variogram::Variogram& v) {
  // A model without anisotropy reports the neutral angles. vario::anisotropy turns these, together
  // with ratios of 1, back into "no anisotropy", so the values survive a round trip through the
  // constructor.
  if (!v.anisotropy()) return {0.0, 0.0, 0.0};
  const auto& a = v.anisotropy()->angles();
  return {a.azimuth, a.dip, a.rake};
}

std::array<double, 2> ratios_of(const variogram::Variogram& v) {
  if (!v.anisotropy()) return {1.0, 1.0};
  const auto& a = v.anisotropy()->angles();
  // vario::anisotropy sets the major axis to 1.0, so semi and minor already are the ratios to it
  // and no division is needed.
  return {a.semi, a.minor};
}

std::string repr(const variogram::Variogram& v) {
  std::string out = "Variogram(nugget=" + util::message_number(v.nugget()) + ", structures=[";
  bool first = true;
  for (const auto& s : v.structures()) {
    if (!first) out += ", ";
    first = false;
    out += repr(s);
  }
  out += "], rotation=" + repr_tuple(rotation_of(v)) + ", ratios=" + repr_tuple(ratios_of(v)) + ")";
  return out;
}

// ---- JSON -----------------------------------------------------------------------------

std::string to_json(const PyVariogram& v) {
  // The units are written as extra members of the same object as the model's own fields, so their
  // keys must not clash with anything write_fields emits. An undeclared unit is left out, and
  // from_json reads the missing member back as undeclared.
  json::Writer w;
  w.begin_object();
  variogram::write_fields(w, v.model);
  if (v.units.length_unit) w.key("length_unit").string(*v.units.length_unit);
  if (v.units.unit) w.key("unit").string(*v.units.unit);
  w.end_object();
  return unwrap(persist::envelope("Variogram", "", w.text()));
}

std::optional<std::string> unit_member(const json::Value& members, std::string_view key) {
  const json::Value* v = members.find(key);
  // A missing member and an explicit null both mean "no unit". Any other value that is not a
  // string is an error and is not ignored.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) raise_error(json::invalid_type(*v, "a string"));
  return v->as_string();
}

PyVariogram from_json(std::string_view text) {
  // open() takes the same type name that to_json gave the envelope. Every step goes through
  // unwrap, so a failure becomes a Python exception before a PyVariogram exists.
  json::Value members = unwrap(persist::open("Variogram", text));
  variogram::Variogram model = unwrap(variogram::read_embedded(members));
  VarioUnits units;
  units.length_unit = unit_member(members, "length_unit");
  units.unit = unit_member(members, "unit");
  return PyVariogram{std::move(model), std::move(units)};
}

// ---- construction -------------------------------------------------------------------

std::optional<std::string> checked_length_unit(
    std::optional<std::string> given, std::span<const std::optional<std::string>> from_ranges) {
  // Settles one length unit for the model from the length_unit argument and the units written in
  // the ranges. The name is validated only if there is one, so a model without units stays
  // allowed.
  std::optional<std::string> unit = units::common_length(given, from_ranges);
  if (unit) unwrap(core::units::check_length(*unit));
  return unit;
}

variogram::Variogram make_variogram(double nugget, std::vector<variogram::Structure> structures,
                                    std::optional<variogram::Anisotropy> anisotropy) {
  return unwrap(variogram::Variogram::make(nugget, std::move(structures), std::move(anisotropy)));
}

// ---- signatures -------------------------------------------------------------------------

struct Sigs {
  // The order of the parameters fixes the indices used on the bound arguments: here structures is
  // 0, nugget 1, rotation 2, ratios 3 and length_unit 4. Inserting a parameter shifts those after
  // it, and the method bodies must follow. A default shown as "..." is only text; the body
  // supplies the value when given() is false.
  Signature init = Signature("Variogram.__init__")
                       .positional("structures")
                       .keyword_only("nugget", "0.0")
                       .keyword_only("rotation", "...")
                       .keyword_only("ratios", "...")
                       .keyword_only("length_unit", "None");
  Signature gamma = Signature("Variogram.gamma").positional("h").returns("numpy.ndarray");
  Signature covariance = Signature("Variogram.covariance").positional("h").returns("numpy.ndarray");
  Signature gamma_between =
      Signature("Variogram.gamma_between").positional("a").positional("b").returns("numpy.ndarray");
  Signature standardized =
      Signature("Variogram.standardized").keyword_only("sill", "1.0").returns("Variogram");
  Signature with_anisotropy = Signature("Variogram.with_anisotropy")
                                  .positional("rotation")
                                  .positional("ratios")
                                  .returns("Variogram");
  Signature to_json = Signature("Variogram.to_json").returns("str");
  // without_self marks a static method. Its registration passes true to sig_text as well, and the
  // two have to agree.
  Signature from_json =
      Signature("Variogram.from_json").without_self().positional("text").returns("Variogram");
  Signature structure_init = Signature("Structure.__init__")
                                 .positional("model")
                                 .positional("sill")
                                 .positional("range")
                                 .keyword_only("order", "None")
                                 .keyword_only("exponent", "None");
  Signature structure_to_json = Signature("Structure.to_json").returns("str");
  Signature structure_from_json =
      Signature("Structure.from_json").without_self().positional("text").returns("Structure");
  // The five parameters from model to ranges must stay adjacent and in this order, because
  // fit_args reads them as a block that starts at index 1 here.
  Signature fit = Signature("Variogram.fit")
                      .without_self()
                      .positional("experimental")
                      .positional("model", "...")
                      .keyword_only("weighting", "\"count\"")
                      .keyword_only("nugget", "None")
                      .keyword_only("sills", "None")
                      .keyword_only("ranges", "None")
                      .returns("Variogram");
  // The same block starts at index 2 here, so ranges sits at 2 + 4 = 6, and rotation and ratios
  // follow at 7 and 8, the numbers used in fit_directional.
  Signature fit_directional = Signature("Variogram.fit_directional")
                                  .without_self()
                                  .positional("experimentals")
                                  .positional("directions")
                                  .positional("model", "...")
                                  .keyword_only("weighting", "\"count\"")
                                  .keyword_only("nugget", "None")
                                  .keyword_only("sills", "None")
                                  .keyword_only("ranges", "None")
                                  .keyword_only("rotation", "None")
                                  .keyword_only("ratios", "None")
                                  .returns("Variogram");
};

const Sigs& sigs() {
  // Built once, on first use, and then shared by registration and by every call. C++ guarantees
  // that the initialisation runs once even if several threads arrive together.
  static const Sigs s;
  return s;
}

constexpr const char* kVariogramDoc =
    "Variogram(structures, *, nugget=0.0, rotation=..., ratios=..., length_unit=None)\n"
    "\n"
    "Nested variogram model: a nugget plus structures sharing one anisotropy.\n"
    "\n"
    "structures: Structure objects or (model, sill, range) tuples; a range may\n"
    "    be a text with a length unit such as \"100 m\".\n"
    "rotation: (azimuth, dip, rake) in degrees, by default (0, 0, 0).\n"
    "ratios: (semi/major, minor/major) range ratios, by default (1, 1): isotropic.\n"
    "length_unit: unit of the ranges.";

// The defaults named in this text, "spherical" and "count", repeat the initial values in FitArgs
// and have to change with them.
constexpr const char* kFitDoc =
    "Weighted least-squares fit of a nugget plus one to three nested structures.\n"
    "\n"
    "model: a model name or a list of names, one per structure, shortest range\n"
    "    first; by default one \"spherical\" structure.\n"
    "weighting: \"uniform\", \"count\", \"count/gamma\" or \"count/distance\".\n"
    "nugget: None (free), a number (fixed) or a (low, high) tuple.\n"
    "sills, ranges: None or one entry per structure, each None, a number or a\n"
    "    (low, high) tuple. A free range is not capped: on lags that keep rising\n"
    "    it can run far beyond the largest lag (fit_directional keeps free ranges\n"
    "    within the largest lag); bound it with a (low, high) tuple.\n"
    "\n"
    "The result carries the units of the experimental variogram.";

constexpr const char* kFitDirectionalDoc =
    "Fits one anisotropic nested model jointly to variograms along several directions.\n"
    "\n"
    "experimentals: ExperimentalVariogram objects; directions: one (azimuth, dip)\n"
    "    tuple per variogram, in degrees.\n"
    "model, weighting, nugget, sills, ranges: as for Variogram.fit (`model`\n"
    "    defaults to one \"spherical\" structure); ranges are major-axis ranges,\n"
    "    and free ranges stay within the largest lag.\n"
    "rotation: None or three entries (azimuth, dip, rake); ratios: None or two\n"
    "    entries (semi/major, minor/major); each None, a number or a (low, high) tuple.\n"
    "\n"
    "With every direction horizontal, free dip and rake stay 0 and a free minor\n"
    "ratio 1. The result carries the units of the first experimental variogram.";

constexpr const char* kStructureDoc =
    "Structure(model, sill, range, *, order=None, exponent=None)\n"
    "\n"
    "One nested structure: a shape, its partial sill and its range along the\n"
    "major axis. order is the Matern smoothness, exponent the power exponent.";

}  // namespace

// ---- readers ---------------------------------------------------------------------------------

namespace vario {

variogram::Model model(std::string_view name, std::optional<double> order,
                       std::optional<double> exponent) {
  // The name is reduced to lower-case ASCII without spaces, hyphens and underscores before the
  // lookup: "Sine-Hole" and "sine_hole" both become "sinehole". The names in the table below must
  // be written in that reduced form or they can never match.
  std::string key;
  key.reserve(name.size());
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  struct Row {
    std::string_view name;
    ModelKind kind;
  };
  static constexpr Row table[] = {
      {"spherical", ModelKind::Spherical},
      {"exponential", ModelKind::Exponential},
      {"gaussian", ModelKind::Gaussian},
      {"cubic", ModelKind::Cubic},
      {"pentaspherical", ModelKind::PentaSpherical},
      {"circular", ModelKind::Circular},
      {"sinehole", ModelKind::SineHole},
      {"hole", ModelKind::SineHole},
      {"matern", ModelKind::Matern},
      {"power", ModelKind::Power},
  };
  // Only matern looks at order and only power at exponent; they fall back to 1.5 and 1.0. For the
  // other shapes both arguments are ignored without an error. "hole" is a second spelling of the
  // sinehole shape.
  for (const Row& row : table) {
    if (row.name != key) continue;
    if (row.kind == ModelKind::Matern) return unwrap(variogram::Model::matern(order.value_or(1.5)));
    if (row.kind == ModelKind::Power)
      return unwrap(variogram::Model::power(exponent.value_or(1.0)));
    return variogram::Model(row.kind);
  }
  // The message quotes the reduced key, so "Foo-Bar" is reported as "foobar". The function has no
  // return after this point and relies on invalid() throwing.
  invalid("unknown model " + util::quoted(key));
}

std::string_view canonical_name(ModelKind kind) {
  // Indexed by the enum's integer value, so the order must follow ModelKind. Leaving out a name
  // still compiles and yields an empty text for the last kind. Each name is also a key of the
  // table in model(), so a printed name can be read back.
  static constexpr std::string_view names[variogram::kModelKinds] = {
      "spherical", "exponential", "gaussian", "cubic", "pentaspherical",
      "circular",  "sinehole",    "matern",   "power"};
  return names[static_cast<int>(kind)];
}

std::vector<std::string> models_arg(nb::handle value, std::string_view param) {
  constexpr std::string_view expected = "str | Sequence[str]";
  // Text is tested first, because a single name stands for one structure: "cubic" gives a list
  // with one entry. An empty sequence gives an empty list and is not rejected at this point.
  if (is_text(value)) return {to_str(value, param)};
  std::vector<std::string> out;
  for (const nb::object& item : sequence_items(value, param, expected)) {
    if (!is_text(item)) not_instance(value, expected, param);
    out.push_back(to_str(item, param));
  }
  return out;
}

OptBound limit_arg(nb::handle value, std::string_view param) {
  if (absent(value)) return std::nullopt;
  // A plain number x becomes the bound {x, x}, which fixes the value: 5 gives {5, 5}. None stays
  // nullopt, a free value. The number test has to come before the tuple reader, which throws for
  // anything but a pair, and both entries of a pair must be numbers.
  if (auto x = as_number(value)) return variogram::Bound{*x, *x};
  const auto pair = number_tuple<2>(value, param, "float | tuple[float, float]");
  return variogram::Bound{pair[0], pair[1]};
}

std::optional<std::vector<OptBound>> limits_arg(nb::handle value, std::string_view param) {
  // There are two levels of "nothing": the outer nullopt means the whole argument was omitted,
  // while a nullopt entry frees a single value. [None, 2.0] gives one free entry followed by {2,
  // 2}.
  if (absent(value)) return std::nullopt;
  std::vector<OptBound> out;
  for (const nb::object& item :
       sequence_items(value, param, "Sequence[float | tuple[float, float] | None]"))
    out.push_back(limit_arg(item, param));
  return out;
}

std::vector<OptBound> per_structure(const std::optional<std::vector<OptBound>>& limits,
                                    std::size_t n, std::string_view name) {
  // An omitted argument expands to n free entries; a given one must have exactly n. Two sills for
  // three models fail with "sills: expected 3 values, got 2". fit_directional also uses this for
  // the three angles and the two ratios, so n is not always a number of structures.
  if (!limits) return std::vector<OptBound>(n);
  if (limits->size() != n)
    invalid(std::string(name) + ": expected " + std::to_string(n) + " values, got " +
            std::to_string(limits->size()));
  return *limits;
}

variogram::NestedSpec nested(const std::vector<std::string>& models, const OptBound& nugget,
                             const std::optional<std::vector<OptBound>>& sills,
                             const std::optional<std::vector<OptBound>>& ranges) {
  const std::size_t n = models.size();
  // Both lists are brought to length n before the loop indexes them with i. The order also settles
  // which error wins: sills first, then ranges, then an unknown model name.
  std::vector<OptBound> s = per_structure(sills, n, "sills");
  std::vector<OptBound> r = per_structure(ranges, n, "ranges");
  variogram::NestedSpec spec;
  spec.nugget = nugget;
  spec.structures.reserve(n);
  // A fit request holds names only, so the caller of a fit has no way to pass an order or an
  // exponent for a matern or power structure.
  for (std::size_t i = 0; i < n; ++i) spec.structures.push_back({model(models[i]), s[i], r[i]});
  return spec;
}

std::array<double, 3> rotation_arg(nb::handle value, std::string_view param) {
  return number_tuple<3>(value, param, "tuple[float, float, float]");
}

std::array<double, 2> ratios_arg(nb::handle value, std::string_view param) {
  return number_tuple<2>(value, param, "tuple[float, float]");
}

std::optional<variogram::Anisotropy> anisotropy(const std::array<double, 3>& rotation,
                                                const std::array<double, 2>& ratios) {
  // The neutral case is stored as no anisotropy at all. The comparison is exact and covers all
  // five numbers: rotation (30, 0, 0) with ratios (1, 1) still builds an Anisotropy, although it
  // stretches nothing, and its angles can then be read back.
  if (rotation[0] == 0.0 && rotation[1] == 0.0 && rotation[2] == 0.0 && ratios[0] == 1.0 &&
      ratios[1] == 1.0)
    return std::nullopt;
  variogram::Angles angles;
  angles.azimuth = rotation[0];
  angles.dip = rotation[1];
  angles.rake = rotation[2];
  // With the major axis fixed at 1, the two given ratios serve directly as the relative lengths of
  // the other axes.
  angles.major = 1.0;
  angles.semi = ratios[0];
  angles.minor = ratios[1];
  return unwrap(variogram::Anisotropy::make(angles));
}

StructureArg structure(nb::handle item) {
  // A ready Structure object carries no unit, so nullopt is returned beside it. Only the range of
  // a tuple can bring one.
  if (nb::isinstance<PyStructure>(item))
    return {nb::cast<const PyStructure&>(item).value, std::nullopt};
  constexpr std::string_view kForm = "structures are Structure or (model, sill, range) tuples";
  // The size is checked before the items are read by index. A tuple has no place for order or
  // exponent; those need a Structure object.
  if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 3) invalid(kForm);
  nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
  if (!is_text(name)) invalid(kForm);
  const std::optional<double> sill = as_number(PyTuple_GET_ITEM(item.ptr(), 1));
  if (!sill) invalid(kForm);
  units::Given range = units::given(PyTuple_GET_ITEM(item.ptr(), 2), "range");
  // Written as a negated condition so that NaN fails too: every comparison with NaN is false, and
  // the negation turns that into an error. A sill of 0 is allowed, a range of 0 is not.
  if (!(*sill >= 0.0 && range.value > 0.0)) invalid("need sill >= 0 and range > 0");
  const variogram::Model shape = model(to_str(name, "structures"));
  return {variogram::Structure{shape, *sill, range.value}, std::move(range.unit)};
}

std::vector<nb::object> sequence_arg(nb::handle value, std::string_view param,
                                     std::string_view expected) {
  // Offers the file-local reader to other code. There is no recursion: sequence_items calls the
  // sequence_arg of the enclosing namespace, not this one.
  return sequence_items(value, param, expected);
}

variogram::Weighting weighting(std::string_view name) {
  // The match is exact. Unlike model names, weighting names are not folded, so "Count" is refused.
  if (name == "uniform") return variogram::Weighting::Uniform;
  if (name == "count") return variogram::Weighting::Count;
  if (name == "count/gamma") return variogram::Weighting::CountGamma;
  if (name == "count/distance") return variogram::Weighting::CountDistance;
  invalid("unknown weighting " + util::quoted(name) +
          "; use uniform, count, count/gamma or count/distance");
}

DirectionPairs directions_arg(nb::handle value, std::string_view param) {
  DirectionPairs out;
  for (const nb::object& item : sequence_items(value, param, "Sequence[tuple[float, float]]")) {
    // The order of the input is kept, because fit_directional matches directions to variograms by
    // position.
    const auto pair = number_tuple<2>(item, param, "tuple[float, float]");
    out.emplace_back(pair[0], pair[1]);
  }
  return out;
}

std::optional<DirectionPairs> optional_directions_arg(nb::handle value, std::string_view param) {
  // nullopt, for an omitted argument, stays distinct from an empty list of directions.
  if (absent(value)) return std::nullopt;
  return directions_arg(value, param);
}

}  // namespace vario

// ---- fitting ----------------------------------------------------------------------------------

namespace {

// The fit arguments after the experimental variograms, converted in order.
struct FitArgs {
  std::vector<std::string> models{"spherical"};
  std::string weighting = "count";
  OptBound nugget;
  std::optional<std::vector<OptBound>> sills, ranges;
};

FitArgs fit_args(const Bound& b, std::size_t first) {
  FitArgs f;
  // first is the index of the model argument, and the four others follow directly. Model and
  // weighting keep the defaults of FitArgs unless given, while an omitted bound is read as None
  // and so becomes free. Conversion runs in argument order, so the first bad argument is the one
  // reported.
  if (b.given(first)) f.models = vario::models_arg(b[first], "model");
  if (b.given(first + 1)) f.weighting = to_str(b[first + 1], "weighting");
  f.nugget = vario::limit_arg(b.get(first + 2, nb::none()), "nugget");
  f.sills = vario::limits_arg(b.get(first + 3, nb::none()), "sills");
  f.ranges = vario::limits_arg(b.get(first + 4, nb::none()), "ranges");
  return f;
}

nb::object fit_directional(const Bound& b) {
  std::vector<const PyExperimental*> experimentals;
  for (const nb::object& item :
       sequence_items(b[0], "experimentals", "Sequence[ExperimentalVariogram]"))
    experimentals.push_back(&experimental_arg(item, "experimentals"));
  const vario::DirectionPairs directions = vario::directions_arg(b[1], "directions");
  const FitArgs f = fit_args(b, 2);
  const auto rotation = vario::limits_arg(b.get(7, nb::none()), "rotation");
  const auto ratios = vario::limits_arg(b.get(8, nb::none()), "ratios");

  // Counts are compared only after every argument has been converted, so a wrong type is reported
  // before a wrong length. Three variograms with two directions end here.
  if (directions.size() != experimentals.size())
    invalid("directions: expected " + std::to_string(experimentals.size()) + " values, got " +
            std::to_string(directions.size()));
  const variogram::NestedSpec spec = vario::nested(f.models, f.nugget, f.sills, f.ranges);
  // Omitting rotation or ratios frees all of their entries. The fixed sizes 3 and 2 also guarantee
  // that the two copy loops below stay inside these vectors.
  const std::vector<OptBound> angles = vario::per_structure(rotation, 3, "rotation");
  const std::vector<OptBound> ratio_bounds = vario::per_structure(ratios, 2, "ratios");
  variogram::AnisotropySpec limits;
  for (std::size_t i = 0; i < 3; ++i) limits.rotation[i] = angles[i];
  for (std::size_t i = 0; i < 2; ++i) limits.ratios[i] = ratio_bounds[i];
  // The engine takes plain records without Python wrappers, so each experimental variogram is
  // copied into one contiguous list, in the same order as directions.
  std::vector<variogram::Experimental> records;
  records.reserve(experimentals.size());
  for (const PyExperimental* e : experimentals) records.push_back(e->value);
  const variogram::Weighting weighting = vario::weighting(f.weighting);

  variogram::FitResult r =
      unwrap(variogram::fit_directional(records, directions, spec, limits, weighting));
  VarioUnits units;
  // front() on an empty vector is undefined, hence the test. The units of the further variograms
  // are not compared with the first one's.
  if (!experimentals.empty()) units = experimentals.front()->units;
  return wrap_variogram(std::move(r.model), std::move(units));
}

}  // namespace

nb::object fit_variogram(const PyExperimental& experimental, const Bound& b, std::size_t first) {
  // first tells where the model argument sits in b, which lets callers with a different argument
  // list share this function; Variogram.fit passes 1. An unknown model name is reported before an
  // unknown weighting.
  const FitArgs f = fit_args(b, first);
  const variogram::NestedSpec spec = vario::nested(f.models, f.nugget, f.sills, f.ranges);
  const variogram::Weighting weighting = vario::weighting(f.weighting);
  variogram::FitResult r = unwrap(variogram::fit_nested(experimental.value, spec, weighting));
  return wrap_variogram(std::move(r.model), experimental.units);
}

// ---- copies for other interface files ---------------------------------------------------------

nb::object wrap_variogram(variogram::Variogram model, VarioUnits units) {
  // The model and its units are moved into a new Python object that owns them, so the result
  // shares nothing with the caller's values.
  return nb::cast(PyVariogram{std::move(model), std::move(units)}, nb::rv_policy::move);
}

PyVariogram variogram_arg(nb::handle value, std::string_view param) {
  // The result is returned by value. Callers get a copy of the model and units that does not
  // depend on the lifetime of the Python object.
  return instance<PyVariogram>(value, "Variogram", param);
}

std::vector<PyVariogram> variograms_arg(nb::handle value, std::string_view param) {
  std::vector<PyVariogram> out;
  for (const nb::object& item : sequence_items(value, param, "Sequence[Variogram]"))
    out.push_back(variogram_arg(item, param));
  return out;
}

// ---- registration ---------------------------------------------------------------------------

void bind_variogram(nb::module_& m) {
  auto structure = add_class<PyStructure>(m, "Structure", kStructureDoc);
  auto cls = add_class<PyVariogram>(m, "Variogram", kVariogramDoc);

  // Structure ------------------------------------------------------------------
  structure.def(
      "__init__",
      [](PyStructure* self, nb::args a, nb::kwargs k) {
        // self points to raw storage that nanobind has allocated but not constructed. All reading
        // and checking therefore comes first, and the object is built by placement new as the last
        // step; an exception on the way leaves nothing half built.
        Bound b = sigs().structure_init.bind(a, k);
        const std::string name = to_str(b[0], "model");
        const double sill = to_float(b[1], "sill");
        const double range = to_float(b[2], "range");
        std::optional<double> order, exponent;
        // An omitted order or exponent stays nullopt, which lets vario::model choose its default.
        if (!absent(b[3])) order = to_float(b[3], "order");
        if (!absent(b[4])) exponent = to_float(b[4], "exponent");
        // The negated form also catches NaN, which fails every comparison. Infinity passes this
        // test and is caught by the next one.
        if (!(sill >= 0.0 && range > 0.0)) invalid("need sill >= 0 and range > 0");
        // An infinite sill or range could neither be used nor saved.
        if (!std::isfinite(sill) || !std::isfinite(range)) invalid("sill and range must be finite");
        const variogram::Model shape = vario::model(name, order, exponent);
        new (self) PyStructure{variogram::Structure{shape, sill, range}};
      },
      nb::sig(sig_text(sigs().structure_init)));
  structure.def(
      "to_json",
      [](const PyStructure& self, nb::args a, nb::kwargs k) {
        // The result is not needed; binding an empty parameter list is what rejects stray
        // arguments with the usual error.
        sigs().structure_to_json.bind(a, k);
        return unwrap(persist::save("Structure", self.value));
      },
      nb::sig(sig_text(sigs().structure_to_json)), "The JSON text of the structure.");
  structure.def_static(
      "from_json",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().structure_from_json.bind(a, k);
        const std::string text = to_str(b[0], "text");
        return PyStructure{unwrap(persist::load<variogram::Structure>("Structure", text))};
      },
      nb::sig(sig_text(sigs().structure_from_json, true)),
      "Reads `to_json` output.\n\nRaises InvalidInput on another class's JSON or a newer format.");
  structure.def_prop_ro(
      "model",
      [](const PyStructure& s) { return std::string(vario::canonical_name(s.value.model.kind())); },
      "Name of the shape, such as ``spherical``.");
  structure.def_prop_ro("sill", [](const PyStructure& s) { return s.value.sill; }, "Partial sill.");
  structure.def_prop_ro(
      "range", [](const PyStructure& s) { return s.value.range; }, "Range along the major axis.");
  structure.def("__repr__", [](const PyStructure& s) { return repr(s.value); });

  // Variogram ------------------------------------------------------------------
  cls.def(
      "__init__",
      [](PyVariogram* self, nb::args a, nb::kwargs k) {
        Bound b = sigs().init.bind(a, k);
        // All arguments are converted before any value is checked, so a type error in a late
        // argument is raised before a negative nugget is reported.
        std::vector<nb::object> items = sequence_items(b[0], "structures", "list | tuple");
        const double nugget = b.given(1) ? to_float(b[1], "nugget") : 0.0;
        const auto rotation = b.given(2) ? vario::rotation_arg(b[2], "rotation")
                                         : std::array<double, 3>{0.0, 0.0, 0.0};
        const auto ratios =
            b.given(3) ? vario::ratios_arg(b[3], "ratios") : std::array<double, 2>{1.0, 1.0};
        std::optional<std::string> length_unit = optional_text(b[4], "length_unit");

        if (nugget < 0.0) invalid("nugget must be >= 0");
        std::vector<variogram::Structure> structures;
        std::vector<std::optional<std::string>> range_units;
        structures.reserve(items.size());
        for (const nb::object& item : items) {
          vario::StructureArg s = vario::structure(item);
          structures.push_back(s.structure);
          // Only units that were written out are collected. Structure objects and tuples without a
          // unit in the range add nothing to the list.
          if (s.unit) range_units.push_back(std::move(s.unit));
        }
        VarioUnits units;
        units.length_unit = checked_length_unit(std::move(length_unit), range_units);
        auto aniso = vario::anisotropy(rotation, ratios);
        // Building the model can still throw, and that happens before the object in self is
        // constructed. The units are already settled by then.
        new (self) PyVariogram{make_variogram(nugget, std::move(structures), std::move(aniso)),
                               std::move(units)};
      },
      nb::sig(sig_text(sigs().init)));

  cls.def(
      "gamma",
      [](const PyVariogram& self, nb::args a, nb::kwargs k) {
        Bound b = sigs().gamma.bind(a, k);
        // The lags must stay in this frame until evaluate_ranges returns, since the worker threads
        // read them through a reference. The call waits for all sub-ranges, so capturing locals by
        // reference is sound.
        const Lags h = lags_arg(b[0]);
        const variogram::Variogram& v = self.model;
        return evaluate_ranges(h.n, [&](std::size_t begin, std::size_t end, double* out) {
          // Input and output advance differently: the lags by begin * stride, the results by
          // begin. With stride 2 and begin 8192, reading starts at element 16384 and writing at
          // 8192. The signed cast keeps the offset right for a reversed array.
          v.gamma_lags(h.data + static_cast<std::int64_t>(begin) * h.stride, h.stride, end - begin, out + begin);
        });
      },
      nb::sig(sig_text(sigs().gamma)), "Semivariance at scalar lags along the major axis.");
  cls.def(
      "covariance",
      [](const PyVariogram& self, nb::args a, nb::kwargs k) {
        Bound b = sigs().covariance.bind(a, k);
        const Lags h = lags_arg(b[0]);
        const variogram::Variogram& v = self.model;
        return evaluate_ranges(h.n, [&](std::size_t begin, std::size_t end, double* out) {
          // The same evaluation as in gamma; the trailing true makes the engine write covariances
          // in place of semivariances.
          v.gamma_lags(h.data + static_cast<std::int64_t>(begin) * h.stride, h.stride, end - begin, out + begin,
                       true);
        });
      },
      nb::sig(sig_text(sigs().covariance)), "Covariance sill - gamma(h) at scalar lags.");
  cls.def(
      "gamma_between",
      [](const PyVariogram& self, nb::args a, nb::kwargs k) {
        Bound b = sigs().gamma_between.bind(a, k);
        // Both arrays are read into C++ vectors first, so the loop over pairs needs no Python
        // object and may run without the interpreter lock.
        const std::vector<core::Point3> pa = coords_arg(b[0]);
        const std::vector<core::Point3> pb = coords_arg(b[1]);
        // The loop below runs over pa and indexes pb with the same i, so a shorter pb would be
        // read past its end.
        if (pa.size() != pb.size())
          invalid("b: expected " + std::to_string(pa.size()) + " values, got " +
                  std::to_string(pb.size()));
        const variogram::Variogram& v = self.model;
        return evaluate(pa.size(), [&](std::size_t i) { return v.gamma_points(pa[i], pb[i]); });
      },
      nb::sig(sig_text(sigs().gamma_between)),
      "Semivariance between paired rows of two coordinate arrays, anisotropy applied.");
  cls.def(
      "standardized",
      [](const PyVariogram& self, nb::args a, nb::kwargs k) {
        Bound b = sigs().standardized.bind(a, k);
        const double sill = b.given(0) ? to_float(b[0], "sill") : 1.0;
        // The model's own sill must be positive as well, since a total of 0 cannot be scaled to
        // any other value. The negated comparisons refuse NaN too.
        if (!(sill > 0.0) || !(self.model.total_sill() > 0.0))
          invalid("standardizing needs positive sills");
        variogram::Variogram out = unwrap(self.model.standardized(sill));
        // The length unit is kept because the ranges do not change. The data unit is dropped,
        // because rescaled semivariances are no longer expressed in it.
        return wrap_variogram(std::move(out), VarioUnits{self.units.length_unit, std::nullopt});
      },
      nb::sig(sig_text(sigs().standardized)), "The same model rescaled to total sill `sill`.");
  cls.def(
      "with_anisotropy",
      [](const PyVariogram& self, nb::args a, nb::kwargs k) {
        Bound b = sigs().with_anisotropy.bind(a, k);
        const auto rotation = vario::rotation_arg(b[0], "rotation");
        const auto ratios = vario::ratios_arg(b[1], "ratios");
        // Rotation (0, 0, 0) with ratios (1, 1) removes an existing anisotropy, as
        // vario::anisotropy then returns nullopt. The model of self is left unchanged, and both
        // units carry over.
        return wrap_variogram(self.model.with_anisotropy(vario::anisotropy(rotation, ratios)),
                              self.units);
      },
      nb::sig(sig_text(sigs().with_anisotropy)),
      "The same structures and nugget with a new anisotropy.");
  cls.def(
      "to_json",
      [](const PyVariogram& self, nb::args a, nb::kwargs k) {
        sigs().to_json.bind(a, k);
        return to_json(self);
      },
      nb::sig(sig_text(sigs().to_json)), "The JSON text of the model.");
  cls.def_static(
      "from_json",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().from_json.bind(a, k);
        return from_json(to_str(b[0], "text"));
      },
      nb::sig(sig_text(sigs().from_json, true)),
      "Reads `to_json` output.\n\nRaises InvalidInput on another class's JSON or a newer format.");
  cls.def_static(
      "fit",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().fit.bind(a, k);
        const PyExperimental& e = experimental_arg(b[0], "experimental");
        // The experimental variogram takes index 0, so the block of fit options starts at 1.
        return fit_variogram(e, b, 1);
      },
      nb::sig(sig_text(sigs().fit, true)), kFitDoc);
  cls.def_static(
      "fit_directional",
      [](nb::args a, nb::kwargs k) { return fit_directional(sigs().fit_directional.bind(a, k)); },
      nb::sig(sig_text(sigs().fit_directional, true)), kFitDirectionalDoc);

  cls.def_prop_ro(
      "length_unit", [](const PyVariogram& v) { return v.units.length_unit; },
      "Unit of lags and ranges; None when not declared.");
  cls.def_prop_ro(
      "unit", [](const PyVariogram& v) { return v.units.unit; },
      "Unit of the data values; None when unknown.");
  cls.def_prop_ro("nugget", [](const PyVariogram& v) { return v.model.nugget(); },
      "Nugget effect: the variance at lag 0+.");
  cls.def_prop_ro(
      "structures",
      [](const PyVariogram& v) {
        // Each read builds a new list of copied structures. Appending to the list or clearing it
        // has no effect on the model.
        nb::list out;
        for (const auto& s : v.model.structures())
          out.append(nb::cast(PyStructure{s}, nb::rv_policy::move));
        return out;
      },
      "The nested structures in order.");
  cls.def_prop_ro(
      "rotation",
      [](const PyVariogram& v) {
        const auto r = rotation_of(v.model);
        return nb::make_tuple(r[0], r[1], r[2]);
      },
      "(azimuth, dip, rake) in degrees.");
  cls.def_prop_ro(
      "ratios",
      [](const PyVariogram& v) {
        const auto r = ratios_of(v.model);
        return nb::make_tuple(r[0], r[1]);
      },
      "(semi/major, minor/major) range ratios.");
  cls.def_prop_ro(
      "sill", [](const PyVariogram& v) { return v.model.total_sill(); },
      "Nugget plus the partial sills.");
  // Only the model is printed, so two variograms that differ in their units look the same.
  cls.def("__repr__", [](const PyVariogram& v) { return repr(v.model); });

  // These run once Structure and Variogram are registered, since nanobind must know a type before
  // a binding can convert values of it. Where classes and functions have separate calls, the class
  // call comes first.
  bind_experimental_classes(m);
  bind_map_classes(m);
  bind_coregionalization(m);
  bind_transiogram_class(m);
  bind_experimental_functions(m);
  bind_map_functions(m);
  bind_transiogram_function(m);
  bind_support_change(m);
}

// ---- hooks for tests and benchmarks ---------------------------------------------------------

namespace {

std::vector<std::uint64_t> counts_arg(nb::handle value) {
  std::vector<std::uint64_t> out;
  for (double c : finite(value, "counts")) {
    // Counts arrive as doubles and must be whole: 2.0 is taken as 2, while 2.5 and -1 are refused.
    // Without this test the cast below would silently cut off a fraction.
    if (!(c >= 0.0) || c != std::floor(c)) invalid("counts must be whole numbers >= 0");
    out.push_back(static_cast<std::uint64_t>(c));
  }
  return out;
}

variogram::NestedSpec request_arg(nb::handle model, nb::handle nugget, nb::handle sills,
                                  nb::handle ranges) {
  // Does the work of fit_args and nested for callers that hold separate handles, not a Bound.
  // Conversion keeps the same order: model, nugget, sills, ranges.
  const std::vector<std::string> names = vario::models_arg(model, "model");
  const OptBound nug = vario::limit_arg(nugget, "nugget");
  const auto s = vario::limits_arg(sills, "sills");
  const auto r = vario::limits_arg(ranges, "ranges");
  return vario::nested(names, nug, s, r);
}

}  // namespace

void bind_testing_variogram(nb::module_& t) {
  t.def(
      "variogram_cov_points",
      [](const PyVariogram& v, nb::handle a, nb::handle b) {
        const auto pa = coords_arg(a), pb = coords_arg(b);
        // The evaluation takes its length from pa and uses the same index on pb, so equal sizes
        // are a precondition.
        same_length(pa.size(), pb.size(), "b");
        return evaluate(pa.size(), [&](std::size_t i) { return v.model.cov_points(pa[i], pb[i]); });
      },
      nb::arg("variogram"), nb::arg("a"), nb::arg("b"));
  t.def(
      "variogram_block_cov_points",
      [](const PyVariogram& v, nb::handle a, nb::handle b) {
        const auto pa = coords_arg(a), pb = coords_arg(b);
        same_length(pa.size(), pb.size(), "b");
        // Pairs rows just as variogram_cov_points does, but asks the model for block_cov_points.
        return evaluate(pa.size(),
                        [&](std::size_t i) { return v.model.block_cov_points(pa[i], pb[i]); });
      },
      nb::arg("variogram"), nb::arg("a"), nb::arg("b"));

  // An ExperimentalVariogram from its lists, for fits to known values.
  t.def(
      "experimental",
      [](nb::handle lags, nb::handle gammas, nb::handle counts, nb::handle covariances,
         std::optional<std::string> unit, std::optional<std::string> length_unit) {
        variogram::Experimental e;
        e.lags = finite(lags, "lags");
        e.gammas = finite(gammas, "gammas");
        e.counts = counts_arg(counts);
        e.covariances = optional_finite(covariances, "covariances");
        // gammas and counts are parallel to lags: entry i of each describes the same lag, so their
        // lengths must agree before the record is wrapped.
        same_length(e.lags.size(), e.gammas.size(), "gammas");
        same_length(e.lags.size(), e.counts.size(), "counts");
        // VarioUnits starts with the length unit, while the parameters name unit first. Swapping
        // the two would compile, as both are optional strings.
        return wrap_experimental(std::move(e), VarioUnits{std::move(length_unit), std::move(unit)});
      },
      nb::arg("lags"), nb::arg("gammas"), nb::arg("counts"), nb::kw_only(),
      nb::arg("covariances").none() = nb::none(), nb::arg("unit").none() = nb::none(),
      nb::arg("length_unit").none() = nb::none());

  // The shape of a read experimentals matrix: per entry None or the number of
  // variograms, and the directions.
  t.def(
      "experimentals_matrix",
      [](nb::handle experimentals, nb::handle directions) {
        const vario::ExperimentalsMatrix read =
            vario::matrix(experimentals, vario::optional_directions_arg(directions, "directions"));
        nb::list rows;
        for (const auto& row : read.matrix) {
          nb::list r;
          // The explicit nb::object gives both branches of the conditional a common type. An empty
          // cell becomes None, which stays distinct from a cell holding a list of length 0.
          for (const auto& cell : row) r.append(cell ? nb::object(nb::int_(cell->size())) : nb::none());
          rows.append(r);
        }
        nb::object dirs = nb::none();
        // None means that no directions were read, as opposed to an empty list.
        if (read.directions) {
          nb::list d;
          for (const auto& [azimuth, dip] : *read.directions) d.append(nb::make_tuple(azimuth, dip));
          dirs = d;
        }
        return nb::make_tuple(rows, dirs);
      },
      nb::arg("experimentals").none(), nb::arg("directions").none() = nb::none());
  t.def(
      "vario_grid",
      [](nb::handle numbers, std::size_t rows) {
        const std::vector<double> flat = floats(numbers, "numbers");
        nb::list out;
        // Each piece is bound by reference so that its buffer can be moved into the array without
        // copying the numbers.
        for (auto& piece : vario::grid(flat, rows)) out.append(array1(std::move(piece)));
        return out;
      },
      nb::arg("numbers"), nb::arg("rows"));

  // (Variogram, weighted sum of squares) of a nested fit to one experimental
  // variogram given as three parallel arrays.
  t.def(
      "fit_nested",
      [](nb::handle lags, nb::handle gammas, nb::handle counts, nb::handle model,
         const std::string& weighting, nb::handle nugget, nb::handle sills, nb::handle ranges) {
        variogram::Experimental e;
        e.lags = finite(lags, "lags");
        e.gammas = finite(gammas, "gammas");
        e.counts = counts_arg(counts);
        // The defaults registered below, "spherical" and "count", match those of FitArgs, so a
        // call without options requests the same fit as Variogram.fit.
        const variogram::NestedSpec spec = request_arg(model, nugget, sills, ranges);
        const variogram::Weighting w = vario::weighting(weighting);
        variogram::FitResult r = unwrap(variogram::fit_nested(e, spec, w));
        // Only r.model is moved from, so r.wsse can still be read whichever argument is evaluated
        // first. The inputs are bare arrays, and the resulting variogram has no units.
        return nb::make_tuple(wrap_variogram(std::move(r.model), {}), r.wsse);
      },
      nb::arg("lags"), nb::arg("gammas"), nb::arg("counts"), nb::arg("model") = "spherical",
      nb::kw_only(), nb::arg("weighting") = "count", nb::arg("nugget").none() = nb::none(),
      nb::arg("sills").none() = nb::none(), nb::arg("ranges").none() = nb::none());
}

}  // namespace gralven::py
