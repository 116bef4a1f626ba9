// The _Estimator class: construction and settings, fitting, declustering
// weights, point support and persistence; prediction and cross-validation
// have a file of their own. The estimation runs release the interpreter lock
// and hand the per-target work to the pass runner of the engine.
#include <arrow/api.h>
#include "py/bind/nb.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "py/core/block_model.h"
#include "py/simulation/colocated.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "gralven/core/envelope.h"
#include "gralven/estimation/batch.h"
#include "gralven/estimation/krige.h"
#include "gralven/estimation/lva.h"
#include "gralven/estimation/neighborhood.h"
#include "gralven/estimation/saved.h"
#include "gralven/estimation/simple_interp.h"
#include "gralven/util/arrow.h"
#include "py/bind/interrupt.h"
#include "py/io/files.h"
#include "py/core/labels.h"
#include "py/estimation/lva.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/table.h"
#include "py/core/units.h"
#include "py/transforms/univariate.h"
#include "py/variogram/model.h"

namespace gralven::py {


namespace json = util::json;
namespace persist = core::persist;
namespace est = estimation;
using est::Estimate;
using est::EstimResult;
using est::Point;
using est::Sample;
using estimator::check_runnable;
using estimator::fallback_of;
using estimator::kNotFitted;
using estimator::vario_of;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- the record's JSON ---------------------------------------------------------------------

}  // namespace

// Writes the parameters of an estimator as one JSON object. The samples are not in it: state_of
// adds them as columns. A missing variogram is written as null, while missing domains and a
// missing variogram length unit leave their keys out.
void write_json(json::Writer& w, const Estimator& e) {
  w.begin_object().field("method", e.method);
  w.key("variogram");
  if (e.variogram) {
    json::write(w, *e.variogram);
  } else {
    w.null();
  }
  w.key("search").begin_array();
  for (const PySearch& p : e.search) search::write_fields(w, p);
  w.end_array();
  if (e.domains) w.field("domains", *e.domains);
  w.field("drift_data", e.drift_data);
  // The three units go into an array without names, so their order is part of the format: unit,
  // coords, length. read_units takes them back by position, and swapping two here would silently
  // exchange them in saved files.
  w.key("units").begin_array();
  json::write(w, e.units.unit);
  json::write(w, e.units.coords);
  json::write(w, e.units.length);
  w.end_array();
  if (e.variogram_length) w.field("variogram_length_unit", *e.variogram_length);
  w.end_object();
}

// Fills a local record and moves it to out only after every field has been read, so a failed read
// leaves out as it was. The values are only parsed here; check_loaded decides whether the record
// makes sense.
json::Expected<void> read_json(const json::Value& v, Estimator& out) {
  Estimator e;
  // Reads the array that write_json writes for the units and assigns the entries by position. The
  // field is defaulted, so a record without it keeps three empty units.
  auto read_units = [&e](const json::Value& u) -> json::Expected<void> {
    std::array<std::optional<std::string>, 3> t;
    if (auto r = json::read(u, t); !r) return r;
    e.units = {t[0], t[1], t[2]};
    return {};
  };
  using Absent = json::RecordReader::Absent;
  auto r = json::record(v, "Estimator")
               .required("method", e.method)
               .field("variogram", Absent::Defaulted,
                      [&e](const json::Value& x) { return json::read(x, e.variogram); })
               .field("search", Absent::Required,
                      [&e](const json::Value& s) { return read_passes(s, e.search); })
               .field("domains", Absent::Defaulted,
                      [&e](const json::Value& x) { return json::read(x, e.domains); })
               .defaulted("drift_data", e.drift_data)
               .field("units", Absent::Defaulted, read_units)
               .optional("variogram_length_unit", e.variogram_length)
               .read();
  if (!r) return r;
  out = std::move(e);
  return {};
}

// Translates the domain labels of the targets into the codes of the fitted samples. With fitted
// labels A, B and targets B, C, B, the targets' own labels are B, C with codes 0, 1, 0; distinct
// becomes 1, none, and the result is 1, none, 1.
std::optional<std::vector<std::optional<std::uint32_t>>> target_codes(
    const std::optional<std::vector<json::Value>>& fitted, nb::handle domains, std::size_t n,
    std::string_view name, Unused unused) {
  const bool given = !absent(domains);
  // Domains must be given on both sides or on neither. With neither there is nothing to translate,
  // and the empty optional tells the caller that no domains are in use, unlike a vector of empty
  // entries.
  if (fitted && !given) invalid("fitted with domains; " + std::string(name) + " needs domains too");
  if (!fitted && given) invalid("fitted without domains; " + std::string(name) + " takes none");
  if (!fitted) return std::nullopt;
  // Labels are matched through their text key. try_emplace keeps the first index if a key occurs
  // twice, so the translation does not depend on later repeats.
  std::unordered_map<std::string, std::uint32_t> at;
  at.reserve(fitted->size());
  for (std::size_t i = 0; i < fitted->size(); ++i)
    at.try_emplace(search::label_key((*fitted)[i]), static_cast<std::uint32_t>(i));
  const DomainCodes read = fit_codes(domains, n, unused);
  // Each different label is looked up once, and the loop over the targets below only indexes this
  // table. A label the samples never had stays empty here.
  std::vector<std::optional<std::uint32_t>> distinct(read.labels.size());
  for (std::size_t i = 0; i < read.labels.size(); ++i)
    if (auto it = at.find(search::label_key(read.labels[i])); it != at.end()) distinct[i] = it->second;
  // An empty entry has two causes that the caller cannot tell apart: the target's code is
  // kUnusedCode, or its label is unknown to the fitted samples.
  std::vector<std::optional<std::uint32_t>> out(n);
  for (std::size_t i = 0; i < n; ++i)
    if (read.codes[i] != kUnusedCode) out[i] = distinct[read.codes[i]];
  return out;
}

namespace {

// ---- signatures ------------------------------------------------------------------------------

struct Sigs {
  // The order of the declarations fixes the index under which the bound arguments are read later:
  // here method is b[0], search b[1] and variogram b[2]. Reordering parameters means changing
  // those indices too.
  Signature init = Signature("_Estimator.__init__")
                       .positional("method")
                       .positional("search")
                       .positional("variogram", "None")
                       .var_keyword("options");
  Signature set_units = Signature("_Estimator._set_units")
                            .positional("unit")
                            .positional("coords")
                            .positional("length")
                            .returns("None");
  Signature with_search =
      Signature("_Estimator.with_search").positional("search").returns("_Estimator");
  // The keyword-only arguments continue the numbering of the positional ones, so holes is 2,
  // error_variance 3, domains 4 and domain_column 5 where fit passes them to store.
  Signature fit = Signature("_Estimator.fit")
                      .positional("coords")
                      .positional("values")
                      .keyword_only("holes", "None")
                      .keyword_only("error_variance", "None")
                      .keyword_only("domains", "None")
                      .keyword_only("domain_column", "None")
                      .returns("_Estimator");
  Signature predict = Signature("_Estimator.predict")
                          .positional("targets")
                          .keyword_only("return_variance", "False")
                          .keyword_only("anisotropy", "None")
                          .keyword_only("diagnostics", "False")
                          .keyword_only("domains", "None")
                          .keyword_only("domain_column", "None")
                          .returns("numpy.typing.NDArray[numpy.float64] | "
                                   "tuple[numpy.typing.NDArray[numpy.float64], "
                                   "numpy.typing.NDArray[numpy.float64]] | Table");
  Signature cross_validate =
      Signature("_Estimator.cross_validate")
          .keyword_only("folds", "None")
          .returns("tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]");
  Signature declustering = Signature("_Estimator._declustering")
                               .positional("coords")
                               .positional("values")
                               .positional("targets")
                               .returns("Declustering");
  Signature point_support = Signature("_Estimator._point_support").returns("_Estimator");
  Signature state = Signature("_Estimator._state").returns("tuple");
  Signature from_state = Signature("_Estimator._from_state")
                             .without_self()
                             .positional("meta")
                             .positional("columns")
                             .returns("_Estimator");
  Signature to_parquet =
      Signature("_Estimator.to_parquet").positional("path").positional("name").returns("None");
  Signature from_parquet = Signature("_Estimator.from_parquet")
                               .without_self()
                               .positional("path")
                               .positional("name")
                               .returns("_Estimator");
};

const Sigs& sigs() {
  // Built on the first call, which the language makes safe between threads, and kept until the
  // program ends, so references to the signatures stay valid.
  static const Sigs s;
  return s;
}

// ---- helpers -----------------------------------------------------------------------------------

// A record loaded from a file, or built in memory, that the engine could not
// run safely is refused before any target reaches it.
// The drift terms of a polynomial of `degree` in `axes` coordinates.
std::size_t drift_terms(std::uint64_t degree, std::size_t axes) {
  // One constant, then one linear term per axis, then the squares and cross products. Degree 2
  // gives 1 + 3 + 6 = 10 terms in three axes and 1 + 2 + 3 = 6 in two. Any degree above 2 is
  // counted as quadratic.
  if (degree == 0) return 1;
  if (degree == 1) return 1 + axes;
  return 1 + axes + axes * (axes + 1) / 2;
}

// A prior whose length no neighbourhood's drift can have would leave every
// target NaN.
void check_prior(const method::Bayesian& b) {
  if (b.mean.size() != b.var.size()) invalid("prior_mean and prior_variance differ in length");
  // Accepts a length that fits any number of axes from 0 to 3, because the samples are not known
  // yet: 1, 2, 3 or 4 for degree 1, and 1, 3, 6 or 10 for degree 2. store later demands the exact
  // length for the fitted samples.
  bool possible = false;
  for (std::size_t axes = 0; axes <= 3; ++axes) possible = possible || drift_terms(b.degree, axes) == b.mean.size();
  if (!possible)
    invalid("prior_mean needs " + std::to_string(drift_terms(b.degree, 3)) + " values for a degree-" +
            std::to_string(std::min<std::uint64_t>(b.degree, 2)) + " drift in 3-D, got " +
            std::to_string(b.mean.size()));
  for (double m : b.mean)
    if (!std::isfinite(m)) invalid("prior_mean must be finite");
  // Written as a negated comparison so that NaN, which fails every comparison, is refused too.
  // Zero is allowed, infinity is not.
  for (double v : b.var)
    if (!(v >= 0.0) || !std::isfinite(v)) invalid("prior_variance must be finite and >= 0");
}

}  // namespace

namespace estimator {

// The pointer leads into e itself, so it holds only while e lives and its variogram is not
// replaced. Null means a method without a variogram.
const variogram::Variogram* vario_of(const Estimator& e) {
  return e.variogram ? &*e.variogram : nullptr;
}

// The orientation of a pass's index when the search has no ellipsoid.
std::optional<variogram::Anisotropy> fallback_of(const Estimator& e) {
  return e.variogram ? e.variogram->anisotropy() : std::nullopt;
}

// The checks shared by the constructor, loading and declustering. The test for a missing variogram
// must stay first, since the sill check below dereferences it.
void check_runnable(const Estimator& e) {
  if (e.method.kriging() && !e.variogram) invalid("kriging needs a variogram");
  // Every kriging system of a model without variance is singular.
  if (e.method.kriging()) {
    if (auto sill = est::check_kriging_sill(*e.variogram); !sill) invalid(sill.error().detail());
  }
  if (const auto* b = e.method.as<method::Bayesian>()) check_prior(*b);
  // The discretization and the block size are checked separately, and either failure is raised
  // from here, before a target is estimated.
  if (const auto* b = e.method.as<method::Block>()) {
    unwrap(b->disc.check());
    unwrap(est::Discretization::check_size(b->size));
  }
}


}  // namespace estimator

namespace {

// ---- fitting -----------------------------------------------------------------------------------

// Refuses samples in another length unit than the search and variogram
// lengths, which would make every neighbourhood the wrong size.
void check_coords_length(const Estimator& e, nb::handle coords) {
  // The qualification is needed: unqualified, the name would find this two-argument function first
  // and hide the one of the enclosing namespace, which takes the length unit instead of the
  // estimator.
  py::check_coords_length(search_length_unit(e.variogram_length, e.search), coords);
}

// What store read, for callers that need more than the samples. points and values hold every input
// row, while kept lists the indices of the rows that became samples, in sample order. declustering
// uses it to get from samples back to rows; fit ignores it.
struct Stored {
  std::vector<core::Point3> points;
  std::vector<double> values;
  std::vector<std::size_t> kept;
};

// Reads and checks the data, then replaces the fitted state of `e`; on a
// failure `e` is unchanged.
Stored store(Estimator& e, nb::handle coords, nb::handle values, nb::handle holes,
             nb::handle error_variance, nb::handle domains, nb::handle domain_column) {
  Stored out;
  out.points = coords_arg(coords);
  const std::size_t n = out.points.size();
  out.values = finite(column(coords, values, "values"), "values");
  same_length(n, out.values.size(), "values");
  std::optional<Holes> hole_ids;
  if (!absent(holes)) hole_ids = py::holes(column(coords, holes, "holes"), n);
  // Stays empty if no error variance was given, and can also be empty after the read. The length,
  // sign and method checks therefore run only on actual values, and the samples below get 0.0
  // otherwise.
  std::optional<std::vector<double>> ev;
  if (!absent(error_variance)) {
    ev = optional_finite(column(coords, error_variance, "error_variance"), "error_variance");
    if (ev) {
      same_length(n, ev->size(), "error_variance");
      for (double x : *ev)
        if (x < 0.0) invalid("error_variance must be >= 0");
      if (!e.method.kriging()) invalid("error_variance needs a kriging method");
    }
  }
  std::optional<DomainCodes> codes;
  if (!absent(domains) || !absent(domain_column))
    codes = domain_codes(coords, domains, domain_column, n);
  std::optional<std::vector<Label>> labels;
  if (codes) labels = codes->labels;
  // What the call returns is dropped, so it serves to check the passes against the labels of these
  // samples. It stands before the first assignment to a member of e.
  search::resolve_all(e.search, labels);

  // Everything below that is stored per sample goes through kept, so samples and drift columns
  // share one numbering. out.points and out.values keep the numbering of the input rows.
  out.kept = distinct_kept(out.points, hole_ids, codes);
  if (const auto* b = e.method.as<method::Bayesian>()) {
    // The drift over all the samples: its terms are what the prior describes.
    std::vector<Point> kept_points;
    kept_points.reserve(out.kept.size());
    for (std::size_t i : out.kept) kept_points.push_back(out.points[i]);
    // The degree is limited to 2 before it is narrowed, since a 64-bit value such as 4294967296
    // would otherwise turn into 0. The number of terms follows from the kept samples themselves.
    // With no samples at all the comparison below is skipped.
    const std::size_t p = est::PolyBasis::make(kept_points, static_cast<unsigned>(std::min<std::uint64_t>(b->degree, 2))).size();
    if (!kept_points.empty() && p != b->mean.size())
      invalid("prior_mean needs " + std::to_string(p) + " values for a degree-" +
              std::to_string(std::min<std::uint64_t>(b->degree, 2)) + " drift over these samples, got " +
              std::to_string(b->mean.size()));
  }

  std::vector<std::vector<double>> drift;
  if (const auto* m = e.method.as<method::ExternalDrift>()) {
    // One column per drift name, in the order the method lists them. Each is checked over all
    // input rows and then reduced to the kept ones, so entry i of a column belongs to samples[i].
    for (const std::string& name : m->drift) {
      std::vector<double> col = finite(named(coords, name, "drift"), "drift");
      same_length(n, col.size(), "drift");
      drift.push_back(pick(col, out.kept));
    }
  }
  std::vector<Sample> samples;
  samples.reserve(out.kept.size());
  for (std::size_t i : out.kept) {
    Sample s;
    s.x = out.points[i][0];
    s.y = out.points[i][1];
    s.z = out.points[i][2];
    s.value = out.values[i];
    s.error_variance = ev ? (*ev)[i] : 0.0;
    if (hole_ids) s.hole = hole_ids->codes[i];
    if (codes) s.domain = codes->codes[i];
    samples.push_back(s);
  }
  std::optional<std::vector<json::Value>> fitted_labels;
  // A sample's domain is an index into this list, so the labels must keep the order of
  // codes->labels. They are stored as JSON values, the form that write_json puts in the record.
  if (codes) {
    fitted_labels.emplace();
    for (const Label& l : codes->labels) fitted_labels->push_back(search::label_json(l));
  }
  // From here on only moves remain, after every read and check has passed. Drift, samples and
  // labels must be replaced together, because the drift columns are numbered by sample and the
  // samples' codes point into the labels.
  e.drift_data = std::move(drift);
  e.samples = std::move(samples);
  e.domains = std::move(fitted_labels);
  return out;
}

// ---- declustering weights -------------------------------------------------------------------------------

struct PointKey {
  // The coordinates as bit patterns, so that equality and hash agree exactly. There is no
  // tolerance: points that differ in the last bit are different locations.
  std::array<std::uint64_t, 3> bits;
  bool operator==(const PointKey&) const = default;
};
struct PointHash {
  std::size_t operator()(const PointKey& k) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t b : k.bits) {
      // The running value is mixed into each step, so the order of the coordinates matters to the
      // hash. Different points may still collide; operator== then tells them apart.
      h ^= b + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    }
    return static_cast<std::size_t>(h);
  }
};
PointKey key_of(const core::Point3& p) {
  // + 0.0 makes -0 and 0 one key.
  return {std::bit_cast<std::uint64_t>(p[0] + 0.0), std::bit_cast<std::uint64_t>(p[1] + 0.0),
          std::bit_cast<std::uint64_t>(p[2] + 0.0)};
}

// Finds the estimation weights of every target, lets the engine combine them into one weight per
// kept sample, and spreads those over the input rows. It works on the data passed in and never on
// the samples self was fitted with.
nb::object declustering(PyEstimator& self, const Bound& b) {
  SharedGuard guard(self.busy);
  const Method& method = self.rec.method;
  if (method.external_drift())
    invalid("weight declustering is not yet supported for external-drift kriging");
  if (!method.traits().declusters)
    invalid("weight declustering needs an estimator linear in the data");
  // store replaces the fitted state of the record it is given, so it gets a copy and the
  // estimator's own fit survives. Method, search and variogram come along with the copy.
  Estimator copy = self.rec;
  copy.domains.reset();
  check_runnable(copy);
  check_coords_length(copy, b[0]);
  const Stored data = store(copy, b[0], b[1], nb::handle(), nb::handle(), nb::handle(), nb::handle());
  const std::vector<core::Point3> points = search::targets(b[2]);
  const std::vector<est::Search> passes = search::resolve_all(copy.search, copy.domains);
  // This span, and vario below, point into copy, which therefore must not be fitted again or moved
  // before the run is over.
  const std::span<const Sample> samples(*copy.samples);
  const variogram::Variogram* vario = vario_of(copy);
  const std::optional<variogram::Anisotropy> fallback = fallback_of(copy);
  const std::vector<Point> targets(points.begin(), points.end());

  EstimResult<est::Declustered> result = run_interruptible([&]() -> EstimResult<est::Declustered> {
    auto run = est::by_pass(
        targets.size(), passes,
        [&](const est::Search& search, std::span<const std::size_t> remaining) {
          // Gives one weight per sample used for a target. It repeats the estimators that are
          // linear in the data but returns their weights in place of the estimate.
          auto weights = [&](const Point& t,
                             std::span<const Sample> near) -> EstimResult<std::vector<double>> {
            const Method::Count c = method.calibrated(search, t, near, vario);
            // The calibration may settle on fewer samples than the search found. The weight vector
            // then has c.k entries that belong to the first c.k samples of near.
            const auto used = near.first(c.k);
            // near has already passed the real search, so this second neighbourhood is opened
            // fully: at least one sample, no upper count, infinite radius. Any limit here could
            // drop samples and break the match between weights and used. Only the anisotropy still
            // matters, for the distances.
            est::Search hood;
            hood.min_samples = 1;
            hood.max_samples = std::numeric_limits<std::uint64_t>::max();
            hood.radius = std::numeric_limits<double>::infinity();
            if (vario) hood.anisotropy = vario->anisotropy();
            if (const auto* d = method.as<method::InverseDistance>())
              return est::inverse_distance_weights(t, used, hood, d->power);
            // The nearest sample carries all the weight. With four samples and index 2 the weights
            // are 0, 0, 1, 0.
            if (method.is<method::Nearest>()) {
              auto k = est::nearest_index(t, used, hood);
              if (!k) return std::unexpected(std::move(k).error());
              std::vector<double> w(used.size(), 0.0);
              w[*k] = 1.0;
              return w;
            }
            if (method.is<method::MovingAverage>()) {
              // Without this test the equal weights would be computed as 1 / 0. With four samples
              // each gets 0.25.
              if (used.empty())
                return std::unexpected(est::EstimError::search_failed("found 0 neighbors within dmax, need 1"));
              return std::vector<double>(used.size(), 1.0 / static_cast<double>(used.size()));
            }
            // The remaining methods compute weights as part of their normal run; the rest of that
            // result is not needed here.
            auto r = method.run(t, used, vario);
            if (!r) return std::unexpected(std::move(r).error());
            return std::move(r->weights);
          };
          return est::weights_at(samples, search, fallback, targets, remaining, weights);
        });
    if (!run) return std::unexpected(std::move(run).error());
    // A target that no pass could estimate keeps an empty entry, so the positions still match the
    // targets.
    std::vector<std::optional<est::TargetWeights>> per_target(run->size());
    for (std::size_t i = 0; i < run->size(); ++i)
      if ((*run)[i]) per_target[i] = std::move((*run)[i]->result);
    std::vector<double> values;
    values.reserve(samples.size());
    for (const Sample& s : samples) values.push_back(s.value);
    return est::weight_declustering(per_target, values);
  });
  // A failure inside the run travels out as a value and is turned into an exception only here,
  // once the run has ended.
  if (!result) invalid(result.error().message());

  // Every input row shares the weight of the kept sample at its location.
  const std::size_t n = data.points.size();
  const std::size_t m = data.kept.size();
  // Maps each location to its position k among the kept samples, which is the index into
  // result->weights and not the input row number.
  std::unordered_map<PointKey, std::size_t, PointHash> at;
  at.reserve(m);
  for (std::size_t k = 0; k < m; ++k) at.try_emplace(key_of(data.points[data.kept[k]]), k);
  std::vector<std::size_t> owner(n);
  std::vector<double> count(m, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // at throws if a location has no kept sample. Both sides build the key with key_of, so a row
    // finds its sample even where one is written with -0 and the other with 0.
    owner[i] = at.at(key_of(data.points[i]));
    count[owner[i]] += 1.0;
  }
  std::vector<double> weights(n);
  double sum = 0.0;
  // Brings weights that sum to the m kept samples up to a sum of n rows. Take three rows, the
  // first two at one location, and sample weights 1.2 and 0.8: scale is 1.5, the rows get 1.2 / 2
  // * 1.5 = 0.9 twice and 0.8 * 1.5 = 1.2, together 3.
  const double scale = static_cast<double>(n) / static_cast<double>(m);
  for (std::size_t i = 0; i < n; ++i) {
    weights[i] = result->weights[owner[i]] / count[owner[i]] * scale;
    // Uses the value of each input row, including rows that were not kept, so repeated
    // measurements at one location all enter the mean.
    sum += weights[i] * data.values[i];
  }
  const double mean = sum / static_cast<double>(n);
  return make_declustering(std::move(weights), mean, kNaN, {}, {});
}

// ---- persistence --------------------------------------------------------------------------------

State state_of(const Estimator& e, std::string_view type) {
  std::optional<Columns> cols;
  if (e.samples) {
    cols = sample_columns(*e.samples);
    for (std::size_t i = 0; i < e.drift_data.size(); ++i) {
      // The drift columns are named by position, drift_0, drift_1 and so on, and not by the user's
      // column names. from_state looks them up under the same names, in the order of the method's
      // drift list.
      Column c{"drift_" + std::to_string(i), {}};
      c.second.assign(e.drift_data[i].begin(), e.drift_data[i].end());
      cols->push_back(std::move(c));
    }
  }
  return fitted_state(type, json::to_text(e), std::move(cols));
}

// Checks a loaded record as the constructor checks its arguments.
void check_loaded(const Estimator& e) {
  if (e.search.empty()) invalid("search needs at least one Search");
  for (const PySearch& p : e.search) search::checked(p);
  // Each saved unit is checked by itself before the two are compared, so a bad unit is reported as
  // such and not as a mismatch between samples and search.
  check_saved_length(e.variogram_length, e.search);
  check_saved_length(e.units.length);
  check_samples_length(search_length_unit(e.variogram_length, e.search), e.units.length);
  check_runnable(e);
  e.method.calibrates(e.search);
  for (const std::vector<double>& col : e.drift_data)
    for (double x : col)
      if (!std::isfinite(x)) invalid("drift_data must be finite");
}

PyEstimator from_state(std::string_view type, std::string_view meta, std::optional<Columns> columns) {
  Opened o = open_state(type, meta, std::move(columns));
  Estimator e = unwrap(json::read<Estimator>(o.members));
  // The parameters are parsed and checked before the samples are restored, so a bad record fails
  // without the cost of reading its columns.
  check_loaded(e);
  if (std::optional<Columns> cols = std::move(o).restored()) {
    const Found found(std::move(*cols));
    e.samples = samples_from(found);
    // For a fitted state the columns are the source of the drift and whatever the JSON record held
    // is dropped. The order of m->drift decides which column becomes which entry.
    e.drift_data.clear();
    if (const auto* m = e.method.as<method::ExternalDrift>())
      for (std::size_t i = 0; i < m->drift.size(); ++i)
        e.drift_data.push_back(found.values("drift_" + std::to_string(i)));
  } else {
    e.samples.reset();
    if (!e.method.external_drift()) e.drift_data.clear();
  }
  return PyEstimator{std::move(e), {}};
}

constexpr const char* kEstimatorDoc =
    "_Estimator(method, search, variogram=None, **options)\n"
    "\n"
    "The point and block estimator the estimator classes are built on.\n"
    "\n"
    "Use those classes, in gralven.estimation: OrdinaryKriging, SimpleKriging,\n"
    "IndicatorKriging, UniversalKriging, ExternalDriftKriging, FactorialKriging,\n"
    "BlockKriging, BayesianKriging, InverseDistance, NearestNeighbor,\n"
    "MovingAverage, MovingMedian and LocalLeastSquares, one per method below;\n"
    "they hold an _Estimator and give its results.\n"
    "\n"
    "method: \"ordinary\", \"simple\" (mean), \"indicator\" (threshold), \"universal\"\n"
    "    (degree), \"external_drift\" (drift, degree), \"factorial\" (nugget, structures),\n"
    "    \"block\" (size, discretization), \"bayesian\" (degree, prior_mean,\n"
    "    prior_variance), \"inverse_distance\" (power), \"nearest\", \"moving_average\",\n"
    "    \"moving_median\" or \"local_least_squares\" (degree).\n"
    "search: a Search, or a sequence of them tried in turn for each target.\n"
    "variogram: a Variogram; required by the kriging methods.";

const Signature& copy_refusal_sig() {
  static const Signature sig = Signature("_Estimator._copy_refusal")
                                   .without_self()
                                   .positional("cls")
                                   .positional("pickling")
                                   .returns("str");
  return sig;
}

}  // namespace

void bind_estimators(nb::module_& m) {
  auto cls = add_class<PyEstimator>(m, "_Estimator", kEstimatorDoc);
  // The estimator classes of the Python package refuse copies as the
  // module's classes do, with the same texts.
  cls.def_static(
      "_copy_refusal",
      [](nb::args a, nb::kwargs k) {
        Bound b = copy_refusal_sig().bind(a, k);
        if (!PyType_Check(b[0].ptr())) not_instance(b[0], "type", "cls");
        return copy_refusal(b[0], to_bool(b[1], "pickling"));
      },
      nb::sig(copy_refusal_sig().text().c_str()),
      "The text with which copy.copy and copy.deepcopy (`pickling` false) or\n"
      "pickle (true) refuse an object of `cls`.");
  cls.def(
      "__init__",
      [](PyEstimator* self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().init.bind(args, kwargs);
        const std::string name = to_str(b[0], "method");
        std::optional<variogram::Variogram> vario;
        std::optional<std::string> vario_length;
        if (!absent(b[2])) {
          PyVariogram v = variogram_arg(b[2], "variogram");
          vario = std::move(v.model);
          vario_length = std::move(v.units.length_unit);
        }
        // The passes are read before the method is built, because both the unit comparison and the
        // calibration check need them.
        std::vector<PySearch> passes = search::searches(b[1]);
        // Refuses a variogram and passes whose lengths are in two units.
        search_length_unit(vario_length, passes);
        nb::dict options;
        for (const auto& [k, v] : b.extra()) options[k] = v;
        Method method = method_from(name, options);
        if (method.kriging() && !vario) invalid("kriging needs a variogram");
        method.calibrates(passes);
        Estimator e;
        e.method = std::move(method);
        e.variogram = std::move(vario);
        e.search = std::move(passes);
        e.variogram_length = std::move(vario_length);
        check_runnable(e);
        // The object is constructed last, when nothing can refuse the arguments any more. An
        // exception before this line leaves the storage of self untouched.
        new (self) PyEstimator{std::move(e), {}};
      },
      nb::sig(sig_text(sigs().init)));

  cls.def(
      "_set_units",
      [](PyEstimator& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().set_units.bind(args, kwargs);
        auto text = [&](std::size_t i, const char* name) -> std::optional<std::string> {
          if (b[i].is_none()) return std::nullopt;
          return to_str(b[i], name);
        };
        // All three texts are converted before the guard is taken and the record changed, so a
        // wrong type in the last one does not leave the first two replaced. None clears a unit.
        EstimatorUnits u{text(0, "unit"), text(1, "coords"), text(2, "length")};
        BusyGuard guard(self.busy);
        self.rec.units = std::move(u);
      },
      nb::sig(sig_text(sigs().set_units)));
  cls.def_prop_ro("_units", [](const PyEstimator& self) {
    auto o = [](const std::optional<std::string>& s) -> nb::object {
      return s ? nb::object(nb::str(s->data(), s->size())) : nb::none();
    };
    return nb::make_tuple(o(self.rec.units.unit), o(self.rec.units.coords),
                          o(self.rec.units.length));
  });
  cls.def_prop_ro("_method_options", [](const PyEstimator& self) {
    auto [name, options] = method_options(self.rec.method);
    return nb::make_tuple(nb::str(name.data(), name.size()), std::move(options));
  });
  cls.def_prop_ro(
      "variogram",
      [](const PyEstimator& self) -> nb::object {
        if (!self.rec.variogram) return nb::none();
        return wrap_variogram(*self.rec.variogram, {});
      },
      nb::sig("def variogram(self, /) -> Variogram | None"));
  cls.def(
      "with_search",
      [](const PyEstimator& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().with_search.bind(args, kwargs);
        std::vector<PySearch> passes = search::searches(b[0]);
        const std::optional<std::string> lengths =
            search_length_unit(self.rec.variogram_length, passes);
        self.rec.method.calibrates(passes);
        // Only a fitted estimator has sample units and domain labels to compare with the new
        // passes. An unfitted one gets these checks later, in fit.
        if (self.rec.samples) {
          check_samples_length(lengths, self.rec.units.length);
          search::resolve_all(passes, self.rec.domains);
        }
        // The new estimator holds its own copy of the samples, so refitting either object does not
        // affect the other.
        Estimator e = self.rec;
        e.search = std::move(passes);
        return nb::cast(PyEstimator{std::move(e), {}});
      },
      nb::sig(sig_text(sigs().with_search)),
      "A new estimator with these search passes and everything else unchanged.");

  cls.def(
      "fit",
      [](nb::handle self_obj, nb::args args, nb::kwargs kwargs) {
        PyEstimator& self = nb::cast<PyEstimator&>(self_obj);
        Bound b = sigs().fit.bind(args, kwargs);
        BusyGuard guard(self.busy);
        check_coords_length(self.rec, b[0]);
        // Fitted into a copy and committed whole, so a failure changes nothing.
        Estimator next = self.rec;
        store(next, b[0], b[1], b.get(2, nb::none()), b.get(3, nb::none()), b.get(4, nb::none()),
              b.get(5, nb::none()));
        // Only these three members are taken over, so method, variogram, search and units stay as
        // they were. The units of new samples are set separately, through _set_units.
        self.rec.samples = std::move(next.samples);
        self.rec.domains = std::move(next.domains);
        self.rec.drift_data = std::move(next.drift_data);
        return nb::borrow(self_obj);
      },
      nb::sig(sig_text(sigs().fit)),
      "Stores the conditioning samples; returns the estimator itself.\n"
      "\n"
      "coords: (n, 2) or (n, 3) array, PointSet or BlockModel.\n"
      "values: one finite value per sample, or a column of coords.\n"
      "holes: drill-hole id per sample (or a column), for per-hole quotas.\n"
      "error_variance: measurement-error variance per sample (kriging only).\n"
      "domains / domain_column: domain labels of the samples.");
  cls.def_prop_ro(
      "values",
      [](const PyEstimator& self) {
        if (!self.rec.samples) invalid(kNotFitted);
        // One value per stored sample, in sample order. The result is shorter than the values
        // given to fit if some rows were not kept.
        std::vector<double> v;
        v.reserve(self.rec.samples->size());
        for (const Sample& s : *self.rec.samples) v.push_back(s.value);
        return array1(std::move(v));
      },
      nb::sig("def values(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "_sample_domains",
      [](const PyEstimator& self) -> nb::object {
        if (!self.rec.domains) return nb::none();
        if (!self.rec.samples) invalid(kNotFitted);
        const auto& labels = *self.rec.domains;
        // Holds one Python label per domain code, made at its first use. Samples of one domain
        // then share the same object instead of converting the label again for each.
        std::vector<nb::object> py(labels.size());
        nb::list out;
        for (const Sample& s : *self.rec.samples) {
          // The codes are compared with the labels before they are used as an index, because a
          // loaded record brings the samples from columns and the labels from JSON, and the two
          // need not agree.
          if (!s.domain || *s.domain >= labels.size())
            invalid("the saved domain codes do not match the domain labels");
          nb::object& o = py[*s.domain];
          if (!o.is_valid()) o = search::py_label(labels[*s.domain]);
          out.append(o);
        }
        return out;
      },
      nb::sig("def _sample_domains(self, /) -> list | None"));

  cls.def(
      "predict",
      [](PyEstimator& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().predict.bind(args, kwargs);
        return estimator::predict(self, b);
      },
      nb::sig(sig_text(sigs().predict)),
      "Estimates at the targets (array, PointSet or BlockModel).\n"
      "\n"
      "Returns the estimates (NaN where no pass estimated a target); with\n"
      "return_variance, (estimates, variances); with diagnostics, a Table of\n"
      "per-target diagnostics. With anisotropy (a LocalAnisotropy), every target\n"
      "is searched and estimated under the entry nearest to it: its angles and\n"
      "ratios replace the variogram's anisotropy, its scale multiplies every\n"
      "range and the search radius.");
  cls.def(
      "cross_validate",
      [](PyEstimator& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().cross_validate.bind(args, kwargs);
        return estimator::cross_validate(self, b);
      },
      nb::sig(sig_text(sigs().cross_validate)),
      "Re-estimates every sample from the others (leave-one-out, or k folds that keep\n"
      "drill holes together); returns (estimates, variances).");
  cls.def(
      "_declustering",
      [](PyEstimator& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().declustering.bind(args, kwargs);
        return declustering(self, b);
      },
      nb::sig(sig_text(sigs().declustering)));
  cls.def(
      "_point_support",
      [](const PyEstimator& self, nb::args args, nb::kwargs kwargs) {
        // The bound arguments are not used; the call is there to refuse any that were passed.
        sigs().point_support.bind(args, kwargs);
        Estimator e = self.rec;
        // Block kriging becomes ordinary kriging on the same samples, search and variogram. Any
        // other method passes through, so the result is then a plain copy.
        if (e.method.is<method::Block>()) e.method.v = method::Kriging{est::Kind::ordinary()};
        return nb::cast(PyEstimator{std::move(e), {}});
      },
      nb::sig(sig_text(sigs().point_support)));

  const Sigs& sg = sigs();
  def_typed_persistence<false, TypeName::Named>(
      cls, "_Estimator", SavedMethod{sg.state, kept_text(sg.state)},
      SavedMethod{sg.from_state, kept_text(sg.from_state, true)},
      SavedMethod{sg.to_parquet, kept_text(sg.to_parquet)},
      SavedMethod{sg.from_parquet, kept_text(sg.from_parquet, true)},
      "Writes the estimator, its samples as columns and its parameters as JSON\n"
      "metadata, saved under the class name `name`.",
      [](const PyEstimator& self, std::string_view type) { return state_of(self.rec, type); },
      from_state,
      "Reads a file written by `to_parquet` under the same `name`.\n"
      "\n"
      "Raises InvalidInput on another class's file or a newer format.");

  // DualKriging has its own class and state, and is registered here after _Estimator.
  bind_dual_kriging(m);
}

}  // namespace gralven::py
