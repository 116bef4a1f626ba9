// Drillholes.composite: the interval table composited to a length, to the
// runs of a domain or to target intervals.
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
using namespace drillhole_tables;

namespace {

// The match is exact, case included. The function has no return after invalid(), so it depends on
// that call raising.
dh::Residual residual_mode(const std::string& text) {
  if (text == "keep") return dh::Residual::Keep;
  if (text == "drop") return dh::Residual::Drop;
  if (text == "merge") return dh::Residual::Merge;
  invalid("residual must be keep, drop or merge, got " + util::quoted(text));
}

}  // namespace

// Arguments are read by position, in the order of kCompositeDoc: length, grades, domain,
// intervals, residual, min_fraction, categories. The table is then turned into columns,
// dh::composite_rows cuts the holes in parallel into buffers for blocks of holes, the counts are
// summed into output positions, and a second parallel pass copies the records to their final rows.
// Keeping the two passes in the same hole order is what ties a record to its hole.
nb::object composite(const PyDrillholes& d, const Bound& b) {

  const std::vector<std::string> grades = text_list(b[1], "grades");
  const std::optional<std::string> domain = optional_name(b[2], "domain");
  const std::string residual_text = name_arg(b[4], "residual", "keep");
  const double min_fraction =
      b.given(5) ? processing("min_fraction", [&] { return to_float(b[5], "min_fraction"); })
                 : 0.5;
  const std::vector<std::string> categories =
      b.given(6) ? text_list(b[6], "categories") : std::vector<std::string>{};

  // An infinite length stands for None: no cut by length can ever be reached. A quantity with a
  // unit is converted to the unit of the holes.
  const double length = b[0].is_none() ? std::numeric_limits<double>::infinity()
                                       : units::value(b[0], view(d.length_unit), "length");
  const dh::Residual residual = residual_mode(residual_text);
  const IntervalTable& t = interval_table(d);
  const arrow::RecordBatch& batch = *t.batch;

  // The table as columns: rows grouped by hole, labels coded, numbers as doubles.
  const std::shared_ptr<const RowGroups> groups = t.groups ? t.groups : group_rows(t);
  // These columns, the codings and the vectors derived from them are only viewed by `table`
  // further down, so they have to outlive the compositing pass.
  const Doubles from = doubles(batch, t.from);
  const Doubles to = doubles(batch, t.to);
  std::optional<TextCodes> domains;
  if (domain) domains = text_codes(required_column(batch, *domain));
  std::vector<Doubles> grade_values;
  for (const auto& g : grades) grade_values.push_back(doubles(batch, g));
  std::vector<TextCodes> codings;
  for (const auto& c : categories) codings.push_back(text_codes(required_column(batch, c)));


  // Target intervals by hole, ids in byte order, each hole's in row order.
  std::vector<std::string> target_holes;
  // Parallel to target_holes: targets[k] holds the extents of target_holes[k].
  std::vector<std::vector<dh::Extent>> targets;
  const bool with_targets = b.given(3) && !b[3].is_none();
  if (with_targets) {
    const BatchPtr tb = to_batch(b[3]);
    // The target table is read with the column names of the database and its interval table, so a
    // table with other names fails here. Rows lacking an id or a depth are dropped by
    // group_rows().
    const auto tids = id_column(*tb, d.hole);
    const Doubles tfrom = doubles(*tb, t.from);
    const Doubles tto = doubles(*tb, t.to);
    const std::shared_ptr<const RowGroups> by_hole = group_rows(*tids, tfrom, tto);
    target_holes = by_hole->holes;
    targets.resize(target_holes.size());
    for (std::size_t k = 0; k < target_holes.size(); ++k) {
      for (std::size_t r = by_hole->start[k]; r < by_hole->start[k + 1]; ++r) {
        for (std::size_t i = by_hole->runs[r].begin; i < by_hole->runs[r].end; ++i)
          targets[k].push_back({tfrom.values[i], tto.values[i]});
      }
    }
  }

  dh::CompositeParams params;
  params.grades = grades;
  params.categories = categories;
  // Only engaged here and left empty; the extents themselves are handed over hole by hole in
  // hole.targets.
  if (with_targets) params.targets.emplace();
  params.length = length;
  params.min_fraction = min_fraction;
  params.residual = residual;

  // Holes in id order, each with its rows in depth order; holes without a
  // path are left out.
  std::vector<const dh::Path*> hole_paths;
  std::vector<const std::string*> hole_names;  // the collar's text of each
  std::vector<std::size_t> hole_groups;
  for (std::size_t k = 0; k < groups->holes.size(); ++k) {
    // hole_paths, hole_names and hole_groups grow together, so one index h serves all three, while
    // hole_groups[h] leads back to the group k. The pointers refer to entries of d.paths, which
    // must not change until the coordinates are done.
    if (const auto* h = hole_of(d, groups->holes[k])) {
      hole_paths.push_back(&h->second);
      hole_names.push_back(&h->first);
      hole_groups.push_back(k);
    }
  }

  // A missing label reads as the empty one.
  std::vector<std::int32_t> domain_codes;
  std::vector<std::string_view> domain_labels;
  if (domains) {
    domain_labels = domains->labels;
    const auto empty = std::find(domain_labels.begin(), domain_labels.end(), std::string_view());
    // When no label is empty this is the size of the list, which is exactly the index of the one
    // appended next. Labels {A, B} with codes {0, -1, 1} become {A, B, empty} with {0, 2, 1}. It
    // is computed before emplace_back, which may invalidate the iterator.
    const auto empty_code = static_cast<std::int32_t>(empty - domain_labels.begin());
    if (empty == domain_labels.end()) domain_labels.emplace_back();
    domain_codes = domains->codes;
    for (auto& c : domain_codes)
      if (c < 0) c = empty_code;
  }
  std::vector<std::vector<double>> category_values;
  for (const auto& c : codings) {
    // Unlike the domain, a missing category does not become a label of its own: it is NaN here and
    // can end as null in the result. The codes pass through doubles exactly, as these hold any
    // 32-bit integer.
    std::vector<double> codes(c.codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i)
      codes[i] = c.codes[i] < 0 ? std::numeric_limits<double>::quiet_NaN()
                                : static_cast<double>(c.codes[i]);
    category_values.push_back(std::move(codes));
  }
  // Without a domain, domain_codes is empty. Grades and categories are added in the order of the
  // arguments, and the records below rely on that order.
  dh::IntervalColumns table{from.values, to.values, domain_codes, {}, {}};
  for (const auto& g : grade_values) table.grades.push_back(g.values);
  for (const auto& c : category_values) table.categories.emplace_back(c);

  std::vector<dh::TableHole> holes;
  // Moves forward only. With targets for A, C, D and table holes B, C, the walk passes A at B,
  // finds no match there, then matches C. Targets of holes that are not in the table or have no
  // path are passed over.
  std::size_t next_target = 0;
  for (std::size_t h = 0; h < hole_groups.size(); ++h) {
    const std::size_t k = hole_groups[h];
    dh::TableHole hole;
    hole.hole = *hole_names[h];
    // A view into groups->runs, so `groups` must stay alive while the holes are composited.
    hole.runs = std::span<const dh::RowRange>(groups->runs)
                    .subspan(groups->start[k], groups->start[k + 1] - groups->start[k]);
    // Both in byte order of the ids: one walk pairs them.
    while (next_target < target_holes.size() && target_holes[next_target] < groups->holes[k])
      ++next_target;
    // A hole without a match keeps hole.targets as it was constructed.
    if (next_target < target_holes.size() && target_holes[next_target] == groups->holes[k])
      hole.targets = targets[next_target];
    holes.push_back(hole);
  }

  // Composites where no grade was sampled are left out when grades are given.
  const std::size_t ng = grades.size(), nc = categories.size();
  const std::size_t nh = holes.size();
  // A NaN sampled length marks a grade without a value in the composite. One sampled grade is
  // enough to keep the row; the others then become null.
  const auto sampled = [&](const dh::CompositeRow& c) {
    bool any = ng == 0;
    for (std::size_t g = 0; g < ng && !any; ++g) any = !std::isnan(c.lengths[g]);
    return any;
  };
  // The holes are composited in blocks, each block keeping its composites
  // in a buffer of its own (from, to, length, the domain code when there is
  // a domain, then the grades, their lengths and the categories); once every
  // block has counted its composites, each copies them straight into the
  // result columns.
  constexpr std::size_t kBlock = 16;
  const std::size_t lead = domain ? 4 : 3;  // from, to, length and the domain code if any
  // The layout of one record. With a domain, two grades and one category, lead is 4 and stride 9:
  // slots 0 to 3 for the lead, 4 and 5 for the grades, 6 and 7 for their lengths, 8 for the
  // category. The writing and the reading pass both compute slots from these numbers and must
  // change together.
  const std::size_t stride = lead + 2 * ng + nc;
  // Rounded up, so 35 holes make 3 blocks, the last with 3 holes; no holes make no blocks.
  const std::size_t blocks = (nh + kBlock - 1) / kBlock;
  // Room for about as many composites as rows, as a rule, block by block,
  // in buffers of a few megabytes: the allocator keeps such buffers for the
  // next call, where fresh pages for one large buffer would be faulted in
  // every time.
  constexpr std::size_t kPiece = std::size_t{1} << 20;  // doubles
  std::vector<std::unique_ptr<double[]>> pieces;
  std::vector<RecordStore> kept(blocks);
  {
    // An estimate in records, not a bound: a run of 3 rows counts as 4, but one 10 m interval cut
    // at 1 m gives about ten composites.
    std::vector<std::size_t> room(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::size_t h = b * kBlock; h < std::min(nh, (b + 1) * kBlock); ++h)
        for (const dh::RowRange& run : holes[h].runs) room[b] += run.size() + 1;
    }
    for (std::size_t first = 0; first < blocks;) {
      // Consecutive blocks are packed into one piece until the next would exceed kPiece. The first
      // block is taken whatever its size, so an oversized one gets a piece to itself and the loop
      // always advances. At a stride of 9 a piece holds up to 116508 records.
      std::size_t last = first, size = 0;
      while (last < blocks && (last == first || size + room[last] * stride <= kPiece))
        size += room[last++] * stride;
      // new double[] leaves the memory unset, so its pages are not touched here. `pieces` owns it
      // and the stores in `kept` are laid over it, so it must live until the second pass is over.
      pieces.emplace_back(new double[size]);
      double* at = pieces.back().get();
      for (std::size_t b = first; b < last; ++b) {
        // Each block gets a stretch of its own, which lets the threads add records without
        // locking.
        kept[b] = RecordStore(at, room[b], stride);
        at += room[b] * stride;
      }
      first = last;
    }
  }
  // At first entry h + 1 of `offset` takes the number of composites of hole h, written by the one
  // task that handles the hole. The running sums later turn the entries into starting rows.
  std::vector<std::size_t> offset(nh + 1, 0), text_offset(nh + 1, 0);
  unwrap(run_interruptible([&]() -> dh::DrillholeResult<void> {
    return parallel::try_for_each<dh::DrillholeError>(blocks, [&](std::size_t b) -> dh::DrillholeResult<void> {
      RecordStore& out = kept[b];
      for (std::size_t h = b * kBlock; h < std::min(nh, (b + 1) * kBlock); ++h) {
        // Polled once a hole, so an interrupt waits for the holes being composited at that moment
        // and then leaves as an error through unwrap().
        if (util::interrupt_requested())
          return std::unexpected(dh::DrillholeError::compositing("interrupted"));
        const std::size_t before = out.size();
        GRALVEN_TRY(dh::composite_rows(table, holes[h], params, [&](const dh::CompositeRow& c) {
          // Skipped before a record is added, so the counts taken from out.size() cover only the
          // composites that are kept.
          if (!sampled(c)) return;
          double* o = out.add();
          o[0] = c.from;
          o[1] = c.to;
          o[2] = c.length;
          if (domain) o[3] = static_cast<double>(c.domain);
          for (std::size_t g = 0; g < ng; ++g) {
            o[lead + g] = c.grades[g];
            o[lead + ng + g] = c.lengths[g];
          }
          for (std::size_t k = 0; k < nc; ++k) o[lead + 2 * ng + k] = c.categories[k];
        }));
        // The store runs on through all holes of the block, hence the difference from its size
        // before this hole.
        offset[h + 1] = out.size() - before;
      }
      return {};
    });
  }));
  // The text offset has to be computed first, while offset[h + 1] is still a count. Counts 2 and 3
  // with ids of 5 and 4 bytes give row offsets {0, 2, 5} and text offsets {0, 10, 22}.
  for (std::size_t h = 0; h < nh; ++h) {
    text_offset[h + 1] = text_offset[h] + offset[h + 1] * holes[h].hole.size();
    offset[h + 1] += offset[h];
  }
  const std::size_t m = offset.back();
  // Arrow's utf8 type stores 32-bit offsets. Checking the total before anything is filled makes
  // the narrowing casts of text_at below lossless.
  if (text_offset.back() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    invalid("the hole ids of the composites exceed 2147483647 bytes");
  std::vector<core::Point3> coords;
  auto hole_offsets = uninitialized((m + 1) * sizeof(std::int32_t));
  auto hole_bytes = uninitialized(text_offset.back());
  auto from_col = uninitialized(m * sizeof(double));
  auto to_col = uninitialized(m * sizeof(double));
  auto length_col = uninitialized(m * sizeof(double));
  // Stays empty without a domain, so it may only be indexed where `domain` is set.
  std::vector<std::int32_t> domain_col(domain ? m : 0);
  std::vector<std::shared_ptr<arrow::Buffer>> grade_cols(ng), length_cols(ng);
  std::vector<double*> grade_out(ng), length_out(ng);
  for (std::size_t g = 0; g < ng; ++g) {
    grade_cols[g] = uninitialized(m * sizeof(double));
    length_cols[g] = uninitialized(m * sizeof(double));
    grade_out[g] = grade_cols[g]->mutable_data_as<double>();
    length_out[g] = length_cols[g]->mutable_data_as<double>();
  }
  // Left unfilled here: the threads that fill them touch them first.
  std::vector<std::unique_ptr<std::uint8_t[]>> present(ng);
  // Each entry gets its value in the pass below, which visits all m rows; a row skipped there
  // would leave an undefined flag.
  for (auto& p : present) p.reset(new std::uint8_t[m]);
  // Built one by one: a prototype row of m zeros would be filled even with no
  // category.
  std::vector<std::vector<double>> category_cols(nc);
  for (auto& col : category_cols) col.resize(m);
  run_interruptible([&] {
    auto* hoff = hole_offsets->mutable_data_as<std::int32_t>();
    // The tasks write entry at + 1 for row `at`, so the first entry belongs to none of them and is
    // set here.
    hoff[0] = 0;
    auto* bytes = hole_bytes->mutable_data();
    auto* from_out = from_col->mutable_data_as<double>();
    auto* to_out = to_col->mutable_data_as<double>();
    auto* total_out = length_col->mutable_data_as<double>();
    // One task makes room for the coordinates (zeroing them, which takes a
    // while for a large result) as the others fill the columns; the
    // coordinates follow once it is there.
    parallel::for_each(blocks + 1, [&](std::size_t task) {
      // Task 0 is the allocation, so block b runs as task b + 1. No other task of this loop may
      // touch `coords`, which can still be without its storage.
      if (task == 0) {
        coords.resize(m);
        return;
      }
      const std::size_t b = task - 1;
      // Counts through the whole block and is not reset for each hole: the store holds the records
      // one after another in the order they were added, and this loop has to visit the holes in
      // that same order.
      std::size_t record = 0;
      for (std::size_t h = b * kBlock; h < std::min(nh, (b + 1) * kBlock); ++h) {
        const std::string_view id = holes[h].hole;
        std::size_t text_at = text_offset[h];
        for (std::size_t at = offset[h]; at < offset[h + 1]; ++at) {
          const double* c = kept[b].at(record++);
          for (std::size_t k = 0; k < id.size(); ++k) bytes[text_at + k] = static_cast<std::uint8_t>(id[k]);
          text_at += id.size();
          // The end of this row's id, which is also the start of the next one's. For the last row
          // of a hole it equals text_offset[h + 1], where the next hole begins, possibly in
          // another block.
          hoff[at + 1] = static_cast<std::int32_t>(text_at);
          from_out[at] = c[0];
          to_out[at] = c[1];
          total_out[at] = c[2];
          if (domain) domain_col[at] = static_cast<std::int32_t>(c[3]);
          for (std::size_t g = 0; g < ng; ++g) {
            grade_out[g][at] = c[lead + g];
            length_out[g][at] = c[lead + ng + g];
            // Taken from the sampled length, not from the grade; the one flag later decides null
            // for both columns.
            present[g][at] = !std::isnan(c[lead + ng + g]);
          }
          for (std::size_t k = 0; k < nc; ++k) category_cols[k][at] = c[lead + 2 * ng + k];
        }
      }
    });
    // A separate loop because it needs `coords` at full size, which is certain only once the loop
    // above has finished. Records are counted off from the start of the block again.
    parallel::for_each(blocks, [&](std::size_t b) {
      std::size_t record = 0;
      for (std::size_t h = b * kBlock; h < std::min(nh, (b + 1) * kBlock); ++h) {
        dh::PathCursor path(*hole_paths[h]);
        for (std::size_t at = offset[h]; at < offset[h + 1]; ++at) {
          const double* c = kept[b].at(record++);
          // The middle of the outer depths: a composite from 10 to 12 is placed at 11. Where it
          // spans a gap, the point may lie inside that gap.
          coords[at] = path.at((c[0] + c[1]) * 0.5);
        }
      }
    });
  });

  const auto rows_out = static_cast<std::int64_t>(m);
  std::vector<Column> columns;
  // No bitmap and a null count of 0: group_rows() lets in only rows with an id, so each composite
  // has one.
  columns.emplace_back(d.hole, arrow::MakeArray(arrow::ArrayData::Make(
                                   arrow::utf8(), rows_out,
                                   {nullptr, std::move(hole_offsets), std::move(hole_bytes)}, 0)));
  columns.emplace_back("from", float64_column(std::move(from_col), nullptr, m));
  columns.emplace_back("to", float64_column(std::move(to_col), nullptr, m));
  columns.emplace_back("length", float64_column(std::move(length_col), nullptr, m));
  if (domain) {
    // The code also covers the empty label added above, so a missing domain label comes back as
    // empty text and not as null. The labels view the text held by `domains`.
    columns.emplace_back(*domain, utf8_rows(m, [&](std::size_t i) {
      return std::optional<std::string_view>(domain_labels[static_cast<std::size_t>(domain_col[i])]);
    }));
  }
  std::vector<std::pair<std::string, units::OptUnit>> unit_pairs = {
      {"from", d.length_unit}, {"to", d.length_unit}, {"length", d.length_unit}};
  for (std::size_t g = 0; g < ng; ++g) {
    // The same flags serve the grade and its length, so both are null in the same rows.
    // float64_column() also replaces the NaN left in those rows with 0.
    columns.emplace_back(grades[g], float64_column(std::move(grade_cols[g]), present[g].get(), m));
    columns.emplace_back(grades[g] + "_length",
                         float64_column(std::move(length_cols[g]), present[g].get(), m));
    std::optional<std::string> grade_unit;
    // The unit comes from the grade's field in the source table and may be absent, whereas the
    // sampled length is a depth measure and takes the unit of the holes.
    if (auto idx = util::field_index(*batch.schema(), grades[g]))
      grade_unit = util::field_unit(*batch.schema()->field(*idx));
    unit_pairs.emplace_back(grades[g], std::move(grade_unit));
    unit_pairs.emplace_back(grades[g] + "_length", d.length_unit);
  }
  for (std::size_t k = 0; k < nc; ++k) {
    const auto& names = codings[k].labels;
    columns.emplace_back(categories[k], utf8_rows(m, [&](std::size_t i) -> std::optional<std::string_view> {
      const double code = category_cols[k][i];
      // NaN fails the first comparison, so a composite without a category becomes null and is not
      // cast to an index, which would be undefined.
      if (code >= 0 && code < static_cast<double>(names.size()))
        return names[static_cast<std::size_t>(code)];
      return std::nullopt;
    }));
  }
  // Labelled before wrapping, while the batch is still at hand. Its rows and `coords` were both
  // placed by `offset`, so row i belongs to point i.
  BatchPtr out = units::label(make_batch(columns, rows_out), unit_pairs);
  auto wrapped = wrap_point_set(std::move(coords), std::move(out), d);
  return wrapped;
}

// States the defaults "keep" and 0.5, the column order and the `_length` suffix that composite()
// sets in code; a change to one has to be made in the other.
const char* const kCompositeDoc =
    "Composites of the interval table as a PointSet at their mid-depths.\n\n"
    "Each hole is cut down its intervals in order of depth. Its first\n"
    "composite, and the first of each run of `domain`, starts at the top of\n"
    "its first interval, not at the collar; each next one starts where the\n"
    "one before ended. Holes without a collar are left out.\n\n"
    "Parameters\n----------\n"
    "length : float, str or None\n"
    "    Composite length in the holes' unit, or a quantity such as \"2 m\";\n"
    "    None gives one composite per run of `domain`.\n"
    "grades : sequence of str\n"
    "    Numeric columns, each averaged, weighted by length, over the part\n"
    "    of the composite where it has a value (null and NaN are no value).\n"
    "domain : str, optional\n"
    "    Column whose changes no composite crosses; a run is a stretch of\n"
    "    consecutive intervals with one label, null counting as the label \"\".\n"
    "intervals : table, optional\n"
    "    Target intervals to composite to instead of `length`, with the hole,\n"
    "    from and to columns named as in the interval table (the database's\n"
    "    `hole`, `from_` and `to`); ground outside them is left out.\n"
    "residual : {\"keep\", \"drop\", \"merge\"}, default \"keep\"\n"
    "    What happens to the last composite of a run when it is shorter than\n"
    "    `min_fraction` x `length`: kept, dropped, or added to the composite\n"
    "    before it in the run (which is then longer than `length`). Applies\n"
    "    only when `length` is not None and no `intervals` are given.\n"
    "min_fraction : float, default 0.5\n"
    "    Fraction of `length` below which `residual` applies.\n"
    "categories : sequence of str, default none\n"
    "    Columns composited to the label covering the most length.\n\n"
    "Returns\n-------\nPointSet\n"
    "    Columns: the hole id, named as the database's `hole` column (such as\n"
    "    `HOLE_ID`), then from, to, length, [domain], then each grade followed\n"
    "    by its sampled length `<grade>_length`, then the categories. When\n"
    "    `grades` is not empty, composites where no grade has a value are left\n"
    "    out.\n\n"
    "Notes\n-----\n"
    "Gaps: a composite may span a gap between intervals. The gap is skipped,\n"
    "not counted: `length` counts only the ground of the intervals, sampled\n"
    "or not; `from` is the start of its first piece and `to` the end of its\n"
    "last, so `to - from` may exceed `length`. The point lies on the hole at\n"
    "depth (`from` + `to`) / 2.\n\n"
    "Overlaps are refused: a hole whose intervals overlap (taken in order of\n"
    "`from`, one longer than 1e-6 starts more than 1e-6, in the holes' length\n"
    "unit, above the deepest end of those before it) fails with InvalidInput\n"
    "naming the hole and both intervals. Touching intervals, overlaps of 1e-6\n"
    "or less and intervals no longer than that pass; one lying inside ground\n"
    "already composited adds nothing to it. Run `check_drillholes` first,\n"
    "which flags them as \"overlap\" with the same default `tolerance`, and\n"
    "`fix_drillholes(..., overlaps=\"keep_first\")`.\n\n"
    "Far down a hole doubles lie further apart: a cut lands on the nearest\n"
    "depth they can hold, and `length` is refused where it is below their\n"
    "spacing.\n\n"
    "Values are averaged as given: below-detection codes written as negative\n"
    "numbers and nodata sentinels such as -99 count as grades. `fix_drillholes`\n"
    "sets to null the values that `check_drillholes` flags as \"sentinel\" (its\n"
    "`nodata`, by default -99, -999, -9999 and 1e21); add any other code,\n"
    "such as -1 for below detection, to `nodata` or replace it before\n"
    "compositing.";

}  // namespace gralven::py
