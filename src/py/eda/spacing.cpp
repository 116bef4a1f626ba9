// data_spacing, uncertainty_curve and required_spacing: the equivalent data
// spacing at target locations and the drill-spacing curve built on it.
// data_spacing runs its engine without the interpreter lock; the curve
// functions are single passes and keep it.
#include "py/bind/nb.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/core/containers.h"
#include "py/drillholes/database.h"
#include "py/eda/common.h"
#include "py/bind/error.h"
#include "py/estimation/search.h"
#include "gralven/blocks/outline.h"
#include "gralven/eda/spacing.h"
#include "gralven/util/arrow.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/core/labels.h"
#include "py/bind/module.h"
#include "py/core/table.h"

namespace gralven::py {

namespace {

using namespace eda_frame;

// --- data_spacing ------------------------------------------------------------------

std::vector<std::uint64_t> ranks(nb::handle n) {
  // One message covers a bad scalar and a bad sequence item, so the caller reads the same rule
  // whichever of the two is refused.
  static constexpr const char* kMessage = "n must be an int or a sequence of int";
  // Integer scalars of any kind (NumPy's included), never bools or arrays.
  auto integral = [](nb::handle v) {
    // Python bools are ints and would pass the index check, so they are ruled out by type. NumPy
    // arrays carry the index slot too, whatever their shape, and it is the sequence check that
    // keeps them out.
    return !PyBool_Check(v.ptr()) && PyIndex_Check(v.ptr()) && !PySequence_Check(v.ptr());
  };
  auto one = [&](nb::handle v) -> std::uint64_t {
    if (!integral(v)) invalid(kMessage);
    const std::int64_t r = to_int(v, "n");
    // The cast alone would wrap a negative rank to a huge unsigned one: -3 would become 2^64 - 3.
    // Mapping it to 0 lets the engine report it like other ranks below 1.
    return r < 0 ? 0 : static_cast<std::uint64_t>(r);  // refused by the engine as below 1
  };
  if (absent(n)) return {4, 5, 6, 7, 8, 9, 10};
  if (integral(n)) return {one(n)};
  // A string satisfies the sequence protocol, so it is refused by type before its characters could
  // be taken as ranks.
  if (PyUnicode_Check(n.ptr()) || !PySequence_Check(n.ptr())) invalid(kMessage);
  std::vector<std::uint64_t> out;
  // An empty sequence gives an empty list here, which goes on to the engine without an error from
  // this function.
  for (const nb::object& item : sequence_list(n)) out.push_back(one(item));
  return out;
}

// Whether (x, y) lies inside the ring by the even-odd rule.
bool inside(const blocks::Ring& ring, double x, double y) {
  bool in = false;
  const std::size_t m = ring.size();
  // j trails i by one vertex and starts at the last, so the closing edge is tested without the
  // ring repeating its first point. For an empty ring m - 1 wraps around, but the loop body does
  // not run and j is not used.
  for (std::size_t i = 0, j = m - 1; i < m; j = i++) {
    const double xi = ring[i][0], yi = ring[i][1], xj = ring[j][0], yj = ring[j][1];
    // Counts crossings of the edge with the ray going right from (x, y). The two comparisons
    // differ only when the edge has one end above y and the other at or below it, so a horizontal
    // edge is skipped and yj - yi is not 0 in the division. For the edge (0, 0) to (4, 4) and y =
    // 1 the crossing is at x = 1: a point at x = 0.5 toggles the flag, one at x = 2 does not.
    if ((y < yi) != (y < yj) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
  }
  return in;
}

// Turns all Python arguments into C++ values first, since the engine lambda further down must not
// touch Python objects. The hull mask and the sparse-search warning then work on the finished
// result, in that order, because the warning leaves out masked targets.
nb::object data_spacing(const Bound& b) {
  const std::vector<core::Point3> targets = search::targets(b[0]);
  nb::object data = nb::borrow(b[1]);
  nb::handle search_arg = b.get(2, nb::none());
  std::optional<double> default_length;
  // For a Drillholes, the interval table supplies the default composite length, and data is then
  // replaced by its samples so that the coordinates and the holes column come from the same rows.
  if (drillholes_of(data)) {
    nb::object columns = data.attr("interval_columns");
    if (columns.is_none()) invalid("data has no interval table to take composites from");
    nb::object samples = data.attr("samples")();
    const std::vector<double> from =
        floats(named(samples, nb::cast<std::string>(columns[nb::int_(1)]), "intervals"), "intervals");
    const std::vector<double> to =
        floats(named(samples, nb::cast<std::string>(columns[nb::int_(2)]), "intervals"), "intervals");
    std::vector<double> lengths;
    // Lengths that are not finite are dropped because NaN has no consistent order and would break
    // the sort below.
    for (std::size_t i = 0; i < std::min(from.size(), to.size()); ++i)
      if (std::isfinite(to[i] - from[i])) lengths.push_back(to[i] - from[i]);
    std::sort(lengths.begin(), lengths.end());  // all finite
    // Median for odd and even counts alike: with 5 lengths both indices are 2, with 4 they are 1
    // and 2, so 1, 1, 2, 3 gives 1.5. Without a finite length the default stays empty, and the
    // volume form then asks for composite_length.
    if (const std::size_t m = lengths.size(); m > 0)
      default_length = (lengths[(m - 1) / 2] + lengths[m / 2]) / 2;
    data = samples;
  }
  const std::vector<core::Point3> points = coords_arg(data);
  std::optional<std::vector<std::uint32_t>> hole_codes;
  if (!absent(b.get(4, nb::none())))
    if (std::optional<Holes> h = holes(column(data, b[4], "holes"), points.size()))
      hole_codes = std::move(h->codes);
  // Read before the form is chosen, so an n of the wrong type is refused even when a Search is
  // given and the ranks go unused.
  const std::vector<std::uint64_t> rank_list = ranks(b.get(5, nb::none()));
  const bool hull = b.given(6) ? to_bool(b[6], "hull") : false;

  eda::SpacingForm form = eda::PlanSpacing{rank_list};
  std::optional<double> composite;
  if (!absent(search_arg)) {
    const PySearch& s = instance<PySearch>(search_arg, "Search", "search");
    nb::handle length_arg = b.get(3, nb::none());
    // An explicit composite_length wins over the median. The default is set only in the Drillholes
    // branch above, so other data must bring its own length for the volume form.
    composite = absent(length_arg) ? default_length : std::optional(to_float(length_arg, "composite_length"));
    if (!composite) invalid("composite_length is required unless data is a Drillholes");
    form = eda::VolumeSpacing{s.engine.anisotropy, s.engine.radius, *composite};
  }
  // The span borrows from hole_codes, which therefore has to stay alive and unchanged until the
  // engine call returns.
  std::optional<std::span<const std::uint32_t>> codes;
  if (hole_codes) codes = std::span<const std::uint32_t>(*hole_codes);
  std::vector<double> out =
      unwrap(run_interruptible([&] { return eda::spacing(points, targets, form, codes); }));

  // Kept apart from the NaN in the result, because the sparse count below also reads a NaN from
  // the engine as too few composites; the flag tells those targets from masked ones.
  std::vector<std::uint8_t> outside(targets.size(), 0);
  if (hull) {
    blocks::BlockResult<std::vector<blocks::Ring>> r = run_interruptible(
        [&] { return blocks::outline(points, std::nullopt, std::nullopt, 0.0); });
    const std::vector<blocks::Ring> rings = unwrap(std::move(r));
    // With no ring, or one of fewer than three vertices, there is no area to be in and every
    // target becomes NaN. The test uses x and y only, so elevation plays no part.
    const blocks::Ring* ring = rings.empty() ? nullptr : &rings.front();
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (ring && ring->size() > 2 && inside(*ring, targets[i][0], targets[i][1])) continue;
      outside[i] = 1;
      out[i] = std::nan("");
    }
  }
  if (const auto* volume = std::get_if<eda::VolumeSpacing>(&form)) {
    const double v = eda::ellipsoid_volume(volume->anisotropy, volume->radius);
    std::size_t inside_count = 0, sparse = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (outside[i]) continue;
      ++inside_count;
      const double s = out[i];
      // Recovers the composite count from the spacing by inverting s = sqrt(v / (length * count)).
      // With v = 4000 and length 2, a spacing of 20 gives 4000 / 800 = 5 composites, while 25
      // gives 3.2, rounded to 3, and counts as sparse. Rounding keeps a true 4 from falling just
      // below the limit through floating-point error.
      if (std::isnan(s) || std::round(v / (volume->composite_length * s * s)) < 4) ++sparse;
    }
    // Warns only for a strict majority: 5 of 10 stays quiet, 6 of 10 warns. With no target inside,
    // 0 > 0 is false.
    if (2 * sparse > inside_count)
      warn(std::to_string(sparse) + " of " + std::to_string(inside_count) +
           " targets have fewer than 4 composites inside the search; enlarge it");
  }
  return array1(std::move(out));
}

// --- uncertainty_curve -------------------------------------------------------------------

// Edges as numbers: what NumPy cannot turn into numbers (text, mappings) gets
// the message of any other array that is not 1-D numeric.
std::vector<double> bin_edges(nb::handle arg) {
  try {
    return floats(arg, "bins");
  } catch (nb::python_error& e) {
    // Other Python errors, such as KeyboardInterrupt or MemoryError, pass through unchanged. The
    // two matched kinds leave the handler and reach the refusal below.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
  }
  invalid("bins must be a 1-D numeric array");
}

nb::object uncertainty_curve(const Bound& b) {
  static const std::vector<double> kQuantiles = {0.5, 0.9};
  nb::handle data = b.get(6, nb::none());
  const std::vector<double> spacing = floats(column(data, b[0], "spacing"), "spacing");
  const std::vector<double> uncertainty = floats(column(data, b[1], "uncertainty"), "uncertainty");
  eda::CurveBins bins = eda::AutoBins{};
  nb::handle bins_arg = b.get(2, nb::none());
  if (!absent(bins_arg)) {
    bool counted = false;
    // An integer scalar asks for a number of bins; anything else is read as edges. This is the
    // same integer test as in ranks.
    if (!PyBool_Check(bins_arg.ptr()) && PyIndex_Check(bins_arg.ptr()) &&
        !PySequence_Check(bins_arg.ptr())) {
      nb::object index = nb::steal(PyNumber_Index(bins_arg.ptr()));
      if (!index.is_valid()) throw nb::python_error();
      const unsigned long long k = PyLong_AsUnsignedLongLong(index.ptr());
      // The maximum value doubles as the error return, so only PyErr_Occurred tells a failure from
      // a real 2^64 - 1. A negative or too large integer has its error cleared and goes on to
      // bin_edges instead.
      if (k == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
      } else {
        bins = static_cast<std::uint64_t>(k);
        counted = true;
      }
    }
    if (!counted) bins = bin_edges(bins_arg);
  }
  const std::vector<double> probs = probabilities(b[3], kQuantiles);
  const double threshold = b.given(4) ? to_float(b[4], "threshold") : 0.15;
  const std::uint64_t min_count = b.given(5) ? to_unsigned(b[5], "min_count") : 8;
  const std::vector<eda::CurveBin> rows =
      unwrap(eda::uncertainty_curve(spacing, uncertainty, bins, threshold, probs, min_count));
  std::vector<double> mean_spacing, share;
  std::vector<std::uint64_t> n;
  // Turns the engine's rows into columns: quantiles[p] collects the p-th quantile of each bin, so
  // the order of probs must be the order in which the engine fills r.quantiles.
  std::vector<std::vector<double>> quantiles(probs.size());
  for (const eda::CurveBin& r : rows) {
    mean_spacing.push_back(r.spacing);
    n.push_back(r.n);
    share.push_back(r.share);
    for (std::size_t p = 0; p < probs.size(); ++p) quantiles[p].push_back(r.quantiles[p]);
  }
  Columns columns;
  columns.emplace_back("spacing", nullable(mean_spacing));
  columns.emplace_back("n", util::make_uint64(std::move(n)));
  for (std::size_t p = 0; p < probs.size(); ++p)
    columns.emplace_back(eda::quantile_name(probs[p]), nullable(quantiles[p]));
  columns.emplace_back("share", nullable(share));
  return wrap_table(batch(columns, rows.size()));
}

// --- required_spacing -----------------------------------------------------------------------

std::vector<double> curve_column(nb::handle curve, const std::string& key) {
  // Plain item access, so whatever answers curve[key] will do, such as a dict of arrays or the
  // table from uncertainty_curve.
  PyObject* item = PyObject_GetItem(curve.ptr(), nb::str(key.c_str()).ptr());
  if (!item) {
    // KeyboardInterrupt and SystemExit do not derive from Exception and are passed on; other
    // lookup errors become the message about the missing column.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    invalid("curve needs a '" + key + "' column");
  }
  nb::object owned = nb::steal(item);
  return floats(owned, key);
}

nb::object required_spacing(const Bound& b) {
  const std::string column_name = b.given(1) ? to_str(b[1], "column") : std::string("P90");
  const double threshold = b.given(2) ? to_float(b[2], "threshold") : 0.15;
  const std::vector<double> spacing = curve_column(b[0], "spacing");
  const std::vector<double> values = curve_column(b[0], column_name);
  const eda::Required r = unwrap(eda::required_spacing(spacing, values, threshold));
  // A curve that does not rise above the threshold is no error: the caller gets a warning, and the
  // value returned is then the largest spacing in the curve.
  if (r.beyond)
    warn(column_name + " stays at or below " + util::message_number(threshold) +
         " up to the largest spacing " + util::message_number(r.spacing) +
         "; the required spacing lies beyond the tested range");
  return nb::float_(r.spacing);
}

}  // namespace

void bind_data_spacing(nb::module_& m) {
  // The declaration order gives the indices data_spacing reads: targets is b[0], hull is b[6].
  // Inserting a parameter shifts those after it. The default texts are for display beside defaults
  // set in the code, so change both together.
  static const Signature sig = Signature("data_spacing")
                                   .positional("targets")
                                   .positional("data")
                                   .positional("search")
                                   .keyword_only("composite_length", "None")
                                   .keyword_only("holes", "None")
                                   .keyword_only("n", "None")
                                   .keyword_only("hull", "False")
                                   .returns("numpy.ndarray");
  static const std::string text = sig.text();
  add_function(
      m, "data_spacing", [](nb::args a, nb::kwargs k) { return data_spacing(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "Equivalent data spacing at each target: the side of the square each sample\n"
      "would occupy if the local data were spread regularly.\n\n"
      "targets: coordinates, a PointSet or a BlockModel (its block centroids).\n"
      "data: a Drillholes (its interval midpoints), a PointSet or coordinates.\n"
      "search: None for the plan form, from the plan distances to the n-th\n"
      "nearest samples (or holes); a Search for the volume form, from the\n"
      "composites inside the search ellipsoid.\n"
      "composite_length: default the median interval length of a Drillholes.\n"
      "holes: hole of each sample, or its column (plan form only).\n"
      "n: neighbour rank or ranks averaged over; default 4 to 10.\n"
      "hull: when true, targets outside the plan outline of the data are NaN.");
}

void bind_uncertainty_curve(nb::module_& m) {
  // The indices follow this order, with data last at 6. The texts 0.15, 8 and [0.5, 0.9] repeat
  // literals in uncertainty_curve and must be kept equal to them.
  static const Signature sig = Signature("uncertainty_curve")
                                   .positional("spacing")
                                   .positional("uncertainty")
                                   .keyword_only("bins", "None")
                                   .keyword_only("quantiles", "[0.5, 0.9]")
                                   .keyword_only("threshold", "0.15")
                                   .keyword_only("min_count", "8")
                                   .keyword_only("data", "None")
                                   .returns("Table");
  static const std::string text = sig.text();
  add_function(
      m, "uncertainty_curve",
      [](nb::args a, nb::kwargs k) { return uncertainty_curve(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "Quantiles of the uncertainty per bin of data spacing, made non-decreasing\n"
      "in spacing, with the share of locations within `threshold`.\n\n"
      "bins: None for the automatic width, an int for equal bins, or the edges.\n"
      "min_count: bins with fewer rows are dropped.");
}

void bind_required_spacing(nb::module_& m) {
  // The default column and threshold are repeated as literals in required_spacing. P90 is one of
  // the columns uncertainty_curve writes with its default quantiles, so the two work together
  // without options.
  static const Signature sig = Signature("required_spacing")
                                   .positional("curve")
                                   .keyword_only("column", "'P90'")
                                   .keyword_only("threshold", "0.15")
                                   .returns("float");
  static const std::string text = sig.text();
  add_function(
      m, "required_spacing",
      [](nb::args a, nb::kwargs k) { return required_spacing(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "The largest spacing whose `column` stays at or below `threshold`, by linear\n"
      "interpolation at the first row above it; warns when no row rises above it.");
}

}  // namespace gralven::py
