// MultigaussianKriging: argument checks into the engine's multigaussian
// model and search passes, the fitted samples (optionally despiked),
// prediction and cross-validation with the interpreter lock released, and
// persistence.
#include "gralven/estimation/multigaussian.h"

#include <nanobind/stl/string.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "py/bind/args.h"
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

constexpr std::string_view kClass = "MultigaussianKriging";
constexpr std::string_view kNotFitted = "MultigaussianKriging is not fitted; call fit first";

// ---- records --------------------------------------------------------------------------

using Fitted = WeightedSamples;

struct Mgk {
  est::Multigaussian model;
  std::vector<est::Search> search;
  std::optional<Fitted> fitted;
  std::optional<std::string> unit;
};

struct PyMgk {
  Mgk rec;
  BusyFlag busy;
};

// ---- signatures -------------------------------------------------------------------------

struct Sigs {
  Signature init = Signature("MultigaussianKriging.__init__")
                       .positional("variogram")
                       .positional("search")
                       .keyword_only("tails", "None");
  Signature fit = Signature("MultigaussianKriging.fit")
                      .positional("coords")
                      .positional("values")
                      .keyword_only("weights", "None")
                      .keyword_only("holes", "None")
                      .keyword_only("despike", "False")
                      .returns("MultigaussianKriging");
  Signature predict = Signature("MultigaussianKriging.predict")
                          .positional("targets")
                          .keyword_only("cutoffs", "None")
                          .keyword_only("quantiles", "...")
                          .keyword_only("discretization", "None")
                          .keyword_only("diagnostics", "False")
                          .returns("IndicatorSummary");
  Signature cross_validate =
      Signature("MultigaussianKriging.cross_validate").keyword_only("folds", "None");
  PersistenceSigs saved{"MultigaussianKriging"};
};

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
  std::vector<double> values = finite(column(coords, values_arg, "values"), "values");
  same_length(n, values.size(), "values");
  if (despike) {
    transforms::TransformResult<std::vector<std::vector<double>>> spread = run_interruptible([&] {
      // Without samples there are no radii; the engine then reports the
      // missing samples itself.
      const std::vector<double> radii =
          points.empty() ? std::vector<double>{} : transforms::default_radii(points);
      const std::vector<std::vector<double>> variables = {values};
      return transforms::despike(points, variables, radii, 0);
    });
    if (!spread) raise_error(spread.error());
    values = std::move((*spread)[0]);
  }
  return distinct_samples(coords, points, values, weights_arg, holes_arg);
}

// ---- prediction ----------------------------------------------------------------------------

nb::object predict(PyMgk& self, const Bound& b) {
  nb::handle cutoffs_obj = b.get(1, nb::none());
  std::vector<double> quantiles;
  if (b.given(2)) quantiles = float_list(b[2], "quantiles");
  const auto counts = discretization_counts(b.get(3, nb::none()));
  const bool diagnostics = b.given(4) ? to_bool(b[4], "diagnostics") : false;

  SharedGuard guard(self.busy);
  const Mgk& m = self.rec;
  std::vector<double> cutoffs;
  if (!absent(cutoffs_obj)) {
    cutoffs = cutoff_values(cutoffs_obj, m.unit);
  }
  if (!m.fitted) invalid(kNotFitted);
  nb::handle targets = b[0];
  const std::optional<std::vector<Point>> offsets = block_offsets(targets, counts);
  const std::vector<core::Point3> points = search::targets(targets);
  const std::vector<Point> run_points(points.begin(), points.end());
  std::optional<std::span<const Point>> offset_view;
  if (offsets) offset_view = std::span<const Point>(*offsets);

  est::EstimResult<est::IndicatorSummary> run;
  run = run_interruptible([&] {
    return m.model.predict(m.fitted->samples, weights_view(*m.fitted), run_points, offset_view,
                           m.search, cutoffs, quantiles);
  });
  if (!run) raise_error(run.error());
  if (!diagnostics) run->diagnostics.reset();
  return indicator::wrap_summary(*std::move(run), m.unit);
}

nb::object cross_validate(PyMgk& self, const Bound& b) {
  std::optional<std::uint64_t> folds;
  if (!absent(b[0])) folds = to_unsigned(b[0], "folds");
  SharedGuard guard(self.busy);
  const Mgk& m = self.rec;
  if (!m.fitted) invalid(kNotFitted);
  est::EstimResult<std::pair<est::IndicatorSummary, std::vector<double>>> run;
  run = run_interruptible([&] {
    return m.model.cross_validate(m.fitted->samples, weights_view(*m.fitted), m.search, folds);
  });
  if (!run) raise_error(run.error());
  est::IndicatorSummary& s = run->first;
  const std::size_t n = m.fitted->samples.size();
  std::vector<double> values;
  values.reserve(n);
  for (const Sample& sample : m.fitted->samples) values.push_back(sample.value);
  nb::object cls = nb::module_::import_("gralven.estimation").attr("IndicatorCrossValidation");
  return cls(array1(std::move(values)), array1(std::move(s.mean)), array1(std::move(s.variance)),
             nb::list(), indicator::by_target({}, n), array1(std::move(run->second)));
}

// ---- persistence -------------------------------------------------------------------------------

std::string fields_of(const Mgk& m) { return model_fields(m.model, m.search, m.unit); }

State state_of(const Mgk& m) {
  std::optional<Columns> cols;
  if (m.fitted) cols = weighted_columns(*m.fitted);
  return fitted_state(kClass, fields_of(m), std::move(cols));
}

PyMgk from_state(std::string_view meta, std::optional<Columns> cols) {
  check_lengths(cols);
  const json::Value members = unwrap(persist::open(kClass, meta));
  const bool fitted = fitted_member(members);
  Mgk m;
  using Absent = json::RecordReader::Absent;
  unwrap(json::record(members.without({"fitted"}), std::string(kClass))
             .required("model", m.model)
             .field("search", Absent::Required,
                    [&m](const json::Value& s) { return read_passes(s, m.search); })
             .optional("unit", m.unit)
             .read());
  // Checked as the constructor checks its arguments.
  unwrap(m.model.validate());
  if (m.search.empty()) invalid("search needs at least one Search");
  for (est::Search& s : m.search) s = saved_search(std::move(s), kClass);
  if (cols && fitted) {
    Fitted f = weighted_samples_from(std::move(*cols));
    indicator::check_saved_samples(f, kClass);
    m.fitted = std::move(f);
  }
  return PyMgk{std::move(m), {}};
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
    "despike: break ties between equal values by their neighbourhoods first.";

constexpr const char* kPredictDoc =
    "The conditional distribution at every target, as an IndicatorSummary.\n"
    "\n"
    "cutoffs: grades (numbers, or texts with a unit such as '0.5 g/t') for the\n"
    "    probability and mean above each.\n"
    "quantiles: probability levels in [0, 1].\n"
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
  cls.def(
      "__init__",
      [](PyMgk* self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().init.bind(args, kwargs);
        est::Multigaussian model;
        model.variogram = instance<PyVariogram>(b[0], "Variogram", "variogram").model;
        model.tails = tails_arg(b.get(2, nb::none()));
        unwrap(model.validate());
        std::vector<est::Search> passes = indicator::plain_passes(b[1], kClass);
        new (self) PyMgk{Mgk{std::move(model), std::move(passes), std::nullopt, std::nullopt}, {}};
      },
      nb::sig(sig_text(sigs().init)));

  def_fitting(cls, "fit", sigs().fit, kFitDoc, [](PyMgk& self, const Bound& b) {
    const bool despike = b.given(4) ? to_bool(b[4], "despike") : false;
    // Read into locals and committed together, so a failure changes nothing.
    std::optional<std::string> unit = units::of(b[1], b[0]);
    Fitted f = read_samples(b[0], b[1], b.get(2, nb::none()), b.get(3, nb::none()), despike);
    self.rec.fitted = std::move(f);
    self.rec.unit = std::move(unit);
  });

  def_method(cls, "predict", sigs().predict, kPredictDoc, predict);

  def_method(cls, "cross_validate", sigs().cross_validate, kCrossValidateDoc, cross_validate);

  def_persistence<true>(
      cls, sigs().saved, kSamplesToParquetDoc, [](const PyMgk& p) { return state_of(p.rec); }, from_state);
}

}  // namespace gralven::py
