// MultigaussianKriging: argument checks into the engine's multigaussian
// model and search passes, the fitted samples (optionally despiked),
// prediction and cross-validation with the interpreter lock released, and
// persistence.
#include "gralven/estimation/multigaussian.h"
#include "gralven/estimation/saved.h"

#include "py/bind/nb.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/estimator.h"
#include "py/core/block_model.h"
#include "py/simulation/colocated.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "gralven/core/envelope.h"
#include "gralven/estimation/block.h"
#include "gralven/transforms/despike.h"
#include "py/estimation/indicator.h"
#include "py/io/files.h"
#include "py/core/labels.h"
#include "py/bind/method_binding.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/units.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;
namespace est = estimation;
using est::Point;
using est::Sample;

namespace {

// The saving and the loading callbacks both pass this constant, as do the fitted check and the
// search conversion, so a rename has to take it and the literals in Sigs together.
constexpr std::string_view kClass = "MultigaussianKriging";

// ---- records --------------------------------------------------------------------------

using Fitted = WeightedSamples;
using Mgk = WeightedModel<est::Multigaussian>;
using PyMgk = Held<Mgk>;

// ---- signatures -------------------------------------------------------------------------

struct Sigs {
  // The order of declaration fixes the index each handler reads from Bound: here variogram is
  // b[0], search b[1] and tails b[2]. Inserting a parameter shifts the later ones, and the
  // handlers' numbers must follow.
  Signature init = Signature("MultigaussianKriging.__init__")
                       .positional("variogram")
                       .positional("search")
                       .keyword_only("tails", "None");
  // Read by the fit lambda as coords 0, values 1, weights 2, holes 3, despike 4.
  Signature fit = Signature("MultigaussianKriging.fit")
                      .positional("coords")
                      .positional("values")
                      .keyword_only("weights", "None")
                      .keyword_only("holes", "None")
                      .keyword_only("despike", "False")
                      .returns("MultigaussianKriging");
  // Read in predict() as targets 0, cutoffs 1, quantiles 2, discretization 3, diagnostics 4. The
  // default of quantiles is shown as an ellipsis because predict() tells an omitted argument apart
  // with given(2) and then leaves the list empty.
  Signature predict = Signature("MultigaussianKriging.predict")
                          .positional("targets")
                          .keyword_only("cutoffs", "None")
                          .keyword_only("quantiles", "...")
                          .keyword_only("discretization", "None")
                          .keyword_only("diagnostics", "False")
                          .returns("IndicatorSummary");
  Signature cross_validate =
      Signature("MultigaussianKriging.cross_validate")
          .keyword_only("folds", "None")
          .returns("IndicatorCrossValidation");
  PersistenceSigs saved{"MultigaussianKriging"};
};

// The static local is built on the first call, not during static initialization, and lives until
// the program ends, so references to its signatures stay valid for the bindings.
const Sigs& sigs() {
  static const Sigs s;
  return s;
}

// ---- argument conversion ------------------------------------------------------------------

using indicator::float_list;
using indicator::tails_arg;

// ---- fitting ------------------------------------------------------------------------------

Fitted read_samples(nb::handle coords, nb::handle values_arg, nb::handle weights_arg,
                    nb::handle holes_arg, bool despike) {
  const std::vector<core::Point3> points = coords_arg(coords);
  const std::size_t n = points.size();
  // The values may be given as a column name of coords, so coords is passed along for the lookup.
  std::vector<double> values = finite(column(coords, values_arg, "values"), "values");
  // Checked before despiking, which pairs each value with the point at the same index.
  same_length(n, values.size(), "values");
  if (despike) {
    // Both the radii and the despiking run inside the interruptible call. An engine error comes
    // back as a value in spread and is raised only after that call has returned.
    transforms::TransformResult<std::vector<std::vector<double>>> spread = run_interruptible([&] {
      // Without samples there are no radii; the engine then reports the
      // missing samples itself.
      const std::vector<double> radii =
          points.empty() ? std::vector<double>{} : transforms::default_radii(points);
      // The engine despikes a list of variables together; the single one here is wrapped as a list
      // of length one and taken back out as element 0.
      const std::vector<std::vector<double>> variables = {values};
      return transforms::despike(points, variables, radii, 0);
    });
    if (!spread) raise_error(spread.error());
    values = std::move((*spread)[0]);
  }
  // Repeated locations are dropped only now, so they still take part in despiking. With two
  // samples at one point, both influence the tie-breaking, and the one kept carries its despiked
  // value.
  return distinct_samples(coords, points, values, weights_arg, holes_arg);
}

// ---- prediction ----------------------------------------------------------------------------

nb::object predict(PyMgk& self, const Bound& b) {
  // Only the handle is taken here. Converting the cutoffs needs the unit stored by fit, which is
  // read once the guard is held.
  nb::handle cutoffs_obj = b.get(1, nb::none());
  std::vector<double> quantiles;
  if (b.given(2)) quantiles = float_list(b[2], "quantiles");
  const auto counts = discretization_counts(b.get(3, nb::none()));
  const bool diagnostics = b.given(4) ? to_bool(b[4], "diagnostics") : false;

  // From here on m and fitted are references into self.rec, not copies, and the engine reads them
  // while the interpreter lock is released. The guard must therefore be taken before the first
  // read of the record and last until the result is built.
  SharedGuard guard(self.busy);
  const Mgk& m = self.rec;
  // A cutoff given as text with a unit is read against the unit of the fitted values. This comes
  // before the fitted check, so an error in the cutoffs is reported first.
  const std::vector<double> cutoffs = indicator::cutoffs_arg(cutoffs_obj, m.unit);
  const Fitted& fitted = fitted_or_refuse(m.fitted, kClass);
  m.check(b[0]);
  const indicator::Targets t = indicator::targets_of(b[0], counts);
  // The lambda captures by reference; fitted, t, cutoffs and quantiles all have to outlive this
  // call, which they do as locals or as parts of the guarded record.
  est::IndicatorSummary run = run_engine([&] {
    return m.model.predict(fitted.samples, weights_view(fitted), t.points, t.offset_view(),
                           m.search, cutoffs, quantiles);
  });
  return indicator::summary_result(std::move(run), diagnostics, m.unit);
}

// Follows the same pattern as predict(): convert what needs no record, take the guard, then let
// the engine work on the stored samples. Without folds the optional stays empty, which selects
// leave-one-out.
nb::object cross_validate(PyMgk& self, const Bound& b) {
  const std::optional<std::uint64_t> folds = folds_arg(b[0]);
  SharedGuard guard(self.busy);
  const Mgk& m = self.rec;
  const Fitted& fitted = fitted_or_refuse(m.fitted, kClass);
  auto run = run_engine([&] {
    return m.model.cross_validate(fitted.samples, weights_view(fitted), m.search, folds);
  });
  // Results refer to the samples kept by fit, not to the arrays passed to it: 100 rows of which 3
  // repeat an earlier location leave 97 samples.
  return indicator::cross_validation(fitted.samples, std::move(run), {});
}

// ---- docstrings
// -----------------------------------------------------------------------------------

constexpr const char* kClassDoc =
    "Multigaussian kriging: the values take a normal-score transform, the\n"
    "scores are simple-kriged about 0, and the Gaussian distribution of the\n"
    "score at each target, with the kriged mean and variance, is\n"
    "back-transformed into data units.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "variogram : Variogram\n"
    "    Variogram of the normal scores (total sill near 1).\n"
    "search : Search or sequence of Search\n"
    "    Neighborhood; a sequence is searched in passes. With no ellipsoid,\n"
    "    the variogram's anisotropy orients it.\n"
    "tails : (float, float), optional\n"
    "    Lower and upper bounds of the back-transform, widened to cover the\n"
    "    data; the data minimum and maximum when None.";

constexpr const char* kFitDoc =
    "Stores the samples; returns the estimator itself. Samples sharing a\n"
    "location keep the first one, with a warning.\n"
    "\n"
    "coords: (n, 2) or (n, 3) array, PointSet or BlockModel.\n"
    "values: one finite value per sample, or a column of coords.\n"
    "weights: declustering weights of the normal-score transform (or a column).\n"
    "holes: drill-hole id per sample (or a column), for per-hole limits.\n"
    "despike: break ties between equal values by their neighbourhoods first.\n"
    "Samples in another length unit than the variogram's and the search's\n"
    "lengths are refused.";

constexpr const char* kPredictDoc =
    "The conditional distribution at every target, as an IndicatorSummary.\n"
    "\n"
    "cutoffs: grades (numbers, or texts with a unit such as '0.5 g/t') for the\n"
    "    probability and mean above each.\n"
    "quantiles: probability levels in [0, 1]; default none.\n"
    "discretization: (nx, ny, nz) points per block, for BlockModel targets:\n"
    "    the distribution of the point values within each block.\n"
    "diagnostics: keep the per-target neighbourhood diagnostics.\n"
    "Targets no pass could estimate hold NaN.";

constexpr const char* kCrossValidateDoc =
    "Re-estimates every sample's distribution from the others (leave-one-out,\n"
    "or k folds keeping drill holes together); returns an\n"
    "IndicatorCrossValidation.";

}  // namespace

void bind_multigaussian(nb::module_& m) {
  auto cls = add_class<PyMgk>(m, "MultigaussianKriging", kClassDoc);
  def_init(cls, sigs().init, [](const Bound& b) {
    est::Multigaussian model;
    // This is a copy of the caller's Variogram, so moving its model out on the next line leaves
    // the Python object intact. Only the model is moved; the units are still read further down.
    PyVariogram variogram = instance<PyVariogram>(b[0], "Variogram", "variogram");
    model.variogram = std::move(variogram.model);
    model.tails = tails_arg(b.get(2, nb::none()));
    // Runs after both the variogram and the tails are set, so that the model is validated as a
    // whole before the sill is looked at.
    unwrap(model.validate());
    if (auto sill = est::check_kriging_sill(model.variogram); !sill) invalid(sill.error().detail());
    const std::vector<PySearch> searches = search::plain_searches(b[1], kClass);
    // The length unit comes from the variogram and the searches together and is kept in the
    // record, where fit compares the coordinates against it.
    std::optional<std::string> length = search_length_unit(variogram.units.length_unit, searches);
    // The samples, their unit and the frame start out empty; until fit fills them, predict and
    // cross_validate refuse through fitted_or_refuse.
    return Mgk{std::move(model), indicator::plain_passes(searches, kClass), std::nullopt,
               std::nullopt, std::move(length), {}};
  });

  // Fitting has two steps. This lambda sees the record as const and does all the reading and
  // checking; the closure it returns makes the changes. If an argument is refused, no closure
  // exists and an earlier fit stays as it was.
  def_fit(cls, sigs().fit, kFitDoc, [](const Mgk& rec, const Bound& b) {
    check_coords_length(rec.length_unit, b[0]);
    const bool despike = b.given(4) ? to_bool(b[4], "despike") : false;
    std::optional<std::string> unit = units::of(b[1], b[0]);
    Fitted f = read_samples(b[0], b[1], b.get(2, nb::none()), b.get(3, nb::none()), despike);
    // The closure owns the new state and moves it into the record, which is why it is mutable and
    // can be applied only once. Samples, unit and frame must change together, since predict()
    // reads the cutoffs in the unit of these samples.
    return [f = std::move(f), unit = std::move(unit), frame = frame_of(b[0])](Mgk& rec) mutable {
      rec.fitted = std::move(f);
      rec.unit = std::move(unit);
      rec.frame = std::move(frame);
    };
  });

  def_method(cls, "predict", sigs().predict, kPredictDoc, predict);

  def_method(cls, "cross_validate", sigs().cross_validate, kCrossValidateDoc, cross_validate);

  def_persistence<true>(
      cls, sigs().saved, kSamplesToParquetDoc,
      [](const PyMgk& p) { return weighted_model_state(kClass, p.rec); },
      [](std::string_view meta, std::optional<Columns> cols) {
        // Only the record is restored from the saved data; the guard state of the new object
        // starts fresh.
        return PyMgk{weighted_model_from<est::Multigaussian>(kClass, meta, std::move(cols)), {}};
      });
}

}  // namespace gralven::py
