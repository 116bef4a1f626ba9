// Transiograms in Python: the Markov model class and the empirical transition
// probabilities of coded samples.
#include "py/variogram/transiogram.h"

#include "py/bind/nb.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "gralven/core/envelope.h"
#include "gralven/variogram/transio.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace persist = core::persist;

namespace {

// The object behind a Python Transiogram: one checked engine record, never
// changed after construction.
struct PyTransiogram {
  // Filled either by Transiogram::make in `__init__` or by persist::load in from_json. Both
  // results are unwrapped first, so a failed check leaves no Python object holding a half-valid
  // model.
  variogram::Transiogram model;
};

// Serves from_json, which has to create a new Python object; `__init__` builds into storage that
// already exists and does not come through here.
nb::object wrap(variogram::Transiogram model) {
  return nb::cast(PyTransiogram{std::move(model)}, nb::rv_policy::move);
}

// Codes above 2^53 would not be exact as floats; the engine's size bound
// refuses far smaller ones anyway.
constexpr double kLargestCode = 9007199254740992.0;

// Turns category values read as floats into integer codes, keeping their order: 3.0 becomes 3,
// while 2.5, -1.0 and infinity are refused. An empty input gives an empty list.
std::vector<std::uint64_t> codes(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (double x : values) {
    // The range test is written as a negation so that NaN, for which both comparisons are false,
    // is refused as well. It must come before the cast below, which is undefined for values that
    // do not fit the integer type.
    if (!(x >= 0.0 && x < kLargestCode) || std::floor(x) != x)
      invalid("categories must be non-negative integer codes");
    out.push_back(static_cast<std::uint64_t>(x));
  }
  return out;
}

// A new (nlags, k, k) float64 array; NumPy's asarray of no rows, shape (0,),
// when there is no lag class.
nb::object cube(const std::vector<std::vector<std::vector<double>>>& m, std::size_t k) {
  // `m` is indexed as lag class, then category at the start, then category at the end; each class
  // must hold at least k rows of k numbers, which is not checked here.
  if (m.empty()) return array1({});
  const std::size_t n = m.size();
  auto* out = new double[n * k * k];
  // The array only points at the buffer; this capsule owns it and frees it once nothing refers to
  // it any more. The deleter has to match the new[] above.
  nb::capsule owner(out, [](void* p) noexcept { delete[] static_cast<double*>(p); });
  // Row-major layout, with the end category varying fastest: for k = 3, entry l = 1, i = 2, j = 0
  // lands at (1 * 3 + 2) * 3 + 0 = 15.
  for (std::size_t l = 0; l < n; ++l)
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j) out[(l * k + i) * k + j] = m[l][i][j];
  return nb::cast(nb::ndarray<nb::numpy, double>(out, {n, k, k}, owner), nb::rv_policy::move);
}

// Converts all arguments to C++ values, runs the engine on those alone, then builds the three
// arrays. The lags are converted first, so a bad `lag` is reported before bad categories or
// coordinates.
nb::object experimental_transiogram(const Bound& b) {
  nb::handle coords = b[0];
  const double lag = to_float(b[2], "lag");
  const double max_lag = to_float(b[3], "max_lag");
  // `categories` may name a column of `coords`, so the original Python object is needed here as
  // well as for the points below.
  const std::vector<double> values = floats(column(coords, b[1], "categories"), "categories");
  const std::vector<std::uint64_t> cats = codes(values);
  const std::vector<core::Point3> points = coords_arg(coords);
  same_length(points.size(), cats.size(), "categories");
  std::uint64_t ncat = 0;
  // The number of categories is the highest code plus one, not the number of distinct codes: codes
  // 0, 3, 1 give 4, and the unused code 2 still gets its row and column. No samples leave it at 0.
  // The addition cannot overflow because codes() keeps values below 2^53.
  for (std::uint64_t c : cats) ncat = std::max(ncat, c + 1);

  // The lambda touches only C++ vectors and numbers, with every Python conversion already done.
  // Its captures by reference stay valid because the result is awaited here; errors are raised
  // afterwards by unwrap.
  variogram::VarioResult<variogram::EmpiricalTransiogram> result = run_interruptible([&] {
    // The engine takes max_lag before lag, the reverse of the Python order; both are doubles, so
    // the compiler would not notice a swap.
    return variogram::empirical_transiogram(points, cats, ncat, max_lag, lag);
  });
  variogram::EmpiricalTransiogram t = unwrap(std::move(result));
  // Copied into doubles because the counts are returned as a float64 array like the lags.
  std::vector<double> counts(t.counts.begin(), t.counts.end());
  nb::object probs = cube(t.probabilities, static_cast<std::size_t>(t.n_categories));
  return nb::make_tuple(array1(std::move(t.lags)), probs, array1(std::move(counts)));
}

// The order of the positional arguments in each signature fixes the b[i] indices used by the
// matching handler, so the two must change together.
struct Sigs {
  Signature init = Signature("Transiogram.__init__").positional("proportions").positional("range");
  Signature matrix = Signature("Transiogram.matrix").positional("h").returns("numpy.ndarray");
  Signature to_json = Signature("Transiogram.to_json").returns("str");
  Signature from_json =
      Signature("Transiogram.from_json").without_self().positional("text").returns("Transiogram");
  Signature function = Signature("experimental_transiogram")
                           .positional("coords")
                           .positional("categories")
                           .positional("lag")
                           .positional("max_lag")
                           .returns("tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]");
};

// Built on first use and kept for the life of the process, so the capture-free handlers of the
// class and of the function can share one set.
const Sigs& sigs() {
  static const Sigs s;
  return s;
}

constexpr const char* kClassDoc =
    "Transiogram(proportions, range)\n"
    "\n"
    "Markov transiogram for categories with the given proportions: the\n"
    "probability of category j at distance h from category i approaches p_j\n"
    "exponentially with the range.\n"
    "\n"
    "proportions: one proportion per category code 0, 1, ...; they must add up\n"
    "    to 1 within 0.001 and are kept as given.\n"
    "range: positive and finite.";

constexpr const char* kMatrixDoc =
    "Transition probabilities at lag h: entry [i, j] is the probability of\n"
    "category j at x + h given category i at x, as an (ncat, ncat) array.";

constexpr const char* kFunctionDoc =
    "Empirical transiograms: (lags, probs[lag, i, j], counts).\n"
    "\n"
    "coords: an (n, 3) or (n, 2) array, a PointSet or a BlockModel (block centres).\n"
    "categories: integer codes from 0, or the name of a column of coords.\n"
    "lag: the width of the lag classes; max_lag: the longest distance paired.\n"
    "\n"
    "Every two samples at a distance d with 0 < d <= max_lag form a pair, in\n"
    "class min(floor(d / lag), nlags - 1); both directions of a pair count.\n"
    "probs[l, i, j] is the share of the category-i ends of the pairs in class l\n"
    "whose other end is category j (a row of zeros where category i has no\n"
    "pair). Only classes holding pairs are returned; lags are their centres and\n"
    "counts their pair counts (float64). With no class, probs has shape (0,).";

}  // namespace

void bind_transiogram_class(nb::module_& m) {
  auto cls = add_class<PyTransiogram>(m, "Transiogram", kClassDoc);
  cls.def(
      "__init__",
      [](PyTransiogram* self, nb::args a, nb::kwargs k) {
        // Everything that can fail runs before the object is constructed in `self`, the storage
        // set aside for it.
        Bound b = sigs().init.bind(a, k);
        std::vector<double> proportions;
        // sequence_arg refuses a str, which would otherwise be walked character by character. Each
        // item is then converted on its own, and its position becomes its category code.
        for (const nb::object& x : vario::sequence_arg(b[0], "proportions", "Sequence[float]"))
          proportions.push_back(to_float(x, "proportions"));
        const double range = to_float(b[1], "range");
        new (self) PyTransiogram{unwrap(variogram::Transiogram::make(std::move(proportions), range))};
      },
      nb::sig(sig_text(sigs().init)));
  cls.def(
      "matrix",
      [](const PyTransiogram& self, nb::args a, nb::kwargs k) {
        Bound b = sigs().matrix.bind(a, k);
        return array2(self.model.matrix(to_float(b[0], "h")));
      },
      nb::sig(sig_text(sigs().matrix)), kMatrixDoc);
  cls.def(
      "to_json",
      [](const PyTransiogram& self, nb::args a, nb::kwargs k) {
        // The result is dropped: binding is done only to refuse arguments, as the signature takes
        // none.
        sigs().to_json.bind(a, k);
        // The tag "Transiogram" must stay the same as the one given to persist::load in from_json,
        // or saved text could no longer be read back.
        return unwrap(persist::save("Transiogram", self.model));
      },
      nb::sig(sig_text(sigs().to_json)), "The JSON text of the proportions and the range.");
  cls.def_static(
      "from_json",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().from_json.bind(a, k);
        const std::string text = to_str(b[0], "text");
        return wrap(unwrap(persist::load<variogram::Transiogram>("Transiogram", text)));
      },
      nb::sig(sig_text(sigs().from_json, true)),
      "Reads `to_json` output.\n\nRaises InvalidInput on another class's JSON or a newer format.");
}

void bind_transiogram_function(nb::module_& m) {
  add_function(
      m, "experimental_transiogram",
      [](nb::args a, nb::kwargs k) { return experimental_transiogram(sigs().function.bind(a, k)); },
      nb::sig(sig_text(sigs().function)), kFunctionDoc);
}

}  // namespace gralven::py
