// CategoricalIndicatorKriging: argument checks into the engine's categorical
// indicator model and search passes, category codes from labels or integers,
// the fitted samples, prediction and cross-validation with the interpreter
// lock released, and persistence. CategoricalIndicatorSummary: the engine
// summary handed to Python with targets as rows, saved as one column per
// category.
#include "py/bind/nb.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/estimator.h"
#include "py/simulation/categorical_common.h"
#include "py/bind/routines.h"
#include "py/simulation/colocated.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "gralven/core/categories.h"
#include "gralven/core/envelope.h"
#include "gralven/estimation/categorical.h"
#include "gralven/estimation/saved.h"
#include "gralven/util/text.h"
#include "py/estimation/indicator.h"
#include "py/io/files.h"
#include "py/core/labels.h"
#include "py/estimation/lva.h"
#include "py/bind/method_binding.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;
namespace est = estimation;
using core::Categories;
using est::Point;
using est::Sample;

namespace categorical {

// The scheme's names whatever k is; without a scheme the codes as texts.
std::vector<std::string> names(const std::optional<Categories>& scheme, std::uint64_t k) {
  // The scheme decides the length here and k is not consulted, so a caller that pairs names with
  // rows relies on k having been checked against the scheme earlier. Without one, k = 3 gives "0",
  // "1", "2".
  if (scheme) return scheme->names();
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(k));
  for (std::uint64_t j = 0; j < k; ++j) out.push_back(std::to_string(j));
  return out;
}

}  // namespace categorical

namespace {

// The same text goes to the state writer and the state reader, and into the refusals, so changing
// it also changes what saved state is opened under.
constexpr std::string_view kClass = "CategoricalIndicatorKriging";
constexpr std::string_view kSummaryClass = "CategoricalIndicatorSummary";

// ---- records ------------------------------------------------------------------------------

using Fitted = WeightedSamples;

// The constructor fills model, search, scheme and length_unit; a fit replaces the samples,
// domains, frame and model.categories together. Domain codes in the samples index into domains, so
// these two must never be updated separately.
struct Cik {
  // Its category count is provisional when a single variogram was given without a scheme: it
  // starts at 1 and each fit sets it from the codes.
  est::CategoricalIndicator model;
  // Kept as given rather than resolved, because resolving needs the domain labels and those are
  // known only after a fit. Each run resolves them again against the current labels.
  std::vector<PySearch> search;
  std::optional<Categories> scheme;
  // The distinct domain labels of the last fit, in code order.
  std::optional<std::vector<json::Value>> domains;
  // Empty until a fit or a load with columns; prediction and cross-validation go through
  // fitted_or_refuse before using it.
  std::optional<Fitted> fitted;
  // The length unit of the variogram and search lengths, which the samples'
  // must match.
  std::optional<std::string> length_unit;
  // The length unit and CRS of the fitted samples, which targets must share.
  SampleFrame frame;
};

using PyCik = Held<Cik>;

// Holds its own copy of the scheme, so the names of a finished summary do not depend on what later
// happens to the kriging object.
struct PyCatSummary {
  est::CategoricalIndicatorSummary summary;
  std::optional<Categories> scheme;
};

// The size is passed along with the pointer, so a name is taken whole even if it contains a null
// character.
nb::list str_list(const std::vector<std::string>& texts) {
  nb::list out;
  for (const std::string& t : texts) out.append(nb::str(t.data(), t.size()));
  return out;
}

// Python receives a copy that it owns. Nothing done to that object can reach the scheme the
// samples were encoded with.
nb::object scheme_object(const std::optional<Categories>& scheme) {
  if (!scheme) return nb::none();
  return nb::cast(Categories(*scheme), nb::rv_policy::move);
}

// ---- signatures -------------------------------------------------------------------------

struct Sigs {
  // Declaration order sets the indices the bodies use: variograms is b[0], search b[1], simple
  // b[2] and scheme b[3]. Inserting a parameter in the middle means renumbering them in the init
  // lambda.
  Signature init = Signature("CategoricalIndicatorKriging.__init__")
                       .positional("variograms")
                       .positional("search")
                       .keyword_only("simple", "False")
                       .keyword_only("scheme", "None");
  // read_fit picks these up by position, from coords at 0 to domain_column at 5.
  Signature fit = Signature("CategoricalIndicatorKriging.fit")
                      .positional("coords")
                      .positional("categories")
                      .keyword_only("weights", "None")
                      .keyword_only("holes", "None")
                      .keyword_only("domains", "None")
                      .keyword_only("domain_column", "None")
                      .returns("CategoricalIndicatorKriging");
  // predict reads these by position, from targets at 0 to diagnostics at 4.
  Signature predict = Signature("CategoricalIndicatorKriging.predict")
                          .positional("targets")
                          .keyword_only("domains", "None")
                          .keyword_only("domain_column", "None")
                          .keyword_only("anisotropy", "None")
                          .keyword_only("diagnostics", "False")
                          .returns("CategoricalIndicatorSummary");
  Signature cross_validate =
      Signature("CategoricalIndicatorKriging.cross_validate")
          .keyword_only("folds", "None")
          .returns("CategoricalCrossValidation");
  PersistenceSigs saved{"CategoricalIndicatorKriging"};
  PersistenceSigs summary_saved{"CategoricalIndicatorSummary"};
};

// Built on the first call and shared from then on, so the signatures live as long as the process
// and the references handed to the bindings stay valid.
const Sigs& sigs() {
  static const Sigs s;
  return s;
}

// ---- argument conversion ------------------------------------------------------------------

// Codes without a scheme: the simulators' reading of codes, which refuses
// fractional codes and texts.
std::vector<std::uint64_t> integer_codes(nb::handle coords, nb::handle categories) {
  // The qualified name is needed: the parameter called categories hides the function of the same
  // name inside this body.
  return gralven::py::categories(coords, categories);
}

// Codes with a scheme: the labels as texts, encoded by it.
std::vector<std::uint64_t> scheme_codes(const Categories& scheme, nb::handle coords,
                                        nb::handle categories) {
  // The argument may be an array or the name of a column of coords; after this line both cases are
  // the same kind of object.
  nb::object values = column(coords, categories, "categories");
  const std::vector<std::optional<std::string>> labels = py::texts(values, "categories");
  const std::vector<core::Code> codes = unwrap(scheme.encode(labels));
  std::vector<std::uint64_t> out;
  out.reserve(codes.size());
  // A missing code is refused instead of skipped. Skipping would shorten the list and shift every
  // later category onto the wrong sample.
  for (const core::Code& c : codes) {
    if (!c) invalid("categories must not be null");
    out.push_back(*c);
  }
  return out;
}

// ---- fitting --------------------------------------------------------------------------------

struct FitResult {
  // What one fit replaces in the record, gathered so that the commit consists of plain
  // assignments. The zero is a placeholder that read_fit overwrites before returning.
  std::uint64_t categories = 0;
  Fitted fitted;
  std::optional<std::vector<json::Value>> domains;
  SampleFrame frame;
};

// Reads and checks everything into locals; the caller commits the result.
FitResult read_fit(const Cik& c, const Bound& b) {
  nb::handle coords = b[0];
  // Done before the coordinates are read, so samples in a unit that clashes with the variogram and
  // search lengths are refused at once.
  check_coords_length(c.length_unit, coords);
  const std::vector<core::Point3> points = coords_arg(coords);
  const std::size_t n = points.size();
  const std::vector<std::uint64_t> codes =
      c.scheme ? scheme_codes(*c.scheme, coords, b[1]) : integer_codes(coords, b[1]);
  same_length(n, codes.size(), "categories");

  FitResult out;
  out.frame = frame_of(coords);
  // Stands as it is when a scheme or several variograms fix the number of categories; the branch
  // below handles the one case where the data decide.
  out.categories = c.model.categories;
  // With one shared variogram and no scheme, nothing given at construction tells how many
  // categories there are. The test looks at the number of variograms and not at model.categories,
  // so a second fit derives k afresh instead of inheriting it from the first.
  if (!c.scheme && c.model.variograms.size() == 1) {
    std::uint64_t top = 0;
    for (std::uint64_t code : codes) top = std::max(top, code);
    // Codes {0, 2, 1} give top = 2 and k = 3. A code that is skipped still counts: {0, 3} gives k
    // = 4, with categories 1 and 2 having no samples.
    out.categories = codes.empty() ? 1 : top + 1;
  }

  // Read at full length, before duplicates are known; pick narrows them to the kept samples
  // further down.
  std::optional<std::vector<double>> weights;
  if (!absent(b.get(2, nb::none()))) {
    weights = finite(column(coords, b[2], "weights"), "weights");
    same_length(n, weights->size(), "weights");
  }
  std::optional<Holes> hole_ids;
  if (!absent(b.get(3, nb::none()))) hole_ids = holes(column(coords, b[3], "holes"), n);
  nb::handle domains_arg = b.get(4, nb::none());
  nb::handle column_arg = b.get(5, nb::none());
  std::optional<DomainCodes> domain_codes_read;
  // Either argument is enough to switch domains on, and both are passed on so that domain_codes
  // settles how they combine.
  if (!absent(domains_arg) || !absent(column_arg))
    domain_codes_read = domain_codes(coords, domains_arg, column_arg, n);
  // Stays empty when no domains were given, which is a different state from an empty list of
  // labels.
  std::optional<std::vector<Label>> labels;
  if (domain_codes_read) labels = domain_codes_read->labels;
  // Run for its errors alone, the result being discarded: a search that does not fit these labels
  // is refused at fit instead of at the first prediction.
  search::resolve_all(c.search, labels);

  // Indices of the samples that survive when several share a location. Points, values, holes,
  // domains and weights must all be narrowed by this one list, or they stop describing the same
  // sample.
  const std::vector<std::size_t> kept = distinct_kept(points, hole_ids, domain_codes_read);

  Fitted& f = out.fitted;
  // The engine's samples carry their value as a double, so the category code travels there; whole
  // numbers up to 2^53 are exact in it.
  const std::vector<double> values(codes.begin(), codes.end());
  f.samples = kept_samples(points, kept, values, hole_ids, domain_codes_read);
  // Weights are stored beside the samples and not inside them, so they need the same selection to
  // keep weight i with sample i.
  if (weights) f.weights = pick(*weights, kept);

  // A trial on a copy, since the record still has the old category count. The proportions are
  // computed only to surface an error before anything is committed, and the numbers are thrown
  // away.
  est::CategoricalIndicator model = c.model;
  model.categories = out.categories;
  unwrap(model.proportions(f.samples, weights_view(f)));

  // The position of a label in this list is its domain code, so the order must be kept. Labels are
  // turned into JSON values because that is the form they are saved in and the form predict
  // matches target labels against.
  if (domain_codes_read) {
    out.domains.emplace();
    for (const Label& l : domain_codes_read->labels) out.domains->push_back(search::label_json(l));
  }
  return out;
}

// ---- prediction -----------------------------------------------------------------------------

nb::object wrap_summary(est::CategoricalIndicatorSummary summary,
                        std::optional<Categories> scheme) {
  // The summary is moved into the Python object, which then owns the arrays; no copy of the
  // probabilities is made.
  return nb::cast(PyCatSummary{std::move(summary), std::move(scheme)}, nb::rv_policy::move);
}

// Converts the arguments, matches the targets' units and domain labels to those of the fit, then
// runs the engine on plain C++ data. All reading of Python objects has to be finished before
// run_engine, because the interpreter lock is released during the run.
nb::object predict(PyCik& self, const Bound& b) {
  nb::handle domains = b.get(1, nb::none());
  std::optional<std::string> domain_column;
  if (!absent(b.get(2, nb::none()))) domain_column = to_str(b[2], "domain_column");
  const est::LocalAnisotropy* field = anisotropy_arg(b.get(3, nb::none()));
  // The engine result is trimmed later according to this flag; it is not passed to the run.
  const bool diagnostics = b.given(4) ? to_bool(b[4], "diagnostics") : false;

  // Must live until the function returns: c and fitted are references into the object, and they
  // are used while other Python threads can run.
  SharedGuard guard(self.busy);
  const Cik& c = self.rec;
  const Fitted& fitted = fitted_or_refuse(c.fitted, kClass);
  nb::handle target_obj = b[0];
  // Compares the targets with the frame of the fitted samples and with the length unit of the
  // model, before any coordinate is read.
  check_targets(target_obj, c.frame, {c.length_unit, std::nullopt});
  const nb::object labels = target_domains(target_obj, domains, domain_column);
  const std::vector<core::Point3> points = search::targets(target_obj);
  // A row off the map is never estimated, so its label is not read.
  const auto codes =
      target_codes(c.domains, labels, points.size(), "predict", search::left_out(target_obj));
  // Uses the labels stored by the fit, not those of the targets, because the domain codes in the
  // samples were numbered by that list.
  const std::vector<est::Search> passes = search::resolve_all(c.search, c.domains);
  const std::vector<Point> run_points(points.begin(), points.end());
  // A view into codes, which therefore has to outlive the run. It stays empty when there are no
  // domain codes, so the engine can tell that case from targets whose own code is missing.
  std::optional<std::span<const std::optional<std::uint32_t>>> code_view;
  if (codes) code_view = std::span<const std::optional<std::uint32_t>>(*codes);

  est::CategoricalIndicatorSummary run = run_engine([&] {
    return c.model.predict(fitted.samples, weights_view(fitted), run_points, code_view, passes,
                           field);
  });
  // Dropped here so that the summary's diagnostics property gives None unless they were asked for.
  if (!diagnostics) run.diagnostics.reset();
  return wrap_summary(std::move(run), c.scheme);
}

// Takes no targets or domains: the fitted samples serve as both data and targets and already carry
// their domain codes. The guard again has to span the run, which uses references into the object.
nb::object cross_validate(PyCik& self, const Bound& b) {
  const std::optional<std::uint64_t> folds = folds_arg(b.get(0, nb::none()));
  SharedGuard guard(self.busy);
  const Cik& c = self.rec;
  const Fitted& fitted = fitted_or_refuse(c.fitted, kClass);
  const std::vector<est::Search> passes = search::resolve_all(c.search, c.domains);
  est::CategoricalIndicatorSummary run = run_engine([&] {
    return c.model.cross_validate(fitted.samples, weights_view(fitted), passes, folds);
  });
  const std::size_t n = fitted.samples.size();
  // The engine keeps one row per category; this turns them into one row per sample. With 3
  // categories and 100 samples the result is 100 by 3, its columns in the order of names.
  nb::object probabilities = indicator::by_target(run.probabilities, n);
  nb::list names = str_list(categorical::names(c.scheme, c.model.categories));
  return estimation_result("CategoricalCrossValidation", sample_values(fitted.samples),
                           probabilities, names);
}

// ---- persistence of the kriging object --------------------------------------------------------

std::string fields_of(const Cik& c) {
  // The keys written here must match those from_state reads. The optional ones are left out when
  // empty, and their absence is what restores them as empty.
  json::Writer w;
  w.begin_object().key("model");
  json::write(w, c.model);
  w.key("search").begin_array();
  // Writes the search as the user gave it, not as resolved for the current domains; loading
  // resolves it again.
  for (const PySearch& p : c.search) search::write_fields(w, p);
  w.end_array();
  if (c.scheme) w.field("scheme", *c.scheme);
  if (c.domains) w.field("domains", *c.domains);
  if (c.length_unit) w.field("length_unit", *c.length_unit);
  write_frame(w, c.frame);
  w.end_object();
  return w.take();
}

// The columns are present only for a fitted object, so an unfitted one can be saved as well and
// comes back unfitted.
State state_of(const Cik& c) {
  std::optional<Columns> cols;
  if (c.fitted) cols = weighted_columns(*c.fitted);
  return fitted_state(kClass, fields_of(c), std::move(cols));
}

// Saved state is outside input: what the constructor and fit would refuse is
// refused here too.
void check_loaded(const Cik& c) {
  unwrap(c.model.validate());
  check_saved_length(c.length_unit, c.search);
  check_saved_frame(c.frame, c.length_unit);
  // The scheme's size is handed over, or nothing without a scheme, so that the model's category
  // count can be held against it.
  unwrap_saved(est::check_categories(
      c.model, c.scheme ? std::optional<std::size_t>(c.scheme->size()) : std::nullopt));
  std::vector<est::Search> passes;
  for (const PySearch& p : c.search) passes.push_back(p.engine);
  // Tested before the checks on the passes, since a loop over an empty list would find nothing to
  // refuse.
  if (passes.empty()) invalid("search needs at least one Search");
  unwrap_saved(est::check_uncalibrated(passes, kClass));
  for (const est::Search& p : passes) unwrap(p.check());
  if (c.domains) {
    // Domain codes are positions in this list, so a repeated label would stand for two codes. For
    // A, B, A the third insertion reports that the key is already there and the state is refused.
    std::unordered_set<std::string> seen;
    for (const json::Value& l : *c.domains) {
      search::py_label(l);  // refuses what is not a label
      if (!seen.insert(search::label_key(l)).second) invalid("domains must be distinct labels");
    }
  }
}

// The counterpart of the checks in read_fit for samples that come from columns: the sample records
// first, then the search against the domain labels, then the proportions, computed only for their
// error.
void check_samples(const Cik& c, const Fitted& f) {
  unwrap_saved(est::check_saved_samples(
      f.samples, {.owner = kClass,
                  .finite_values = false,
                  .takes_domains = true,
                  .domains = c.domains ? std::optional<std::size_t>(c.domains->size())
                                       : std::nullopt}));
  search::resolve_all(c.search, c.domains);
  unwrap(c.model.proportions(f.samples, weights_view(f)));
}

// Runs in two stages. The fields are read and checked as a whole, then the columns, if there are
// any, are turned into samples and checked against them. The record is local until the end, so a
// refusal at any point yields no object.
PyCik from_state(std::string_view meta, std::optional<Columns> columns) {
  Opened o = open_state(kClass, meta, std::move(columns));
  Cik c;
  // The scheme is parsed by its own reader and not filled in place. Its error is returned instead
  // of raised, so the record reader receives it like that of any other field.
  auto read_scheme = [&c](const json::Value& v) -> json::Expected<void> {
    auto s = Categories::read(v);
    if (!s) return std::unexpected(std::move(s).error());
    c.scheme = *std::move(s);
    return {};
  };
  auto read_domains = [&c](const json::Value& v) -> json::Expected<void> {
    return json::read(v, c.domains);
  };
  using Absent = json::RecordReader::Absent;
  // Model and search are required; scheme, domains and length_unit may be missing and then keep
  // the empty value they have in c. The callbacks hold references to c, so c has to outlive the
  // read.
  json::RecordReader reader =
      json::record(o.members, std::string(kClass))
          .required("model", c.model)
          .field("search", Absent::Required,
                 [&c](const json::Value& s) { return read_passes(s, c.search); })
          .field("scheme", Absent::Defaulted, read_scheme)
          .field("domains", Absent::Defaulted, read_domains)
          .defaulted("length_unit", c.length_unit);
  // The frame's keys are added to the same reader before read runs, so they are handled in the
  // same pass as the other fields.
  unwrap(read_frame(reader, c.frame).read());
  check_loaded(c);
  // No columns means the object was saved before a fit, and fitted stays empty. Otherwise the
  // samples are stored only after check_samples accepts them.
  if (std::optional<Columns> cols = std::move(o).restored()) {
    Fitted f = weighted_samples_from(std::move(*cols));
    check_samples(c, f);
    c.fitted = std::move(f);
  }
  return PyCik{std::move(c), {}};
}

// ---- the summary ------------------------------------------------------------------------------

std::string summary_fields(const PyCatSummary& p) {
  json::Writer w;
  w.begin_object();
  // The count is taken from the rows themselves, so it agrees with the number of p_ columns that
  // summary_state writes.
  w.field("categories", static_cast<std::uint64_t>(p.summary.probabilities.size()));
  w.field("proportions", p.summary.proportions);
  if (p.scheme) w.field("scheme", *p.scheme);
  w.end_object();
  return w.take();
}

State summary_state(const PyCatSummary& p) {
  const est::CategoricalIndicatorSummary& s = p.summary;
  // For 3 categories the columns are correction, p_0, p_1 and p_2, followed by the diagnostics.
  // Names use the code and not the label, so they are unique and do not depend on the scheme's
  // texts.
  Columns cols;
  cols.emplace_back("correction", float_column(s.correction));
  for (std::size_t j = 0; j < s.probabilities.size(); ++j)
    cols.emplace_back("p_" + std::to_string(j), float_column(s.probabilities[j]));
  indicator::push_diagnostics(cols, s.diagnostics);
  return fitted_state(kSummaryClass, summary_fields(p), std::move(cols));
}

PyCatSummary summary_from_state(std::string_view meta, std::optional<Columns> columns) {
  Opened o = open_state(kSummaryClass, meta, std::move(columns));
  PyCatSummary p;
  // Read as 64 bits and clamped before it is compared with the proportions. With a 32-bit size_t a
  // plain cast would turn 2^32 + 3 into 3 and match three proportions; clamped, it cannot.
  std::uint64_t k = 0;
  std::vector<double> proportions;
  auto read_scheme = [&p](const json::Value& v) -> json::Expected<void> {
    auto s = Categories::read(v);
    if (!s) return std::unexpected(std::move(s).error());
    p.scheme = *std::move(s);
    return {};
  };
  using Absent = json::RecordReader::Absent;
  unwrap(json::record(o.members, std::string(kSummaryClass))
             .required("categories", k)
             .required("proportions", proportions)
             .field("scheme", Absent::Defaulted, read_scheme)
             .read());
  // The proportions bound k before any row is allocated.
  same_length(static_cast<std::size_t>(std::min<std::uint64_t>(
                  k, std::numeric_limits<std::size_t>::max())),
              proportions.size(), "proportions");
  // names gives the scheme's names whatever the number of rows, so without this test a summary
  // could show more or fewer names than it has probability columns.
  if (p.scheme && p.scheme->size() != k)
    invalid("categories must equal the number of scheme names");
  est::CategoricalIndicatorSummary& s = p.summary;
  // Creates k empty rows. Their number drives the loop below, which asks for p_0 up to p_(k-1); if
  // there are no columns, the rows stay empty.
  s.probabilities.assign(static_cast<std::size_t>(k), {});
  s.proportions = std::move(proportions);
  if (std::optional<Columns> cols = std::move(o).restored()) {
    // The names are copied first because the next step moves the columns away. restore_diagnostics
    // takes them as well as the lookup, the diagnostics being optional in a summary.
    std::vector<std::string> names;
    for (const Column& c : *cols) names.push_back(c.first);
    const Found found(std::move(*cols));
    s.correction = found.values("correction");
    for (std::size_t j = 0; j < s.probabilities.size(); ++j)
      s.probabilities[j] = found.values("p_" + std::to_string(j));
    s.diagnostics = indicator::restore_diagnostics(found, names);
  }
  return p;
}

// The number of targets is read from correction, which has one entry per target, whereas
// probabilities has one entry per category.
std::string summary_repr(const PyCatSummary& p) {
  std::string out =
      "CategoricalIndicatorSummary(targets=" + std::to_string(p.summary.correction.size()) +
      ", categories=[";
  const std::vector<std::string> names =
      categorical::names(p.scheme, p.summary.probabilities.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += util::quoted(names[i]);
  }
  return out + "])";
}

// ---- docstrings ---------------------------------------------------------------------------------

constexpr const char* kClassDoc =
    "Indicator kriging of categories: the probability of each category kriged\n"
    "from its indicator, clipped to [0, 1] and rescaled to sum 1 at each\n"
    "target.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "variograms : Variogram or sequence of Variogram\n"
    "    One indicator variogram per category, in code order, or a single one\n"
    "    shared by all (one kriging system per target).\n"
    "search : Search or sequence of Search\n"
    "    Neighborhood shared by all categories; a sequence is searched in\n"
    "    passes, each filling the targets the previous left unestimated. With\n"
    "    no ellipsoid, the middle category's variogram orients it.\n"
    "simple : bool\n"
    "    Simple kriging with the declustered global proportions as means;\n"
    "    ordinary kriging otherwise.\n"
    "scheme : Categories, optional\n"
    "    Names and colors of the categories: `fit` then takes labels, encoded\n"
    "    by it. Without it, `fit` takes codes ``0..k``.";

constexpr const char* kFitDoc =
    "Stores the samples. Samples sharing a location keep the first one, with\n"
    "a warning naming their holes.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "coords : array_like, PointSet or BlockModel\n"
    "categories : array_like or str\n"
    "    A category per sample: a label of `scheme`, or without it a code\n"
    "    ``0..k``; or the column of `coords` holding them. So for the\n"
    "    other per-sample arguments.\n"
    "weights : array_like or str, optional\n"
    "    Declustering weights for the global proportions: the simple\n"
    "    kriging means.\n"
    "holes : array_like or str, optional\n"
    "    Drill-hole ids or names, for `max_per_hole`.\n"
    "domains : array_like, optional\n"
    "    Domain label of each sample. A target is then estimated from the\n"
    "    samples of its own domain, plus those of other domains within\n"
    "    `Search` ``soft``; `predict` then needs domains too.\n"
    "domain_column : str, optional\n"
    "    The column of `coords` holding the domains; instead of `domains`.\n"
    "\n"
    "Samples in another length unit than the variograms' and the search's\n"
    "lengths are refused.";

// The three parts of the predict docstring are joined at registration, with the shared text on
// targets between this head and the tail below; that is why the tail starts with blank lines.
constexpr const char* kPredictHead =
    "Probability of each category at each target.\n"
    "\n";
constexpr const char* kPredictDoc =
    "\n\n"
    "Parameters\n"
    "----------\n"
    "targets : array_like, PointSet or BlockModel\n"
    "domains : array_like, optional\n"
    "    Domain label of each target, or one label for all; a domain\n"
    "    without samples is left unestimated.\n"
    "domain_column : str, optional\n"
    "    The column of `targets` holding the domains; instead of `domains`.\n"
    "anisotropy : LocalAnisotropy, optional\n"
    "    Orients every category's variogram and the search at each target.\n"
    "diagnostics : bool\n"
    "    Fill ``CategoricalIndicatorSummary.diagnostics``.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "CategoricalIndicatorSummary\n"
    "    NaN where the search found too few samples.";

constexpr const char* kCrossValidateDoc =
    "Re-estimates each sample's probabilities from the others, through the\n"
    "same search passes, each in its own domain, against the proportions\n"
    "of all samples.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "folds : int, optional\n"
    "    Leave-one-out when None; otherwise k-fold, each sample estimated\n"
    "    without the samples of its fold. Samples fitted with `holes` keep\n"
    "    their holes whole: the ``j``-th of the sorted hole ids goes to fold\n"
    "    ``j % folds``, an untagged sample ``i`` to fold ``i % folds``.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "CategoricalCrossValidation";

// Used by both classes, so the wording has to hold for the kriging object and for the summary.
constexpr const char* kNamesDoc = "Category names: those of `scheme`, else the codes as strings.";

constexpr const char* kSummaryDoc =
    "Probability of each category at every target from categorical indicator\n"
    "kriging; NaN where unestimated.";

constexpr const char* kDiagnosticsDoc =
    "Per-target Table when predicted with ``diagnostics=True``, else None:\n"
    "``n_samples``, ``pass`` (the search, from 1, that filled the target),\n"
    "``n_holes`` (distinct holes among the samples used; untagged samples\n"
    "count one each), ``mean_distance`` (to the samples used),\n"
    "``max_samples_reached`` (1 where the search returned `max_samples`),\n"
    "``correction`` and ``n_order_violations`` (categories kriged outside\n"
    "[0, 1]). Null where unestimated.";

// ---- registration ---------------------------------------------------------------------------------

void bind_kriging(nb::module_& m) {
  auto cls = add_class<PyCik>(m, "CategoricalIndicatorKriging", kClassDoc);
  // Returns a finished record or raises, so no partly built object is left behind. The variograms
  // come first because the model check and the length unit both depend on them.
  def_init(cls, sigs().init, [](const Bound& b) {
    const bool simple = b.given(2) ? to_bool(b[2], "simple") : false;
    std::optional<Categories> scheme;
    if (!absent(b.get(3, nb::none()))) scheme = instance<Categories>(b[3], "Categories", "scheme");
    est::CategoricalIndicator model;
    indicator::Variograms variograms = indicator::variograms_arg(b[0], "variograms");
    model.variograms = std::move(variograms.models);
    model.simple = simple;
    // Without a scheme, three variograms fix three categories. A single one gives 1 here, which is
    // only a starting value until a fit counts the codes.
    model.categories = scheme ? scheme->size() : model.variograms.size();
    unwrap(model.validate());
    std::vector<PySearch> passes = search::plain_searches(b[1], kClass);
    // Uses the lengths after the models were moved out of the same struct; these are separate
    // members, so the lengths are still intact. The result is the one unit that samples and
    // targets are later checked against.
    std::optional<std::string> length = search_length_unit(variograms.lengths, passes);
    // The values follow the field order of Cik. The two empty ones are domains and fitted, and the
    // last is the frame, all of which wait for a fit.
    return Cik{std::move(model), std::move(passes), std::move(scheme), std::nullopt, std::nullopt,
               std::move(length), {}};
  });

  // Everything is read into locals and committed together, k included, so
  // that a failed fit leaves a usable object as it was.
  def_fit(cls, sigs().fit, kFitDoc, [](const Cik& rec, const Bound& b) {
    // The work happens while the closure is being built: read_fit runs in the capture and may
    // raise. The returned function then only assigns and moves, and it is mutable because moving
    // out of r changes it.
    return [r = read_fit(rec, b)](Cik& c) mutable {
      c.model.categories = r.categories;
      c.fitted = std::move(r.fitted);
      c.domains = std::move(r.domains);
      c.frame = std::move(r.frame);
    };
  });

  def_method(cls, "predict", sigs().predict,
             kept_doc({kPredictHead, search::kCentroidTargetsDoc, kPredictDoc}), predict);

  def_method(cls, "cross_validate", sigs().cross_validate, kCrossValidateDoc, cross_validate);

  cls.def_prop_ro(
      "names",
      [](PyCik& self) {
        // A fit can change the category count, so the names are read under the same guard as a
        // run.
        SharedGuard guard(self.busy);
        return str_list(categorical::names(self.rec.scheme, self.rec.model.categories));
      },
      kNamesDoc);
  cls.def_prop_ro(
      "scheme",
      [](PyCik& self) {
        SharedGuard guard(self.busy);
        return scheme_object(self.rec.scheme);
      },
      nb::sig("def scheme(self, /) -> Categories | None"),
      "The `Categories` naming the codes (a copy), or None.");

  def_persistence<true>(
      cls, sigs().saved, kSamplesToParquetDoc, [](const PyCik& p) { return state_of(p.rec); },
      from_state);
}

void bind_summary(nb::module_& m) {
  auto cls = add_class<PyCatSummary>(m, "CategoricalIndicatorSummary", kSummaryDoc);
  // The count of targets is passed separately because the rows are per category; with no
  // categories there would be no row to take it from.
  cls.def_prop_ro(
      "probabilities",
      [](const PyCatSummary& s) {
        return indicator::by_target(s.summary.probabilities, s.summary.correction.size());
      },
      "`(targets, categories)` probabilities, each row summing to 1.",
      nb::sig("def probabilities(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "most_likely", [](const PyCatSummary& s) { return array1(s.summary.most_likely()); },
      "Code of the most probable category, ties to the lowest; float so\n"
      "that unestimated targets are NaN, as `Categories.decode` takes it.",
      nb::sig("def most_likely(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "entropy", [](const PyCatSummary& s) { return array1(s.summary.entropy()); },
      "Entropy of the probabilities scaled to [0, 1]: 0 where one category\n"
      "is certain, 1 where all are equally likely.",
      nb::sig("def entropy(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "correction",
      [](const PyCatSummary& s) { return array1(std::vector<double>(s.summary.correction)); },
      "Sum over categories of |corrected − kriged| probability.",
      nb::sig("def correction(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "proportions",
      [](const PyCatSummary& s) { return array1(std::vector<double>(s.summary.proportions)); },
      "Declustered proportion of each category among the samples.",
      nb::sig("def proportions(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "names",
      [](const PyCatSummary& s) {
        return str_list(categorical::names(s.scheme, s.summary.probabilities.size()));
      },
      kNamesDoc);
  cls.def_prop_ro(
      "scheme", [](const PyCatSummary& s) { return scheme_object(s.scheme); },
      nb::sig("def scheme(self, /) -> Categories | None"),
      "The `Categories` naming the codes (a copy), or None.");
  cls.def_prop_ro(
      "diagnostics",
      [](const PyCatSummary& s) -> nb::object {
        // Correction is a column of the table but is kept in the summary itself, so it is handed
        // over along with the diagnostics.
        if (!s.summary.diagnostics) return nb::none();
        return indicator::diagnostics_table(*s.summary.diagnostics, s.summary.correction);
      },
      kDiagnosticsDoc, nb::sig("def diagnostics(self, /) -> Table | None"));
  cls.def("__repr__", [](const PyCatSummary& s) { return summary_repr(s); });
  def_persistence<false>(
      cls, sigs().summary_saved, kArraysToParquetDoc,
      [](const PyCatSummary& p) { return summary_state(p); }, summary_from_state);
}

}  // namespace

// Both types must be registered before the first prediction, because predict returns its result by
// casting to the summary type.
void bind_categorical(nb::module_& m) {
  bind_kriging(m);
  bind_summary(m);
}

}  // namespace gralven::py
