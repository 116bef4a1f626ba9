// duplicates: groups of samples that share a location (or lie within a
// tolerance of one another), reported as a table, or merged into one sample
// per group. Runs on the calling thread with the interpreter lock held.
#include "py/bind/nb.h"

#include <arrow/api.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/core/containers.h"
#include "py/eda/common.h"
#include "py/bind/error.h"
#include "gralven/eda/duplicates.h"
#include "gralven/util/arrow.h"
#include "py/bind/interrupt.h"
#include "py/bind/module.h"
#include "py/core/table.h"

namespace gralven::py {

namespace {

using namespace eda_frame;

// Keeps "no weights" distinct from a vector of weights. Callers keep `v` alive for as long as they
// use the result.
eda::OptValues view_of(const OptVector& v) { return v ? eda::OptValues(*v) : std::nullopt; }

// Shared by two checks: `duplicates` raises it when there is no merge at all, `merged` when the
// method is not the mean.
constexpr const char* kWeightsOnlyMean = "weights are only used with merge='mean'";

// Returns the table with one row per group and an array with one entry per sample. The same number
// g goes into the "group" column and into the array, so the two can be joined. Without groups the
// table has no rows and each entry stays -1. Each group needs at least one member, as its first
// one is read unconditionally.
nb::object report(std::span<const core::Point3> points, const eda::Groups& groups) {
  std::vector<std::int64_t> group_of(points.size(), -1);
  std::vector<std::uint64_t> number, count;
  std::vector<double> x, y, z, spread;
  const std::size_t rows = groups.size();
  number.reserve(rows);
  count.reserve(rows);
  x.reserve(rows);
  y.reserve(rows);
  z.reserve(rows);
  spread.reserve(rows);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const core::Point3& first = points[groups[g].front()];
    // The spread is the largest distance from the group's first sample, not between any two
    // members, and chains can take it past the tolerance. Samples at x = 0, 1 and 2 with tolerance
    // 1 form one group; measured from x = 0 the squares are 0, 1 and 4, so the spread is 2.
    // Comparing squares leaves a single root per group.
    double largest = 0;
    for (std::size_t r : groups[g]) {
      group_of[r] = static_cast<std::int64_t>(g);
      const core::Point3& p = points[r];
      const double dx = p[0] - first[0], dy = p[1] - first[1], dz = p[2] - first[2];
      const double d2 = dx * dx + dy * dy + dz * dz;
      if (d2 > largest) largest = d2;  // NaN never wins
    }
    number.push_back(g);
    count.push_back(groups[g].size());
    x.push_back(first[0]);
    y.push_back(first[1]);
    z.push_back(first[2]);
    spread.push_back(std::sqrt(largest));
  }
  Columns columns;
  columns.emplace_back("group", util::make_uint64(std::move(number)));
  columns.emplace_back("n", util::make_uint64(std::move(count)));
  columns.emplace_back("x", util::make_float64(std::move(x), false));
  columns.emplace_back("y", util::make_float64(std::move(y), false));
  columns.emplace_back("z", util::make_float64(std::move(z), false));
  columns.emplace_back("spread", util::make_float64(std::move(spread), false));
  return nb::make_tuple(wrap_table(batch(columns, rows)), int64_array(std::move(group_of)));
}

// Keeps the first sample of each group and all ungrouped samples, in their original row order.
// Numeric columns are recomputed by `method`; other columns take the first sample's value whatever
// the method.
nb::object merged(const core::PointSet& set, nb::handle coords, const eda::Groups& groups,
                  eda::Merge method, nb::handle weights_arg) {
  const std::size_t n = set.size();
  OptVector weights;
  if (!absent(weights_arg)) {
    weights = per_row(coords, weights_arg, n, "weights");
    if (method != eda::Merge::mean) invalid(kWeightsOnlyMean);
  }
  const arrow::RecordBatch& attrs = *set.attributes();
  // The count column is appended under this name at the end, so an existing one would leave two
  // columns with the same name.
  if (util::field_index(*attrs.schema(), "n")) invalid("coords already have a column 'n'");

  // A survivor carries its group's size, an ungrouped sample 1. With five samples and one group
  // {1, 3, 4}, size[1] becomes 3 and rows 3 and 4 are dropped, so rows 0, 1 and 2 are kept with
  // counts 1, 3 and 1, which add up to 5 again.
  std::vector<std::uint64_t> size(n, 1);
  std::vector<bool> dropped(n, false);
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const std::span<const std::size_t> g = groups[gi];
    size[g.front()] = g.size();
    for (std::size_t k = 1; k < g.size(); ++k) dropped[g[k]] = true;
  }
  // Must precede the loop below, which narrows row indices to 32 bits.
  if (n > std::numeric_limits<std::uint32_t>::max()) invalid("too many samples to merge");
  std::vector<std::uint32_t> kept;
  std::vector<core::Point3> points;
  std::vector<std::uint64_t> counts;
  for (std::size_t i = 0; i < n; ++i) {
    if (dropped[i]) continue;
    kept.push_back(static_cast<std::uint32_t>(i));
    points.push_back(set.coords()[i]);
    counts.push_back(size[i]);
  }
  const auto taken = unwrap(util::take_rows(attrs, kept));
  const std::size_t rows = kept.size();

  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (int c = 0; c < attrs.num_columns(); ++c) {
    const auto& field = attrs.schema()->field(c);
    if (!util::is_numeric(*field->type())) {
      fields.push_back(field);
      arrays.push_back(taken->column(c));
      continue;
    }
    // Reads the full column rather than `taken`, because `groups` holds row numbers of the
    // original set. The merged values have to come back one per kept row and in the same order, to
    // line up with `kept`, `points` and `counts`.
    const std::vector<double> values = unwrap(util::to_doubles(*attrs.column(c)));
    auto result = eda::merge_duplicates(values, groups, method, view_of(weights));
    if (!result) invalid("column " + field->name() + ": " + result.error().message());
    // Integer columns also come out as float64, and a merged value that is not finite becomes
    // null.
    ArrayPtr column = nullable(*result);
    // Same name and metadata (a unit stays valid for a merged value).
    fields.push_back(arrow::field(field->name(), arrow::float64(), column->null_count() > 0,
                                  field->metadata()));
    arrays.push_back(std::move(column));
  }
  fields.push_back(arrow::field("n", arrow::uint64(), false));
  arrays.push_back(util::make_uint64(std::move(counts)));
  // Make does not compare the array lengths with `rows`, so each array added above must already
  // have one entry per kept sample.
  auto out_batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)),
                                            static_cast<std::int64_t>(rows), std::move(arrays));
  core::PointSet out = unwrap(core::PointSet::create(std::move(points), std::move(out_batch)));
  // PointSet::create was given only points and columns, so the coordinate system and length unit
  // are carried over here.
  out.set_crs(set.crs());
  out.set_length_unit(set.length_unit());
  return wrap_points(std::move(out));
}

// Groups the samples first, then either reports the groups or merges them. Any coordinates can be
// reported, but merging needs a PointSet for its columns.
nb::object duplicates(const Bound& b) {
  nb::handle coords = b[0];
  const double tolerance = b.given(1) ? to_float(b[1], "tolerance") : 0.0;
  nb::handle merge_arg = b.get(2, nb::none());
  nb::handle weights_arg = b.get(3, nb::none());
  const std::optional<std::string> merge =
      absent(merge_arg) ? std::nullopt : std::optional(to_str(merge_arg, "merge"));

  const core::PointSet* set = point_set_of(coords);
  // Filled only when `coords` is not a PointSet; a PointSet's own coordinates are used in place.
  // `points` looks into one or the other, so `read` has to stay in scope until the result is
  // built.
  std::vector<core::Point3> read;
  if (!set) read = coords_arg(coords);
  const std::span<const core::Point3> points = set ? std::span(set->coords()) : std::span(read);
  const eda::Groups groups =
      unwrap(run_interruptible_locked([&] { return eda::duplicates(points, tolerance); }));

  if (!merge) {
    // Weights given without a merge are refused rather than silently ignored.
    if (!absent(weights_arg)) invalid(kWeightsOnlyMean);
    return report(points, groups);
  }
  eda::Merge method;
  if (*merge == "mean") method = eda::Merge::mean;
  else if (*merge == "first") method = eda::Merge::first;
  else if (*merge == "max") method = eda::Merge::max;
  else invalid("merge must be 'mean', 'first' or 'max'");
  if (!set) invalid("merge needs a PointSet");
  return merged(*set, coords, groups, method, weights_arg);
}

}  // namespace

// The order of the parameters fixes the indices used in `duplicates`, and the return type is a
// union because `merge` decides between the tuple and the PointSet. The statics keep the signature
// and its text alive for later calls.
void bind_duplicates(nb::module_& m) {
  static const Signature sig = Signature("duplicates")
                                   .positional("coords")
                                   .keyword_only("tolerance", "0.0")
                                   .keyword_only("merge", "None")
                                   .keyword_only("weights", "None")
                                   .returns("tuple | PointSet");
  static const std::string text = sig.text();
  add_function(
      m, "duplicates", [](nb::args a, nb::kwargs k) { return duplicates(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "Groups of samples within `tolerance` of one another (chains included): a report\n"
      "Table and each sample's group number (-1 for none), or with `merge` a PointSet\n"
      "holding one sample per group at its first sample, columns merged by 'mean',\n"
      "'first' or 'max', and a column 'n' counting the samples merged.");
}

}  // namespace gralven::py
