// Shapefile internals without a Python surface: the ring helpers and points
// without elevation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "gralven/core/points.h"
#include "gralven/io/shapefile.h"
#include "gralven/util/arrow.h"

namespace {

using gralven::core::Point3;
namespace shp = gralven::io::shapefile;
// Covers missing coordinates, held as NaN, in two places: the bounds helper, which ignores them
// axis by axis, and the writer, which must carry them into the file's bytes.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ShapefileRings, BoundsSkipNaN) {
  // The first point lacks y but still supplies the largest x. Dropping whole points with a NaN
  // would give an upper x of -2 instead of 1.
  const std::vector<Point3> pts{{1, kNaN, kNaN}, {-2, 5, kNaN}};
  const auto [lo, hi] = shp::bounds(pts);
  EXPECT_EQ(lo[0], -2);
  EXPECT_EQ(hi[0], 1);
  EXPECT_EQ(lo[1], 5);
  EXPECT_EQ(hi[1], 5);
  // An axis with no number at all stays NaN, whereas an empty list gives zeros.
  EXPECT_TRUE(std::isnan(lo[2]) && std::isnan(hi[2]));
  const auto [zlo, zhi] = shp::bounds(std::vector<Point3>{});
  EXPECT_EQ(zlo, (Point3{0, 0, 0}));
  EXPECT_EQ(zhi, (Point3{0, 0, 0}));
}

TEST(ShapefileRings, PointsWithoutElevationWriteNaN) {
  const auto dir = std::filesystem::temp_directory_path() / ("gralven_shp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto set = gralven::core::PointSet::create({{1, 2, kNaN}, {3, 4, kNaN}}, gralven::util::empty(2));
  ASSERT_TRUE(set.has_value());
  ASSERT_TRUE(shp::write_shapefile(dir / "p.shp", *set).has_value());
  std::ifstream in(dir / "p.shp", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A 100-byte header plus two records of 8 + 36 bytes makes 188. Stopping on another size keeps
  // the fixed offsets below inside the buffer.
  ASSERT_EQ(bytes.size(), 188u);
  double zmin, zmax, z;
  std::memcpy(&zmin, bytes.data() + 68, 8);
  std::memcpy(&zmax, bytes.data() + 76, 8);
  // The first record's content starts at 108, and its type and x and y take 4 + 8 + 8 bytes before
  // z.
  std::memcpy(&z, bytes.data() + 108 + 20, 8);
  EXPECT_TRUE(std::isnan(zmin) && std::isnan(zmax) && std::isnan(z));
  std::filesystem::remove_all(dir);
}

}  // namespace
