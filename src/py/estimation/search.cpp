// The Python Search class, search passes and their resolution against fitted
// domain labels, the pass and label routines of the estimator classes, and
// the registration of the estimation family.
#include "py/estimation/search.h"

#include <arrow/api.h>
#include "py/bind/nb.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "py/bind/args.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/core/envelope.h"
#include "gralven/core/units.h"
#include "gralven/estimation/neighborhood.h"
#include "gralven/estimation/saved.h"
#include "gralven/estimation/validate.h"
#include "gralven/util/arrow.h"
#include "gralven/util/text.h"
#include "gralven/variogram/aniso.h"
#include "py/bind/interrupt.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/table.h"
#include "py/core/units.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;
using estimation::HighGrade;
using search::as_number;

namespace {

// The object's str() for a message.
std::string display(nb::handle obj) {
  PyObject* s = PyObject_Str(obj.ptr());
  if (!s) throw nb::python_error();
  // `owned` takes over the new reference from PyObject_Str. The UTF-8 buffer read below belongs to
  // that str, so the copy into std::string must be made while `owned` is alive.
  nb::object owned = nb::steal(s);
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &size);
  // Conversion to UTF-8 can fail, for example on a lone surrogate; the Python error is then passed
  // on.
  if (!p) throw nb::python_error();
  return std::string(p, static_cast<std::size_t>(size));
}

std::optional<std::uint64_t> opt_unsigned(nb::handle v, std::string_view param) {
  // A missing argument and None both give no value, while 0 is kept as a real value for the later
  // checks to judge.
  if (absent(v)) return std::nullopt;
  return to_unsigned(v, param);
}

std::optional<double> opt_float(nb::handle v, std::string_view param) {
  if (absent(v)) return std::nullopt;
  return to_float(v, param);
}

// A tuple of exactly three numbers, as the binding layer converts it.
std::array<double, 3> number_triple(nb::handle v, std::string_view param) {
  // Also used for `ranges`: it only converts, and new_search tests that the three lengths are
  // positive.
  return vario::rotation_arg(v, param);
}

// A sequence (not a str) whose items each convert.
template <class F>
auto sequence_of(nb::handle v, std::string_view param, std::string_view expected, F&& convert) {
  using T = decltype(convert(nb::handle(), param));
  // The element type follows from what `convert` returns, so the same helper yields doubles for
  // `factors` and unsigned integers for the sample counts.
  std::vector<T> out;
  for (const nb::object& item : vario::sequence_arg(v, param, expected))
    out.push_back(convert(item, param));
  return out;
}

// Rounds up from quotient and remainder, because a + b - 1 could wrap for a large `a`. 16 over 3
// gives 5 + 1 = 6, and 16 over 4 gives 4. `b` must not be 0, which both callers guard.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

nb::object float_triple(double a, double b, double c) { return nb::make_tuple(a, b, c); }

// ---- Search construction ---------------------------------------------------------

struct SearchArgs {
  nb::handle radius;
  // Used when the argument is not given. The signature text in Sigs shows the same defaults to
  // Python, so the two must be changed together.
  std::uint64_t max_samples = 16;
  std::uint64_t min_samples = 1;
  bool octant = false;
  std::optional<std::uint64_t> sectors, max_per_sector, max_per_hole;
  std::optional<std::array<double, 3>> rotation;
  std::optional<std::array<double, 2>> ratios;
  std::optional<std::array<double, 3>> ranges;
  std::optional<std::uint64_t> min_sectors, max_empty_sectors, min_holes;
  nb::handle high_grade, soft;
  std::optional<double> target_slope, target_efficiency;
  std::optional<std::string> length_unit;
};

constexpr std::string_view kNotLabel =
    "domain labels must be strings, finite numbers or booleans, not ";

json::Value label_item(nb::handle item) {
  // Labels are held as JSON values, so that they can be written out as they are and later matched
  // to fitted labels by their compact text.
  std::optional<Label> l = label(item);
  if (!l) invalid(std::string(kNotLabel) + display(item));
  return search::label_json(*l);
}

SoftLabels read_soft(nb::handle value) {
  // A number is tried before a dict. As as_number follows Python's conversion, True counts as 1.0
  // and gives one distance of 1 for all pairs.
  if (std::optional<double> d = as_number(value)) {
    // The negated form refuses NaN as well as negative distances; infinity and 0 pass.
    if (!(*d >= 0.0)) invalid("soft distances must be >= 0");
    return SoftLabels::all(*d);
  }
  if (!PyDict_Check(value.ptr()))
    invalid("soft must be a distance or a dict {(target_domain, sample_domain): distance}");
  SoftLabels::Pairs pairs;
  // The items are copied first, so that reading labels cannot disturb the walk.
  nb::object items = nb::steal(PyDict_Items(value.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  pairs.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Item, key and value are borrowed references, kept alive by the `items` list for the whole
    // loop.
    PyObject* item = PyList_GET_ITEM(items.ptr(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    // The unchecked tuple macros below rely on this test; a key that is not a tuple of two must
    // not reach them.
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2)
      invalid("soft keys must be (target_domain, sample_domain) pairs");
    estimation::SoftPair<json::Value> pair;
    pair.target = label_item(PyTuple_GET_ITEM(key, 0));
    pair.sample = label_item(PyTuple_GET_ITEM(key, 1));
    pair.distance = to_float(PyTuple_GET_ITEM(item, 1), "soft");
    if (!(pair.distance >= 0.0)) invalid("soft distances must be >= 0");
    pairs.push_back(std::move(pair));
  }
  return SoftLabels::pairs(std::move(pairs));
}

// The order of the numbered steps decides which message a caller sees when several arguments are
// wrong. With radius and ranges both given and a negative target_slope, the clash of radius and
// ranges is reported. A new check therefore belongs at a chosen place in the sequence.
PySearch new_search(const SearchArgs& a) {
  // 1. Radius or ranges.
  const bool has_radius = !absent(a.radius);
  if (has_radius && a.ranges) invalid("give radius or ranges, not both");
  double radius = 0.0;
  std::optional<std::string> radius_unit;
  // A local copy, since `ranges` derives ratios of its own below and step 9 must treat both
  // sources alike.
  std::optional<std::array<double, 2>> ratios = a.ratios;
  if (has_radius) {
    units::Given g = units::given(a.radius, "radius");
    radius = g.value;
    // Only this branch can yield a unit from the length itself; with `ranges` the unit comes from
    // length_unit alone.
    radius_unit = std::move(g.unit);
  } else {
    if (!a.ranges) invalid("give radius or ranges");
    if (a.ratios) invalid("give ratios with radius, not with ranges");
    const auto [major, semi, minor] = *a.ranges;
    // Runs before the divisions by `major`, and the negated comparisons refuse NaN too.
    if (!(major > 0.0) || !(semi > 0.0) || !(minor > 0.0)) invalid("ranges must be > 0");
    radius = major;
    // The record stores the major distance and two ratios, not three lengths: ranges (100, 50, 25)
    // become radius 100 with ratios 0.5 and 0.25. The `ranges` property multiplies them back.
    ratios = std::array<double, 2>{semi / major, minor / major};
  }
  // 2, 3. Length unit.
  std::optional<std::string> unit = units::common_length(a.length_unit, radius_unit);
  if (unit) unwrap(core::units::check_length(*unit));
  // 4. Calibration.
  std::optional<estimation::Calibration> calibration;
  if (a.target_slope && a.target_efficiency)
    invalid("give at most one of target_slope and target_efficiency");
  if (a.target_efficiency) {
    const double e = *a.target_efficiency;
    // There is no lower bound, so zero and negative efficiencies pass while they are finite. The
    // slope below has to be positive but has no upper bound.
    if (!std::isfinite(e) || e > 1.0) invalid("target_efficiency must be finite and <= 1");
    calibration = estimation::Calibration::efficiency(e);
  } else if (a.target_slope) {
    const double s = *a.target_slope;
    if (!std::isfinite(s) || !(s > 0.0)) invalid("target_slope must be finite and > 0");
    calibration = estimation::Calibration::slope(s);
  }
  // 5. High grade.
  std::optional<HighGrade> high_grade;
  if (!absent(a.high_grade)) high_grade = search::high_grade_of(a.high_grade);
  // 6, 7. Sector caps.
  if (a.max_per_sector && !a.octant && !a.sectors)
    invalid("max_per_sector needs octant or sectors");
  std::optional<estimation::PlaneSectors> sectors;
  if (a.sectors) {
    const std::uint64_t count = *a.sectors;
    // Without max_per_sector the cap is the share of max_samples rounded up: 16 samples over 3
    // sectors allow 6 in each, so the caps together never fall below max_samples. The max with 1
    // keeps sectors=0 from dividing by zero before step 11 examines the record.
    sectors = estimation::PlaneSectors{
        count,
        a.max_per_sector.value_or(ceil_div(a.max_samples, std::max<std::uint64_t>(count, 1)))};
  }
  std::optional<std::uint64_t> max_per_octant;
  // When octant and sectors are both given, max_per_sector has already gone to the sectors, so the
  // octant cap stays unset. With octant alone and no cap given, no default is worked out here.
  if (a.octant && !a.sectors && a.max_per_sector) max_per_octant = a.max_per_sector;
  // 8. Soft boundaries.
  std::optional<SoftLabels> soft;
  // Soft boundaries stay as labels next to the engine record, whose own `soft` is left unset:
  // codes depend on the fitted domains, and resolve_with makes them then.
  if (!absent(a.soft)) soft = read_soft(a.soft);
  // 9. Ellipsoid.
  std::optional<variogram::Anisotropy> anisotropy;
  // The half that was not given is filled with zero angles or ratios of 1. Since `ranges` always
  // sets ratios, ranges (100, 100, 100) still gives the search a sphere of its own, whereas a bare
  // radius leaves the anisotropy empty.
  if (a.rotation || ratios)
    anisotropy = vario::anisotropy(a.rotation.value_or(std::array<double, 3>{0.0, 0.0, 0.0}),
                                   ratios.value_or(std::array<double, 2>{1.0, 1.0}));
  // 10. The record.
  estimation::Search e;
  e.min_samples = a.min_samples;
  e.max_samples = a.max_samples;
  e.radius = radius;
  e.max_per_hole = a.max_per_hole;
  e.octant = a.octant;
  e.sectors = sectors;
  e.anisotropy = std::move(anisotropy);
  e.high_grade = std::move(high_grade);
  e.calibration = calibration;
  e.max_per_octant = max_per_octant;
  e.min_sectors = a.min_sectors;
  e.max_empty_sectors = a.max_empty_sectors;
  e.min_holes = a.min_holes;
  // 11. Check.
  return search::checked(PySearch{std::move(e), std::move(soft), std::move(unit)});
}

// A summary of five fields. Sectors read `Some(8)` for a count of 8 and `None` without them, and
// octant is in lower case, so the text cannot be evaluated back into a Search.
std::string search_repr(const PySearch& s) {
  const estimation::Search& e = s.engine;
  std::string out = "Search(radius=" + util::message_number(e.radius) +
                    ", max_samples=" + std::to_string(e.max_samples) +
                    ", min_samples=" + std::to_string(e.min_samples) +
                    ", octant=" + (e.octant ? "true" : "false") + ", sectors=";
  out += e.sectors ? "Some(" + std::to_string(e.sectors->count) + ")" : std::string("None");
  out += ")";
  return out;
}

nb::object opt_int(const std::optional<std::uint64_t>& v) { return v ? nb::cast(*v) : nb::none(); }

nb::object soft_object(const std::optional<SoftLabels>& soft) {
  if (!soft) return nb::none();
  if (soft->is_all()) return nb::cast(soft->all_distance());
  // A new dict is built on each call, so changing the returned one does not alter the search.
  nb::dict out;
  for (const auto& p : soft->pair_list()) {
    nb::object key = nb::make_tuple(search::py_label(p.target), search::py_label(p.sample));
    out[key] = nb::cast(p.distance);
  }
  return out;
}

// The key → position map of fitted labels; the first of equal keys wins.
template <class L>
std::unordered_map<std::string, std::uint32_t> key_map(const std::vector<L>& labels) {
  // A label's code is its position in `labels`: for {"A", "B"} the key of "B" maps to 1. The pairs
  // in resolve_with depend on this matching the order of the fitted domains.
  std::unordered_map<std::string, std::uint32_t> out;
  out.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i)
    out.try_emplace(search::label_key(labels[i]), static_cast<std::uint32_t>(i));
  return out;
}

// Turns the labels of a pass into the codes of one fit. A single distance needs no lookup and
// becomes SoftCodes::all; pairs go through the map of fitted labels. An empty `fitted` stands for
// a fit without domains, which matters only when the pass has soft boundaries.
template <class L>
estimation::Search resolve_with(const PySearch& pass, const std::optional<std::vector<L>>& fitted) {
  estimation::Search out = pass.engine;
  // The result takes its soft boundaries from pass.soft alone, so anything in the copied engine
  // record is cleared first.
  out.soft.reset();
  if (!pass.soft) return out;
  // This also refuses a single distance, although that form would need no label lookup.
  if (!fitted) invalid("Search.soft needs domains at fit");
  if (pass.soft->is_all()) {
    out.soft = estimation::SoftCodes::all(pass.soft->all_distance());
    return out;
  }
  const auto codes = key_map(*fitted);
  auto code = [&](const json::Value& l) {
    // Both sides go through label_key, so Label and JSON labels meet as the same kind of text. The
    // key is shown in the message, where a text label therefore appears in quotes.
    const std::string key = search::label_key(l);
    auto it = codes.find(key);
    if (it == codes.end()) invalid("Search.soft names domain " + key + ", which has no samples");
    return it->second;
  };
  estimation::SoftCodes::Pairs pairs;
  pairs.reserve(pass.soft->pair_list().size());
  for (const auto& p : pass.soft->pair_list()) {
    // The target is looked up first, so if neither label of a pair has samples, the message names
    // the target.
    const std::uint32_t target = code(p.target);
    const std::uint32_t sample = code(p.sample);
    pairs.push_back({target, sample, p.distance});
  }
  out.soft = estimation::SoftCodes::pairs(std::move(pairs));
  return out;
}

template <class L>
std::vector<estimation::Search> resolve_all_with(std::span<const PySearch> passes,
                                                 const std::optional<std::vector<L>>& fitted) {
  std::vector<estimation::Search> out;
  out.reserve(passes.size());
  // Order is kept, so result i belongs to passes[i]; a refusal in one pass abandons the whole
  // list.
  for (const PySearch& p : passes) out.push_back(resolve_with(p, fitted));
  return out;
}

// The engine's refusal of a calibration target by an estimator that does not
// calibrate, raised with its message.
void uncalibrated(const PySearch& pass, std::string_view name) {
  // The engine's check takes a list of passes, so the single record is viewed as a span of length
  // 1 without copying it.
  if (auto ok = estimation::check_uncalibrated(std::span(&pass.engine, 1), name); !ok)
    invalid(ok.error().detail());
}

struct Sigs {
  // The order of these parameters fixes the indices that bind_search reads: radius is b[0],
  // high_grade b[13], soft b[14] and length_unit b[17]. A parameter inserted in the middle shifts
  // all later ones, and the lambda must follow.
  Signature search_init = Signature("Search.__init__")
                              .positional("radius", "None")
                              .keyword_only("max_samples", "16")
                              .keyword_only("min_samples", "1")
                              .keyword_only("octant", "False")
                              .keyword_only("sectors", "None")
                              .keyword_only("max_per_sector", "None")
                              .keyword_only("max_per_hole", "None")
                              .keyword_only("rotation", "None")
                              .keyword_only("ratios", "None")
                              .keyword_only("ranges", "None")
                              .keyword_only("min_sectors", "None")
                              .keyword_only("max_empty_sectors", "None")
                              .keyword_only("min_holes", "None")
                              .keyword_only("high_grade", "None")
                              .keyword_only("soft", "None")
                              .keyword_only("target_slope", "None")
                              .keyword_only("target_efficiency", "None")
                              .keyword_only("length_unit", "None");
  // "..." is only what the signature displays for `factors`; the lambda fills in 1, 2, 3 when none
  // are given. Here min_samples comes before max_samples, the reverse of the constructor's order.
  Signature passes = Signature("Search.passes")
                         .without_self()
                         .positional("base")
                         .positional("factors", "...")
                         .keyword_only("min_samples", "None")
                         .keyword_only("max_samples", "None")
                         .returns("list[Search]");
  Signature vary = Signature("Search._vary")
                       .positional("factor")
                       .positional("max_samples")
                       .positional("min_holes")
                       .returns("Search");
  Signature search_to_json = Signature("Search.to_json").returns("str");
  Signature search_from_json =
      Signature("Search.from_json").without_self().positional("text").returns("Search");
};

const Sigs& sigs() {
  // Built on the first call and kept for the life of the process, so references to its signatures
  // stay valid.
  static const Sigs s;
  return s;
}

constexpr const char* kSearchDoc =
    "Search(radius=None, *, max_samples=16, min_samples=1, octant=False, sectors=None,\n"
    "       max_per_sector=None, max_per_hole=None, rotation=None, ratios=None, ranges=None,\n"
    "       min_sectors=None, max_empty_sectors=None, min_holes=None, high_grade=None,\n"
    "       soft=None, target_slope=None, target_efficiency=None, length_unit=None)\n"
    "\n"
    "Neighbourhood search parameters of one pass, immutable.\n"
    "\n"
    "radius: search distance along the major axis, a number or a text such as\n"
    "    \"150 ft\"; or give ranges=(major, semi, minor) instead.\n"
    "rotation, ratios: the search ellipsoid (azimuth, dip, rake in degrees; semi/major,\n"
    "    minor/major). Without them the search follows the variogram's anisotropy.\n"
    "octant, sectors, max_per_sector: spread of the samples around the target\n"
    "    (sectors: 2 to 65536 equal angles in the major / semi-major plane).\n"
    "max_per_hole, min_holes: quotas per drill hole.\n"
    "min_sectors, max_empty_sectors: least filled sectors, most empty in a row.\n"
    "high_grade: a HighGrade or (threshold, radius).\n"
    "soft: a distance for every domain pair, or {(target_domain, sample_domain): distance}.\n"
    "target_slope, target_efficiency: calibrate the number of samples of kriging.\n"
    "length_unit: unit of radius and ranges.\n"
    "\n"
    "A unique neighbourhood, every sample for every target, is\n"
    "Search(float(\"inf\"), max_samples=n) with n at least the number of samples.";

}  // namespace


// ---- routines for other files ---------------------------------------------------------

namespace search {

// A number as Python converts it (__float__, __index__); nothing for a str,
// bytes, None or any other value. Errors other than TypeError pass unchanged.
std::optional<double> as_number(nb::handle v) {
  if (absent(v) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return std::nullopt;
  const double x = PyFloat_AsDouble(v.ptr());
  // -1.0 is both a valid result and the error mark, so the error state has to be asked as well.
  if (x == -1.0 && PyErr_Occurred()) {
    // Only a TypeError means "not a number". An int too large for a double raises OverflowError,
    // which goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    // The error must be cleared, or it would stay pending while the caller goes on to try another
    // form.
    PyErr_Clear();
    return std::nullopt;
  }
  return x;
}

std::vector<PySearch> searches(nb::handle obj) {
  constexpr std::string_view kForm = "search must be a Search or a sequence of Search";
  // A lone Search becomes a list of one, so callers deal with a single shape.
  if (nb::isinstance<PySearch>(obj)) return {nb::cast<const PySearch&>(obj)};
  if (absent(obj) || PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) invalid(kForm);
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  // An object with __getitem__ but no __len__ passes PySequence_Check and fails here. Its own
  // error is replaced by the general message.
  if (n < 0) {
    PyErr_Clear();
    invalid(kForm);
  }
  std::vector<PySearch> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(obj.ptr(), i));
    if (!item.is_valid()) {
      // Errors outside Exception, such as KeyboardInterrupt, must not be swallowed. Ordinary ones,
      // including the IndexError of a sequence that shrank during the loop, turn into the general
      // message.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      PyErr_Clear();
      invalid(kForm);
    }
    if (!nb::isinstance<PySearch>(item)) invalid(kForm);
    // Each pass is copied, so the result does not depend on the Python objects afterwards.
    out.push_back(nb::cast<const PySearch&>(item));
  }
  // Callers can rely on at least one pass.
  if (out.empty()) invalid("search needs at least one Search");
  return out;
}

std::vector<PySearch> plain_searches(nb::handle obj, std::string_view name) {
  std::vector<PySearch> out = searches(obj);
  // Refuses only calibration targets. Unlike `plain`, this keeps soft boundaries in the result,
  // still as labels, for `resolve` to turn into codes.
  for (const PySearch& p : out) uncalibrated(p, name);
  return out;
}

estimation::Search plain(const PySearch& pass, std::string_view name) {
  // Calibration is tested before soft boundaries, so a pass with both gets the calibration
  // message.
  uncalibrated(pass, name);
  if (pass.soft)
    invalid(std::string(name) +
            " does not take domains; Search.soft works with SGS, TurningBands and the kriging, "
            "inverse-distance, nearest-neighbor and interpolation estimators");
  estimation::Search out = pass.engine;
  // pass.soft is empty by now, but the engine record has a `soft` member of its own; clearing it
  // keeps old codes from reaching the caller.
  out.soft.reset();
  return out;
}

// The two overloads differ only in the type of the fitted labels; label_key brings both to the
// same text.
estimation::Search resolve(const PySearch& pass, const std::optional<std::vector<Label>>& fitted) {
  return resolve_with(pass, fitted);
}

estimation::Search resolve(const PySearch& pass,
                           const std::optional<std::vector<json::Value>>& fitted) {
  return resolve_with(pass, fitted);
}

std::vector<estimation::Search> resolve_all(std::span<const PySearch> passes,
                                            const std::optional<std::vector<Label>>& fitted) {
  return resolve_all_with(passes, fitted);
}

std::vector<estimation::Search> resolve_all(std::span<const PySearch> passes,
                                            const std::optional<std::vector<json::Value>>& fitted) {
  return resolve_all_with(passes, fitted);
}

// The constructor, `varied` and `from_json` all end here, so a pass made in any of these ways
// meets the same rules.
PySearch checked(PySearch pass) {
  unwrap(pass.engine.check());
  check_saved_length(pass.length_unit);
  return pass;
}

PySearch varied(const PySearch& pass, double factor, std::optional<std::uint64_t> min_samples,
                std::optional<std::uint64_t> max_samples, std::optional<std::uint64_t> min_holes) {
  // The finite test refuses NaN and infinity; the second refuses zero and negative factors.
  if (!std::isfinite(factor) || !(factor > 0.0)) invalid("factors must be finite and > 0");
  PySearch out = pass;
  estimation::Search& e = out.engine;
  // Saved before it is overwritten, because the test below needs the old value to recognize a
  // default cap. With 16 samples and 4 sectors the default is 4, and raising max_samples to 24
  // makes it 6, while a cap of 3 stays. A chosen cap that equals the default cannot be told apart
  // and follows too.
  const std::uint64_t old_max = e.max_samples;
  e.max_samples = max_samples.value_or(old_max);
  e.min_samples = min_samples.value_or(e.min_samples);
  // A cap left at its default follows the new max_samples; a chosen one stays.
  if (e.sectors && e.sectors->count >= 1 &&
      e.sectors->max_per_sector == ceil_div(old_max, e.sectors->count))
    e.sectors->max_per_sector = ceil_div(e.max_samples, e.sectors->count);
  // Scaling the radius widens the whole ellipsoid, since the other axes are stored as ratios:
  // radius 100 with semi ratio 0.5 and factor 2 reaches 200 and 100. An infinite radius stays
  // infinite.
  e.radius *= factor;
  // Unlike the two counts above, this is assigned even when empty, so no value removes the quota.
  // A caller that wants to keep the base's quota has to pass it in.
  e.min_holes = min_holes;
  // Changed counts and radius form a new combination, so the whole record is checked again.
  return checked(std::move(out));
}

nb::object wrap(PySearch pass) { return nb::cast(std::move(pass)); }

void write_fields(json::Writer& w, const PySearch& pass) {
  w.begin_object();
  estimation::write_search_fields(w, pass.engine);
  // Labels are written, not codes, so the text does not depend on a particular fit. Absent members
  // get no key, and read_fields takes a missing key and null alike.
  if (pass.soft) {
    w.key("soft");
    estimation::write_json(w, *pass.soft);
  }
  if (pass.length_unit) w.field("length_unit", *pass.length_unit);
  w.end_object();
}

// Parses without calling the engine's check, and returns errors as values. A caller that needs the
// constructor's rules puts the result through `checked`, as from_json does.
json::Expected<PySearch> read_fields(const json::Value& object) {
  PySearch out;
  auto engine = estimation::read_search_fields(object);
  if (!engine) return std::unexpected(std::move(engine).error());
  out.engine = *std::move(engine);
  if (object.is_object()) {
    // A null counts as no soft boundaries, not as a wrong type.
    if (const json::Value* soft = object.find("soft"); soft && !soft->is_null()) {
      SoftLabels s;
      if (auto r = estimation::read_json(*soft, s); !r)
        return std::unexpected(std::move(r).error());
      out.soft = std::move(s);
    }
    if (const json::Value* unit = object.find("length_unit"); unit && !unit->is_null()) {
      auto text = json::read_string(*unit);
      if (!text) return std::unexpected(std::move(text).error());
      out.length_unit = *std::move(text);
    }
  }
  return out;
}

json::Value label_json(const Label& l) {
  // Each alternative keeps its own JSON kind, so True becomes `true` and does not turn into 1. The
  // last branch takes what remains as a number.
  return std::visit(
      [](const auto& v) -> json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return json::Value::string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return json::Value::boolean(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return json::Value::signed_integer(v);
        } else {
          return json::Value::number(v);
        }
      },
      l);
}

// Compact JSON keeps the quotes of a text, so the text label "1" and the integer 1 get different
// keys.
std::string label_key(const Label& l) { return label_json(l).compact(); }

// Must give the same text as the overload above, because resolve_with compares keys made by either
// one.
std::string label_key(const json::Value& l) { return l.compact(); }

nb::object py_label(const json::Value& l) {
  switch (l.kind()) {
    case json::Value::Kind::Bool:
      return nb::bool_(l.as_bool());
    case json::Value::Kind::Signed:
      return nb::int_(l.as_signed());
    case json::Value::Kind::Unsigned:
      // Values up to 2^63 - 1 come back as a Python int. From 2^63 on they become a float, which
      // may round them.
      if (l.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return nb::int_(static_cast<std::int64_t>(l.as_unsigned()));
      return nb::float_(static_cast<double>(l.as_unsigned()));
    case json::Value::Kind::Float:
      return nb::float_(l.as_float());
    case json::Value::Kind::String:
      // Pointer and size are passed together, so a label containing a null character is not cut
      // short.
      return nb::str(l.as_string().data(), l.as_string().size());
    default:
      // Reached by kinds that cannot be a domain label, such as null. `invalid` raises, so there
      // is no value to return after the switch.
      invalid("unexpected domain label " + l.compact());
  }
}

std::vector<core::Point3> targets(nb::handle obj) {
  // The known containers are tried first, and anything else is read as plain coordinates. The
  // result is a copy, which target_rows is free to shorten.
  if (const core::PointSet* points = point_set_of(obj)) return points->coords();
  // This hook may be unset, so it is tested before the call. An empty result means the object is
  // not its to handle, and the search for a reader goes on.
  if (block_centroids) {
    if (std::optional<std::vector<std::array<double, 3>>> c = block_centroids(obj))
      return *std::move(c);
  }
  return coords_arg(obj);
}

std::vector<double> Targets::spread(std::vector<double> per_point) const {
  // NaN is the fill value passed on to the two-argument form.
  return spread(std::move(per_point), std::numeric_limits<double>::quiet_NaN());
}

std::vector<std::uint8_t> Targets::left_out() const {
  // An unset `kept` means that no row was dropped, reported as an empty mask and not as a row of
  // zeros.
  if (!kept) return {};
  // Starts with all rows marked and clears the kept ones: 4 rows with kept {0, 2} give {0, 1, 0,
  // 1}.
  std::vector<std::uint8_t> out(rows, 1);
  for (std::size_t r : *kept) out[r] = 0;
  return out;
}

std::vector<std::uint8_t> left_out(nb::handle obj) {
  const core::PointSet* points = point_set_of(obj);
  // Only a PointSet is examined here; for other targets the mask is empty, the same answer as when
  // no row is left out.
  if (!points) return {};
  const auto& coords = points->coords();
  std::vector<std::uint8_t> out(coords.size(), 0);
  bool any = false;
  // One coordinate that is NaN or infinite is enough to mark the row.
  for (std::size_t r = 0; r < coords.size(); ++r)
    if (!core::all_finite(coords[r])) out[r] = any = true;
  // A mask without marks is emptied, to keep the convention that empty means all rows take part.
  if (!any) out.clear();
  return out;
}

Targets target_rows(nb::handle obj) {
  Targets out;
  out.points = targets(obj);
  // The row count is taken before the points are shortened, since `left_out` sizes its mask by it.
  out.rows = out.points.size();
  // The usual case returns with `kept` unset and the points untouched; an empty target list ends
  // here as well.
  if (std::ranges::all_of(out.points, core::all_finite)) return out;
  // With three rows of which row 1 holds a NaN, `points` shrinks to two, `kept` is {0, 2} and
  // `rows` stays 3. If no row is finite, `kept` is set but empty, which `left_out` reports as all
  // rows marked.
  std::vector<std::size_t> kept;
  std::vector<core::Point3> points;
  for (std::size_t r = 0; r < out.rows; ++r)
    if (core::all_finite(out.points[r])) {
      kept.push_back(r);
      points.push_back(out.points[r]);
    }
  out.points = std::move(points);
  out.kept = std::move(kept);
  return out;
}

}  // namespace search

std::optional<std::string> search_length_unit(const std::optional<std::string>& variogram_length,
                                              std::span<const PySearch> passes) {
  // The single optional is viewed as a span of length 1, so both overloads share one rule.
  return search_length_unit(std::span(&variogram_length, 1), passes);
}

std::optional<std::string> search_length_unit(
    std::span<const std::optional<std::string>> variogram_lengths,
    std::span<const PySearch> passes) {
  // Variogram lengths and passes without a unit go in as empty entries, and common_length decides
  // over the whole list.
  std::vector<units::OptUnit> lengths(variogram_lengths.begin(), variogram_lengths.end());
  for (const PySearch& p : passes) lengths.push_back(p.length_unit);
  return units::common_length(std::nullopt, lengths);
}

void check_samples_length(const std::optional<std::string>& lengths,
                          const std::optional<std::string>& samples) {
  // Refuses only when both units are known and differ. Without a declared unit on either side
  // there is nothing to compare, and the data is accepted.
  if (lengths && samples && *lengths != *samples)
    invalid("the variogram and search lengths are in " + *lengths + " and samples in " + *samples +
            "; convert one with to_length_unit('" + *lengths + "')");
}

void check_coords_length(const std::optional<std::string>& lengths, nb::handle coords) {
  check_samples_length(lengths, units::length_of(coords));
}

void check_saved_length(const std::optional<std::string>& lengths,
                        std::span<const PySearch> passes) {
  // Each unit is checked by itself first, then they are compared with one another.
  if (lengths) unwrap(core::units::check_length(*lengths));
  for (const PySearch& p : passes) check_saved_length(p.length_unit);
  // Called for its refusal alone; the common unit it returns is not needed here.
  search_length_unit(lengths, passes);
}

// ---- registration ---------------------------------------------------------------------

namespace {

void bind_search(nb::module_& m) {
  auto cls = add_class<PySearch>(m, "Search", kSearchDoc);
  cls.def(
      "__init__",
      [](PySearch* self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().search_init.bind(args, kwargs);
        SearchArgs a;
        // radius, high_grade and soft are passed on as unconverted handles and read inside
        // new_search, in its order of steps. The arguments they refer to stay in scope until the
        // record is built.
        a.radius = b[0];
        // `given` is used where the default is not None: an explicit None for max_samples goes to
        // to_unsigned and does not select the default. The optional parameters below treat None as
        // not given.
        if (b.given(1)) a.max_samples = to_unsigned(b[1], "max_samples");
        if (b.given(2)) a.min_samples = to_unsigned(b[2], "min_samples");
        if (b.given(3)) a.octant = to_bool(b[3], "octant");
        a.sectors = opt_unsigned(b[4], "sectors");
        a.max_per_sector = opt_unsigned(b[5], "max_per_sector");
        a.max_per_hole = opt_unsigned(b[6], "max_per_hole");
        if (!absent(b[7])) a.rotation = vario::rotation_arg(b[7], "rotation");
        if (!absent(b[8])) a.ratios = vario::ratios_arg(b[8], "ratios");
        if (!absent(b[9])) a.ranges = number_triple(b[9], "ranges");
        a.min_sectors = opt_unsigned(b[10], "min_sectors");
        a.max_empty_sectors = opt_unsigned(b[11], "max_empty_sectors");
        a.min_holes = opt_unsigned(b[12], "min_holes");
        a.high_grade = b[13];
        a.soft = b[14];
        a.target_slope = opt_float(b[15], "target_slope");
        a.target_efficiency = opt_float(b[16], "target_efficiency");
        if (!absent(b[17])) a.length_unit = to_str(b[17], "length_unit");
        // nanobind hands __init__ storage without an object in it, so the record is constructed in
        // place. new_search runs first, and if it raises, nothing has been constructed.
        new (self) PySearch(new_search(a));
      },
      nb::sig(sig_text(sigs().search_init)));

  cls.def_static(
      "passes",
      [](nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().passes.bind(args, kwargs);
        // A reference to the caller's object; `varied` copies it for each pass, so the base is not
        // changed.
        const PySearch& base = instance<PySearch>(b[0], "Search", "base");
        auto number = [](nb::handle item, std::string_view param) {
          std::optional<double> x = as_number(item);
          // as_number reports "not a number" by an empty result, which becomes a type error naming
          // the parameter.
          if (!x) not_instance(item, "float", param);
          return *x;
        };
        auto count = [](nb::handle item, std::string_view param) {
          return to_unsigned(item, param);
        };
        const std::vector<double> factors =
            b.given(1) ? sequence_of(b[1], "factors", "collections.abc.Sequence[float]", number)
                       : std::vector<double>{1.0, 2.0, 3.0};
        std::optional<std::vector<std::uint64_t>> mins, maxs;
        if (!absent(b[2]))
          mins = sequence_of(b[2], "min_samples", "collections.abc.Sequence[int]", count);
        if (!absent(b[3]))
          maxs = sequence_of(b[3], "max_samples", "collections.abc.Sequence[int]", count);
        // Tested before the lengths, so an empty `factors` gets this message even when sample
        // counts are given too.
        if (factors.empty()) invalid("passes need at least one factor");
        // Counts pair with factors by position, and the indexing in the loop relies on equal
        // lengths.
        if (mins) same_length(factors.size(), mins->size(), "min_samples");
        if (maxs) same_length(factors.size(), maxs->size(), "max_samples");
        std::vector<PySearch> out;
        out.reserve(factors.size());
        // A base radius of 100 with the default factors gives passes of 100, 200 and 300. Each
        // factor applies to the base, not to the pass before it.
        for (std::size_t i = 0; i < factors.size(); ++i) {
          std::optional<std::uint64_t> lo, hi;
          if (mins) lo = (*mins)[i];
          if (maxs) hi = (*maxs)[i];
          // The base's own min_holes is handed over because `varied` would clear it otherwise.
          out.push_back(search::varied(base, factors[i], lo, hi, base.engine.min_holes));
        }
        nb::list list;
        // Wrapping starts once all passes have been accepted, so a refused factor produces no
        // partial list.
        for (PySearch& p : out) list.append(search::wrap(std::move(p)));
        return list;
      },
      nb::sig(sig_text(sigs().passes, true)),
      "Passes widened by each factor: radius and ellipsoid scaled, min_samples and\n"
      "max_samples (one per factor) replacing the base's when given. `factors`\n"
      "defaults to (1.0, 2.0, 3.0).");

  cls.def(
      "_vary",
      [](const PySearch& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().vary.bind(args, kwargs);
        const double factor = to_float(b[0], "factor");
        const std::uint64_t max_samples = to_unsigned(b[1], "max_samples");
        const std::optional<std::uint64_t> min_holes = opt_unsigned(b[2], "min_holes");
        // min_samples is left as in the pass, whereas None for min_holes removes that quota.
        return search::wrap(search::varied(self, factor, std::nullopt, max_samples, min_holes));
      },
      nb::sig(sig_text(sigs().vary)));

  cls.def(
      "to_json",
      [](const PySearch& self, nb::args args, nb::kwargs kwargs) {
        // The result is unused: binding serves only to refuse unexpected arguments.
        sigs().search_to_json.bind(args, kwargs);
        json::Writer w;
        search::write_fields(w, self);
        return unwrap(persist::envelope("Search", "", w.text()));
      },
      nb::sig(sig_text(sigs().search_to_json)), "The JSON text of the search.");
  cls.def_static(
      "from_json",
      [](nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().search_from_json.bind(args, kwargs);
        const std::string text = to_str(b[0], "text");
        json::Value members = unwrap(persist::open("Search", text));
        // Reading does not apply the constructor's rules, so the parsed record is checked before
        // Python receives it.
        return search::checked(unwrap(search::read_fields(members)));
      },
      nb::sig(sig_text(sigs().search_from_json, true)),
      "Reads `to_json` output.\n\nRaises InvalidInput on another class's JSON or a newer format.");

  cls.def("__repr__", [](const PySearch& s) { return search_repr(s); });

  cls.def_prop_ro("radius", [](const PySearch& s) { return s.engine.radius; },
      "Search distance along the major axis, in `length_unit`.");
  cls.def_prop_ro(
      "length_unit",
      [](const PySearch& s) -> nb::object {
        return s.length_unit ? nb::cast(*s.length_unit) : nb::none();
      },
      nb::sig("def length_unit(self, /) -> str | None"),
      "Length unit of `radius` and `ranges`, or None when none was declared.");
  cls.def_prop_ro("max_samples", [](const PySearch& s) { return s.engine.max_samples; },
      "Most samples kept per target.");
  cls.def_prop_ro("min_samples", [](const PySearch& s) { return s.engine.min_samples; },
      "Fewest samples a target needs to be estimated.");
  cls.def_prop_ro("octant", [](const PySearch& s) { return s.engine.octant; },
      "Whether the samples are spread over the eight octants around the target.");
  cls.def_prop_ro(
      "sectors",
      [](const PySearch& s) -> nb::object {
        return s.engine.sectors ? nb::cast(s.engine.sectors->count) : nb::none();
      },
      nb::sig("def sectors(self, /) -> int | None"),
      "Number of angular sectors, in the plane of the major and semi-major axes,\n"
      "the samples are spread over, or None.");
  cls.def_prop_ro(
      "max_per_sector",
      [](const PySearch& s) -> nb::object {
        // Sectors come first, as in new_search. With sectors=4 and the default 16 samples this
        // shows the derived cap of 4, whereas octant without a cap gives None.
        if (s.engine.sectors) return nb::cast(s.engine.sectors->max_per_sector);
        return opt_int(s.engine.max_per_octant);
      },
      nb::sig("def max_per_sector(self, /) -> int | None"),
      "Most samples per sector (per octant with `octant`), or None.");
  cls.def_prop_ro(
      "min_sectors", [](const PySearch& s) { return opt_int(s.engine.min_sectors); },
      nb::sig("def min_sectors(self, /) -> int | None"),
      "Fewest sectors holding a sample that a target needs, or None.");
  cls.def_prop_ro(
      "max_empty_sectors", [](const PySearch& s) { return opt_int(s.engine.max_empty_sectors); },
      nb::sig("def max_empty_sectors(self, /) -> int | None"),
      "Most empty sectors in a row a target may have, or None.");
  cls.def_prop_ro(
      "min_holes", [](const PySearch& s) { return opt_int(s.engine.min_holes); },
      nb::sig("def min_holes(self, /) -> int | None"),
      "Fewest drill holes the samples of a target must come from, or None.");
  cls.def_prop_ro(
      "max_per_hole", [](const PySearch& s) { return opt_int(s.engine.max_per_hole); },
      nb::sig("def max_per_hole(self, /) -> int | None"),
      "Most samples per drill hole, or None.");
  cls.def_prop_ro(
      "ranges",
      [](const PySearch& s) -> nb::object {
        // None even though the radius is known: without an ellipsoid of its own the search has no
        // semi and minor distances to report.
        if (!s.engine.anisotropy) return nb::none();
        const variogram::Angles& a = s.engine.anisotropy->angles();
        const double r = s.engine.radius;
        // Multiplies the stored ratios back: radius 100 with 0.5 and 0.25 gives (100, 50, 25).
        // Lengths given as `ranges` were divided before, so the last digits can differ from the
        // input.
        return float_triple(r, r * a.semi, r * a.minor);
      },
      nb::sig("def ranges(self, /) -> tuple[float, float, float] | None"),
      "(major, semi, minor) search distances of the ellipsoid, or None when the\n"
      "search follows the variogram's anisotropy.");
  cls.def_prop_ro(
      "rotation",
      [](const PySearch& s) -> nb::object {
        if (!s.engine.anisotropy) return nb::none();
        const variogram::Angles& a = s.engine.anisotropy->angles();
        return float_triple(a.azimuth, a.dip, a.rake);
      },
      nb::sig("def rotation(self, /) -> tuple[float, float, float] | None"),
      "(azimuth, dip, rake) of the search ellipsoid in degrees, or None when the\n"
      "search follows the variogram's anisotropy.");
  cls.def_prop_ro(
      "ratios",
      [](const PySearch& s) -> nb::object {
        if (!s.engine.anisotropy) return nb::none();
        const variogram::Angles& a = s.engine.anisotropy->angles();
        return nb::make_tuple(a.semi, a.minor);
      },
      nb::sig("def ratios(self, /) -> tuple[float, float] | None"),
      "(semi/major, minor/major) of the search ellipsoid, or None when the\n"
      "search follows the variogram's anisotropy.");
  cls.def_prop_ro(
      "high_grade",
      [](const PySearch& s) -> nb::object {
        if (!s.engine.high_grade) return nb::none();
        return nb::cast(PyHighGrade{*s.engine.high_grade});
      },
      nb::sig("def high_grade(self, /) -> HighGrade | None"),
      "The `HighGrade` restriction of high values, or None.");
  cls.def_prop_ro(
      "soft", [](const PySearch& s) { return soft_object(s.soft); },
      nb::sig("def soft(self, /) -> float | dict | None"),
      "Soft domain boundaries: one distance for every domain pair, a dict\n"
      "{(target_domain, sample_domain): distance}, or None.");
  cls.def_prop_ro(
      "target_slope",
      [](const PySearch& s) -> nb::object {
        // One record holds either kind of target, so at least one of target_slope and
        // target_efficiency is None.
        const auto& c = s.engine.calibration;
        if (c && c->kind == estimation::Calibration::Kind::Slope) return nb::cast(c->value);
        return nb::none();
      },
      nb::sig("def target_slope(self, /) -> float | None"),
      "Slope of regression the number of kriging samples is calibrated to, or\n"
      "None.");
  cls.def_prop_ro(
      "target_efficiency",
      [](const PySearch& s) -> nb::object {
        const auto& c = s.engine.calibration;
        if (c && c->kind == estimation::Calibration::Kind::Efficiency) return nb::cast(c->value);
        return nb::none();
      },
      nb::sig("def target_efficiency(self, /) -> float | None"),
      "Kriging efficiency the number of kriging samples is calibrated to, or\n"
      "None.");
}

}  // namespace

void bind_estimation(nb::module_& m) {
  bind_comparisons(m);
  bind_search(m);
  bind_high_grade(m);
  // The hook may be unset; the rest of the family is then registered without the estimators.
  if (bind_estimators) bind_estimators(m);
  bind_neighborhood_stats(m);
}

// Routine-level hooks for the tests: the pass readers and their resolution.
void bind_testing_estimation(nb::module_& t) {
  auto engine_json = [](const estimation::Search& s) { return json::to_text(s); };
  t.def(
      "search_passes",
      [](nb::handle obj) {
        nb::list out;
        for (PySearch& p : search::searches(obj)) out.append(search::wrap(std::move(p)));
        return out;
      },
      nb::arg("obj").none());
  t.def(
      "plain_search_passes",
      [](nb::handle obj, const std::string& name) {
        nb::list out;
        for (PySearch& p : search::plain_searches(obj, name))
          out.append(search::wrap(std::move(p)));
        return out;
      },
      nb::arg("obj").none(), nb::arg("name"));
  t.def("plain_search", [engine_json](const PySearch& s, const std::string& name) {
    return engine_json(search::plain(s, name));
  });
  // The engine record as JSON, soft boundaries in codes; labels None means
  // fitted without domains.
  t.def(
      "resolve_search",
      [engine_json](const PySearch& s, nb::handle labels) {
        std::optional<std::vector<Label>> fitted;
        // None leaves `fitted` unset, while an empty list sets it to no labels. Soft pairs then
        // fail with "has no samples" and not with "needs domains at fit".
        if (!absent(labels)) {
          fitted.emplace();
          for (nb::handle item : labels) {
            std::optional<Label> l = label(item);
            if (!l) invalid("labels must not be None or NaN");
            // Labels keep the order given, so their positions are the codes that appear in the
            // returned JSON.
            fitted->push_back(*std::move(l));
          }
        }
        return engine_json(search::resolve(s, fitted));
      },
      nb::arg("search"), nb::arg("labels").none());
}

}  // namespace gralven::py
