// LocalAnisotropy and local_variogram_parameters: argument reading, the
// engine calls (without the interpreter lock, since fields and fits can be
// large) and the column form of a saved field.
#include "py/estimation/lva.h"

#include "py/bind/nb.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/core/containers.h"
#include "py/core/block_model.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "gralven/core/envelope.h"
#include "gralven/util/text.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/table.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;
namespace est = estimation;

using est::LocalAnisotropy;
using est::Ratios;

namespace {

// Exposes the engine's local anisotropy fields to Python, together with the moving-window fit that
// yields one. The factories, `at`, `smooth` and the fit bind their arguments to a Signature,
// convert the Python objects to C++ vectors and numbers, then run the engine through
// run_interruptible and wrap the unwrapped result as a new Python object. The constructor and the
// loader of saved fields meet in build, so both pass the same engine checks. Bound arguments are
// read by index, which makes the parameter order in Signatures part of the contract with the
// lambdas.
constexpr const char* kType = "LocalAnisotropy";

// ---- signatures ------------------------------------------------------------------------

struct Signatures {
  // The lambdas read arguments by their place in these chains, counted from 0 without self: for
  // `__init__`, coords is b[0], angles b[1], ratios b[2] and scales b[3]. Inserting or moving a
  // parameter means renumbering the b[...] that read it.
  Signature init = Signature("LocalAnisotropy.__init__")
                       .positional("coords")
                       .positional("angles")
                       .positional("ratios")
                       .keyword_only("scales", "None");
  // The defaults here are text. The value used when `k` is not given is the separate literal 20 in
  // the from_points lambda, so the two have to change together; the same holds for `window` below,
  // `sectors` and `min_pairs`.
  Signature from_points = Signature("LocalAnisotropy.from_points")
                              .without_self()
                              .positional("coords")
                              .keyword_only("k", "20")
                              .keyword_only("ratios", "None")
                              .returns("LocalAnisotropy");
  Signature from_grid = Signature("LocalAnisotropy.from_grid")
                            .without_self()
                            .positional("model")
                            .positional("column")
                            .keyword_only("window", "2")
                            .keyword_only("ratios", "None")
                            .returns("LocalAnisotropy");
  // The signature shows `...` for the ratios; the pair applied is Ratios{1.0, 0.2} in the
  // from_mesh lambda, and the docstring there repeats it.
  Signature from_mesh = Signature("LocalAnisotropy.from_mesh")
                            .without_self()
                            .positional("mesh")
                            .positional("targets")
                            .keyword_only("major", "\"dip\"")
                            .keyword_only("ratios", "...")
                            .returns("LocalAnisotropy");
  Signature at = Signature("LocalAnisotropy.at").positional("targets").returns("LocalAnisotropy");
  Signature smooth =
      Signature("LocalAnisotropy.smooth").positional("radius").returns("LocalAnisotropy");
  PersistenceSigs saved{"LocalAnisotropy"};
  Signature local = Signature("local_variogram_parameters")
                        .positional("coords")
                        .positional("values")
                        .positional("grid")
                        .keyword_only("variogram")
                        .keyword_only("window")
                        .keyword_only("lag")
                        .keyword_only("max_lag", "None")
                        .keyword_only("anisotropy", "None")
                        .keyword_only("sectors", "8")
                        .keyword_only("min_pairs", "100")
                        .returns("LocalAnisotropy");
};

// Built on the first call and shared afterwards; C++ initialises a local static once even when
// threads race for it. bind_lva already calls it for the signature texts.
const Signatures& sigs() {
  static const Signatures s;
  return s;
}

// ---- argument readers -------------------------------------------------------------------

// Rows of exactly `width` values each.
std::vector<std::vector<double>> shaped_rows(nb::handle obj, std::string_view name,
                                             std::size_t width) {
  Rows r = rows(obj, name);
  // One row of another width refuses the whole argument: with width 3, rows of 3, 3 and 2 values
  // raise on the third. Having no rows passes this test, as there is nothing to compare.
  for (const auto& row : r)
    if (row.size() != width)
      invalid(std::string(name) + " must have shape (n, " + std::to_string(width) + ")");
  return r;
}

// The field's ratio rule, applied to a pair given to a class method before
// the engine sees it.
void check_ratios(const Ratios& r) {
  // The test negates the accepted range so that NaN fails too, which `x <= 0.0 || x > 1.0` would
  // let through. The pair (1.0, 0.2) passes, while 0.0 or 1.5 raises.
  for (double x : r)
    if (!(x > 0.0 && x <= 1.0))
      raise_error(est::EstimError::invalid_parameters("ratios must be in (0, 1]"));
}

// An empty result goes to the engine as it is, so "not given" stays distinct from any pair. The
// range is not tested here; the callers run check_ratios once their other arguments are converted.
std::optional<Ratios> optional_ratios(nb::handle value) {
  if (absent(value)) return std::nullopt;
  return vario::ratios_arg(value, "ratios");
}

// The reference owns nothing, so the Python object has to stay alive while it is used; in
// from_mesh, args and kwargs hold it for the whole call. not_instance must throw, or the null
// pointer would be dereferenced.
const core::Mesh& mesh_arg(nb::handle value) {
  const core::Mesh* m = mesh_of(value);
  if (!m) not_instance(value, "Mesh", "mesh");
  return *m;
}

const core::BlockModel& model_arg(nb::handle value) {
  const core::BlockModel* m = block_model_of(value);
  if (!m) not_instance(value, "BlockModel", "model");
  return *m;
}

// ---- construction -------------------------------------------------------------------------

LocalAnisotropy build(std::vector<est::Point> coords, std::vector<est::Angles3> angles,
                      std::vector<Ratios> ratios, std::optional<std::vector<double>> scales) {
  // Scales are a second step, taken only when given; otherwise they stay as make left them. Each
  // unwrap stops at an engine error before the next step uses the field.
  LocalAnisotropy f =
      unwrap(LocalAnisotropy::make(std::move(coords), std::move(angles), std::move(ratios)));
  if (scales) f = unwrap(std::move(f).with_scales(std::move(*scales)));
  return f;
}

// Arguments are converted in the order angles, scales, coords, ratios, and with several bad ones
// the first in that order is reported. Angles lead because the scales are read against the number
// of angle rows.
LocalAnisotropy construct(const Bound& b) {
  nb::handle coords = b[0];
  const Rows angle_rows = shaped_rows(b[1], "angles", 3);
  std::optional<std::vector<double>> scales;
  if (!absent(b[3])) scales = per_row(coords, b[3], angle_rows.size(), "scales");
  std::vector<est::Point> points = coords_arg(coords);
  const Rows ratio_rows = shaped_rows(b[2], "ratios", 2);

  std::vector<est::Angles3> angles;
  angles.reserve(angle_rows.size());
  // shaped_rows has already proved the widths, so r[0] to r[2] here, and r[0] and r[1] for the
  // ratios below, stay in range.
  for (const auto& r : angle_rows) angles.push_back({r[0], r[1], r[2]});
  std::vector<Ratios> ratios;
  ratios.reserve(ratio_rows.size());
  for (const auto& r : ratio_rows) ratios.push_back({r[0], r[1]});
  return build(std::move(points), std::move(angles), std::move(ratios), std::move(scales));
}

// ---- persistence ---------------------------------------------------------------------------

State state_of(const LocalAnisotropy& f) {
  const std::size_t n = f.size();
  // The place of each name fixes the column index used below: 0 to 2 are coordinates, 3 to 5
  // angles, 6 and 7 ratios, 8 the scale. from_state finds columns by name, so renaming one means
  // changing it there as well.
  const char* names[] = {"x",    "y",          "z",           "azimuth", "dip",
                         "rake", "semi_ratio", "minor_ratio", "scale"};
  Columns cols;
  for (const char* name : names) {
    cols.emplace_back(name, std::vector<std::optional<double>>());
    cols.back().second.reserve(n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Each location adds one value to each of the nine columns, which keeps them equally long. For
    // location i the dip is angles()[i][1] and lands in cols[3 + 1], the column named "dip".
    for (int a = 0; a < 3; ++a) cols[a].second.push_back(f.coords()[i][a]);
    for (int a = 0; a < 3; ++a) cols[3 + a].second.push_back(f.angles()[i][a]);
    for (int a = 0; a < 2; ++a) cols[6 + a].second.push_back(f.ratios()[i][a]);
    cols[8].second.push_back(f.scales()[i]);
  }
  // The state is marked as fitted even for a field without locations. The parameter record is `{}`
  // because the columns hold the whole field.
  return {unwrap(persist::envelope(kType, R"(,"fitted":true)", "{}")), std::move(cols)};
}

LocalAnisotropy from_state(std::string_view meta, std::optional<Columns> cols) {
  // The parameter record is empty: keys other than "fitted" are ignored.
  std::optional<Columns> restored = open_state(kType, meta, std::move(cols)).restored();
  // A state with no columns to restore gives a default-constructed field instead of an error, and
  // does not pass through build.
  if (!restored) return LocalAnisotropy();
  const Found found(std::move(*restored));
  const std::vector<double> az = found.values("azimuth");
  const std::vector<double> dip = found.values("dip");
  const std::vector<double> rake = found.values("rake");
  const std::vector<double> semi = found.values("semi_ratio");
  const std::vector<double> minor = found.values("minor_ratio");
  // `scale` and `points` are not const, unlike the columns around them, because build takes them
  // by move; const would quietly turn the move into a copy.
  std::vector<double> scale = found.values("scale");
  std::vector<est::Point> points = found.points();
  // check_lengths made every column as long as the first.
  const std::size_t n = az.size();
  std::vector<est::Angles3> angles(n);
  std::vector<Ratios> ratios(n);
  for (std::size_t i = 0; i < n; ++i) {
    angles[i] = {az[i], dip[i], rake[i]};
    ratios[i] = {semi[i], minor[i]};
  }
  // Values from a file meet the same engine checks as constructor arguments. The scale column is
  // always passed on, so with_scales runs for each restored field, even when all scales are 1.
  return build(std::move(points), std::move(angles), std::move(ratios), std::move(scale));
}

// ---- texts ---------------------------------------------------------------------------------

constexpr const char* kClassDoc =
    "LocalAnisotropy(coords, angles, ratios, *, scales=None)\n--\n\n"
    "A field of local anisotropy: at each location an orientation (azimuth,\n"
    "dip, rake in degrees), the ratios semi-major/major and minor/major, each\n"
    "in (0, 1], and a scale on every range and on the search radius.\n"
    "\n"
    "Pass it as `anisotropy=` to estimators, simulators and variography: each\n"
    "target takes the entry of its nearest location.";

constexpr const char* kLocalDoc =
    "Fits, around every node of `grid`, the orientation, semi-major ratio and\n"
    "range scale of `variogram` to the sample pairs within `window`.\n"
    "\n"
    "Pairs up to `max_lag` apart (default: `window`) are binned by `lag` and by\n"
    "`sectors` directions over 180 degrees. With `anisotropy`, pairs are read in\n"
    "its local frames and only the ratio and the scale are fitted. Nodes with\n"
    "fewer than `min_pairs` pairs keep the reference frame and scale 1.\n"
    "Returns a LocalAnisotropy at the nodes; smooth it before use.";

}  // namespace

const LocalAnisotropy* local_anisotropy_of(nb::handle obj) {
  // The validity test comes first, so an empty handle is answered with null and never reaches
  // isinstance.
  if (!obj.is_valid() || !nb::isinstance<PyLocalAnisotropy>(obj)) return nullptr;
  // The pointer leads into the Python instance and takes no reference to it, so the caller has to
  // keep the object alive for as long as the field is used.
  return &nb::cast<const PyLocalAnisotropy&>(obj).value;
}

const LocalAnisotropy* anisotropy_arg(nb::handle value) {
  // Null has a single meaning here, that no anisotropy was asked for, because a wrong type raises
  // below. That lets a caller hand the pointer straight to the engine as an optional field.
  if (!value.is_valid() || value.is_none()) return nullptr;
  const LocalAnisotropy* field = local_anisotropy_of(value);
  if (!field) not_instance(value, "LocalAnisotropy", "anisotropy");
  return field;
}

nb::object wrap_local_anisotropy(LocalAnisotropy field) {
  return nb::cast(PyLocalAnisotropy{std::move(field)});
}

void bind_lva(nb::module_& m) {
  auto cls = add_class<PyLocalAnisotropy>(m, "LocalAnisotropy", kClassDoc);

  cls.def(
      "__init__",
      [](PyLocalAnisotropy* self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().init.bind(args, kwargs);
        // nanobind passes uninitialised storage as `self`, so the value is created in place with
        // placement new and cannot be assigned. construct runs first; if it throws, no object has
        // been started in that storage.
        new (self) PyLocalAnisotropy{construct(b)};
      },
      nb::sig("def __init__(self, coords, angles, ratios, *, scales=None)"));

  cls.def_static(
      "from_points",
      [](nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().from_points.bind(args, kwargs);
        const std::uint64_t k = b.given(1) ? to_unsigned(b[1], "k") : 20;
        const std::optional<Ratios> ratios = optional_ratios(b.get(2, nb::none()));
        const std::vector<est::Point> points = coords_arg(b[0]);
        if (ratios) check_ratios(*ratios);
        // The lambda refers only to locals converted beforehand, since it runs without the
        // interpreter lock and must not touch Python objects. Unwrapping waits until
        // run_interruptible has returned, as an engine error then becomes a Python exception.
        est::EstimResult<LocalAnisotropy> r =
            run_interruptible([&] { return LocalAnisotropy::from_points(points, k, ratios); });
        return wrap_local_anisotropy(unwrap(std::move(r)));
      },
      nb::sig(sig_text(sigs().from_points, true)),
      "A field at the points: each takes the principal axes of its `k` nearest\n"
      "points (itself included), the largest spread along the major axis.\n"
      "Without `ratios` they come from the principal variances.");

  cls.def_static(
      "from_grid",
      [](nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().from_grid.bind(args, kwargs);
        const core::BlockModel& model = model_arg(b[0]);
        const std::string column = to_str(b[1], "column");
        const std::uint64_t window = b.given(2) ? to_unsigned(b[2], "window") : 2;
        const std::optional<Ratios> ratios = optional_ratios(b.get(3, nb::none()));
        // Both the column and the geometry are taken from this full-grid model, not from `model`,
        // so that values and cells line up. Mixing the two would pair values with the wrong cells
        // when the given model is not a full grid.
        const core::BlockModel regular =
            unwrap(run_interruptible([&] { return model.to_regular(); }));
        const nb::object array = column_array(*regular.attributes(), column);
        // A text column comes back as an object array, which is no numeric input.
        const std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
        if (kind != "f" && kind != "i" && kind != "u" && kind != "b")
          invalid("column must be a 1-D numeric array");
        const std::vector<double> values = floats(array, "column");
        if (ratios) check_ratios(*ratios);
        est::EstimResult<LocalAnisotropy> r = run_interruptible([&] {
          return LocalAnisotropy::from_grid(regular.geometry(), values, window, ratios);
        });
        return wrap_local_anisotropy(unwrap(std::move(r)));
      },
      nb::sig(sig_text(sigs().from_grid, true)),
      "A field at the cell centres of the model's full grid, from the gradient\n"
      "of `column` over `window` cells on each side: the major axis follows the\n"
      "direction of least change.");

  cls.def_static(
      "from_mesh",
      [](nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().from_mesh.bind(args, kwargs);
        const core::Mesh& mesh = mesh_arg(b[0]);
        const std::string major = b.given(2) ? to_str(b[2], "major") : std::string("dip");
        const Ratios ratios = b.given(3) ? vario::ratios_arg(b[3], "ratios") : Ratios{1.0, 0.2};
        // After this test `major` has two possible values, so the comparison with "strike" in the
        // engine call is enough and false means dip. A misspelt `major` is also reported ahead of
        // bad targets or ratios out of range.
        if (major != "dip" && major != "strike")
          invalid("major must be dip or strike, not " + util::quoted(major));
        std::vector<est::Point> vertices = mesh.vertices();
        std::vector<std::array<std::uint64_t, 3>> triangles;
        triangles.reserve(mesh.triangles().size());
        // Corner indices are rewritten as triples of 64-bit integers, the form in which the engine
        // call takes them.
        for (const core::Triangle& t : mesh.triangles()) triangles.push_back({t[0], t[1], t[2]});
        const std::vector<est::Point> targets = search::targets(b[1]);
        check_ratios(ratios);
        est::EstimResult<LocalAnisotropy> r = run_interruptible([&] {
          return LocalAnisotropy::from_mesh(vertices, triangles, targets, major == "strike", ratios);
        });
        return wrap_local_anisotropy(unwrap(std::move(r)));
      },
      nb::sig(sig_text(sigs().from_mesh, true)),
      "A field at `targets` from the nearest triangle of `mesh`: its normal is\n"
      "the minor axis; the major axis runs down the dip or along the strike.\n"
      "`ratios` defaults to (1.0, 0.2).");

  cls.def(
      "at",
      [](const PyLocalAnisotropy& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().at.bind(args, kwargs);
        const std::vector<est::Point> targets = search::targets(b[0]);
        // self.value is read here without the interpreter lock. That relies on a field staying
        // unchanged once built; a method that altered it in place would race with this call and
        // with `smooth`.
        est::EstimResult<LocalAnisotropy> r =
            run_interruptible([&] { return self.value.at(targets); });
        return wrap_local_anisotropy(unwrap(std::move(r)));
      },
      nb::sig(sig_text(sigs().at, false)),
      "A new field at `targets`, each with the entry of the nearest location.");

  cls.def(
      "smooth",
      [](const PyLocalAnisotropy& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().smooth.bind(args, kwargs);
        const double radius = to_float(b[0], "radius");
        // Negated so that NaN is refused along with zero and negative radii. Positive infinity
        // passes this test.
        if (!(radius > 0.0)) invalid("radius must be positive");
        est::EstimResult<LocalAnisotropy> r =
            run_interruptible([&] { return self.value.smooth(radius); });
        return wrap_local_anisotropy(unwrap(std::move(r)));
      },
      nb::sig(sig_text(sigs().smooth, false)),
      "A new field at the same locations: orientations, ratios and scales\n"
      "averaged over the locations within `radius`.");

  cls.def_prop_ro(
      "coords", [](const PyLocalAnisotropy& self) { return coords_array(self.value.coords()); },
      "``(n, 3)`` float64 locations.",
      nb::sig("def coords(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "angles",
      [](const PyLocalAnisotropy& self) {
        Rows out;
        // The rows are copied out on each access, so writing to the returned array does not change
        // the field. Code that reads the property in a loop pays for the conversion every time.
        out.reserve(self.value.size());
        for (const auto& a : self.value.angles()) out.emplace_back(a.begin(), a.end());
        return array2(out);
      },
      "``(n, 3)`` float64: azimuth, dip, rake in degrees.",
      nb::sig("def angles(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "ratios",
      [](const PyLocalAnisotropy& self) {
        Rows out;
        out.reserve(self.value.size());
        for (const auto& r : self.value.ratios()) out.emplace_back(r.begin(), r.end());
        return array2(out);
      },
      "``(n, 2)`` float64: semi-major/major and minor/major ratios.",
      nb::sig("def ratios(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "scales",
      [](const PyLocalAnisotropy& self) {
        // The explicit copy gives array1 a vector of its own, so the array does not depend on the
        // field's storage.
        return array1(std::vector<double>(self.value.scales()));
      },
      "``(n,)`` float64 range scales.",
      nb::sig("def scales(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def("__len__", [](const PyLocalAnisotropy& self) { return self.value.size(); });
  cls.def("__repr__", [](const PyLocalAnisotropy& self) {
    return "LocalAnisotropy(" + std::to_string(self.value.size()) + " locations)";
  });

  def_persistence<false>(
      cls, sigs().saved,
      "Writes the field as float64 columns x, y, z, azimuth, dip, rake,\n"
      "semi_ratio, minor_ratio and scale, with JSON metadata.",
      [](const PyLocalAnisotropy& self) { return state_of(self.value); },
      [](std::string_view meta, std::optional<Columns> cols) {
        return wrap_local_anisotropy(from_state(meta, std::move(cols)));
      },
      "Reads a file written by `to_parquet`.");

  add_function(
      m, "local_variogram_parameters",
      [](nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().local.bind(args, kwargs);
        const PyVariogram vario = variogram_arg(b[3], "variogram");
        const double window = to_float(b[4], "window");
        const double lag = to_float(b[5], "lag");
        // A missing max_lag and an explicit None both fall back to the window: with window=50 and
        // no max_lag, pairs up to 50 apart are used.
        const double max_lag = absent(b[6]) ? window : to_float(b[6], "max_lag");
        // The pointer leads into the caller's LocalAnisotropy, which args and kwargs keep alive
        // until this lambda returns, so it stays valid during the engine call. Null means that the
        // pairs are read without local frames.
        const LocalAnisotropy* field = anisotropy_arg(b[7]);
        est::lva::LocalFitSettings settings;
        settings.window = window;
        settings.lag = lag;
        settings.max_lag = max_lag;
        settings.sectors = b.given(8) ? to_unsigned(b[8], "sectors") : 8;
        settings.min_pairs = b.given(9) ? to_unsigned(b[9], "min_pairs") : 100;

        nb::handle coords = b[0];
        // Values are read and tested for finiteness before the coordinates are converted, so a bad
        // value is reported first. The length test that follows ensures that points[i] and
        // values[i] belong to the same sample.
        const std::vector<double> values = finite(column(coords, b[1], "values"), "values");
        const std::vector<est::Point> points = coords_arg(coords);
        same_length(points.size(), values.size(), "values");
        const std::vector<est::Point> nodes = search::targets(b[2]);
        // Lag bins need finite distances; non-positive values are the
        // engine's to report, in its order.
        if (window > 0.0 && lag > 0.0 && max_lag > 0.0 &&
            !(std::isfinite(window) && std::isfinite(lag) && std::isfinite(max_lag)))
          invalid("window, lag and max_lag must be finite");

        est::EstimResult<LocalAnisotropy> r;
        r = run_interruptible([&] {
          return est::lva::local_parameters(nodes, points, values, vario.model, field, settings);
        });
        return wrap_local_anisotropy(unwrap(std::move(r)));
      },
      nb::sig(sig_text(sigs().local, false)), kLocalDoc);
}

}  // namespace gralven::py
