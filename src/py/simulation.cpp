// The simulation interface: SGS, the seed of one realization and the summary
// of a continuous run.
#include "simulation.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "args.h"
#include "block_model.h"
#include "colocated.h"
#include "containers.h"
#include "error.h"
#include "estimation.h"
#include "gralven/core/block_model.h"
#include "gralven/core/units.h"
#include "gralven/simulation/sgs.h"
#include "gralven/simulation/trend.h"
#include "gralven/util/random.h"
#include "gralven/util/text.h"
#include "gralven/variogram/composite.h"
#include "labels.h"
#include "lva.h"
#include "module.h"
#include "units.h"
#include "variogram.h"

namespace gralven::py {

namespace sim = simulation;
namespace json = util::json;
using OptText = std::optional<std::string_view>;

namespace {

// Raised by simulate when no data are stored, after the argument types have been checked and the
// cutoffs read.
constexpr std::string_view kNotFitted = "simulator is not fitted; call fit first";

// Treats a null handle and Python's None alike, so an optional argument takes the same path
// whether it was left out or passed as None.
bool absent(nb::handle v) { return !v.is_valid() || v.is_none(); }

// The result borrows the characters of `s`, so the string must outlive the view. Callers pass a
// member or a named local, not a temporary.
OptText view(const std::optional<std::string>& s) {
  return s ? OptText(*s) : std::nullopt;
}

// ---- the summary -------------------------------------------------------------------

// k lists of m values as an (m, k) array: element [i, j] is value i of list j.
nb::object by_target(const std::vector<std::vector<double>>& lists, std::size_t m) {
  // With k = 2 lists of m = 3 values, value 2 of list 1 lands at flat[2 * 2 + 1] = flat[5], the
  // last cell of the third row. A list longer than m is cut there; a shorter one leaves zeros in
  // its column.
  const std::size_t k = lists.size();
  std::vector<double> flat(m * k);
  for (std::size_t j = 0; j < k; ++j) {
    const std::vector<double>& list = lists[j];
    for (std::size_t i = 0; i < m && i < list.size(); ++i) flat[i * k + j] = list[i];
  }
  // The flat buffer is already in row order, so numpy only needs the shape. With no lists the
  // buffer is empty and the result has shape (m, 0), which still tells the caller the number of
  // targets.
  return array1(std::move(flat)).attr("reshape")(m, k);
}

// Builds a new Python list on every call, so a caller who edits the returned list does not change
// the summary.
nb::object list_of(const std::vector<double>& values) {
  nb::list out;
  for (double x : values) out.append(nb::float_(x));
  return out;
}

// Formats numbers for __repr__ as "[a, b]"; the separator goes before every element but the first,
// and an empty vector gives "[]".
std::string repr_list(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    util::append_repr_number(out, values[i]);
  }
  return out + "]";
}

// Registers the read-only result type. The getters convert on access: array1 is handed a copy of a
// stored vector because the summary is const and must stay intact for the next access. Results in
// the unit of the variable are tagged with it, while ratios such as cv, probability and precision
// go out untagged.
void bind_summary(nb::module_& m) {
  using S = PySimulationSummary;
  auto cls = add_class<S>(m, "SimulationSummary",
                          "Uncertainty at every target from `n` realizations of a continuous\n"
                          "variable. Per-cutoff and per-quantile arrays have one row per target and\n"
                          "one column per cutoff or quantile.");
  // The number of targets, read from the length of the mean, gives by_target its row count. The
  // getters capture this lambda by value because they are called long after bind_summary has
  // returned.
  auto rows = [](const S& s) { return s.summary.mean.size(); };
  cls.def_prop_ro(
      "n", [](const S& s) { return s.summary.n; }, "Number of realizations.");
  cls.def_prop_ro(
      "mean",
      [](const S& s) { return units::tag(array1(std::vector<double>(s.summary.mean)), view(s.unit)); },
      "Mean of the realizations at each target (E-type estimate).");
  cls.def_prop_ro(
      "variance",
      [](const S& s) {
        // Variance carries the squared unit. It is held in a named local because view(sq) only
        // borrows its text, which must last until tag has run.
        const units::OptUnit sq = units::squared(view(s.unit));
        return units::tag(array1(std::vector<double>(s.summary.variance)), view(sq));
      },
      "Variance across realizations at each target.");
  cls.def_prop_ro(
      "std",
      [](const S& s) {
        // Only the variance is stored; the square root is taken on a copy at each access, which
        // brings the unit back to that of the values.
        std::vector<double> v(s.summary.variance);
        for (double& x : v) x = std::sqrt(x);
        return units::tag(array1(std::move(v)), view(s.unit));
      },
      "Standard deviation across realizations at each target.");
  cls.def_prop_ro(
      "cv", [](const S& s) { return array1(s.summary.cv()); },
      "Coefficient of variation at each target; NaN where the mean is 0.");
  cls.def_prop_ro(
      "cutoffs", [](const S& s) { return list_of(s.summary.cutoffs); },
      "Grade cutoffs, in the unit of the values.");
  cls.def_prop_ro(
      "probability_above",
      [rows](const S& s) { return by_target(s.summary.probability_above, rows(s)); },
      "`(targets, cutoffs)` fraction of realizations at or above each cutoff.");
  cls.def_prop_ro(
      "mean_above",
      [rows](const S& s) {
        return units::tag(by_target(s.summary.mean_above, rows(s)), view(s.unit));
      },
      "`(targets, cutoffs)` mean of the values at or above each cutoff; NaN where\n"
      "no realization is.");
  cls.def_prop_ro(
      "quantiles", [](const S& s) { return list_of(s.summary.quantiles); },
      "Probabilities of the quantiles.");
  cls.def_prop_ro(
      "quantile_values",
      [rows](const S& s) {
        return units::tag(by_target(s.summary.quantile_values, rows(s)), view(s.unit));
      },
      "`(targets, quantiles)` value at each quantile across realizations.");
  cls.def_prop_ro(
      "tolerances", [](const S& s) { return list_of(s.summary.tolerances); },
      "Relative tolerances of the precision.");
  cls.def_prop_ro(
      "precision",
      [rows](const S& s) { return by_target(s.summary.precision, rows(s)); },
      "`(targets, tolerances)` fraction of realizations within r * |mean| of the\n"
      "mean; NaN where the mean is 0.");
  cls.def_prop_ro(
      "kept",
      [](const S& s) {
        nb::list out;
        for (std::size_t k : s.summary.kept) out.append(nb::int_(k));
        return out;
      },
      "Indices of the realizations kept with `keep=`.");
  cls.def_prop_ro(
      "realizations",
      [](const S& s) -> nb::object {
        // Tests the kept indices rather than the matrix, so a run without kept realizations gives
        // None instead of an empty array.
        if (s.summary.kept.empty()) return nb::none();
        return units::tag(array2(s.summary.realizations), view(s.unit));
      },
      "`(len(kept), targets)` kept realizations; None when none were kept.");
  cls.def_prop_ro(
      "realization_mean",
      [](const S& s) {
        return units::tag(array1(std::vector<double>(s.summary.realization_mean)), view(s.unit));
      },
      "Mean of each realization over all targets.");
  cls.def_prop_ro(
      "realization_above",
      [](const S& s) { return by_target(s.summary.realization_above, s.summary.n); },
      "`(n, cutoffs)` fraction of targets at or above each cutoff in each realization.");
  cls.def_prop_ro(
      "groups",
      [](const S& s) -> nb::object {
        if (!s.groups) return nb::none();
        nb::list out;
        for (const json::Value& l : *s.groups) out.append(search::py_label(l));
        return out;
      },
      "The group label of each row; None without `groups=`.");
  cls.def("__repr__", [rows](const S& s) {
    return "SimulationSummary(n=" + std::to_string(s.summary.n) +
           ", targets=" + std::to_string(rows(s)) + ", cutoffs=" + repr_list(s.summary.cutoffs) +
           ", quantiles=" + repr_list(s.summary.quantiles) + ")";
  });
}

// ---- shared arguments -------------------------------------------------------------------

// The realizations to keep: None or False none, True all, else indices.
sim::Keep keep_arg(nb::handle keep) {
  if (absent(keep)) return sim::Keep::none();
  // Only the two Python bool objects are matched here. A plain integer such as 1 is not taken as
  // True: it falls through to the sequence test below and is refused.
  if (PyBool_Check(keep.ptr())) return keep.ptr() == Py_True ? sim::Keep::all() : sim::Keep::none();
  // A text is iterable, so it needs its own refusal: an empty one would otherwise run through the
  // loop without an item and pass as an empty index list.
  if (PyUnicode_Check(keep.ptr())) invalid("keep must be a bool or realization indices");
  constexpr std::string_view bad = "keep must be a bool or non-negative realization indices";
  // Accepts anything iterable, including sets and generators, which are not sequences.
  if (!PySequence_Check(keep.ptr()) && !nb::hasattr(keep, "__iter__")) invalid(bad);
  std::vector<std::size_t> indices;
  try {
    for (nb::handle item : keep) {
      // Any type with __index__ is accepted, which lets numpy integers through. Floats are refused
      // even when whole, so 2.0 is an error and not index 2.
      if (PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr())) invalid(bad);
      nb::object i = nb::steal(PyNumber_Index(item.ptr()));
      if (!i.is_valid()) throw nb::python_error();
      // The C call reports failure by setting a Python error and returning the largest value, so
      // the error state must be tested before `v` is used. A negative index or one beyond 64 bits
      // sets OverflowError here.
      const unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
      if (PyErr_Occurred()) throw nb::python_error();
      indices.push_back(static_cast<std::size_t>(v));
    }
  } catch (const nb::python_error& e) {
    // Overflow and type errors become the argument's own message. Any other exception, for
    // instance one raised inside the caller's generator, goes on unchanged.
    if (e.matches(PyExc_OverflowError) || e.matches(PyExc_TypeError)) invalid(bad);
    throw;
  }
  return sim::Keep::of(std::move(indices));
}

// A sequence of floats; a text is refused as the argument's type error.
std::vector<double> float_list(nb::handle value, std::string_view param) {
  // None, an omitted argument and the "..." that the signature shows as default for quantiles and
  // tolerances all give an empty list.
  if (absent(value) || value.is(nb::ellipsis())) return {};
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
    not_instance(value, "Sequence[float]", param);
  std::vector<double> out;
  for (const nb::object& item : sequence_list(value)) out.push_back(to_float(item, param));
  return out;
}

// The domain code of every target against the fitted labels; the first
// target whose label has no samples stops the call.
std::optional<std::vector<std::uint32_t>> node_domains(
    const std::optional<std::vector<json::Value>>& fitted, nb::handle domains, std::size_t n,
    std::string_view context) {
  // Domains must be given both at fit and here, or at neither. Once both tests pass, an empty
  // `fitted` means that no domains are in play, and the result is empty too.
  const bool given = !absent(domains);
  if (fitted && !given) invalid("fitted with domains; " + std::string(context) + " needs domains too");
  if (!fitted && given) invalid("fitted without domains; " + std::string(context) + " takes none");
  if (!fitted) return std::nullopt;
  // Maps the key of a fitted label to its position in the fitted list, which is the code that the
  // samples carry.
  std::unordered_map<std::string, std::uint32_t> at;
  for (std::size_t i = 0; i < fitted->size(); ++i)
    at.try_emplace(search::label_key((*fitted)[i]), static_cast<std::uint32_t>(i));
  // The targets are coded by their own list of labels, so the codes need translating. With fitted
  // labels [A, B] and target labels [B, A], `distinct` is [1, 0], and a target with code 0 gets
  // the fitted code 1. Working by distinct label keeps text lookups out of the loop over targets.
  const DomainCodes read = fit_codes(domains, n);
  std::vector<std::optional<std::uint32_t>> distinct(read.labels.size());
  for (std::size_t i = 0; i < read.labels.size(); ++i)
    if (auto it = at.find(search::label_key(read.labels[i])); it != at.end())
      distinct[i] = it->second;
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<std::uint32_t> code = distinct[read.codes[i]];
    // An unknown label stops the call only when a target uses it, and the targets are walked in
    // order, so the message names the label of the first such target.
    if (!code) invalid("domain " + search::label_key(read.labels[read.codes[i]]) + " has no samples");
    out[i] = *code;
  }
  return out;
}

// One code row shared by every realization, or one per realization for an
// (n, targets) array of simulated domains.
std::optional<std::vector<std::vector<std::uint32_t>>> realization_domains(
    const std::optional<std::vector<json::Value>>& fitted, nb::handle domains,
    std::size_t n_targets, std::size_t n) {
  if (!absent(domains)) {
    nb::module_ np = nb::module_::import_("numpy");
    const long ndim = nb::cast<long>(np.attr("ndim")(domains));
    if (ndim == 2) {
      nb::object array = np.attr("asarray")(domains);
      const std::size_t count = nb::len(array);
      // Row k of the array is the domain set of realization k, so the number of rows has to equal
      // n exactly.
      if (count != n)
        invalid("domains: expected " + std::to_string(n) + " realizations of domains, got " +
                std::to_string(count));
      std::vector<std::vector<std::uint32_t>> out;
      out.reserve(count);
      // The dereference relies on node_domains: a row of the array is not None, so the call either
      // throws, for instance when fit had no domains, or returns codes.
      for (nb::handle row : array) out.push_back(*node_domains(fitted, row, n_targets, "simulate"));
      return out;
    }
  }
  // Also handles missing domains: node_domains decides whether that is an error, and an empty
  // result means a run without domains. A single row is later picked by every realization through
  // k % 1 = 0.
  auto row = node_domains(fitted, domains, n_targets, "simulate");
  if (!row) return std::nullopt;
  return std::vector<std::vector<std::uint32_t>>{std::move(*row)};
}

// `domains` unchanged, or the `domain_column` of the targets.
nb::object domain_arg(nb::handle targets, nb::handle domains, nb::handle domain_column) {
  const bool by_values = !absent(domains), by_column = !absent(domain_column);
  if (by_values && by_column) invalid("give one of domains or domain_column");
  if (by_values) return nb::borrow(domains);
  // The name is looked up in the container of targets, so `domain_column` needs targets that have
  // columns.
  if (by_column) return named(targets, to_str(domain_column, "domain_column"), "domain_column");
  return nb::none();
}

// Trend at the targets follows the fit: required when the samples had one, refused when they had
// none. An empty result therefore means no trend at all, and sgs_simulate uses it as that flag.
std::optional<std::vector<double>> trend_at(bool fitted_with_trend, nb::handle targets,
                                            std::size_t n_targets, nb::handle trend) {
  if (!fitted_with_trend) {
    if (!absent(trend)) invalid("trend at the targets needs trend at fit");
    return std::nullopt;
  }
  if (absent(trend)) invalid("fitted with a trend; give trend at the targets");
  std::vector<double> out = finite(column(targets, trend, "trend"), "trend");
  same_length(n_targets, out.size(), "trend");
  return out;
}

// A str names a column of the container; anything else is taken as given.
nb::object resolve(nb::handle container, nb::handle value, std::string_view name) {
  if (absent(value)) return nb::none();
  return column(container, value, name);
}

// ---- conditioning data -----------------------------------------------------------------

// The conditioning data of a continuous simulator, co-located samples removed.
struct Data {
  std::vector<core::Point3> points;
  std::vector<double> values;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<std::uint32_t>> holes;
  std::optional<std::vector<double>> trend;
  // Codes into the label list that is stored next to the data; that list must keep its order for
  // them to stay valid.
  std::optional<std::vector<std::uint32_t>> domains;
  std::optional<std::vector<double>> secondary;
};

// The span borrows the vector inside the optional, so that optional must stay alive and unchanged
// while the span is in use.
template <class T>
std::optional<std::span<const T>> span_of(const std::optional<std::vector<T>>& v) {
  if (!v) return std::nullopt;
  return std::span<const T>(*v);
}

// Fits and drops the transforms the simulation will fit again, so data that
// no simulation could use are refused now.
void check_data(const Data& d, std::size_t classes) {
  unwrap(sim::Transforms::fit(d.values, span_of(d.weights), span_of(d.domains), span_of(d.trend),
                              classes));
}

// What read_data hands to sgs_fit. `labels` is filled exactly when `data.domains` is, and position
// i holds the label of code i.
struct Fitted {
  Data data;
  std::optional<std::vector<json::Value>> labels;
};

Fitted read_data(nb::handle coords, nb::handle values_obj, nb::handle weights_obj,
                 nb::handle holes_obj, nb::handle trend_obj, nb::handle domains,
                 nb::handle domain_column, nb::handle secondary_obj, std::size_t classes,
                 std::span<const PySearch> passes) {
  // The values are read first because their count n is what the domains, the other columns and the
  // coordinates are measured against.
  std::vector<double> values = finite(column(coords, values_obj, "values"), "values");
  const std::size_t n = values.size();

  std::optional<DomainCodes> codes;
  if (!absent(domains) && !absent(domain_column)) invalid("give one of domains or domain_column");
  if (!absent(domains) || !absent(domain_column))
    codes = domain_codes(coords, domains, domain_column, n);
  std::optional<std::vector<Label>> labels;
  if (codes) labels = codes->labels;
  // The resolved passes are dropped here. The call lets a pass that does not fit these labels stop
  // the fit; simulate resolves the passes again from the stored labels.
  search::resolve_all(passes, labels);

  // Reads one optional column, by name from `coords` or as given, and insists on one value per
  // sample before co-located samples are dropped.
  auto per_sample = [&](nb::handle obj, std::string_view name) -> std::optional<std::vector<double>> {
    if (absent(obj)) return std::nullopt;
    std::vector<double> v = finite(column(coords, obj, name), name);
    same_length(n, v.size(), name);
    return v;
  };
  std::optional<std::vector<double>> weights = per_sample(weights_obj, "weights");
  // The column is only looked up here. It is coded after the coordinates, so a problem with the
  // coordinates is reported before one with the ids.
  nb::object hole_column = resolve(coords, holes_obj, "holes");
  std::optional<std::vector<double>> trend = per_sample(trend_obj, "trend");
  std::optional<std::vector<double>> secondary = per_sample(secondary_obj, "secondary");

  // Located: the coordinates, the hole ids, then co-located samples dropped.
  std::vector<core::Point3> points = coords_arg(coords);
  same_length(points.size(), n, "values");
  std::optional<Holes> hole_ids;
  if (!absent(hole_column)) hole_ids = py::holes(hole_column, n);
  std::optional<std::span<const std::string>> hole_texts;
  if (hole_ids) hole_texts = std::span<const std::string>(hole_ids->texts);
  std::optional<std::span<const std::uint32_t>> code_view;
  if (codes) code_view = std::span<const std::uint32_t>(codes->codes);
  // `kept` holds positions in the original sample order. Every array below is picked with this
  // same list, which keeps them parallel: with kept = {0, 2}, sample 2 becomes entry 1 of each.
  // The spans passed in view `hole_ids` and `codes`, which live to the end of the function.
  const std::vector<std::size_t> kept = distinct_in(points, hole_texts, code_view);

  Fitted out;
  Data& d = out.data;
  d.points = pick(points, kept);
  d.values = pick(values, kept);
  if (weights) d.weights = pick(*weights, kept);
  if (hole_ids) d.holes = pick(hole_ids->codes, kept);
  if (trend) d.trend = pick(*trend, kept);
  if (codes) d.domains = pick(codes->codes, kept);
  if (secondary) d.secondary = pick(*secondary, kept);
  // Runs on the reduced data, since those are what the simulation gets.
  check_data(d, classes);
  if (codes) {
    out.labels.emplace();
    // The full label list is stored even if dropping samples left a label unused. Removing an
    // entry would shift the later positions and break the codes in `domains`.
    for (const Label& l : codes->labels) out.labels->push_back(search::label_json(l));
  }
  return out;
}

// ---- SGS ----------------------------------------------------------------------------------

struct PySgs {
  variogram::Variogram variogram;
  std::vector<PySearch> search;
  std::uint64_t classes = 10;
  std::optional<std::string> length_unit;
  std::optional<Data> data;
  std::optional<std::vector<json::Value>> labels;
  std::optional<double> correlation;
  std::optional<std::string> unit;
  // Length unit and crs of the samples, kept so that simulate can compare them with those of the
  // targets.
  std::optional<std::string> samples_length_unit;
  std::optional<std::string> crs;
  BusyFlag busy;
};

// The order of the parameters is a contract: sgs_init, sgs_fit and sgs_simulate read them by
// position. In simulate, cutoffs is 3, keep is 6 and density is 18, so a parameter inserted in the
// middle shifts the later indices. The default texts serve the signature; the values themselves
// are set again in the functions, such as 100 for n.
struct SgsSigs {
  Signature init = Signature("SGS.__init__")
                       .positional("variogram")
                       .positional("search")
                       .keyword_only("classes", "10")
                       .returns("None");
  Signature fit = Signature("SGS.fit")
                      .positional("coords")
                      .positional("values")
                      .keyword_only("weights", "None")
                      .keyword_only("holes", "None")
                      .keyword_only("trend", "None")
                      .keyword_only("domains", "None")
                      .keyword_only("domain_column", "None")
                      .keyword_only("secondary", "None")
                      .keyword_only("correlation", "None")
                      .returns("SGS");
  Signature simulate = Signature("SGS.simulate")
                           .positional("targets")
                           .keyword_only("n", "100")
                           .keyword_only("seed", "0")
                           .keyword_only("cutoffs", "None")
                           .keyword_only("quantiles", "...")
                           .keyword_only("tolerances", "...")
                           .keyword_only("keep", "None")
                           .keyword_only("anisotropy", "None")
                           .keyword_only("blocks", "None")
                           .keyword_only("window", "None")
                           .keyword_only("groups", "None")
                           .keyword_only("trend", "None")
                           .keyword_only("domains", "None")
                           .keyword_only("domain_column", "None")
                           .keyword_only("secondary", "None")
                           .keyword_only("path", "None")
                           .keyword_only("batch", "None")
                           .keyword_only("grade_tonnage_cutoffs", "None")
                           .keyword_only("density", "None")
                           .keyword_only("tonnage", "None")
                           .keyword_only("categories", "None")
                           .returns("SimulationSummary");
};

// A function-local static is built on first use and stays at one address until the program ends,
// which sig_text needs for its keys.
const SgsSigs& sgs_sigs() {
  static const SgsSigs s;
  return s;
}

// Caches the text by the address of the signature, so it must only be given signatures that live
// as long as the program. References into an unordered_map survive later insertions, so the
// returned string stays valid.
const std::string& sig_text(const Signature& s) {
  static std::unordered_map<const Signature*, std::string> texts;
  auto [it, fresh] = texts.try_emplace(&s);
  if (fresh) it->second = s.text();
  return it->second;
}

// `self` points to raw memory. The arguments are all read before the placement new, so a bad one
// throws before any object exists there; afterwards the members are only filled with finished
// values.
void sgs_init(PySgs* self, nb::args args, nb::kwargs kwargs) {
  Bound b = sgs_sigs().init.bind(args, kwargs);
  PyVariogram v = variogram_arg(b[0], "variogram");
  std::vector<PySearch> passes = search::searches(b[1]);
  const std::uint64_t classes = b.given(2) ? to_unsigned(b[2], "classes") : 10;
  // Collects the length units of the passes so that they and the variogram are reduced to one
  // unit, which fit then compares with the samples.
  std::vector<units::OptUnit> lengths;
  for (const PySearch& p : passes) lengths.push_back(p.length_unit);
  units::OptUnit length = units::common_length(v.units.length_unit, lengths);
  passes = search::plain_searches(b[1], "SGS");
  PySgs* made = new (self) PySgs();
  made->variogram = std::move(v.model);
  made->search = std::move(passes);
  made->classes = classes;
  made->length_unit = std::move(length);
}

// Works on locals and assigns the members only at the end. A call that throws on the way leaves an
// earlier fit fully usable, with data, labels and units that still belong together.
void sgs_fit(PySgs& self, const Bound& b) {
  nb::handle coords = b[0];
  nb::handle secondary = b.get(7, nb::none());
  nb::handle correlation = b.get(8, nb::none());
  if (!absent(correlation) && absent(secondary)) invalid("correlation needs secondary");
  // The result is dropped: the conversion is there to raise the type error of a correlation that
  // is not a number.
  if (!absent(correlation)) to_float(correlation, "correlation");
  units::OptUnit unit = units::of(b[1], coords);
  units::OptUnit samples_length = units::length_of(coords);
  units::OptUnit crs = units::crs_of(coords);
  // Units are compared only when both sides state one. Lengths in "m" against samples in "ft" are
  // refused, while samples without a unit are accepted as they are.
  if (self.length_unit && samples_length && *self.length_unit != *samples_length)
    invalid("the variogram and search lengths are in " + *self.length_unit + " and samples in " +
            *samples_length + "; convert one with to_length_unit('" + *self.length_unit + "')");
  Fitted fitted = read_data(coords, b[1], b.get(2, nb::none()), b.get(3, nb::none()),
                            b.get(4, nb::none()), b.get(5, nb::none()), b.get(6, nb::none()),
                            secondary, self.classes, self.search);
  // The collocated secondary needs the co-simulation engine, which this
  // build does not carry yet.
  if (fitted.data.secondary) invalid("SGS does not take a secondary variable yet");
  self.unit = std::move(unit);
  self.samples_length_unit = std::move(samples_length);
  self.crs = std::move(crs);
  self.data = std::move(fitted.data);
  self.labels = std::move(fitted.labels);
  self.correlation.reset();
}

// True for block models of every layout but the sub-blocked one. Targets that are not a block
// model give a null pointer and so false.
bool shared_grid(nb::handle targets) {
  const core::BlockModel* model = block_model_of(targets);
  return model && !std::holds_alternative<core::Subblocked>(model->layout());
}

// The first reason the passes rule out the shared multigrid path.
std::optional<std::string_view> pass_blocker(std::span<const estimation::Search> passes) {
  for (const auto& s : passes)
    if (s.octant || s.sectors) return "octant or sector searches";
  for (const auto& s : passes)
    if (s.high_grade) return "high-grade restrictions";
  for (const auto& s : passes)
    if (s.soft) return "soft boundaries";
  for (const auto& s : passes)
    if (s.min_holes) return "min_holes";
  return std::nullopt;
}

// Turns the arguments into plain C++ data, runs the realizations without the GIL and wraps the
// summary. The numbered steps fix which error is reported first when several apply: argument types
// come before the check for a fit, and the targets before domains and trend.
nb::object sgs_simulate(const PySgs& self, const Bound& b) {
  nb::handle targets = b[0];
  const std::size_t n = b.given(1) && !b[1].is_none() ? to_unsigned(b[1], "n") : 100;
  const std::uint64_t seed = b.given(2) && !b[2].is_none() ? to_unsigned(b[2], "seed") : 0;
  std::vector<double> quantiles = float_list(b.get(4, nb::none()), "quantiles");
  std::vector<double> tolerances = float_list(b.get(5, nb::none()), "tolerances");
  nb::handle anisotropy_obj = b.get(7, nb::none());
  // Points into the caller's Python object and stays null without local anisotropy; the later
  // steps test it for that.
  const estimation::LocalAnisotropy* anisotropy = nullptr;
  if (!absent(anisotropy_obj)) {
    anisotropy = local_anisotropy_of(anisotropy_obj);
    if (!anisotropy) not_instance(anisotropy_obj, "LocalAnisotropy", "anisotropy");
  }
  nb::handle blocks = b.get(8, nb::none());
  if (!absent(blocks) && !block_model_of(blocks)) not_instance(blocks, "BlockModel", "blocks");
  std::optional<std::vector<double>> window;
  if (!absent(b.get(9, nb::none()))) window = float_list(b[9], "window");
  std::optional<std::string> path;
  if (!absent(b.get(15, nb::none()))) path = to_str(b[15], "path");
  if (!absent(b.get(16, nb::none()))) to_unsigned(b[16], "batch");

  // 1. cutoffs in the unit of the values
  std::vector<double> cutoffs;
  // Cutoffs are read against the unit of the fitted values, so they can be compared with the
  // simulated values directly.
  if (!absent(b.get(3, nb::none()))) cutoffs = units::values(b[3], view(self.unit), "cutoffs");
  std::optional<std::vector<double>> gt_cutoffs;
  if (!absent(b.get(17, nb::none())))
    gt_cutoffs = units::values(b[17], view(self.unit), "grade_tonnage_cutoffs");
  // 2.
  if (!self.data) invalid(kNotFitted);
  const Data& data = *self.data;
  // 3.
  units::check_against(view(self.samples_length_unit), view(self.crs), targets,
                       {"samples", "targets"});
  // 4.
  if (path && *path != "shared" && *path != "random")
    invalid("path must be 'shared' or 'random', got \"" + *path + "\"");
  // 5. The nodes are the targets: a block model's rows at their centroids.
  const std::vector<core::Point3> nodes = search::targets(targets);
  const std::size_t m = nodes.size();
  // 6.
  nb::object domains = domain_arg(targets, b.get(12, nb::none()), b.get(13, nb::none()));
  const auto domain_rows = realization_domains(self.labels, domains, m, n);
  // 7. Fitted data never hold a secondary (fit refuses one).
  if (!absent(b.get(14, nb::none()))) invalid("secondary at the targets needs secondary at fit");
  // 8.
  const std::vector<estimation::Search> passes = search::resolve_all(self.search, self.labels);
  // 9.
  const std::optional<std::vector<double>> node_trend =
      trend_at(data.trend.has_value(), targets, m, b.get(11, nb::none()));
  // 10. The first blocker of the shared path. Without one the shared path
  // would be taken; this build runs every simulation on the random path.
  std::optional<std::string_view> blocker;
  // Only an explicit path='shared' turns a blocker into an error. Domains count as simulated from
  // two rows on, so a two-dimensional array with n = 1 does not block.
  if (!shared_grid(targets))
    blocker = "targets that are not a regular or masked BlockModel";
  else if (anisotropy)
    blocker = "local anisotropy";
  else if (domain_rows && domain_rows->size() > 1)
    blocker = "simulated domains";
  else
    blocker = pass_blocker(passes);
  if (path && *path == "shared" && blocker)
    invalid("path='shared' does not support " + std::string(*blocker) + "; use path='random'");
  // 12-13. Reporting rows other than the targets themselves are not built yet.
  nb::handle groups = b.get(10, nb::none());
  // Contradictory arguments are tested before the general refusal below, so the caller gets the
  // more specific message.
  if (window && !absent(groups)) invalid("give one of window or groups");
  const bool tonnage_args = !absent(b.get(18, nb::none())) || !absent(b.get(19, nb::none())) ||
                            !absent(b.get(20, nb::none()));
  if (!gt_cutoffs && tonnage_args)
    invalid("density, tonnage and categories go with grade_tonnage_cutoffs");
  if (!absent(blocks) || window || !absent(groups) || gt_cutoffs)
    invalid("SGS.simulate does not take blocks, window, groups or grade_tonnage_cutoffs yet");
  // 14.
  std::optional<estimation::LocalAnisotropy> local;
  // The anisotropy is evaluated at the nodes once, before the run, and all realizations read the
  // same list. These locals must stay alive until the run has ended.
  std::vector<variogram::Anisotropy> local_items;
  if (anisotropy) {
    local = unwrap(anisotropy->at(nodes));
    local_items = local->anisotropies();
  }
  // 15-16.
  sim::ContinuousOptions options;
  options.cutoffs = std::move(cutoffs);
  options.quantiles = std::move(quantiles);
  options.tolerances = std::move(tolerances);
  options.keep = keep_arg(b.get(6, nb::none()));

  // 17. Realization k depends on k alone; the driver folds in index order.
  const sim::AnisotropyList field(local_items);
  // The list object exists in either case; a null pointer is what tells sgs_in that there is no
  // local anisotropy.
  const sim::AnisotropyField* field_ptr = anisotropy ? &field : nullptr;
  const variogram::Variogram& vario = self.variogram;
  // Computes realization k. It runs without the GIL, so it must not touch Python objects, and
  // everything it captures by reference was converted beforehand. What it writes is local to the
  // call; the shared data are only read, so the result does not depend on other realizations.
  auto one = [&](std::size_t k) -> sim::SimResult<std::vector<double>> {
    sim::SgsParams params{passes, sim::child(seed, k)};
    std::optional<sim::DomainCodes> codes;
    if (domain_rows) {
      // With one shared row the index is k % 1 = 0; with one row per realization it is k itself.
      // The fitted codes exist whenever `domain_rows` does, because fit stores labels and domains
      // together.
      const auto& row = (*domain_rows)[k % domain_rows->size()];
      codes = sim::DomainCodes{*data.domains, row};
    }
    std::optional<sim::TrendInput> trend;
    // `node_trend` is set only when the data have a trend, so both dereferences hold.
    if (node_trend) trend = sim::TrendInput{*data.trend, *node_trend, self.classes};
    return sim::sgs_in(data.points, data.values, span_of(data.weights), span_of(data.holes), codes,
                       trend, nodes, vario, params, field_ptr);
  };
  // The lambda limits the release to the run itself. The GIL is held again before the error is
  // raised or the summary is turned into a Python object, both of which need it.
  sim::SimResult<sim::ContinuousSummary> result = [&] {
    nb::gil_scoped_release release;
    return sim::continuous(n, options, one);
  }();
  if (!result) raise_error(result.error());
  // 18.
  return wrap_summary(std::move(*result), std::nullopt, self.unit, std::nullopt);
}

}  // namespace

// Sits outside the unnamed namespace so that other sources can link to it. The parts are taken by
// value and moved, so the Python object owns its summary and does not depend on the simulator.
nb::object wrap_summary(sim::ContinuousSummary summary,
                        std::optional<std::vector<json::Value>> groups,
                        std::optional<std::string> unit, std::optional<std::string> tonnes_unit) {
  return nb::cast(PySimulationSummary{std::move(summary), std::move(groups), std::move(unit),
                                      std::move(tonnes_unit)});
}

}  // namespace gralven::py

namespace gralven::py {

void bind_simulation(nb::module_& m) {
  auto sgs = add_class<PySgs>(
      m, "SGS",
      "Sequential Gaussian simulation from a normal-score variogram and one or\n"
      "more search passes.");
  const SgsSigs& s = sgs_sigs();
  sgs.def("__init__", &sgs_init, nb::sig(sig_text(s.init).c_str()));
  sgs.def(
      "fit",
      [](nb::handle self_obj, nb::args args, nb::kwargs kwargs) {
        PySgs& self = nb::cast<PySgs&>(self_obj);
        Bound b = sgs_sigs().fit.bind(args, kwargs);
        // Held until the new data are in place, so that a fit does not replace vectors that a
        // running simulate still reads.
        BusyGuard guard(self.busy);
        sgs_fit(self, b);
        return nb::borrow(self_obj);
      },
      nb::sig(sig_text(s.fit).c_str()),
      "Stores the conditioning data; returns the simulator itself.\n"
      "\n"
      "coords: (n, 2) or (n, 3) array, PointSet or BlockModel.\n"
      "values, weights, holes, trend: arrays or columns of coords.\n"
      "domains / domain_column: domain labels of the samples.");
  sgs.def(
      "simulate",
      [](PySgs& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sgs_sigs().simulate.bind(args, kwargs);
        // Held for the whole call because the run gives up the GIL while it still reads the fitted
        // data through spans and references; a fit from another thread would free those vectors.
        SharedGuard guard(self.busy);
        return sgs_simulate(self, b);
      },
      nb::sig(sig_text(s.simulate).c_str()),
      "Simulates `n` realizations at the targets and summarizes them.");
  sgs.def_prop_ro(
      "correlation",
      [](const PySgs& self) -> nb::object {
        if (!self.correlation) return nb::none();
        return nb::float_(*self.correlation);
      },
      "Correlation of the primary and secondary scores; None without a secondary.");

  // Static because the lambda below uses it without a capture, on calls made long after this
  // function has returned.
  static const Signature seed_sig =
      Signature("_realization_seed").positional("seed").positional("k").returns("int");
  add_function(
      m, "_realization_seed",
      [](nb::args args, nb::kwargs kwargs) {
        Bound b = seed_sig.bind(args, kwargs);
        const std::uint64_t seed = to_unsigned(b[0], "seed");
        // Both arguments must be unsigned integers; k is the index of the realization, counted
        // from 0 as in simulate.
        const std::uint64_t k = to_unsigned(b[1], "k");
        return nb::int_(random::child(seed, k));
      },
      nb::sig(seed_sig.text().c_str()),
      "The seed of realization `k` of a run seeded with `seed`.");

  bind_summary(m);
}

}  // namespace gralven::py
