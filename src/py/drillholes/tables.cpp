// Drillhole functions over plain tables: interval merging and the table
// checks with their flag, summary and details tables.
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include "py/bind/nb.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/drillholes/database.h"
#include "py/drillholes/database_internal.h"
#include "py/bind/error.h"
#include "gralven/drillholes/checks.h"
#include "gralven/util/arrow.h"
#include "gralven/util/json.h"
#include "gralven/util/text.h"
#include "py/bind/module.h"
#include "py/core/table.h"

namespace gralven::py {

namespace dh = gralven::drillholes;

namespace {

using Column = std::pair<std::string, std::shared_ptr<arrow::Array>>;

// Unpacks an Arrow result, turning a failure into the module's own input error with Arrow's
// message. The value is moved out, so the result passed in is spent.
template <class T>
T arrow_check(arrow::Result<T>&& r) {
  if (!r.ok()) invalid(r.status().message());
  return *std::move(r);
}

// Fields nullable exactly where their column holds a null.
BatchPtr make_batch(const std::vector<Column>& columns, std::int64_t rows,
                    std::shared_ptr<const arrow::KeyValueMetadata> metadata = nullptr) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type(), array->null_count() > 0));
    arrays.push_back(array);
  }
  // The row count is passed on its own because a batch may have no columns to take it from.
  // RecordBatch::Make does not compare it with the arrays, so callers must give columns of exactly
  // this length.
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields), std::move(metadata)), rows,
                                  std::move(arrays));
}

// ------------------------------------------------------------------ merging

// The rows of one hole in ascending order, and the hole's id as the table
// writes it (its first row's).
struct HoleRows {
  // Spelling used when the hole is written out; the holes themselves are matched by the key of the
  // map that holds this record.
  std::string id;
  // Row numbers in the whole table, which also index the list returned by bounds().
  std::vector<std::size_t> rows;
};

// Holes by their ids as labels (drillhole_tables::id_column, as Drillholes
// matches its tables), so that 1000.0 in one table is the 1000 of the other;
// the map orders them by the labels' bytes. Rows without an id (null or NaN)
// belong to no hole.
std::map<std::string, HoleRows> hole_rows(const arrow::RecordBatch& batch,
                                          const std::string& hole) {
  // The same column read twice: as the text the table shows, for writing, and as labels, for
  // matching.
  const Texts ids = text_of(required_column(batch, hole));
  const auto keys = drillhole_tables::id_column(batch, hole);
  std::map<std::string, HoleRows> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto row = static_cast<std::int64_t>(i);
    // Either reading may lack a value, and a row needs both.
    if (!ids[i] || keys->IsNull(row)) continue;
    // One lookup serves both cases: the first row of a hole creates the entry and gives it its
    // spelling, later rows just add their number.
    auto [it, added] = out.try_emplace(std::string(keys->GetView(row)));
    if (added) it->second.id = *ids[i];
    it->second.rows.push_back(i);
  }
  return out;
}

// Gives one extent per row of the table, so that row numbers remain valid as indexes. A null depth
// becomes NaN, which the filter in merge() then turns away.
std::vector<dh::Extent> bounds(const arrow::RecordBatch& batch, const std::string& from,
                               const std::string& to) {
  const Numbers f = number(batch, from);
  const Numbers t = number(batch, to);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<dh::Extent> out(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) out[i] = {f[i].value_or(nan), t[i].value_or(nan)};
  return out;
}

// The carried columns of one side taken at the row of each piece; right
// columns that clash with a placed name get "_right".
void take_columns(const arrow::RecordBatch& batch, const std::vector<std::optional<std::uint64_t>>& rows,
                  const std::string& hole, const std::string& from, const std::string& to,
                  bool right, std::set<std::string>& placed, std::vector<Column>& out) {
  // Builds a list of row numbers with nulls in it. A null index makes a null cell, which is how a
  // piece that one table does not cover ends up empty.
  arrow::UInt64Builder builder;
  for (const auto& r : rows) {
    if (r) {
      if (!builder.Append(*r).ok()) invalid("out of memory");
    } else if (!builder.AppendNull().ok()) {
      invalid("out of memory");
    }
  }
  std::shared_ptr<arrow::Array> indices = arrow_check(builder.Finish());
  // Has to come before util::take, which relies on Arrow's compute functions.
  util::ensure_compute_initialized();
  for (int c = 0; c < batch.num_columns(); ++c) {
    std::string name = batch.schema()->field(c)->name();
    // merge() has already written these three columns from the pieces, whose bounds differ from
    // those of the source rows.
    if (name == hole || name == from || name == to) continue;
    std::shared_ptr<arrow::Array> taken = arrow_check(util::take(batch.column(c), *indices));
    // If both tables have a column AU, the left one stays AU and the right one becomes AU_right.
    if (right && placed.count(name)) {
      name += "_right";
    } else {
      // Remembers the name for later. The left table has to be taken first, or its names would not
      // yet be known when those of the right table are compared.
      placed.insert(name);
    }
    out.emplace_back(std::move(name), std::move(taken));
  }
}

// Groups both tables by hole, cuts each hole's intervals into pieces with dh::merge_intervals,
// notes for each piece the source row on either side and finally fetches the other columns by
// those rows.
nb::object merge(const Bound& b) {
  const std::string hole = name_arg(b[2], "hole", "HOLE_ID");
  const std::string from = name_arg(b[3], "from_", "FROM");
  const std::string to = name_arg(b[4], "to", "TO");
  const BatchPtr left = to_batch(b[0]);
  const BatchPtr right = to_batch(b[1]);
  const auto left_rows = hole_rows(*left, hole);
  const auto right_rows = hole_rows(*right, hole);
  // Indexed by table row, like the row numbers in HoleRows; the lambda below depends on that.
  const std::vector<dh::Extent> left_bounds = bounds(*left, from, to);
  const std::vector<dh::Extent> right_bounds = bounds(*right, from, to);

  // Each hole is written with the left table's id where it has one.
  std::map<std::string, std::string> ids;
  // emplace does not replace an entry, so filling in the left table first makes its spelling win.
  // The right table then adds just the holes the left one lacks.
  for (const auto& [key, h] : left_rows) ids.emplace(key, h.id);
  for (const auto& [key, h] : right_rows) ids.emplace(key, h.id);

  // Picks the intervals of one hole that can be merged. `rows` and `extents` grow together, so a
  // position in the extents leads back to its table row.
  const auto usable = [](const std::map<std::string, HoleRows>& holes,
                         const std::vector<dh::Extent>& all, const std::string& key,
                         std::vector<std::size_t>& rows, std::vector<dh::Extent>& extents) {
    auto it = holes.find(key);
    if (it == holes.end()) return;
    for (std::size_t r : it->second.rows) {
      const dh::Extent& e = all[r];
      // Drops empty and inverted intervals such as 5 to 5, and those with a missing bound: NaN is
      // not finite as a start and fails the comparison as an end.
      if (std::isfinite(e.from) && e.from < e.to) {
        rows.push_back(r);
        extents.push_back(e);
      }
    }
  };

  std::vector<std::string> hole_col;
  std::vector<double> from_col, to_col;
  std::vector<std::optional<std::uint64_t>> left_idx, right_idx;
  std::vector<std::string> overlaps;
  // Runs over the holes of both tables. For a hole that one table lacks, that side stays empty and
  // the pieces carry the columns of the other.
  for (const auto& [key, id] : ids) {
    std::vector<std::size_t> lrows, rrows;
    std::vector<dh::Extent> lext, rext;
    usable(left_rows, left_bounds, key, lrows, lext);
    usable(right_rows, right_bounds, key, rrows, rext);
    auto pieces = dh::merge_intervals(lext, rext);
    if (!pieces) {
      const dh::DrillholeError& e = pieces.error();
      // Overlaps are gathered so that one error can name several holes; failures of another kind
      // end the merge at once.
      if (e.kind() != dh::DrillholeError::Overlap) raise_error(e);
      // Table 'a' is the first argument of dh::merge_intervals, here the left one. The positions
      // in the error count within the filtered extents and not within the table.
      const auto& ext = e.table() == 'a' ? lext : rext;
      const dh::Extent& a = ext[e.first()];
      const dh::Extent& c = ext[e.second()];
      overlaps.push_back(std::string(e.table() == 'a' ? "left" : "right") + " " + id + ": " +
                         util::message_number(a.from) + "-" + util::message_number(a.to) +
                         " and " + util::message_number(c.from) + "-" +
                         util::message_number(c.to));
      // The hole adds no rows, but the loop goes on to find further overlaps. The partial result
      // is not returned, because the error is raised right after the loop.
      continue;
    }
    for (const auto& p : *pieces) {
      hole_col.push_back(id);
      from_col.push_back(p.from);
      to_col.push_back(p.to);
      // Translates a position among the filtered extents into a table row. With left 0-10 and
      // right 5-15 the pieces are 0-5 with no right row, 5-10 with both and 10-15 with no left
      // row.
      left_idx.push_back(p.left ? std::optional<std::uint64_t>(lrows[*p.left]) : std::nullopt);
      right_idx.push_back(p.right ? std::optional<std::uint64_t>(rrows[*p.right]) : std::nullopt);
    }
  }
  if (!overlaps.empty()) {
    // Names at most five holes to keep the message readable, while the count in it covers them
    // all.
    const std::size_t shown = std::min<std::size_t>(overlaps.size(), 5);
    std::string list;
    for (std::size_t i = 0; i < shown; ++i) {
      if (i) list += "; ";
      list += overlaps[i];
    }
    invalid("overlapping intervals in " + std::to_string(overlaps.size()) +
            " holes, resolve them before merging: " + list);
  }

  const auto rows = static_cast<std::int64_t>(hole_col.size());
  std::vector<Column> columns;
  columns.emplace_back(hole, util::make_utf8(hole_col));
  columns.emplace_back(from, util::make_float64(std::move(from_col), false));
  columns.emplace_back(to, util::make_float64(std::move(to_col), false));
  // The key columns are already in the result, so their names are taken from the start.
  std::set<std::string> placed = {hole, from, to};
  // Left before right: the first call records the names by which the second decides on the suffix.
  take_columns(*left, left_idx, hole, from, to, false, placed, columns);
  take_columns(*right, right_idx, hole, from, to, true, placed, columns);
  return wrap_table(make_batch(columns, rows));
}

const char* const kMergeDoc =
    "Splits two interval tables at the union of their boundaries, hole by\n"
    "hole.\n\n"
    "Holes are matched by their ids as labels, as `Drillholes` matches its\n"
    "tables: a whole float id such as 1000.0 is the integer id 1000, and a\n"
    "hole is written with the id `left` gives it.\n"
    "The result has the hole, from and to columns followed by every other\n"
    "column of both tables, null where a table has no interval; `right`\n"
    "columns whose names clash get a `_right` suffix. Overlapping intervals\n"
    "within a table raise an error naming the first few holes: resolve them\n"
    "before merging.";


// ------------------------------------------------------------------ checks

using Flags = std::vector<dh::checks::CheckResult>;
using Metadata = std::map<std::string, std::string>;

// The details accumulator, one list per details column.
struct Details {
  std::vector<std::string> table;
  // Position of the row in the input table, counted from 0.
  std::vector<std::int64_t> row;
  Texts hole;
  std::vector<std::string> check;
  std::vector<std::string> column;
  std::vector<std::string> value;
  // Null where there is no correction to offer, as for text values.
  Texts suggestion;

  // The one way to add an entry. It appends to all seven lists, which have to keep the same length
  // because finish() turns each into a column.
  void push(const std::string& t, std::size_t r, std::optional<std::string> h, const char* c,
            const std::string& col, std::string v, std::optional<std::string> s) {
    table.push_back(t);
    row.push_back(static_cast<std::int64_t>(r));
    hole.push_back(std::move(h));
    check.push_back(c);
    column.push_back(col);
    value.push_back(std::move(v));
    suggestion.push_back(std::move(s));
  }

  // Moves the row numbers out of the accumulator, so it is to be called once, after the last push.
  // The row count is taken beforehand from the table names.
  BatchPtr finish() {
    const auto rows = static_cast<std::int64_t>(table.size());
    return make_batch({{"table", util::make_utf8(table)},
                       {"row", util::make_int64(std::move(row))},
                       {"hole", util::make_utf8_nullable(hole)},
                       {"check", util::make_utf8(check)},
                       {"column", util::make_utf8(column)},
                       {"value", util::make_utf8(value)},
                       {"suggestion", util::make_utf8_nullable(suggestion)}},
                      rows);
  }
};

struct Checked {
  // Field order matters: check_tables fills these records by position, with the name and batch
  // first and the rest empty.
  std::string name;
  BatchPtr batch;
  // One entry per check, each with a flag for every row; they become the columns of the flag
  // table.
  Flags flags;
  Texts ids;   // as read, for the details and the summary
  Texts keys;  // as the tables are matched by
  // Key and value texts that flags_table attaches to the schema of the flag table.
  Metadata metadata;
};

// A table's hole ids as read and as labels (drillhole_tables::id_column, the
// ids Drillholes matches its tables by): a whole float id is the integer id
// of another table, 1000.0 in a collar read from a CSV file the 1000 of an
// assay table. A NaN id is no id.
void read_ids(Checked& t, const std::string& hole) {
  t.ids = text(*t.batch, hole);
  const auto keys = drillhole_tables::id_column(*t.batch, hole);
  // Starts with all keys empty and as many as there are ids, so that row numbers index both lists
  // alike.
  t.keys.assign(t.ids.size(), std::nullopt);
  for (std::size_t i = 0; i < t.ids.size(); ++i) {
    // Clears the id as read as well. Afterwards a row has either both an id and a key or neither,
    // and later code that finds one relies on the other.
    if (keys->IsNull(static_cast<std::int64_t>(i)))
      t.ids[i].reset();
    else
      t.keys[i] = std::string(keys->GetView(static_cast<std::int64_t>(i)));
  }
}

// Writes the names as a JSON array, which keeps names containing commas or quotes apart once they
// are a single metadata text.
std::string json_list(const std::vector<std::string>& items) {
  util::json::Writer w;
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
  return w.take();
}

// The map supplies its keys in sorted order, so equal corrections give the same text.
std::string json_map(const std::map<std::string, std::string>& items) {
  util::json::Writer w;
  w.begin_object();
  for (const auto& [k, v] : items) w.key(k).string(v);
  w.end_object();
  return w.take();
}

// Finds a check by name and returns its flags for reading or changing in place. The reference
// points into the vector, so it must not be used after another check has been appended.
std::vector<bool>& flag(Flags& flags, std::string_view name) {
  for (auto& f : flags)
    if (f.name == name) return f.flags;
  invalid("internal error: no check " + std::string(name));
}

// Appends "sentinel": rows where a numeric column holds a nodata value.
void with_sentinels(Flags& flags, const arrow::RecordBatch& batch,
                    const std::vector<double>& nodata) {
  // Gathers each numeric column, the depths and coordinates included. Text columns are left to
  // text_check, which adds its finds to the same flags, so this has to run before it.
  std::vector<Numbers> values;
  for (int c = 0; c < batch.num_columns(); ++c) {
    const auto& field = *batch.schema()->field(c);
    if (util::is_numeric(*field.type())) values.push_back(number(batch, field.name()));
  }
  std::vector<dh::checks::NumberColumn> views(values.begin(), values.end());
  flags.push_back({"sentinel", dh::checks::sentinel_rows(
                                   views, static_cast<std::size_t>(batch.num_rows()), nodata)});
}

// Covers the plain Arrow string layouts. Dictionary-encoded text is not among them, so such
// columns are passed over by the text check.
bool is_text_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::STRING || type.id() == arrow::Type::LARGE_STRING ||
         type.id() == arrow::Type::STRING_VIEW;
}

// The text-value check of one table: flags per row and the checked columns;
// flagged cells go to the details, nodata numbers to the "sentinel" flags.
void text_check(Checked& t, const std::set<std::string>& required,
                const std::optional<std::vector<std::string>>& grades,
                const std::vector<double>& nodata, Details& details) {
  // Runs over the columns that are checked, collects the cells that are not numbers, and then
  // writes them to the details in row order. It needs the "sentinel" flags to exist and appends
  // "text_values" itself.
  const arrow::RecordBatch& batch = *t.batch;
  const auto rows = static_cast<std::size_t>(batch.num_rows());
  std::vector<bool> flags(rows, false);
  std::vector<std::string> checked;
  struct Cell {
    std::size_t row;
    std::string column;
    std::string text;
  };
  std::vector<Cell> cells;
  std::vector<Numbers> parsed;
  for (int c = 0; c < batch.num_columns(); ++c) {
    const auto& field = *batch.schema()->field(c);
    const std::string& name = field.name();
    // Named grades replace the default choice altogether and may even include a key column. An
    // empty list therefore checks nothing, whereas no list lets the content of each column decide.
    if (grades) {
      if (std::find(grades->begin(), grades->end(), name) == grades->end()) continue;
    } else if (required.count(name)) {
      // Key columns such as the hole id are left out by default, in whichever table they occur.
      continue;
    }
    // A numeric column cannot hold text, and its nodata values were already found by
    // with_sentinels.
    if (!is_text_type(*field.type())) continue;
    Texts values = text_of(batch.column(c));
    // Without named grades, a column has to look numeric to be checked; otherwise each cell of a
    // lithology column would be reported.
    if (!grades && !dh::checks::numeric_looking(values)) continue;
    // Noted even if no cell turns out bad, since the metadata lists the columns checked and not
    // the columns with finds.
    checked.push_back(name);
    const std::vector<bool> bad = dh::checks::text_values(values);
    // Numbers as parsed from the text, empty where a cell is null. This way a nodata value stored
    // as text, such as "-999", is still recognised below.
    Numbers numbers(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      if (bad[i]) {
        flags[i] = true;
        cells.push_back({i, name, *values[i]});
      }
      if (values[i]) numbers[i] = dh::checks::parse_number(*values[i]);
    }
    parsed.push_back(std::move(numbers));
  }
  // The cells were collected column by column. Sorting by row puts them in table order, and as the
  // sort is stable, cells of one row keep the order of the columns.
  std::stable_sort(cells.begin(), cells.end(),
                   [](const Cell& a, const Cell& b) { return a.row < b.row; });
  std::vector<dh::checks::NumberColumn> views(parsed.begin(), parsed.end());
  const std::vector<bool> sentinel = dh::checks::sentinel_rows(views, rows, nodata);
  // Adds to the flags from the numeric columns without clearing any, so a row is marked when
  // either kind of column holds a nodata value.
  std::vector<bool>& sentinel_flags = flag(t.flags, "sentinel");
  for (std::size_t i = 0; i < rows; ++i)
    if (sentinel[i]) sentinel_flags[i] = true;
  for (auto& cell : cells)
    details.push(t.name, cell.row, t.ids[cell.row], "text_values", cell.column,
                 std::move(cell.text), std::nullopt);
  // Appended last on purpose: growing the vector may move its elements and leave `sentinel_flags`
  // dangling.
  t.flags.push_back({"text_values", std::move(flags)});
  t.metadata["text_values"] = json_list(checked);
}

BatchPtr flags_table(const Checked& t, const std::vector<double>& nodata) {
  std::vector<Column> columns;
  for (const auto& f : t.flags) columns.emplace_back(f.name, util::make_bool(f.flags));
  // The nodata values go into the metadata as one text, joined by commas in the order given, so
  // the table records what it was checked against.
  std::string sentinels;
  for (std::size_t i = 0; i < nodata.size(); ++i) {
    if (i) sentinels += ',';
    sentinels += util::repr_number(nodata[i]);
  }
  // Works on a copy because the table record is read-only here; the entries collected during the
  // checks stay as they were.
  Metadata metadata = t.metadata;
  metadata["sentinels"] = sentinels;
  std::vector<std::string> keys, values;
  for (const auto& [k, v] : metadata) {
    keys.push_back(k);
    values.push_back(v);
  }
  // The row count comes from the input table, so the flags line up with it row by row.
  return make_batch(columns, t.batch->num_rows(),
                    arrow::key_value_metadata(std::move(keys), std::move(values)));
}

// Interval tables: a dict counts as a mapping of tables when every value is a
// dict or a table-like object; anything else is one table.
std::vector<std::pair<std::string, BatchPtr>> interval_tables(nb::handle obj) {
  std::vector<std::pair<std::string, BatchPtr>> out;
  // Intervals that were not given, or given as None, result in no tables and not in an error.
  if (!obj.is_valid() || obj.is_none()) return out;
  bool mapping = PyDict_Check(obj.ptr());
  if (mapping) {
    // One value that is no table settles it: in {"FROM": [0, 5], "TO": [5, 9]} the values are
    // lists, so the dict is a single table of columns. An empty dict has no such value and counts
    // as a mapping without tables.
    for (auto [key, value] : nb::borrow<nb::dict>(obj)) {
      if (!PyDict_Check(value.ptr()) && !nb::hasattr(value, "column_names") &&
          !nb::hasattr(value, "columns")) {
        mapping = false;
        break;
      }
    }
  }
  if (!mapping) {
    // A single table gets this fixed name, which also shows in the summary and in the collar check
    // "no_intervals".
    out.emplace_back("intervals", to_batch(obj));
    return out;
  }
  for (auto [key, value] : nb::borrow<nb::dict>(obj)) {
    // The key names the table in all results. Tables keep the order of the dict.
    std::string name = to_str(key, "intervals");
    out.emplace_back(std::move(name), to_batch(value));
  }
  return out;
}

std::vector<double> float_list(nb::handle value, std::string_view param) {
  if (!is_sequence(value)) not_instance(value, "Sequence[float]", param);
  // Gives a list or tuple to index into. The call returns a new reference, which the wrapper takes
  // over; the items read from it below are borrowed, so `fast` has to outlive the loop.
  nb::object fast = nb::steal(PySequence_Fast(value.ptr(), ""));
  // A null result means that Python has already set an exception, and this passes it on.
  if (!fast.is_valid()) throw nb::python_error();
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i)
    out.push_back(to_float(PySequence_Fast_GET_ITEM(fast.ptr(), i), param));
  return out;
}

// Checks collar, survey and interval tables one after another, then looks for text values, then
// compares the ids of each table with the collar, and at the end counts the flags. The collar has
// to come first because it supplies the depths and the ids for the others.
nb::object check_tables(const Bound& b) {
  const auto [hole, x, y, z, at, azimuth, dip, inclination, from, to] = key_columns(b);
  const std::optional<std::string> max_depth = optional_name(b[13], "max_depth");
  std::optional<std::vector<std::string>> grades;
  // None has the same effect as leaving the argument out, which is not the same as an empty list.
  if (b.given(14) && !b[14].is_none()) grades = text_list(b[14], "grades");
  const std::vector<double> nodata = b.given(15)
                                         ? float_list(b[15], "nodata")
                                         : std::vector<double>{-99.0, -999.0, -9999.0, 1e21};
  const double max_deviation =
      b.given(16) ? processing("max_deviation", [&] { return to_float(b[16], "max_deviation"); })
                  : 20.0;
  const double tolerance =
      b.given(17) ? processing("tolerance", [&] { return to_float(b[17], "tolerance"); })
                  : dh::checks::kDepthTolerance;

  // Names the default text check leaves alone. The optional columns join when given, so a hole
  // length or dip column is not treated as a grade.
  std::set<std::string> required = {hole, x, y, z, at, azimuth, from, to};
  if (dip) required.insert(*dip);
  if (inclination) required.insert(*inclination);
  if (max_depth) required.insert(*max_depth);

  Details details;
  std::vector<Checked> tables;

  // Collar.
  Checked collar{"collar", to_batch(b[0]), {}, {}, {}, {}};
  read_ids(collar, hole);
  std::optional<Numbers> lengths;
  // Hole length by label, for the "past_depth" checks. It exists when `max_depth` is named, even
  // if no length turns out usable.
  std::optional<dh::checks::DepthMap> depth_map;
  if (max_depth) {
    lengths = number(*collar.batch, *max_depth);
    depth_map.emplace();
    for (std::size_t i = 0; i < lengths->size(); ++i) {
      const auto& v = (*lengths)[i];
      // Unusable lengths stay out of the map. A length of -999 would otherwise make each survey
      // station and interval of that hole seem too deep.
      if (!collar.keys[i] || !v || !std::isfinite(*v) || dh::checks::is_sentinel(nodata, *v))
        continue;
      // If a hole appears twice in the collar table, its first usable length counts.
      depth_map->try_emplace(*collar.keys[i], *v);
    }
  }
  {
    const Numbers xs = number(*collar.batch, x);
    const Numbers ys = number(*collar.batch, y);
    const Numbers zs = number(*collar.batch, z);
    // Remains empty without `max_depth`, which tells check_collars that there are no lengths to
    // check.
    std::optional<dh::checks::NumberColumn> length_view;
    if (lengths) length_view = *lengths;
    collar.flags = dh::checks::check_collars(collar.keys, xs, ys, zs, length_view, nodata);
    // Keeps the "out_of_range" column in the collar's flag table when there are no lengths, with
    // no row flagged.
    if (!lengths)
      collar.flags.push_back({"out_of_range", std::vector<bool>(collar.ids.size(), false)});
  }
  with_sentinels(collar.flags, *collar.batch, nodata);
  // Moves the record away, so the collar is complete at this point apart from its text and id
  // checks. Its place at index 0 is relied on further down.
  tables.push_back(std::move(collar));
  // A null pointer stands for "no lengths known". The map it points to is not changed from here
  // on.
  const dh::checks::DepthMap* depths = depth_map ? &*depth_map : nullptr;

  // Survey.
  if (b.given(1) && !b[1].is_none()) {
    Checked survey{"survey", to_batch(b[1]), {}, {}, {}, {}};
    read_ids(survey, hole);
    Numbers angles;
    std::string angle_column;
    // The inclination wins when both columns are named. The metadata records which one was used,
    // since a correction has to be made in that column.
    if (inclination) {
      angle_column = *inclination;
      angles = number(*survey.batch, *inclination);
      survey.metadata["inclination"] = *inclination;
    } else if (dip) {
      angle_column = *dip;
      angles = number(*survey.batch, *dip);
      survey.metadata["dip"] = *dip;
    } else {
      invalid("give the dip or inclination column");
    }
    // The checks work on dips, while `angles` keeps the values as read for the details.
    Numbers dips = angles;
    // Inclination counts from the vertical and dip from the horizontal: 30 becomes dip 60, and
    // 180, straight up, becomes -90.
    if (inclination) {
      // Nodata values stay as they are so that they are still recognised.
      for (auto& v : dips)
        if (v && !dh::checks::is_sentinel(nodata, *v)) *v = 90.0 - *v;
    }
    const Numbers at_values = number(*survey.batch, at);
    const Numbers azimuths = number(*survey.batch, azimuth);
    survey.flags = dh::checks::check_survey(survey.keys, at_values, azimuths, dips, max_deviation,
                                            tolerance, depths, nodata);
    // This reference into the flags is good until the next check is appended, so the details are
    // written before with_sentinels runs.
    const std::vector<bool>& sign = flag(survey.flags, "dip_sign");
    for (std::size_t i = 0; i < sign.size(); ++i) {
      if (!sign[i] || !angles[i]) continue;
      const double v = *angles[i];
      // The suggestion mirrors the angle at the horizontal, in the convention of the column: dip
      // -60 becomes 60, and inclination 120, which is dip -30, becomes 60, which is dip 30.
      details.push("survey", i, survey.ids[i], "dip_sign", angle_column, util::repr_number(v),
                   util::repr_number(inclination ? 180.0 - v : -v));
    }
    with_sentinels(survey.flags, *survey.batch, nodata);
    tables.push_back(std::move(survey));
  }

  // Interval tables.
  for (auto& [name, batch] : interval_tables(b.get(2, nb::none()))) {
    Checked t{name, batch, {}, {}, {}, {}};
    read_ids(t, hole);
    const Numbers f = number(*t.batch, from);
    const Numbers e = number(*t.batch, to);
    // Uses the labels and not the ids as read, because the map of hole lengths is keyed by label.
    t.flags = dh::checks::check_intervals(t.keys, f, e, tolerance, depths, nodata);
    with_sentinels(t.flags, *t.batch, nodata);
    tables.push_back(std::move(t));
  }

  if (grades) {
    // A grade need not be in every table, but one found in none is an error. This has to wait
    // until all tables have been read.
    for (const auto& g : *grades) {
      bool found = false;
      for (const auto& t : tables) found = found || util::field_index(*t.batch->schema(), g);
      if (!found) invalid("column " + g + " not found in any table");
    }
  }

  for (auto& t : tables) {
    // Runs once every table has its "sentinel" flags, which text_check looks up and extends. The
    // details thus list dip signs first, then text values, then ids.
    text_check(t, required, grades, nodata, details);
    t.metadata["hole"] = hole;
  }

  // Ids are matched as labels; a suggested id is the collar's label, which
  // matches it whatever the column types.
  const Texts& collar_keys = tables[0].keys;
  // Starts after the collar. No table is added any more, so the reference to the collar's keys
  // stays valid while flags are appended to its record.
  for (std::size_t k = 1; k < tables.size(); ++k) {
    Checked& t = tables[k];
    // For each row, the collar label it probably means, or nothing when there is no correction.
    const auto matched = dh::checks::id_mismatch(t.keys, collar_keys);
    std::map<std::string, std::string> corrections;
    std::vector<bool> mismatch(t.ids.size(), false);
    // The table's labels with the corrections applied, for the collar's "no_" check alone; the
    // table's own keys are not changed.
    Texts corrected = t.keys;
    for (std::size_t i = 0; i < matched.size(); ++i) {
      if (!matched[i]) continue;
      mismatch[i] = true;
      // Maps the id as it stands in the table to the collar's label. Repeated ids add nothing, so
      // each spelling appears once.
      corrections.emplace(*t.ids[i], *matched[i]);
      details.push(t.name, i, t.ids[i], "id_mismatch", hole, *t.ids[i], matched[i]);
      corrected[i] = matched[i];
    }
    std::vector<bool> no_collar = dh::checks::absent(t.keys, collar_keys);
    // A row with a suggested correction is reported as a mismatch and not also as lacking a
    // collar, so the two checks do not overlap.
    for (std::size_t i = 0; i < no_collar.size(); ++i) no_collar[i] = no_collar[i] && !mismatch[i];
    t.flags.push_back({"id_mismatch", std::move(mismatch)});
    t.flags.push_back({"no_collar", std::move(no_collar)});
    t.metadata["id_mismatch"] = json_map(corrections);
    // Uses the corrected labels: if the collar has "DH1" and the survey just " dh1", the hole
    // counts as surveyed, and the mistake shows up on the survey side alone.
    tables[0].flags.push_back({"no_" + t.name, dh::checks::absent(collar_keys, corrected)});
  }

  nb::dict flags;
  std::vector<std::string> s_table, s_check;
  std::vector<std::int64_t> s_rows, s_holes;
  // The counting comes last, since the collar gains a check for each of the other tables in the
  // loop above.
  for (const auto& t : tables) {
    for (const auto& f : t.flags) {
      std::int64_t count = 0;
      // Distinct ids as the table spells them. A flagged row without an id adds to the rows but
      // not to the holes, so a check can show more than 0 rows and 0 holes.
      std::set<std::string> holes;
      for (std::size_t i = 0; i < f.flags.size(); ++i) {
        if (!f.flags[i]) continue;
        ++count;
        if (t.ids[i]) holes.insert(*t.ids[i]);
      }
      // Each check gets a line, also with nothing flagged, so the summary shows what was looked
      // at.
      s_table.push_back(t.name);
      s_check.push_back(f.name);
      s_rows.push_back(count);
      s_holes.push_back(static_cast<std::int64_t>(holes.size()));
    }
    flags[nb::str(t.name.data(), t.name.size())] = wrap_table(flags_table(t, nodata));
  }
  const auto summary_rows = static_cast<std::int64_t>(s_table.size());
  BatchPtr summary = make_batch({{"table", util::make_utf8(s_table)},
                                 {"check", util::make_utf8(s_check)},
                                 {"rows", util::make_int64(std::move(s_rows))},
                                 {"holes", util::make_int64(std::move(s_holes))}},
                                summary_rows);
  return nb::make_tuple(flags, wrap_table(summary), wrap_table(details.finish()));
}

// The defaults told here, those of `nodata` among them, repeat values set in check_tables and have
// to change with them.
const char* const kCheckDoc =
    "Checks collar, survey and interval tables row by row.\n\n"
    "Nothing is changed or dropped. Returns (flags, summary, details): a dict\n"
    "of Boolean flag tables, one per input table (\"collar\", \"survey\", then\n"
    "\"intervals\" or the keys of a dict of interval tables), one row per input\n"
    "row and one column per check; a summary with the rows and holes flagged\n"
    "by each check; and the values behind the \"dip_sign\", \"text_values\" and\n"
    "\"id_mismatch\" checks with suggested corrections. The flag tables carry\n"
    "in their metadata what `fix_drillholes` needs. The summary has the\n"
    "columns table, check, rows and holes; the details table, row, hole,\n"
    "check, column, value and suggestion. Hole ids are matched as\n"
    "`Drillholes` matches them, as labels: 1000.0 and 1000 are one hole.\n\n"
    "Parameters\n----------\n"
    "collar : table\n"
    "    Columns `hole`, `x`, `y`, `z`, and `max_depth` when given.\n"
    "survey : table, optional\n"
    "    Columns `hole`, `at`, `azimuth` and `dip` (or `inclination`).\n"
    "intervals : table or dict of tables, optional\n"
    "    One table, checked as \"intervals\", or tables by name (assays,\n"
    "    lithology, ...), each with columns `hole`, `from_` and `to`.\n"
    "hole, x, y, z, at, azimuth, from_, to : str\n"
    "    Column names, by default \"HOLE_ID\", \"X\", \"Y\", \"Z\", \"DEPTH\",\n"
    "    \"AZIMUTH\", \"FROM\" and \"TO\".\n"
    "dip : str or None, default \"DIP\"\n"
    "    Dip column, degrees below horizontal (positive down).\n"
    "inclination : str, optional\n"
    "    Inclination column (degrees from the vertical, 0 straight down),\n"
    "    used instead of `dip`.\n"
    "max_depth : str, optional\n"
    "    Collar column holding the hole length; turns on the collar\n"
    "    \"out_of_range\" check and the \"past_depth\" checks.\n"
    "grades : sequence of str, optional\n"
    "    Columns that must hold numbers, checked for text values in every\n"
    "    table that holds them as text. By default every other text column\n"
    "    in which more than half of the non-blank cells are numbers.\n"
    "nodata : sequence of float, default [-99, -999, -9999, 1e21]\n"
    "    Values that stand for missing data; x matches v when\n"
    "    |x - v| <= 1e-6 * max(|v|, 1).\n"
    "max_deviation : float, default 20.0\n"
    "    Largest angle, in degrees, between the directions of two consecutive\n"
    "    survey stations of a hole.\n"
    "tolerance : float, default 1e-06\n"
    "    Depth tolerance, in the tables' depth unit, of \"gap\", \"overlap\" and\n"
    "    \"past_depth\".\n\n"
    "Notes\n-----\n"
    "The checks, by table. A usable survey station or interval has a hole\n"
    "id, and depths and angles that are finite and not `nodata`; the checks\n"
    "of depths and angles below look at usable rows only.\n\n"
    "collar\n"
    "    \"duplicate\": the id of an earlier row.\n"
    "    \"missing\": no id, or x, y or z (or, with `max_depth`, the length)\n"
    "    null or not finite.\n"
    "    \"out_of_range\": with `max_depth`, a negative hole length.\n"
    "    \"no_survey\", \"no_<name>\": no row of that table has this hole.\n"
    "survey\n"
    "    \"duplicate\": a station at the depth of an earlier one of its hole.\n"
    "    \"missing\": no id, or depth, azimuth or dip null or not finite.\n"
    "    \"out_of_range\": depth below 0, azimuth outside [0, 360] or dip\n"
    "    outside [-90, 90].\n"
    "    \"deviation\": the direction turns by more than `max_deviation` from\n"
    "    the station above, in order of depth; one wrong station flags itself\n"
    "    and the station below it.\n"
    "    \"dip_sign\": every station of a hole that dips the other way from\n"
    "    most holes. A hole whose stations all dip down (dip > 0) or all up\n"
    "    (dip < 0) counts; the sign fewer holes have is flagged, the holes\n"
    "    dipping up on a tie; holes of mixed sign or with a horizontal\n"
    "    station are never flagged. A whole file in the other sign convention\n"
    "    is therefore not caught: every hole dipping up is the majority.\n"
    "    \"past_depth\": with `max_depth`, deeper than the hole length plus\n"
    "    `tolerance`.\n"
    "intervals, per table\n"
    "    \"missing\": no id, or from or to null or not finite.\n"
    "    \"inverted\": from >= to.\n"
    "    \"out_of_range\": from below 0.\n"
    "    \"gap\" and \"overlap\": the intervals of a hole in order of from,\n"
    "    then to. An interval longer than `tolerance` that starts more than\n"
    "    `tolerance` above the deepest end of those kept before it is\n"
    "    \"overlap\" (so the first of overlapping intervals is kept); one no\n"
    "    longer than `tolerance` inside another is not, as `composite` takes\n"
    "    it. One that starts more than `tolerance` below that end is \"gap\".\n"
    "    \"past_depth\": with `max_depth`, ends deeper than the hole length\n"
    "    plus `tolerance`.\n"
    "every table\n"
    "    \"sentinel\": a numeric column, or a text column checked for text\n"
    "    values, holds a `nodata` value in this row.\n"
    "    \"text_values\": a checked text column holds a text that is not a\n"
    "    number, such as \"NS\" or \"<0.01\".\n"
    "survey and interval tables\n"
    "    \"id_mismatch\": the id is no collar id but matches one after\n"
    "    trimming white space and lower-casing; the details suggest it.\n"
    "    \"no_collar\": the id matches no collar id.";

}  // namespace

void bind_merge_intervals(nb::module_& m) {
  // The order fixes the positions read by merge(): the tables at 0 and 1, the column names at 2 to
  // 4. The defaults here are display text, and the names that take effect are given to name_arg.
  static const Signature sig = Signature("merge_intervals")
                                   .positional("left")
                                   .positional("right")
                                   .keyword_only("hole", "'HOLE_ID'")
                                   .keyword_only("from_", "'FROM'")
                                   .keyword_only("to", "'TO'")
                                   .returns("Table");
  add_function(
      m, "merge_intervals", [](nb::args a, nb::kwargs k) { return merge(sig.bind(a, k)); },
      nb::sig(sig.text().c_str()), kMergeDoc);
}


}  // namespace gralven::py

namespace gralven::py {

void bind_check_drillholes(nb::module_& m) {
  // check_tables and key_columns read the arguments by position, from 0 for the collar to 17 for
  // the tolerance, so inserting a parameter shifts all that follow. For `dip` and `nodata` the
  // text shows "..." and the real default is set in code.
  static const Signature sig = Signature("check_drillholes")
                                   .positional("collar")
                                   .positional("survey", "None")
                                   .positional("intervals", "None")
                                   .keyword_only("hole", "'HOLE_ID'")
                                   .keyword_only("x", "'X'")
                                   .keyword_only("y", "'Y'")
                                   .keyword_only("z", "'Z'")
                                   .keyword_only("at", "'DEPTH'")
                                   .keyword_only("azimuth", "'AZIMUTH'")
                                   .keyword_only("dip", "...")
                                   .keyword_only("inclination", "None")
                                   .keyword_only("from_", "'FROM'")
                                   .keyword_only("to", "'TO'")
                                   .keyword_only("max_depth", "None")
                                   .keyword_only("grades", "None")
                                   .keyword_only("nodata", "...")
                                   .keyword_only("max_deviation", "20.0")
                                   .keyword_only("tolerance", "1e-06")
                                   .returns("tuple[dict, Table, Table]");
  add_function(
      m, "check_drillholes", [](nb::args a, nb::kwargs k) { return check_tables(sig.bind(a, k)); },
      nb::sig(sig.text().c_str()), kCheckDoc);
}

}  // namespace gralven::py
