// The Python Coregionalization class: a linear model of coregionalisation
// built from explicit matrices, fitted to direct and cross experimental
// variograms, or derived from one variogram and a covariance matrix.
#include "py/bind/nb.h"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/core/envelope.h"
#include "gralven/variogram/coreg.h"
#include "gralven/variogram/fit.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace persist = core::persist;
using variogram::Matrix;
using variogram::OptBound;

namespace {

// The object behind a Python Coregionalization: one checked engine record.
struct PyCoregionalization {
  // The constructor and wrap() fill this in; the methods and properties below read it through a
  // const reference, so a Python object keeps the model it was built with.
  variogram::Coregionalization model;
};

// Common exit of fit, intrinsic and from_json. The record is moved into a new Python object, so
// the caller must not use it afterwards.
nb::object wrap(variogram::Coregionalization model) {
  return nb::cast(PyCoregionalization{std::move(model)}, nb::rv_policy::move);
}

// Rows of numbers as given; the engine decides whether they are square.
Matrix matrix_arg(nb::handle value, std::string_view param) {
  // The same text serves the outer sequence and its rows, so an error on a bad row still names the
  // whole nested form.
  constexpr std::string_view expected = "Sequence[Sequence[float]]";
  Matrix out;
  for (const nb::object& row : vario::sequence_arg(value, param, expected)) {
    std::vector<double> r;
    for (const nb::object& x : vario::sequence_arg(row, param, expected))
      r.push_back(to_float(x, param));
    // Rows may differ in length at this point: [[1, 2], [3]] gives one row of 2 and one of 1, and
    // is passed on like that.
    out.push_back(std::move(r));
  }
  return out;
}

// One (model name, range, sills) tuple of `structures`, before the name is
// parsed.
struct StructureItem {
  // Kept as text until `__init__` has read its other arguments, so a wrongly typed argument is
  // reported before an unknown model name.
  std::string name;
  // Second in the tuple, before the sills. The tuples of a plain Variogram run (model, sill,
  // range), so the two forms must not share a reader.
  double range = 0.0;
  Matrix sills;
};

std::vector<StructureItem> structures_arg(nb::handle value) {
  constexpr std::string_view param = "structures";
  constexpr std::string_view item_form = "tuple[str, float, Sequence[Sequence[float]]]";
  std::vector<StructureItem> out;
  for (const nb::object& item : vario::sequence_arg(
           value, param, "Sequence[tuple[str, float, Sequence[Sequence[float]]]]")) {
    // PyTuple_GET_ITEM below checks neither type nor length, so this test has to come first. A
    // tuple subclass passes; a list of the same three items is refused.
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 3)
      not_instance(item, item_form, param);
    StructureItem s;
    // The three items are borrowed references. `item` keeps the tuple alive while they are read,
    // and nothing borrowed is stored in `s`.
    s.name = to_str(PyTuple_GET_ITEM(item.ptr(), 0), param);
    s.range = to_float(PyTuple_GET_ITEM(item.ptr(), 1), param);
    s.sills = matrix_arg(PyTuple_GET_ITEM(item.ptr(), 2), param);
    out.push_back(std::move(s));
  }
  return out;
}

nb::object matrix_array(const Matrix& m) { return array2(m); }

// An isotropic model stores no anisotropy, so the zeros here and the ones in ratios_of restore the
// defaults that `__init__` starts from.
std::array<double, 3> rotation_of(const variogram::Coregionalization& c) {
  if (!c.anisotropy()) return {0.0, 0.0, 0.0};
  const auto& a = c.anisotropy()->angles();
  return {a.azimuth, a.dip, a.rake};
}

// Semi and minor are themselves the ratios when major is 1, which is how vario::anisotropy builds
// the record: ratios (0.5, 0.2) are stored as ranges 1, 0.5 and 0.2 and read back as (0.5, 0.2).
std::array<double, 2> ratios_of(const variogram::Coregionalization& c) {
  if (!c.anisotropy()) return {1.0, 1.0};
  const auto& a = c.anisotropy()->angles();
  return {a.semi, a.minor};
}

// ---- fitting ----------------------------------------------------------------------------------

nb::object fit(const Bound& b) {
  // A set brings its own directions: refuse the pair before reading either.
  std::optional<vario::DirectionPairs> directions;
  // Positions in `b` follow the order of Sigs::fit: 0 experimentals, 1 model, 2 weighting, 3
  // nugget, 4 ranges, 5 directions, 6 rotation, 7 ratios, 8 intrinsic. Adding or moving a
  // parameter there means renumbering here.
  if (!absent(b[5])) {
    // vario::matrix makes the same refusal, but only after directions_arg has run; without this
    // line a malformed `directions` would be reported instead of the conflict.
    if (vario::is_variogram_set(b[0])) invalid("a VariogramSet carries its own directions");
    directions = vario::directions_arg(b[5], "directions");
  }
  // From here on use `read.directions`, not `directions`: it holds the directions whether they
  // came from the argument or from inside a VariogramSet.
  const vario::ExperimentalsMatrix read = vario::matrix(b[0], directions);

  const std::vector<std::string> models =
      b.given(1) ? vario::models_arg(b[1], "model") : std::vector<std::string>{"spherical"};
  const std::string weighting_name = b.given(2) ? to_str(b[2], "weighting") : "count";
  const bool nugget = b.given(3) ? to_bool(b[3], "nugget") : true;
  // Filling in None for an omitted argument makes leaving it out and passing None the same. The
  // result then has no value, which differs from a list whose entries are all None.
  const auto ranges = vario::limits_arg(b.get(4, nb::none()), "ranges");
  const auto rotation = vario::limits_arg(b.get(6, nb::none()), "rotation");
  const auto ratios = vario::limits_arg(b.get(7, nb::none()), "ratios");
  const bool intrinsic = b.given(8) ? to_bool(b[8], "intrinsic") : false;

  // Tests whether the argument was given, not what it holds: rotation=(None, None, None)
  // constrains nothing but is still refused without directions.
  if (!read.directions && (rotation || ratios)) invalid("rotation and ratios need directions");
  // An empty OptBound leaves the nugget free, while equal bounds fix it, so nugget=False becomes
  // the interval from 0 to 0.
  const OptBound nugget_limit = nugget ? OptBound{} : OptBound{variogram::Bound{0.0, 0.0}};
  // No sill limits are passed because fit() has no such argument, which leaves the sills free. The
  // list of ranges must match the number of models: two models with one range is refused.
  const variogram::NestedSpec request = vario::nested(models, nugget_limit, std::nullopt, ranges);
  // per_structure serves here as a length check for a fixed count, not for structures. It makes
  // the indexing below valid: an absent rotation becomes three free entries, and rotation=(30,
  // None) fails with "rotation: expected 3 values, got 2".
  const std::vector<OptBound> angles = vario::per_structure(rotation, 3, "rotation");
  const std::vector<OptBound> ratio_limits = vario::per_structure(ratios, 2, "ratios");
  const variogram::Weighting weighting = vario::weighting(weighting_name);

  // Stays empty for omnidirectional variograms, so the engine receives neither directions nor an
  // anisotropy to fit.
  std::optional<variogram::DirectionSpec> spec;
  if (read.directions) {
    spec.emplace();
    spec->directions = *read.directions;
    for (std::size_t i = 0; i < 3; ++i) spec->anisotropy.rotation[i] = angles[i];
    for (std::size_t i = 0; i < 2; ++i) spec->anisotropy.ratios[i] = ratio_limits[i];
  }
  // Both engine calls take the same arguments and give the same kind of result, so `intrinsic`
  // changes only which one runs. Of that result, only the model is handed to Python.
  variogram::CoregFit fitted =
      unwrap(intrinsic ? variogram::fit_intrinsic(read.matrix, spec, request, weighting)
                       : variogram::fit_coregionalization(read.matrix, spec, request, weighting));
  return wrap(std::move(fitted.model));
}

// ---- signatures and docstrings ----------------------------------------------------------------

struct Sigs {
  // The default texts are what the Python signature shows; the values used are set where b.given()
  // is false. A changed default has to be changed in both places.
  Signature init = Signature("Coregionalization.__init__")
                       .positional("nugget")
                       .keyword_only("structures")
                       .keyword_only("rotation", "...")
                       .keyword_only("ratios", "...");
  // The static methods (fit, intrinsic, from_json) are declared without self, to match their
  // registration with def_static.
  Signature fit = Signature("Coregionalization.fit")
                      .without_self()
                      .positional("experimentals")
                      .positional("model", "...")
                      .keyword_only("weighting", "\"count\"")
                      .keyword_only("nugget", "True")
                      .keyword_only("ranges", "None")
                      .keyword_only("directions", "None")
                      .keyword_only("rotation", "None")
                      .keyword_only("ratios", "None")
                      .keyword_only("intrinsic", "False")
                      .returns("Coregionalization");
  Signature intrinsic = Signature("Coregionalization.intrinsic")
                            .without_self()
                            .positional("variogram")
                            .positional("covariance")
                            .returns("Coregionalization");
  Signature cross_covariance = Signature("Coregionalization.cross_covariance")
                                   .positional("i")
                                   .positional("j")
                                   .positional("a")
                                   .positional("b")
                                   .returns("numpy.ndarray");
  Signature to_json = Signature("Coregionalization.to_json").returns("str");
  Signature from_json = Signature("Coregionalization.from_json")
                            .without_self()
                            .positional("text")
                            .returns("Coregionalization");
};

// Built on the first call and kept for the life of the process, so registration and later calls
// use the same signatures.
const Sigs& sigs() {
  static const Sigs s;
  return s;
}

constexpr const char* kClassDoc =
    "Coregionalization(nugget, *, structures, rotation=..., ratios=...)\n"
    "\n"
    "Linear model of coregionalization: nvar variables share one list of nested\n"
    "structures (one shape and range each) and one anisotropy.\n"
    "\n"
    "nugget: the nvar x nvar nugget matrix, symmetric positive semi-definite.\n"
    "structures: (model, range, sills) tuples; each sills is a symmetric positive\n"
    "    semi-definite nvar x nvar matrix. Any other input raises InvalidInput.\n"
    "rotation: as in Variogram, by default (0, 0, 0).\n"
    "ratios: as in Variogram, by default (1, 1).";

constexpr const char* kFitDoc =
    "Fits a linear model of coregionalization to direct and cross variograms.\n"
    "\n"
    "experimentals: a VariogramSet (with its own directions), or an nvar x nvar\n"
    "    matrix of ExperimentalVariogram or None; only entries on and above the\n"
    "    diagonal are read, and a missing cross entry is left to the positive\n"
    "    semi-definite constraint. With directions each entry is a list, one\n"
    "    variogram per direction.\n"
    "model: a model name or a list of names, one per structure, shortest range\n"
    "    first; by default one \"spherical\" structure.\n"
    "weighting: \"uniform\", \"count\", \"count/gamma\" or \"count/distance\".\n"
    "nugget: whether to fit a nugget matrix (False fixes it at 0).\n"
    "ranges: None or one entry per structure, each None (free), a number (fixed)\n"
    "    or a (low, high) tuple.\n"
    "directions: (azimuth, dip) tuples in degrees; the ranges found are then\n"
    "    major-axis ranges.\n"
    "rotation, ratios: with directions only; None or three (azimuth, dip, rake)\n"
    "    and two (semi/major, minor/major) entries, each None, a number or a tuple.\n"
    "intrinsic: fit one unit-sill shape scaled by one covariance matrix.\n"
    "\n"
    "Pairs are scaled by the square root of the product of the two variables'\n"
    "largest direct gamma; every fitted matrix is positive semi-definite.";

constexpr const char* kIntrinsicDoc =
    "The intrinsic model of a variogram and a covariance matrix.\n"
    "\n"
    "Every direct and cross variogram is covariance[i][j] * gamma(h) / sill: each\n"
    "variable has the variogram's structures, ranges, nugget proportion and\n"
    "anisotropy, and the correlation between two variables is the same at every\n"
    "lag. Only the variogram's proportions matter; its units are not kept.";

constexpr const char* kCrossCovarianceDoc =
    "Cross-covariance C_ij between row k of a and row k of b, one value per row.\n"
    "\n"
    "a, b: (n, 3) or (n, 2) arrays, PointSet or BlockModel (block centres).";

}  // namespace

// Lets code outside this file reach the model although the wrapper type is private to it. The
// pointer leads into the Python object, so it is valid only while `obj` is alive. None converts
// successfully to a null pointer, which is why `c` is tested as well as the cast.
const variogram::Coregionalization* coregionalization_of(nb::handle obj) {
  PyCoregionalization* c = nullptr;
  if (!nb::try_cast<PyCoregionalization*>(obj, c) || !c) return nullptr;
  return &c->model;
}

// ---- registration ---------------------------------------------------------------------------

void bind_coregionalization(nb::module_& m) {
  auto cls = add_class<PyCoregionalization>(m, "Coregionalization", kClassDoc);

  cls.def(
      "__init__",
      [](PyCoregionalization* self, nb::args a, nb::kwargs k) {
        // Python values are read first and engine records built afterwards, so a wrong type is
        // reported before a matrix or model that the engine refuses.
        Bound b = sigs().init.bind(a, k);
        Matrix nugget = matrix_arg(b[0], "nugget");
        std::vector<StructureItem> items = structures_arg(b[1]);
        const auto rotation = b.given(2) ? vario::rotation_arg(b[2], "rotation")
                                         : std::array<double, 3>{0.0, 0.0, 0.0};
        const auto ratios =
            b.given(3) ? vario::ratios_arg(b[3], "ratios") : std::array<double, 2>{1.0, 1.0};

        std::vector<variogram::CoregStructure> structures;
        structures.reserve(items.size());
        // Only the name is passed, so a Matern structure gets order 1.5 and a Power structure
        // exponent 1.0. The sills are moved out, leaving `items` unusable after the loop.
        for (StructureItem& s : items)
          structures.push_back({vario::model(s.name), s.range, std::move(s.sills)});
        // The engine's checks on the matrices happen in make(), and unwrap raises on failure,
        // before anything has been written to `self`.
        variogram::Coregionalization model =
            unwrap(variogram::Coregionalization::make(std::move(nugget), std::move(structures)));
        auto anisotropy = vario::anisotropy(rotation, ratios);
        // nanobind hands `__init__` uninitialised storage, so the object must be constructed in
        // place, exactly once. Doing it last means an exception in an earlier step leaves no
        // half-built object.
        new (self) PyCoregionalization{model.with_anisotropy(std::move(anisotropy))};
      },
      nb::sig(sig_text(sigs().init)));

  cls.def_static(
      "fit", [](nb::args a, nb::kwargs k) { return fit(sigs().fit.bind(a, k)); },
      nb::sig(sig_text(sigs().fit, true)), kFitDoc);
  cls.def_static(
      "intrinsic",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().intrinsic.bind(a, k);
        // A copy of the argument; only its model is used below, which is where the units are
        // dropped.
        const PyVariogram variogram = variogram_arg(b[0], "variogram");
        const Matrix covariance = matrix_arg(b[1], "covariance");
        // The number of variables is taken from the row count: a covariance of 2 rows asks for
        // nvar = 2, and the row lengths are not examined here.
        return wrap(unwrap(variogram::Coregionalization::intrinsic(variogram.model, covariance,
                                                                   covariance.size())));
      },
      nb::sig(sig_text(sigs().intrinsic, true)), kIntrinsicDoc);
  cls.def(
      "cross_covariance",
      [](const PyCoregionalization& self, nb::args a, nb::kwargs k) {
        Bound b = sigs().cross_covariance.bind(a, k);
        const std::uint64_t i = to_unsigned(b[0], "i");
        const std::uint64_t j = to_unsigned(b[1], "j");
        const variogram::Coregionalization& c = self.model;
        // The indices go to cross_cov as they are, so they are bounded here. With nvar = 2, 0 and
        // 1 pass and 2 is refused, even when there are no rows to evaluate.
        if (i >= c.nvar() || j >= c.nvar()) invalid("variable index out of range");
        const std::vector<core::Point3> pa = coords_arg(b[2]);
        const std::vector<core::Point3> pb = coords_arg(b[3]);
        // Rows are paired one to one, not crossed: 3 rows against 3 give 3 values, not 9. With 3
        // and 2 rows the message reads "b: expected 3 values, got 2".
        if (pa.size() != pb.size())
          invalid("b: expected " + std::to_string(pa.size()) + " values, got " +
                  std::to_string(pb.size()));
        std::vector<double> out(pa.size());
        for (std::size_t r = 0; r < pa.size(); ++r) out[r] = c.cross_cov(i, j, pa[r], pb[r]);
        return array1(std::move(out));
      },
      nb::sig(sig_text(sigs().cross_covariance)), kCrossCovarianceDoc);
  cls.def(
      "to_json",
      [](const PyCoregionalization& self, nb::args a, nb::kwargs k) {
        // The result is not needed; binding is what refuses unexpected arguments.
        sigs().to_json.bind(a, k);
        // The class name must be the one from_json passes to load, which uses it to recognise the
        // text.
        return unwrap(persist::save("Coregionalization", self.model));
      },
      nb::sig(sig_text(sigs().to_json)),
      "The JSON text of the parameters and, once fitted, of the fitted state.");
  cls.def_static(
      "from_json",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().from_json.bind(a, k);
        const std::string text = to_str(b[0], "text");
        return wrap(unwrap(persist::load<variogram::Coregionalization>("Coregionalization", text)));
      },
      nb::sig(sig_text(sigs().from_json, true)),
      "Reads `to_json` output.\n\nRaises InvalidInput on another class's JSON or a newer format.");

  cls.def_prop_ro(
      "nvar", [](const PyCoregionalization& c) { return c.model.nvar(); }, "Number of variables.");
  cls.def_prop_ro(
      "nugget", [](const PyCoregionalization& c) { return matrix_array(c.model.nugget()); },
      "The ``nvar x nvar`` nugget matrix.",
      nb::sig("def nugget(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  // Items have the order that `__init__` takes. The name is the canonical one, so "Spherical"
  // reads back as "spherical"; a Matern order or Power exponent is not part of the tuple.
  cls.def_prop_ro(
      "structures",
      [](const PyCoregionalization& c) {
        nb::list out;
        for (const variogram::CoregStructure& s : c.model.structures())
          out.append(nb::make_tuple(std::string(vario::canonical_name(s.model.kind())), s.range,
                                    matrix_array(s.sills)));
        return out;
      },
      "``(model, range, sills)`` per structure, `sills` its ``nvar x nvar`` matrix.");
  cls.def_prop_ro(
      "rotation",
      [](const PyCoregionalization& c) {
        const auto r = rotation_of(c.model);
        return nb::make_tuple(r[0], r[1], r[2]);
      },
      "(azimuth, dip, rake) in degrees; zeros when isotropic.");
  cls.def_prop_ro(
      "ratios",
      [](const PyCoregionalization& c) {
        const auto r = ratios_of(c.model);
        return nb::make_tuple(r[0], r[1]);
      },
      "(semi/major, minor/major) range ratios; ones when isotropic.");
}

}  // namespace gralven::py
