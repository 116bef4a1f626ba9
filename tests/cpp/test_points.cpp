/*
 * Exercises the point set from construction through table conversion, bounds, units and coordinate
 * systems. Small Arrow batches go in through from_table, and the resulting coordinates, remaining
 * attributes or exact error message are compared with literals. Attribute rows must match the
 * number of points, and coordinate columns leave the attributes on reading and come back in front
 * on writing. Conversions return a new value or an error, so results are tested before they are
 * read.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>

#include "gralven/core/points.h"
#include "gralven/util/arrow.h"

namespace gralven::core {
namespace {

// Keeps the columns in the order given and allows duplicate names, which a map would not.
// RecordBatch::Make does not compare rows with the array lengths, so the caller must pass the
// matching count. Fields built this way are nullable, whatever the array holds.
std::shared_ptr<arrow::RecordBatch> batch(std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cols,
                                          std::int64_t rows) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  for (auto& [name, a] : cols) {
    fields.push_back(arrow::field(name, a->type()));
    arrays.push_back(a);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

TEST(PointSet, CreateChecksRows) {
  EXPECT_TRUE(PointSet::create({{0, 0, 0}, {1, 1, 1}}, util::empty(2)));
  // One point with two attribute rows: the message takes the point count as expected and the
  // attribute rows as found.
  const auto p = PointSet::create({{0, 0, 0}}, util::empty(2));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "expected 1 rows, found 2");
  const auto ok = PointSet::create(std::vector<Point3>(5), util::empty(5));
  // Replacing the attributes is held to the same rule as creation: five points, four rows.
  const auto bad = ok->with_attributes(util::empty(4));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expected 5 rows, found 4");
}

TEST(PointSet, FromTable) {
  // Two columns share the name X. The first supplies the coordinates, 1 and 2 rather than 9 and 9,
  // and Y shows that numeric text is parsed.
  const auto t = batch({{"X", util::make_int64({1, 2})},
                        {"grade", util::make_float64({0.5, 0.7}, false)},
                        {"Y", util::make_utf8({"12.5", "3"})},
                        {"X", util::make_float64({9, 9}, false)}},
                       2);
  // Without a z column each point gets z = 0.
  const auto p = PointSet::from_table(*t, "X", "Y", std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->coords(), (std::vector<Point3>{{1, 12.5, 0}, {2, 3, 0}}));
  // Every column named like a coordinate leaves the attributes.
  ASSERT_EQ(p->attributes()->num_columns(), 1);
  EXPECT_EQ(p->attributes()->schema()->field(0)->name(), "grade");
  EXPECT_FALSE(p->crs());

  // The same column may feed two coordinates; only coordinates left gives
  // no attribute columns but keeps the rows.
  const auto same = PointSet::from_table(*t, "X", "X", "X");
  ASSERT_TRUE(same);
  // Row 1 of the first X column holds 2, which fills all three coordinates.
  EXPECT_EQ(same->coords()[1], (Point3{2, 2, 2}));

  struct Case {
    std::shared_ptr<arrow::RecordBatch> t;
    const char* x;
    const char* message;
  };
  // The lookup is case sensitive, so `x` does not match `X`. Text that does not parse and a null
  // give the same message, so callers cannot tell them apart by it.
  const Case cases[] = {
      {t, "x", "column `x` not found"},
      {batch({{"x", util::make_utf8({"1", "one"})}, {"Y", util::make_int64({1, 2})}}, 2), "x",
       "coordinate column `x` must be numeric without nulls"},
      {batch({{"x", util::make_float64({1, std::nan("")}, true)}, {"Y", util::make_int64({1, 2})}}, 2), "x",
       "coordinate column `x` must be numeric without nulls"},
  };
  for (const auto& c : cases) {
    const auto r = PointSet::from_table(*c.t, c.x, "Y", std::nullopt);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Rows past the first piece the conversion reads at a time (65,536).
TEST(PointSet, FromTableAcrossPiecesFailsAsAxisByAxis) {
  // Large enough to leave 4,464 rows (70,000 - 65,536) for a second piece, so state carried
  // between pieces is tested too.
  constexpr std::int64_t n = 70'000;
  std::vector<double> x(n), y(n), z(n);
  for (std::int64_t i = 0; i < n; ++i) {
    x[i] = static_cast<double>(i);
    y[i] = -static_cast<double>(i);
    z[i] = 0.5 * static_cast<double>(i);
  }
  // Takes the vector by value, so x, y and z stay intact for the cases further down.
  const auto good = [](std::vector<double> v) { return util::make_float64(std::move(v), false); };
  // NaN becomes a null, which no coordinate column may hold.
  const auto bad_at = [](std::vector<double> v, std::int64_t row) {
    v[row] = std::nan("");
    return util::make_float64(std::move(v), true);
  };
  const auto p = PointSet::from_table(*batch({{"x", good(x)}, {"y", good(y)}, {"z", good(z)}}, n),
                                      "x", "y", "z");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->coords()[0], (Point3{0, 0, 0}));
  // The last row lies in the second piece. The values are exact in a double, so plain equality
  // works.
  EXPECT_EQ(p->coords()[n - 1], (Point3{n - 1.0, 1.0 - n, 0.5 * (n - 1)}));
  // Row 65,536 is the first of the second piece, where an index that is off by one would show. Its
  // z is 0.5 * 65,536 = 32,768.
  EXPECT_EQ(p->coords()[65'536], (Point3{65'536, -65'536, 32'768}));

  struct Case {
    std::shared_ptr<arrow::RecordBatch> t;
    const char* message;
  };
  // The reported error must follow the order x, y, z and not the row order. With x bad in row
  // 69,999 and y bad in row 3, x is still named. A missing x is likewise reported before the null
  // in row 0 of y.
  const Case cases[] = {
      // x fails only in its second piece, y in the first: x, read first, fails first.
      {batch({{"x", bad_at(x, n - 1)}, {"y", bad_at(y, 3)}, {"z", good(z)}}, n),
       "coordinate column `x` must be numeric without nulls"},
      {batch({{"x", good(x)}, {"y", bad_at(y, n - 1)}, {"z", bad_at(z, 0)}}, n),
       "coordinate column `y` must be numeric without nulls"},
      {batch({{"x", bad_at(x, n - 1)}, {"y", good(y)}}, n),
       "coordinate column `x` must be numeric without nulls"},
      {batch({{"x", good(x)}, {"y", bad_at(y, n - 1)}}, n),
       "coordinate column `y` must be numeric without nulls"},
      {batch({{"x", good(x)}, {"y", good(y)}}, n), "column `z` not found"},
      {batch({{"y", bad_at(y, 0)}, {"z", good(z)}}, n), "column `x` not found"},
  };
  for (const auto& c : cases) {
    const auto r = PointSet::from_table(*c.t, "x", "y", "z");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PointSet, Bounds) {
  const double nan = std::nan("");
  // No points means no box, which is an empty optional rather than a box of zeros.
  EXPECT_FALSE(PointSet::create({}, util::empty(0))->bounds());
  const auto one = PointSet::create({{1, 2, 3}}, util::empty(1))->bounds();
  EXPECT_EQ(one->first, (Point3{1, 2, 3}));
  EXPECT_EQ(one->second, (Point3{1, 2, 3}));
  // A NaN is skipped for its own axis only, and the point still counts on the others. Here y
  // ranges over 2 and 5, z over 7 and 9, while x uses all three points.
  const auto b = PointSet::create({{1, 2, nan}, {-1, 5, 7}, {0, nan, 9}}, util::empty(3))->bounds();
  EXPECT_EQ(b->first, (Point3{-1, 2, 7}));
  EXPECT_EQ(b->second, (Point3{1, 5, 9}));
  // An axis with nothing but NaN still yields a box, with NaN in both corners. The test needs
  // isnan because NaN never compares equal to itself.
  const auto all_nan = PointSet::create({{0, 0, nan}, {1, 1, nan}}, util::empty(2))->bounds();
  EXPECT_TRUE(std::isnan(all_nan->first[2]) && std::isnan(all_nan->second[2]));
}

TEST(PointSet, TableRoundTrip) {
  auto p = PointSet::create({{1, 2, 3}, {4, 5, 6}}, util::empty(2));
  ASSERT_TRUE(p);
  auto q = p->with_column("grade", util::make_float64({0.1, 0.2}, false));
  ASSERT_TRUE(q);
  q = q->with_column("domain", util::make_utf8({"a", "b"}));
  ASSERT_TRUE(q);
  // The unit travels with the field, so the batch is rebuilt with a new schema around the same
  // columns.
  auto field = util::with_unit(q->attributes()->schema()->field(0), "g/t");
  auto attrs = arrow::RecordBatch::Make(
      arrow::schema({field, q->attributes()->schema()->field(1)}), 2,
      {q->attributes()->column(0), q->attributes()->column(1)});
  q = q->with_attributes(attrs);
  ASSERT_TRUE(q);
  const auto t = q->to_table();
  ASSERT_TRUE(t) << t.error().message();
  const auto& schema = *(*t)->schema();
  ASSERT_EQ(schema.num_fields(), 5);
  const char* names[] = {"x", "y", "z", "grade", "domain"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(schema.field(i)->name(), names[i]);
  // The coordinate fields are written as non-nullable, in line with the rule that reading rejects
  // nulls in them.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(schema.field(i)->nullable());
  EXPECT_EQ(util::field_unit(*schema.field(3)), "g/t");
  // Attribute columns are shared, not copied.
  EXPECT_EQ((*t)->column(3), q->attributes()->column(0));

  // Naming x, y and z takes them out of the attributes again, so only grade and domain are left to
  // compare. Equals ignores metadata by default, so the unit is not part of that comparison.
  const auto back = PointSet::from_table(**t, "x", "y", "z");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->coords(), q->coords());
  EXPECT_TRUE(back->attributes()->Equals(*q->attributes()));
}

TEST(PointSet, UnitsAndCrs) {
  auto p = PointSet::create({{1, 2, 3}}, util::empty(1));
  ASSERT_TRUE(p);
  // Without a declared source unit there is no factor to apply, so the conversion fails instead of
  // assuming one.
  const auto none = p->to_length_unit("ft", std::nullopt);
  ASSERT_FALSE(none);
  p->set_length_unit("m");
  const auto ft = p->to_length_unit("ft", std::nullopt);
  ASSERT_TRUE(ft);
  // Feet per metre. The comparison below is exact, so the converted coordinates must equal these
  // products to the last bit.
  const double k = 3.28083989501312;
  EXPECT_EQ(ft->coords()[0], (Point3{1 * k, 2 * k, 3 * k}));
  EXPECT_EQ(ft->length_unit(), "ft");

  // Easting 500,000 is the false easting on the central meridian and northing 0 is the equator, so
  // the expected position is longitude 3, latitude 0.
  auto utm = PointSet::create({{500000, 0, 10}}, util::empty(1));
  utm->set_crs("EPSG:32631");  // zone 31 north: central meridian 3° E
  const auto geo = utm->to_crs("EPSG:4326");
  ASSERT_TRUE(geo) << geo.error().message();
  EXPECT_EQ(geo->crs(), "EPSG:4326");
  // Longitude comes first, although EPSG:4326 itself defines latitude as the first axis.
  EXPECT_NEAR(geo->coords()[0][0], 3.0, 1e-9);
  EXPECT_NEAR(geo->coords()[0][1], 0.0, 1e-9);
  // The height passes through unchanged, and the source set keeps its own coordinates.
  EXPECT_EQ(geo->coords()[0][2], 10.0);
  EXPECT_EQ(utm->coords()[0][0], 500000.0);
  // p has a length unit but no coordinate system, so there is nothing to convert from.
  EXPECT_FALSE(p->to_crs("EPSG:4326"));
}

}  // namespace
}  // namespace gralven::core
