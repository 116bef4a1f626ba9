// The neighbourhood functions of the estimation interface: compare,
// hole_distance and neighborhood_stats.
#include <arrow/api.h>
#include "py/bind/nb.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/core/table.h"
#include "py/estimation/search.h"
#include "gralven/estimation/neighborhood.h"
#include "gralven/estimation/validate.h"
#include "gralven/util/arrow.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace {

// Each Signature serves twice: its text is shown as the Python signature, and its bind() sorts the
// call's arguments into the indices the functions read. The order of the parameters is therefore
// part of the code below.
struct Sigs {
  Signature compare = Signature("compare")
                          .positional("estimate")
                          .positional("truth")
                          .keyword_only("data", "None")
                          .returns("dict");
  // Read as targets 0, coords 1, holes 2, n 3, search 4, domains 5, domain_column 6.
  Signature hole_distance = Signature("hole_distance")
                                .positional("targets")
                                .positional("coords")
                                .positional("holes")
                                .positional("n")
                                .keyword_only("search", "None")
                                .keyword_only("domains", "None")
                                .keyword_only("domain_column", "None")
                                .returns("numpy.ndarray");
  // Read as targets 0, coords 1, values 2, k 3, radius 4, variogram 5, holes 6. The 8 shown for k
  // is only text; the function body repeats it as the real fallback, and the two must agree.
  Signature neighborhood_stats = Signature("neighborhood_stats")
                                     .positional("targets")
                                     .positional("coords")
                                     .positional("values")
                                     .keyword_only("k", "8")
                                     .keyword_only("radius", "...")
                                     .keyword_only("variogram", "None")
                                     .keyword_only("holes", "None")
                                     .returns("Table");
};

// Built on first use and kept until the program ends, so no signature depends on static
// initialization order.
const Sigs& sigs() {
  static const Sigs s;
  return s;
}

constexpr const char* kCompareDoc =
    "Compares estimates with true values.\n"
    "\n"
    "estimate, truth: 1-D numeric arrays of equal length, or column names of data.\n"
    "data: a container, Table or dict holding the named columns.\n"
    "\n"
    "Returns a dict: n (pairs compared; pairs with NaN or infinite values are\n"
    "skipped), mean_error (mean of estimate - truth), rmse, correlation and slope\n"
    "(of the regression of truth on estimate).";

constexpr const char* kHoleDistanceDoc =
    "Mean distance from each target to its n nearest drill holes.\n"
    "\n"
    "targets: array, PointSet or BlockModel.\n"
    "coords: sample locations, (n, 2) or (n, 3), or a container.\n"
    "holes: hole id of each sample, or the column of coords holding them; the\n"
    "    distance to a hole is that of its nearest sample.\n"
    "n: number of holes averaged, or a sequence of such numbers.\n"
    "search: a Search whose ellipsoid sets the distance and whose radius the reach.\n"
    "domains: (target_domains, sample_domains); targets see only samples of their domain.\n"
    "domain_column: instead of domains, a column of targets and coords (or a pair).\n"
    "\n"
    "Returns one distance per target (a 1-D array for an integer n, else an array of\n"
    "shape (targets, len(n))); inf where fewer than n holes are in reach.";

constexpr const char* kNeighborhoodStatsDoc =
    "Distance and value statistics of the samples around each target.\n"
    "\n"
    "targets: array, PointSet or BlockModel.\n"
    "coords: sample locations, (n, 2) or (n, 3), or a container.\n"
    "values: one finite value per sample, or the column of coords holding them.\n"
    "k: number of nearest samples for the distance and value statistics.\n"
    "radius: reach of the counts n_within and n_holes (default unbounded).\n"
    "variogram: a Variogram whose anisotropy sets the distance.\n"
    "holes: hole id of each sample, or a column of coords.\n"
    "\n"
    "Returns a Table with one row per target: n_within, n_holes, nearest_dist,\n"
    "mean_dist_knn, max_dist_knn, value_mean, value_var, value_min, value_max and\n"
    "value_idw (inverse-squared-distance weighted mean).";

// Both columns are read with floats() and not with finite(), because pairs holding NaN are meant
// to reach the engine, which skips them. For estimates 1, 2, NaN against truths 1.5, 2, 3, n is 2
// and mean_error is (-0.5 + 0) / 2 = -0.25.
nb::object compare(nb::args args, nb::kwargs kwargs) {
  Bound b = sigs().compare.bind(args, kwargs);
  nb::handle data = b.get(2, nb::none());
  const std::vector<double> estimate = floats(column(data, b[0], "estimate"), "estimate");
  const std::vector<double> truth = floats(column(data, b[1], "truth"), "truth");
  // Lengths are not compared here; an error the engine returns is raised by unwrap.
  const estimation::Comparison c = unwrap(estimation::compare(estimate, truth));
  nb::dict out;
  out["n"] = nb::cast(c.n);
  out["mean_error"] = nb::cast(c.mean_error);
  out["rmse"] = nb::cast(c.rmse);
  out["correlation"] = nb::cast(c.correlation);
  out["slope"] = nb::cast(c.slope);
  return out;
}

constexpr std::string_view kHoleCounts = "n must be a positive integer or a sequence of them";

// A non-negative integer, or nothing.
std::optional<std::uint64_t> count_of(nb::handle v) {
  // The index protocol admits Python and NumPy integers but no floats, so 3.0 gives nothing. An
  // empty result is not yet an error: hole_distance() goes on to try the argument as a sequence.
  if (PyUnicode_Check(v.ptr()) || !PyIndex_Check(v.ptr())) return std::nullopt;
  return unsigned_or_none(v);
}

// The per-sample ids of `obj` in NumPy's text form: the hole reader.
Holes hole_ids(nb::handle obj, std::size_t n) {
  // Also used for domain labels, where the caller takes the texts: targets and samples are read in
  // two separate calls, and matching texts does not rely on the codes of both calls agreeing.
  std::optional<Holes> h = holes(obj, n);
  if (!h) invalid("holes must be a 1-D sequence of ids");
  return *std::move(h);
}

// Arguments are converted in numbered steps, then the targets are split into groups by domain. The
// engine runs once per group, and its distances are written back to the targets' original
// positions.
nb::object hole_distance(nb::args args, nb::kwargs kwargs) {
  Bound b = sigs().hole_distance.bind(args, kwargs);
  // Points into the caller's Search object, which the call's arguments keep alive; null means no
  // search was given.
  const PySearch* search = nullptr;
  if (!absent(b[4])) search = &instance<PySearch>(b[4], "Search", "search");
  nb::handle domains = b[5];
  // The size must be checked here because PyTuple_GET_ITEM below does no checking of its own. A
  // list of two is refused as well.
  if (!absent(domains) && (!PyTuple_Check(domains.ptr()) || PyTuple_GET_SIZE(domains.ptr()) != 2))
    not_instance(domains, "tuple", "domains");
  nb::handle target_arg = b[0];
  nb::handle coords_obj = b[1];

  // 1. The domain column as a pair against targets and coords.
  std::optional<std::pair<nb::object, nb::object>> labels;
  if (!absent(b[6])) {
    if (!absent(domains)) invalid("give one of domains or domain_column");
    // One column name, or a pair of them, is resolved into a label sequence for the targets and
    // one for the samples, the same form that domains has.
    labels = pair(target_arg, coords_obj, b[6], "domain_column");
  } else if (!absent(domains)) {
    // The tuple lends its items, so borrow() takes a reference of its own for each.
    labels = std::pair<nb::object, nb::object>(nb::borrow(PyTuple_GET_ITEM(domains.ptr(), 0)),
                                               nb::borrow(PyTuple_GET_ITEM(domains.ptr(), 1)));
  }
  // 2, 3. Samples and their holes.
  const std::vector<core::Point3> coords = coords_arg(coords_obj);
  const std::size_t ns = coords.size();
  // The codes run parallel to coords: codes[j] is the hole of sample j.
  const Holes hole = hole_ids(column(coords_obj, b[2], "holes"), ns);
  // 4. The counts.
  std::vector<std::uint64_t> n;
  // Remembers the form of n for the result: n=3 returns a 1-D array, while n=[3] returns shape
  // (targets, 1).
  bool scalar = false;
  if (std::optional<std::uint64_t> one = count_of(b[3])) {
    n.push_back(*one);
    scalar = true;
  } else if (PyIndex_Check(b[3].ptr()) || PyUnicode_Check(b[3].ptr()) ||
             PyBytes_Check(b[3].ptr()) || !PySequence_Check(b[3].ptr())) {
    // Reached by integers that count_of() refused, such as -1, and by text and bytes. The latter
    // are sequences too, and the bytes value b"\x03" would otherwise pass as the list [3].
    invalid(kHoleCounts);
  } else {
    // PySequence_Fast returns a new reference, or null with a Python error set. That error is
    // cleared so that the message about n is raised in its place. The items read in the loop are
    // borrowed from this object, which has to stay alive until the loop ends.
    nb::object fast = nb::steal(PySequence_Fast(b[3].ptr(), ""));
    if (!fast.is_valid()) {
      PyErr_Clear();
      invalid(kHoleCounts);
    }
    const Py_ssize_t len = PySequence_Fast_GET_SIZE(fast.ptr());
    for (Py_ssize_t i = 0; i < len; ++i) {
      std::optional<std::uint64_t> c = count_of(PySequence_Fast_GET_ITEM(fast.ptr(), i));
      if (!c) invalid(kHoleCounts);
      n.push_back(*c);
    }
  }
  // 5. Targets.
  const std::vector<core::Point3> points = search::targets(target_arg);
  const std::size_t nt = points.size();
  // 6. Groups of targets and samples by domain.
  struct Group {
    // Indices into points, in ascending order; they also say where the group's results belong.
    std::vector<std::size_t> targets;
    // Indices into coords and the hole codes.
    std::vector<std::size_t> samples;
  };
  std::vector<Group> groups;
  if (labels) {
    std::vector<std::string> target_labels, sample_labels;
    try {
      target_labels = hole_ids(labels->first, nt).texts;
      sample_labels = hole_ids(labels->second, ns).texts;
    } catch (const nb::python_error& e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception and pass through unchanged;
      // other Python errors are replaced by a message that names domains, since hole_ids() speaks
      // of holes.
      if (!e.matches(PyExc_Exception)) throw;
      invalid("domains must be two 1-D sequences of labels");
    }
    // Groups are numbered in the order their labels first appear among the targets. Target labels
    // a, b, a with sample labels b, c, a give group 0 with targets 0 and 2 and sample 2, and group
    // 1 with target 1 and sample 0.
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < nt; ++i) {
      // The current group count is the index the new group will get, so the group has to be
      // appended whenever the label was added.
      auto [it, added] = index.try_emplace(target_labels[i], groups.size());
      if (added) groups.emplace_back();
      groups[it->second].targets.push_back(i);
    }
    for (std::size_t j = 0; j < ns; ++j) {
      auto it = index.find(sample_labels[j]);
      // Samples whose label no target carries are left out, like c in the example. A target domain
      // without samples keeps its group, with an empty sample list.
      if (it != index.end()) groups[it->second].samples.push_back(j);
    }
  } else {
    // Without domains a single group lists all indices in order, so the loop below needs no second
    // path.
    Group all;
    all.targets.resize(nt);
    for (std::size_t i = 0; i < nt; ++i) all.targets[i] = i;
    all.samples.resize(ns);
    for (std::size_t j = 0; j < ns; ++j) all.samples[j] = j;
    groups.push_back(std::move(all));
  }
  // 7. The metric.
  const double radius = search ? search->engine.radius : std::numeric_limits<double>::infinity();
  // Points into the Search object, and is null when there is no search or the search has no
  // ellipsoid.
  const variogram::Anisotropy* ellipsoid =
      search && search->engine.anisotropy ? &*search->engine.anisotropy : nullptr;
  // 8. The distances, column per entry of n.
  std::vector<std::vector<double>> result(
      n.size(), std::vector<double>(nt, std::numeric_limits<double>::infinity()));
  // The lambda returns nothing, so the first engine error is carried out through this variable and
  // raised after the interruptible call has ended.
  std::optional<estimation::EstimError> failure;
  run_interruptible([&] {
    // Cleared and refilled for each group, so that their memory is reused from one group to the
    // next.
    std::vector<core::Point3> tp, sp;
    std::vector<std::uint32_t> codes;
    for (const Group& g : groups) {
      tp.clear();
      sp.clear();
      codes.clear();
      for (std::size_t i : g.targets) tp.push_back(points[i]);
      for (std::size_t j : g.samples) {
        sp.push_back(coords[j]);
        codes.push_back(hole.codes[j]);
      }
      auto r = estimation::hole_distance(tp, sp, codes, n, radius, ellipsoid);
      if (!r) {
        failure = std::move(r).error();
        break;
      }
      // The engine's k-th target is the group's k-th index, not the overall one. For a group with
      // targets 0 and 2, its result at k = 1 goes to result[c][2].
      for (std::size_t c = 0; c < n.size(); ++c)
        for (std::size_t k = 0; k < g.targets.size(); ++k) result[c][g.targets[k]] = (*r)[c][k];
    }
  });
  if (failure) raise_error(*failure);
  // A scalar n put exactly one entry in the list, so the first column is the whole result.
  if (scalar) return array1(std::move(result[0]));
  // Turns the columns per entry of n into rows per target: n=[1, 3] with 5 targets goes from 2
  // lists of 5 to 5 rows of 2.
  Rows rows(nt, std::vector<double>(n.size()));
  for (std::size_t c = 0; c < n.size(); ++c)
    for (std::size_t i = 0; i < nt; ++i) rows[i][c] = result[c][i];
  if (nt == 0) {
    // An empty result keeps its column count.
    nb::object numpy = nb::module_::import_("numpy");
    // With no rows, array2 would have no inner list to take the width from; this gives shape (0,
    // 2) for two entries of n.
    return numpy.attr("empty")(nb::make_tuple(0, n.size()), "float64");
  }
  return array2(rows);
}

// Builds one engine sample per coordinate, has the engine compute a record per target, and turns
// those records into the columns of an Arrow batch.
nb::object neighborhood_stats(nb::args args, nb::kwargs kwargs) {
  Bound b = sigs().neighborhood_stats.bind(args, kwargs);
  const std::uint64_t k = b.given(3) ? to_unsigned(b[3], "k") : 8;
  const double radius =
      b.given(4) ? to_float(b[4], "radius") : std::numeric_limits<double>::infinity();
  // Held by value, because the engine gets a pointer to it further down and it must live until
  // then.
  std::optional<variogram::Anisotropy> anisotropy;
  if (!absent(b[5])) anisotropy = variogram_arg(b[5], "variogram").model.anisotropy();
  nb::handle coords_obj = b[1];

  const std::vector<core::Point3> coords = coords_arg(coords_obj);
  const std::size_t ns = coords.size();
  const std::vector<double> values = finite(column(coords_obj, b[2], "values"), "values");
  // The loop below indexes values by coordinate, so the lengths must agree before it starts.
  if (values.size() != ns)
    invalid("values: expected " + std::to_string(ns) + " values, got " +
            std::to_string(values.size()));
  std::optional<Holes> hole;
  if (!absent(b[6])) hole = hole_ids(column(coords_obj, b[6], "holes"), ns);
  std::vector<estimation::Sample> samples(ns);
  for (std::size_t i = 0; i < ns; ++i) {
    estimation::Sample& s = samples[i];
    s.x = coords[i][0];
    s.y = coords[i][1];
    s.z = coords[i][2];
    s.value = values[i];
    // Without holes the field keeps the default of Sample.
    if (hole) s.hole = hole->codes[i];
  }
  const std::vector<core::Point3> points = search::targets(b[0]);
  const variogram::Anisotropy* aniso = anisotropy ? &*anisotropy : nullptr;

  // The names here and the values in row below are matched by position alone, so a new statistic
  // needs an entry at the same place in both and a larger count. With too few entries the arrays
  // still compile, and the rest are null names or zeros.
  constexpr std::size_t kColumns = 10;
  static constexpr const char* kNames[kColumns] = {
      "n_within",   "n_holes",   "nearest_dist", "mean_dist_knn", "max_dist_knn",
      "value_mean", "value_var", "value_min",    "value_max",     "value_idw"};
  std::array<std::vector<double>, kColumns> columns;
  for (auto& c : columns) c.reserve(points.size());
  const std::vector<estimation::NeighborhoodStats> stats = unwrap(run_interruptible_locked(
      [&] { return estimation::neighborhood_stats(points, samples, k, aniso, radius); }));
  for (const estimation::NeighborhoodStats& st : stats) {
    // The two counts are converted to double because the table stores its columns uniformly as
    // float64.
    const double row[kColumns] = {static_cast<double>(st.n_within),
                                  static_cast<double>(st.n_holes),
                                  st.nearest_dist,
                                  st.mean_dist_knn,
                                  st.max_dist_knn,
                                  st.value_mean,
                                  st.value_var,
                                  st.value_min,
                                  st.value_max,
                                  st.value_idw};
    for (std::size_t c = 0; c < kColumns; ++c) columns[c].push_back(row[c]);
  }
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (std::size_t c = 0; c < kColumns; ++c) {
    // The last argument declares the field as not nullable, so a statistic without a value has to
    // be stored as a number such as NaN and not as a null.
    fields.push_back(arrow::field(kNames[c], arrow::float64(), false));
    // Moves the data out, which leaves the entry in columns unusable afterwards.
    arrays.push_back(util::make_float64(std::move(columns[c]), false));
  }
  auto batch =
      arrow::RecordBatch::Make(arrow::schema(std::move(fields)),
                               static_cast<std::int64_t>(points.size()), std::move(arrays));
  // Make() does not compare the columns with the schema or the row count. The row count is that of
  // the targets, while the columns have one entry per engine record, so a difference between the
  // two is caught here.
  if (arrow::Status st = batch->Validate(); !st.ok()) invalid(st.message());
  return wrap_table(std::move(batch));
}

}  // namespace

// The displayed signature is generated from the same object that binds the arguments at call time,
// so the text shown in Python follows a changed parameter list by itself.
void bind_comparisons(nb::module_& m) {
  add_function(m, "hole_distance", hole_distance, nb::sig(sig_text(sigs().hole_distance)),
               kHoleDistanceDoc);
  add_function(m, "compare", compare, nb::sig(sig_text(sigs().compare)), kCompareDoc);
}

void bind_neighborhood_stats(nb::module_& m) {
  add_function(m, "neighborhood_stats", neighborhood_stats,
               nb::sig(sig_text(sigs().neighborhood_stats)), kNeighborhoodStatsDoc);
}

}  // namespace gralven::py
