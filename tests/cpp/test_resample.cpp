/*
 * Checks how the columns of one block model are carried onto the blocks of another. Float columns
 * become means weighted by shared volume, integer, text and boolean columns take the value holding
 * the most volume, and a fraction column tells how much of each target block is covered. Small
 * helpers build the grids and read result columns back, with sizes chosen so that the overlaps can
 * be worked out by hand. Most tests call regularize with a target model, while to_regular brings a
 * sub-blocked or masked model onto its own full grid.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>

#include "gralven/core/block_model.h"
#include "gralven/core/units.h"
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

// Starts from an attribute batch without columns but with one row per cell, then adds the columns,
// so each array needs g.cells() entries. It uses EXPECT because a gtest ASSERT needs a function
// that returns void.
BlockModel regular(const Geometry& g,
                   std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns = {}) {
  auto m = BlockModel::regular(g, util::empty(static_cast<std::int64_t>(g.cells())));
  EXPECT_TRUE(m);
  auto with = m->with_columns(columns);
  EXPECT_TRUE(with) << with.error().message();
  return *with;
}

// The cast is unchecked: the column must exist in m and be float64. Keep m alive while the
// reference is in use.
const arrow::DoubleArray& doubles(const BlockModel& m, const std::string& name) {
  return static_cast<const arrow::DoubleArray&>(*util::find_column(*m.attributes(), name));
}

TEST(Resample, IdenticalModels) {
  const Rotation r{30, 10, 5};
  const Geometry g = grid({100, 200, 50}, {5, 5, 2}, {3, 2, 2}, r);
  auto grade = util::make_float64({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, std::nan("")}, true);
  auto code = util::make_utf8_nullable({"a", "b", std::nullopt, "d", "e", "f", "g", "h", "i", "j", "k", "l"});
  const BlockModel plain = regular(g, {{"grade", grade}, {"code", code}});
  const auto with_unit = units::with_unit_unchecked(plain.attributes(), "grade", "g/t");
  ASSERT_TRUE(with_unit);
  const auto source = plain.with_attributes(*with_unit);
  ASSERT_TRUE(source);
  // The target has the same geometry but no columns, so each target block is covered by exactly
  // one source block, and the values and the unit can only come from the source.
  const auto out = source->regularize(regular(g), 0.0);
  ASSERT_TRUE(out) << out.error().message();
  const auto& f = doubles(*out, "fraction");
  const auto& v = doubles(*out, "grade");
  for (std::int64_t t = 0; t < 12; ++t) {
    EXPECT_NEAR(f.Value(t), 1.0, 1e-12);
    // The NaN given for the last row comes back as a null, while its fraction is still 1: coverage
    // does not depend on values.
    if (t == 11) {
      EXPECT_TRUE(v.IsNull(t));
    } else {
      EXPECT_NEAR(v.Value(t), t + 1.0, 1e-12);
    }
  }
  const auto& codes = *util::find_column(*out->attributes(), "code");
  EXPECT_TRUE(codes.Equals(*code));
  EXPECT_EQ(units::unit(*out->attributes(), "grade").value(), "g/t");
  EXPECT_EQ(units::unit(*out->attributes(), "fraction").value(), "ratio");
}

TEST(Resample, PartialCoverAndMinFraction) {
  // One source block over half of one target block, nothing over the other.
  const BlockModel source = regular(grid({0, 0, 0}, {5, 10, 10}, {1, 1, 1}),
                                    {{"v", util::make_float64({2.5}, false)}, {"k", util::make_int64({7})}});
  const BlockModel target = regular(grid({0, 0, 0}, {10, 10, 10}, {2, 1, 1}));
  struct Case {
    double min_fraction;
    bool present;
  };
  // The source covers 500 of the first block's 1000 units of volume. A minimum equal to that 0.5
  // still keeps the values; 0.6 turns them into nulls but leaves the fraction reported.
  for (const Case c : {Case{0.0, true}, Case{0.5, true}, Case{0.6, false}}) {
    const auto out = source.regularize(target, c.min_fraction);
    ASSERT_TRUE(out) << out.error().message();
    const auto& f = doubles(*out, "fraction");
    EXPECT_EQ(f.Value(0), 0.5);
    // Not reached at all: -0.0 and nulls, whatever the minimum.
    EXPECT_EQ(f.Value(1), 0.0);
    // The equality above holds for both zeros, so the sign needs a check of its own.
    EXPECT_TRUE(std::signbit(f.Value(1)));
    EXPECT_TRUE(doubles(*out, "v").IsNull(1));
    EXPECT_EQ(doubles(*out, "v").IsValid(0), c.present) << c.min_fraction;
    EXPECT_EQ(util::find_column(*out->attributes(), "k")->IsValid(0), c.present);
  }
}

TEST(Resample, MinFractionOneKeepsFullyCoveredBlocks) {
  // Thin source layers cover the target exactly; their shared volumes sum to
  // a rounding step below the target's.
  const BlockModel source = regular(grid({0, 0, 0}, {1, 1, 0.1}, {1, 1, 40}),
                                    {{"v", util::make_float64(std::vector<double>(40, 3.0), false)}});
  // The target runs from z = 0.2 to 1.2, which is ten of the 0.1 thick layers.
  const BlockModel target = regular(grid({0, 0, 0.2}, {1, 1, 1}, {1, 1, 1}));
  const auto out = source.regularize(target, 1.0);
  ASSERT_TRUE(out);
  const double f = doubles(*out, "fraction").Value(0);
  // Makes sure the example really falls short of 1. The block is then kept only if the comparison
  // with min_fraction allows for rounding.
  EXPECT_LT(f, 1.0);
  EXPECT_NEAR(f, 1.0, 1e-12);
  ASSERT_TRUE(doubles(*out, "v").IsValid(0));
  EXPECT_NEAR(doubles(*out, "v").Value(0), 3.0, 1e-12);
}

TEST(Resample, TouchingBlocksContributeNothing) {
  // The source starts at x = 10, where the target ends, so they share a face but no volume.
  const BlockModel source = regular(grid({10, 0, 0}, {10, 10, 10}, {1, 1, 1}), {{"v", util::make_float64({1}, false)}});
  const BlockModel target = regular(grid({0, 0, 0}, {10, 10, 10}, {1, 1, 1}));
  const auto out = source.regularize(target, 0.0);
  ASSERT_TRUE(out);
  EXPECT_EQ(doubles(*out, "fraction").Value(0), 0.0);
  EXPECT_TRUE(doubles(*out, "v").IsNull(0));
}

TEST(Resample, MajorityTiesAndNulls) {
  // Four source cells inside one target cell.
  const Geometry fine = grid({0, 0, 0}, {5, 5, 10}, {2, 2, 1});
  const BlockModel target = regular(grid({0, 0, 0}, {10, 10, 10}, {1, 1, 1}));
  struct Case {
    std::shared_ptr<arrow::Array> column;
    std::shared_ptr<arrow::Array> expect;
  };
  // The four cells have equal volume, so each non-null value has one equal vote. Ties go to the
  // smallest value, not the first seen: 10, 7, 10, 7 gives 7. Nulls do not vote, so two of them
  // lose to a single b and a single a, which then tie and give a. Only a block with nothing but
  // nulls stays null.
  const Case cases[] = {
      {util::make_int64({10, 7, 10, 7}), util::make_int64({7})},
      {util::make_utf8({"b", "a", "a", "b"}), util::make_utf8({"a"})},
      {util::make_utf8_nullable({"b", std::nullopt, std::nullopt, "a"}), util::make_utf8({"a"})},
      {util::make_utf8_nullable({"z", "z", std::nullopt, "a"}), util::make_utf8({"z"})},
      {util::make_bool({true, true, false, true}), util::make_bool({true})},
      {util::make_utf8_nullable({std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
       util::make_utf8_nullable({std::nullopt})},
  };
  for (const auto& c : cases) {
    const auto out = regular(fine, {{"c", c.column}}).regularize(target, 0.0);
    ASSERT_TRUE(out) << out.error().message();
    const auto& got = *util::find_column(*out->attributes(), "c");
    // The result keeps the column's type, even where the single value is null.
    EXPECT_TRUE(got.type()->Equals(*c.column->type()));
    EXPECT_TRUE(got.Equals(*c.expect)) << got.ToString();
    // Null rows still count in the fraction.
    EXPECT_NEAR(doubles(*out, "fraction").Value(0), 1.0, 1e-12);
  }
}

TEST(Resample, FloatWidthAndNullWeights) {
  arrow::FloatBuilder b;
  ASSERT_TRUE(b.AppendValues({1.0f, 3.0f}).ok());
  ASSERT_TRUE(b.AppendNull().ok());
  ASSERT_TRUE(b.Append(9.0f).ok());
  std::shared_ptr<arrow::Array> f32;
  ASSERT_TRUE(b.Finish(&f32).ok());
  const BlockModel source = regular(grid({0, 0, 0}, {5, 5, 10}, {2, 2, 1}), {{"v", f32}});
  const auto out = source.regularize(regular(grid({0, 0, 0}, {10, 10, 10}, {1, 1, 1})), 0.0);
  ASSERT_TRUE(out);
  const auto& v = doubles(*out, "v");
  // A float32 column is widened to float64, which the cast in doubles relies on.
  EXPECT_EQ(v.type_id(), arrow::Type::DOUBLE);
  // The null cell is left out of the weights as well as the sum, so 13 is divided by three cells,
  // not four.
  EXPECT_NEAR(v.Value(0), (1.0 + 3.0 + 9.0) / 3.0, 1e-12);
}

TEST(Resample, ShiftedRotatedGrids) {
  const Rotation r{37, 0, 0};
  const Geometry sg = grid({1000, 2000, 0}, {10, 10, 10}, {4, 4, 1}, r);
  std::vector<double> values(16);
  for (int i = 0; i < 16; ++i) values[i] = i;
  const BlockModel source = regular(sg, {{"v", util::make_float64(values, false)}});
  // The target origin sits half a block along the grid x axis.
  const Point3 o = sg.point(0, {0.5, 0, 0});
  // Shifted by 5 along x, three columns span 5 to 35 of the source's 0 to 40, so every target
  // block is fully covered by halves of two neighbours.
  const BlockModel target = regular(grid(o, {10, 10, 10}, {3, 4, 1}, r));
  const auto t = source.transfer(target, 0.0);
  ASSERT_TRUE(t);
  for (std::size_t i = 0; i < t->fractions.size(); ++i) EXPECT_NEAR(t->fractions[i], 1.0, 1e-9);
  // The boxes are relative to the target's own origin, so the offset between the two origins is
  // passed along, turned into the grid's axes.
  const auto lists = source.overlaps(target.boxes(), world_to_frame(sg.frame(), {o[0] - 1000, o[1] - 2000, o[2]}));
  for (const auto& list : lists) {
    ASSERT_EQ(list.size(), 2u);  // rounding slivers fall below the threshold
    EXPECT_NEAR(list[0].volume, 500.0, 1e-6);
    EXPECT_NEAR(list[1].volume, 500.0, 1e-6);
  }
  const auto& v = static_cast<const arrow::DoubleArray&>(*t->columns[0].second);
  EXPECT_NEAR(v.Value(0), 0.5, 1e-9);  // mean of source cells 0 and 1
}

TEST(Resample, SubblocksOntoParentsAndBack) {
  const Geometry g = grid({0, 0, 0}, {10, 10, 10}, {2, 1, 1});
  // Both sub-blocks belong to parent 0, with corners given as fractions of it. Their volumes are
  // 500 and 250, a quarter of the parent stays empty, and parent 1 has no sub-blocks at all.
  auto sub = BlockModel::subblocked(g, {0, 0}, {{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 1, 1, 0.5}}, std::nullopt,
                                    util::empty(2));
  ASSERT_TRUE(sub);
  auto with = sub->with_columns({{"v", util::make_float64({2, 8}, false)}, {"k", util::make_int64({1, 2})}});
  ASSERT_TRUE(with);
  with->set_crs("EPSG:32633");
  const auto reg = with->to_regular();
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_TRUE(std::holds_alternative<Regular>(reg->layout()));
  EXPECT_EQ(reg->crs(), "EPSG:32633");
  const auto& v = doubles(*reg, "v");
  // The mean is over the covered 750, not the whole 1000: 3000 / 750 = 4. For k, the value 1 wins
  // with 500 against 250.
  EXPECT_NEAR(v.Value(0), (2 * 500 + 8 * 250) / 750.0, 1e-12);
  EXPECT_TRUE(v.IsNull(1));
  // Unlike regularize, to_regular adds no fraction column.
  EXPECT_EQ(util::find_column(*reg->attributes(), "fraction"), nullptr);
  EXPECT_EQ(static_cast<const arrow::Int64Array&>(*util::find_column(*reg->attributes(), "k")).Value(0), 1);

  // A regular source onto its own sub-blocks: each takes its parent's value.
  const BlockModel parents = regular(g, {{"v", util::make_float64({4, 6}, false)}});
  const auto down = parents.regularize(*sub, 0.0);
  ASSERT_TRUE(down);
  EXPECT_NEAR(doubles(*down, "v").Value(0), 4.0, 1e-12);
  EXPECT_NEAR(doubles(*down, "v").Value(1), 4.0, 1e-12);
  // The fraction is relative to the target block, so a sub-block inside its parent counts as fully
  // covered.
  EXPECT_NEAR(doubles(*down, "fraction").Value(1), 1.0, 1e-12);
}

TEST(Resample, MaskedToRegular) {
  const Geometry g = grid({0, 0, 0}, {1, 1, 1}, {3, 1, 1});
  // Only cells 0 and 2 exist, so the attributes have two rows. Going to a regular model adds a row
  // for cell 1, filled with null, and moves the second value to row 2.
  auto m = BlockModel::masked(g, {0, 2}, util::empty(2));
  ASSERT_TRUE(m);
  auto with = m->with_column("v", util::make_float64({1, 3}, false));
  ASSERT_TRUE(with);
  auto batch = units::with_unit_unchecked(with->attributes(), "v", "%");
  ASSERT_TRUE(batch);
  auto model = with->with_attributes(*batch);
  ASSERT_TRUE(model);
  model->set_length_unit("m");
  const auto reg = model->to_regular();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->rows(), 3u);
  const auto& v = doubles(*reg, "v");
  EXPECT_EQ(v.Value(0), 1.0);
  EXPECT_TRUE(v.IsNull(1));
  EXPECT_EQ(v.Value(2), 3.0);
  EXPECT_EQ(units::unit(*reg->attributes(), "v").value(), "%");
  EXPECT_EQ(reg->length_unit(), "m");
  // A regular model comes back equal.
  const auto same = reg->to_regular();
  ASSERT_TRUE(same);
  // This compares pointers, so a model that is already regular has to return the very same batch,
  // not an equal copy.
  EXPECT_EQ(same->attributes(), reg->attributes());
}

TEST(Resample, Errors) {
  const BlockModel a = regular(grid({0, 0, 0}, {1, 1, 1}, {1, 1, 1}));
  // Even a turn of 1e-12 counts as a different rotation and is refused.
  const BlockModel turned = regular(grid({0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {1e-12, 0, 0}));
  // Each variant is a copy, so a itself stays without a unit or CRS.
  BlockModel in_m = a, in_ft = a, utm = a, other = a;
  in_m.set_length_unit("m");
  in_ft.set_length_unit("ft");
  utm.set_crs("EPSG:32633");
  other.set_crs("EPSG:32634");
  struct Case {
    Result<BlockModel> got;
    const char* message;
  };
  const Case cases[] = {
      {a.regularize(a, std::nan("")), "invalid geometry: min_fraction must be in [0, 1]"},
      {a.regularize(a, -0.1), "invalid geometry: min_fraction must be in [0, 1]"},
      {a.regularize(a, 1.5), "invalid geometry: min_fraction must be in [0, 1]"},
      {a.regularize(turned, 0.5), "invalid geometry: models must share the rotation"},
      {utm.regularize(other, 0.5),
       "source blocks are in CRS EPSG:32633 and target blocks in EPSG:32634; give them one CRS"},
      {in_m.regularize(in_ft, 0.5),
       "source blocks are in m and target blocks in ft; convert one with to_length_unit('m')"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.message;
    EXPECT_EQ(c.got.error().message(), c.message);
  }
  // A unit missing on one side is no conflict; only two different units are refused.
  EXPECT_TRUE(in_m.regularize(a, 1.0));
}

TEST(Resample, NamesCollide) {
  const Geometry g = grid({0, 0, 0}, {1, 1, 1}, {1, 1, 1});
  // The source has a column of its own called fraction, and both models have v. The coverage
  // replaces the source's 9, and the source's v replaces the target's 5. The target's w stays in
  // the schema, with fraction placed last.
  const BlockModel source = regular(g, {{"fraction", util::make_float64({9}, false)}, {"v", util::make_float64({2}, false)}});
  const BlockModel target = regular(g, {{"v", util::make_float64({5}, false)}, {"w", util::make_float64({1}, false)}});
  const auto out = source.regularize(target, 0.0);
  ASSERT_TRUE(out);
  const auto& schema = *out->attributes()->schema();
  ASSERT_EQ(schema.num_fields(), 3);
  EXPECT_EQ(schema.field(0)->name(), "v");
  EXPECT_EQ(schema.field(1)->name(), "w");
  EXPECT_EQ(schema.field(2)->name(), "fraction");
  EXPECT_EQ(doubles(*out, "v").Value(0), 2.0);
  EXPECT_EQ(doubles(*out, "fraction").Value(0), 1.0);
}

}  // namespace
}  // namespace gralven::core
