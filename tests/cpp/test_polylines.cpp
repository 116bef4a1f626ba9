/*
 * Exercises polylines stored as one flat vertex array, cut into parts by part offsets and grouped
 * into features by feature offsets, with a closed flag per part and an attribute row per feature.
 * Values are built directly, from section lines, from long tables or from nested list columns,
 * then filtered, converted and written back. The later tests cover plan geometry: area, length,
 * location and distance, and the ring functions for containment and signed area. Those use points
 * on or within rounding of edges and sizes near the limits of double, where plain arithmetic would
 * give the wrong side or sign.
 */
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "gralven/core/polylines.h"
#include "gralven/core/predicates.h"
#include "gralven/core/section.h"
#include "gralven/util/arrow.h"

namespace gralven::core {
namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

// The row count is handed over unchecked and must match the arrays. Fields are nullable, and
// duplicate names would be kept.
Batch batch(std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cols, std::int64_t rows) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  for (auto& [name, a] : cols) {
    fields.push_back(arrow::field(name, a->type()));
    arrays.push_back(a);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

// ValueOrDie aborts the whole test program on text that does not fit the type, so a typing error
// in a literal does not show up as an ordinary failed expectation.
std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type,
                                        const std::string& text) {
  return arrow::json::ArrayFromJSONString(type, text).ValueOrDie();
}

// Runs counter-clockwise from the lower left corner and does not repeat the first vertex. With the
// closed flag it is a ring of four edges, without it an open line of three.
std::vector<Point3> square(double x0, double y0, double side) {
  return {{x0, y0, 0}, {x0 + side, y0, 0}, {x0 + side, y0 + side, 0}, {x0, y0 + side, 0}};
}

// Polylines from parts, each with its feature and closed flag.
struct PartSpec {
  std::vector<Point3> vertices;
  // Index of the owning feature. Parts must be listed in ascending order of it, because the
  // offsets can only group neighbouring parts.
  std::uint32_t feature;
  bool closed;
};
// Appends the parts to flat arrays and passes them to Polylines::create with an attribute table
// that has rows but no columns. Features that no part names are kept as empty ones.
Polylines make(const std::vector<PartSpec>& parts, std::size_t features) {
  std::vector<Point3> vertices;
  std::vector<std::uint32_t> part_offsets{0};
  std::vector<std::uint32_t> feature_offsets(features + 1, 0);
  std::vector<std::uint8_t> closed;
  for (const auto& p : parts) {
    vertices.insert(vertices.end(), p.vertices.begin(), p.vertices.end());
    part_offsets.push_back(static_cast<std::uint32_t>(vertices.size()));
    closed.push_back(p.closed);
    // Adds the part to the running count of every later offset. With three features and parts of
    // features 0, 0 and 2, the offsets go from {0, 0, 0, 0} through {0, 1, 1, 1} and {0, 2, 2, 2}
    // to {0, 2, 2, 3}, so feature 1 spans nothing.
    for (std::size_t f = p.feature + 1; f <= features; ++f) ++feature_offsets[f];
  }
  auto r = Polylines::create(std::move(vertices), std::move(part_offsets), std::move(feature_offsets),
                             std::move(closed), util::empty(static_cast<std::int64_t>(features)));
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

TEST(Polylines, CreateValid) {
  // Even without parts or features each offset array holds its leading 0; an empty array is an
  // error.
  const auto none = Polylines::create({}, {0}, {0}, {}, util::empty(0));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->features(), 0u);
  EXPECT_FALSE(none->bounds());

  // Offsets {0, 2, 5} make part 0 from vertices 0 and 1 and part 1 from vertices 2 to 4. Part 1 is
  // closed and has just the three vertices a ring needs. Both belong to the single feature.
  const auto two = Polylines::create({{0, 0, 0}, {1, 0, 0}, {5, 5, 1}, {6, 5, 2}, {6, 6, 3}},
                                     {0, 2, 5}, {0, 2}, {0, 1}, util::empty(1));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->parts(), 2u);
  ASSERT_EQ(two->part(1).size(), 3u);
  EXPECT_EQ(two->part(1)[0], (Point3{5, 5, 1}));
  EXPECT_EQ(two->bounds()->first, (Point3{0, 0, 0}));
  // The box covers z as well, here from 0 to 3.
  EXPECT_EQ(two->bounds()->second, (Point3{6, 6, 3}));

  // Repeated feature offsets: feature 0 has no parts.
  EXPECT_TRUE(Polylines::create({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {0, 2, 4}, {0, 0, 2},
                                {0, 0}, util::empty(2)));
}

TEST(Polylines, CreateErrors) {
  // Shared by most cases, so valid part offsets have to end at 5.
  const std::vector<Point3> five{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<Point3> vertices;
    std::vector<std::uint32_t> parts, features;
    std::vector<std::uint8_t> closed;
    // Rows of the attribute table, which must equal the number of features, that is one less than
    // the feature offsets.
    std::int64_t rows;
    const char* message;
  };
  // The offsets must start at 0, not decrease and end at the count of what they index. After that
  // come the attribute rows, finite vertices, one closed flag per part and the minimum sizes. {0,
  // 3, 5} with flags {0, 1} fails on part 1: it has two vertices, enough for an open part but not
  // for a closed one.
  const Case cases[] = {
      {five, {1, 3}, {0, 1}, {0}, 1, "invalid geometry: part offsets must start at 0"},
      {five, {}, {0}, {}, 0, "invalid geometry: part offsets must start at 0"},
      {five, {0, 3, 2, 5}, {0, 3}, {0, 0, 0}, 1, "invalid geometry: part offsets must not decrease"},
      {five, {0, 4}, {0, 1}, {0}, 1, "invalid geometry: part offsets must end at 5"},
      {five, {0, 2, 5}, {0, 1}, {0, 0}, 1, "invalid geometry: feature offsets must end at 2"},
      {five, {0, 2, 5}, {0, 2}, {0, 0}, 2, "expected 1 rows, found 2"},
      {{{0, 0, 0}, {1, 0, nan}}, {0, 2}, {0, 1}, {0}, 1,
       "invalid geometry: polyline vertices must be finite"},
      {{{0, 0, 0}, {std::numeric_limits<double>::infinity(), 0, 0}}, {0, 2}, {0, 1}, {0}, 1,
       "invalid geometry: polyline vertices must be finite"},
      {five, {0, 2, 5}, {0, 2}, {0}, 1, "expected 2 rows, found 1"},
      {five, {0, 3, 5}, {0, 2}, {0, 1}, 1, "invalid geometry: part 1 needs at least 3 vertices"},
      {five, {0, 1, 5}, {0, 2}, {0, 0}, 1, "invalid geometry: part 0 needs at least 2 vertices"},
  };
  for (const auto& c : cases) {
    const auto r = Polylines::create(c.vertices, c.parts, c.features, c.closed, util::empty(c.rows));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Calls the check directly, as a real case would need 2^31 vertices. 2,147,483,648 is one more
  // than the largest signed 32-bit integer.
  EXPECT_EQ(check_offsets(std::vector<std::uint32_t>{0, 2147483648u}, 2147483648u, "part")
                .error()
                .message(),
            "invalid geometry: part offsets must fit in i32");
}

TEST(Polylines, FilterAndAttributes) {
  auto p = make({{{{0, 0, 0}, {1, 0, 0}}, 0, false}, {square(0, 0, 1), 1, true}}, 2);
  p = *p.with_column("name", util::make_utf8({"a", "b"}));
  p.set_crs("EPSG:32633");
  p.set_length_unit("m");
  // One byte per feature, not per part or vertex; nonzero keeps the feature.
  const std::uint8_t mask[] = {0, 1};
  const auto kept = p.filter(mask);
  ASSERT_TRUE(kept) << kept.error().message();
  // The offsets are counted anew after filtering: the square spanned vertices 2 to 6 and now spans
  // 0 to 4.
  EXPECT_EQ(kept->part_offsets(), (std::vector<std::uint32_t>{0, 4}));
  EXPECT_EQ(kept->feature_offsets(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(kept->closed(), (std::vector<std::uint8_t>{1}));
  // The text form is compared because the pointers differ and the content is what matters.
  EXPECT_EQ(kept->attributes()->column(0)->ToString(), util::make_utf8({"b"})->ToString());
  EXPECT_EQ(kept->crs(), "EPSG:32633");
  EXPECT_EQ(kept->length_unit(), "m");

  // The mask must cover all features; a short one is an error and is not padded.
  const std::uint8_t short_mask[] = {1};
  EXPECT_EQ(p.filter(short_mask).error().message(), "expected 2 rows, found 1");
  EXPECT_EQ(p.with_attributes(util::empty(3)).error().message(), "expected 2 rows, found 3");

  // A reserved name fails before anything is appended.
  const auto with_closed = batch({{"closed", util::make_int64({1})}}, 1);
  // Of the two names offered only the second clashes with the batch.
  const auto r = with_reserved(with_closed, {"geometry", util::make_int64({1})},
                               {"closed", util::make_int64({2})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid geometry: attribute `closed` is reserved");
  EXPECT_EQ(with_closed->num_columns(), 1);
}

TEST(Polylines, UnitsAndCrs) {
  auto p = make({{{{1, 2, 3}, {4, 5, 6}}, 0, false}}, 1);
  // The conversion needs a declared source unit and refuses to guess one.
  EXPECT_EQ(p.to_length_unit("ft", std::nullopt).error().message(),
            "declare the length unit of the coordinates before converting them");
  p.set_length_unit("m");
  // The target is kilometres despite the variable name, so a height of 6 m becomes 0.006.
  const auto ft = p.to_length_unit("km", std::nullopt);
  ASSERT_TRUE(ft) << ft.error().message();
  EXPECT_DOUBLE_EQ(ft->vertices()[1][2], 0.006);
  EXPECT_EQ(ft->length_unit(), "km");

  // Longitude 15 is the central meridian of UTM zone 33, so the first vertex must land on the
  // false easting of 500,000.
  auto geo = make({{{{15, 0, 10}, {15.001, 0.001, 10}}, 0, false}}, 1);
  geo.set_crs("EPSG:4326");
  const auto utm = geo.to_crs("EPSG:32633");
  ASSERT_TRUE(utm) << utm.error().message();
  EXPECT_NEAR(utm->vertices()[0][0], 500000.0, 1e-6);
  EXPECT_EQ(utm->vertices()[0][2], 10.0);
  EXPECT_EQ(utm->crs(), "EPSG:32633");
  // No unit was declared on the geographic value; the metres come from the target system.
  EXPECT_EQ(utm->length_unit(), "m");
}

TEST(Polylines, FromSection) {
  SectionLines lines;
  // Two lines: three vertices forming a closed one, then two forming an open one.
  lines.vertices = {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {5, 5, 2}, {6, 5, 2}};
  lines.part_offsets = {0, 3, 5};
  lines.closed = {1, 0};
  lines.attributes = batch({{"offset", util::make_float64({1, 2}, false)}}, 2);
  lines.crs = "EPSG:32633";
  const auto p = Polylines::from_section(lines);
  ASSERT_TRUE(p) << p.error().message();
  // Each section line becomes a feature of its own with a single part, so the attribute rows of
  // the lines carry over one to one.
  EXPECT_EQ(p->feature_offsets(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(p->closed(), (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(p->crs(), "EPSG:32633");
  EXPECT_EQ(p->attributes()->num_rows(), 2);
}

// Long table: features A, A, A, B, B, B, A.
Batch long_table(bool with_part) {
  // A returns in the last row, after B, so grouping has to go by label and not by runs of equal
  // neighbours.
  std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cols = {
      {"ID", util::make_utf8({"A", "A", "A", "B", "B", "B", "A"})},
      {"X", util::make_float64({0, 1, 2, 3, 4, 5, 6}, false)},
      {"Y", util::make_float64({10, 11, 12, 13, 14, 15, 16}, false)},
      {"grade", util::make_float64({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}, false)}};
  // A has part 1 in rows 0 and 1 and part 2 in rows 2 and 6. B uses label 1 as well, which must
  // stay apart from the 1 of A.
  if (with_part) cols.push_back({"P", util::make_int64({1, 1, 2, 1, 1, 1, 2})});
  return batch(cols, 7);
}

TEST(PolylineTables, FromTableGroups) {
  const auto one = Polylines::from_table(*long_table(false), "ID", "X", "Y", std::nullopt,
                                         std::nullopt, false);
  ASSERT_TRUE(one) << one.error().message();
  // A gathers rows 0, 1, 2 and 6 and B rows 3 to 5, giving 4 and 3 vertices. Features come in
  // order of first appearance and rows keep their order within them, so vertex 3 is row 6.
  EXPECT_EQ(one->part_offsets(), (std::vector<std::uint32_t>{0, 4, 7}));
  EXPECT_EQ(one->feature_offsets(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(one->vertices()[3], (Point3{6, 16, 0}));
  // The feature column stays, coordinates go; rows come from first rows.
  ASSERT_EQ(one->attributes()->num_columns(), 2);
  EXPECT_EQ(one->attributes()->schema()->field(0)->name(), "ID");
  // Grade is 0.1 from row 0 and 0.4 from row 3, the first rows of A and B; the other values are
  // dropped.
  EXPECT_EQ(one->attributes()->column(1)->ToString(),
            util::make_float64({0.1, 0.4}, false)->ToString());

  const auto parts = Polylines::from_table(*long_table(true), "ID", "X", "Y", std::nullopt,
                                           std::string("P"), false);
  ASSERT_TRUE(parts) << parts.error().message();
  // A yields rows {0, 1} and {2, 6}, B yields rows {3, 4, 5}, hence part sizes 2, 2 and 3.
  EXPECT_EQ(parts->part_offsets(), (std::vector<std::uint32_t>{0, 2, 4, 7}));
  EXPECT_EQ(parts->feature_offsets(), (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(parts->vertices()[2], (Point3{2, 12, 0}));
  EXPECT_EQ(parts->vertices()[3], (Point3{6, 16, 0}));
  EXPECT_EQ(parts->attributes()->num_columns(), 2);  // P is gone

  // Integer labels, with nulls forming one feature of their own.
  auto ids = from_json(arrow::int64(), "[7, null, 7, null]");
  // Label 7 owns rows 0 and 2, the nulls rows 1 and 3. The vertices are therefore rows 0, 2, 1, 3,
  // and z follows its row: vertex 1 has z 7 and vertex 2 has z 6.
  const auto t = batch({{"ID", ids},
                        {"X", util::make_float64({0, 1, 2, 3}, false)},
                        {"Y", util::make_float64({0, 1, 2, 3}, false)},
                        {"Z", util::make_float64({5, 6, 7, 8}, false)}},
                       4);
  const auto ints = Polylines::from_table(*t, "ID", "X", "Y", std::string("Z"), std::nullopt, false);
  ASSERT_TRUE(ints) << ints.error().message();
  EXPECT_EQ(ints->features(), 2u);
  EXPECT_EQ(ints->vertices()[1], (Point3{2, 2, 7}));
  EXPECT_EQ(ints->vertices()[2], (Point3{1, 1, 6}));
}

TEST(PolylineTables, FromTableErrors) {
  const auto t = long_table(true);
  struct Case {
    std::string feature, x;
    std::optional<std::string> part;
    bool closed;
    const char* message;
  };
  // The feature column is looked up among what is left once the coordinates are taken out. The
  // last two cases fail in the geometry check: the first part of A has only two rows, too few for
  // a ring, and grouping by the distinct grades leaves one vertex per feature.
  const Case cases[] = {
      {"id", "X", std::nullopt, false, "column `id` not found"},
      {"X", "X", std::nullopt, false, "column `X` not found"},  // a coordinate cannot be the feature
      {"ID", "X", std::string("Q"), false, "column `Q` not found"},
      {"ID", "ID", std::nullopt, false, "coordinate column `ID` must be numeric without nulls"},
      {"ID", "X", std::string("P"), true, "invalid geometry: part 0 needs at least 3 vertices"},
      {"grade", "X", std::nullopt, false, "invalid geometry: part 0 needs at least 2 vertices"},
  };
  for (const auto& c : cases) {
    const auto r = Polylines::from_table(*t, c.feature, c.x, "Y", std::nullopt, c.part, c.closed);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Three features that cover the shapes a nested table must carry: one with an open and a closed
// part, one without parts, and one with a single open line. The part offsets are {0, 2, 6, 8} and
// the feature offsets {0, 2, 2, 3}.
Polylines sample() {
  auto p = make({{{{0, 0, 1}, {1, 0, 2}}, 0, false},
                 {square(0, 0, 1), 0, true},
                 {{{5, 5, 0}, {6, 5, 0}}, 2, false}},
                3);
  p = *p.with_column("name", util::make_utf8({"a", "b", "c"}));
  return *p.with_column("grade", util::make_float64({1.5, 2.5, 3.5}, false));
}

// The attributes are compared with their metadata, which the flag turns on. Coordinate system and
// length unit are not compared.
void expect_same(const Polylines& a, const Polylines& b) {
  EXPECT_EQ(a.vertices(), b.vertices());
  EXPECT_EQ(a.part_offsets(), b.part_offsets());
  EXPECT_EQ(a.feature_offsets(), b.feature_offsets());
  EXPECT_EQ(a.closed(), b.closed());
  EXPECT_TRUE(a.attributes()->Equals(*b.attributes(), true));
}

TEST(PolylineTables, NestedRoundTrip) {
  const Polylines p = sample();
  const auto t = p.to_table();
  ASSERT_TRUE(t) << t.error().message();
  // The two attribute columns come first, then `geometry` and `closed`.
  ASSERT_EQ((*t)->num_columns(), 4);
  EXPECT_EQ((*t)->schema()->field(2)->name(), "geometry");
  EXPECT_EQ((*t)->schema()->field(2)->type()->ToString(),
            "list<item: list<item: struct<x: double not null, y: double not null, z: double not "
            "null>>>");
  EXPECT_EQ((*t)->schema()->field(3)->type()->ToString(), "list<item: bool>");
  // One list per feature with one flag per part, so the feature without parts has an empty list
  // and not a null.
  EXPECT_EQ((*t)->column(3)->ToString(),
            from_json((*t)->schema()->field(3)->type(), "[[false, true], [], [false]]")->ToString());
  const auto back = Polylines::from_nested(**t);
  ASSERT_TRUE(back) << back.error().message();
  expect_same(*back, p);

  // A slice from the middle reads like the same rows of the full value.
  const auto middle = Polylines::from_nested(*(*t)->Slice(1, 2));
  ASSERT_TRUE(middle) << middle.error().message();
  // Keeps features 1 and 2, the rows of the slice. A sliced list column still has offsets into the
  // full child arrays, so the reader has to shift them to start at 0 for the two values to agree.
  const std::uint8_t mask[] = {0, 1, 1};
  expect_same(*middle, *p.filter(mask));
  // A slice of no rows at the very end must give a valid value without features.
  const auto empty = Polylines::from_nested(*(*t)->Slice(3, 0));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->features(), 0u);
}

TEST(PolylineTables, NestedErrors) {
  const auto t = *sample().to_table();
  // The fields stand in reverse order with an extra one behind them. The first case passes with
  // this type, so x, y and z are found by name and other fields are ignored.
  const auto xyz = arrow::struct_({arrow::field("z", arrow::float64()), arrow::field("y", arrow::float64()),
                                   arrow::field("x", arrow::float64()), arrow::field("w", arrow::utf8())});
  const auto good_geometry = arrow::list(arrow::list(xyz));
  const auto bools = arrow::list(arrow::boolean());
  struct Case {
    std::shared_ptr<arrow::DataType> geometry_type;
    const char* geometry;
    std::shared_ptr<arrow::DataType> closed_type;
    const char* closed;
    const char* message;  // empty: valid
  };
  // One feature with one part of three vertices, the fewest that a closed part may have. The nulls
  // in w do no harm, whereas a null in a coordinate is rejected.
  const char* ring = R"([[[{"x": 0, "y": 0, "z": 0, "w": "a"}, {"x": 1, "y": 0, "z": 0, "w": null},
                          {"x": 1, "y": 1, "z": 0, "w": null}]]])";
  // After the valid case, each one departs from it: large lists, a null list, a missing z, a null
  // coordinate, or flags that are missing, null, not boolean or too many. The last has a sound
  // layout but a closed part with two vertices, so it fails in the geometry check instead.
  const Case cases[] = {
      {good_geometry, ring, bools, "[[true]]", ""},
      {arrow::large_list(arrow::list(xyz)), ring, bools, "[[true]]",
       "invalid geometry: `geometry` has the wrong layout"},
      {good_geometry, "[null]", bools, "[[]]", "invalid geometry: `geometry` has the wrong layout"},
      {arrow::list(arrow::list(arrow::struct_({arrow::field("x", arrow::float64()),
                                               arrow::field("y", arrow::float64())}))),
       R"([[[{"x": 0, "y": 0}]]])", bools, "[[true]]",
       "invalid geometry: `geometry` has the wrong layout"},
      {good_geometry, R"([[[{"x": 0, "y": null, "z": 0}, {"x": 1, "y": 0, "z": 0}]]])", bools,
       "[[false]]", "invalid geometry: `geometry` has the wrong layout"},
      {good_geometry, ring, bools, "[[]]", "invalid geometry: `closed` has the wrong layout"},
      {good_geometry, ring, bools, "[null]", "invalid geometry: `closed` has the wrong layout"},
      {good_geometry, ring, bools, "[[null]]", "invalid geometry: `closed` has the wrong layout"},
      {good_geometry, ring, arrow::list(arrow::int8()), "[[1]]",
       "invalid geometry: `closed` has the wrong layout"},
      {good_geometry, ring, bools, "[[false, true]]", "invalid geometry: `closed` has the wrong layout"},
      {good_geometry, R"([[[{"x": 0, "y": 0, "z": 0}, {"x": 1, "y": 0, "z": 0}]]])", bools,
       "[[true]]", "invalid geometry: part 0 needs at least 3 vertices"},
  };
  for (const auto& c : cases) {
    auto g = from_json(c.geometry_type, c.geometry);
    auto f = from_json(c.closed_type, c.closed);
    // The flags stand before the geometry and an attribute before both, so the reader cannot rely
    // on column positions.
    const auto b = batch({{"id", util::make_int64({4})}, {"closed", f}, {"geometry", g}}, 1);
    const auto r = Polylines::from_nested(*b);
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // The vertex reads x 1, y 1, z 0; taking the fields by position would give x 0 and z 1.
      EXPECT_EQ(r->vertices()[2], (Point3{1, 1, 0}));
      // Only id is left, since `geometry` and `closed` are not attributes.
      EXPECT_EQ(r->attributes()->num_columns(), 1);
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A missing column names it.
  const auto no_closed = batch({{"geometry", t->GetColumnByName("geometry")}}, 3);
  EXPECT_EQ(Polylines::from_nested(*no_closed).error().message(),
            "invalid geometry: `closed` has the wrong layout");

  // The name is accepted as an attribute and fails only when the table is written, where it would
  // collide with the flag column.
  const auto reserved = sample().with_column("closed", util::make_int64({1, 2, 3}));
  EXPECT_EQ(reserved->to_table().error().message(),
            "invalid geometry: attribute `closed` is reserved");
}

TEST(PolylineTables, ToPoints) {
  auto p = make({{{{0, 0, 0}, {1, 0, 0}}, 0, false}, {{{2, 0, 0}, {3, 0, 0}, {3, 1, 0}}, 0, true}}, 1);
  p = *p.with_column("name", util::make_utf8({"a"}));
  p.set_length_unit("m");
  const auto pts = p.to_points();
  ASSERT_TRUE(pts) << pts.error().message();
  // 2 + 3 vertices: the closed part does not get its first vertex a second time.
  EXPECT_EQ(pts->size(), 5u);
  EXPECT_EQ(pts->length_unit(), "m");
  const auto& a = *pts->attributes();
  // The attribute columns come first, followed by the feature index and the part index of each
  // point.
  ASSERT_EQ(a.num_columns(), 3);
  EXPECT_EQ(a.column(1)->ToString(), util::make_uint32({0, 0, 0, 0, 0})->ToString());
  EXPECT_EQ(a.column(2)->ToString(), util::make_uint32({0, 0, 1, 1, 1})->ToString());
  // The single attribute row is repeated for each vertex of its feature.
  EXPECT_EQ(a.column(0)->ToString(), util::make_utf8({"a", "a", "a", "a", "a"})->ToString());

  // `part` is one of the names that to_points adds itself, so an attribute of that name makes it
  // fail.
  EXPECT_EQ(p.with_column("part", util::make_int64({1}))->to_points().error().message(),
            "invalid geometry: attribute `part` is reserved");
}

TEST(PolylinePlan, SquaresAndHoles) {
  // Half the side of the unit square and centred in it: area 0.25, perimeter 2.
  const auto inner = std::vector<Point3>{{0.25, 0.25, 0}, {0.75, 0.25, 0}, {0.75, 0.75, 0}, {0.25, 0.75, 0}};
  struct Case {
    Polylines p;
    // One entry per feature, as with length.
    std::vector<double> area;
    std::vector<double> length;
    // Plan points with the feature expected to hold them, or nothing where none does.
    std::vector<std::pair<Point3, std::optional<std::size_t>>> located;
  };
  // As a ring of the same feature the inner square is a hole: 1 - 0.25 = 0.75 of area, but 4 + 2 =
  // 6 of length. As a feature of its own nothing is subtracted, and (0.5, 0.5), which lies in
  // both, goes to the lower index. The open square has no area and three sides. The upright
  // triangle has no plan area, yet its length is 3 + 5 + 4 = 12, measured in 3D.
  const Case cases[] = {
      {make({{square(0, 0, 1), 0, true}}, 1), {1}, {4}, {{{0.5, 0.5, 0}, 0}, {{2, 0.5, 0}, {}}}},
      {make({{square(0, 0, 1), 0, true}, {inner, 0, true}}, 1),
       {0.75},
       {6},
       {{{0.5, 0.5, 0}, {}}, {{0.1, 0.1, 0}, 0}}},
      {make({{square(0, 0, 1), 0, true}, {square(3, 0, 1), 0, true}}, 1),
       {2},
       {8},
       {{{0.5, 0.5, 0}, 0}, {{3.5, 0.5, 0}, 0}, {{2, 0.5, 0}, {}}}},
      {make({{square(0, 0, 1), 0, true}, {inner, 1, true}}, 2),
       {1, 0.25},
       {4, 2},
       {{{0.5, 0.5, 0}, 0}, {{0.1, 0.1, 0}, 0}}},
      {make({{square(0, 0, 1), 0, false}}, 1), {0}, {3}, {{{0.5, 0.5, 0}, {}}}},
      {make({{{{0, 0, 0}, {3, 0, 0}, {0, 0, 4}}, 0, true}}, 1), {0}, {12}, {}},
  };
  for (const auto& c : cases) {
    // Exact equality is fine here, because the areas and lengths are all representable as doubles.
    EXPECT_EQ(c.p.area(), c.area);
    EXPECT_EQ(c.p.length(), c.length);
    for (const auto& [pt, f] : c.located) EXPECT_EQ(c.p.locate(pt[0], pt[1]), f) << pt[0] << " " << pt[1];
  }
  // A hole counts whichever way round either ring runs.
  auto reversed = inner;
  std::reverse(reversed.begin(), reversed.end());
  // The hole is also listed before the ring around it, so neither order nor direction may matter.
  EXPECT_EQ(make({{reversed, 0, true}, {square(0, 0, 1), 0, true}}, 1).area(), (std::vector<double>{0.75}));
}

TEST(PolylinePlan, Distance) {
  const auto inner = std::vector<Point3>{{4, 4, 0}, {6, 4, 0}, {6, 6, 0}, {4, 6, 0}};
  const auto p = make({{square(0, 0, 10), 0, true},
                       {inner, 0, true},
                       {{{5, 5.5, 0}, {5, 4.5, 0}}, 0, false},  // open: never measured
                       {{{20, 0, 0}, {21, 0, 0}}, 1, false}},
                      2);
  // The open line runs through this very point and would give 0 if it counted. The nearest ring
  // edges are those of the hole, 1 away.
  EXPECT_EQ(p.distance(5, 5, std::nullopt, false), 1.0);
  EXPECT_EQ(p.distance(5, 5, std::nullopt, true), 1.0);  // in the hole: outside
  // Two units from both the outer edge x = 0 and the hole edge x = 4, and negative because the
  // point is inside the feature.
  EXPECT_EQ(p.distance(2, 5, std::nullopt, true), -2.0);
  EXPECT_EQ(p.distance(15, 5, std::size_t{0}, true), 5.0);
  // Feature 1 has only an open line, so there is no ring to measure to and no value comes back.
  EXPECT_FALSE(p.distance(15, 5, std::size_t{1}, false));
  EXPECT_FALSE(p.has_rings(std::size_t{1}));
  EXPECT_TRUE(p.has_rings(std::nullopt));
  // Part indices of the closed parts; the open part 2 is left out.
  EXPECT_EQ(p.rings(0), (std::vector<std::uint32_t>{0, 1}));
  // A NaN position still gives a value, infinity, so a caller must not take a present result for a
  // finite one.
  EXPECT_EQ(p.distance(std::nan(""), 5, std::nullopt, false), std::numeric_limits<double>::infinity());

  const auto unit = make({{square(0, 0, 1), 0, true}}, 1);
  EXPECT_EQ(unit.distance(0.5, 0.5, std::nullopt, false), 0.5);
  // The size equals the unsigned distance to the nearest side; only the sign tells inside from
  // outside.
  EXPECT_EQ(unit.distance(0.5, 0.5, std::nullopt, true), -0.5);
  EXPECT_EQ(unit.distance(2, 0.5, std::nullopt, true), 1.0);
  // A zero-length edge measures to its start.
  const std::vector<Point3> dup{{0, 0, 0}, {0, 0, 0}, {1, 0, 0}};
  // The first edge has length 0, and projecting onto it would divide zero by zero. The distance
  // from (0, -3) to the vertex at the origin is 3.
  EXPECT_EQ(ring_distance(dup, 0, -3), 3.0);
}

// Two triangles sharing a sloped edge split the square: every point of the
// square away from its outline lies in exactly one of them, also points
// rounded onto the shared edge, because the side is decided exactly.
TEST(PolylinePlan, SharedEdgeIsDecidedOnce) {
  const Point3 a{0.1, 0.7, 0}, b{0.9, 0.3, 0};
  // The shared edge runs from b back to a here and from a to b in the other triangle, so the
  // result must not depend on its direction.
  const std::vector<Point3> left{a, {0.1, 0.1, 0}, b};
  const std::vector<Point3> right{a, b, {0.9, 0.9, 0}};
  // The seed is fixed, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.05, 0.95);
  int near_line = 0;
  for (int i = 0; i < 20000; ++i) {
    const double t = u(rng);
    double x = a[0] + t * (b[0] - a[0]);
    double y = a[1] + t * (b[1] - a[1]);
    // Even steps keep the point as rounded. Odd ones move y by one ulp, up when i % 4 is 1 and
    // down when it is 3, so points fall on either side of the edge.
    if (i % 2) y = std::nextafter(y, i % 4 == 1 ? 1.0 : 0.0);
    if (x <= 0.1 || x >= 0.9) continue;
    const bool l = ring_holds(left, x, y);
    const bool r = ring_holds(right, x, y);
    // Fails both when the two triangles claim the point and when neither does.
    ASSERT_NE(l, r) << x << " " << y;
    // orient2d gives twice the area of the triangle a, b, point. The edge is about 0.9 long, so
    // the limit means a distance of roughly 1e-15.
    near_line += std::abs(orient2d(a.data(), b.data(), std::array<double, 2>{x, y}.data())) < 1e-15;
  }
  // Guards the test itself: more than half of the 20,000 tries must really be that close.
  EXPECT_GT(near_line, 10000);  // the points sit within rounding of the edge
}

// Whether one ring lies inside another when they touch: points of r on o
// are passed over, then midpoints of r's edges, then r's first vertex.
TEST(PolylinePlan, RingInsideOfTouchingRings) {
  using Ring = std::vector<Point3>;
  const Ring sq = square(0, 0, 10);
  // A U: the notch x in (4, 6), y in (4, 10) lies outside it.
  const Ring u{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {6, 10, 0}, {6, 4, 0}, {4, 4, 0}, {4, 10, 0}, {0, 10, 0}};
  struct Case {
    const char* name;
    Ring r, o;
    bool inside;
  };
  // For the triangle (0, 0), (10, 0), (5, 10) all vertices lie on the square, and so does the
  // midpoint (5, 0). The next midpoint, (7.5, 5), is inside and decides. In the notch of the U the
  // midpoint (5, 8) decides the other way. An empty ring on either side gives false.
  const Case cases[] = {
      {"first vertex on an edge, ring outside", {{10, 5, 0}, {12, 4, 0}, {12, 6, 0}}, sq, false},
      {"first vertex on an edge, ring inside", {{10, 5, 0}, {8, 6, 0}, {8, 4, 0}}, sq, true},
      {"first vertex at a vertex, ring outside", {{10, 10, 0}, {12, 10, 0}, {12, 12, 0}}, sq, false},
      {"first vertex at a vertex, ring inside", {{10, 10, 0}, {6, 8, 0}, {8, 6, 0}}, sq, true},
      {"first vertex at a vertex the crossing count holds", {{0, 0, 0}, {-2, 0, 0}, {-2, -2, 0}}, sq, false},
      {"vertices on the other ring, ring inside", {{0, 0, 0}, {10, 0, 0}, {5, 10, 0}}, sq, true},
      {"vertices on the other ring, ring outside", {{4, 8, 0}, {6, 8, 0}, {5, 4, 0}}, u, false},
      {"collinear overlapping edges, inside", {{0, 0, 0}, {5, 0, 0}, {5, 10, 0}, {0, 10, 0}}, sq, true},
      {"collinear overlapping edges, outside", {{4, 4, 0}, {6, 4, 0}, {6, 8, 0}, {4, 8, 0}}, u, false},
      {"no point on the other ring", {{2, 2, 0}, {3, 2, 0}, {3, 3, 0}}, sq, true},
      {"empty ring", {}, sq, false},
      {"empty other ring", {{2, 2, 0}, {3, 2, 0}, {3, 3, 0}}, {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ring_inside(c.r, c.o), c.inside) << c.name;
  // Every vertex and midpoint on the other ring: its first vertex decides,
  // as the crossing count gives: the lower left corner is held, the upper
  // right one not.
  EXPECT_TRUE(ring_inside(sq, sq));
  // The same square listed from its upper right corner, so the deciding first vertex changes and
  // the answer with it.
  EXPECT_FALSE(ring_inside(Ring{sq[2], sq[1], sq[0], sq[3]}, sq));
  // Long runs along the other ring, either way round and across its first
  // vertex.
  constexpr int kRun = 2000;
  // The rings share the run from 0 to 2000 on y = 0. One lies below it, the others reach up to 10
  // and 5.
  Ring below, along, half;
  // Counts down, so that this ring passes the shared run in the opposite direction to the other
  // two.
  for (int i = kRun; i >= 0; --i) below.push_back({static_cast<double>(i), 0, 0});
  below.insert(below.end(), {{0, -10, 0}, {kRun, -10, 0}});
  for (int i = 0; i <= kRun; ++i) along.push_back({static_cast<double>(i), 0, 0});
  half = along;
  along.insert(along.end(), {{kRun, 10, 0}, {0, 10, 0}});
  half.insert(half.end(), {{kRun, 5, 0}, {0, 5, 0}});
  EXPECT_FALSE(ring_inside(below, along));
  EXPECT_FALSE(ring_inside(along, below));
  // The upper corners (2000, 5) and (0, 5) lie on the sides of the taller ring. The midpoint of
  // the top edge, (1000, 5), is the first point off it.
  EXPECT_TRUE(ring_inside(half, along));  // every vertex on it: a midpoint decides
  EXPECT_FALSE(ring_inside(along, half));
  // Away from the other ring the first vertex decides alone, as it always
  // did (the crossing arithmetic differs from ring_holds only within
  // rounding of an edge).
  std::mt19937_64 rng(11);
  // Reaches 5 beyond the U on each side, so the triangles start inside it, outside it and in the
  // notch.
  std::uniform_real_distribution<double> u01(-5.0, 15.0);
  for (int i = 0; i < 1000; ++i) {
    const Ring tri{{u01(rng), u01(rng), 0}, {u01(rng), u01(rng), 0}, {u01(rng), u01(rng), 0}};
    // Only the first vertex is given to ring_holds, as random vertices practically never fall on
    // the U.
    EXPECT_EQ(ring_inside(tri, u), ring_holds(u, tri[0][0], tri[0][1]));
  }
}

// Rings of a convex octagon's vertices lie wholly on it, with edges along
// its edges in general directions: the exact midpoint of such an edge lies
// on the octagon, the rounded one mostly beside it.
TEST(PolylinePlan, RingInsideDecidesExactly) {
  using Ring = std::vector<Point3>;
  Ring octagon;
  // Eight vertices at 45 degree steps, counter-clockwise. The 10 degree turn keeps the edges off
  // the axes, and the large centre coordinates leave steps of about 2e-9 in y, so computed
  // midpoints are rounded noticeably.
  for (int k = 0; k < 8; ++k) {
    const double t = (45.0 * k + 10.0) * std::numbers::pi / 180.0;
    octagon.push_back({500000.0 + 100.0 * std::cos(t), 9.1e6 + 100.0 * std::sin(t), 0});
  }
  for (int start = 0; start < 4; ++start) {
    // Vertices 0 and 1 are neighbours, so the edge between them lies on the octagon and its
    // midpoint must be passed over. The other three edges are chords whose midpoints lie inside.
    // The start value rotates which edge is met first.
    const int order[4] = {0, 1, 3, 5};
    Ring hole;
    for (int i = 0; i < 4; ++i) hole.push_back(octagon[order[(start + i) % 4]]);
    EXPECT_TRUE(ring_inside(hole, octagon)) << start;
    // The octagon has vertices the hole leaves out, such as number 2, and these lie outside the
    // hole.
    EXPECT_FALSE(ring_inside(octagon, hole)) << start;
    // The same ring in the other direction must give the same answer.
    const Ring reversed(hole.rbegin(), hole.rend());
    EXPECT_TRUE(ring_inside(reversed, octagon)) << start;
  }
  // A hole whose first vertex lies a few ulp inside an edge of the octagon.
  for (int i = 1; i < 200; ++i) {
    const double t = i / 200.0;
    // The edge from 100 to 145 degrees, on the upper left. The octagon runs counter-clockwise, so
    // its inside is where orient2d is positive, and below this edge.
    const Point3& a = octagon[2];
    const Point3& b = octagon[3];
    // Starts at the rounded point on the edge and then lowers y one ulp at a time until the exact
    // test puts it strictly inside. Without the loop the point could lie on or beyond the edge.
    Point3 p{a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), 0};
    while (orient2d(a.data(), b.data(), p.data()) <= 0.0) p[1] = std::nextafter(p[1], 0.0);
    // The other two vertices lie within 10 of the centre, so the first vertex is the only one near
    // the outline.
    const Ring hole{p, {500000.0, 9.1e6 - 10.0, 0}, {500010.0, 9.1e6, 0}};
    EXPECT_TRUE(ring_inside(hole, octagon)) << i;
    EXPECT_FALSE(ring_inside(octagon, hole)) << i;
  }
}

// Signed areas summed relative to the first vertex, and scaled where the
// differences or their products leave the range of doubles.
TEST(PolylinePlan, RingSignedArea) {
  using Ring = std::vector<Point3>;
  const Ring ccw = square(0, 0, 2);
  // Counter-clockwise rings are positive and clockwise ones negative; the size is the same.
  EXPECT_EQ(ring_signed_area(ccw), 4.0);
  EXPECT_EQ(ring_signed_area(Ring(ccw.rbegin(), ccw.rend())), -4.0);
  // Fewer than three vertices enclose nothing and give 0, not an error.
  EXPECT_EQ(ring_signed_area(Ring{{1, 1, 0}, {2, 2, 0}}), 0.0);
  EXPECT_EQ(ring_signed_area(Ring{}), 0.0);
  // A millimetre square at a UTM northing: raw products of 1e13 keep no
  // digit of its 1e-6 m2.
  const Ring mm = square(500000.125, 9.1e6, 0.001);
  // The expected value uses the stored coordinates, because 0.001 added to 9.1e6 is rounded and
  // the sides are not exactly a millimetre.
  EXPECT_DOUBLE_EQ(ring_signed_area(mm), (mm[1][0] - mm[0][0]) * (mm[2][1] - mm[1][1]));
  struct Case {
    double scale;
    double area;  // of the unit square times scale
  };
  // The true area is the square of the scale. 1e200 and 2^1020 overflow to infinity, 1e-200 would
  // underflow to 0 and is listed with the smallest positive double, and 1e-160 gives a subnormal
  // with few digits.
  const Case cases[] = {{1e200, std::numeric_limits<double>::infinity()},
                        {1e150, 1e300},
                        {0x1p1020, std::numeric_limits<double>::infinity()},
                        {1e-200, 0x1p-1074},
                        {1e-160, 1e-320},
                        {1e-100, 1e-200}};
  for (const Case& c : cases) {
    // Places the square at the origin, with its far corner on it, and away from it. Even 2^1020
    // stays finite, as 5 * 2^1020 is below 2^1024.
    for (double origin : {0.0, -c.scale, 4.0 * c.scale}) {
      const Ring r = {{origin, origin, 0}, {origin + c.scale, origin, 0},
                      {origin + c.scale, origin + c.scale, 0}, {origin, origin + c.scale, 0}};
      const double a = ring_signed_area(r);
      // The sign must survive where the size does not, since it tells the direction of the ring; a
      // result of 0 would lose it.
      EXPECT_GT(a, 0.0) << c.scale << " " << origin;
      EXPECT_LT(ring_signed_area(Ring(r.rbegin(), r.rend())), 0.0) << c.scale << " " << origin;
      // The size is compared only where a double still holds enough digits. For the two scales
      // whose area is below 1e-300 the sign checks above are all that applies.
      if (std::isinf(c.area)) {
        EXPECT_TRUE(std::isinf(a)) << c.scale;
      } else if (c.area > 1e-300) {
        EXPECT_NEAR(a / c.area, 1.0, 1e-9) << c.scale << " " << origin;
      }
    }
  }
  // Coordinates near the largest doubles, of either sign: differences
  // overflow, the sign does not.
  constexpr double big = std::numeric_limits<double>::max();
  // Its width, big - (-big), is already infinite as a plain difference, and infinities in the sum
  // could cancel to NaN. The result must be infinity with the sign of the direction.
  const Ring wide{{-big, -big, 0}, {big, -big, 0}, {0, big, 0}};
  EXPECT_EQ(ring_signed_area(wide), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ring_signed_area(Ring(wide.rbegin(), wide.rend())), -std::numeric_limits<double>::infinity());
  // A thin ring: metres wide along x, 1e-300 along y.
  const Ring thin{{0, 0, 0}, {4, 0, 0}, {4, 1e-300, 0}, {0, 1e-300, 0}};
  // The area is 4 * 1e-300. The ratio is tested because an absolute tolerance would accept 0 as
  // well.
  EXPECT_NEAR(ring_signed_area(thin) / 4e-300, 1.0, 1e-12);
  const std::vector<std::array<double, 2>> plane{{0, 0}, {3, 0}, {0, 2}};
  // The same function takes points with two coordinates: 3 * 2 / 2 = 3.
  EXPECT_EQ(ring_signed_area(plane), 3.0);
}

}  // namespace
}  // namespace gralven::core
