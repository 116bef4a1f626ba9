/*
 * Exercises block models on grids small enough to work out by hand, comparing rows, cell numbers,
 * extents and coordinates with literal values. Most tests build a Geometry with grid, pair it with
 * a batch from rows and pass both to a BlockModel factory, which returns a Result. That Result has
 * to be checked before it is dereferenced, hence the ASSERT_TRUE after a successful construction.
 * Failures are compared by their full message, so rewording an error in the library breaks these
 * tests. Cells are numbered with x running fastest, then y, then z, and the expected indices
 * depend on that order.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gralven/core/block_model.h"
#include "gralven/util/arrow.h"

namespace gralven::core {
namespace {

Geometry grid(Point3 origin, Point3 size, Ijk count, Rotation r = {}) {
  Geometry g;
  g.origin = origin;
  g.size = size;
  g.count = count;
  g.rotation = r;
  return g;
}

// The batch carries a row count but no columns, which is enough for the factories' length checks.
// The Columns test relies on this when it counts exactly two columns after adding a and b.
std::shared_ptr<arrow::RecordBatch> rows(std::int64_t n) { return util::empty(n); }

// Folds success and failure into one string, so that a single table can hold both accepted and
// rejected inputs.
std::string message(const Result<BlockModel>& r) { return r ? "ok" : r.error().message(); }

TEST(BlockModel, Constructors) {
  const Geometry g4 = grid({0, 0, 0}, {1, 1, 1}, {2, 2, 1});
  struct Case {
    Result<BlockModel> got;
    std::string expect;
  };
  // Some rows fix the order or the edge of a check. The grid with a zero count also has the wrong
  // number of rows, yet the geometry error must win. Two halves that meet at x = 0.5 share a face
  // and do not overlap, while two whole cells under parent 0 do. With four cells the valid indices
  // are 0 to 3, so 4 is outside. On a sub-grid of 4 a corner at 0.3 falls at 1.2 steps and is
  // refused, while 0.25 falls at exactly 1. The NaN case needs a range check that fails when a
  // comparison is false.
  const Case cases[] = {
      {BlockModel::regular(g4, rows(4)), "ok"},
      {BlockModel::regular(g4, rows(3)), "expected 4 rows, found 3"},
      {BlockModel::regular(grid({0, 0, 0}, {1, 1, 1}, {2, 0, 1}), rows(3)),
       "invalid geometry: cell counts must be positive"},
      {BlockModel::masked(g4, {3, 3}, rows(2)), "invalid geometry: mask index must be strictly increasing"},
      {BlockModel::masked(g4, {1, 4}, rows(2)), "invalid geometry: mask index outside the grid"},
      {BlockModel::masked(g4, {1, 3}, rows(3)), "expected 2 rows, found 3"},
      {BlockModel::masked(g4, {}, rows(0)), "ok"},
      {BlockModel::subblocked(g4, {0, 0, 1}, {{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 1, 1, 1}, kWholeCell},
                              std::nullopt, rows(3)),
       "ok"},
      {BlockModel::subblocked(g4, {0, 0, 1}, {kWholeCell, kWholeCell, kWholeCell}, std::nullopt, rows(3)),
       "invalid geometry: sub-blocks 0 and 1 overlap in parent cell 0"},
      {BlockModel::subblocked(g4, {0, 0}, {kWholeCell}, std::nullopt, rows(2)),
       "invalid geometry: one extent per sub-block"},
      {BlockModel::subblocked(g4, {1, 0}, {kWholeCell, kWholeCell}, std::nullopt, rows(2)),
       "invalid geometry: parent indices must be sorted"},
      {BlockModel::subblocked(g4, {4}, {kWholeCell}, std::nullopt, rows(1)),
       "invalid geometry: parent index outside the grid"},
      {BlockModel::subblocked(g4, {0}, {{0, 0, 0.5, 1, 1, 0.5}}, std::nullopt, rows(1)),
       "invalid geometry: extents must satisfy 0 <= min < max <= 1"},
      {BlockModel::subblocked(g4, {0}, {{0, std::nan(""), 0, 1, 1, 1}}, std::nullopt, rows(1)),
       "invalid geometry: extents must satisfy 0 <= min < max <= 1"},
      {BlockModel::subblocked(g4, {0}, {{0, 0, 0, 1, 1.5, 1}}, std::nullopt, rows(1)),
       "invalid geometry: extents must satisfy 0 <= min < max <= 1"},
      {BlockModel::subblocked(g4, {0}, {{0, 0, 0, 0.3, 1, 1}}, Subgrid{4, 4, 4}, rows(1)),
       "invalid geometry: corners must lie on the sub-grid"},
      {BlockModel::subblocked(g4, {0}, {{0, 0, 0, 0.25, 1, 1}}, Subgrid{4, 4, 4}, rows(1)), "ok"},
      {BlockModel::subblocked(g4, {0}, {{0, 0, 0, 0.25, 1, 1}}, Subgrid{0, 4, 4}, rows(1)),
       "invalid geometry: sub-grid counts must be positive"},
      {BlockModel::subblocked(g4, {0}, {kWholeCell}, std::nullopt, rows(2)), "expected 1 rows, found 2"},
      // Cell numbers past 64 bits cannot exist.
      {BlockModel::masked(grid({0, 0, 0}, {1, 1, 1}, {1ull << 32, 1ull << 32, 2}), {}, rows(0)),
       "invalid geometry: too many cells"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.got), c.expect);
}

TEST(BlockModel, TwoDimensionalModelHasOneLayer) {
  const auto m = BlockModel::regular(grid({0, 0, 0}, {10, 10, 1}, {5, 4, 1}), rows(20));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rows(), 20u);
  EXPECT_EQ(m->geometry().count[2], 1u);
  // Row 19 of a 5 × 4 layer is i = 4, j = 3, so the centre is at 4.5 · 10 = 45 and 3.5 · 10 = 35,
  // with half the single layer's height of 1 in z.
  EXPECT_EQ(m->centroids()[19], (Point3{45, 35, 0.5}));
}

TEST(BlockModel, RotatedCentroidsAndCorners) {
  const Rotation r{40, 15, -25};
  const Geometry g = grid({500, 600, 70}, {4, 6, 2}, {3, 4, 5}, r);
  const auto m = BlockModel::regular(g, rows(60));
  ASSERT_TRUE(m);
  const Eigen::Matrix3d f = block_frame(r);
  const auto centroids = m->centroids();
  const auto corners = m->corners();
  for (std::uint64_t n = 0; n < 60; ++n) {
    const Ijk c = g.ijk(n);
    // Worked out apart from centroids(): the offset is scaled in the block's own axes, turned by
    // the frame, and only then moved to the origin. Turning after adding the origin would swing
    // the whole grid around the world's zero point.
    const Eigen::Vector3d expect =
        Eigen::Vector3d(500, 600, 70) + f * Eigen::Vector3d((c[0] + 0.5) * 4, (c[1] + 0.5) * 6, (c[2] + 0.5) * 2);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(centroids[n][a], expect[a], 1e-9);
    // Corner 7 is the far corner: x, y and z at their maximum.
    const Eigen::Vector3d far =
        Eigen::Vector3d(500, 600, 70) + f * Eigen::Vector3d((c[0] + 1) * 4.0, (c[1] + 1) * 6.0, (c[2] + 1) * 2.0);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(corners[n][7][a], far[a], 1e-9);
    // The round trip: row_at has to undo the rotation to find the cell. In a regular model the row
    // is the cell number itself, so n serves as both.
    EXPECT_EQ(m->row_at(centroids[n]), n);
  }
  EXPECT_EQ(corners[0], corners_of(g, 0, kWholeCell));
}

TEST(BlockModel, RowAtByLayout) {
  const Geometry g = grid({0, 0, 0}, {10, 10, 10}, {2, 2, 1});
  const auto regular = BlockModel::regular(g, rows(4));
  const auto masked = BlockModel::masked(g, {1, 3}, rows(2));
  const auto sub = BlockModel::subblocked(g, {0, 0, 3}, {{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 0.5, 1}},
                                          std::nullopt, rows(3));
  ASSERT_TRUE(regular && masked && sub);
  struct Case {
    // A reference, not a copy, because the selection of points further down recognises the
    // sub-blocked cases by the address of their model.
    const BlockModel& m;
    Point3 p;
    // Signed, so that -1 can stand for a point that lies in no row.
    std::int64_t row;
  };
  // Blocks are closed at their minimum and open at their maximum, so a point on a shared face has
  // one owner and the grid's far faces belong to nobody. The point (15, 15, 5) is cell 1 + 1 · 2 =
  // 3, which is row 3 in the regular model but row 1 in the masked one, whose rows follow its
  // index {1, 3}. In the sub-blocked model the same point has y fraction 0.5, the open end of the
  // block there, so it misses, while y = 12 gives 0.2 and hits row 2.
  const Case cases[] = {
      {*regular, {15, 15, 5}, 3},
      {*regular, {20, 5, 5}, -1},  // far face
      {*regular, {5, 5, 10}, -1},
      {*regular, {0, 0, 0}, 0},
      {*masked, {15, 5, 5}, 0},
      {*masked, {5, 5, 5}, -1},  // absent cell
      {*masked, {15, 15, 5}, 1},
      {*sub, {5, 5, 5}, 1},    // fraction x = 0.5 belongs to the second
      {*sub, {2.5, 5, 5}, 0},  // x = 0.25
      {*sub, {15, 15, 5}, -1}, // part of cell 3 no sub-block covers
      {*sub, {15, 12, 5}, 2},
      {*sub, {15, 5, 5}, -1},  // cell 1 has no sub-blocks
  };
  std::vector<Point3> points;
  for (const auto& c : cases) {
    const auto r = c.m.row_at(c.p);
    EXPECT_EQ(r ? static_cast<std::int64_t>(*r) : -1, c.row) << c.p[0] << " " << c.p[1] << " " << c.p[2];
  }
  // The parallel form agrees with the single lookups.
  for (const auto& c : cases)
    if (&c.m == &*sub) points.push_back(c.p);
  // Results keep the order of the points, with -1 for a miss where the single lookup returns an
  // empty value.
  EXPECT_EQ(sub->rows_at(points), (std::vector<std::int64_t>{1, 0, -1, 2, -1}));
}

TEST(BlockModel, VolumesBoxesBounds) {
  const Geometry g = grid({100, 200, 0}, {10, 10, 5}, {2, 1, 1});
  const auto sub = BlockModel::subblocked(g, {1}, {{0, 0, 0, 0.5, 0.5, 1}}, std::nullopt, rows(1));
  ASSERT_TRUE(sub);
  // The block takes half of 10, half of 10 and all of 5, so its volume is 5 · 5 · 5 = 125.
  EXPECT_EQ(sub->volumes(), std::vector<double>{125.0});
  EXPECT_EQ(sub->centroids()[0], g.point(1, {0.25, 0.25, 0.5}));
  // Boxes are measured from the grid's origin, so cell 1 starts at x = 10 here, whereas the bounds
  // below include the origin and start at 110.
  EXPECT_EQ(sub->boxes()[0], (Box{10, 0, 0, 15, 5, 5}));
  const auto b = sub->bounds();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, (Point3{110, 200, 0}));
  EXPECT_EQ(b->second, (Point3{115, 205, 5}));
  const auto empty = BlockModel::masked(g, {}, rows(0));
  ASSERT_TRUE(empty);
  // With no blocks there is nothing to enclose, so the bounds are absent rather than a zero-sized
  // box.
  EXPECT_FALSE(empty->bounds());
  // A rotated model's bounds hold every rotated corner.
  const auto turned = BlockModel::regular(grid({0, 0, 0}, {10, 10, 10}, {1, 1, 1}, {45, 0, 0}), rows(1));
  ASSERT_TRUE(turned);
  const auto tb = turned->bounds();
  // A square of side 10 turned by 45° spans its diagonal, 10 · √2 ≈ 14.14, along x.
  EXPECT_NEAR(tb->second[0] - tb->first[0], 10 * std::sqrt(2.0), 1e-9);
}

TEST(BlockModel, Mask) {
  const Geometry g = grid({0, 0, 0}, {1, 1, 1}, {2, 2, 1});
  auto base = BlockModel::regular(g, rows(4));
  ASSERT_TRUE(base);
  auto m = base->with_column("v", util::make_float64({0, 1, 2, 3}, false));
  ASSERT_TRUE(m);
  // Set before masking so that the check on the result shows that the CRS is carried over.
  m->set_crs("EPSG:32633");

  // Keeping every row still yields a masked layout, not a regular one, so callers can rely on the
  // layout type whatever the mask holds.
  const auto all = m->mask(*util::make_bool({true, true, true, true}));
  ASSERT_TRUE(all);
  ASSERT_TRUE(std::holds_alternative<Masked>(all->layout()));
  EXPECT_EQ(std::get<Masked>(all->layout()).index, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(all->crs(), "EPSG:32633");

  // A null in the mask counts as false: row 1 is dropped along with row 2.
  const auto some = m->mask(*util::make_bool_nullable({true, std::nullopt, false, true}));
  ASSERT_TRUE(some);
  EXPECT_EQ(std::get<Masked>(some->layout()).index, (std::vector<std::uint64_t>{0, 3}));
  const auto& v = static_cast<const arrow::DoubleArray&>(*some->attributes()->column(0));
  // Attributes are filtered together with the index, so the second remaining row holds the value
  // of old row 3.
  EXPECT_EQ(v.Value(1), 3.0);
  // Masking a masked model maps rows back to cells.
  const auto again = some->mask(*util::make_bool({false, true}));
  ASSERT_TRUE(again);
  // Row 1 of the earlier result is cell 3. Storing the row number instead of the cell would give 1
  // here.
  EXPECT_EQ(std::get<Masked>(again->layout()).index, (std::vector<std::uint64_t>{3}));

  const auto sub = BlockModel::subblocked(g, {0, 2}, {{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 1, 1, 1}}, Subgrid{2, 1, 1}, rows(2));
  ASSERT_TRUE(sub);
  // Parents and extents must be filtered in step, since a row is described by both. The sub-grid
  // describes the whole model and stays as it was.
  const auto sub_kept = sub->mask(*util::make_bool({false, true}));
  ASSERT_TRUE(sub_kept);
  const auto& s = std::get<Subblocked>(sub_kept->layout());
  EXPECT_EQ(s.parent, std::vector<std::uint64_t>{2});
  EXPECT_EQ(s.extents[0], (Extent{0.5, 0, 0, 1, 1, 1}));
  EXPECT_EQ(s.subgrid, (Subgrid{2, 1, 1}));

  const auto wrong = m->mask(*util::make_bool({true, false}));
  ASSERT_FALSE(wrong);
  // The expected number is the mask's length and the found number is the model's row count.
  EXPECT_EQ(wrong.error().message(), "expected 2 rows, found 4");
}

TEST(BlockModel, Columns) {
  const auto m = BlockModel::regular(grid({0, 0, 0}, {1, 1, 1}, {3, 1, 1}), rows(3));
  ASSERT_TRUE(m);
  // A repeated name replaces the earlier column in place: the second a keeps position 0 and its
  // values win, leaving two columns.
  const auto two = m->with_columns({{"a", util::make_int64({1, 2, 3})},
                                    {"b", util::make_int64({4, 5, 6})},
                                    {"a", util::make_int64({7, 8, 9})}});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->attributes()->num_columns(), 2);
  EXPECT_EQ(two->attributes()->schema()->field(0)->name(), "a");
  EXPECT_EQ(static_cast<const arrow::Int64Array&>(*two->attributes()->column(0)).Value(0), 7);
  const auto bad = m->with_column("c", util::make_int64({1}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expected 1 rows, found 3");
  const auto attrs = m->with_attributes(rows(2));
  ASSERT_FALSE(attrs);
  EXPECT_EQ(attrs.error().message(), "expected 3 rows, found 2");
}

TEST(BlockModel, ToLengthUnit) {
  auto m = BlockModel::regular(grid({10, 20, 30}, {1, 2, 3}, {1, 1, 1}, {10, 0, 0}), rows(1));
  ASSERT_TRUE(m);
  // Called before any unit is declared, since the conversion must refuse to assume one.
  const auto none = m->to_length_unit("ft", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "declare the length unit of the coordinates before converting them");
  m->set_length_unit("m");
  const auto ft = m->to_length_unit("ft", std::nullopt);
  ASSERT_TRUE(ft) << ft.error().message();
  // Feet in a metre. EXPECT_DOUBLE_EQ tolerates only four units in the last place, so the
  // library's factor has to agree with this constant almost to the last digit.
  const double k = 3.28083989501312;
  EXPECT_DOUBLE_EQ(ft->geometry().origin[0], 10 * k);
  EXPECT_DOUBLE_EQ(ft->geometry().size[2], 3 * k);
  // Only lengths scale; counts and angles have no length unit.
  EXPECT_EQ(ft->geometry().count, m->geometry().count);
  EXPECT_EQ(ft->geometry().rotation, m->geometry().rotation);
  EXPECT_EQ(ft->length_unit(), "ft");
}

TEST(BlockModel, ToCrs) {
  auto m = BlockModel::regular(grid({500000, 7000000, 0}, {10, 10, 10}, {2, 1, 1}), rows(2));
  ASSERT_TRUE(m);
  const auto none = m->to_crs("EPSG:4326");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "declare the CRS of the coordinates to convert them");
  m->set_crs("EPSG:32722");  // UTM 22S on WGS 84
  m->set_length_unit("m");
  // The same zone on SIRGAS 2000 leaves the blocks in place.
  const auto same = m->to_crs("epsg:31982");
  ASSERT_TRUE(same) << same.error().message();
  ASSERT_TRUE(std::holds_alternative<BlockModel>(*same));
  // The code was passed in lower case and comes back in upper case.
  EXPECT_EQ(std::get<BlockModel>(*same).crs(), "EPSG:31982");
  EXPECT_EQ(std::get<BlockModel>(*same).geometry(), m->geometry());
  const auto geo = m->to_crs("EPSG:4326");
  ASSERT_TRUE(geo) << geo.error().message();
  // The result is a variant: blocks that can stay a grid remain a BlockModel, while a change to
  // degrees gives one point per block.
  ASSERT_TRUE(std::holds_alternative<PointSet>(*geo));
  const PointSet& p = std::get<PointSet>(*geo);
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(p.crs(), "EPSG:4326");
  // Easting 500000 is the central meridian of a UTM zone, and the first block lies within 10 m of
  // it, well inside the tolerance of 0.01°.
  EXPECT_NEAR(p.coords()[0][0], -51.0, 0.01);  // zone 22 is centred on 51° W
}

TEST(BlockModelDiscretize, RegularAndMasked) {
  const auto m = BlockModel::regular(grid({0, 0, 0}, {10, 10, 10}, {2, 1, 1}), rows(2));
  ASSERT_TRUE(m);
  const auto d = m->discretize({2, 2, 1});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->geometry().count, (Ijk{4, 2, 1}));
  EXPECT_EQ(d->geometry().size, (Point3{5, 5, 10}));
  EXPECT_EQ(std::get<Masked>(d->layout()).index, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  const auto& block = static_cast<const arrow::UInt64Array&>(*d->attributes()->column(0));
  EXPECT_EQ(d->attributes()->schema()->field(0)->name(), "block");
  std::vector<std::uint64_t> got(block.raw_values(), block.raw_values() + block.length());
  // The block column names the source row of each fine cell. Along x each block gives two cells, 0
  // 0 1 1, and the split in y repeats that line.
  EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 0, 1, 1, 0, 0, 1, 1}));

  const auto one = m->discretize({1, 1, 1});
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<Masked>(one->layout()).index, (std::vector<std::uint64_t>{0, 1}));

  auto masked = BlockModel::masked(grid({0, 0, 0}, {10, 10, 10}, {2, 2, 1}), {3}, rows(1));
  ASSERT_TRUE(masked);
  masked->set_crs("EPSG:32633");
  masked->set_length_unit("m");
  // Fine cells are numbered on the refined grid, 4 wide: (2, 2) is 2 + 2 · 4 = 10 and (3, 3) is 3
  // + 3 · 4 = 15.
  const auto dm = masked->discretize({2, 2, 1});
  ASSERT_TRUE(dm);
  // Cell (1, 1) becomes fine cells (2..3, 2..3) of a 4 × 4 grid.
  EXPECT_EQ(std::get<Masked>(dm->layout()).index, (std::vector<std::uint64_t>{10, 11, 14, 15}));
  EXPECT_EQ(dm->crs(), "EPSG:32633");
  EXPECT_EQ(dm->length_unit(), "m");

  for (auto n : {std::array<std::uint64_t, 3>{0, 1, 1}, {1, 1, 0}}) {
    const auto bad = m->discretize(n);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid geometry: discretization must be positive");
  }
  // Two cells times 2^63 is 2^64, which wraps to 0 in 64 bits, so the limit has to be tested
  // without trusting the product.
  const auto huge = m->discretize({1ull << 63, 1, 1});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "invalid geometry: too many cells");
}

TEST(BlockModelDiscretize, Subblocked) {
  const Geometry g = grid({0, 0, 0}, {10, 10, 10}, {1, 1, 1});
  const auto m = BlockModel::subblocked(g, {0, 0}, {{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 1, 1, 1}}, Subgrid{4, 4, 2}, rows(2));
  ASSERT_TRUE(m);
  // The split applies to each sub-block's own extent, not to the parent cell: a width of 0.5
  // becomes two of 0.25. Rows 0 and 1 come from the first sub-block, rows 2 and 3 from the second.
  const auto d = m->discretize({2, 1, 1});
  ASSERT_TRUE(d) << d.error().message();
  const auto& s = std::get<Subblocked>(d->layout());
  EXPECT_EQ(s.extents[0], (Extent{0, 0, 0, 0.25, 1, 1}));
  EXPECT_EQ(s.extents[1], (Extent{0.25, 0, 0, 0.5, 1, 1}));
  EXPECT_EQ(s.extents[3], (Extent{0.75, 0, 0, 1, 1, 1}));
  // The sub-grid is multiplied by the split, 4 · 2 = 8 in x, so that the new corners still lie on
  // it: 0.75 · 8 = 6.
  EXPECT_EQ(s.subgrid, (Subgrid{8, 4, 2}));
  const auto& block = static_cast<const arrow::UInt64Array&>(*d->attributes()->column(0));
  EXPECT_EQ(block.Value(1), 0u);
  EXPECT_EQ(block.Value(2), 1u);

  const auto finer = m->discretize({2, 2, 2});
  ASSERT_TRUE(finer);
  EXPECT_EQ(std::get<Subblocked>(finer->layout()).subgrid, (Subgrid{8, 8, 4}));
  // This would need 4 · 2^32 = 2^34 steps along x, and it is refused as a sub-grid error, not as
  // too many cells.
  const auto too_fine = m->discretize({1ull << 32, 1, 1});
  ASSERT_FALSE(too_fine);
  EXPECT_EQ(too_fine.error().message(), "invalid geometry: sub-grid too fine");
}

}  // namespace
}  // namespace gralven::core
