// The Python Plurigaussian class: facies from thresholding independent latent
// Gaussian fields through a truncation rule, built from global proportions
// (with an optional facies hierarchy) or from explicit regions.
#include <Python.h>
#include "py/bind/nb.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/bind/error.h"
#include "py/bind/memory_budget.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "py/bind/interrupt.h"
#include "py/io/files.h"
#include "py/bind/module.h"
#include "py/bind/persist.h"
#include "py/simulation/common.h"
#include "py/bind/simulator.h"
#include "py/simulation/categorical_common.h"
#include "py/variogram/model.h"
#include "gralven/core/block_model.h"
#include "gralven/core/envelope.h"
#include "gralven/simulation/indicator_variogram.h"
#include "gralven/simulation/plurigaussian.h"
#include "gralven/simulation/sgs.h"
#include "gralven/simulation/truncation.h"
#include "gralven/util/json.h"
#include "gralven/variogram/composite.h"

namespace gralven::py {

namespace sim = simulation;
namespace pgs = simulation::pgs;
namespace json = util::json;

namespace {

constexpr std::string_view kType = "Plurigaussian";
// Shared by fit and simulate: a rule given as explicit regions has no hierarchy, and
// plurigaussian_local needs one to work with proportions that change by location.
constexpr std::string_view kLocalNeedsHierarchy = "local proportions need a rule built from proportions";

// The state behind one Python object. init sets the variograms, rule, hierarchy and length unit;
// fit sets data, local and frame; fit_variograms replaces only the variograms and their length
// unit. simulate needs data, while indicator_variograms works from the rule and variograms alone.
// The rule fixes the number of facies, so each method that sizes something by facies calls
// facies() instead of keeping its own count.
struct PyPlurigaussian {
  std::vector<variogram::Variogram> variograms;
  pgs::TruncationRule rule;
  // Empty until fit or a fitted saved state fills it. simulate dereferences it only after
  // open_categorical has been told whether it is set.
  std::optional<CategoricalData> data;
  // One row per kept sample, in the order of data's points, with one column per facies. Set only
  // when fit received proportions, and replaced together with data so that the two stay aligned.
  std::optional<Rows> local;
  // Set when the rule was built from proportions, empty when it came from regions. When set, it
  // must be the hierarchy that yields rule; from_state checks this on loading.
  std::optional<pgs::Hierarchy> hierarchy;
  // The length unit of the variograms' lengths, which the samples' must match.
  std::optional<std::string> length_unit;
  // The length unit and CRS of the fitted samples, which targets must share.
  SampleFrame frame;
  // The variograms property holds this through a SharedGuard while it walks the vector that
  // fit_variograms replaces.
  BusyFlag busy;

  // 1 + the largest facies code of the rule's regions.
  std::size_t facies() const {
    // Counts codes, not regions: regions with facies 0 and 2 give 3, so facies 1 still gets a row
    // or column although no region carries it. A rule without regions gives 1, so sizes based on
    // the count are never zero.
    std::size_t k = 0;
    for (const pgs::Region& r : rule.regions) k = std::max(k, r.facies + 1);
    return std::max<std::size_t>(k, 1);
  }
};

// The order of the arguments here is the order of the indices used on Bound. In init, variograms
// is 0, proportions 1, rule 2 and regions 3; moving one means changing init as well.
struct Sigs {
  Signature init = Signature("Plurigaussian.__init__")
                       .positional("variograms")
                       .keyword_only("proportions", "None")
                       .keyword_only("rule", "None")
                       .keyword_only("regions", "None")
                       .returns("None");
  // fit reads by position: 0 the samples, 1 their categories, 2 the holes, 3 the local
  // proportions.
  Signature fit = categorical_fit("Plurigaussian");
  Signature simulate = categorical_simulate("Plurigaussian");
  Signature fit_variograms =
      Signature("Plurigaussian.fit_variograms").positional("experimental").returns("Plurigaussian");
  Signature indicator_variograms =
      Signature("Plurigaussian.indicator_variograms").positional("lags").returns("numpy.ndarray");
  PersistenceSigs saved{"Plurigaussian"};
  // Kept as a member because nb::sig is handed its c_str() and a temporary string would leave that
  // pointer dangling. It must stay declared after init, since members are initialized in
  // declaration order.
  std::string init_text = init.text();
};

const Sigs& sigs() { return signatures<Sigs>(); }

// ---- construction ---------------------------------------------------------------------

// A non-negative Python int (not a bool) as a count or code.
std::optional<std::size_t> whole(nb::handle v) {
  // Python's bool is a subclass of int, so without the second test True would pass as code 1.
  // NumPy integer scalars are not Python ints and are refused here.
  if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return std::nullopt;
  int overflow = 0;
  // This variant reports an int beyond long long through overflow without setting a Python
  // exception, so returning nullopt leaves no error pending and the caller can raise its own
  // message.
  const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow != 0 || x < 0) return std::nullopt;
  return static_cast<std::size_t>(x);
}

// Depth bound of rule entries, so that a deeply nested entry cannot exhaust the stack.
constexpr std::size_t kMaxDepth = 256;

// Turns a rule entry into a tree by recursion: a whole number is a leaf, a pair splits a field
// among its children. (0, [0, (1, [1, 2])]) becomes a split of field 0 into facies 0 and a second
// split, of field 1 into facies 1 and 2. Only the shape is checked here; init passes the result to
// validate with the numbers of proportions and variograms.
pgs::Hierarchy hierarchy_of(nb::handle entry, std::size_t depth = 0) {
  constexpr std::string_view kMessage = "rule entries are facies or (field, [children])";
  // The outermost entry has depth 0. The bound also ends the recursion for a list that contains
  // its own parent entry, which would otherwise never finish.
  if (depth > kMaxDepth) invalid(kMessage);
  if (auto code = whole(entry)) return pgs::Hierarchy::leaf(*code);
  // The entry itself must be a tuple, so [0, [1, 2]] is refused, while its children may come in
  // other kinds of sequence.
  if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
    nb::handle first = PyTuple_GET_ITEM(entry.ptr(), 0);
    nb::handle second = PyTuple_GET_ITEM(entry.ptr(), 1);
    const auto field = whole(first);
    // str and bytes also count as sequences. Iterating bytes yields ints, so without the exclusion
    // b"\x00\x01" would be read as the facies 0 and 1.
    if (field && PySequence_Check(second.ptr()) && !nb::isinstance<nb::str>(second) &&
        !PyBytes_Check(second.ptr())) {
      std::vector<pgs::Hierarchy> children;
      for (nb::handle child : nb::borrow<nb::sequence>(second))
        children.push_back(hierarchy_of(child, depth + 1));
      return pgs::Hierarchy::split(*field, std::move(children));
    }
  }
  invalid(kMessage);
}

// Reads each region as a (bounds, code) pair, with one (low, high) pair per field in field order.
// [([(-inf, 0.0)], 0), ([(0.0, inf)], 1)] cuts field 0 at zero into facies 0 and 1. The bounds are
// copied as given; init then runs check_rule on the whole rule.
std::vector<pgs::Region> regions_of(nb::handle value) {
  // The code after each call relies on bad not returning: code is dereferenced right after its
  // test, and lo and hi are stored right after theirs.
  auto bad = [&]() { not_instance(value, "Sequence[tuple[Sequence[tuple[float, float]], int]]", "regions"); };
  if (nb::isinstance<nb::str>(value) || !PySequence_Check(value.ptr())) bad();
  std::vector<pgs::Region> out;
  for (nb::handle item : nb::borrow<nb::sequence>(value)) {
    if (!PySequence_Check(item.ptr()) || nb::isinstance<nb::str>(item) || nb::len(item) != 2) bad();
    nb::object bounds = item[0];
    nb::object facies = item[1];
    pgs::Region r;
    const auto code = whole(facies);
    if (!code) bad();
    r.facies = *code;
    if (nb::isinstance<nb::str>(bounds) || !PySequence_Check(bounds.ptr())) bad();
    for (nb::handle pair : nb::borrow<nb::sequence>(bounds)) {
      if (!PySequence_Check(pair.ptr()) || nb::isinstance<nb::str>(pair) || nb::len(pair) != 2) bad();
      double lo = 0.0, hi = 0.0;
      // try_cast returns false instead of throwing, so a bound of the wrong type gets the same
      // message about regions as a wrong shape. It converts, so a plain int such as 0 is accepted
      // as 0.0.
      if (!nb::try_cast<double>(pair[0], lo) || !nb::try_cast<double>(pair[1], hi)) bad();
      r.bounds.emplace_back(lo, hi);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Parses and checks everything in local variables and constructs the object last. The order of the
// checks decides which error a call with several mistakes reports.
void init(PyPlurigaussian* self, nb::args args, nb::kwargs kwargs) {
  Bound b = sigs().init.bind(args, kwargs);
  // 1. proportions, regions, variograms.
  std::optional<std::vector<double>> proportions;
  // The default of None makes an omitted argument and an explicit None equivalent. The same holds
  // for rule and regions below.
  if (!absent(b.get(1, nb::none()))) proportions = float_list(b[1], "proportions");
  std::optional<std::vector<pgs::Region>> regions;
  if (!absent(b.get(3, nb::none()))) regions = regions_of(b[3]);
  std::vector<PyVariogram> given;
  // A single Variogram is accepted in place of a sequence and stands for one latent field.
  if (nb::isinstance<PyVariogram>(b[0]))
    given.push_back(variogram_arg(b[0], "variograms"));
  else
    given = variograms_arg(b[0], "variograms");
  std::vector<variogram::Variogram> variograms;
  std::vector<std::optional<std::string>> lengths;
  for (PyVariogram& v : given) {
    variograms.push_back(std::move(v.model));
    lengths.push_back(std::move(v.units.length_unit));
  }
  // Settles one length unit for all fields from the units of the single variograms; fit, simulate
  // and fit_variograms compare against it later.
  std::optional<std::string> length = search_length_unit(lengths, {});
  // 2.
  if (variograms.empty()) invalid("give at least one variogram");
  // 3.
  const bool has_rule = !absent(b.get(2, nb::none()));
  pgs::TruncationRule rule;
  std::optional<pgs::Hierarchy> hierarchy;
  // Only two combinations are accepted: regions alone, or proportions with or without a rule. A
  // rule beside regions, proportions beside regions, or nothing at all ends in the last branch.
  // Here hierarchy stays empty, which later rules out local proportions.
  if (!proportions && !has_rule && regions) {
    rule.regions = std::move(*regions);
  } else if (proportions && !regions) {
    if (proportions->empty()) invalid("proportions must be finite and non-negative");
    double sum = -0.0;
    for (double p : *proportions) {
      if (!std::isfinite(p) || p < 0.0) invalid("proportions must be finite and non-negative");
      sum += p;
    }
    // The sum serves this test alone. The proportions go on as given, so {2, 1, 1} is not rescaled
    // here.
    if (!(sum > 0.0)) invalid("proportions must not all be zero");
    pgs::Hierarchy h = has_rule ? hierarchy_of(b[2]) : pgs::ordered(proportions->size());
    // Checked before h.rule uses the tree, because hierarchy_of accepts any field index and facies
    // code. With three proportions and two variograms, the tree is checked against 3 and 2.
    unwrap(h.validate(proportions->size(), variograms.size()));
    rule = h.rule(*proportions);
    // Kept next to the rule it produced, because simulate passes the hierarchy and not the fixed
    // rule when proportions are local.
    hierarchy = std::move(h);
  } else {
    invalid("give proportions, with an optional rule, or regions");
  }
  // 4-5.
  if (auto ok = pgs::check_rule(rule, variograms.size()); !ok) invalid(ok.error().detail());
  // self is raw storage until this placement new, so each check that can throw comes before it.
  // The moves below then fill the finished object.
  PyPlurigaussian* made = new (self) PyPlurigaussian();
  made->variograms = std::move(variograms);
  made->rule = std::move(rule);
  made->hierarchy = std::move(hierarchy);
  made->length_unit = std::move(length);
}

// ---- fit -------------------------------------------------------------------------------------

void fit(PyPlurigaussian& self, const Bound& b) {
  // The new state is gathered in locals and assigned only at the end, so a call that throws on the
  // way leaves an earlier fit as it was.
  nb::handle coords = b[0];
  check_coords_length(self.length_unit, coords);
  const std::size_t k = self.facies();
  // 1.
  const std::vector<std::uint64_t> codes = categories(coords, b[1]);
  // 2.
  std::optional<Rows> rows;
  if (!absent(b.get(3, nb::none()))) {
    if (!self.hierarchy) invalid(kLocalNeedsHierarchy);
    // Read for all samples given, before located decides which ones are kept, so the caller's rows
    // match the categories one to one.
    rows = proportion_rows(b[3], codes.size(), k);
  }
  // 3-4.
  nb::object holes = resolve(coords, b.get(2, nb::none()), "holes");
  Located at = located(coords, codes.size(), "categories", holes);
  // 5.
  CategoricalData data = kept_categories(at, codes);
  std::optional<Rows> local;
  // Applies the same selection that kept_categories makes for the codes. If sample 1 of three is
  // dropped, rows 0 and 2 remain, and local row j still belongs to data point j.
  if (rows) local = pick(*rows, at.kept);
  self.data = std::move(data);
  // Assigned even when empty, so fitting again without proportions clears those of the previous
  // fit.
  self.local = std::move(local);
  self.frame = frame_of(coords);
}

// ---- simulate --------------------------------------------------------------------------------

nb::object simulate(const PyPlurigaussian& self, const Bound& b) {
  // Checks the arguments against the fitted state, prepares what the realizations share, then runs
  // them through sim::categorical and wraps the summary.
  const std::size_t k = self.facies();
  // 1-2.
  const auto [targets, n, seed, blocks, keep, rows] =
      open_categorical("Plurigaussian", b, self.data.has_value(), k);
  const std::vector<core::Point3>& nodes = rows.points;
  const CategoricalData& data = *self.data;
  check_targets(targets, self.frame, {self.length_unit, std::nullopt});
  // 3.
  nb::handle proportions = b.get(5, nb::none());
  // Refuses when exactly one side has local proportions. Fitted with them and none given for the
  // targets, both sides are true; fitted without them and some given, both are false.
  if (self.local.has_value() == absent(proportions)) invalid(kBothOrNeither);
  std::optional<Rows> node_rows;
  if (self.local) {
    // fit cannot leave local set without a hierarchy, but from_state can, since it restores the
    // proportion columns without asking for one. The realizations dereference the hierarchy, so it
    // is tested here.
    if (!self.hierarchy) invalid(kLocalNeedsHierarchy);
    // Read for all target rows and then reduced by the selection that produced the nodes, so node
    // row i belongs to node i.
    node_rows = rows.pick(proportion_rows(proportions, rows.rows, k, rows.left_out()));
  }
  // 4.
  const std::optional<sim::BlockSupport> support = block_support(targets, blocks, nodes);

  // 6. Realization r depends on r alone; the driver folds in index order.
  // The realizations share the data and the variograms, so the Gibbs
  // precision matrix of each field is built once.
  // Each field's matrix is kept for the call, and one more is held while a
  // matrix is built.
  check_memory(static_cast<double>(self.variograms.size() + 1) * sim::gibbs::precision_bytes(data.points.size()),
               "Plurigaussian of " + std::to_string(data.points.size()) + " data",
               "condition on fewer data");
  // One slot per latent field. It is declared outside the lambda because every realization is
  // given its address, so it has to outlive the whole run.
  sim::gibbs::PrecisionCache cache(self.variograms.size());
  // Computes the facies codes of realization r, one per node, or one per block when there is block
  // support.
  auto one = [&](std::size_t r) -> sim::SimResult<std::vector<std::size_t>> {
    pgs::PlurigaussianParams params;
    // These counts are also stated in the docstring of simulate, which has to change with them.
    params.gibbs.iterations = 200;
    params.gibbs.burn_in = 50;
    params.gibbs.seed = 1;
    // The seed comes from the call's seed and r, so a realization comes out the same whatever
    // order the realizations run in. The Gibbs seed above is the same for all of them.
    params.seed = sim::child(seed, r);
    auto codes = self.local
                     ? pgs::plurigaussian_local(data.points, data.codes, nodes, self.variograms,
                                                *self.hierarchy, *self.local, *node_rows, params,
                                                plurigaussian_field, &cache)
                     : pgs::plurigaussian(data.points, data.codes, nodes, self.variograms,
                                          self.rule, params, plurigaussian_field, &cache);
    // An error passes through unchanged, and without block support the node codes are already the
    // result. Otherwise they are reduced to block codes first, so sim::categorical summarizes
    // blocks and not nodes.
    if (!codes || !support) return codes;
    return support->majority(*codes, k);
  };
  // Errors of a realization come back as a value from the run and are turned into a Python
  // exception only after it has ended.
  auto result = run_interruptible([&] { return sim::categorical(n, k, keep, one); });
  if (!result) raise_error(result.error());
  // 7. Blocks hold no row off the map; without blocks such a row reads NaN
  // probabilities and the category -1.
  if (support) return wrap_categorical(std::move(*result));
  return wrap_categorical(std::move(*result), rows);
}

// ---- variograms ------------------------------------------------------------------------------

void fit_variograms(PyPlurigaussian& self, const Bound& b) {
  // Refits the ranges against one experimental variogram per facies. The fitted data, local
  // proportions and frame are left alone.
  nb::handle value = b[0];
  if (nb::isinstance<nb::str>(value) || !PySequence_Check(value.ptr()))
    not_instance(value, "Sequence[ExperimentalVariogram | None]", "experimental");
  std::vector<std::optional<variogram::Experimental>> experimental;
  // The fitted ranges are in the lags' length unit: the variograms' own.
  std::vector<std::optional<std::string>> lengths{self.length_unit};
  for (nb::handle item : nb::borrow<nb::sequence>(value)) {
    if (item.is_none()) {
      // None keeps its place, because the position in the list is the facies code: in [e0, None,
      // e2] the last entry still belongs to facies 2.
      experimental.emplace_back();
      continue;
    }
    const PyExperimental& e = experimental_arg(item, "experimental");
    experimental.emplace_back(e.value);
    lengths.push_back(e.units.length_unit);
  }
  const std::size_t k = self.facies();
  if (experimental.size() != k)
    invalid("give one experimental variogram per facies (" + std::to_string(k) + ")");
  std::optional<std::string> length = search_length_unit(lengths, {});
  // Fitted samples keep the unit fit took them in.
  check_samples_length(length, self.frame.length_unit);
  // unwrap throws before the assignment, so a failed fit keeps the old variograms. The length unit
  // is updated only after that, so the two change together.
  self.variograms = unwrap(pgs::fit_latent(self.rule, self.variograms, experimental));
  self.length_unit = std::move(length);
}

nb::object indicator_variograms(const PyPlurigaussian& self, const Bound& b) {
  // For each lag, gets the correlation of every latent field and lets indicator_gammas turn these,
  // through the rule, into one value per facies.
  const std::vector<double> lags = finite(b[0], "lags");
  const std::size_t k = self.facies();
  Rows out(k, std::vector<double>(lags.size()));
  std::vector<double> rho(self.variograms.size());
  for (std::size_t i = 0; i < lags.size(); ++i) {
    // Only the distance counts, so lags of -50 and 50 give the same column.
    const double h = std::abs(lags[i]);
    // Dividing the covariance by the total sill gives a correlation even if the sill is not 1: a
    // covariance of 0.3 with a sill of 0.6 gives 0.5.
    for (std::size_t g = 0; g < self.variograms.size(); ++g)
      rho[g] = self.variograms[g].cov(h) / self.variograms[g].total_sill();
    const std::vector<double> gammas = pgs::indicator_gammas(self.rule, rho, k);
    // gammas holds all facies at one lag, while out is indexed by facies first, so each pass fills
    // one column.
    for (std::size_t f = 0; f < k; ++f) out[f][i] = gammas[f];
  }
  nb::object np = nb::module_::import_("numpy");
  std::vector<double> flat;
  flat.reserve(k * lags.size());
  // Rows are laid end to end because NumPy's reshape fills in row order by default. With 5 lags,
  // facies 1 at lag index 2 sits at 1 * 5 + 2 = 7.
  for (const auto& row : out) flat.insert(flat.end(), row.begin(), row.end());
  return array1(std::move(flat)).attr("reshape")(nb::make_tuple(k, lags.size()));
}

// ---- saved state ----------------------------------------------------------------------------

std::string fields_of(const PyPlurigaussian& self) {
  // The member names written here are the ones from_state looks up, so a renamed member needs the
  // same change there.
  return record_fields(self.frame, std::nullopt, self.length_unit,
                       Member{"variograms", self.variograms},
                       Member{"rule", self.rule}, Member{"hierarchy", self.hierarchy});
}

State state_of(const PyPlurigaussian& self) {
  // Without category columns there are no samples to attach proportions to, so local is written
  // only beside them.
  std::optional<Columns> columns = category_columns(self.data);
  if (columns) {
    if (self.local) {
      const std::size_t k = self.facies();
      for (std::size_t f = 0; f < k; ++f) {
        std::vector<std::optional<double>> c;
        c.reserve(self.local->size());
        // A row shorter than the number of facies is filled with 0.0 and not a null, because
        // from_state restores local only when proportion_0 has no nulls.
        for (const auto& row : *self.local) c.emplace_back(f < row.size() ? row[f] : 0.0);
        columns->emplace_back("proportion_" + std::to_string(f), std::move(c));
      }
    }
  }
  return fitted_state(kType, fields_of(self), std::move(columns));
}

// Rebuilds the object in three steps: read the members, check them as a whole, then restore the
// samples if the state was fitted. made is returned only after all of these pass.
PyPlurigaussian from_state(std::string_view meta, std::optional<Columns> columns) {
  const SavedMembers saved = open_saved(kType, meta, columns);
  const bool fitted = saved.fitted;
  PyPlurigaussian made;
  std::optional<pgs::Hierarchy> hierarchy;
  using Absent = json::RecordReader::Absent;
  json::RecordReader reader =
      json::record(saved.members, "struct Plurigaussian")
             .field("variograms", Absent::Required,
                    [&](const json::Value& v) { return read_variograms(v, made.variograms); })
             .field("rule", Absent::Required,
                    [&](const json::Value& v) { return pgs::read_json(v, made.rule); })
             .field("hierarchy", Absent::Optional,
                    [&](const json::Value& v) -> json::Expected<void> {
                      // A null and a missing hierarchy both leave it empty, as for a rule built
                      // from regions.
                      if (v.is_null()) {
                        hierarchy.reset();
                        return {};
                      }
                      pgs::Hierarchy h;
                      GRALVEN_TRY(pgs::read_json(v, h));
                      hierarchy = std::move(h);
                      return {};
                    })
             .defaulted("length_unit", made.length_unit);
  // read_frame adds the frame's fields to the same reader before read() runs, so members and frame
  // are read as one record.
  unwrap(read_frame(reader, made.frame).read());
  check_saved_length(made.length_unit);
  check_saved_frame(made.frame, made.length_unit);
  // What the constructor refuses is refused here too, and a stored rule must
  // be the one its stored hierarchy builds.
  if (auto ok = pgs::check_rule(made.rule, made.variograms.size()); !ok)
    invalid(ok.error().detail());
  if (hierarchy) unwrap(pgs::check_hierarchy(made.rule, *hierarchy, made.variograms.size()));
  // Taken after check_rule, since the count comes from the regions just read and then sizes the
  // categories and the proportion rows.
  const std::size_t k = made.facies();
  made.hierarchy = std::move(hierarchy);
  if (columns && fitted) {
    // Local proportions come back when "proportion_0" is there without nulls
    // (the later of two columns of one name counts, as everywhere).
    bool complete = false;
    for (const auto& [name, values] : *columns)
      if (name == "proportion_0")
        complete = std::all_of(values.begin(), values.end(), [](const auto& v) { return v.has_value(); });
    // Takes over the columns, so the scan for proportion_0 above has to come first.
    const Found found(std::move(*columns));
    CategoricalData data = categories_from(found, k);
    const std::size_t count = data.points.size();
    if (complete) {
      Rows rows(count, std::vector<double>(k));
      for (std::size_t f = 0; f < k; ++f) {
        const std::vector<double> column = found.values("proportion_" + std::to_string(f));
        // The scan looked at proportion_0 only, so each column's length is tested here before
        // column[j] is read for every sample.
        if (column.size() != count)
          invalid("proportions: expected " + std::to_string(count) + " values, got " +
                  std::to_string(column.size()));
        for (std::size_t j = 0; j < count; ++j) rows[j][f] = column[j];
      }
      made.local = std::move(rows);
    }
    // Set last, after the proportions were read, so data and local describe the same samples.
    made.data = std::move(data);
  }
  return made;
}

}  // namespace

void bind_plurigaussian(nb::module_& m) {
  using P = PyPlurigaussian;
  auto cls = add_class<P>(
      m, "Plurigaussian",
      "Plurigaussian simulation: facies from thresholding independent latent\n"
      "Gaussian fields through a truncation rule, built from global proportions\n"
      "(with an optional facies hierarchy) or from explicit regions.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "variograms : Variogram or sequence of Variogram\n"
      "    The unit-sill variogram of each latent field, in field order, in one\n"
      "    length unit; at least as many as the rule thresholds.\n"
      "proportions : sequence of float, default None\n"
      "    Global proportions of the facies 0 .. k - 1 (finite, non-negative,\n"
      "    not all zero): each facies gets a box of the latent space of that\n"
      "    probability. Give these, with an optional `rule`, or `regions`.\n"
      "rule : int or (int, sequence), default None\n"
      "    The facies hierarchy, with `proportions`: a facies code, or\n"
      "    (field, [child, ...]) splitting that field into slices, one per child\n"
      "    in order. Default: field 0 split into facies 0, 1, ..., k - 1, so each\n"
      "    facies touches only its neighbours.\n"
      "regions : sequence of (bounds, int), default None\n"
      "    An explicit rule instead of `proportions`: each region a sequence of\n"
      "    (low, high] Gaussian bounds, one pair per field (fields past the last\n"
      "    are unbounded), and its facies code. Overlaps and gaps are not checked.");
  const Sigs& s = sigs();
  cls.def("__init__", &init, nb::sig(s.init_text.c_str()));
  // Methods that change the simulator are registered with def_fitting, and those that take it as
  // const with def_reader.
  def_fitting(cls, "fit", s.fit,
              kept_doc({"Stores the conditioning facies (and local proportions); returns the\n"
                        "simulator itself.\n",
                        simdoc::kParameters, simdoc::kCategoricalFitHead,
                        "holes : array or str, default None\n"
                        "    Drill-hole id or name of each sample, or their column; only\n"
                        "    names co-located samples in the warning.\n",
                        simdoc::kCategoricalProportions,
                        "    Needs a rule built from proportions: the thresholds then vary\n"
                        "    with the location.\n"
                        "\n"
                        "Returns\n"
                        "-------\n"
                        "Plurigaussian\n"
                        "    The simulator itself, now fitted. Samples in another length unit\n"
                        "    than the variograms' lengths are refused (InvalidInput).\n",
                        simdoc::kCategoricalFitTail}),
              fit);
  def_reader(cls, "simulate", s.simulate,
             kept_doc({"Simulates `n` realizations of the facies at the targets and summarizes\n"
                       "them. Each realization draws the latent values at the samples by Gibbs\n"
                       "sampling (200 sweeps after 50 of burn-in) and simulates the fields by\n"
                       "turning bands (300 bands), conditioned on the 32 nearest samples.\n",
                       simdoc::kParameters, simdoc::kTargets, simdoc::kN, simdoc::kSeed,
                       simdoc::kCategoricalSimulate}),
             simulate);
  def_fitting(cls, "fit_variograms", s.fit_variograms,
              "Rescales the ranges of the latent variograms, keeping their structures\n"
              "and anisotropy, so that the indicator semivariograms the rule implies\n"
              "match the experimental ones (lags weighted by their pair counts).\n"
              "\n"
              "Only the ranges move: the sill of each facies' indicator semivariogram\n"
              "stays p (1 - p), p its proportion in the rule. When the experimental\n"
              "semivariograms level off elsewhere, as when the proportions are\n"
              "declustered and the samples are not, the fit bends the ranges to make\n"
              "up for it: a plateau above p (1 - p) shortens them, one below\n"
              "lengthens them. Check by comparing each experimental plateau with\n"
              "p (1 - p), or `indicator_variograms` of the fitted model with the\n"
              "experimental values at the longest lags. With declustered\n"
              "proportions, fit the ranges on a Plurigaussian built from the samples'\n"
              "own proportions and give its `variograms` to the declustered one.\n"
              "\n"
              "Parameters\n"
              "----------\n"
              "experimental : sequence of ExperimentalVariogram or None\n"
              "    One per facies, in code order: the omnidirectional semivariogram of\n"
              "    that facies' indicator, not standardized, or None to leave the facies\n"
              "    out. In the variograms' length unit.\n"
              "\n"
              "Returns\n"
              "-------\n"
              "Plurigaussian\n"
              "    The simulator itself, with the fitted variograms; its data stay.",
              fit_variograms);
  def_reader(cls, "indicator_variograms", s.indicator_variograms,
             "The indicator semivariogram of every facies that the rule and the latent\n"
             "variograms imply.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "lags : array of float\n"
             "    Finite lag distances, along each variogram's major axis, in its\n"
             "    length unit.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "numpy.ndarray\n"
             "    float64 of shape (facies, lags): row i is facies i at every lag.",
             indicator_variograms);
  cls.def_prop_ro(
      "variograms",
      [](P& self) {
        // Held until the list is complete, because the loop walks self.variograms by reference.
        SharedGuard guard(self.busy);
        nb::list out;
        for (const auto& v : self.variograms) out.append(wrap_variogram(v, VarioUnits{}));
        return out;
      },
      "The latent variograms, one per field, without units.");
  def_persistence<true>(cls, s.saved, kArraysToParquetDoc, state_of, from_state);
}

}  // namespace gralven::py
