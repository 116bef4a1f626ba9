// The Python Drillholes: collar, survey and interval tables desurveyed into
// one path per hole, with its path queries, compositing and ore/waste runs.
#include "drillholes.h"

#include <arrow/api.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "args.h"
#include "bind.h"
#include "containers.h"
#include "error.h"
#include "gralven/core/points.h"
#include "gralven/drillholes/runs.h"
#include "gralven/util/arrow.h"
#include "gralven/util/text.h"
#include "module.h"
#include "table.h"
#include "units.h"

namespace gralven::py {

namespace dh = gralven::drillholes;

// ------------------------------------------------------------------ readers

std::shared_ptr<arrow::Array> required_column(const arrow::RecordBatch& batch,
                                              std::string_view name) {
  // find_column signals a missing column with a null pointer. It is turned into an error naming
  // the column here, so callers can use the returned array without a null check.
  std::shared_ptr<arrow::Array> column = util::find_column(batch, name);
  if (!column) invalid("column " + std::string(name) + " not found");
  return column;
}

// Gives one entry per row, empty where the cell is null. Nothing is dropped, so index i means the
// same row in every column read from one batch; the row loops further down depend on that.
Texts text_of(const std::shared_ptr<arrow::Array>& array) {
  // The cast to utf8 must come before the static_cast below, which is unchecked and valid only for
  // a StringArray. Columns of other types, such as numeric hole ids, go through the same
  // conversion.
  auto cast = util::cast_lenient(array, arrow::utf8());
  if (!cast) raise_error(cast.error());
  const auto& strings = static_cast<const arrow::StringArray&>(**cast);
  Texts out(static_cast<std::size_t>(strings.length()));
  for (std::int64_t i = 0; i < strings.length(); ++i)
    if (strings.IsValid(i)) out[static_cast<std::size_t>(i)] = std::string(strings.GetView(i));
  return out;
}

Texts text(const arrow::RecordBatch& batch, std::string_view name) {
  return text_of(required_column(batch, name));
}

// The same row-aligned reading as text_of, for float64. Entries are optionals, so a test such as
// `!from[i]` asks whether the cell is present, not whether it is zero: a depth of 0.0 counts as
// present.
Numbers number(const arrow::RecordBatch& batch, std::string_view name) {
  auto cast = util::cast_lenient(required_column(batch, name), arrow::float64());
  if (!cast) raise_error(cast.error());
  const auto& doubles = static_cast<const arrow::DoubleArray&>(**cast);
  Numbers out(static_cast<std::size_t>(doubles.length()));
  for (std::int64_t i = 0; i < doubles.length(); ++i)
    if (doubles.IsValid(i)) out[static_cast<std::size_t>(i)] = doubles.Value(i);
  return out;
}

// ------------------------------------------------------------------ arguments

std::string name_arg(nb::handle value, std::string_view param, const char* fallback) {
  // An invalid handle means the argument was omitted, and only then does the fallback apply. An
  // explicit None is handed to to_str like any other value.
  if (!value.is_valid()) return fallback;
  return processing(param, [&] { return to_str(value, param); });
}

std::optional<std::string> optional_name(nb::handle value, std::string_view param) {
  // Unlike name_arg, an omitted argument and an explicit None both give an empty result. A caller
  // that needs a default for the omitted case must test for it first, as construct does for `dip`.
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return processing(param, [&] { return to_str(value, param); });
}

std::vector<std::string> text_list(nb::handle value, std::string_view param) {
  // A str is itself a Python sequence, so it is refused explicitly. Otherwise "AU" would be read
  // as the two names "A" and "U".
  if (!value.is_valid() || PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
    not_instance(value, "Sequence[str]", param);
  // The items fetched in the loop are borrowed references. `fast` owns the list or tuple that
  // holds them and has to stay alive until the loop ends.
  nb::object fast = nb::steal(PySequence_Fast(value.ptr(), ""));
  if (!fast.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    out.push_back(to_str(PySequence_Fast_GET_ITEM(fast.ptr(), i), param));
  return out;
}

namespace {

// Bridges the library's Result values to exceptions: an error is raised, a value is moved out.
// Call it with the GIL held, because raise_error reports to Python.
template <class T>
T check(Result<T>&& r) {
  if (!r) raise_error(r.error());
  return *std::move(r);
}

template <class T>
T arrow_check(arrow::Result<T>&& r) {
  if (!r.ok()) invalid(r.status().message());
  return *std::move(r);
}

// The returned view points into `s`, so `s` must outlive it. The calls here pass members of the
// Drillholes or local variables that live through the conversion.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

using Column = std::pair<std::string, std::shared_ptr<arrow::Array>>;

// Field i of the schema describes array i, so both vectors are filled in the same pass.
// RecordBatch::Make does not validate lengths; the caller must make sure that each array has
// exactly `rows` entries.
BatchPtr make_batch(const std::vector<Column>& columns, std::int64_t rows) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
}

// Returns null for an unknown hole and leaves the reaction to the caller: `at` raises, while
// samples, composite and runs skip the row or hole. The pointer refers into d.paths and is valid
// only while `d` is alive and unchanged.
const dh::Path* path_of(const PyDrillholes& d, const std::string& id) {
  auto it = d.paths.find(id);
  return it == d.paths.end() ? nullptr : &it->second;
}

const IntervalTable& interval_table(const PyDrillholes& d) {
  if (!d.intervals) invalid("no interval table was given");
  return *d.intervals;
}

// ------------------------------------------------------------------ construction

const char* const kClassDoc =
    "A drillhole database: collar, survey and interval tables desurveyed\n"
    "into one 3-D path per hole.\n\n"
    "Parameters\n----------\n"
    "collar, survey, intervals : table\n"
    "    Arrow-compatible tables or dicts of arrays. The survey may have no\n"
    "    rows (every hole is then vertical); the interval table is optional.\n"
    "hole, x, y, z, at, azimuth, dip, inclination, from_, to : str\n"
    "    Column names. `inclination` (from the vertical) wins over `dip`.\n"
    "method : str, default \"minimum_curvature\"\n"
    "    \"minimum_curvature\", \"tangential\" or \"balanced_tangential\".\n"
    "length_unit : str, optional\n"
    "    Unit of coordinates and depths.\n\n"
    "Incomplete rows are skipped silently; `check_drillholes` reports them.";

// The order of the declarations is a contract: the functions below read arguments by position, for
// example b[10] for `inclination` and b[14] for `length_unit` in construct. Inserting or moving a
// parameter means renumbering the indexes in the matching function.
struct Signatures {
  Signature init = Signature("Drillholes.__new__")
                       .positional("collar")
                       .positional("survey")
                       .positional("intervals", "None")
                       .keyword_only("hole", "'HOLE_ID'")
                       .keyword_only("x", "'X'")
                       .keyword_only("y", "'Y'")
                       .keyword_only("z", "'Z'")
                       .keyword_only("at", "'DEPTH'")
                       .keyword_only("azimuth", "'AZIMUTH'")
                       .keyword_only("dip", "'DIP'")
                       .keyword_only("inclination", "None")
                       .keyword_only("from_", "'FROM'")
                       .keyword_only("to", "'TO'")
                       .keyword_only("method", "'minimum_curvature'")
                       .keyword_only("length_unit", "None");
  Signature at = Signature("Drillholes.at")
                     .positional("holes")
                     .positional("depths")
                     .returns("numpy.ndarray");
  Signature paths = Signature("Drillholes.paths").returns("Table");
  Signature samples = Signature("Drillholes.samples").returns("PointSet");
  Signature composite = Signature("Drillholes.composite")
                            .positional("length")
                            .positional("grades")
                            .keyword_only("domain", "None")
                            .keyword_only("intervals", "None")
                            .keyword_only("residual", "'keep'")
                            .keyword_only("min_fraction", "0.5")
                            .keyword_only("categories", "...")
                            .returns("PointSet");
  Signature runs = Signature("Drillholes.runs")
                       .positional("grade")
                       .keyword_only("cutoff", "None")
                       .keyword_only("category", "None")
                       .keyword_only("ore", "...")
                       .keyword_only("min_length", "...")
                       .keyword_only("max_dilution", "...")
                       .keyword_only("edge", "...")
                       .returns("Table");
};

// Built on the first call and kept for the life of the process, so method calls from Python share
// one set of signatures instead of rebuilding it.
const Signatures& sigs() {
  static const Signatures s;
  return s;
}

// Arguments are read first, then the tables are reduced to one collar, a station list and a
// deepest interval end per hole id. These are joined on the collar ids, so survey or interval rows
// of a hole without a collar have no effect on the paths.
PyDrillholes construct(const Bound& b) {
  const std::string hole = name_arg(b[3], "hole", "HOLE_ID");
  const std::string x = name_arg(b[4], "x", "X");
  const std::string y = name_arg(b[5], "y", "Y");
  const std::string z = name_arg(b[6], "z", "Z");
  const std::string at = name_arg(b[7], "at", "DEPTH");
  const std::string azimuth = name_arg(b[8], "azimuth", "AZIMUTH");
  // Omitted and None differ here: without the argument the column is "DIP", while dip=None means
  // that there is no dip column. With None, an inclination column has to be named or the call
  // fails below.
  const std::optional<std::string> dip =
      b.given(9) ? optional_name(b[9], "dip") : std::optional<std::string>("DIP");
  const std::optional<std::string> inclination = optional_name(b[10], "inclination");
  const std::string from = name_arg(b[11], "from_", "FROM");
  const std::string to = name_arg(b[12], "to", "TO");
  const std::string method_text = name_arg(b[13], "method", "minimum_curvature");
  std::optional<std::string> unit_arg = optional_name(b[14], "length_unit");

  // Checked before the tables are converted, so a misspelt method fails without reading any data.
  const std::optional<dh::DesurveyMethod> method = dh::method_from_name(method_text);
  if (!method) {
    invalid("method must be minimum_curvature, tangential or balanced_tangential, got " +
            util::quoted(method_text));
  }

  const BatchPtr collar = to_batch(b[0]);
  const BatchPtr survey = to_batch(b[1]);

  // The last complete row of an id wins.
  std::map<std::string, dh::Collar> collars;
  {
    Texts ids = text(*collar, hole);
    const Numbers xs = number(*collar, x);
    const Numbers ys = number(*collar, y);
    const Numbers zs = number(*collar, z);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // A row counts only when the id and all three coordinates are present. With rows A (1, 2, 3)
      // and then A (4, null, 6), the second is skipped and the collar of A stays at (1, 2, 3).
      if (!ids[i] || !xs[i] || !ys[i] || !zs[i]) continue;
      // The collar takes its own copy of the id before the next line moves the string into the map
      // key. Swapping the two steps would leave the collar with a moved-from id.
      dh::Collar c{*ids[i], *xs[i], *ys[i], *zs[i]};
      collars.insert_or_assign(std::move(*ids[i]), std::move(c));
    }
  }

  Numbers angles;
  if (inclination) {
    angles = number(*survey, *inclination);
  } else if (dip) {
    angles = number(*survey, *dip);
    // Dip is measured from the horizontal and the stations need the angle from the vertical, so a
    // dip of 60 becomes 30 and a dip of 90 becomes 0. Null cells stay empty, and those survey rows
    // are skipped later.
    for (auto& v : angles)
      if (v) *v = 90.0 - *v;
  } else {
    invalid("give the dip or inclination column");
  }
  std::unordered_map<std::string, std::vector<dh::SurveyStation>> stations;
  {
    Texts ids = text(*survey, hole);
    const Numbers depths = number(*survey, at);
    const Numbers azimuths = number(*survey, azimuth);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The angle list was read from the same survey batch, so index i is the same row in all four
      // lists. Stations are collected in table order; no sorting happens here.
      if (!ids[i] || !depths[i] || !azimuths[i] || !angles[i]) continue;
      stations[*ids[i]].push_back({*ids[i], *depths[i], *azimuths[i], *angles[i]});
    }
  }

  std::optional<IntervalTable> table;
  // Largest interval end per hole, passed on as end_depth. Ends of 10, 25 and 18 give 25. Only the
  // id and the end need to be present, so a row with a null start still counts.
  std::unordered_map<std::string, double> deepest;
  if (b.given(2) && !b[2].is_none()) {
    table = IntervalTable{to_batch(b[2]), hole, from, to};
    const Texts ids = text(*table->batch, hole);
    const Numbers ends = number(*table->batch, to);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!ids[i] || !ends[i]) continue;
      // try_emplace stores the first end as it is, even a NaN. The isnan test below then lets the
      // next number replace it, since a comparison with NaN is false and would keep the NaN
      // forever.
      auto [it, fresh] = deepest.try_emplace(*ids[i], *ends[i]);
      // A NaN end never replaces a number.
      if (!fresh && (*ends[i] > it->second || std::isnan(it->second))) it->second = *ends[i];
    }
  }

  std::vector<dh::HoleSurvey> holes;
  holes.reserve(collars.size());
  for (const auto& [id, c] : collars) {
    dh::HoleSurvey h;
    // Points into the `collars` map, which must therefore stay alive and unmodified until the
    // desurvey has finished. Ids without survey or interval rows simply leave the fields below at
    // their defaults.
    h.collar = &c;
    if (auto s = stations.find(id); s != stations.end()) h.stations = s->second;
    if (auto e = deepest.find(id); e != deepest.end()) h.end_depth = e->second;
    holes.push_back(h);
  }
  // Declared outside the block so that the result survives it: unwrap may raise, and it has to run
  // after the GIL is taken back. Inside the block only C++ data is used.
  dh::DrillholeResult<std::vector<dh::Path>> desurveyed;
  {
    nb::gil_scoped_release release;
    desurveyed = dh::desurvey_holes(holes, *method);
  }
  std::vector<dh::Path> paths = unwrap(std::move(desurveyed));

  PyDrillholes out;
  out.hole = hole;
  out.intervals = std::move(table);
  out.length_unit = length_unit(std::move(unit_arg));
  std::size_t k = 0;
  // Relies on one path per hole in the order of `holes`, which was filled by walking the same
  // ordered map; path k therefore belongs to the k-th collar. Ids arrive in ascending order, so
  // the end of the map is the right insertion hint.
  for (const auto& [id, c] : collars) out.paths.emplace_hint(out.paths.end(), id, std::move(paths[k++]));
  return out;
}

// ------------------------------------------------------------------ queries

nb::object at(const PyDrillholes& d, const Bound& b) {
  const std::vector<std::string> ids = text_list(b[0], "holes");
  const std::vector<double> depths = finite(b[1], "depths");
  // Holes and depths are paired by position, so a hole may be repeated: holes A, A with depths 0,
  // 10 give two rows. Nothing is broadcast; one hole with many depths must be listed once per
  // depth.
  if (ids.size() != depths.size()) {
    invalid("depths: expected " + std::to_string(ids.size()) + " values, got " +
            std::to_string(depths.size()));
  }
  std::vector<core::Point3> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const dh::Path* path = path_of(d, ids[i]);
    // An unknown hole stops the whole call. Skipping it would shift the later rows and break the
    // match between result row i and argument i.
    if (!path) invalid("unknown hole " + util::quoted(ids[i]));
    out.push_back(dh::position_at(*path, depths[i]));
  }
  return coords_array(out);
}

// Flattens the paths into one row per station, grouped by hole in id order and in path order
// within a hole. The id column carries the name given as `hole`, so the table can be joined to the
// source tables.
nb::object paths_table(const PyDrillholes& d) {
  std::vector<std::string> ids;
  std::vector<double> depth, xs, ys, zs;
  for (const auto& [id, path] : d.paths) {
    for (const auto& p : path) {
      ids.push_back(id);
      depth.push_back(p.depth);
      xs.push_back(p.x);
      ys.push_back(p.y);
      zs.push_back(p.z);
    }
  }
  const auto rows = static_cast<std::int64_t>(ids.size());
  return wrap_table(make_batch({{d.hole, util::make_utf8(ids)},
                                {"depth", util::make_float64(std::move(depth), false)},
                                {"x", util::make_float64(std::move(xs), false)},
                                {"y", util::make_float64(std::move(ys), false)},
                                {"z", util::make_float64(std::move(zs), false)}},
                               rows));
}

// Row i of `batch` must describe coords[i]; both callers append to the two sides together. The CRS
// and length unit of the holes are copied on, so the points can be checked against other
// containers.
nb::object wrap_point_set(std::vector<core::Point3> coords, BatchPtr batch,
                          const PyDrillholes& d) {
  core::PointSet points = check(core::PointSet::create(std::move(coords), std::move(batch)));
  points.set_crs(d.crs);
  points.set_length_unit(d.length_unit);
  return wrap_points(std::move(points));
}

nb::object samples(const PyDrillholes& d) {
  const IntervalTable& t = interval_table(d);
  const Texts ids = text(*t.batch, t.hole);
  const Numbers from = number(*t.batch, t.from);
  const Numbers to = number(*t.batch, t.to);
  std::vector<core::Point3> coords;
  std::vector<std::uint32_t> rows;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Rows without an id or either depth, and below those of holes without a path, are left out
    // instead of raising. An interval from 10 to 12 is placed at depth 11.
    if (!ids[i] || !from[i] || !to[i]) continue;
    const dh::Path* path = path_of(d, *ids[i]);
    if (!path) continue;
    coords.push_back(dh::position_at(*path, (*from[i] + *to[i]) * 0.5));
    // Remembers the source row of each kept point. take_rows then picks exactly these rows, which
    // keeps the attribute columns in step with `coords`.
    rows.push_back(static_cast<std::uint32_t>(i));
  }
  BatchPtr taken = check(util::take_rows(*t.batch, std::move(rows)));
  return wrap_point_set(std::move(coords), std::move(taken), d);
}

// ------------------------------------------------------------------ compositing

// Labels of one categorical column, coded by first appearance down the table.
struct Coding {
  std::vector<std::string> labels;
  std::vector<double> codes;  // per row; NaN where the label is missing
};

// Cells a, b, null, a give labels [a, b] and codes 0, 1, NaN, 0. A code is the index of its label
// in `labels`, stored as a double so that NaN can mark a missing label; composite uses the index
// to turn codes back into text.
Coding encode(const Texts& cells) {
  Coding c;
  std::unordered_map<std::string, double> index;
  c.codes.reserve(cells.size());
  for (const auto& cell : cells) {
    if (!cell) {
      c.codes.push_back(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    auto [it, fresh] = index.try_emplace(*cell, static_cast<double>(c.labels.size()));
    if (fresh) c.labels.push_back(*cell);
    c.codes.push_back(it->second);
  }
  return c;
}

// The match is exact, including case; any other text is an error that quotes what was given.
dh::Residual residual_mode(const std::string& text) {
  if (text == "keep") return dh::Residual::Keep;
  if (text == "drop") return dh::Residual::Drop;
  if (text == "merge") return dh::Residual::Merge;
  invalid("residual must be keep, drop or merge, got " + util::quoted(text));
}

// Groups the interval rows by hole, composites all holes in one call without the GIL, then
// flattens the result into columns. Category labels make the trip as numeric codes and are
// translated back at the end.
nb::object composite(const PyDrillholes& d, const Bound& b) {
  const std::vector<std::string> grades = text_list(b[1], "grades");
  const std::optional<std::string> domain = optional_name(b[2], "domain");
  const std::string residual_text = name_arg(b[4], "residual", "keep");
  const double min_fraction =
      b.given(5) ? processing("min_fraction", [&] { return to_float(b[5], "min_fraction"); })
                 : 0.5;
  const std::vector<std::string> categories =
      b.given(6) ? text_list(b[6], "categories") : std::vector<std::string>{};

  // None becomes an infinite length, so length alone never cuts a run. A text such as "200 cm" is
  // converted to the holes' unit, 2 for metres, and fails when the holes have no declared unit; a
  // bare number is taken as already in that unit.
  const double length = b[0].is_none() ? std::numeric_limits<double>::infinity()
                                       : units::value(b[0], view(d.length_unit), "length");
  const dh::Residual residual = residual_mode(residual_text);
  const IntervalTable& t = interval_table(d);
  const arrow::RecordBatch& batch = *t.batch;

  const Texts ids = text_of(required_column(batch, t.hole));
  const Numbers from = number(batch, t.from);
  const Numbers to = number(batch, t.to);
  // Without a domain column this is a list of empty entries, one per row, so the loop below can
  // index it unconditionally. Rows with an empty entry keep the interval's default domain.
  const Texts domains = domain ? text(batch, *domain) : Texts(ids.size());
  std::vector<Numbers> grade_values;
  for (const auto& g : grades) grade_values.push_back(number(batch, g));
  std::vector<Coding> codings;
  for (const auto& c : categories) codings.push_back(encode(text_of(required_column(batch, c))));

  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::map<std::string, std::vector<dh::Interval>> samples;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!ids[i] || !from[i] || !to[i]) continue;
    dh::Interval s;
    s.from = *from[i];
    s.to = *to[i];
    if (domains[i]) s.domain = *domains[i];
    s.grades.reserve(grades.size());
    // A missing grade does not drop the interval: it is stored as NaN, so s.grades keeps one slot
    // per requested grade in the order of `grades`, and the other grades of the row still count.
    for (const auto& g : grade_values) s.grades.push_back(g[i] ? *g[i] : nan);
    s.categories.reserve(codings.size());
    for (const auto& c : codings) s.categories.push_back(c.codes[i]);
    samples[*ids[i]].push_back(std::move(s));
  }

  std::unordered_map<std::string, std::vector<dh::Extent>> targets;
  const bool with_targets = b.given(3) && !b[3].is_none();
  if (with_targets) {
    const BatchPtr tb = to_batch(b[3]);
    // The target table is read with the column names given for the interval table when the holes
    // were built, not with the fixed names "from" and "to" of the output.
    const Texts tids = text(*tb, d.hole);
    const Numbers tfrom = number(*tb, t.from);
    const Numbers tto = number(*tb, t.to);
    for (std::size_t i = 0; i < tids.size(); ++i) {
      if (!tids[i] || !tfrom[i] || !tto[i]) continue;
      targets[*tids[i]].push_back({*tfrom[i], *tto[i]});
    }
  }

  dh::CompositeParams params;
  params.grades = grades;
  params.categories = categories;
  // Only switches target mode on with an empty value; the extents themselves are attached per hole
  // through h.targets. A hole that has samples but no target rows keeps its default h.targets.
  if (with_targets) params.targets.emplace();
  params.length = length;
  params.min_fraction = min_fraction;
  params.residual = residual;

  std::vector<dh::HoleIntervals> holes;
  std::vector<const dh::Path*> hole_paths;
  for (const auto& [id, list] : samples) {
    const dh::Path* path = path_of(d, id);
    // Holes without a path are left out before compositing. `holes` and `hole_paths` are always
    // appended together, so index h of the result finds its path again below.
    if (!path) continue;
    dh::HoleIntervals h;
    h.hole = id;
    h.intervals = list;
    if (with_targets) {
      if (auto it = targets.find(id); it != targets.end()) h.targets = it->second;
    }
    holes.push_back(h);
    hole_paths.push_back(path);
  }
  dh::DrillholeResult<std::vector<std::vector<dh::Composite>>> result;
  {
    nb::gil_scoped_release release;
    result = dh::composite_holes(holes, params);
  }
  const std::vector<std::vector<dh::Composite>> per_hole = unwrap(std::move(result));

  std::vector<core::Point3> coords;
  std::vector<std::string> hole_col, domain_col;
  std::vector<double> from_col, to_col, length_col;
  std::vector<std::vector<std::optional<double>>> grade_cols(grades.size()),
      length_cols(grades.size());
  std::vector<std::vector<std::optional<std::string>>> category_cols(categories.size());
  for (std::size_t h = 0; h < per_hole.size(); ++h) {
    for (const auto& c : per_hole[h]) {
      // A composite in which every requested grade is missing is dropped; one value among several
      // grades is enough to keep it. When no grades were requested, the test is skipped and all
      // composites stay.
      if (!grades.empty()) {
        bool any = false;
        for (const auto& g : c.grades) any = any || g.has_value();
        if (!any) continue;
      }
      coords.push_back(dh::position_at(*hole_paths[h], (c.from + c.to) * 0.5));
      hole_col.push_back(c.hole);
      from_col.push_back(c.from);
      to_col.push_back(c.to);
      length_col.push_back(c.length);
      if (domain) domain_col.push_back(c.domain);
      for (std::size_t g = 0; g < grades.size(); ++g) {
        // A list shorter than `grades` is padded with nulls, so every column gets one entry per
        // kept composite. make_batch needs these equal lengths.
        grade_cols[g].push_back(g < c.grades.size() ? c.grades[g] : std::nullopt);
        length_cols[g].push_back(g < c.lengths.size() ? c.lengths[g] : std::nullopt);
      }
      for (std::size_t k = 0; k < categories.size(); ++k) {
        std::optional<std::string> label;
        if (k < c.categories.size() && c.categories[k]) {
          const double code = *c.categories[k];
          // Turns the code back into its label. The range test also rejects NaN, for which `code
          // >= 0` is false; converting a NaN to an index would be undefined. Such rows get a null
          // label.
          if (code >= 0 && code < static_cast<double>(codings[k].labels.size()))
            label = codings[k].labels[static_cast<std::size_t>(code)];
        }
        category_cols[k].push_back(std::move(label));
      }
    }
  }

  const auto rows = static_cast<std::int64_t>(hole_col.size());
  std::vector<Column> columns;
  columns.emplace_back(d.hole, util::make_utf8(hole_col));
  columns.emplace_back("from", util::make_float64(std::move(from_col), false));
  columns.emplace_back("to", util::make_float64(std::move(to_col), false));
  columns.emplace_back("length", util::make_float64(std::move(length_col), false));
  if (domain) columns.emplace_back(*domain, util::make_utf8(domain_col));
  std::vector<std::pair<std::string, units::OptUnit>> unit_pairs = {
      {"from", d.length_unit}, {"to", d.length_unit}, {"length", d.length_unit}};
  for (std::size_t g = 0; g < grades.size(); ++g) {
    columns.emplace_back(grades[g], util::make_float64_nullable(grade_cols[g]));
    columns.emplace_back(grades[g] + "_length", util::make_float64_nullable(length_cols[g]));
    // A grade keeps the unit stored on its field in the interval table, if there is one. Its
    // `_length` column is a distance down the hole and takes the holes' unit instead.
    std::optional<std::string> grade_unit;
    if (auto idx = util::field_index(*batch.schema(), grades[g]))
      grade_unit = util::field_unit(*batch.schema()->field(*idx));
    unit_pairs.emplace_back(grades[g], std::move(grade_unit));
    unit_pairs.emplace_back(grades[g] + "_length", d.length_unit);
  }
  for (std::size_t k = 0; k < categories.size(); ++k)
    columns.emplace_back(categories[k], util::make_utf8_nullable(category_cols[k]));
  BatchPtr table = units::label(make_batch(columns, rows), unit_pairs);
  return wrap_point_set(std::move(coords), std::move(table), d);
}

// ------------------------------------------------------------------ ore and waste runs

nb::object runs(const PyDrillholes& d, const Bound& b) {
  // Rows are first classed as ore or waste, by category or else by cutoff, then grouped by hole
  // and merged into runs without the GIL. Arguments are converted before the interval table is
  // required, so a bad argument is reported first.
  const std::optional<std::string> grade = optional_name(b[0], "grade");
  const nb::handle cutoff_arg = b.get(1, nb::none());
  const std::optional<std::string> category = optional_name(b[2], "category");
  const std::vector<std::string> ore =
      b.given(3) ? text_list(b[3], "ore") : std::vector<std::string>{};
  const char* const rule_names[3] = {"min_length", "max_dilution", "edge"};
  std::vector<units::Quantity> rule_args;
  for (std::size_t i = 0; i < 3; ++i) {
    // Positions 4 to 6 of the signature match rule_names in order, and rule_lengths is read back
    // in that order when the rules are filled. An omitted rule is a length of 0, a bare number
    // that needs no declared unit.
    rule_args.push_back(b.given(4 + i) ? units::Quantity::from(b[4 + i], rule_names[i])
                                       : units::Quantity{0.0});
  }

  double rule_lengths[3];
  for (std::size_t i = 0; i < 3; ++i)
    rule_lengths[i] = rule_args[i].to(rule_names[i], view(d.length_unit));

  std::optional<std::string> grade_unit;
  // The unit is needed before the cutoff can be converted. A missing table or column is passed
  // over here and raises further down, when the table and the grade column are actually read.
  if (grade && d.intervals) {
    const auto& schema = *d.intervals->batch->schema();
    if (auto idx = util::field_index(schema, *grade))
      grade_unit = util::field_unit(*schema.field(*idx));
  }
  std::optional<double> cutoff;
  if (!cutoff_arg.is_none()) {
    cutoff = units::value(cutoff_arg, view(grade_unit), "cutoff");
    // NaN and infinities are refused: with a NaN cutoff every comparison would be false, and all
    // samples would silently become waste.
    if (!std::isfinite(*cutoff)) invalid("cutoff must be a finite number");
  }
  const IntervalTable& t = interval_table(d);
  const arrow::RecordBatch& batch = *t.batch;
  const auto n = static_cast<std::size_t>(batch.num_rows());

  // Without a grade column each row gets 0.0, so the presence test on grades below does not
  // discard it. These placeholder values are not shown, as the grade column is written only when a
  // grade was named.
  Numbers grades = grade ? number(batch, *grade) : Numbers(n, 0.0);
  // Three states per row: true for ore, false for waste, empty for a row to leave out. In the
  // cutoff branch a null grade stays empty; the category branch always sets a value.
  std::vector<std::optional<bool>> flags(n);
  if (!category) {
    if (!grade || !cutoff) invalid("give a grade and cutoff, or a category and its ore values");
    // The bound is inclusive: with a cutoff of 0.5, a grade of exactly 0.5 is ore.
    for (std::size_t i = 0; i < n; ++i)
      if (grades[i]) flags[i] = *grades[i] >= *cutoff;
  } else {
    if (ore.empty()) invalid("give the ore values of the category");
    const Texts labels = text(batch, *category);
    for (std::size_t i = 0; i < n; ++i) {
      // A missing label counts as waste and not as a gap, so the row still takes part in the runs.
      bool is_ore = false;
      if (labels[i])
        for (const auto& o : ore) is_ore = is_ore || *labels[i] == o;
      flags[i] = is_ore;
    }
  }
  const Texts ids = text(batch, t.hole);
  const Numbers from = number(batch, t.from);
  const Numbers to = number(batch, t.to);

  std::map<std::string, std::vector<dh::runs::Sample>> samples;
  for (std::size_t i = 0; i < n; ++i) {
    // `!flags[i]` tests whether the row was classed at all, so waste rows pass. If a grade is
    // named together with a category, rows with a null grade are dropped here even though they
    // have a class.
    if (!flags[i] || !ids[i] || !from[i] || !to[i] || !grades[i]) continue;
    if (!path_of(d, *ids[i])) continue;
    samples[*ids[i]].push_back({*from[i], *to[i], *grades[i], *flags[i]});
  }
  dh::runs::RunRules rules;
  rules.cutoff = cutoff;
  rules.min_length = rule_lengths[0];
  rules.max_dilution = rule_lengths[1];
  rules.edge = rule_lengths[2];

  // Both vectors refer into `samples`: pointers to its keys and spans over its lists. The map must
  // not change until the output columns are filled. They are appended in step, so list h belongs
  // to hole_ids[h].
  std::vector<const std::string*> hole_ids;
  std::vector<std::span<const dh::runs::Sample>> lists;
  for (const auto& [id, list] : samples) {
    hole_ids.push_back(&id);
    lists.push_back(list);
  }
  // As in construct, the result outlives the block so that unwrap raises with the GIL held. The
  // worker function reads only `lists` and `rules` and must stay free of Python objects.
  dh::DrillholeResult<std::vector<std::vector<dh::runs::Run>>> result;
  {
    nb::gil_scoped_release release;
    result = dh::collect<std::vector<dh::runs::Run>>(
        lists.size(), [&](std::size_t i) { return dh::runs::ore_runs(lists[i], rules); }, 16);
  }
  const auto per_hole = unwrap(std::move(result));

  std::vector<std::string> hole_col;
  std::vector<double> from_col, to_col, length_col, grade_col;
  std::vector<bool> ore_col;
  for (std::size_t h = 0; h < per_hole.size(); ++h) {
    for (const auto& r : per_hole[h]) {
      hole_col.push_back(*hole_ids[h]);
      from_col.push_back(r.from);
      to_col.push_back(r.to);
      length_col.push_back(r.length);
      grade_col.push_back(r.grade);
      ore_col.push_back(r.ore);
    }
  }
  const auto rows = static_cast<std::int64_t>(hole_col.size());
  std::vector<Column> columns;
  columns.emplace_back(d.hole, util::make_utf8(hole_col));
  columns.emplace_back("from", util::make_float64(std::move(from_col), false));
  columns.emplace_back("to", util::make_float64(std::move(to_col), false));
  columns.emplace_back("length", util::make_float64(std::move(length_col), false));
  // The column takes the name of the source grade and is left out in a pure category call, where
  // the values would come from the 0.0 placeholders.
  if (grade) columns.emplace_back(*grade, util::make_float64(std::move(grade_col), false));
  columns.emplace_back("ore", util::make_bool(ore_col));
  return wrap_table(make_batch(columns, rows));
}

std::string repr(const PyDrillholes& d) {
  std::string s = "Drillholes(" + std::to_string(d.paths.size()) + " holes, " +
                  std::to_string(d.intervals ? d.intervals->batch->num_rows() : 0) +
                  " intervals)";
  if (d.intervals) s += describe(*d.intervals->batch);
  return s;
}

const char* const kCompositeDoc =
    "Composites of the interval table as a PointSet at their mid-depths.\n\n"
    "Parameters\n----------\n"
    "length : float, str or None\n"
    "    Composite length in the holes' unit, or a quantity such as \"2 m\";\n"
    "    None gives one composite per run of `domain`.\n"
    "grades : sequence of str\n"
    "    Numeric columns averaged over the length that carries a value.\n"
    "domain : str, optional\n    Column whose changes no composite crosses.\n"
    "intervals : table, optional\n"
    "    Target intervals (hole, from, to) to composite to instead of `length`.\n"
    "residual : {\"keep\", \"drop\", \"merge\"}\n"
    "    What happens to the tail of a run shorter than `min_fraction` x `length`.\n"
    "min_fraction : float, default 0.5\n"
    "categories : sequence of str\n"
    "    Columns composited to the label covering the most length.\n\n"
    "Returns\n-------\nPointSet\n"
    "    Columns: hole, from, to, length, [domain], then each grade followed by\n"
    "    its sampled length `<grade>_length`, then the categories.";

const char* const kRunsDoc =
    "Ore and waste runs of every hole as a Table.\n\n"
    "Samples at or above `cutoff` of `grade` are ore, or, with `category`,\n"
    "those whose label is one of `ore`. Waste between ore spanning at most\n"
    "`max_dilution` joins the ore while the grade stays at or above `cutoff`;\n"
    "`edge` of waste joins each ore run where it meets waste; runs shorter than\n"
    "`min_length` merge with their neighbours. Lengths are numbers in the\n"
    "holes' unit or quantities such as \"3 m\".";

}  // namespace

// ------------------------------------------------------------------ services

const PyDrillholes* drillholes_of(nb::handle obj) {
  // Any other Python type gives null, so callers can use this as a type test. The pointer is
  // borrowed from the Python object and valid only while `obj` is kept alive.
  if (!nb::isinstance<PyDrillholes>(obj)) return nullptr;
  return &nb::cast<const PyDrillholes&>(obj);
}

nb::object wrap_drillholes(PyDrillholes value) { return nb::cast(std::move(value)); }

// Returns a new Drillholes and leaves `d` unchanged. The CRS is replaced by `crs`, also when that
// is empty, while the length unit, the hole column name and the interval table are carried over.
PyDrillholes map_coords(const PyDrillholes& d,
                        util::FunctionRef<core::Point3(const core::Point3&)> mapping,
                        std::optional<std::string> crs) {
  PyDrillholes out;
  out.hole = d.hole;
  out.intervals = d.intervals;
  out.length_unit = d.length_unit;
  out.crs = std::move(crs);
  for (const auto& [id, path] : d.paths) {
    // Starts from a full copy and overwrites only x, y and z. Measured depths stay as they were,
    // so the from and to values of the interval table still refer to the same stations.
    dh::Path moved = path;
    for (auto& p : moved) {
      const core::Point3 q = mapping({p.x, p.y, p.z});
      p.x = q[0];
      p.y = q[1];
      p.z = q[2];
    }
    out.paths.emplace_hint(out.paths.end(), id, std::move(moved));
  }
  return out;
}

// Concatenates the station coordinates of all holes in id order, without ids or depths;
// paths_table walks the paths in the same order.
std::vector<core::Point3> stations(const PyDrillholes& d) {
  std::vector<core::Point3> out;
  for (const auto& [id, path] : d.paths)
    for (const auto& p : path) out.push_back({p.x, p.y, p.z});
  return out;
}

void bind_drillholes(nb::module_& m) {
  // The first line, closed by the `--` marker, is the form from which CPython takes a class's text
  // signature. Its defaults are repeated in Signatures::init and in nb::sig below, so a change to
  // a parameter has to be made in all three.
  static const std::string doc = std::string(
                                     "Drillholes(collar, survey, intervals=None, *, hole='HOLE_ID', "
                                     "x='X', y='Y', z='Z', at='DEPTH', azimuth='AZIMUTH', dip='DIP', "
                                     "inclination=None, from_='FROM', to='TO', "
                                     "method='minimum_curvature', length_unit=None)\n--\n\n") +
                                 kClassDoc;
  auto cls = add_class<PyDrillholes>(m, "Drillholes", nb::is_final(), doc.c_str());
  const Signatures& s = sigs();

  cls.def(
      "__init__",
      [](PyDrillholes* self, nb::args a, nb::kwargs k) {
        Bound b = sigs().init.bind(a, k);
        // nanobind passes `__init__` raw storage, so the object is built in place and not
        // assigned. If construct throws, no object has come into being in `self`.
        new (self) PyDrillholes{construct(b)};
      },
      nb::sig("def __init__(self, collar, survey, intervals=None, *, hole='HOLE_ID', x='X', "
              "y='Y', z='Z', at='DEPTH', azimuth='AZIMUTH', dip='DIP', inclination=None, "
              "from_='FROM', to='TO', method='minimum_curvature', length_unit=None)"));

  cls.def_prop_ro(
      "holes",
      [](const PyDrillholes& d) {
        nb::list out;
        for (const auto& [id, path] : d.paths) out.append(nb::str(id.data(), id.size()));
        return out;
      },
      "Hole ids in byte order of their text.");
  cls.def_prop_ro("crs", [](const PyDrillholes& d) { return d.crs; });
  cls.def_prop_ro(
      "length_unit", [](const PyDrillholes& d) { return d.length_unit; },
      "Unit of coordinates and depths; None when not declared.");
  cls.def_prop_ro(
      "interval_columns",
      [](const PyDrillholes& d) -> nb::object {
        if (!d.intervals) return nb::none();
        return nb::make_tuple(d.intervals->hole, d.intervals->from, d.intervals->to);
      },
      "(hole, from, to) column names of the interval table, or None.");
  cls.def("__len__", [](const PyDrillholes& d) { return d.paths.size(); });
  cls.def("__repr__", [](const PyDrillholes& d) { return repr(d); });

  cls.def(
      "at",
      [](const PyDrillholes& d, nb::args a, nb::kwargs k) { return at(d, sigs().at.bind(a, k)); },
      nb::sig(s.at.text().c_str()),
      "Positions (n, 3) of measured depths down the named holes, extrapolated\n"
      "along the end segments beyond a path.");
  cls.def(
      "paths",
      [](const PyDrillholes& d, nb::args a, nb::kwargs k) {
        // The method takes no arguments and the bound result is not needed; the call is there to
        // check the passed arguments against the empty signature.
        sigs().paths.bind(a, k);
        return paths_table(d);
      },
      nb::sig(s.paths.text().c_str()), "The desurveyed stations: hole, depth, x, y, z.");
  cls.def(
      "samples",
      [](const PyDrillholes& d, nb::args a, nb::kwargs k) {
        sigs().samples.bind(a, k);
        return samples(d);
      },
      nb::sig(s.samples.text().c_str()),
      "The interval table as points at the interval midpoints, with every\n"
      "column; rows of holes without a collar or without depths are left out.");
  cls.def(
      "composite",
      [](const PyDrillholes& d, nb::args a, nb::kwargs k) {
        return composite(d, sigs().composite.bind(a, k));
      },
      nb::sig(s.composite.text().c_str()), kCompositeDoc);
  cls.def(
      "runs",
      [](const PyDrillholes& d, nb::args a, nb::kwargs k) {
        return runs(d, sigs().runs.bind(a, k));
      },
      nb::sig(s.runs.text().c_str()), kRunsDoc);

  bind_merge_intervals(m);
  bind_check_drillholes(m);
}

}  // namespace gralven::py
