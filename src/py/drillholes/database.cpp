// The Python Drillholes: collar, survey and interval tables desurveyed into
// one path per hole, with its path queries, compositing and ore/waste runs.
#include "py/drillholes/database.h"

#include "py/drillholes/database_internal.h"

#include <arrow/api.h>
#include "py/bind/nb.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/blocks/distance.h"
#include "gralven/core/block_model.h"
#include "gralven/core/mesh.h"
#include "gralven/core/points.h"
#include "gralven/drillholes/runs.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"
#include "py/core/table.h"
#include "py/core/units.h"

namespace gralven::py {

namespace dh = gralven::drillholes;

// ------------------------------------------------------------------ readers

std::shared_ptr<arrow::Array> required_column(const arrow::RecordBatch& batch,
                                              std::string_view name) {
  // A lookup that finds nothing is turned into an error naming the column, so text and number can
  // use the returned pointer without a null check.
  std::shared_ptr<arrow::Array> column = util::find_column(batch, name);
  if (!column) invalid("column " + std::string(name) + " not found");
  return column;
}

// Gives one element per row. A null row keeps the default-constructed element it was given when
// the vector was sized, so positions still line up with the rows of the batch.
Texts text_of(const std::shared_ptr<arrow::Array>& array) {
  // The cast lets a hole or text column arrive as another type, such as integers. It also makes
  // the static_cast to StringArray below valid, so the target type and that cast have to change
  // together.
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

// The numeric twin of text: one element per row, with null rows left at their default. A NaN is a
// valid Arrow value and is copied as a number, so callers can tell it from a missing one.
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
  // An argument left out has an invalid handle and takes the fallback. An explicit None is not
  // treated as left out here; it goes on to to_str like any other value, unlike in optional_name.
  if (!value.is_valid()) return fallback;
  return processing(param, [&] { return to_str(value, param); });
}

// Leaving the argument out and passing None give the same empty result. A caller that must tell
// the two apart has to ask Bound::given first, as key_columns does for dip.
std::optional<std::string> optional_name(nb::handle value, std::string_view param) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return processing(param, [&] { return to_str(value, param); });
}

// Reads the column names by position, 3 to 12, in the order in which Signatures::init declares
// them after collar, survey and intervals. A parameter inserted there shifts these indices and
// those of method and length_unit in construct.
KeyColumns key_columns(const Bound& b) {
  KeyColumns k;
  k.hole = name_arg(b[3], "hole", "HOLE_ID");
  k.x = name_arg(b[4], "x", "X");
  k.y = name_arg(b[5], "y", "Y");
  k.z = name_arg(b[6], "z", "Z");
  k.at = name_arg(b[7], "at", "DEPTH");
  k.azimuth = name_arg(b[8], "azimuth", "AZIMUTH");
  // Left out, dip falls back to the column DIP; passed as None, it means there is no dip column,
  // and construct then insists on an inclination. optional_name alone would merge these two cases.
  k.dip = b.given(9) ? optional_name(b[9], "dip") : std::optional<std::string>("DIP");
  k.inclination = optional_name(b[10], "inclination");
  k.from = name_arg(b[11], "from_", "FROM");
  k.to = name_arg(b[12], "to", "TO");
  return k;
}

std::vector<std::string> text_list(nb::handle value, std::string_view param) {
  if (!is_sequence(value)) not_instance(value, "Sequence[str]", param);
  // PySequence_Fast returns a new reference to a list or tuple, which the steal hands to fast for
  // release. The items read from it below are borrowed, so fast has to live until the loop is
  // done.
  nb::object fast = nb::steal(PySequence_Fast(value.ptr(), ""));
  // A null result means that Python has already set an exception; python_error picks it up and
  // carries it to the caller.
  if (!fast.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    out.push_back(to_str(PySequence_Fast_GET_ITEM(fast.ptr(), i), param));
  return out;
}

using namespace drillhole_tables;

namespace {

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
    "    Dip is positive downward: 90 drills straight down, -90 straight up\n"
    "    (inclination 0 is straight down). Azimuth is clockwise from north.\n"
    "method : str, default \"minimum_curvature\"\n"
    "    \"minimum_curvature\", \"tangential\" or \"balanced_tangential\".\n"
    "length_unit : str, optional\n"
    "    Unit of coordinates and depths.\n\n"
    "Incomplete rows, and collar rows with a coordinate at infinity, are\n"
    "skipped silently; `check_drillholes` reports them.\n"
    "A hole id given on several collar rows takes the last of those rows\n"
    "whose x, y and z are not null (`fix_drillholes` keeps the first).";

// The order of the parameters in each signature fixes the index under which the functions read
// them from Bound. The defaults are given as text, so for the constructor they have to agree with
// the fallbacks written in key_columns and construct.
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
  Signature mesh_intervals = Signature("Drillholes.mesh_intervals")
                                 .positional("mesh")
                                 .keyword_only("step", "1.0")
                                 .keyword_only("tolerance", "0.01")
                                 .returns("Table");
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

// Built on the first call and shared from then on; the language makes that first initialisation of
// a local static thread-safe. The bound lambdas call this instead of capturing a signature.
const Signatures& sigs() {
  static const Signatures s;
  return s;
}

// Builds the object in stages: collars sorted by id, survey rows grouped per collar, the deepest
// interval end of each collar, then the desurvey. The index c means the same hole in collars,
// collar_keys, station_start, deepest, holes and paths, so none of them may be reordered alone.
PyDrillholes construct(const Bound& b) {

  // The names bind to the members of KeyColumns by declaration order, not by name. Swapping two
  // string members in that struct would still compile and would silently read the wrong columns.
  const auto [hole, x, y, z, at, azimuth, dip, inclination, from, to] = key_columns(b);
  const std::string method_text = name_arg(b[13], "method", "minimum_curvature");
  std::optional<std::string> unit_arg = optional_name(b[14], "length_unit");

  // Checked before the tables are converted, so a misspelt method fails without that work.
  const std::optional<dh::DesurveyMethod> method = dh::method_from_name(method_text);
  if (!method) {
    invalid("method must be minimum_curvature, tangential or balanced_tangential, got " +
            util::quoted(method_text));
  }

  const BatchPtr collar = to_batch(b[0]);
  const BatchPtr survey = to_batch(b[1]);


  // The last complete row of an id wins. Holes are named by the collar's
  // text and matched by their ids as labels (id_column), so that 1000.0 in
  // the collar and 1000 in the assays are one hole.
  const auto collar_names = utf8_column(*collar, hole);
  const auto collar_ids = id_column(*collar, hole);
  std::vector<dh::Collar> collars;
  // These are views into the string data of collar_ids, which therefore has to stay alive until
  // the keys are copied at the end of the function.
  std::vector<std::string_view> collar_keys;  // in key order, one per collar
  {
    const Doubles xs = doubles(*collar, x);
    const Doubles ys = doubles(*collar, y);
    const Doubles zs = doubles(*collar, z);
    std::vector<std::pair<std::string_view, std::size_t>> complete;  // id and row, in row order
    complete.reserve(static_cast<std::size_t>(collar_ids->length()));
    // A coordinate at infinity is no position, as a missing one is none:
    // such a row is skipped too.
    const auto known = [](const Doubles& c, std::size_t i) {
      return c.valid(i) && !std::isinf(c.values[i]);
    };
    for (std::size_t i = 0; i < static_cast<std::size_t>(collar_ids->length()); ++i) {
      if (!collar_ids->IsNull(static_cast<std::int64_t>(i)) && known(xs, i) && known(ys, i) &&
          known(zs, i))
        complete.emplace_back(collar_ids->GetView(static_cast<std::int64_t>(i)), i);
    }
    // Compares the id alone and leaves out the row number. Rows with equal ids thus count as
    // sorted, and the stable sort keeps them in table order, which the choice of the last row
    // below depends on.
    const auto by_id = [](const auto& p, const auto& q) { return p.first < q.first; };
    // Collar tables list each hole once in id order as a rule: then nothing moves.
    if (!std::is_sorted(complete.begin(), complete.end(), by_id))
      std::stable_sort(complete.begin(), complete.end(), by_id);
    for (std::size_t k = 0; k < complete.size(); ++k) {
      // Skips a row when the next one has the same id, leaving the last of each group. With ids A,
      // B, A in rows 0, 1, 2 the sorted order is A0, A2, B1; A0 is skipped and the collars come
      // from rows 2 and 1.
      if (k + 1 < complete.size() && complete[k + 1].first == complete[k].first) continue;
      const std::size_t i = complete[k].second;
      collars.push_back({std::string(collar_names->GetView(static_cast<std::int64_t>(i))),
                         xs.values[i], ys.values[i], zs.values[i]});
      collar_keys.push_back(complete[k].first);
    }
  }

  // The largest index stands for "no collar". It can't clash with a real position in collar_keys.
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  // The collar of an id, or none, by bisection of the collars in id order;
  // runs of one id, and the ids of tables in id order, cost no search.
  const auto collar_finder = [&] {
    // Each call of collar_finder returns a new finder with its own memory of the last answer, so
    // the survey and interval passes don't affect each other. A call changes that memory, so a
    // finder belongs in a serial loop and not in a parallel one.
    return [&, last = std::string_view(), found = none, next = std::size_t{0},
            any = false](std::string_view id) mutable {
      // The flag is needed because last starts as an empty view: without it, an empty id on the
      // first call would look like a repeat and return none without a search.
      if (any && id == last) return found;
      // Tries the collar after the last one found before bisecting. With keys A, B, D and ids A,
      // B, C, D, B is a direct hit at 1; C misses and bisects to none, which leaves next at 2, so
      // D is again a direct hit.
      if (next < collar_keys.size() && collar_keys[next] == id) {
        found = next;
      } else {
        const auto it = std::lower_bound(collar_keys.begin(), collar_keys.end(), id);
        found = it != collar_keys.end() && *it == id
                    ? static_cast<std::size_t>(it - collar_keys.begin())
                    : none;
      }
      if (found != none) next = found + 1;
      last = id;
      any = true;
      return found;
    };
  };

  // When an inclination is named the dip column is not read at all, so a survey without a DIP
  // column works even though dip defaults to that name.
  std::optional<Doubles> angle_column;
  if (inclination) {
    angle_column = doubles(*survey, *inclination);
  } else if (dip) {
    angle_column = doubles(*survey, *dip);
  } else {
    invalid("give the dip or inclination column");
  }
  const auto survey_ids = id_column(*survey, hole);
  const Doubles depths = doubles(*survey, at);
  const Doubles azimuths = doubles(*survey, azimuth);
  // Station rows grouped by collar, as runs in table order.
  std::vector<std::size_t> station_start(collars.size() + 1, 0);
  std::vector<dh::RowRange> station_runs;
  {
    // The grouping works on plain C++ data, so other Python threads may run meanwhile. Nothing in
    // this block may touch a Python object.
    nb::gil_scoped_release release;
    // The predicate admits a row only if depth, azimuth and angle are all present, so a station
    // never reaches the desurvey with one of them null.
    const std::vector<IdRun> runs = id_runs(*survey_ids, [&](std::size_t i) {
      return depths.valid(i) && azimuths.valid(i) && angle_column->valid(i);
    });
    std::vector<std::size_t> run_collar(runs.size());
    auto find = collar_finder();
    for (std::size_t r = 0; r < runs.size(); ++r) {
      run_collar[r] = find(runs[r].id);
      // Counts are stored one place to the right so that the running sum below turns them into
      // start offsets. Runs of collars 0, 2, 0 among three collars give 0, 2, 0, 1 and then 0, 2,
      // 2, 3: collar 0 owns slots 0 and 1, collar 1 none, collar 2 slot 2.
      if (run_collar[r] != none) ++station_start[run_collar[r] + 1];
    }
    for (std::size_t c = 0; c < collars.size(); ++c) station_start[c + 1] += station_start[c];
    station_runs.resize(station_start.back());
    // A write position per collar, starting at its first slot. As the runs are placed in table
    // order, those of one collar keep that order even when its rows are scattered through the
    // survey.
    std::vector<std::size_t> next(station_start.begin(), station_start.end() - 1);
    for (std::size_t r = 0; r < runs.size(); ++r)
      if (run_collar[r] != none) station_runs[next[run_collar[r]]++] = runs[r].rows;
  }

  // The deepest interval end of each collar, rows in table order; a NaN end
  // never replaces a number.
  std::optional<IntervalTable> table;
  // Stays empty for a collar without a usable interval end, which is a different thing from an end
  // at depth 0.
  std::vector<std::optional<double>> deepest(collars.size());
  if (b.given(2) && !b[2].is_none()) {
    table = IntervalTable{to_batch(b[2]), hole, from, to, nullptr};
    const auto ids = id_column(*table->batch, hole);
    const Doubles ends = doubles(*table->batch, to);
    // The first end is taken whatever it is, and a NaN held so far gives way to the next value.
    // Ends NaN, 12, NaN, 8 give NaN, then 12; the second NaN fails the comparison, 8 is smaller,
    // and 12 remains.
    const auto deeper = [](std::optional<double>& d, double e) {
      if (!d || e > *d || std::isnan(*d)) d = e;
    };
    // Declared outside the block below because group_runs uses the same runs again once the
    // deepest ends are known.
    std::vector<IdRun> runs;
    {
      nb::gil_scoped_release release;
      runs = id_runs(*ids, [&](std::size_t i) { return ends.valid(i); });
      // Each run's deepest end, folded then over the runs in table order.
      std::vector<std::optional<double>> run_deepest(runs.size());
      // Each task writes only the slot of its own run, so no lock is needed. Folding straight into
      // deepest here would race, since two runs can belong to the same hole.
      parallel::for_each(runs.size(), [&](std::size_t r) {
        for (std::size_t i = runs[r].rows.begin; i < runs[r].rows.end; ++i)
          deeper(run_deepest[r], ends.values[i]);
      }, 64);
      auto find = collar_finder();
      // Runs of ids without a collar are dropped here. The dereference of run_deepest relies on
      // each run holding at least one row.
      for (std::size_t r = 0; r < runs.size(); ++r) {
        if (const std::size_t c = find(runs[r].id); c != none) deeper(deepest[c], *run_deepest[r]);
      }
    }
    // Grouped by hole once for compositing, when the start depths read.
    if (const auto starts = try_doubles(*table->batch, from)) {
      nb::gil_scoped_release release;
      // The runs were built from the ends alone. If the start column has no validity data, no
      // start is missing and those runs can serve as they are; otherwise the rows are grouped
      // again with the starts taken into account.
      table->groups = starts->validity ? group_rows(*ids, *starts, ends) : group_runs(runs);
    }
  }

  std::vector<dh::TableSurvey> holes(collars.size());
  for (std::size_t c = 0; c < collars.size(); ++c) {
    // Points into collars, so that vector must not grow, and its names must not be moved out,
    // until desurvey_table has returned.
    holes[c].collar = &collars[c];
    // The collar's slice of station_runs. A hole without survey rows has equal start offsets here
    // and so gets an empty span.
    holes[c].runs = std::span<const dh::RowRange>(station_runs)
                        .subspan(station_start[c], station_start[c + 1] - station_start[c]);
    holes[c].end_depth = deepest[c];
  }
  // The last field is true when the angles are dips and false when an inclination column was
  // named, so it has to follow the same choice as angle_column above.
  const dh::StationColumns stations{depths.values, azimuths.values, angle_column->values,
                                    !inclination};
  std::vector<dh::Path> paths =
      unwrap(run_interruptible([&] { return dh::desurvey_table(stations, holes, *method); }));

  PyDrillholes out;
  out.hole = hole;
  out.intervals = std::move(table);
  out.length_unit = length_unit(std::move(unit_arg));
  // Where a name differs from its key, every key is listed: the text 1000.0
  // of another table is then no key of the collar id 1000.0.
  bool renamed = false;
  // The names are compared in a pass of their own because the next loop moves them out of collars,
  // and because a difference in a later hole still requires the keys of the earlier ones.
  for (std::size_t c = 0; c < collars.size(); ++c) renamed = renamed || collar_keys[c] != collars[c].hole;
  for (std::size_t c = 0; c < collars.size(); ++c) {
    // Copies the name into keys before the following line moves it away; the two lines can't be
    // swapped.
    if (renamed) out.keys.emplace(collar_keys[c], collars[c].hole);
    out.paths.emplace(std::move(collars[c].hole), std::move(paths[c]));
  }

  return out;
}

// ------------------------------------------------------------------ queries

nb::object at(const PyDrillholes& d, const Bound& b) {
  const std::vector<std::string> ids = text_list(b[0], "holes");
  const std::vector<double> depths = finite(b[1], "depths");
  // The two lists are paired by position, so row i of the result is holes[i] at depths[i]. A hole
  // may be named more than once to ask for several depths.
  if (ids.size() != depths.size()) {
    invalid("depths: expected " + std::to_string(ids.size()) + " values, got " +
            std::to_string(depths.size()));
  }
  std::vector<core::Point3> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const dh::Path* path = path_of(d, ids[i]);
    if (!path) invalid("unknown hole " + util::quoted(ids[i]));
    out.push_back(dh::position_at(*path, depths[i]));
  }
  return coords_array(out);
}

// Goes over the paths twice, first to size the buffers and then to fill them. The hole column is
// assembled directly as Arrow offsets and text, with the id repeated for each point of its path.
nb::object paths_table(const PyDrillholes& d) {
  std::size_t points = 0, bytes = 0;
  for (const auto& [id, path] : d.paths) {
    points += path.size();
    bytes += path.size() * id.size();
  }
  // The string offsets are 32-bit, so the text may not pass the largest int32. The test has to
  // come before the narrowing cast in the fill loop, which would otherwise wrap.
  if (bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    invalid("the hole ids of the paths exceed 2147483647 bytes");
  // A string column needs one offset more than it has rows. The memory is not initialised: the
  // first offset is set below and the loop writes the others, so with no points the buffer still
  // holds its single 0.
  auto offsets = uninitialized((points + 1) * sizeof(std::int32_t));
  auto text = uninitialized(bytes);
  std::vector<double> depth(points), xs(points), ys(points), zs(points);
  auto* off = offsets->mutable_data_as<std::int32_t>();
  auto* chars = text->mutable_data();
  off[0] = 0;
  std::size_t k = 0, at = 0;
  for (const auto& [id, path] : d.paths) {
    for (const auto& p : path) {
      // If all the ids are empty the text buffer has no bytes; the test keeps memcpy from being
      // called with its pointer.
      if (!id.empty()) std::memcpy(chars + at, id.data(), id.size());
      at += id.size();
      // Stores where this row's text ends, which is also where the next begins. Two points of A1
      // and one of B10 give the text A1A1B10 and the offsets 0, 2, 4, 7.
      off[k + 1] = static_cast<std::int32_t>(at);
      depth[k] = p.depth;
      xs[k] = p.x;
      ys[k] = p.y;
      zs[k] = p.z;
      ++k;
    }
  }
  const auto rows = static_cast<std::int64_t>(points);
  // The null first buffer is the validity bitmap, left out because no row is null; the closing 0
  // states that null count.
  auto ids = arrow::MakeArray(
      arrow::ArrayData::Make(arrow::utf8(), rows, {nullptr, std::move(offsets), std::move(text)}, 0));
  return wrap_table(make_batch({{d.hole, std::move(ids)},
                                {"depth", util::make_float64(std::move(depth), false)},
                                {"x", util::make_float64(std::move(xs), false)},
                                {"y", util::make_float64(std::move(ys), false)},
                                {"z", util::make_float64(std::move(zs), false)}},
                               rows));
}


nb::object samples(const PyDrillholes& d) {
  const IntervalTable& t = interval_table(d);
  const Doubles from = doubles(*t.batch, t.from);
  const Doubles to = doubles(*t.batch, t.to);
  // Uses the grouping made by construct when there is one, and otherwise groups the rows now from
  // the same id, start and end columns.
  const std::shared_ptr<const RowGroups> groups =
      t.groups ? t.groups : group_rows(*id_column(*t.batch, t.hole), from, to);
  // The holes with a path, with their rows.
  std::vector<std::pair<const dh::Path*, std::size_t>> matched;
  for (std::size_t k = 0; k < groups->holes.size(); ++k)
    if (const auto* h = hole_of(d, groups->holes[k])) matched.emplace_back(&h->second, k);
  // Each kept row's place in the result, which keeps the table's row order.
  constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  const auto n = static_cast<std::size_t>(t.batch->num_rows());
  // Holds two things in turn. The marking pass sets 0 on the rows to keep, and the numbering pass
  // then replaces that mark with the row's position in the result.
  std::vector<std::uint32_t> slot(n, none);
  std::vector<std::uint32_t> rows;
  std::vector<core::Point3> coords;
  {
    nb::gil_scoped_release release;
    for (const auto& [path, k] : matched)
      for (std::size_t r = groups->start[k]; r < groups->start[k + 1]; ++r)
        for (std::size_t i = groups->runs[r].begin; i < groups->runs[r].end; ++i) slot[i] = 0;
    // Numbers the marked rows in table order. Of five rows with 1, 3 and 4 marked, slot becomes
    // none, 0, none, 1, 2 and rows becomes 1, 3, 4.
    for (std::size_t i = 0; i < n; ++i) {
      if (slot[i] == none) continue;
      slot[i] = static_cast<std::uint32_t>(rows.size());
      rows.push_back(static_cast<std::uint32_t>(i));
    }
    // Sized in full before the parallel loop, whose tasks write by index and must not make the
    // vector grow.
    coords.resize(rows.size());
    // One task per hole. A row belongs to one hole, so no two tasks write the same element of
    // coords.
    parallel::for_each(matched.size(), [&](std::size_t h) {
      // Built inside the task, so that no cursor is shared between threads.
      dh::PathCursor path(*matched[h].first);
      const std::size_t k = matched[h].second;
      // Places each kept row at the middle of its interval: one from 10 to 12 is located at depth
      // 11 on the path.
      for (std::size_t r = groups->start[k]; r < groups->start[k + 1]; ++r)
        for (std::size_t i = groups->runs[r].begin; i < groups->runs[r].end; ++i)
          coords[slot[i]] = path.at((from.values[i] + to.values[i]) * 0.5);
    });
  }
  // rows lists the kept rows in the order of their slots, so row j of the taken table belongs to
  // coords[j]. It is moved from here, after its last use.
  BatchPtr taken = check(util::take_rows(*t.batch, std::move(rows)));
  return wrap_point_set(std::move(coords), std::move(taken), d);
}

// Without an interval table the count reads 0 and no column description follows, the same count as
// for a table that has no rows.
std::string repr(const PyDrillholes& d) {
  std::string s = "Drillholes(" + std::to_string(d.paths.size()) + " holes, " +
                  std::to_string(d.intervals ? d.intervals->batch->num_rows() : 0) +
                  " intervals)";
  if (d.intervals) s += describe(*d.intervals->batch);
  return s;
}


}  // namespace

// ------------------------------------------------------------------ services

const PyDrillholes* drillholes_of(nb::handle obj) {
  // Null tells the caller that the object is something else. Otherwise the pointer refers to the
  // value held inside obj and must not be used after that Python object is gone.
  if (!nb::isinstance<PyDrillholes>(obj)) return nullptr;
  return &nb::cast<const PyDrillholes&>(obj);
}

nb::object wrap_drillholes(PyDrillholes value) { return nb::cast(std::move(value)); }

// Builds a new database and leaves d as it was. Only x, y and z go through the mapping; the depths
// along each path, the interval table, the keys and the length unit are carried over.
PyDrillholes map_coords(const PyDrillholes& d,
                        util::FunctionRef<core::Point3(const core::Point3&)> mapping,
                        std::optional<std::string> crs) {
  PyDrillholes out;
  out.hole = d.hole;
  out.intervals = d.intervals;
  out.length_unit = d.length_unit;
  out.crs = std::move(crs);
  out.keys = d.keys;
  for (const auto& [id, path] : d.paths) {
    dh::Path moved = path;
    for (auto& p : moved) {
      const core::Point3 q = mapping({p.x, p.y, p.z});
      p.x = q[0];
      p.y = q[1];
      p.z = q[2];
    }
    // The source is walked in key order, so each id belongs at the end of the new map, and the
    // hint spares a search per hole.
    out.paths.emplace_hint(out.paths.end(), id, std::move(moved));
  }
  return out;
}

// Strings the points of all holes together in the order of d.paths, with no mark where one hole
// ends. That is the row order of paths_table too.
std::vector<core::Point3> stations(const PyDrillholes& d) {
  std::vector<core::Point3> out;
  for (const auto& [id, path] : d.paths)
    for (const auto& p : path) out.push_back({p.x, p.y, p.z});
  return out;
}

void bind_drillholes(nb::module_& m) {
  bind_planned(m);

  // The text up to the "--" line follows the CPython convention for a signature inside a
  // docstring. It repeats the parameters of Signatures::init and of the nb::sig on __init__, so a
  // changed parameter has to be changed in all three.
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
        // nanobind hands __init__ raw storage, and the object is created in place there. construct
        // runs first, so if it throws nothing has been built in that storage.
        new (self) PyDrillholes{construct(b)};
      },
      nb::sig("def __init__(self, collar, survey, intervals=None, *, hole='HOLE_ID', x='X', "
              "y='Y', z='Z', at='DEPTH', azimuth='AZIMUTH', dip='DIP', inclination=None, "
              "from_='FROM', to='TO', method='minimum_curvature', length_unit=None)"));

  cls.def_prop_ro(
      "holes",
      [](const PyDrillholes& d) {
        nb::list out;
        // Passing the length along with the pointer keeps an id whole even if it contains a zero
        // byte.
        for (const auto& [id, path] : d.paths) out.append(nb::str(id.data(), id.size()));
        return out;
      },
      "Hole ids in byte order of their text.");
  cls.def_prop_ro("crs", [](const PyDrillholes& d) { return d.crs; },
      "The coordinate reference system, or None.");
  cls.def_prop_ro(
      "length_unit", [](const PyDrillholes& d) { return d.length_unit; },
      "Unit of coordinates and depths; None when not declared.");
  cls.def_prop_ro(
      "interval_columns",
      [](const PyDrillholes& d) -> nb::object {
        if (!d.intervals) return nb::none();
        return nb::make_tuple(d.intervals->hole, d.intervals->from, d.intervals->to);
      },
      "(hole, from, to) column names of the interval table, or None.",
      nb::sig("def interval_columns(self, /) -> tuple[str, str, str] | None"));
  // Counts the holes that have a path, so collar rows that were skipped or replaced by a later row
  // of the same id are not in it.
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
        // The method takes no parameters; the call is made for its check of the arguments and the
        // result is dropped. samples does the same.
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

  cls.def(
      "mesh_intervals",
      [](const PyDrillholes& d, nb::args a, nb::kwargs k) {
        return mesh_runs(d, sigs().mesh_intervals.bind(a, k));
      },
      nb::sig(s.mesh_intervals.text().c_str()), kMeshIntervalsDoc);

  bind_merge_intervals(m);
  bind_check_drillholes(m);
  bind_fix_drillholes(m);
}

}  // namespace gralven::py
