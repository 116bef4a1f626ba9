// Experimental variograms in Python: the ExperimentalVariogram and
// VariogramSet result classes, the functions that compute them, and the
// shared readers of estimator names, sample locations and matrices of
// experimental variograms.
#include "py/bind/nb.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "py/bind/args.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/core/block_model.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/core/labels.h"
#include "py/estimation/lva.h"
#include "py/bind/module.h"
#include "py/core/units.h"
#include "py/variogram/model.h"

namespace gralven::py {

using variogram::Experimental;
using variogram::ExperimentalMatrix;
using vario::DirectionPairs;

namespace {

// Callers pass None for an omitted argument, so leaving it out and giving None explicitly both end
// as nullopt.
std::optional<std::string> optional_str(nb::handle v, std::string_view param) {
  if (absent(v)) return std::nullopt;
  return to_str(v, param);
}

// Keeps zero apart from "not given": azimuth 0.0 asks for a direction, while None asks for an
// omnidirectional variogram.
std::optional<double> optional_float(nb::handle v, std::string_view param) {
  if (absent(v)) return std::nullopt;
  return to_float(v, param);
}

// Runs an engine call without the interpreter lock, Ctrl-C raising
// KeyboardInterrupt; the caller raises its error once the lock is back. The
// call must touch no Python object.
template <class F>
auto released(F&& f) {
  return run_interruptible(std::forward<F>(f));
}

// The same, run on the calling thread when `work_ns` is too small to share.
template <class F>
auto released(F&& f, double work_ns) {
  return run_interruptible(std::forward<F>(f), work_ns);
}

// Written as a negated condition so that NaN is refused too, since every comparison with NaN is
// false. Lag 10 with max_lag 25 passes; lag 10 with max_lag 10 does not.
void check_lags(double lag, double max_lag) {
  if (!(lag > 0.0 && max_lag > lag)) invalid("need 0 < lag < max_lag");
}

// Without a direction the tolerance selects nothing, yet a value no cone
// could take is refused all the same, as it is with one.
void check_unused_tolerance(double tolerance) { unwrap(variogram::check_tolerance(tolerance)); }

// Turns (azimuth, dip) pairs into engine directions that share one tolerance and one bandwidth, in
// the order given. An empty result stands for omnidirectional.
std::vector<variogram::Direction> engine_directions(const std::optional<DirectionPairs>& pairs,
                                                    double tolerance, std::optional<double> bandwidth) {
  std::vector<variogram::Direction> out;
  // No pairs and an empty list of pairs are treated alike. The tolerance must still be checked
  // here, because no Direction is built to take it.
  if (!pairs || pairs->empty()) {
    check_unused_tolerance(tolerance);
    return out;
  }
  out.reserve(pairs->size());
  for (const auto& [azimuth, dip] : *pairs) out.emplace_back(azimuth, dip, tolerance, bandwidth);
  return out;
}

// ---- VariogramSet -------------------------------------------------------------------------

struct PyVariogramSet {
  // One row and column per variable. A filled entry holds one variogram per direction, or a single
  // one when omnidirectional.
  ExperimentalMatrix matrix;  // entries j < i absent
  // Also the count of variables: nvar, the bounds check in variable() and the repr use its size,
  // so it must stay as long as the matrix has rows.
  std::vector<std::optional<std::string>> names;
  // Decides what indexing returns: a list per pair when present, a single variogram when absent.
  std::optional<DirectionPairs> directions;
  // Shared by all entries and copied into each ExperimentalVariogram taken out of the set.
  VarioUnits units;
};

// A variable position from one item of a key: a str by name (first match),
// otherwise a non-negative integer below nvar.
std::size_t variable(const PyVariogramSet& set, nb::handle item) {
  // Raises KeyError and never yields a position. The declared return type only lets the branches
  // below write `return missing();`.
  auto missing = [&]() -> std::size_t {
    raise_builtin(PyExc_KeyError, "no variable " + std::string(nb::str(item).c_str()) + " in the set");
  };
  // A variable given as an array has no name and can match no string; it is reachable by position
  // alone.
  if (PyUnicode_Check(item.ptr())) {
    const std::string name = to_str(item, "key");
    for (std::size_t i = 0; i < set.names.size(); ++i)
      if (set.names[i] && *set.names[i] == name) return i;
    return missing();
  }
  // Whatever offers `__index__` may serve as a position, so numpy integers work and True means 1.
  // Floats are refused outright: 1.0 is a missing key, not variable 1.
  if (PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr())) return missing();
  // PyNumber_Index returns a new reference, hence the steal, or null with a Python error set,
  // which is passed on as it is.
  nb::object index = nb::steal(PyNumber_Index(item.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  int overflow = 0;
  // A value too large for long long sets `overflow` without raising, so 2**70 ends as a missing
  // key. A result of -1 is ambiguous, either the number or a failure, and only PyErr_Occurred
  // tells them apart.
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  // The sign is tested before the cast to unsigned, which would turn -1 into a huge number.
  // Positions do not count from the end: set[-1, 0] is a KeyError.
  if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) >= set.names.size()) return missing();
  return static_cast<std::size_t>(v);
}

// Looks a pair up in the upper triangle, the only half that is stored: (2, 0) and (0, 2) both read
// row 0, column 2, which makes the result the same in either order.
nb::object entry(const PyVariogramSet& set, std::size_t i, std::size_t j) {
  const std::size_t p = std::min(i, j), q = std::max(i, j);
  const auto& cell = set.matrix[p][q];
  if (!cell) return nb::none();  // never for a set made here
  if (!set.directions) {
    if (cell->empty()) return nb::none();
    return wrap_experimental(cell->front(), set.units);
  }
  // With directions the result is a list even when there is only one direction, so a caller can
  // always index it by direction.
  nb::list out;
  for (const Experimental& e : *cell) out.append(wrap_experimental(e, set.units));
  return out;
}

// Gives, for example, "VariogramSet(3 variables, 2 directions)" or "VariogramSet(3 variables,
// omnidirectional)".
std::string set_repr(const PyVariogramSet& set) {
  std::string out = "VariogramSet(" + std::to_string(set.names.size()) + " variables, ";
  if (set.directions)
    out += std::to_string(set.directions->size()) + " directions";
  else
    out += "omnidirectional";
  return out + ")";
}

// ---- docstrings ---------------------------------------------------------------------------

constexpr const char* kExperimentalDoc =
    "One experimental variogram: lag centres, semivariances and pair counts.\n"
    "\n"
    "covariances holds C(h) for the covariance estimator, rho(h) for the\n"
    "correlogram, and None otherwise. Made by experimental_variogram, by indexing\n"
    "a VariogramSet and by _realization_variograms.";

constexpr const char* kSetDoc =
    "Direct and cross experimental variograms of several variables, indexed by\n"
    "variable pair.\n"
    "\n"
    "set[i, j] is the direct variogram of variable i when i == j and otherwise\n"
    "the cross-variogram of i and j, the same for (j, i); i and j are positions\n"
    "or column names. With directions each entry is a list, one variogram per\n"
    "direction. Coregionalization.fit takes the set unchanged, directions included.";

constexpr const char* kExperimentalVariogramDoc =
    "Experimental (semi)variogram of one variable, or the cross-variogram of two.\n"
    "\n"
    "coords: (n, 2) or (n, 3) array, PointSet or BlockModel; values: an array or\n"
    "    a column name. lag, max_lag, bandwidth: numbers in the length unit of\n"
    "    coords or texts such as \"10 m\".\n"
    "lag, max_lag: pairs fall in bins of width `lag`, bin k holding the\n"
    "    distances in [k * lag, (k + 1) * lag); the last bin is closed at\n"
    "    `max_lag` (a pair exactly `max_lag` apart counts, a farther one does\n"
    "    not). `lags` holds the bin centres (k + 0.5) * lag, not the mean pair\n"
    "    distance, even for a last bin that `max_lag` cuts short; bins without\n"
    "    pairs are left out. With `holes`, bin k holds the distances that round\n"
    "    to k + 1 lags and `lags` holds their mean distance.\n"
    "azimuth, dip, tolerance: the direction cone in degrees; no azimuth is\n"
    "    omnidirectional. `tolerance` is the cone's half-angle: a pair counts\n"
    "    when its direction lies within `tolerance` of the azimuth and dip, in\n"
    "    either sense.\n"
    "estimator: \"matheron\", \"cressie-hawkins\", \"covariance\", \"correlogram\",\n"
    "    \"pairwise-relative\" or \"madogram\"; every estimate comes back in\n"
    "    variogram form. standardize divides by the sample variance.\n"
    "other: a second variable at coords (cross-variogram), or at other_coords.\n"
    "holes: hole ids; only pairs within one hole count.\n"
    "method: \"pairs\" or \"grid\"; a regular or masked BlockModel uses the grid\n"
    "    sweep by default.\n"
    "anisotropy: a LocalAnisotropy; each pair is read in the frame of its first\n"
    "    sample (its nearest field entry), so azimuth 0 follows the local major\n"
    "    axis, 90 the semi-major axis and dip 90 the minor axis.";

constexpr const char* kExperimentalVariogramsDoc =
    "Direct and cross experimental variograms of several variables as a VariogramSet.\n"
    "\n"
    "values: one array or column name per variable. directions: None\n"
    "(omnidirectional) or (azimuth, dip) tuples sharing tolerance and bandwidth.\n"
    "Cross-variograms take the matheron or covariance estimator.";

constexpr const char* kDisseminationDoc =
    "Degree of dissemination per lag: sqrt(pi) * M(h) / sqrt(gamma(h)).\n"
    "\n"
    "madogram and variogram come from the same data and lags with the\n"
    "\"madogram\" and \"matheron\" estimators. Gaussian increments give 1; values\n"
    "below 1 mean that a few large differences carry gamma while most pairs\n"
    "differ little, as when high values sit in isolated samples; values above 1\n"
    "mean the differences are more even than Gaussian. NaN where gamma is 0.";

constexpr const char* kRealizationDoc =
    "Direct experimental variogram of each row of realizations, computed in\n"
    "parallel over the rows; backs check_realizations.";

}  // namespace

// ---- shared readers -------------------------------------------------------------------------

nb::object wrap_experimental(Experimental value, VarioUnits units) {
  // Takes both arguments by value, which serves two uses: entry() copies out of a set, so the new
  // object does not depend on it, while freshly computed results are moved in.
  return nb::cast(PyExperimental{std::move(value), std::move(units)}, nb::rv_policy::move);
}

// The reference leads into the Python object, so it may be used only while the caller keeps
// `value` alive.
const PyExperimental& experimental_arg(nb::handle value, std::string_view param) {
  return instance<PyExperimental>(value, "ExperimentalVariogram", param);
}

namespace vario {

// Matches exactly, without the lower-casing that model names get: "Matheron" is refused. The
// two-word names are accepted with a hyphen or an underscore.
variogram::Estimator estimator(std::string_view name) {
  using variogram::Estimator;
  if (name == "matheron") return Estimator::Matheron;
  if (name == "cressie-hawkins" || name == "cressie_hawkins") return Estimator::CressieHawkins;
  if (name == "covariance") return Estimator::Covariance;
  if (name == "correlogram") return Estimator::Correlogram;
  if (name == "pairwise-relative" || name == "pairwise_relative") return Estimator::PairwiseRelative;
  if (name == "madogram") return Estimator::Madogram;
  invalid("unknown estimator " + util::quoted(name));
}

// Describes the sample locations to the engine. It may fill `cells` first, so it changes the
// object; the functions below call it inside released(), which is allowed because it touches no
// Python object.
variogram::Support Locations::support() {
  if (!geometry) return variogram::Support::points(points);
  // True on the first call for a regular model, whose cell list was left empty by locations(). A
  // model of 2 x 3 x 1 cells gets 0 to 5. A masked model arrives with its list at full length, and
  // a repeated call finds it filled, so neither is overwritten.
  if (cells.size() != grid_rows) {
    cells.resize(grid_rows);
    std::iota(cells.begin(), cells.end(), std::uint64_t{0});
  }
  return variogram::Support::grid(*geometry, cells);
}

// Chooses between a grid sweep and plain points. With no method given, a regular or masked
// BlockModel becomes a grid and everything else is read as points.
Locations locations(nb::handle coords, const std::optional<std::string>& method) {
  // Both flags are false when no method is given, which is what leaves the choice to the type of
  // `coords`.
  const bool pairs = method && *method == "pairs";
  const bool gridded = method && *method == "grid";
  if (method && !pairs && !gridded)
    invalid("unknown method " + util::quoted(*method) + "; use \"pairs\" or \"grid\"");
  Locations out;
  const core::BlockModel* model = block_model_of(coords);
  // False for arrays and other inputs that are not a BlockModel, and for a sub-blocked model,
  // whose blocks do not correspond one to one to grid cells.
  const bool on_grid = model && !std::holds_alternative<core::Subblocked>(model->layout());
  if (gridded && !on_grid) invalid("method=\"grid\" needs a regular or masked BlockModel");
  // An explicit "pairs" takes a BlockModel past this branch, to be read as points like any other
  // coordinates.
  if (on_grid && !pairs) {
    out.geometry = model->geometry();
    if (const auto* masked = std::get_if<core::Masked>(&model->layout())) {
      // A masked model lists only the cells it keeps, so the row count is the length of that list
      // and not the size of the full grid: 40 kept cells out of 100 need 40 values.
      out.cells = masked->index;
      out.grid_rows = out.cells.size();
    } else {
      // Only the count is recorded. support() writes out the cell list later, when the interpreter
      // lock has been released.
      out.grid_rows = model->geometry().cells();
    }
    return out;
  }
  out.points = coords_arg(coords);
  return out;
}

// Reads one variable and its locations as plain points, for the calls that cannot use a grid.
// `values` may name a column of `coords`; `name` is the parameter that errors mention.
Samples samples(nb::handle coords, nb::handle values, std::string_view name) {
  Samples s;
  s.values = finite(column(coords, values, name), name);
  s.points = coords_arg(coords);
  // The engine receives points and values separately and pairs them by position, so unequal
  // lengths have to be stopped here.
  same_length(s.points.size(), s.values.size(), name);
  return s;
}

// Cuts a flat list into consecutive rows of equal width, the width being the count divided by
// `rows`: 6 numbers in 2 rows give two rows of 3.
std::vector<std::vector<double>> grid(std::span<const double> numbers, std::size_t rows) {
  std::vector<std::vector<double>> out;
  if (numbers.empty()) return out;
  // Both maxima guard the arithmetic. `rows` = 0 counts as 1, avoiding a division by zero, and a
  // width of at least 1 lets the loop advance: 2 numbers in 5 rows would give width 0, and give
  // two rows of 1 instead.
  const std::size_t width = std::max<std::size_t>(numbers.size() / std::max<std::size_t>(rows, 1), 1);
  for (std::size_t start = 0; start < numbers.size(); start += width) {
    // The last row takes what is left when the division is not exact: 7 numbers in 2 rows have
    // width 3 and come out as rows of 3, 3 and 1.
    const std::size_t end = std::min(numbers.size(), start + width);
    out.emplace_back(numbers.begin() + static_cast<std::ptrdiff_t>(start),
                     numbers.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

// Lets the coregionalization code recognise a set, since the type itself is private to this file.
bool is_variogram_set(nb::handle value) { return nb::isinstance<PyVariogramSet>(value); }

// Brings both accepted forms to one layout: a matrix with only its upper triangle filled, each
// entry a list of variograms, together with the directions that apply to it.
ExperimentalsMatrix matrix(nb::handle experimentals, const std::optional<DirectionPairs>& directions) {
  if (nb::isinstance<PyVariogramSet>(experimentals)) {
    if (directions) invalid("a VariogramSet carries its own directions");
    const auto& set = nb::cast<const PyVariogramSet&>(experimentals);
    // Both members are copied, so a fit works on its own data and the Python set stays as it was.
    return {set.matrix, set.directions};
  }
  constexpr std::string_view expected = "Sequence[Sequence[ExperimentalVariogram | None]]";
  std::vector<std::vector<nb::object>> rows;
  for (const nb::object& row : sequence_arg(experimentals, "experimentals", expected))
    rows.push_back(sequence_arg(row, "experimentals", expected));
  const std::size_t n = rows.size();
  // An empty input is refused along with ragged or oblong ones. A single variable is written
  // [[e]].
  bool square = n > 0;
  for (const auto& row : rows) square = square && row.size() == n;
  if (!square) invalid("experimentals must be an nvar x nvar matrix");

  ExperimentalsMatrix out;
  out.directions = directions;
  // Every entry starts out absent, and those below the diagonal stay that way.
  out.matrix.assign(n, std::vector<std::optional<std::vector<Experimental>>>(n));
  for (std::size_t i = 0; i < n; ++i) {
    // Starting at the diagonal means items below it are not even checked for type; a full
    // symmetric matrix and one with None in the lower half read the same.
    for (std::size_t j = i; j < n; ++j) {
      nb::handle item = rows[i][j];
      // Leaves the entry absent, which is different from an entry holding an empty list.
      if (item.is_none()) continue;
      std::vector<Experimental> list;
      if (directions) {
        constexpr std::string_view message = "with directions, give one variogram per direction";
        // Strings and bytes are sequences to Python, so they are excluded by name. A bare
        // ExperimentalVariogram is not a sequence and also gets this message, which tells the user
        // to give a list.
        if (PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr()) || !PySequence_Check(item.ptr()))
          invalid(message);
        // Yields the list or tuple itself, or a new list made from another kind of sequence.
        // Either way it is a new reference, so `fast` must own it.
        nb::object fast = nb::steal(PySequence_Fast(item.ptr(), ""));
        if (!fast.is_valid()) {
          // The pending Python error has to be cleared before a different one is raised in its
          // place.
          PyErr_Clear();
          invalid(message);
        }
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.ptr());
        for (Py_ssize_t k = 0; k < count; ++k) {
          // A borrowed reference, kept alive by `fast`. The variogram is copied out of it, so
          // `list` holds nothing that belongs to Python.
          nb::handle e = PySequence_Fast_GET_ITEM(fast.ptr(), k);
          if (!nb::isinstance<PyExperimental>(e)) invalid(message);
          list.push_back(nb::cast<const PyExperimental&>(e).value);
        }
      } else {
        // A single variogram is stored as a list of one, so the engine sees the same layout with
        // and without directions.
        if (!nb::isinstance<PyExperimental>(item)) invalid("without directions, give one variogram per pair");
        list.push_back(nb::cast<const PyExperimental&>(item).value);
      }
      out.matrix[i][j] = std::move(list);
    }
  }
  return out;
}

}  // namespace vario

// ---- classes --------------------------------------------------------------------------------

void bind_experimental_classes(nb::module_& m) {
  // No constructor is bound here; instances come from wrap_experimental.
  auto cls = add_class<PyExperimental>(m, "ExperimentalVariogram", kExperimentalDoc);
  cls.def_prop_ro(
      "lags", [](const PyExperimental& e) { return array1(std::vector<double>(e.value.lags)); },
      nb::sig("def lags(self, /) -> numpy.typing.NDArray[numpy.float64]"),
      "Lag distance of each lag class holding pairs: its centre, or the mean pair\n"
      "distance of a downhole variogram (a copy).");
  cls.def_prop_ro(
      "gammas", [](const PyExperimental& e) { return array1(std::vector<double>(e.value.gammas)); },
      nb::sig("def gammas(self, /) -> numpy.typing.NDArray[numpy.float64]"),
      "Semivariance of each lag, in variogram form whatever the estimator (a\n"
      "copy).");
  // The range constructor converts each count to double, because the array handed to Python holds
  // floats.
  cls.def_prop_ro(
      "counts",
      [](const PyExperimental& e) {
        return array1(std::vector<double>(e.value.counts.begin(), e.value.counts.end()));
      },
      nb::sig("def counts(self, /) -> numpy.typing.NDArray[numpy.float64]"),
      "Number of sample pairs behind each lag, as floats.");
  // The optional must be tested before it is dereferenced, as only some estimators fill it.
  cls.def_prop_ro(
      "covariances",
      [](const PyExperimental& e) -> nb::object {
        if (!e.value.covariances) return nb::none();
        return array1(std::vector<double>(*e.value.covariances));
      },
      nb::sig("def covariances(self, /) -> numpy.typing.NDArray[numpy.float64] | None"),
      "C(h) of each lag for the covariance estimator, rho(h) for the\n"
      "correlogram; None for the other estimators.");
  cls.def_prop_ro(
      "unit", [](const PyExperimental& e) { return e.units.unit; },
      "Unit of the values; semivariances and sills are in its square.");
  cls.def_prop_ro(
      "length_unit", [](const PyExperimental& e) { return e.units.length_unit; },
      "Length unit of the lags and ranges; None when not declared.");

  // Static because the lambda below captures nothing and still needs the signature on each call,
  // long after this function has returned.
  static const Signature fit_sig = Signature("ExperimentalVariogram.fit")
                                       .positional("model", "...")
                                       .keyword_only("weighting", "\"count\"")
                                       .keyword_only("nugget", "None")
                                       .keyword_only("sills", "None")
                                       .keyword_only("ranges", "None")
                                       .returns("Variogram");
  // nb::sig takes a plain character pointer; the static string keeps the text behind it alive.
  static const std::string fit_text = fit_sig.text();
  cls.def(
      "fit",
      [](const PyExperimental& self, nb::args a, nb::kwargs k) {
        Bound b = fit_sig.bind(a, k);
        return fit_variogram(self, b, 0);
      },
      nb::sig(fit_text.c_str()),
      "Weighted least-squares fit; see `Variogram.fit`. `model` defaults to one\n"
      "\"spherical\" structure.");

  static const Signature nugget_sig =
      Signature("ExperimentalVariogram.nugget").keyword_only("lags", "3").returns("float");
  static const std::string nugget_text = nugget_sig.text();
  cls.def(
      "nugget",
      [](const PyExperimental& self, nb::args a, nb::kwargs k) {
        Bound b = nugget_sig.bind(a, k);
        // The default is written twice, as the text "3" in the signature and as the value used
        // here; the two must agree.
        const std::uint64_t lags = b.given(0) ? to_unsigned(b[0], "lags") : 3;
        return unwrap(variogram::extrapolated_nugget(self.value, static_cast<std::size_t>(lags)));
      },
      nb::sig(nugget_text.c_str()),
      "The nugget extrapolated to zero lag from the first `lags` lags (at least 2):\n"
      "the intercept of a pair-count-weighted straight line through them, with\n"
      "intercept and slope kept non-negative. Meant for a downhole variogram,\n"
      "whose shortest lags are the closest pairs available.");
  cls.def("__repr__", [](const PyExperimental& e) {
    return "ExperimentalVariogram(" + std::to_string(e.value.lags.size()) + " lags)";
  });

  auto set = add_class<PyVariogramSet>(m, "VariogramSet", kSetDoc);
  set.def_prop_ro(
      "nvar", [](const PyVariogramSet& s) { return s.names.size(); }, "Number of variables.");
  set.def_prop_ro(
      "names", [](const PyVariogramSet& s) { return s.names; },
      "Column name of each variable, None where given as an array.");
  set.def_prop_ro(
      "directions",
      [](const PyVariogramSet& s) -> nb::object {
        if (!s.directions) return nb::none();
        nb::list out;
        for (const auto& [azimuth, dip] : *s.directions) out.append(nb::make_tuple(azimuth, dip));
        return out;
      },
      "``(azimuth, dip)`` of each direction, None when omnidirectional.",
      nb::sig("def directions(self, /) -> list[tuple[float, float]] | None"));
  set.def(
      "__getitem__",
      [](const PyVariogramSet& s, nb::handle key) {
        // The macros that read the two items need a tuple of exactly two, so set[0] is refused and
        // not taken as a row. The parameter admits None so that set[None] gets this error as well.
        if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2)
          not_instance(key, "tuple[int | str, int | str]", "key");
        // Each half of the key is resolved on its own, so a name and a position can be mixed, as
        // in set["au", 1].
        const std::size_t i = variable(s, PyTuple_GET_ITEM(key.ptr(), 0));
        const std::size_t j = variable(s, PyTuple_GET_ITEM(key.ptr(), 1));
        return entry(s, i, j);
      },
      nb::arg("key").none(),
      nb::sig("def __getitem__(self, key) -> ExperimentalVariogram | list[ExperimentalVariogram] | "
              "None"));
  set.def("__repr__", [](const PyVariogramSet& s) { return set_repr(s); });
}

// ---- functions ------------------------------------------------------------------------------

namespace {

// Reads every option, converts lengths to the unit of the coordinates, then takes one of three
// routes: local anisotropy, hole ids or separate second locations, or samples at shared locations.
// Positions in `b` follow the signature `one` in bind_experimental_functions, from 0 coords to 14
// anisotropy.
nb::object experimental_variogram(const Bound& b) {
  nb::handle coords = b[0], values = b[1];
  // Lengths stay as quantities for now, since a text such as "10 m" can be converted only once the
  // unit of `coords` is known.
  const units::Quantity lag_q = units::Quantity::from(b[2], "lag");
  const units::Quantity max_lag_q = units::Quantity::from(b[3], "max_lag");
  const std::optional<double> azimuth = optional_float(b.get(4, nb::none()), "azimuth");
  const double dip = b.given(5) ? to_float(b[5], "dip") : 0.0;
  const double tolerance = b.given(6) ? to_float(b[6], "tolerance") : 22.5;
  std::optional<units::Quantity> bandwidth_q;
  if (!absent(b.get(7, nb::none()))) bandwidth_q = units::Quantity::from(b[7], "bandwidth");
  const std::string estimator_name = b.given(8) ? to_str(b[8], "estimator") : "matheron";
  const bool standardize = b.given(9) ? to_bool(b[9], "standardize") : false;
  nb::handle other = b.get(10, nb::none()), other_coords = b.get(11, nb::none());
  nb::handle holes = b.get(12, nb::none());
  const std::optional<std::string> method = optional_str(b.get(13, nb::none()), "method");
  // Null when no field is given, and that is what selects the first route below. Otherwise it
  // points at an object owned by the argument.
  const estimation::LocalAnisotropy* field = anisotropy_arg(b.get(14, nb::none()));

  const units::OptUnit length_unit = units::length_of(coords);
  const units::OptUnit value_unit = units::of(values, coords);
  const units::OptText data_unit = length_unit ? units::OptText(*length_unit) : std::nullopt;
  // The names passed to to() are those of the Python parameters, so that a unit error can say
  // which argument it concerns.
  const double lag = lag_q.to("lag", data_unit);
  const double max_lag = max_lag_q.to("max_lag", data_unit);
  std::optional<double> bandwidth;
  if (bandwidth_q) bandwidth = bandwidth_q->to("bandwidth", data_unit);
  // Has to follow the conversion: lag and max_lag may be given in different units, and their raw
  // numbers cannot be compared.
  check_lags(lag, max_lag);
  const variogram::Estimator estimator = vario::estimator(estimator_name);
  // Only the azimuth makes the variogram directional. Without it `dip` is read, and so checked for
  // type, but has no effect.
  std::optional<variogram::Direction> direction;
  if (azimuth)
    direction = variogram::Direction(*azimuth, dip, tolerance, bandwidth);
  else
    check_unused_tolerance(tolerance);
  // The upper limit comes first in this record, the reverse of the order of the Python arguments.
  const variogram::Lags lags{max_lag, lag};

  // Starts empty because each route fills it in its own way. A route either assigns it or raises,
  // so it holds a value at the end.
  std::optional<variogram::VarioResult<Experimental>> result;
  if (field) {
    // Each pair's separation is read in the frame of its tail sample.
    if (!absent(other) || !absent(other_coords) || !absent(holes))
      invalid("anisotropy takes neither holes nor other");
    // Leaving the method out is accepted; only an explicit choice other than "pairs" conflicts
    // with a frame that changes from sample to sample.
    if (method && *method != "pairs") invalid("anisotropy needs method=\"pairs\"");
    const vario::Samples s = vario::samples(coords, values, "values");
    // Evaluates the field at the sample points, so that `rotations` lines up with the points and
    // values passed beside it.
    const estimation::LocalAnisotropy local = unwrap(field->at(s.points));
    const std::vector<Eigen::Matrix3d> rotations = local.rotations();
    // The lambda borrows these locals by reference. They stay valid because released() returns
    // only when it has the result.
    result = released([&] {
      return variogram::experimental_local(s.points, rotations, s.values, lags, estimator, direction,
                                           standardize);
    });
  } else if (!absent(holes) || !absent(other_coords)) {
    // This route reads `coords` as plain points even when it is a BlockModel, so an explicit
    // request for the grid sweep cannot be met.
    if (method && *method == "grid") invalid("method=\"grid\" takes neither holes nor other_coords");
    const vario::Samples s = vario::samples(coords, values, "values");
    if (!absent(holes)) {
      // Qualified with the namespace because the local variable `holes` hides the function. The
      // row count lets the ids be matched to the samples.
      const std::optional<Holes> ids = py::holes(column(coords, holes, "holes"), s.values.size());
      if (!absent(other)) invalid("holes does not take other");
      result = released([&] {
        return variogram::downhole(s.points, s.values, ids->codes, lags, estimator, direction, standardize);
      });
    } else {
      // Second locations mean nothing without values measured there.
      if (absent(other)) invalid("other_coords needs other");
      // A column name in `other` is looked up in `other_coords`, not in `coords`. The two sample
      // sets may differ in size, as no row of one is matched to a row of the other.
      const vario::Samples o = vario::samples(other_coords, other, "other");
      result = released([&] {
        return variogram::cross_experimental(variogram::Support::points(s.points), s.values,
                                             std::span<const core::Point3>(o.points), o.values, lags,
                                             estimator, direction, standardize);
      });
    }
  } else {
    // On this route a single set of locations serves all the values, which is what makes the grid
    // sweep possible.
    const std::vector<double> z = finite(column(coords, values, "values"), "values");
    vario::Locations where = vario::locations(coords, method);
    // For a masked model the values must number the kept cells, and for a regular one all cells.
    same_length(where.rows(), z.size(), "values");
    if (!absent(other)) {
      const std::vector<double> w = finite(column(coords, other, "other"), "other");
      // Both variables are measured at the same locations, so they must have equal lengths. The
      // empty optional passed below stands for the missing second set of points.
      same_length(z.size(), w.size(), "other");
      result = released([&] {
        return variogram::cross_experimental(where.support(), z, std::nullopt, w, lags, estimator, direction,
                                             standardize);
      });
    } else {
      // A grid's cells are listed on the helper thread, its work unknown.
      const double work_ns = where.geometry ? std::numeric_limits<double>::infinity()
                                            : variogram::experimental_work_ns(variogram::Support::points(where.points));
      // The work estimate lets a small point set run on the calling thread. Infinity can never
      // count as small, so a grid goes through the full route.
      result = released(
          [&] { return variogram::experimental(where.support(), z, lags, estimator, direction, standardize); },
          work_ns);
    }
  }
  // The error is raised here because the interpreter lock is held again. The units recorded are
  // those of the data, whatever unit the lag was written in.
  return wrap_experimental(unwrap(std::move(*result)), VarioUnits{length_unit, value_unit});
}

// Computes all variable pairs in one engine call. Positions in `b` follow the signature `many`.
// Unlike the single-variogram function, it takes lag, max_lag and bandwidth as plain numbers and
// converts no units.
nb::object experimental_variograms(const Bound& b) {
  nb::handle coords = b[0];
  // `values` is a sequence of variables, each an array or a column name, and its order fixes the
  // variable positions in the resulting set.
  const std::vector<nb::object> entries =
      vario::sequence_arg(b[1], "values", "Sequence[numpy.ndarray | str]");
  const double lag = to_float(b[2], "lag");
  const double max_lag = to_float(b[3], "max_lag");
  const std::optional<DirectionPairs> pairs = vario::optional_directions_arg(b.get(4, nb::none()), "directions");
  const double tolerance = b.given(5) ? to_float(b[5], "tolerance") : 22.5;
  const std::optional<double> bandwidth = optional_float(b.get(6, nb::none()), "bandwidth");
  const std::string estimator_name = b.given(7) ? to_str(b[7], "estimator") : "matheron";
  const bool standardize = b.given(8) ? to_bool(b[8], "standardize") : false;
  const std::optional<std::string> method = optional_str(b.get(9, nb::none()), "method");

  check_lags(lag, max_lag);
  const variogram::Estimator estimator = vario::estimator(estimator_name);
  // Read once and shared by all variables, so each variable needs a finite value at every
  // location.
  vario::Locations where = vario::locations(coords, method);
  std::vector<std::vector<double>> variables;
  variables.reserve(entries.size());
  for (const nb::object& entry : entries) {
    variables.push_back(finite(column(coords, entry, "values"), "values"));
    // Checked entry by entry, so reading stops at the first variable of the wrong length.
    same_length(where.rows(), variables.back().size(), "values");
  }
  const std::vector<variogram::Direction> directions = engine_directions(pairs, tolerance, bandwidth);
  const variogram::Lags lags{max_lag, lag};
  // All data were copied out of Python beforehand, since the lambda runs without the interpreter
  // lock.
  auto result = released([&] {
    return variogram::experimental_set(where.support(), variables, lags, estimator, directions, standardize);
  });

  PyVariogramSet set;
  // Raises if the engine failed, before any names or units are gathered.
  set.matrix = unwrap(std::move(result));
  // Follows the order of `variables`, so names[i] belongs to matrix row i. An entry given as an
  // array gets an empty name to hold its place.
  for (const nb::object& entry : entries)
    set.names.push_back(PyUnicode_Check(entry.ptr()) ? std::optional<std::string>(to_str(entry, "values"))
                                                     : std::nullopt);
  // The value unit is left unset: this one record serves all pairs, and the variables may have
  // different units.
  set.units.length_unit = units::length_of(coords);
  // Stored as given, so the set can report its directions and carry them into a fit without the
  // caller repeating them.
  set.directions = pairs;
  return nb::cast(std::move(set), nb::rv_policy::move);
}

// Treats each row of `realizations` as one set of values at the same locations. Positions in `b`
// follow the signature `realizations` in bind_experimental_functions.
nb::object realization_variograms(const Bound& b) {
  nb::handle coords = b[0], realizations = b[1];
  const double lag = to_float(b[2], "lag");
  const double max_lag = to_float(b[3], "max_lag");
  const std::optional<DirectionPairs> pairs = vario::optional_directions_arg(b.get(4, nb::none()), "directions");
  const double tolerance = b.given(5) ? to_float(b[5], "tolerance") : 22.5;
  const std::optional<double> bandwidth = optional_float(b.get(6, nb::none()), "bandwidth");
  const std::optional<std::string> method = optional_str(b.get(7, nb::none()), "method");

  check_lags(lag, max_lag);
  vario::Locations where = vario::locations(coords, method);
  // Copied into C++ rows here, because the engine call below may not read a Python array.
  const Rows values = rows(realizations, "realizations");
  // One NaN or infinite value in any row refuses the whole call; rows are not skipped.
  for (const auto& row : values)
    for (double x : row)
      if (!std::isfinite(x)) invalid("realizations must be finite");
  // The test for an empty input guards front(), which is undefined on an empty container.
  if (!values.empty()) same_length(where.rows(), values.front().size(), "realizations");
  const std::vector<variogram::Direction> directions = engine_directions(pairs, tolerance, bandwidth);
  const variogram::Lags lags{max_lag, lag};
  // The estimator is fixed to Matheron without standardizing, and neither is open to the caller;
  // the final `false` is the standardize flag.
  auto result = released([&] {
    return variogram::experimental_realizations(where.support(), values, lags, variogram::Estimator::Matheron,
                                                directions, false);
  });
  nb::list out;
  // Builds a nested list: out[r][d] is the variogram of realization r in direction d. An
  // omnidirectional call still has the inner list.
  for (auto& per_row : unwrap(std::move(result))) {
    nb::list list;
    // Each variogram is moved out, as the engine result is not used again. The empty units make
    // `unit` and `length_unit` None on these objects.
    for (Experimental& e : per_row) list.append(wrap_experimental(std::move(e), {}));
    out.append(list);
  }
  return out;
}

}  // namespace

// The signatures and their texts are static throughout, so the lambdas, which capture nothing, can
// use them for as long as the module is loaded.
void bind_experimental_functions(nb::module_& m) {
  // The order of these entries defines the positions that experimental_variogram reads, so a new
  // parameter belongs at the end unless the indices there change too. The default texts must also
  // match the values set there.
  static const Signature one = Signature("experimental_variogram")
                                   .positional("coords")
                                   .positional("values")
                                   .positional("lag")
                                   .positional("max_lag")
                                   .keyword_only("azimuth", "None")
                                   .keyword_only("dip", "0.0")
                                   .keyword_only("tolerance", "22.5")
                                   .keyword_only("bandwidth", "None")
                                   .keyword_only("estimator", "\"matheron\"")
                                   .keyword_only("standardize", "False")
                                   .keyword_only("other", "None")
                                   .keyword_only("other_coords", "None")
                                   .keyword_only("holes", "None")
                                   .keyword_only("method", "None")
                                   .keyword_only("anisotropy", "None")
                                   .returns("ExperimentalVariogram");
  static const std::string one_text = one.text();
  add_function(
      m, "experimental_variogram",
      [](nb::args a, nb::kwargs k) { return experimental_variogram(one.bind(a, k)); },
      nb::sig(one_text.c_str()), kExperimentalVariogramDoc);

  // Has `directions` in place of azimuth and dip, so the positions from 4 onwards differ from
  // those of `one`.
  static const Signature many = Signature("experimental_variograms")
                                    .positional("coords")
                                    .positional("values")
                                    .positional("lag")
                                    .positional("max_lag")
                                    .keyword_only("directions", "None")
                                    .keyword_only("tolerance", "22.5")
                                    .keyword_only("bandwidth", "None")
                                    .keyword_only("estimator", "\"matheron\"")
                                    .keyword_only("standardize", "False")
                                    .keyword_only("method", "None")
                                    .returns("VariogramSet");
  static const std::string many_text = many.text();
  add_function(
      m, "experimental_variograms",
      [](nb::args a, nb::kwargs k) { return experimental_variograms(many.bind(a, k)); },
      nb::sig(many_text.c_str()), kExperimentalVariogramsDoc);

  // Both parameters are required; no lag settings are taken because each variogram brings its own
  // lags.
  static const Signature dissemination =
      Signature("dissemination").positional("madogram").positional("variogram").returns("numpy.ndarray");
  static const std::string dissemination_text = dissemination.text();
  add_function(
      m, "dissemination",
      [](nb::args a, nb::kwargs k) {
        Bound b = dissemination.bind(a, k);
        // These references lead into the argument objects, which `a` and `k` keep alive until the
        // lambda returns.
        const PyExperimental& madogram = experimental_arg(b[0], "madogram");
        const PyExperimental& variogram = experimental_arg(b[1], "variogram");
        // The order matters. By the documented formula a madogram of 0.5 with a gamma of 1 gives
        // about 0.89; exchanged, the same numbers would give about 2.51.
        return array1(unwrap(variogram::dissemination(madogram.value, variogram.value)));
      },
      nb::sig(dissemination_text.c_str()), kDisseminationDoc);

  // Takes neither an estimator nor `standardize`, matching the fixed choices in
  // realization_variograms, so `method` is at position 7.
  static const Signature realizations = Signature("_realization_variograms")
                                            .positional("coords")
                                            .positional("realizations")
                                            .positional("lag")
                                            .positional("max_lag")
                                            .keyword_only("directions", "None")
                                            .keyword_only("tolerance", "22.5")
                                            .keyword_only("bandwidth", "None")
                                            .keyword_only("method", "None")
                                            .returns("list[list[ExperimentalVariogram]]");
  static const std::string realizations_text = realizations.text();
  add_function(
      m, "_realization_variograms",
      [](nb::args a, nb::kwargs k) { return realization_variograms(realizations.bind(a, k)); },
      nb::sig(realizations_text.c_str()), kRealizationDoc);
}

}  // namespace gralven::py
