// Engine internals of the raster and seismic formats: the grid to pixel
// mapping and the SEG-Y number helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "gralven/io/raster.h"
#include "gralven/io/segy.h"

namespace {

using gralven::io::raster::raster_geometry;
using gralven::io::raster::raster_transform;
namespace segy = gralven::io::segy;

TEST(RasterGeometry, TransformExample) {
  gralven::core::Geometry g;
  g.origin = {1000, 2000, 0};
  g.size = {10, 20, 1};
  g.count = {3, 2, 1};
  const auto t = raster_transform(g);
  EXPECT_DOUBLE_EQ(t[0], 10);
  EXPECT_EQ(t[1], 0.0);
  EXPECT_EQ(t[2], 0.0);
  EXPECT_DOUBLE_EQ(t[3], -20);
  EXPECT_DOUBLE_EQ(t[4], 1000);
  EXPECT_DOUBLE_EQ(t[5], 2040);
}

struct Case {
  std::array<double, 2> u, p;
  bool some, rows_down;
  double azimuth;
};

class RasterGeometryCases : public ::testing::TestWithParam<Case> {};

TEST_P(RasterGeometryCases, Placement) {
  const Case& c = GetParam();
  const auto r = raster_geometry(c.u, c.p, {100, 200}, 3);
  ASSERT_EQ(r.has_value(), c.some);
  if (!c.some) return;
  EXPECT_EQ(r->rows_down, c.rows_down);
  EXPECT_NEAR(r->azimuth, c.azimuth, 1e-12);
  if (c.rows_down) {
    EXPECT_DOUBLE_EQ(r->origin[0], 100 + 3 * c.p[0]);
    EXPECT_DOUBLE_EQ(r->origin[1], 200 + 3 * c.p[1]);
  } else {
    EXPECT_EQ(r->origin, (std::array<double, 2>{100, 200}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RasterGeometryCases,
    ::testing::Values(Case{{10, 0}, {0, -5}, true, true, 0.0},      // north up
                      Case{{10, 0}, {0, 5}, true, false, 0.0},      // rows run north
                      Case{{-10, 0}, {0, -5}, true, false, 180.0},  // west and south
                      Case{{1, 0}, {0.1, -1}, false, false, 0.0},   // sheared
                      Case{{0, 0}, {0, -1}, false, false, 0.0},     // zero column step
                      Case{{1, 0}, {0, 0}, false, false, 0.0}));    // zero row step

TEST(Segy, IbmWords) {
  EXPECT_EQ(segy::ibm_to_float(0xC276A000u), -118.625f);
  EXPECT_EQ(segy::ibm_to_float(0x41100000u), 1.0f);
  EXPECT_TRUE(std::signbit(segy::ibm_to_float(0x80000000u)));
  EXPECT_TRUE(std::isinf(segy::ibm_to_float(0x7FFFFFFFu)));
  // An unnormalised fraction is taken as it is.
  EXPECT_EQ(segy::ibm_to_float(0x42010000u), 1.0f);
}

TEST(Segy, ByteOrder) {
  EXPECT_EQ(segy::byte_order({4, 3, 2, 1}, {0, 5}), segy::Order::Little);
  EXPECT_EQ(segy::byte_order({1, 2, 3, 4}, {5, 0}), segy::Order::Big);
  EXPECT_EQ(segy::byte_order({0, 0, 0, 0}, {0, 5}), segy::Order::Big);
  EXPECT_EQ(segy::byte_order({0, 0, 0, 0}, {5, 0}), segy::Order::Little);
  EXPECT_FALSE(segy::byte_order({0, 0, 0, 0}, {0, 4}).has_value());
}

TEST(Segy, AxisAndGcd) {
  const std::vector<std::int32_t> a{10, 40, 20, 20};
  const auto ax = segy::axis(a);
  EXPECT_EQ(ax.first, 10);
  EXPECT_EQ(ax.count, 4);
  EXPECT_EQ(ax.step, 10);
  const std::vector<std::int32_t> one{7, 7};
  EXPECT_EQ(segy::axis(one).count, 1);
  EXPECT_EQ(segy::axis(one).step, 1);
  // Negative, unsorted, repeated numbers, and a step found only late.
  const std::vector<std::int32_t> mixed{5, -7, 5, -1, -7};
  EXPECT_EQ(segy::axis(mixed).first, -7);
  EXPECT_EQ(segy::axis(mixed).step, 6);
  EXPECT_EQ(segy::axis(mixed).count, 3);
  const std::vector<std::int32_t> late{0, 12, 24, 36, 4};
  EXPECT_EQ(segy::axis(late).step, 4);
  EXPECT_EQ(segy::axis(late).count, 10);
  EXPECT_EQ(segy::gcd(-12, 18), 6);
  EXPECT_EQ(segy::gcd(-5, 0), 5);
}

TEST(Segy, ExactI16) {
  using P = std::pair<std::int16_t, std::int16_t>;
  EXPECT_EQ(segy::exact_i16(2.0), (P{2, 1}));
  EXPECT_EQ(segy::exact_i16(2.5), (P{25, -10}));
  EXPECT_EQ(segy::exact_i16(50000.0), (P{5000, 10}));
  EXPECT_EQ(segy::exact_i16(-3.25), (P{-325, -100}));
  EXPECT_FALSE(segy::exact_i16(0.123456).has_value());
  EXPECT_FALSE(segy::exact_i16(1e9).has_value());
}

TEST(Segy, FitSingleLines) {
  // A single inline: the crossline axis from the fit, the inline axis turned
  // 90 degrees clockwise from it.
  std::vector<std::array<double, 4>> line{{0, 0, 100, 200}, {0, 1, 100, 210}, {0, 2, 100, 220}};
  auto f = segy::fit(line);
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(f->w[1], 10, 1e-12);
  EXPECT_NEAR(f->u[0], 10, 1e-12);
  EXPECT_NEAR(f->u[1], 0, 1e-12);
  EXPECT_NEAR(f->origin[1], 200, 1e-9);
}

TEST(Segy, SameSurveyHoldsEveryCell) {
  // A grid of 2000 x 3 cells of 25 x 12.5 m against itself changed a little:
  // what moves a cell by a hundredth of it moves the far end by far more.
  gralven::core::Geometry written;
  written.origin = {500000.25, 7000000.5, 0};
  written.size = {25, 12.5, 1};
  written.count = {2000, 3, 1};
  const double tolerance = 12.5 / 50;
  EXPECT_TRUE(segy::same_survey(written, written, tolerance));
  struct Case {
    double turn, stretch, shift;
    bool same;
  };
  for (const Case c : {Case{1e-7, 0, 0, true},    // 5 mm at the far end
                       Case{1e-3, 0, 0, false},   // 1.25 cm across a cell, 50 m at the far end
                       Case{0, 1e-5, 0, true},    // 2 cm over the grid
                       Case{0, 1e-3, 0, false},   // 1 mm a cell, 2 m over the grid
                       Case{0, 0, 0.2, true}, Case{0, 0, 0.3, false}}) {
    gralven::core::Geometry read = written;
    read.rotation.azimuth = c.turn * 57.29577951308232;
    read.size[0] += c.stretch;
    read.origin[1] += c.shift;
    EXPECT_EQ(segy::same_survey(written, read, tolerance), c.same)
        << c.turn << " " << c.stretch << " " << c.shift;
  }
  // Along an axis of one cell only the centre line counts: no trace stores
  // the cell's size there.
  gralven::core::Geometry line = written;
  line.count = {1, 2000, 1};
  gralven::core::Geometry read = line;
  read.size[0] = 12.5;
  read.origin[0] += 6.25;
  EXPECT_TRUE(segy::same_survey(line, read, tolerance));
  read.rotation.azimuth = 1e-3 * 57.29577951308232;
  EXPECT_FALSE(segy::same_survey(line, read, tolerance));
}

}  // namespace
